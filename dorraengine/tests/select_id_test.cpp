// Reads and writes by id through the table's id index: they must give what a
// scan gives, and read only the named record when the index can answer.
#include <gtest/gtest.h>

#include "select_fixture.hpp"
#include "vmn/engine/index/index.hpp"

namespace vmn::engine::testing {
namespace {

class ById : public SelectFixture {
 protected:
  void SetUp() override {
    SelectFixture::SetUp();
    create("CREATE TABLE t (id TEXT, n INTEGER)");
    // 'a' on two rows; a NULL id; a blob holding the bytes of 'b'.
    put("t", 1, {T("a"), I(1)});
    put("t", 2, {T("b"), I(2)});
    put("t", 3, {T("a"), I(3)});
    put("t", 4, {N(), I(4)});
    put("t", 5, {B({'b'}), I(5)});
    put("t", 6, {T("c"), I(6)});
    put("t", 7, {T("7"), I(7)});
  }

  Result<QueryResult> query_with(std::string_view sql, IdIndex* id, std::vector<Value> params) {
    auto st = parser::parse(sql);
    if (!st) return std::unexpected(st.error());
    const SelectStmt* sel = st->as<SelectStmt>();
    if (!sel) return std::unexpected(EngineError::operational("not a SELECT"));
    auto plan = plan::plan_select(*sel, catalog_, std::move(params), std::nullopt);
    if (!plan) return std::unexpected(plan.error());
    TableCaches caches;
    caches.id = id;
    return exec::execute_select(*plan, *store_, catalog_, roots_, caches);
  }
  std::string select(std::string_view sql, IdIndex* id, std::vector<Value> params = {}) {
    auto r = query_with(sql, id, std::move(params));
    if (!r) return "error: " + r.error().to_string();
    return show(*r);
  }

  Result<WriteOutcome> write(std::string_view sql, std::vector<Value> params = {}) {
    auto st = parser::parse(sql);
    if (!st) return std::unexpected(st.error());
    TableCaches caches;
    caches.id = &id_;
    if (const auto* u = st->as<UpdateStmt>()) {
      return exec::execute_update(*u, *store_, meta_, catalog_, roots_, std::move(params), {},
                                  false, caches);
    }
    if (const auto* d = st->as<DeleteStmt>()) {
      return exec::execute_delete(*d, *store_, meta_, catalog_, roots_, std::move(params), {},
                                  false, caches);
    }
    return std::unexpected(EngineError::operational("not a write"));
  }
  int64_t rowcount(std::string_view sql, std::vector<Value> params = {}) {
    auto r = write(sql, std::move(params));
    EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
    return r ? r->rowcount : -1;
  }

  void reset_counters() {
    store_->reset_cells_visited_count();
    store_->reset_full_scan_count();
  }

