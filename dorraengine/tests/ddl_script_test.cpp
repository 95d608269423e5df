// Schema changes as scripts that end in a fresh open: renames, drops and
// column drops with bracketed, commented and multi-line names; rollbacks of
// schema changes; failures that must leave nothing half done. Every script
// checks the catalog, the rows and the next label after reopening.
#include "script_harness.hpp"

namespace vmn::engine::testing {
namespace {

const ScriptCase kRenameCases[] = {
    // The rows stay reachable under the new name after reopening, and labels go
    // on from the old name's mark; a new table under an old name does not reuse
    // them either.
    {"names in brackets, behind a comment, over several lines", R"(
.open rw
> CREATE TABLE [my t](vec_label INTEGER PRIMARY KEY, a)
> INSERT INTO [my t](a) VALUES ('p')
> ALTER TABLE [my t] RENAME TO [c];
> INSERT INTO c(a) VALUES ('q')
> CREATE TABLE d(vec_label INTEGER PRIMARY KEY, a)
> INSERT INTO d(a) VALUES ('p')
> -- move it\nALTER TABLE d RENAME TO [e f]
> INSERT INTO [e f](a) VALUES ('q')
> CREATE TABLE g(vec_label INTEGER PRIMARY KEY, a)
> INSERT INTO g(a) VALUES ('p')
> ALTER\n  TABLE g\n  RENAME   TO\th
> INSERT INTO h(a) VALUES ('q')
> CREATE TABLE [my t](vec_label INTEGER PRIMARY KEY, b)
> INSERT INTO [my t](b) VALUES ('new')
.tables
.open rw
.tables
> SELECT * FROM c
> SELECT * FROM [e f]
> SELECT * FROM h
> SELECT * FROM [my t]
> INSERT INTO c(a) VALUES ('r')
> INSERT INTO [e f](a) VALUES ('r')
> INSERT INTO h(a) VALUES ('r')
.integrity
)",
     R"(
ok
rowcount: 1
lastrowid: 1
ok
rowcount: 1
lastrowid: 2
ok
rowcount: 1
lastrowid: 1
ok
rowcount: 1
lastrowid: 2
ok
rowcount: 1
lastrowid: 1
ok
rowcount: 1
lastrowid: 2
ok
rowcount: 1
lastrowid: 2
c(vec_label, a) root 4
e f(vec_label, a) root 5
h(vec_label, a) root 6
my t(vec_label, b) root 7
c(vec_label, a) root 4
e f(vec_label, a) root 5
h(vec_label, a) root 6
my t(vec_label, b) root 7
columns: vec_label | a
row: Int(1) | Text("p")
row: Int(2) | Text("q")
columns: vec_label | a
row: Int(1) | Text("p")
row: Int(2) | Text("q")
columns: vec_label | a
row: Int(1) | Text("p")
row: Int(2) | Text("q")
columns: vec_label | b
row: Int(2) | Text("new")
rowcount: 1
lastrowid: 3
rowcount: 1
lastrowid: 3
rowcount: 1
lastrowid: 3
integrity ok
)"},
};

const ScriptCase kDropCases[] = {
    // The first table's built column index and COUNT(*) memo must not answer for
    // the second table of the same name.
    {"drop forms; a table created again starts without the old caches", R"(
.open rw
> CREATE TABLE [my t](vec_label INTEGER PRIMARY KEY, a)
> CREATE INDEX ix ON [my t](a)
> INSERT INTO [my t](a) VALUES ('p')
> SELECT vec_label FROM [my t] WHERE a = 'p'
> SELECT COUNT(*) FROM [my t]
> DROP TABLE [my t]
> CREATE TABLE [my t](vec_label INTEGER PRIMARY KEY, a)
> CREATE INDEX ix ON [my t](a)
> SELECT vec_label FROM [my t] WHERE a = 'p'
> SELECT COUNT(*) FROM [my t]
> INSERT INTO [my t](a) VALUES ('q')
> CREATE TABLE b(a)
> DROP TABLE IF EXISTS [b];
> CREATE TABLE c(a)
> -- gone\nDROP TABLE c
> CREATE TABLE d(a)
> DROP\n TABLE\n  d
> DROP TABLE IF EXISTS nothing
> DROP TABLE nothing
.tables
.open rw
.tables
> SELECT * FROM [my t]
> INSERT INTO [my t](a) VALUES ('r')
> CREATE TABLE d(x)
.tables
)",
     R"(
ok
ok
rowcount: 1
lastrowid: 1
columns: vec_label
row: Int(1)
columns: COUNT(*)
row: Int(1)
ok
ok
ok
columns: vec_label
columns: COUNT(*)
row: Int(0)
rowcount: 1
lastrowid: 2
ok
ok
ok
ok
ok
ok
ok
error Operational: catalog: unknown table nothing in DROP TABLE
my t(vec_label, a) root 5
my t(vec_label, a) root 5
columns: vec_label | a
row: Int(2) | Text("q")
rowcount: 1
lastrowid: 3
ok
my t(vec_label, a) root 5
d(x) root 9
)"},
    // Records are positional: after a drop the later columns read their own
    // values, and a column added again under the old name reads NULL even where
    // the old column's index had been built.
    {"column drops rewrite the rows and retire the cached indexes", R"(
.open rw
> CREATE TABLE [my t](a, b, c)
> CREATE INDEX ib ON [my t](b)
> CREATE INDEX ic ON [my t](c)
> INSERT INTO [my t](a, b, c) VALUES (1, 'b1', 'c1')
> INSERT INTO [my t](a, b, c) VALUES (2, 'b2', 'c2')
> SELECT a FROM [my t] WHERE b = 'b1'
> SELECT a FROM [my t] WHERE c = 'c2'
> ALTER TABLE [my t] DROP COLUMN b
> SELECT * FROM [my t]
> SELECT a FROM [my t] WHERE c = 'c2'
> ALTER TABLE [my t] ADD COLUMN b
> SELECT a FROM [my t] WHERE b = 'b1'
> SELECT * FROM [my t]
> -- c\nALTER TABLE [my t] DROP COLUMN a
> ALTER\nTABLE [my t]\nDROP COLUMN c;
> SELECT * FROM [my t]
> BEGIN
> ALTER TABLE [my t] DROP COLUMN b
> ROLLBACK
.open rw
.tables
> SELECT * FROM [my t]
.integrity
)",
     R"(
ok
ok
ok
rowcount: 1
rowcount: 1
columns: a
row: Text("1")
columns: a
row: Text("2")
ok
columns: a | c
row: Text("1") | Text("c1")
row: Text("2") | Text("c2")
columns: a
row: Text("2")
ok
columns: a
columns: a | c | b
row: Text("1") | Text("c1") | Null
row: Text("2") | Text("c2") | Null
ok
ok
columns: b
row: Null
row: Null
ok
error Operational: cannot drop the only column of table my t
ok
my t(b) root 4
columns: b
row: Null
row: Null
integrity ok
)"},
};

