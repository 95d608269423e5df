// INSERT conflict clauses through the connection, as scripts: which row a
// conflict finds, what each action stores and reports, and the UNIQUE-key
// map against the scan.
#include "script_harness.hpp"

namespace vmn::engine::testing {
namespace {

// Rowcount is 1 only when a new row is stored; a found conflict gives 0 whether the row is kept or
// updated. With vec_label INTEGER PRIMARY KEY, lastrowid advances on every statement, ignored ones
// too, so the stored labels are 1, 3 and 6. COALESCE(e, 9) keeps the existing 1. A DO UPDATE that
// moves a key onto another row's key fails with UNIQUE and writes nothing; the message names every
// conflict column.
const ScriptCase kConflictCases[] = {
    {"each action, row found or not; rows, rowcount and lastrowid", R"(
.open rw
> CREATE TABLE t (vec_label INTEGER PRIMARY KEY, k TEXT, d TEXT DEFAULT 'dd', e INTEGER)
> INSERT INTO t (k, d, e) VALUES ('a', 'x', 1)
> INSERT INTO t (k, d, e) VALUES ('a', 'y', 2) ON CONFLICT (k) DO NOTHING
> INSERT INTO t (k, d, e) VALUES ('b', 'y', 2) ON CONFLICT (k) DO NOTHING
> INSERT INTO t (k, d) VALUES ('a', 'z') ON CONFLICT (k) DO UPDATE SET d = EXCLUDED.d, e = COALESCE(e, 9)
> INSERT INTO t (k) VALUES ('b') ON CONFLICT (k) DO UPDATE SET e = ?
? 7
> INSERT INTO t (k) VALUES ('c') ON CONFLICT (k) DO UPDATE SET e = 1
> SELECT * FROM t
)",
     R"(
ok
rowcount: 1
lastrowid: 1
rowcount: 0
lastrowid: 2
rowcount: 1
lastrowid: 3
rowcount: 0
lastrowid: 4
rowcount: 0
lastrowid: 5
rowcount: 1
lastrowid: 6
columns: vec_label | k | d | e
row: Int(1) | Text("a") | Text("z") | Int(1)
row: Int(3) | Text("b") | Text("y") | Int(7)
row: Int(6) | Text("c") | Text("dd") | Null
)"},
    {"OR IGNORE and OR REPLACE on the first column; NOT NULL only when writing", R"(
.open rw
> CREATE TABLE t (k INTEGER, d TEXT NOT NULL, e TEXT DEFAULT 'de')
> INSERT INTO t (k, d, e) VALUES (1, 'x', 'ex')
> INSERT OR IGNORE INTO t (k) VALUES (1)
> INSERT OR IGNORE INTO t (k, d) VALUES ('1', 'y')
> INSERT OR REPLACE INTO t (k) VALUES (1)
> INSERT OR REPLACE INTO t (k, d) VALUES (1.0, 'r')
> INSERT OR IGNORE INTO t (k, d) VALUES (NULL, 'n')
> INSERT OR IGNORE INTO t (k) VALUES (2)
> SELECT rowid_is_not_shown, k, d, e FROM t
> SELECT * FROM t
)",
     R"(
ok
rowcount: 1
rowcount: 0
rowcount: 0
error Operational: NOT NULL constraint failed: t.d
rowcount: 0
rowcount: 1
error Operational: NOT NULL constraint failed: t.d
columns: rowid_is_not_shown | k | d | e
row: Null | Int(1) | Text("r") | Text("de")
row: Null | Null | Text("n") | Text("de")
columns: k | d | e
row: Int(1) | Text("r") | Text("de")
row: Null | Text("n") | Text("de")
)"},
    {"DO UPDATE colliding with another row; keys tied to their columns", R"(
.open rw
> CREATE TABLE t (a TEXT, b TEXT, c TEXT)
> INSERT INTO t (a, b, c) VALUES ('a1', 'b1', 'c1')
> INSERT INTO t (a, b, c) VALUES ('a2', 'b2', 'c2')
> INSERT INTO t (a, b) VALUES ('a1', 'q') ON CONFLICT (a) DO UPDATE SET a = 'a2'
> INSERT INTO t (a, b) VALUES ('a1', 'q') ON CONFLICT (a, b) DO UPDATE SET b = 'b2', a = 'a2'
> INSERT INTO t (a, b) VALUES ('zz', 'b2') ON CONFLICT (b) DO UPDATE SET c = 'via b'
> INSERT INTO t (a, b) VALUES ('a1', 'x') ON CONFLICT (a) DO UPDATE SET c = 'via a'
> INSERT OR IGNORE INTO t (a, b) VALUES ('a3', 'b3')
> INSERT INTO t (a, b, c) VALUES ('a4', 'b4', 'plain')
> INSERT OR IGNORE INTO t (a, b) VALUES ('a4', 'dup')
> INSERT INTO t (a, b) VALUES ('a4', 'x') ON CONFLICT (a) DO UPDATE SET c = 'found'
> SELECT * FROM t
)",
     R"(
ok
rowcount: 1
rowcount: 1
error Operational: UNIQUE constraint failed: t.a
rowcount: 1
rowcount: 0
rowcount: 0
rowcount: 1
rowcount: 1
rowcount: 0
rowcount: 0
columns: a | b | c
row: Text("a1") | Text("b1") | Text("via a")
row: Text("a2") | Text("b2") | Text("via b")
row: Text("a1") | Text("q") | Null
row: Text("a3") | Text("b3") | Null
row: Text("a4") | Text("b4") | Text("found")
)"},
    {"composite keys with NUL-free parts; UNIQUE message lists every column", R"(
.open rw
> CREATE TABLE t (a TEXT, b TEXT, c TEXT)
> INSERT INTO t (a, b, c) VALUES ('x', 'y', '1')
> INSERT INTO t (a, b, c) VALUES ('x', 'z', '2')
> INSERT INTO t (a, b) VALUES ('x', 'z') ON CONFLICT (a, b) DO UPDATE SET b = 'y'
> INSERT INTO t (a, b, c) VALUES ('x', 'y', '9') ON CONFLICT (a, b) DO UPDATE SET c = EXCLUDED.c
> SELECT * FROM t
)",
     R"(