  IdIndex id_;
};

// Each SELECT by id is run once through the id paths and once with a WHERE
// they do not take (the same filter AND 1 = 1), which the scan answers: rows,
// columns and order must agree, for an index not yet built, one built, one
// whose entries name rows deleted behind it, and no index at all.
TEST_F(ById, EqualityAgreesWithTheScan) {
  const char* kColumns[] = {"*", "n", "id, rowid", "rowid, n, id"};
  struct Cond {
    const char* where;
    std::vector<Value> params;
  };
  const Cond kConds[] = {{"id = 'a'", {}},  {"'b' = id", {}}, {"id == 'c'", {}},
                         {"id = 'zz'", {}}, {"id = ?", {T("7")}}};
  const char* kTails[] = {" LIMIT 1",
                          " LIMIT 5",
                          " LIMIT 2 OFFSET 0",
                          " LIMIT 1 OFFSET -3",
                          " ORDER BY n DESC LIMIT 1",
                          " ORDER BY rowid DESC LIMIT 3",
                          " LIMIT ?"};
  enum State { kUnbuilt, kBuilt, kStale, kNoIndex };
  for (State state : {kUnbuilt, kBuilt, kStale, kNoIndex}) {
    id_ = IdIndex{};
    if (state == kBuilt || state == kStale) {
      ASSERT_TRUE(exec::ensure_id_index(id_, *store_, root("t"), {"id", "n"}));
    }
    if (state == kStale) {
      // 'b' loses its row; 'c' moves to a row the index never saw.
      ASSERT_TRUE(store_->tree(root("t")).remove(2));
      ASSERT_TRUE(store_->tree(root("t")).remove(6));
      put("t", 8, {T("c"), I(8)});
    }
    IdIndex* index = state == kNoIndex ? nullptr : &id_;
    for (const char* cols : kColumns) {
      for (const Cond& c : kConds) {
        for (const char* tail : kTails) {
          std::vector<Value> params = c.params;
          if (std::string_view(tail) == " LIMIT ?") params.push_back(I(2));
          std::string head = std::string("SELECT ") + cols + " FROM t WHERE ";
          std::string sql = head + c.where + tail;
          std::string ref = head + c.where + " AND 1 = 1" + tail;
          SCOPED_TRACE(sql + " state " + std::to_string(state));
          if (state == kUnbuilt) id_ = IdIndex{};
          EXPECT_EQ(select(sql, index, params), select(ref, nullptr, params));
        }
      }
    }
  }
}

TEST_F(ById, ListKeepsListOrderAndEveryRowOfAnId) {
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case kCases[] = {
      {"SELECT id, n FROM t WHERE id IN ('b', 'a', 'b')", "id|n\n'b'|2\n'a'|1\n'a'|3"},
      {"SELECT n FROM t WHERE id IN ('c', 'zz', 'b') LIMIT 1 OFFSET 1", "n\n2"},
      {"SELECT n FROM t WHERE id IN ('a', 'c') ORDER BY n DESC", "n\n6\n3\n1"},
      {"SELECT n FROM t WHERE id IN ('7', 'a') LIMIT 2", "n\n7\n1"},
      {"SELECT n FROM t WHERE id IN ('zz')", "n"},
  };
  for (const Case& c : kCases) {
    id_ = IdIndex{};
    EXPECT_EQ(select(c.sql, &id_), c.expected) << c.sql;
    EXPECT_TRUE(id_.built) << c.sql;
    // The same again with the index built.
    EXPECT_EQ(select(c.sql, &id_), c.expected) << c.sql;
  }
}

// With the index built, which reads each statement makes: the id paths read
// only the records the index names; anything they cannot answer goes to a
// full scan, and the shapes they do not take read as the other paths do.
TEST_F(ById, ReadsOnlyTheNamedRecords) {
  reset_counters();
  EXPECT_EQ(select("SELECT n FROM t WHERE id = 'b' LIMIT 1", &id_), "n\n2");
  EXPECT_EQ(store_->cells_visited_count(), 7u);  // the build's leaf walk
  EXPECT_EQ(store_->full_scan_count(), 0u);

  struct Case {
    const char* sql;
    std::vector<Value> params;
    uint64_t full_scans;
    uint64_t cells;
  };
  const Case kCases[] = {
      {"SELECT * FROM t WHERE id = 'b' LIMIT 1", {}, 0, 0},
      {"SELECT * FROM t WHERE id = ? LIMIT ?", {T("b"), I(1)}, 0, 0},
      {"SELECT * FROM t WHERE id = 'b' LIMIT 1 OFFSET 0", {}, 0, 0},
      {"SELECT n FROM t WHERE id = 'zz' LIMIT 1", {}, 0, 0},
      {"SELECT * FROM t WHERE id IN ('b', 'c', 'zz')", {}, 0, 0},
      // Repeated ids: a full scan finds every row holding them.
      {"SELECT * FROM t WHERE id = 'a' LIMIT 5", {}, 1, 0},
      {"SELECT * FROM t WHERE id IN ('b', 'a')", {}, 1, 0},
      // Shapes the id paths do not take.
      {"SELECT * FROM t WHERE ID = 'b' LIMIT 1", {}, 1, 0},
      {"SELECT * FROM t WHERE id = 1 LIMIT 1", {}, 1, 0},
      {"SELECT * FROM t WHERE id = 'b'", {}, 1, 0},
      {"SELECT * FROM t WHERE id = 'b' LIMIT 1 OFFSET 1", {}, 1, 0},
      {"SELECT * FROM t WHERE id = 'b' AND n = 2 LIMIT 1", {}, 1, 0},
      {"SELECT * FROM t WHERE id IN ('b', 1)", {}, 1, 0},
      {"SELECT n FROM t WHERE id = 'b' LIMIT 0", {}, 0, 0},
      {"SELECT COUNT(*) FROM t WHERE id = 'b' LIMIT 1", {}, 0, 7},
  };
  for (const Case& c : kCases) {
    reset_counters();
    auto r = query_with(c.sql, &id_, c.params);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().to_string();
    EXPECT_EQ(store_->full_scan_count(), c.full_scans) << c.sql;
    EXPECT_EQ(store_->cells_visited_count(), c.cells) << c.sql;
  }
}

// Only a column `id` declared TEXT holds nothing but texts where a text
// probe can match; elsewhere (an INTEGER id, where '5' = 5 holds) the index
// is neither built nor used.
TEST_F(ById, OnlyATextIdColumnIsServed) {
  create("CREATE TABLE u (id INTEGER, n INTEGER)");
  put("u", 1, {I(5), I(1)});
  put("u", 2, {T("x"), I(2)});
  create("CREATE TABLE v (ID TEXT, n INTEGER)");
  put("v", 1, {T("x"), I(1)});
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case kCases[] = {
      {"SELECT n FROM u WHERE id = '5' LIMIT 1", nullptr},
      {"SELECT n FROM u WHERE id = 'x' LIMIT 1", nullptr},
      {"SELECT n FROM u WHERE id IN ('5', 'x')", nullptr},
      {"SELECT n FROM v WHERE id = 'x' LIMIT 1", "n"},
      {"SELECT n FROM v WHERE ID = 'x' LIMIT 1", "n\n1"},
  };
  for (const Case& c : kCases) {
    id_ = IdIndex{};
    std::string sql = c.sql;
    std::string ref = sql.substr(0, sql.find(" LIMIT")) + " AND 1 = 1" +
                      (sql.find(" LIMIT") == std::string::npos ? "" : sql.substr(sql.find(" LIMIT")));
    std::string got = select(sql, &id_);
    if (c.expected != nullptr) {
      EXPECT_EQ(got, c.expected) << sql;
    }
    EXPECT_EQ(got, select(ref, nullptr)) << sql;
    EXPECT_FALSE(id_.built) << sql;
  }
}

TEST_F(ById, UpdateByIdChangesTheRowsTheScanWould) {
  // Through the index: one record read, the index kept.
  reset_counters();
  EXPECT_EQ(rowcount("UPDATE t SET n = 20 WHERE id = ?", {T("b")}), 1);
  EXPECT_EQ(store_->full_scan_count(), 0u);
  EXPECT_TRUE(id_.built);
  EXPECT_EQ(select("SELECT id, n FROM t WHERE id = 'b' LIMIT 1", &id_), "id|n\n'b'|20");

  // A missing id: nothing selected, nothing written, no scan.
  const uint64_t writes = store_->page_writes();
  reset_counters();
  EXPECT_EQ(rowcount("UPDATE t SET n = 0 WHERE id = 'zz'"), 0);
  EXPECT_EQ(store_->full_scan_count(), 0u);
  EXPECT_EQ(store_->page_writes(), writes);
  EXPECT_TRUE(id_.built);

  // Either order of the equality; a probe that is not a text goes to the scan.
  EXPECT_EQ(rowcount("UPDATE t SET n = 0 WHERE 'c' = id"), 1);
  EXPECT_EQ(rowcount("UPDATE t SET n = 99 WHERE id = 1"), 0);
  EXPECT_EQ(select("SELECT n FROM t WHERE id = 'c' LIMIT 1", &id_), "n\n0");

  // A repeated id: every row holding it, by the scan, which drops the index.
  reset_counters();
  EXPECT_EQ(rowcount("UPDATE t SET n = 30 WHERE id = 'a'"), 2);
  EXPECT_EQ(store_->full_scan_count(), 1u);
  EXPECT_FALSE(id_.built);
  EXPECT_EQ(select("SELECT id, n FROM t WHERE id IN ('a')", &id_), "id|n\n'a'|30\n'a'|30");
}

TEST_F(ById, UpdateResetsTheIndexWhenIdsMayHaveMoved) {
  struct Case {
    const char* sql;
    bool stays_built;
  };
  const Case kCases[] = {
      {"UPDATE t SET n = 1 WHERE id = 'c'", true},
      {"UPDATE t SET n = 1 WHERE id = 'zz'", true},
      {"UPDATE t SET n = 1 WHERE n = 2", false},   // selected by the scan
      {"UPDATE t SET n = 1 WHERE n = 99", true},   // the scan selected nothing
      {"UPDATE t SET Id = 'c' WHERE id = 'c'", false},
      {"UPDATE t SET n = 1", false},
  };
  for (const Case& c : kCases) {
    id_ = IdIndex{};
    ASSERT_TRUE(exec::ensure_id_index(id_, *store_, root("t"), {"id", "n"}));
    rowcount(c.sql);
    EXPECT_EQ(id_.built, c.stays_built) << c.sql;
  }

  // An id assigned through the id path is found by its new text, stored
  // with the column's affinity.
  ASSERT_TRUE(exec::ensure_id_index(id_, *store_, root("t"), {"id", "n"}));
  EXPECT_EQ(rowcount("UPDATE t SET id = 9 WHERE id = 'c'"), 1);
  EXPECT_EQ(select("SELECT id, n FROM t WHERE id = '9' LIMIT 1", &id_), "id|n\n'9'|1");
  EXPECT_EQ(select("SELECT n FROM t WHERE id = 'c' LIMIT 1", &id_), "n");
}

// An entry whose row was deleted behind the index (or no longer holds the
// id) is not trusted: the scan decides.
TEST_F(ById, UpdateByStaleEntryFallsBackToTheScan) {
  ASSERT_TRUE(exec::ensure_id_index(id_, *store_, root("t"), {"id", "n"}));
  ASSERT_TRUE(store_->tree(root("t")).remove(6));
  EXPECT_EQ(rowcount("UPDATE t SET n = 1 WHERE id = 'c'"), 0);
  ASSERT_TRUE(exec::ensure_id_index(id_, *store_, root("t"), {"id", "n"}));
  put("t", 2, {T("d"), I(2)});  // 'b' is no longer on row 2
  put("t", 9, {T("b"), I(9)});
  EXPECT_EQ(rowcount("UPDATE t SET n = 10 WHERE id = 'b'"), 1);
  EXPECT_EQ(select("SELECT rowid, n FROM t WHERE n = 10", nullptr), "rowid|n\n9|10");
}

TEST_F(ById, DeleteDropsAnIdOnlyWithItsRow) {
  ASSERT_TRUE(exec::ensure_id_index(id_, *store_, root("t"), {"id", "n"}));
  // Row 1 holds 'a' too, but the index names row 3 for it.
  EXPECT_EQ(rowcount("DELETE FROM t WHERE n = 1"), 1);
  EXPECT_EQ(select("SELECT rowid FROM t WHERE id = 'a' LIMIT 5", &id_), "rowid\n3");
  EXPECT_EQ(rowcount("DELETE FROM t WHERE n = 3"), 1);
  EXPECT_EQ(select("SELECT rowid FROM t WHERE id = 'a' LIMIT 5", &id_), "rowid");
  EXPECT_EQ(rowcount("DELETE FROM t WHERE id = 'b'"), 1);
  EXPECT_TRUE(id_.built);
  EXPECT_EQ(id_.map->lookup("b"), nullptr);
  EXPECT_NE(id_.map->lookup("c"), nullptr);
  reset_counters();
  EXPECT_EQ(select("SELECT n FROM t WHERE id = 'b' LIMIT 1", &id_), "n");
  EXPECT_EQ(store_->full_scan_count(), 0u);
}

}  // namespace
}  // namespace vmn::engine::testing