const ScriptCase kTransactionCases[] = {
    // Nothing of a rolled-back schema change survives, no two tables share a
    // root page, and no label is handed out twice (k4 went to the rolled-back
    // rename's table, so keep goes on at 5).
    {"rolled-back create, rename and drop", R"(
.open rw
> CREATE TABLE keep(vec_label INTEGER PRIMARY KEY, a)
> INSERT INTO keep(a) VALUES ('k')
> BEGIN
> CREATE TABLE x(vec_label INTEGER PRIMARY KEY, a)
> INSERT INTO x(a) VALUES ('gone')
> INSERT INTO keep(a) VALUES ('gone')
> ROLLBACK
> CREATE TABLE y(vec_label INTEGER PRIMARY KEY, a)
> INSERT INTO y(a) VALUES ('y')
> INSERT INTO keep(a) VALUES ('k2')
.integrity
> BEGIN
> ALTER TABLE keep RENAME TO moved
> INSERT INTO moved(a) VALUES ('gone')
> ROLLBACK
> INSERT INTO keep(a) VALUES ('k3')
> SELECT * FROM moved
> BEGIN
> DROP TABLE y
> CREATE TABLE y(b)
> ROLLBACK
> INSERT INTO y(a) VALUES ('y2')
> CREATE TABLE z(a)
> INSERT INTO z(a) VALUES ('z')
.open rw
.tables
> SELECT * FROM keep
> SELECT * FROM y
> SELECT * FROM z
.integrity
)",
     R"(
ok
rowcount: 1
lastrowid: 1
ok
ok
rowcount: 1
lastrowid: 1
rowcount: 1
lastrowid: 2
ok
ok
rowcount: 1
lastrowid: 1
rowcount: 1
lastrowid: 3
integrity ok
ok
ok
rowcount: 1
lastrowid: 4
ok
rowcount: 1
lastrowid: 5
error Operational: catalog: unknown table moved
ok
ok
ok
ok
rowcount: 1
lastrowid: 2
ok
rowcount: 1
keep(vec_label, a) root 4
y(vec_label, a) root 5
z(a) root 6
columns: vec_label | a
row: Int(1) | Text("k")
row: Int(3) | Text("k2")
row: Int(5) | Text("k3")
columns: vec_label | a
row: Int(1) | Text("y")
row: Int(2) | Text("y2")
columns: a
row: Text("z")
integrity ok
)"},
    // Refused before writing anything, they must not end the caller's
    // transaction: its rows are still committed.
    {"schema statements refused inside a transaction leave it open", R"(
.open rw
> CREATE TABLE t(a, b)
> BEGIN
> INSERT INTO t(a, b) VALUES (1, 2)
> ALTER TABLE t DROP COLUMN zz
> CREATE TABLE t(c)
> CREATE INDEX ix ON t(a)
> CREATE INDEX ix ON t(b)
> DROP TABLE nothing
> ALTER TABLE nothing RENAME TO u
> INSERT INTO t(a, b) VALUES (3, 4)
> COMMIT
.open rw
> SELECT * FROM t
.tables
)",
     R"(
