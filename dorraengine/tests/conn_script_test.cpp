// Connection behaviour as scripts: opening, transaction commands, the write
// guard, schema statements that must persist, rollbacks that must not leave
// the catalog ahead of the file, and the statement cache.
#include "script_harness.hpp"

namespace vmn::engine::testing {
namespace {

const ScriptCase kOpenCases[] = {
    {"a missing file is created read-write, then opens read-only beside the writer", R"(
.open rw
> CREATE TABLE t(a)
.open ro 2
.tables
.open rw 3
.close 1
.open rw 3
.tables
)",
     R"(
ok
t(a) root 4
error StorageIo: io error: store is locked: try_lock failed because the operation would block
t(a) root 4
)"},
    {"a read-only open of a missing file fails and creates nothing", R"(
.open ro
.open ro
.open rw
.integrity
)",
     R"(
error StorageIo: io error: No such file or directory (os error 2)
error StorageIo: io error: No such file or directory (os error 2)
integrity ok
)"},
    // Each tree spans several leaves, and the two trees' pages interleave in
    // the file: the check of either must count every page of the other.
    {"two tables over many leaves, one indexed, checked before and after reopening", R"(
.open rw
> CREATE TABLE big(n INTEGER, body TEXT)
> CREATE TABLE ix(k INTEGER, v TEXT)
> CREATE INDEX ix_k ON ix(k)
> INSERT INTO big(n, body) VALUES (?, ?)
? 0, 'forty bytes of text in every row of it.'
.many 300
> INSERT INTO ix(k, v) VALUES (?, ?)
? 1000, 'indexed rows, interleaved with big ones'
.many 300
> INSERT INTO big(n, body) VALUES (?, ?)
? 300, 'forty bytes of text in every row of it.'
.many 300
> INSERT INTO ix(k, v) VALUES (?, ?)
? 1300, 'indexed rows, interleaved with big ones'
.many 300
.integrity
.open rw
> SELECT COUNT(*) FROM big
> SELECT n FROM big WHERE n >= 598
> SELECT k, v FROM ix WHERE k = 1599
.integrity
)",
     R"(
ok
ok
ok
rowcount: 300
rowcount: 300
rowcount: 300
rowcount: 300
integrity ok
columns: COUNT(*)
row: Int(600)
columns: n
row: Int(598)
row: Int(599)
columns: k | v
row: Int(1599) | Text("indexed rows, interleaved with big ones")
integrity ok
)"},
};

const ScriptCase kTransactionCases[] = {
    {"transaction commands are whole upper-cased texts", R"(
.open rw
>   begin 
> COMMIT
> commit
> rollback
> BEGIN;
> BEGIN TRANSACTION
> Begin Deferred
> BEGIN IMMEDIATE
> ROLLBACK
> BEGIN EXCLUSIVE
> ROLLBACK;
> ROLLBACK
)",
     R"(
ok
ok
error Operational: cannot commit - no transaction is active
error Operational: cannot rollback - no transaction is active
error Operational: unsupported statement type: 'BEGIN'
error Operational: unsupported statement type: 'BEGIN'
ok
error Operational: cannot start a transaction within a transaction
ok
ok
error Operational: unsupported statement type: 'ROLLBACK'
ok
)"},
    {"maintenance words", R"(
.open rw
> vacuum;
> VACUUM
> ANALYZE t
> REINDEX
> BEGIN
> VACUUM
> COMMIT
.open ro 2
> VACUUM
)",
     R"(
ok
ok
ok
ok
ok
ok
ok
ok
)"},
};

const ScriptCase kFaultCases[] = {
    // A rolled-back CREATE TABLE must vanish from the catalog and the root
    // map, or the next table is given the same freed root page.
    {"rollback of a CREATE TABLE", R"(
.open rw
> CREATE TABLE keep(a)
> BEGIN
> CREATE TABLE x(a)
> ROLLBACK
.tables
> CREATE TABLE y(b)
> CREATE TABLE x(c)
.integrity
.open rw
.tables
.integrity
)",
     R"(
ok
ok
ok
ok
keep(a) root 4
ok
ok
integrity ok
keep(a) root 4
y(b) root 5
x(c) root 6
integrity ok
)"},
    // A label mark raised in a rolled-back transaction leaves a cached row
    // key behind; the next CREATE TABLE takes that key for its rows, and the
    // mark must not be written over them.
    {"rollback of a label mark", R"(
.open rw
> CREATE TABLE t(a)
.hwm t
> BEGIN
.hwm u
> ROLLBACK
> CREATE TABLE u(b)
.hwm u
.hwm t
.open rw
.tables
.hwm t
.integrity
)",
     R"(
