// Conflict clauses as a table: each case runs twice, once with the UNIQUE-key
// map built by the statement's own scan (the setup rows written, then a
// fresh connection), once with the map built before the rows arrived (the
// first setup row goes in through a conflict clause, the rest through plain
// INSERTs, which must enter themselves). Both runs must print the same rows,
// rowcount, lastrowid and message.
#include "script_harness.hpp"

namespace vmn::engine::testing {
namespace {

struct ConflictCase {
  const char* name;
  const char* table;     // CREATE TABLE text
  const char* key;       // the conflict columns of the warm-up clause
  const char* setup;     // "> INSERT ..." lines, output not checked
  const char* run;       // script lines whose output is checked
  const char* expected;  // what `run` prints
};

constexpr const char* kT = "CREATE TABLE t (k TEXT, d TEXT DEFAULT 'dd', e INTEGER)";
constexpr const char* kTRows =
    "> INSERT INTO t (k, d, e) VALUES ('a', 'x', 1)\n"
    "> INSERT INTO t (k, d, e) VALUES ('b', 'y', 2)\n";
constexpr const char* kU = "CREATE TABLE u (vec_label INTEGER PRIMARY KEY, k TEXT, d TEXT)";
constexpr const char* kW = "CREATE TABLE w (n BLOB, d TEXT)";  // no affinity

const ConflictCase kCases[] = {
    // --- each action, row found or not, other columns changed or not
    {"DO NOTHING, found", kT, "k", kTRows, R"(
> INSERT INTO t (k, d) VALUES ('a', 'new') ON CONFLICT (k) DO NOTHING
> SELECT * FROM t
)",
     R"(
rowcount: 0
columns: k | d | e
row: Text("a") | Text("x") | Int(1)
row: Text("b") | Text("y") | Int(2)
)"},
    {"DO NOTHING, not found; the new row is then found by its key", kT, "k", kTRows, R"(
> INSERT INTO t (k, d) VALUES ('c', 'new') ON CONFLICT (k) DO NOTHING
> INSERT INTO t (k, d) VALUES ('c', 'again') ON CONFLICT (k) DO NOTHING
> SELECT * FROM t WHERE k = 'c'
)",
     R"(
rowcount: 1
rowcount: 0
columns: k | d | e
row: Text("c") | Text("new") | Null
)"},
    {"DO UPDATE, found, other columns changed; the row keeps its place", kT, "k", kTRows, R"(
> INSERT INTO t (k, d, e) VALUES ('a', 'new', '5') ON CONFLICT (k) DO UPDATE SET d = EXCLUDED.d, e = EXCLUDED.e
> SELECT * FROM t
)",
     R"(
rowcount: 0
columns: k | d | e
row: Text("a") | Text("new") | Int(5)
row: Text("b") | Text("y") | Int(2)
)"},
    {"DO UPDATE, found, nothing changed", kT, "k", kTRows, R"(
> INSERT INTO t (k) VALUES ('b') ON CONFLICT (k) DO UPDATE SET d = d, k = EXCLUDED.k
> SELECT * FROM t
)",
     R"(
rowcount: 0
columns: k | d | e
row: Text("a") | Text("x") | Int(1)
row: Text("b") | Text("y") | Int(2)
)"},
    {"DO UPDATE, not found: inserted with its DEFAULTs", kT, "k", kTRows, R"(
> INSERT INTO t (k, e) VALUES ('c', 3) ON CONFLICT (k) DO UPDATE SET d = 'never'
> SELECT * FROM t
)",
     R"(
rowcount: 1
columns: k | d | e
row: Text("a") | Text("x") | Int(1)
row: Text("b") | Text("y") | Int(2)
row: Text("c") | Text("dd") | Int(3)
)"},
    {"DO UPDATE moving the key: the old key is free, the new one taken", kT, "k", kTRows, R"(
> INSERT INTO t (k) VALUES ('a') ON CONFLICT (k) DO UPDATE SET k = 'z'
> INSERT INTO t (k, d) VALUES ('z', 'q') ON CONFLICT (k) DO NOTHING
> INSERT INTO t (k, d) VALUES ('a', 'q') ON CONFLICT (k) DO NOTHING
> SELECT * FROM t
)",
     R"(
rowcount: 0
rowcount: 0
rowcount: 1
columns: k | d | e
row: Text("z") | Text("x") | Int(1)
row: Text("b") | Text("y") | Int(2)
row: Text("a") | Text("q") | Null
)"},
    {"DO UPDATE onto another row's key: refused, nothing written", kT, "k", kTRows, R"(
> INSERT INTO t (k, d) VALUES ('a', 'b') ON CONFLICT (k) DO UPDATE SET k = EXCLUDED.d, d = 'lost'
> SELECT * FROM t
)",
     R"(
