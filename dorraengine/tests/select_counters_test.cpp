// The store counters a SELECT advances: they tell which way it read.
#include <gtest/gtest.h>

#include "select_fixture.hpp"

namespace vmn::engine::testing {
namespace {

// Ten rows with keys 1..10, ids 'r1'..'r10' and n equal to the key, so n >= 3 first matches at key
// 3.
class SelectCounters : public SelectFixture {
 protected:
  void SetUp() override {
    SelectFixture::SetUp();
    create("CREATE TABLE t (id TEXT, n INTEGER)");
    for (int64_t i = 1; i <= 10; ++i) put("t", i, {T("r" + std::to_string(i)), I(i)});
  }
};

TEST_F(SelectCounters, WhichWayEachPathReads) {
  struct Case {
    const char* sql;
    uint64_t cells;
    uint64_t full_scans;
  };
  // With n >= 3, LIMIT 2 stops after the match at key 4, which is 4 cells, and OFFSET 1 needs a
  // third match, so 5 cells. ORDER BY, or a filter nothing meets, visits all 10. Plain COUNT(*),
  // LIMIT 0 and dbstat touch neither counter.
  const Case cases[] = {
      {"SELECT id FROM t WHERE n > 0", 10, 0},
      {"SELECT id, rowid FROM t ORDER BY n DESC LIMIT 1", 10, 0},
      {"SELECT * FROM t", 0, 1},
      {"SELECT * FROM t WHERE n = 3", 0, 1},
      {"SELECT * FROM t ORDER BY n DESC LIMIT 2", 0, 1},
      {"SELECT SUM(n) FROM t", 0, 1},
      {"SELECT COUNT(*) FROM t ORDER BY n", 0, 1},
      {"SELECT n, COUNT(*) FROM t GROUP BY n", 0, 1},
      // The expression-item scan stops at the LIMIT + OFFSET-th match.
      {"SELECT COALESCE(n, 0) AS x FROM t WHERE n >= 3 LIMIT 2", 4, 0},
      {"SELECT COALESCE(n, 0) AS x FROM t WHERE n >= 3 LIMIT 2 OFFSET 1", 5, 0},
      {"SELECT COALESCE(n, 0) AS x FROM t WHERE n >= 3 ORDER BY n LIMIT 2", 10, 0},
      {"SELECT COALESCE(n, 0) AS x FROM t WHERE n >= 30 LIMIT 2", 10, 0},
      {"SELECT COUNT(*) FROM t WHERE n > 5", 10, 0},
      {"SELECT COUNT(*) FROM t", 0, 0},
      {"SELECT id FROM t LIMIT 0", 0, 0},
      {"SELECT * FROM dbstat", 0, 0},
  };
  for (const Case& c : cases) {
    // Both counters are zeroed per case, so each expectation sees only that query's reads.
    store_->reset_cells_visited_count();
    store_->reset_full_scan_count();
    auto r = query(c.sql);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().to_string();
    EXPECT_EQ(store_->cells_visited_count(), c.cells) << c.sql;
    EXPECT_EQ(store_->full_scan_count(), c.full_scans) << c.sql;
  }
}

// A scan that fails keeps the cells it visited counted.
TEST_F(SelectCounters, FailedScanKeepsItsCount) {
  // Row 11 holds raw bytes the scan cannot read, and row 12 is valid. The expected 11 is the ten
  // good rows plus the bad one, not row 12.
  put_raw("t", 11, {0x02, 0x0a});
  put("t", 12, {T("r12"), I(12)});
  store_->reset_cells_visited_count();
  auto r = query("SELECT id FROM t");
  ASSERT_FALSE(r);
  EXPECT_EQ(store_->cells_visited_count(), 11u);
}

}  // namespace
}  // namespace vmn::engine::testing
