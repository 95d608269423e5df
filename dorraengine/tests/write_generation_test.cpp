// The table's write generation and the COUNT(*) memos keyed by it: every
// statement that changes a row of a table with a column index raises it once,
// whichever columns it touches, so a memo never answers for an older table;
// and it is raised before the first row is written, so a statement failing
// midway inside a caller's transaction has raised it too.
#include <fstream>

#include "script_harness.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/catalog/meta.hpp"

namespace vmn::engine::testing {
namespace {

Value text(const std::string& s) { return Value::text(s); }

class WriteGeneration : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = open(); }

  BackingConnection open() {
    auto c = BackingConnection::open(dir_.file("records.db"));
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
  }

  void run(const std::string& sql, std::vector<Value> params = {}) {
    auto r = conn_->execute(sql, std::move(params));
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
  }

  int64_t generation() {
    auto g = meta::colgen(conn_->meta_cache, *conn_->store, "t");
    EXPECT_TRUE(g);
    return g ? *g : -1;
  }

  static int64_t count(BackingConnection& c, const std::string& sql) {
    auto r = c.execute(sql);
    EXPECT_TRUE(r && r->rows.size() == 1) << sql;
    return r && r->rows.size() == 1 ? r->rows[0].values[0].as_int() : -1;
  }

  // The same count from a SELECT of rows, which no memo answers.
  int64_t rows_counted(std::string sql) {
    sql.replace(sql.find("COUNT(*)"), 8, "k");
    auto r = conn_->execute(sql);
    EXPECT_TRUE(r) << sql;
    return r ? static_cast<int64_t>(r->rows.size()) : -1;
  }

  TempDir dir_;
  std::optional<BackingConnection> conn_;
};

// The b and k columns are not indexed: only a is.
const char* const kCounts[] = {
    "SELECT COUNT(*) FROM t",
    "SELECT COUNT(*) FROM t WHERE b = 1",
    "SELECT COUNT(*) FROM t WHERE b = 9",
    "SELECT COUNT(*) FROM t WHERE k = 'a'",
};

TEST_F(WriteGeneration, EveryRowChangeRaisesItOnceAndMemosFollow) {
  struct Case {
    const char* sql;
    int64_t raised;
  };
  const Case cases[] = {
      {"UPDATE t SET b = 1", 1},
      {"UPDATE t SET b = 9 WHERE k = 'b'", 1},
      {"DELETE FROM t WHERE b = 2", 1},
      {"DELETE FROM t", 1},
      {"INSERT INTO t (k, a, b) VALUES ('a', 7, 9) ON CONFLICT (k) DO UPDATE SET b = EXCLUDED.b", 1},
      {"INSERT INTO t (k, b) VALUES ('c', 1) ON CONFLICT (k) DO UPDATE SET b = 9", 1},
      {"INSERT OR REPLACE INTO t (k, b) VALUES ('a', 9)", 1},
      {"INSERT INTO t (k, a, b) VALUES ('a', 1, 9)", 1},
      {"INSERT INTO t (k, b) VALUES ('a', 9) ON CONFLICT (k) DO NOTHING", 0},
      {"INSERT OR IGNORE INTO t (k, b) VALUES ('a', 9)", 0},
  };
  run("CREATE TABLE t (k TEXT, a INTEGER, b INTEGER)");
  run("CREATE INDEX ia ON t (a)");
  for (const Case& c : cases) {
    for (bool in_caller_txn : {false, true}) {
      SCOPED_TRACE(std::string(c.sql) + (in_caller_txn ? " (in a transaction)" : ""));
      run("DELETE FROM t");
      for (int i = 0; i < 4; ++i) {
        run("INSERT INTO t (k, a, b) VALUES (?, ?, ?)",
            {text(i == 3 ? "a" : std::string(1, static_cast<char>('a' + i))), Value::integer(i),
             Value::integer(i)});
      }
      for (const char* q : kCounts) count(*conn_, q);  // memoised
      const int64_t before = generation();
      if (in_caller_txn) run("BEGIN");
      run(c.sql);
      EXPECT_EQ(generation() - before, c.raised);
      if (in_caller_txn) run("COMMIT");
      for (const char* q : kCounts) EXPECT_EQ(count(*conn_, q), rows_counted(q)) << q;
    }
  }
}

// A table without a column index keeps no memo and no generation.
TEST_F(WriteGeneration, TableWithoutColumnIndexIsNotRaised) {
  run("CREATE TABLE t (k TEXT, b INTEGER)");
  run("INSERT INTO t (k, b) VALUES ('a', 1)");
  const int64_t before = generation();
  run("UPDATE t SET b = 2");
  run("INSERT OR REPLACE INTO t (k, b) VALUES ('a', 3)");
  run("DELETE FROM t");
  EXPECT_EQ(generation(), before);
}

// The UPDATE writes its first row, then needs a page from a free list whose
// trunk page no longer reads back: the statement fails after a row changed.
TEST_F(WriteGeneration, StatementFailingMidwayInATransactionHasRaisedIt) {
  run("CREATE TABLE t (k TEXT, b TEXT, c TEXT)");
  run("CREATE INDEX ik ON t (k)");
  run("INSERT INTO t (k, c) VALUES ('a', 's')");
  run("INSERT INTO t (k, c) VALUES ('b', ?)", {text(std::string(30000, 'c'))});
  run("INSERT INTO t (k, c) VALUES ('x', ?)", {text(std::string(60000, 'x'))});
  run("DELETE FROM t WHERE k = 'x'");  // its overflow pages go to the free list
  conn_.reset();

  {
    std::fstream f(dir_.file("records.db"), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    unsigned char head[4];
    f.seekg(32);
    f.read(reinterpret_cast<char*>(head), 4);
    const uint32_t trunk = (uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    ASSERT_NE(trunk, 0u);
    const std::streamoff at = std::streamoff(trunk - 1) * 8192 + 8;
    f.seekg(at);
    const char byte = static_cast<char>(f.get());
    f.seekp(at);
    f.put(static_cast<char>(byte ^ 0x5a));  // the checksum no longer matches
  }

  conn_ = open();
  EXPECT_EQ(count(*conn_, "SELECT COUNT(*) FROM t WHERE b IS NULL"), 2);
  const int64_t before = generation();
  run("BEGIN");
  auto r = conn_->execute("UPDATE t SET b = c");
  ASSERT_FALSE(r);
  EXPECT_EQ(generation(), before + 1);
  auto first = conn_->execute("SELECT b FROM t WHERE k = 'a'");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->rows.size(), 1u);
  EXPECT_EQ(first->rows[0].values[0], text("s"));  // written before the failure
  run("ROLLBACK");
  EXPECT_EQ(count(*conn_, "SELECT COUNT(*) FROM t WHERE b IS NULL"), 2);
}

}  // namespace
}  // namespace vmn::engine::testing