error Operational: UNIQUE constraint failed: t.k
columns: k | d | e
row: Text("a") | Text("x") | Int(1)
row: Text("b") | Text("y") | Int(2)
)"},
    // --- EXCLUDED inside larger expressions reads the new row as stored
    // (DEFAULTs and affinity applied; an explicit NULL takes the DEFAULT),
    // like a whole EXCLUDED value.
    {"EXCLUDED inside COALESCE, IS NULL, IN and DATETIME", kT, "k", kTRows, R"(
> INSERT INTO t (k) VALUES ('a') ON CONFLICT (k) DO UPDATE SET e = COALESCE(EXCLUDED.e, e), d = COALESCE(EXCLUDED.d, d)
> INSERT INTO t (k, e) VALUES ('b', '7') ON CONFLICT (k) DO UPDATE SET e = COALESCE(EXCLUDED.e, e), d = (excluded.e IN (7, 8))
> INSERT INTO t (k, e) VALUES ('a', NULL) ON CONFLICT (k) DO UPDATE SET d = (EXCLUDED.e IS NULL)
> INSERT INTO t (k, d) VALUES ('b', '2026-01-02 03:04:05') ON CONFLICT (k) DO UPDATE SET d = DATETIME(EXCLUDED.d)
> SELECT * FROM t
)",
     R"(
rowcount: 0
rowcount: 0
rowcount: 0
rowcount: 0
columns: k | d | e
row: Text("a") | Text("1") | Int(1)
row: Text("b") | Text("2026-01-02 03:04:05") | Int(7)
)"},
    {"a placeholder beside EXCLUDED binds after VALUES", kT, "k", kTRows, R"(
> INSERT INTO t (k, e) VALUES (?, ?) ON CONFLICT (k) DO UPDATE SET e = COALESCE(EXCLUDED.e, ?)
? 'a', NULL, '42'
> SELECT e FROM t WHERE k = 'a'
)",
     R"(
rowcount: 0
columns: e
row: Int(42)
)"},
    // --- OR IGNORE and OR REPLACE (first column: the table has no primary key)
    {"OR IGNORE, found and not found", kT, "k", kTRows, R"(
> INSERT OR IGNORE INTO t (k, d) VALUES ('a', 'new')
> INSERT OR IGNORE INTO t (k, d) VALUES ('c', 'new')
> SELECT * FROM t
)",
     R"(
rowcount: 0
rowcount: 1
columns: k | d | e
row: Text("a") | Text("x") | Int(1)
row: Text("b") | Text("y") | Int(2)
row: Text("c") | Text("new") | Null
)"},
    {"OR REPLACE, found: keeps the key, loses what is not supplied; not found", kT, "k", kTRows,
     R"(
> INSERT OR REPLACE INTO t (k, e) VALUES ('a', 9)
> INSERT OR REPLACE INTO t (k, e) VALUES ('c', 3)
> SELECT * FROM t
)",
     R"(
rowcount: 0
rowcount: 1
columns: k | d | e
row: Text("a") | Text("dd") | Int(9)
row: Text("b") | Text("y") | Int(2)
row: Text("c") | Text("dd") | Int(3)
)"},
    {"plain INSERT stores a duplicate; clauses then take the first row", kT, "k", kTRows, R"(
> INSERT INTO t (k, d) VALUES ('a', 'dup')
> INSERT OR IGNORE INTO t (k, d) VALUES ('a', 'ignored')
> INSERT INTO t (k, d) VALUES ('a', 'upd') ON CONFLICT (k) DO UPDATE SET d = EXCLUDED.d
> SELECT * FROM t
)",
     R"(
rowcount: 1
rowcount: 0
rowcount: 0
columns: k | d | e
row: Text("a") | Text("upd") | Int(1)
row: Text("b") | Text("y") | Int(2)
row: Text("a") | Text("dup") | Null
)"},
    {"NULL key never conflicts", kT, "k", "> INSERT INTO t (k, d) VALUES (NULL, 'x')\n", R"(
> INSERT OR IGNORE INTO t (k, d) VALUES (NULL, 'y')
> INSERT INTO t (d) VALUES ('z') ON CONFLICT (k) DO NOTHING
> SELECT COUNT(*) FROM t
)",
     R"(
