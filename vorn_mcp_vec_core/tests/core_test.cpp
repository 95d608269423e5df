// ExactIndexCore: updates, capacity, errors and the ranking of the search.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_util.hpp"

namespace vmn::vec {
namespace {

using testing::bits;
using testing::make_core;

// Each case gives start capacity, adds, an optional resize (0 means none), more adds, and the
// wanted capacity. A full index grows to the next power of two at or above the new count. Three
// adds from 0 give 4, an 11th add at 10 gives 16, and 1001 items after resizing to 1000 give 1024.
// Exact fits (10 of 10, 1000 of 1000) keep the size.
TEST(Core, SoftCapacityGrowsToPowersOfTwo) {
  struct Case {
    uint64_t start_max, adds, resize_to, more_adds, want;
  };
  const Case cases[] = {
      {0, 1, 0, 0, 1},  {0, 2, 0, 0, 2},   {0, 3, 0, 0, 4},       {10, 10, 0, 0, 10},
      {10, 11, 0, 0, 16}, {0, 17, 0, 0, 32}, {0, 5, 1000, 995, 1000}, {0, 5, 1000, 996, 1024},
  };
  for (const Case& c : cases) {
    ExactIndexCore core = make_core(2, c.start_max);
    const float v[2] = {1, 2};
    for (uint64_t i = 0; i < c.adds; ++i) ASSERT_TRUE(core.add_item(v, int64_t(i)));
    if (c.resize_to) {
      ASSERT_TRUE(core.resize_index(c.resize_to));
    }
    for (uint64_t i = 0; i < c.more_adds; ++i) ASSERT_TRUE(core.add_item(v, int64_t(c.adds + i)));
    // Updates never change the capacity.
    ASSERT_TRUE(core.add_item(v, 0));
    EXPECT_EQ(core.get_max_elements(), c.want) << c.start_max << " " << c.adds << " " << c.more_adds;
  }
}

// Building each Case makes its call, so all six refused calls run before any check. The checks
// then show count, capacity and deletion flags unchanged. Slot 1 holds label 6, deleted
// beforehand.
TEST(Core, ErrorsLeaveTheCoreUnchanged) {
  ExactIndexCore core = make_core(2, 4);
  const float v[2] = {3, 4};
  ASSERT_TRUE(core.add_item(v, -5));
  ASSERT_TRUE(core.add_item(v, 6));
  ASSERT_TRUE(core.mark_deleted(6));
  const float three[3] = {1, 2, 3};
  const int64_t items[] = {-5, 99, -7};
  struct Case {
    const char* want;
    vec::Result<void> got;
  };
  const Case cases[] = {
      {"vector length 3 != index dim 2", core.add_item(three, 1)},
      {"label 7 not in index", core.mark_deleted(7)},
      {"label 6 is already deleted", core.mark_deleted(6)},
      {"label -9 not in index", core.unmark_deleted(-9)},
      {"label -5 is not deleted", core.unmark_deleted(-5)},
      {"cannot shrink below element count 2", core.resize_index(1)},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().kind, VecError::Kind::Invalid);
    EXPECT_EQ(c.got.error().message, c.want);
  }
  // get_items stops at the first missing label in request order: 99, not -7.
  auto items_r = core.get_items(items);
  ASSERT_FALSE(items_r);
  EXPECT_EQ(items_r.error().message, "label 99 not in index");
  EXPECT_EQ(core.get_current_count(), 2u);
  EXPECT_EQ(core.get_max_elements(), 4u);
  EXPECT_TRUE(core.is_deleted_slot(1));
  // Shrinking to the count itself is allowed, and that count includes the deleted slot.
  ASSERT_TRUE(core.resize_index(2));
  EXPECT_EQ(core.get_max_elements(), 2u);
}

// Rows are stored at unit length. Rows 1 to 3 (all zeros, a NaN, and squares that overflow float)
// become zeros, floats 3 to 11. Row 4 holds an infinity yet is still divided.
TEST(Core, RowsAreNormalisedAndUnscalableRowsStoredAsZeros) {
  const float inf = std::numeric_limits<float>::infinity();
  ExactIndexCore core = make_core(3, 0);
  const std::vector<std::vector<float>> rows = {
      {3, 0, 4}, {0, 0, 0}, {1, std::nanf(""), 1}, {1e20f, -1e20f, 1e20f}, {inf, 1, 1}};
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_TRUE(core.add_item(rows[i], int64_t(i)));
  const int64_t labels[] = {0, 1, 2, 3, 4};
  std::vector<float> got = *core.get_items(labels);
  // {3, 0, 4} has length 5, so it becomes (0.6, 0, 0.8).
  EXPECT_EQ(got[0], 3.0f / 5.0f);
  EXPECT_EQ(got[2], 4.0f / 5.0f);
  for (size_t i = 3; i < 12; ++i) EXPECT_EQ(got[i], 0.0f) << i;  // zeros, NaN row, overflow row
  EXPECT_TRUE(std::isnan(got[12]));                               // inf / inf
  EXPECT_EQ(got[13], 0.0f);
}

// A zero query has no direction, so each live slot is at distance 1 and ties keep slot order.
// Label 12 is deleted and left out; k = 0 returns nothing.
TEST(Core, ZeroQueryListsLiveSlotsInSlotOrderAtDistanceOne) {
  ExactIndexCore core = make_core(4, 0);
  testing::add_rows(core, testing::random_rows(6, 4, 1), 4, 10);
  ASSERT_TRUE(core.mark_deleted(12));
  const float zero[4] = {};
  KnnResult r = *core.knn(zero, 100);
  EXPECT_EQ(r.labels, (std::vector<int64_t>{10, 11, 13, 14, 15}));
  for (float d : r.distances) EXPECT_EQ(d, 1.0f);
  EXPECT_TRUE(core.knn(zero, 0)->labels.empty());
}

// Re-adding deleted label 1 with c revives slot 0 with the new vector. Distances are 1 minus the
// cosine: c to itself is 0, c to b is 1; a to b is 1, a to the revived c is 2.
TEST(Core, ReAddingADeletedLabelRevivesItInItsSlot) {
  ExactIndexCore core = make_core(2, 0);
  const float a[2] = {1, 0}, b[2] = {0, 1}, c[2] = {-1, 0};
  ASSERT_TRUE(core.add_item(a, 1));
  ASSERT_TRUE(core.add_item(b, 2));
  ASSERT_TRUE(core.mark_deleted(1));
  EXPECT_EQ(core.knn(a, 5)->labels, (std::vector<int64_t>{2}));
  ASSERT_TRUE(core.add_item(c, 1));
  KnnResult r = *core.knn(c, 5);
  EXPECT_EQ(r.labels, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(r.distances, (std::vector<float>{0.0f, 1.0f}));
  EXPECT_EQ(core.knn(a, 5)->distances, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(*core.get_ids_list(), (std::vector<int64_t>{1, 2}));
}

// i % 3 == 0 gives 14 NaN rows (0, 3, ..., 39), leaving 26 finite ones, so positions 26 to 39 form
// the NaN tail. Label 1, the first x row, leads at distance 0. Label 0, the first NaN slot, opens
// the tail.
TEST(Core, NaNDistancesRankLastAndNeverBreakTheSearch) {
  const float inf = std::numeric_limits<float>::infinity();
  ExactIndexCore core = make_core(2, 0);
  const float nan_row[2] = {inf, 1};  // stored as (NaN, 0)
  const float x[2] = {1, 0}, y[2] = {0, 1};
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(core.add_item(i % 3 == 0 ? nan_row : i % 3 == 1 ? x : y, i));
  KnnResult r = *core.knn(x, 100);
  ASSERT_EQ(r.labels.size(), 40u);
  for (size_t i = 0; i < 40; ++i) {
    const bool tail = i >= 26;
    EXPECT_EQ(std::isnan(r.distances[i]), tail) << i;
    if (i > 0 && !tail) {
      EXPECT_LE(r.distances[i - 1], r.distances[i]);
    }
  }
  // Ties (and NaNs) keep slot order.
  EXPECT_EQ(r.labels[0], 1);
  EXPECT_EQ(r.labels[26], 0);
  EXPECT_EQ(r.labels[39], 39);
  // A query holding an infinity makes every distance NaN: slot order.
  const float bad_q[2] = {inf, 0};
  EXPECT_EQ(core.knn(bad_q, 3)->labels, (std::vector<int64_t>{0, 1, 2}));
}

// With dim 0 every vector is empty and scores like the zero query: distance 1, in slot order.
TEST(Core, DimZeroPutsEveryLiveSlotAtDistanceOne) {
  ExactIndexCore core = make_core(0, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(core.add_item({}, i));
  KnnResult r = *core.knn({}, 10);
  EXPECT_EQ(r.labels, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(r.distances, (std::vector<float>{1, 1, 1}));
}

// Cases are dim 2^62 with 8 slots, 2^64 - 1 slots at dim 8, and the same slot count at dim 0.
TEST(Core, HostileSizesAreOutOfMemoryNotACrash) {
  for (auto [dim, max] : {std::pair<uint64_t, uint64_t>{1ull << 62, 8}, {8, ~0ull}, {0, ~0ull}}) {
    auto r = ExactIndexCore::create(dim, max);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VecError::Kind::NoMemory);
  }
}

// The parallel path against the serial scan of the same rows, with deleted
// slots, duplicate rows (ties) and the 32767/32768 boundary.
TEST(Core, ParallelSearchEqualsSerialScanBitForBit) {
  // Every 97th row copies row 0 to make ties, and every 13th slot is deleted. Query 0 is row 0
  // itself, so its ties head the list. knn must match scan_range over all slots on the normalised
  // query, labels and distances bit for bit.
  const size_t dim = 24;
  for (size_t n : {32767, 32768, 40000}) {
    ExactIndexCore core = make_core(dim, 0);
    std::vector<float> rows = testing::random_rows(n, dim, 5);
    for (size_t i = 0; i < n; i += 97) std::copy_n(rows.begin(), dim, rows.begin() + i * dim);  // ties
    testing::add_rows(core, rows, dim, 1000);
    for (size_t i = 0; i < n; i += 13) ASSERT_TRUE(core.mark_deleted(int64_t(1000 + i)));
    for (int qi = 0; qi < 3; ++qi) {
      std::vector<float> q = qi == 0 ? std::vector<float>(rows.begin(), rows.begin() + dim)
                                     : testing::random_rows(1, dim, 77 + qi);
      std::vector<float> qn(dim);
      normalise(q, qn.data());
      for (uint64_t k : {1, 10, 100, 9000}) {
        KnnResult got = *core.knn(q, k);
        std::vector<Candidate> want = *core.scan_range(qn, k, 0, n);
        ASSERT_EQ(got.labels.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
          ASSERT_EQ(got.labels[i], want[i].label) << n << " k=" << k << " i=" << i;
          ASSERT_EQ(bits(got.distances[i]), bits(want[i].distance));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vmn::vec
