// SELECT end to end through the connection: script tables.
#include "script_harness.hpp"

namespace vmn::engine::testing {
namespace {

// Shared prefix script. The '>' lines are statements, and a '?' line that follows carries the
// statement's parameters. Row c has no n and row d has no s, so both columns hold a NULL.
const char* const kRows = R"(
.open rw
> CREATE TABLE t (id TEXT, k TEXT, n INTEGER, s REAL)
> INSERT INTO t (id, k, n, s) VALUES ('a', 'x', 3, 0.5)
> INSERT INTO t (id, k, n, s) VALUES ('b', 'y', 1, 2.5)
> INSERT INTO t (id, k, s) VALUES ('c', 'x', 1.5)
> INSERT INTO t (id, k, n) VALUES ('d', 'z', 3)
> INSERT INTO t (id, k, n, s) VALUES ('e', 'y', 2, 0.25)
)";

// CREATE prints ok, and each of the five inserts prints rowcount: 1.
const char* const kRowsOut = R"(
ok
rowcount: 1
rowcount: 1
rowcount: 1
rowcount: 1
rowcount: 1
)";

// A case runs after kRows and kRowsOut unless its steps contain CREATE TABLE; then it stands alone
// and opens its own database.
struct Case {
  const char* name;
  const char* steps;  // after kRows
  const char* output;  // after kRowsOut
};

// Worked examples. LIMIT -1 OFFSET 3 over five rows skips a, b and c and keeps d and e. ORDER BY
// n, id DESC with n > 1 gives e(2), then the tie at 3 as d before a. In "sums", adding the int64
// maximum to the first integer no longer fits an integer, so SUM returns a Float. SUM over text
// '1' gives Int(1), and adding '2.5' gives Float(3.5). In "sources", parameters bound to a
// statement with no placeholders are reported as surplus.
const Case kCases[] = {
    {"paths",
     R"(
> SELECT * FROM t ORDER BY n DESC LIMIT 2 OFFSET 1
> SELECT id, n FROM t WHERE n > 1 ORDER BY n, id DESC
> SELECT COALESCE(n, 0) AS x, id FROM t WHERE k = ? LIMIT 1
? 'y'
> SELECT id FROM t LIMIT ? OFFSET ?
? -1, 3
> SELECT id FROM t ORDER BY s DESC LIMIT ? OFFSET ?
? 9223372036854775807, 9223372036854775807
> SELECT id FROM t LIMIT 9223372036854775807 OFFSET 4
> SELECT id, rowid FROM t LIMIT 0
> SELECT COUNT(*) FROM t
> SELECT COUNT(*) AS c FROM t WHERE k = 'x'
> SELECT COUNT(*) FROM t LIMIT 0
)",
     R"(
columns: id | k | n | s
row: Text("d") | Text("z") | Int(3) | Null
row: Text("e") | Text("y") | Int(2) | Float(0.25)
columns: id | n
row: Text("e") | Int(2)
row: Text("d") | Int(3)
row: Text("a") | Int(3)
columns: x | id
row: Int(1) | Text("b")
columns: id
row: Text("d")
row: Text("e")
columns: id
columns: id
row: Text("e")
columns: id | rowid
columns: COUNT(*)
row: Int(5)
columns: c
row: Int(2)
columns: COUNT(*)
row: Int(5)
)"},
    {"groups",
     R"(
> SELECT SUM(n) FROM t
> SELECT SUM(s) FROM t WHERE k = 'x'
> SELECT MIN(s) FROM t
> SELECT MAX(k) FROM t LIMIT 0
> SELECT k, COUNT(*) AS c FROM t GROUP BY k HAVING COUNT(*) >= 2 ORDER BY c DESC, k DESC
> SELECT k, id, COUNT(*) FROM t WHERE n IS NOT NULL GROUP BY k LIMIT 2 OFFSET 1
> SELECT COUNT(*) FROM t GROUP BY k
> SELECT * FROM t GROUP BY n
> SELECT k AS kind FROM t GROUP BY k ORDER BY kind DESC
> SELECT SUM(n) FROM t GROUP BY k
> SELECT COALESCE(n, 0) AS z FROM t GROUP BY k
)",
     R"(