ok
hwm t 1
ok
hwm u 1
ok
ok
hwm u 2
hwm t 2
t(a) root 4
u(b) root 5
hwm t 3
integrity ok
)"},
    // INSERTs that wrote a table's first label-mark row and were undone, by
    // their own failure or by ROLLBACK: the marks' row keys must not stay
    // cached, or the next labelled INSERT writes over the "ddl" row of the
    // table created in between. Labels handed out once are not reused.
    {"undone INSERTs that raised label marks", R"(
.open rw
> CREATE TABLE t(vec_label INTEGER PRIMARY KEY, a NOT NULL)
> INSERT INTO t(a) VALUES (NULL)
> CREATE TABLE u(c)
> INSERT INTO t(a) VALUES (1)
> BEGIN
> INSERT INTO v(a) VALUES (1)
> CREATE TABLE w(vec_label INTEGER PRIMARY KEY, a)
> INSERT INTO w(a) VALUES (1)
> ROLLBACK
> CREATE TABLE x(c)
> CREATE TABLE w(vec_label INTEGER PRIMARY KEY, b)
> INSERT INTO w(b) VALUES (2)
.open rw
.tables
> SELECT * FROM t
> SELECT * FROM w
.integrity
)",
     R"(
ok
error Operational: NOT NULL constraint failed: t.a
ok
rowcount: 1
lastrowid: 2
ok
error Operational: insert: unknown table v
ok
rowcount: 1
lastrowid: 1
ok
ok
ok
rowcount: 1
lastrowid: 2
t(vec_label, a) root 4
u(c) root 5
x(c) root 6
w(vec_label, b) root 7
columns: vec_label | a
row: Int(2) | Text("1")
columns: vec_label | b
row: Int(2) | Text("2")
integrity ok
)"},
    // Schema texts that miss the handlers' prefixes go through the parser;
    // they must persist or be refused, never change the catalog alone. The
    // dropped table's tree stays allocated (a drop frees no pages), which the
    // file check reports as orphaned.
    {"schema statements outside the prefixes", R"(
.open rw
> CREATE\nTABLE t(a)
> -- c\nCREATE TABLE u(a)
> -- c\nALTER TABLE t ADD COLUMN b
> DROP  TABLE t
> DROP INDEX i
> CREATE  INDEX i ON t(a)
> -- note\nPRAGMA foo
> EXPLAIN SELECT 1
.open rw
.tables
.integrity
)",
     R"(
ok
ok
ok
ok
error Operational: DDL: expected TABLE, got INDEX
error Operational: catalog: unknown table t in CREATE INDEX
ok
ok
u(a) root 5
integrity of (meta): page 4: allocated but not reachable from the tree and not on the freelist (orphaned page)
integrity of u: page 4: allocated but not reachable from the tree and not on the freelist (orphaned page)
)"},
    {"the write guard on a read-only connection", R"(
.open rw
> CREATE TABLE t(a)
.open ro 2
> INSERT INTO t(a) VALUES (1)
> INSERT\tINTO t(a) VALUES (1)
> -- x\nINSERT INTO t(a) VALUES (1)
> update t SET a = 1
> DELETE\nFROM t
> CREATE\nTABLE u(a)
> create table v(a)
> -- c\nDROP TABLE t
> -- c\nPRAGMA foo
> BEGIN
.close 2
.open rw
.tables
.integrity
)",
     R"(
ok
error Operational: attempt to write a readonly database
error Operational: attempt to write a readonly database
error Operational: attempt to write a readonly database
error Operational: attempt to write a readonly database
error Operational: attempt to write a readonly database
error Operational: attempt to write a readonly database
error Operational: attempt to write a readonly database
error Operational: attempt to write a readonly database
ok
error Storage[2]: integrity violation: begin_write: pager is read-only
t(a) root 4
integrity ok
)"},
    {"the write guard with query_only", R"(
.open rw
> CREATE TABLE t(a)
.set query_only 1
> INSERT INTO t(a) VALUES (1)
> INSERT\tINTO t(a) VALUES (1)
> -- x\nINSERT INTO t(a) VALUES (1)
> UPDATE\tt SET a = 1
> DELETE\rFROM t
> CREATE\nTABLE u(a)
> ALTER TABLE t ADD COLUMN b
> -- c\nPRAGMA foo
> BEGIN
> ROLLBACK
.set query_only 0
> CREATE\nTABLE u(a)
.open rw
.tables
.integrity
)",
     R"(
ok
error Operational: attempt to write a readonly database
error Operational: attempt to write a readonly database
error Operational: attempt to write a readonly database
error Operational: attempt to write a readonly database
error Operational: attempt to write a readonly database
error Operational: attempt to write a readonly database
error Operational: attempt to write a readonly database
ok
ok
ok
ok
t(a) root 4
u(a) root 5
integrity ok
)"},
};

