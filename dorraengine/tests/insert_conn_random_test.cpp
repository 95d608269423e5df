// Seeded random scripts through a connection: single INSERTs, bulk INSERTs
// (the executor's bulk entry, as executemany's bulk path calls it), BEGIN with
// COMMIT or ROLLBACK, failing rows and reopens. After every step SELECT shows
// exactly the model's rows under their keys, COUNT(*) agrees, and the labels
// handed out follow the model: never reused while the connection lives, and
// after a reopen continuing from the last committed mark.
#include <map>
#include <optional>
#include <random>

#include "script_harness.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/parse/parser.hpp"

namespace vmn::engine::testing {
namespace {

class ConnModel {
 public:
  explicit ConnModel(uint32_t seed) : rng_(seed), path_(dir_.file("records.db")) { reopen(); }

  void reopen() {
    conn_.reset();
    auto c = BackingConnection::open(path_);
    ASSERT_TRUE(c) << c.error().to_string();
    conn_.emplace(std::move(*c));
    mark_ = disk_mark_;
  }

  Result<ExecResult> run(const std::string& sql, std::vector<Value> params = {}) {
    return conn_->execute(sql, std::move(params));
  }

  // A parameter row for v(a, b) and the label the model expects it to get;
  // `valid` false makes b NULL, which the NOT NULL check refuses.
  std::vector<Value> random_params(bool valid) {
    int64_t a = std::uniform_int_distribution<int64_t>(-50, 50)(rng_);
    Value av = pick(3) == 0 ? Value::null() : Value::integer(a);
    Value bv = valid ? Value::text("b" + std::to_string(pick(20))) : Value::null();
    return {av, bv};
  }

  static std::string shown(int64_t key, int64_t label, const std::vector<Value>& p) {
    Value a = p[0];
    return "row: " + Value::integer(key).debug() + " | " + Value::integer(label).debug() + " | " +
           a.debug() + " | " + p[1].debug();
  }

  void single(bool in_txn, std::map<int64_t, std::string>& rows) {
    auto params = random_params(pick(5) != 0);
    bool valid = !params[1].is_null();
    auto r = run("INSERT INTO v (a, b) VALUES (?, ?)", params);
    int64_t label = ++mark_;
    if (!in_txn) disk_mark_ = mark_;  // committed on its own, even for a failing row
    if (!valid) {
      ASSERT_FALSE(r);
      ++failed_rows_;
      return;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->lastrowid, label);
    int64_t key = rows.empty() ? 1 : rows.rbegin()->first + 1;
    rows[key] = shown(key, label, params);
  }

  void bulk() {
    int n = static_cast<int>(pick(6));
    bool poison = n > 0 && pick(4) == 0;
    std::vector<std::vector<Value>> batch;
    for (int i = 0; i < n; ++i) batch.push_back(random_params(!(poison && i == n - 1)));
    auto st = parser::parse("INSERT INTO v (a, b) VALUES (?, ?)");
    ASSERT_TRUE(st);
    BackingConnection& c = *conn_;
    auto& keys = c.unique_keys_for("v");
    auto r = exec::execute_insert_many(*st->as<InsertStmt>(), *c.store, c.meta_cache, c.catalog,
                                       c.table_roots, batch, TableCaches{nullptr, &keys, nullptr, nullptr});
    int64_t first = mark_ + 1;
    mark_ += n;
    if (poison) {
      ASSERT_FALSE(r);
      return;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->rowcount, n);
    if (n == 0) return;  // an empty batch touches nothing
    ASSERT_EQ(r->lastrowid, mark_);
    disk_mark_ = mark_;
    for (int i = 0; i < n; ++i) {
      int64_t key = rows_.empty() ? 1 : rows_.rbegin()->first + 1;
      rows_[key] = shown(key, first + i, batch[i]);
    }
  }

  void transaction() {
    ASSERT_TRUE(run("BEGIN"));
    auto pending = rows_;
    int n = static_cast<int>(1 + pick(4));
    const size_t failed_before = failed_rows_;
    for (int i = 0; i < n; ++i) single(true, pending);
    if (pick(2) == 0) {
      if (failed_rows_ != failed_before) {
        // A refused row had already raised the label mark: the transaction
        // is half done and COMMIT rolls it back instead. Labels stay burned.
        ASSERT_FALSE(run("COMMIT"));
        return;
      }
      ASSERT_TRUE(run("COMMIT"));
      rows_ = pending;
      disk_mark_ = mark_;
    } else {
      ASSERT_TRUE(run("ROLLBACK"));
    }
  }

  void check(const std::string& where) {
    auto all = run("SELECT _rowkey, vec_label, a, b FROM v");
    ASSERT_TRUE(all) << all.error().to_string();
    std::vector<std::string> got, want;
    for (const auto& row : all->rows) {
      std::string line = "row:";
      for (size_t i = 0; i < row.values.size(); ++i) line += (i ? " | " : " ") + row.values[i].debug();
      got.push_back(line);
    }
    for (const auto& [k, text] : rows_) want.push_back(text);
    ASSERT_EQ(got, want) << where;
    // The committed label mark, read afresh from the file.
    MetaCache stored;
    Catalog scratch;
    RootPageMap roots;
    ASSERT_TRUE(meta::load_catalog(stored, *conn_->store, scratch, roots));
    auto mark = stored.hwm_value.find("v");
    ASSERT_EQ(mark == stored.hwm_value.end() ? 0 : mark->second, disk_mark_) << where;
    auto count = run("SELECT COUNT(*) FROM v");
    ASSERT_TRUE(count);
    ASSERT_EQ(count->rows.at(0).values.at(0), Value::integer(static_cast<int64_t>(rows_.size()))) << where;
  }

  void step(int i) {
    switch (pick(10)) {
      case 0: case 1: case 2: single(false, rows_); break;
      case 3: case 4: case 5: bulk(); break;
      case 6: case 7: transaction(); break;
      default: reopen();
    }
    check("step " + std::to_string(i));
  }

 private:
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  std::mt19937 rng_;
  TempDir dir_;
  std::string path_;
  std::optional<BackingConnection> conn_;
  std::map<int64_t, std::string> rows_;
  int64_t mark_ = 0;       // the connection's label mark
  int64_t disk_mark_ = 0;  // the committed one
  size_t failed_rows_ = 0;
};

class InsertConnRandomTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(InsertConnRandomTest, SelectSeesTheModelAfterEveryStep) {
  ConnModel m(GetParam());
  ASSERT_TRUE(m.run("CREATE TABLE v (vec_label INTEGER PRIMARY KEY, a INTEGER, b TEXT NOT NULL)"));
  for (int i = 0; i < 80; ++i) {
    m.step(i);
    if (::testing::Test::HasFatalFailure()) return;
  }
  m.reopen();
  m.check("final reopen");
}

INSTANTIATE_TEST_SUITE_P(Seeds, InsertConnRandomTest, ::testing::Values(5u, 6u, 7u, 99u));

}  // namespace
}  // namespace vmn::engine::testing