rowcount: 1
rowcount: 1
columns: COUNT(*)
row: Int(3)
)"},
    // --- keys as stored: affinity first; numbers of either kind are one key
    {"TEXT column: Int 1 is stored as '1' and conflicts", kT, "k",
     "> INSERT INTO t (k, d) VALUES ('1', 'x')\n", R"(
> INSERT OR IGNORE INTO t (k, d) VALUES (1, 'y')
> INSERT INTO t (k, d) VALUES (1.0, 'z') ON CONFLICT (k) DO NOTHING
> SELECT * FROM t
)",
     R"(
rowcount: 0
rowcount: 1
columns: k | d | e
row: Text("1") | Text("x") | Null
row: Text("1.0") | Text("z") | Null
)"},
    {"BLOB column: 1, 1.0, '1' and -0.0/0 are all equal under =", kW, "n",
     "> INSERT INTO w (n, d) VALUES (1, 'one')\n> INSERT INTO w (n, d) VALUES (?, 'zero')\n? -0.0\n",
     R"(
> INSERT OR IGNORE INTO w (n, d) VALUES (1.0, 'a')
> INSERT OR IGNORE INTO w (n, d) VALUES (0, 'b')
> INSERT INTO w (n, d) VALUES (0.0, 'c') ON CONFLICT (n) DO UPDATE SET d = EXCLUDED.d
> INSERT OR IGNORE INTO w (n, d) VALUES ('1', 'text')
> INSERT OR REPLACE INTO w (n, d) VALUES (1.0, 'r')
> SELECT * FROM w
)",
     R"(
rowcount: 0
rowcount: 0
rowcount: 0
rowcount: 0
rowcount: 0
columns: n | d
row: Float(1) | Text("r")
row: Float(-0) | Text("c")
)"},
    // --- the label: used up by every statement, reported even when ignored
    {"labelled table: lastrowid, and the label as primary key", kU, "k",
     "> INSERT INTO u (k, d) VALUES ('a', 'x')\n", R"(
> INSERT INTO u (k, d) VALUES ('a', 'y') ON CONFLICT (k) DO NOTHING
> INSERT INTO u (k, d) VALUES ('a', 'y') ON CONFLICT (k) DO UPDATE SET d = EXCLUDED.d
> INSERT OR IGNORE INTO u (k, d) VALUES ('a', 'fresh label, no conflict')
> INSERT OR REPLACE INTO u (vec_label, k) VALUES (1, 'r')
> SELECT * FROM u
)",
     R"(
rowcount: 0
lastrowid: 2
rowcount: 0
lastrowid: 3
rowcount: 1
lastrowid: 4
rowcount: 0
columns: vec_label | k | d
row: Int(1) | Text("r") | Null
row: Int(4) | Text("a") | Text("fresh label, no conflict")
)"},
    {"NOT NULL: checked on replacement and update, not when ignored",
     "CREATE TABLE t (k TEXT, d TEXT NOT NULL)", "k", "> INSERT INTO t (k, d) VALUES ('a', 'x')\n",
     R"(
> INSERT OR IGNORE INTO t (k) VALUES ('a')
> INSERT OR REPLACE INTO t (k) VALUES ('a')
> INSERT INTO t (k) VALUES ('a') ON CONFLICT (k) DO UPDATE SET d = EXCLUDED.d
> SELECT * FROM t
)",
     R"(
rowcount: 0
error Operational: NOT NULL constraint failed: t.d
error Operational: NOT NULL constraint failed: t.d
columns: k | d
row: Text("a") | Text("x")
)"},
};

// The first setup line, sent through a conflict clause on `key` so that the
// map is built while the table is empty.
std::string warm_setup(const ConflictCase& c) {
  std::string setup = c.setup;
  const size_t eol = setup.find('\n');
  return setup.substr(0, eol) + " ON CONFLICT (" + c.key + ") DO NOTHING" + setup.substr(eol);
}

TEST(ConflictCases, ColdAndWarmKeyMapAgree) {
  for (const ConflictCase& c : kCases) {
    for (bool warm : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (warm ? " (map built first)" : " (map built by scan)"));
      std::string script = std::string(".open rw\n> ") + c.table + "\n";
      script += warm ? warm_setup(c) : std::string(c.setup) + ".open rw\n";
      script += body(c.run);
      TempDir dir;
      const std::string out = tools::run_script(script, dir.file("records.db"));
      const std::string_view want = body(c.expected);
      ASSERT_GE(out.size(), want.size()) << out;
      EXPECT_EQ(out.substr(out.size() - want.size()), want) << out;
      EXPECT_EQ(out.substr(0, out.size() - want.size()).find("error"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace vmn::engine::testing