const ScriptCase kCacheCases[] = {
    {"one parse per text; letter case makes another text; errors are not cached", R"(
.open rw
> CREATE TABLE t(a)
> SELECT a FROM t
> SELECT a FROM t
>   SELECT a FROM t  
.cache
> select a FROM t
.cache
> SELEC a FROM t
> SELEC a FROM t
.cache
)",
     R"(
ok
columns: a
columns: a
columns: a
cache 1 entries, 1 parses
columns: a
cache 2 entries, 2 parses
error Operational: unsupported statement type: 'SELEC'
error Operational: unsupported statement type: 'SELEC'
cache 2 entries, 4 parses
)"},
};

const ScriptCase kDriverCases[] = {
    {"parameters of every kind reach the row unchanged", R"(
.open rw
> CREATE TABLE p(k INTEGER, a BLOB)
> INSERT INTO p(k, a) VALUES (?, ?)
? 1, NaN
> INSERT INTO p(k, a) VALUES (?, ?)
? 2, inf
> INSERT INTO p(k, a) VALUES (?, ?)
? 3, -inf
> INSERT INTO p(k, a) VALUES (:k, :a)
? :k=4, :a=-9223372036854775808
> INSERT INTO p(k, a) VALUES (:k, :a)
? :a=9223372036854775807, :k=5
> INSERT INTO p(k, a) VALUES (?, ?)
? 6, x'00ff10'
> INSERT INTO p(k, a) VALUES (?, ?)
? 7, 'it''s'
> INSERT INTO p(k, a) VALUES (?, ?)
? 8, -0.0
> INSERT INTO p(k, a) VALUES (?, ?)
? 9
> INSERT INTO p(k, a) VALUES (?, :a)
? 9, :a=1
> SELECT k, a FROM p
> SELECT COUNT(*) FROM p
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
error Programming: Incorrect number of bindings supplied: too few parameters for '?' placeholders
error Programming: cannot mix named (:name) and positional (?) parameters in one statement
columns: k | a
row: Int(1) | Float(nan)
row: Int(2) | Float(inf)
row: Int(3) | Float(-inf)
row: Int(4) | Int(-9223372036854775808)
row: Int(5) | Int(9223372036854775807)
row: Int(6) | Blob([0, 255, 16])
row: Int(7) | Text("it's")
row: Int(8) | Float(-0)
columns: COUNT(*)
row: Int(8)
)"},
};

TEST(ConnScripts, Opening) { expect_scripts(kOpenCases); }
TEST(ConnScripts, TransactionCommands) { expect_scripts(kTransactionCases); }
TEST(ConnScripts, FaultsStayMendedAcrossReopen) { expect_scripts(kFaultCases); }
TEST(ConnScripts, StatementCache) { expect_scripts(kCacheCases); }
TEST(ConnScripts, DriverParameters) { expect_scripts(kDriverCases); }

// 256 distinct texts fill the cache; the 257th empties it first, so the
// first text is parsed again.
TEST(ConnScripts, CacheEvictionAtThe257thText) {
  std::string script = ".open rw\n> CREATE TABLE t(a)\n";
  for (int i = 0; i < 256; ++i) script += "> SELECT a FROM t WHERE a = " + std::to_string(i) + "\n";
  script += ".cache\n> SELECT a FROM t WHERE a = 256\n.cache\n";
  script += "> SELECT a FROM t WHERE a = 256\n> SELECT a FROM t WHERE a = 0\n.cache\n";
  std::string expected = "ok\n";
  for (int i = 0; i < 256; ++i) expected += "columns: a\n";
  expected += "cache 256 entries, 256 parses\n";
  expected += "columns: a\ncache 1 entries, 257 parses\n";
  expected += "columns: a\n";
  expected += "columns: a\ncache 2 entries, 258 parses\n";
  TempDir dir;
  EXPECT_EQ(tools::run_script(script, dir.file("records.db")), expected);
}

// A read-only snapshot stays valid until its writer's checkpoint moves the
// file under it.
TEST(ConnScripts, ReaderFencedAfterWriterCheckpoints) {
  expect_script({"fence", R"(
.open rw
.wal
> CREATE TABLE t(a)
.open ro 2
> VACUUM
.use 1
> CREATE TABLE u(a)
.use 2
> VACUUM
.use 1
.checkpoint
.use 2
> VACUUM
> ANALYZE
)",
                 R"(
ok
ok
ok
ok
error SnapshotFence: read-only snapshot invalidated: main file size changed under a concurrent checkpoint
error SnapshotFence: read-only snapshot invalidated: main file size changed under a concurrent checkpoint
)"});
}

}  // namespace
}  // namespace vmn::engine::testing