columns: SUM(n)
row: Int(9)
columns: SUM(s)
row: Float(2)
columns: MIN(s)
row: Float(0.25)
columns: MAX(k)
columns: k | c
row: Text("y") | Int(2)
row: Text("x") | Int(2)
columns: k | id | COUNT(*)
row: Text("y") | Text("b") | Int(2)
row: Text("z") | Text("d") | Int(1)
columns: COUNT(*)
row: Int(2)
row: Int(2)
row: Int(1)
columns: id | k | n | s
row: Text("c") | Text("x") | Null | Float(1.5)
row: Text("b") | Text("y") | Int(1) | Float(2.5)
row: Text("e") | Text("y") | Int(2) | Float(0.25)
row: Text("a") | Text("x") | Int(3) | Float(0.5)
columns: kind
row: Text("z")
row: Text("y")
row: Text("x")
error Operational: GROUP BY supports only plain columns and COUNT(*) in the select list
error Operational: GROUP BY supports only plain columns and COUNT(*) in the select list
)"},
    {"sums",
     R"(
.open rw
> CREATE TABLE s (n INTEGER, t TEXT)
> INSERT INTO s (n, t) VALUES (9007199254740993, '1')
> SELECT SUM(n) FROM s
> INSERT INTO s (n) VALUES (9223372036854775807)
> SELECT SUM(n) FROM s
> SELECT SUM(t) FROM s
> INSERT INTO s (t) VALUES ('2.5')
> SELECT SUM(t) FROM s
)",
     R"(
ok
rowcount: 1
columns: SUM(n)
row: Int(9007199254740993)
rowcount: 1
columns: SUM(n)
row: Float(9.2323792361095168e+18)
columns: SUM(t)
row: Int(1)
rowcount: 1
columns: SUM(t)
row: Float(3.5)
)"},
    {"sources",
     R"(
.open rw
> CREATE TABLE t (id TEXT)
> SELECT name, type, tbl_name FROM sqlite_master WHERE type = 'table' LIMIT 1
> SELECT name FROM sqlite_master
? 1
> SELECT COUNT(*) FROM SQLITE_SCHEMA
> SELECT * FROM t
? 1
> SELECT * FROM t WHERE id = :x
> SELECT * FROM t WHERE id = :x LIMIT ?
? :x='a'
> SELECT * FROM nope
> SELECT id FROM t WHERE id = ? AND id = ?
? 'a'
)",
     R"(
ok
columns: name | type | tbl_name
row: Text("t") | Text("table") | Text("t")
error Programming: Incorrect number of bindings supplied: 1 surplus parameter(s)
columns: COUNT(*)
row: Int(1)
error Programming: Incorrect number of bindings supplied: 1 surplus parameter(s)
error Programming: a :name placeholder requires a dict param (none supplied for x)
error Programming: cannot mix named (:name) and positional (?) parameters in one statement
error Operational: catalog: unknown table nope
error Programming: Incorrect number of bindings supplied: too few parameters for '?' placeholders
)"},
};

TEST(SelectScripts, All) {
  for (const Case& c : kCases) {
    // "sums" and "sources" contain CREATE TABLE, so they skip the shared prefix. The other cases
    // get kRows and kRowsOut joined in front of their steps and output.
    bool own_table = std::string_view(c.steps).find("CREATE TABLE") != std::string_view::npos;
    std::string script = own_table ? std::string(body(c.steps))
                                   : std::string(body(kRows)) + std::string(body(c.steps));
    std::string output = own_table ? std::string(body(c.output))
                                   : std::string(body(kRowsOut)) + std::string(body(c.output));
    // ScriptCase keeps c_str pointers into script and output. Those strings must outlive
    // expect_script, which they do because both are locals of this loop iteration.
    ScriptCase sc{c.name, script.c_str(), output.c_str()};
    expect_script(sc);
  }
}

}  // namespace
}  // namespace vmn::engine::testing
