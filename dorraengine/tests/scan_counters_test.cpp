// The store counters that table reads advance (page reads, full scans,
// cells visited): the host reads them, so how a statement walks the table
// must not change them. The table spans several leaves and holds one row
// whose record spills onto overflow pages.
#include <string>

#include "script_harness.hpp"

namespace vmn::engine::testing {
namespace {

std::string insert_rows() {
  std::string s;
  for (int i = 1; i <= 12; ++i) {
    s += "> INSERT INTO t (id, kind, n, body) VALUES ('r" + std::to_string(i) + "', 'k" +
         std::to_string(i % 3) + "', " + std::to_string(i) + ", '" + std::string(2500, 'a' + i) +
         "')\n";
  }
  s += "> INSERT INTO t (id, kind, n, body) VALUES ('big', 'k9', 99, '" + std::string(20000, 'z') +
       "')\n";
  return s;
}

TEST(ScanCounters, WritesAndReadsByScan) {
  std::string script = ".open rw\n> CREATE TABLE t (id TEXT, kind TEXT, n INTEGER, body TEXT)\n" +
                       insert_rows() + R"(.counters
> DELETE FROM t WHERE id = 'missing'
.counters
> DELETE FROM t WHERE kind = ?
? 'k1'
.counters
> UPDATE t SET n = 7 WHERE body = 'nothing'
.counters
> UPDATE t SET n = 50 WHERE kind = 'k2'
.counters
> UPDATE t SET kind = 'k8' WHERE id = 'big'
.counters
> SELECT COUNT(*) FROM t WHERE kind = 'k9'
.counters
> SELECT id FROM t WHERE n = 99
.counters
> SELECT * FROM t WHERE kind = 'k7'
.counters
> SELECT id FROM t WHERE kind = 'k0' LIMIT 1
.counters
> SELECT n FROM t WHERE body = 'x' ORDER BY n DESC LIMIT 2
.counters
> SELECT kind, COUNT(*) FROM t WHERE n > 3 GROUP BY kind
.counters
> DELETE FROM t
.counters
)";
  TempDir dir;
  std::string out = tools::run_script(script, dir.file("records.db"));
  // Everything after the inserts.
  size_t at = out.find("page reads");
  ASSERT_NE(at, std::string::npos) << out;
  // UPDATE and DELETE by WHERE read through the store's full scan, which
  // counts its leaf reads; the leaf walks of SELECT and of the id index's
  // build count only the descent and the overflow pages, and each cell.
  EXPECT_EQ(out.substr(out.find('\n', at) + 1), R"(rowcount: 0
page reads 9, full scans 1, cells visited 0
rowcount: 4
page reads 33, full scans 1, cells visited 0
rowcount: 0
page reads 9, full scans 1, cells visited 0
rowcount: 4
page reads 21, full scans 1, cells visited 0
rowcount: 1
page reads 22, full scans 0, cells visited 9
columns: COUNT(*)
row: Int(0)
page reads 5, full scans 0, cells visited 9
columns: id
row: Text("big")
page reads 5, full scans 0, cells visited 9
columns: id | kind | n | body
page reads 9, full scans 1, cells visited 0
columns: id
row: Text("r3")
page reads 5, full scans 0, cells visited 9
columns: n
page reads 5, full scans 0, cells visited 9
columns: kind | COUNT(*)
row: Text("k0") | Int(3)
row: Text("k2") | Int(4)
row: Text("k8") | Int(1)
page reads 9, full scans 1, cells visited 0
rowcount: 9
page reads 92, full scans 1, cells visited 0
)");
}

// The same through the in-memory indexes: the first use of each builds it
// by a leaf walk (cells visited, no full scan), later reads through a built
// index count neither, and the writers keep the indexes in step. UPDATE
// keeps the ordered index (whether or not it moves the ordered column), so
// the ORDER BY ... LIMIT, MIN and MAX after it read no table; DELETE still
// reads the whole table.
TEST(ScanCounters, WritesAndReadsThroughIndexes) {
  std::string script =
      ".open rw\n> CREATE TABLE t (id TEXT, kind TEXT, n INTEGER, body TEXT)\n"
      "> CREATE UNIQUE INDEX t_id ON t (id)\n> CREATE INDEX t_kind ON t (kind)\n"
      "> CREATE INDEX t_n ON t (n)\n" +
      insert_rows() + R"(.counters
> SELECT n FROM t WHERE id = 'r4' LIMIT 1
.counters
> SELECT id FROM t WHERE kind = 'k9'
.counters
> SELECT id FROM t ORDER BY n LIMIT 2
.counters
> INSERT INTO t (id, kind, n, body) VALUES ('r13', 'k1', 0, 'short')
.counters
> SELECT id FROM t ORDER BY n LIMIT 1
.counters
> INSERT OR REPLACE INTO t (id, kind, n, body) VALUES ('r2', 'k2', 20, 'replaced')
.counters
> INSERT INTO t (id, kind, n) VALUES ('r5', 'k5', 0) ON CONFLICT (id) DO UPDATE SET n = 55
.counters
> UPDATE t SET body = 'kept n' WHERE id = 'r6'
.counters
> SELECT id, n FROM t ORDER BY n DESC LIMIT 2
.counters
> UPDATE t SET n = ? WHERE id = 'r7'
? -1
.counters
> SELECT MIN(n) FROM t
.counters
> SELECT MAX(n) FROM t
.counters
> UPDATE t SET n = 100 WHERE kind = 'k0'
.counters
> SELECT id FROM t ORDER BY n DESC LIMIT 1
.counters
> SELECT id FROM t WHERE id = 'r3' LIMIT 1
.counters
> DELETE FROM t WHERE id = 'r8'
.counters
> SELECT id FROM t WHERE kind = 'k2'
.counters
> SELECT kind, COUNT(*) FROM t GROUP BY kind
.counters
)";
  TempDir dir;
  std::string out = tools::run_script(script, dir.file("records.db"));
  size_t at = out.find("page reads");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find('\n', at) + 1), R"(columns: n
