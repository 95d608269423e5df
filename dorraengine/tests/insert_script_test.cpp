// INSERT through the connection, as scripts: what a statement stores, what it
// reports, and what its failures and transactions leave behind.
#include "script_harness.hpp"

namespace vmn::engine::testing {
namespace {

// Each case pairs a name, a script and its expected output. In the script, ".open rw" opens the
// store, "> " runs a statement, and "? " binds parameters to the statement just above it, with
// ":name=value" for named ones. The output has one line per statement: ok, rowcount, lastrowid, an
// error with its class, or columns and rows. In the label case the labels trace as 1 for 'x', 2
// used up by the NULL, and 3 and 4 used inside the rolled-back transaction, so 'w' gets 5 and the
// insert after the reopen gets 6.
const ScriptCase kInsertCases[] = {
    {"defaults, explicit NULL and the affinity of each declared type", R"(
.open rw
> CREATE TABLE t (i INTEGER DEFAULT 7, r REAL, x TEXT DEFAULT 'dx', n NUMERIC, b BLOB, w WIDGET)
> INSERT INTO t (r) VALUES (1)
> INSERT INTO t (i, x) VALUES (NULL, ?)
? NULL
> INSERT INTO t (i, x, n) VALUES (1)
> INSERT INTO t (i, r, x, n, b, w) VALUES (?, ?, ?, ?, ?, ?)
? '42', '2.5', 5, '7.25', '5', 9
> INSERT INTO t (i, r, x, n, b) VALUES (3.0, 4, 1.5, '7', x'00ff')
> INSERT INTO t (i, r, n) VALUES ('abc', 'def', '1e2')
> INSERT INTO t (I, nope, r) VALUES (1, 2, 3)
> INSERT INTO t (i, i) VALUES (1, 2)
> SELECT * FROM t
)",
     R"(
ok
rowcount: 1
rowcount: 1
rowcount: 1
rowcount: 1
rowcount: 1
rowcount: 1
rowcount: 1
rowcount: 1
columns: i | r | x | n | b | w
row: Int(7) | Float(1) | Text("dx") | Null | Null | Null
row: Int(7) | Null | Text("dx") | Null | Null | Null
row: Int(1) | Null | Text("dx") | Null | Null | Null
row: Int(42) | Float(2.5) | Text("5") | Float(7.25) | Text("5") | Text("9")
row: Int(3) | Float(4) | Text("1.5") | Int(7) | Blob([0, 255]) | Null
row: Text("abc") | Text("def") | Text("dx") | Float(100) | Null | Null
row: Int(7) | Float(3) | Text("dx") | Null | Null | Null
row: Int(2) | Null | Text("dx") | Null | Null | Null
)"},
    {"NOT NULL fails on the first column in declared order", R"(
.open rw
> CREATE TABLE t (a TEXT, b TEXT NOT NULL, c TEXT NOT NULL, d TEXT NOT NULL DEFAULT 'z')
> INSERT INTO t (a) VALUES (1)
> INSERT INTO t (c, b) VALUES (1, NULL)
> INSERT INTO t (b) VALUES (?)
? 1
> INSERT INTO t (B, C) VALUES (1, 1)
> INSERT INTO t (b, c, d) VALUES (1, 2, NULL)
> SELECT * FROM t
)",
     R"(
ok
error Operational: NOT NULL constraint failed: t.b
error Operational: NOT NULL constraint failed: t.b
error Operational: NOT NULL constraint failed: t.c
error Operational: NOT NULL constraint failed: t.b
rowcount: 1
columns: a | b | c | d
row: Null | Text("1") | Text("2") | Text("z")
)"},
    // A label is used up as soon as it is handed out: by a failing INSERT, and
    // by INSERTs of a transaction that is rolled back.
    {"labels: injected, burned, continuing after a rolled-back transaction", R"(
.open rw
> CREATE TABLE v (vec_label INTEGER PRIMARY KEY, a TEXT NOT NULL)
> CREATE TABLE p (vec_label INTEGER, a TEXT)
> INSERT INTO v (a) VALUES ('x')
> INSERT INTO v (a) VALUES (NULL)
> BEGIN
> INSERT INTO v (a) VALUES ('y')
> INSERT INTO v (a) VALUES (?)
? NULL
> ROLLBACK
> INSERT INTO v (a) VALUES ('w')
> INSERT INTO v (vec_label, a) VALUES (100, 'n')
> INSERT INTO v (VEC_LABEL, a) VALUES (200, 'm')
> INSERT INTO p (a) VALUES ('q')
> SELECT vec_label, a FROM v
.open rw
> INSERT INTO v (a) VALUES ('after reopen')
)",
     R"(
ok
ok
rowcount: 1
lastrowid: 1
error Operational: NOT NULL constraint failed: v.a
ok
rowcount: 1
lastrowid: 3
error Operational: NOT NULL constraint failed: v.a
ok
rowcount: 1
lastrowid: 5
rowcount: 1
rowcount: 1
rowcount: 1
columns: vec_label | a
row: Int(1) | Text("x")
row: Int(5) | Text("w")
row: Int(100) | Text("n")
row: Null | Text("m")
rowcount: 1
lastrowid: 6
)"},
    {"inside a transaction a failing INSERT undoes nothing", R"(
.open rw
> CREATE TABLE t (a TEXT NOT NULL)
> BEGIN
> INSERT INTO t (a) VALUES ('1')
> INSERT INTO t (a) VALUES (NULL)
> INSERT INTO t (a) VALUES ('3')
> COMMIT
.open rw
> SELECT _rowkey, a FROM t
> SELECT COUNT(*) FROM t
)",
     R"(
ok
ok
rowcount: 1
error Operational: NOT NULL constraint failed: t.a
rowcount: 1
ok
columns: _rowkey | a
row: Int(1) | Text("1")
row: Int(2) | Text("3")
columns: COUNT(*)
row: Int(2)
)"},
    {"statement errors, each before anything is written", R"(
.open rw
> CREATE TABLE t (a TEXT, b TEXT)
> INSERT INTO u (a) VALUES (1)
> INSERT INTO T (a) VALUES (1)
> INSERT INTO t (a, b) VALUES (?, ?)
? 1
> INSERT INTO t (a) VALUES (?)
? 1, 2
> INSERT INTO t (a) VALUES (:x)
? 1
> INSERT INTO t (a) VALUES (:x)
? :y=1
> INSERT INTO t (a, b) VALUES (?, :x)
? 1, :x=2
> INSERT INTO t (a) VALUES (:x)
? :x=1, :z=2
> SELECT * FROM t
)",
     R"(
ok
error Operational: insert: unknown table u
error Operational: insert: unknown table T
error Programming: Incorrect number of bindings supplied: too few parameters for '?' placeholders
error Programming: Incorrect number of bindings supplied: 1 surplus parameter(s)
error Programming: a :name placeholder requires a dict param (none supplied for x)
error Programming: no value supplied for named parameter x
error Programming: cannot mix named (:name) and positional (?) parameters in one statement
rowcount: 1
columns: a | b
row: Text("1") | Null
)"},
};

// Runs every case through expect_scripts from the harness. Most of these scripts mirror cases in
// insert_test.cpp with the same messages and the same debug form of each Value. A change to an
// error text or to how a Value is shown must therefore be made in the expected text of both files.
TEST(InsertScripts, All) { expect_scripts(kInsertCases); }

}  // namespace
}  // namespace vmn::engine::testing