ok
ok
rowcount: 1
error Operational: catalog: unknown column zz in ALTER TABLE DROP COLUMN
error Operational: table t already exists
ok
error Operational: index ix already exists
error Operational: catalog: unknown table nothing in DROP TABLE
error Operational: catalog: unknown table nothing in ALTER TABLE RENAME
rowcount: 1
ok
columns: a | b
row: Text("1") | Text("2")
row: Text("3") | Text("4")
t(a, b) root 4
)"},
};

TEST(DdlScripts, Renames) { expect_scripts(kRenameCases); }
TEST(DdlScripts, Drops) { expect_scripts(kDropCases); }
TEST(DdlScripts, InsideTransactions) { expect_scripts(kTransactionCases); }

// A schema statement whose own commit fails changes neither the file nor the
// catalog, the root-page map or the label marks; one inside a transaction
// whose COMMIT fails stays open until ROLLBACK undoes it.
TEST(DdlScripts, FailedCommitLeavesNothingHalfDone) {
#ifndef VMN_TEST_HOOKS
  GTEST_SKIP() << "fail points need VMN_TEST_HOOKS";
#else
  const std::string script = R"(
.open rw
@WAL
> CREATE TABLE t(vec_label INTEGER PRIMARY KEY, a, b)
> CREATE INDEX ib ON t(b)
> INSERT INTO t(a, b) VALUES ('p', 'q')
.fail commit.after_first_page
> ALTER TABLE t RENAME TO u
> DROP TABLE t
> ALTER TABLE t DROP COLUMN a
> ALTER TABLE t ADD COLUMN c
> CREATE INDEX ia ON t(a)
> CREATE TABLE v(a)
.fail
.tables
> INSERT INTO t(a, b) VALUES ('r', 's')
> SELECT * FROM t WHERE b = 'q'
> BEGIN
> ALTER TABLE t RENAME TO u
.fail commit.after_first_page
> COMMIT
.fail
.tables
> ROLLBACK
.tables
.open rw
.tables
> SELECT * FROM t
> INSERT INTO t(a, b) VALUES ('x', 'y')
.integrity
)";
  const std::string expected = R"(
ok
ok
rowcount: 1
lastrowid: 1
error Operational: meta-table storage error: io error: injected failure@TAG
error Operational: meta-table storage error: io error: injected failure@TAG
error Operational: meta-table storage error: io error: injected failure@TAG
error Operational: meta-table storage error: io error: injected failure@TAG
error Operational: meta-table storage error: io error: injected failure@TAG
error Operational: meta-table storage error: io error: injected failure@TAG
t(vec_label, a, b) root 4
rowcount: 1
lastrowid: 2
columns: vec_label | a | b
row: Int(1) | Text("p") | Text("q")
ok
ok
error StorageIo: io error: injected failure@TAG
u(vec_label, a, b) root 4
ok
t(vec_label, a, b) root 4
t(vec_label, a, b) root 4
columns: vec_label | a | b
row: Int(1) | Text("p") | Text("q")
row: Int(2) | Text("r") | Text("s")
rowcount: 1
lastrowid: 3
integrity ok
)";
  struct Mode {
    const char* wal;
    const char* point;
    const char* tag;  // what the fail point adds to the store's message
  } modes[] = {{"", "commit.after_first_page", ""}, {".wal\n", "wal.append.sync", ": wal.append.sync"}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.point);
    auto fill = [&](std::string s) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"@WAL\n", m.wal},
                              {"commit.after_first_page", m.point}, {"@TAG", m.tag}}) {
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
          s.replace(at, from.size(), to);
      }
      return s;
    };
    TempDir dir;
    EXPECT_EQ(tools::run_script(body(fill(script).c_str()), dir.file("records.db")), body(fill(expected).c_str()));
  }
#endif
}

}  // namespace
}  // namespace vmn::engine::testing