row: Int(4)
page reads 8, full scans 0, cells visited 13
columns: id
row: Text("big")
page reads 10, full scans 0, cells visited 13
columns: id
row: Text("r1")
row: Text("r2")
page reads 11, full scans 0, cells visited 13
rowcount: 1
page reads 7, full scans 0, cells visited 0
columns: id
row: Text("r13")
page reads 3, full scans 0, cells visited 0
rowcount: 0
page reads 13, full scans 0, cells visited 14
rowcount: 0
page reads 8, full scans 0, cells visited 0
rowcount: 1
page reads 8, full scans 0, cells visited 0
columns: id | n
row: Text("big") | Int(99)
row: Text("r5") | Int(55)
page reads 9, full scans 0, cells visited 0
rowcount: 1
page reads 8, full scans 0, cells visited 0
columns: MIN(n)
row: Int(-1)
page reads 3, full scans 0, cells visited 0
columns: MAX(n)
row: Int(99)
page reads 6, full scans 0, cells visited 0
rowcount: 4
page reads 23, full scans 1, cells visited 0
columns: id
row: Text("r3")
page reads 12, full scans 0, cells visited 0
columns: id
row: Text("r3")
page reads 8, full scans 0, cells visited 14
rowcount: 1
page reads 17, full scans 1, cells visited 0
columns: id
row: Text("r2")
row: Text("r5")
row: Text("r11")
page reads 2, full scans 0, cells visited 0
columns: kind | COUNT(*)
row: Text("k0") | Int(4)
row: Text("k1") | Int(5)
row: Text("k2") | Int(3)
row: Text("k9") | Int(1)
page reads 9, full scans 1, cells visited 0
)");
}

}  // namespace
}  // namespace vmn::engine::testing