ok
rowcount: 1
rowcount: 1
error Operational: UNIQUE constraint failed: t.a, t.b
rowcount: 0
columns: a | b | c
row: Text("x") | Text("y") | Text("9")
row: Text("x") | Text("z") | Text("2")
)"},
    {"after UPDATE and DELETE the key map is rebuilt, not stale", R"(
.open rw
> CREATE TABLE t (k TEXT, v TEXT)
> INSERT OR IGNORE INTO t (k, v) VALUES ('a', '1')
> INSERT OR IGNORE INTO t (k, v) VALUES ('b', '2')
> UPDATE t SET k = 'c' WHERE k = 'a'
> INSERT OR IGNORE INTO t (k, v) VALUES ('a', '3')
> INSERT OR IGNORE INTO t (k, v) VALUES ('c', '4')
> DELETE FROM t WHERE v = '2'
> INSERT OR IGNORE INTO t (k, v) VALUES ('b', '5')
> SELECT * FROM t
)",
     R"(
ok
rowcount: 1
rowcount: 1
rowcount: 1
rowcount: 1
rowcount: 0
rowcount: 1
rowcount: 1
columns: k | v
row: Text("c") | Text("1")
row: Text("a") | Text("3")
row: Text("b") | Text("5")
)"},
    {"DO UPDATE placeholders bind after VALUES; surplus; affinity", R"(
.open rw
> CREATE TABLE t (k TEXT, n INTEGER)
> INSERT INTO t (k, n) VALUES ('a', 1)
> INSERT INTO t (k) VALUES (?) ON CONFLICT (k) DO UPDATE SET n = ?
? 'a', '42'
> INSERT INTO t (k) VALUES (?) ON CONFLICT (k) DO UPDATE SET n = ?
? 'a', 1, 2
> SELECT * FROM t
)",
     R"(
ok
rowcount: 1
rowcount: 0
error Programming: Incorrect number of bindings supplied: 1 surplus parameter(s)
columns: k | n
row: Text("a") | Int(42)
)"},
};

// Without a primary key, OR IGNORE and OR REPLACE match on the first column. INTEGER affinity
// turns '1' and 1.0 into the key 1. NOT NULL fails only when a row is actually written, and a NULL
// key never conflicts. After UPDATE and DELETE, the old keys are free and the new ones taken. DO
// UPDATE placeholders bind after those in VALUES, and a surplus binding is refused.
TEST(ConflictScripts, All) { expect_scripts(kConflictCases); }

}  // namespace
}  // namespace vmn::engine::testing
