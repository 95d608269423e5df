// UPDATE and DELETE through the connection, as scripts: what they store, what
// they report, and what a failing one leaves behind.
#include "script_harness.hpp"

namespace vmn::engine::testing {
namespace {

// Each case pairs a script with the transcript it should give. Lines after ">" run as statements,
// and a "?" line binds parameters to the statement above it. Each statement answers with one line
// (ok, rowcount or error); a SELECT then adds its columns and rows. For example, "UPDATE t SET a =
// b, b = a" reads the old row, so (1, 10) becomes (10, 1) and (2, NULL) becomes (NULL, 2). In the
// DELETE case, "? 5" is a surplus binding, so "WHERE a = 1" fails and removes nothing. That is why
// the later "DELETE FROM t" reports rowcount 1.
const ScriptCase kUpdateDeleteCases[] = {
    {"SET reads the old row; affinity of the target column; unknown names dropped", R"(
.open rw
> CREATE TABLE t (a INTEGER, b INTEGER, c TEXT, d REAL)
> INSERT INTO t (a, b, c, d) VALUES (1, 10, 'x', 1.5)
> INSERT INTO t (a, b, c, d) VALUES (2, NULL, 'y', 2.5)
> UPDATE t SET a = b, b = a
> SELECT a, b FROM t
> UPDATE t SET c = 5, d = '7', nope = 1 WHERE a = 10
> SELECT * FROM t
> UPDATE t SET a = COALESCE(a, ?), c = ? WHERE c = 'y'
? 3, 'z'
> SELECT a, c FROM t
)",
     R"(
ok
rowcount: 1
rowcount: 1
rowcount: 2
columns: a | b
row: Int(10) | Int(1)
row: Null | Int(2)
rowcount: 1
columns: a | b | c | d
row: Int(10) | Int(1) | Text("5") | Float(7)
row: Null | Int(2) | Text("y") | Float(2.5)
rowcount: 1
columns: a | c
row: Int(10) | Text("5")
row: Int(3) | Text("z")
)"},
    {"UPDATE checks NOT NULL on every new row before writing any", R"(
.open rw
> CREATE TABLE t (a INTEGER, b TEXT NOT NULL, c TEXT)
> INSERT INTO t (a, b, c) VALUES (1, 'p', 'x')
> INSERT INTO t (a, b) VALUES (2, 'q')
> UPDATE t SET b = c
> UPDATE t SET b = ? WHERE a = 2
? NULL
> UPDATE t SET b = ? WHERE a = 9
? NULL
> UPDATE t SET b = COALESCE(c, 'r'), a = 5
> SELECT * FROM t
)",
     R"(
ok
rowcount: 1
rowcount: 1
error Operational: NOT NULL constraint failed: t.b
error Operational: NOT NULL constraint failed: t.b
rowcount: 0
rowcount: 2
columns: a | b | c
row: Int(5) | Text("x") | Text("x")
row: Int(5) | Text("r") | Null
)"},
    {"DELETE by WHERE, then all; errors and surplus parameters", R"(
.open rw
> CREATE TABLE t (a INTEGER, b TEXT)
> INSERT INTO t (a, b) VALUES (1, 'p')
> INSERT INTO t (a, b) VALUES (2, 'q')
> INSERT INTO t (a, b) VALUES (3, 'r')
> DELETE FROM t WHERE a >= ?
? 2
> SELECT * FROM t
> DELETE FROM t WHERE a = 1
? 5
> DELETE FROM nope
> UPDATE nope SET a = 1
> UPDATE t SET a = ?
> DELETE FROM t WHERE b = 'missing'
> DELETE FROM t
> SELECT COUNT(*) FROM t
)",
     R"(
ok
rowcount: 1
rowcount: 1
rowcount: 1
rowcount: 2
columns: a | b
row: Int(1) | Text("p")
error Programming: Incorrect number of bindings supplied: 1 surplus parameter(s)
error Operational: delete: unknown table nope
error Operational: update: unknown table nope
error Programming: Incorrect number of bindings supplied: too few parameters for '?' placeholders
rowcount: 0
rowcount: 1
columns: COUNT(*)
row: Int(0)
)"},
    {"a rolled-back transaction undoes UPDATE and DELETE", R"(
.open rw
> CREATE TABLE t (a INTEGER, b TEXT)
> INSERT INTO t (a, b) VALUES (1, 'p')
> INSERT INTO t (a, b) VALUES (2, 'q')
> BEGIN
> UPDATE t SET b = 'z'
> DELETE FROM t WHERE a = 1
> SELECT * FROM t
> ROLLBACK
> SELECT * FROM t
)",
     R"(
ok
rowcount: 1
rowcount: 1
ok
rowcount: 2
rowcount: 1
columns: a | b
row: Int(2) | Text("z")
ok
columns: a | b
row: Int(1) | Text("p")
row: Int(2) | Text("q")
)"},
};

// One test covers the whole table, so a new scenario goes into kUpdateDeleteCases rather than into
// a TEST of its own.
TEST(UpdateDeleteScripts, All) { expect_scripts(kUpdateDeleteCases); }

}  // namespace
}  // namespace vmn::engine::testing
