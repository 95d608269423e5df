// A single-row INSERT in the caller's transaction remembers the largest row
// key it appended, and the next one takes it instead of walking down the
// tree's right edge. Each case runs its statements on two connections, one
// remembering, one made to walk every time (its memo dropped before each
// statement), and each statement must give both the same result or error,
// the same counted page reads, full scans and visited cells, and leave both
// tables the same rows under the same keys. Every case runs in both
// journal modes.
#include <cstdlib>

#include "script_harness.hpp"
#include "vmn/engine/conn/conn.hpp"

namespace vmn::engine::testing {
namespace {

struct Step {
  std::string sql;
  std::vector<Value> params;
  int repeat = 1;  // the INSERT steps: times, each with the next id
};

struct Case {
  std::string name;
  const char* leaf_max_cells;  // DORRA_LEAF_MAX_CELLS, or null
  std::vector<Step> steps;
};

const char* const kInsert = "INSERT INTO t (id, n, body) VALUES (?, ?, ?)";

Step appends(int times) { return Step{kInsert, {}, times}; }
Step sql(std::string text, std::vector<Value> params = {}) { return Step{std::move(text), std::move(params)}; }

// The rows of a SELECT with their row keys.
std::string rows_of(BackingConnection& c, const std::string& select) {
  auto r = c.execute(select);
  EXPECT_TRUE(r) << select << ": " << r.error().to_string();
  if (!r) return "";
  std::string out;
  for (const auto& row : r->rows) {
    for (const Value& v : row.values) out += v.debug() + " ";
    out += "\n";
  }
  return out;
}

TEST(LastRowKey, InsertsTakingTheRememberedKeyReadAndNumberAsAWalkDoes) {
  const Case cases[] = {
      {"appends in one transaction", nullptr, {sql("BEGIN"), appends(400), sql("COMMIT"), appends(3)}},
      {"appends on a deep tree of small nodes", "4", {sql("BEGIN"), appends(300), sql("COMMIT")}},
      {"a rollback, then appends in the next transaction",
       "6",
       {sql("BEGIN"), appends(40), sql("ROLLBACK"), sql("BEGIN"), appends(5), sql("COMMIT")}},
      {"commits and appends outside a transaction between",
       nullptr,
       {sql("BEGIN"), appends(20), sql("COMMIT"), appends(4), sql("BEGIN"), appends(20), sql("COMMIT")}},
      {"the largest row deleted",
       "5",
       {sql("BEGIN"), appends(30), sql("DELETE FROM t WHERE n >= 25"), appends(3),
        sql("DELETE FROM t WHERE id = 'r1032'"), appends(3), sql("COMMIT")}},
      {"the last leaves emptied, the next key below the separators",
       "4",
       {sql("BEGIN"), appends(60), sql("DELETE FROM t WHERE n >= 20"), appends(12), sql("COMMIT")}},
      {"an UPDATE and a REPLACE between",
       nullptr,
       {sql("BEGIN"), appends(10), sql("UPDATE t SET body = 'x' WHERE n = 3"), appends(2),
        sql("INSERT OR REPLACE INTO t (id, n, body) VALUES ('new', 7, 'y')"), appends(2), sql("COMMIT")}},
      {"another table written between",
       nullptr,
       {sql("BEGIN"), appends(5), sql("INSERT INTO u (a) VALUES (1)"), appends(2),
        sql("INSERT INTO u (a) VALUES (2)"), sql("INSERT INTO u (a) VALUES (3)"), appends(2), sql("COMMIT")}},
      {"failing INSERTs between",
       nullptr,
       {sql("BEGIN"), appends(5), sql("INSERT INTO t (id, n, body) VALUES ('r1001', 1, 'dup')"), appends(1),
        sql("INSERT INTO t (id, n) VALUES ('nobody', 1)"), appends(2),
        sql("INSERT INTO t (id, n, body) VALUES (?, ?, ?)", {Value::text("x")}), appends(2), sql("COMMIT")}},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A rolled-back transaction leaves no page written, so only the
  // transaction tells its memo from the next one's. Under the default leaf
  // limit no append splits a leaf (a split drops the memo by itself); under
  // a limit of 33 the fourth append after the 30 rows does.
  for (const char* limit : {static_cast<const char*>(nullptr), "33"}) {
    for (int n = 1; n <= 7; ++n) {
      const std::string after = "a rollback after " + std::to_string(n) + " appends" +
                                (limit != nullptr ? " under a leaf limit of 33" : "");
      all.push_back({after + ", then appends in the next transaction",
                     limit,
                     {sql("BEGIN"), appends(n), sql("ROLLBACK"), sql("BEGIN"), appends(2), sql("COMMIT")}});
      all.push_back({after + ", then one outside a transaction",
                     limit,
                     {sql("BEGIN"), appends(n), sql("ROLLBACK"), appends(1), sql("BEGIN"), appends(1), sql("COMMIT")}});
    }
  }
  for (size_t k = 0; k < 2 * all.size(); ++k) {
    const Case& c = all[k % all.size()];
    const bool wal = k < all.size();
    SCOPED_TRACE(c.name + (wal ? " (write-ahead log)" : " (rollback journal)"));
    if (c.leaf_max_cells != nullptr) ::setenv("DORRA_LEAF_MAX_CELLS", c.leaf_max_cells, 1);
    TempDir dir;
    auto remembering = BackingConnection::open(dir.file("remembering.db"));
    auto walking = BackingConnection::open(dir.file("walking.db"));
    ASSERT_TRUE(remembering && walking);
    BackingConnection* sides[] = {&*remembering, &*walking};
    for (BackingConnection* s : sides) {
      if (wal) {
        ASSERT_TRUE(s->execute("PRAGMA journal_mode=WAL"));
      }
      ASSERT_TRUE(s->execute("CREATE TABLE t (id TEXT, n INTEGER, body TEXT NOT NULL)"));
      ASSERT_TRUE(s->execute("CREATE UNIQUE INDEX t_id ON t (id)"));
      ASSERT_TRUE(s->execute("CREATE INDEX t_n ON t (n)"));
      ASSERT_TRUE(s->execute("CREATE TABLE u (a INTEGER)"));
      std::vector<std::vector<Value>> rows;
      for (int i = 0; i < 30; ++i)
        rows.push_back({Value::text("s" + std::to_string(i)), Value::integer(1000 + i), Value::text("b")});
      ASSERT_TRUE(s->executemany(kInsert, rows));
      ASSERT_TRUE(s->execute("SELECT * FROM t WHERE n = 1"));  // builds the column index
    }
    int next = 1000;
    for (const Step& step : c.steps) {
      for (int i = 0; i < step.repeat; ++i) {
        std::vector<Value> params = step.params;
        if (step.sql == kInsert && params.empty()) {
          params = {Value::text("r" + std::to_string(next)), Value::integer(next - 1000),
                    Value::text(std::string(20 + next % 90, 'b'))};
          ++next;
        }
        std::string seen[2];
        for (int side = 0; side < 2; ++side) {
          BackingConnection& s = *sides[side];
          if (side == 1) s.last_row_key = LastRowKey{};
          s.store->reset_full_scan_count();
          s.store->reset_cells_visited_count();
          s.store->pager().reset_read_count();
          auto r = s.execute(step.sql, params);
          seen[side] = r ? "lastrowid " + std::to_string(r->lastrowid.value_or(-1)) + " rowcount " +
                               std::to_string(r->rowcount)
                         : "error " + r.error().to_string();
          seen[side] += " full scans " + std::to_string(s.store->full_scan_count()) + " cells visited " +
                        std::to_string(s.store->cells_visited_count()) + " page reads " +
                        std::to_string(s.store->pager().read_count());
        }
        ASSERT_EQ(seen[0], seen[1]) << step.sql << " #" << i;
      }
    }
    for (const char* select : {"SELECT rowid, id, n, body FROM t", "SELECT rowid, a FROM u"})
      EXPECT_EQ(rows_of(*remembering, select), rows_of(*walking, select)) << select;
    ::unsetenv("DORRA_LEAF_MAX_CELLS");
  }
}

// Reopened, a connection remembers nothing of the last one, and the next
// INSERT walks down to the largest key the file holds.
TEST(LastRowKey, AReopenedConnectionWalksDownAgain) {
  TempDir dir;
  {
    auto c = BackingConnection::open(dir.file("t.db"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("CREATE TABLE t (id TEXT, n INTEGER, body TEXT)"));
    ASSERT_TRUE(c->execute("BEGIN"));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(c->execute(kInsert, {Value::text("a"), Value::integer(i), Value()}));
    ASSERT_TRUE(c->execute("DELETE FROM t WHERE n >= 45"));
    ASSERT_TRUE(c->execute("COMMIT"));
  }
  auto c = BackingConnection::open(dir.file("t.db"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->last_row_key.reads, 0u);
  ASSERT_TRUE(c->execute("BEGIN"));
  ASSERT_TRUE(c->execute(kInsert, {Value::text("b"), Value::integer(1), Value()}));
  ASSERT_TRUE(c->execute(kInsert, {Value::text("c"), Value::integer(2), Value()}));
  EXPECT_GT(c->last_row_key.reads, 0u);
  ASSERT_TRUE(c->execute("COMMIT"));
  EXPECT_EQ(rows_of(*c, "SELECT rowid, id FROM t WHERE n < 3 AND id > 'a'"),
            "Int(46) Text(\"b\") \nInt(47) Text(\"c\") \n");
}

}  // namespace
}  // namespace vmn::engine::testing
