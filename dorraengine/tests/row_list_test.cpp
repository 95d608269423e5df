#include "vmn/engine/index/row_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <vector>

namespace vmn::engine {
namespace {

std::vector<int64_t> keys_of(const std::set<int64_t>& s) { return {s.begin(), s.end()}; }

// Random changes against std::set, at sizes that cross the flat/chunked
// switch both ways and split and merge chunks; keys come from a narrow range
// so inserts land below, inside and above every chunk, and repeat.
TEST(RowList, MatchesAnOrderedSetThroughRandomChanges) {
  struct Case {
    int64_t range;
    int target;  // list size the run drifts around
  };
  const Case cases[] = {{40, 20}, {1'000, 300}, {5'000, 2'000}, {100'000, 4'000}};
  for (const auto& c : cases) {
    std::mt19937_64 rng(static_cast<uint64_t>(c.range));
    RowList list;
    std::set<int64_t> want;
    for (int step = 0; step < 40'000; ++step) {
      const int64_t key = static_cast<int64_t>(rng() % static_cast<uint64_t>(c.range)) - c.range / 2;
      const bool grow = static_cast<int>(want.size()) < c.target ? rng() % 4 != 0 : rng() % 4 == 0;
      // Swing the size down to empty now and then, through the fold back.
      const bool drain = step % 9'973 == 0;
      if (drain) {
        for (int64_t k : keys_of(want)) ASSERT_TRUE(list.erase(k));
        want.clear();
      } else if (grow) {
        ASSERT_EQ(list.insert(key), want.insert(key).second) << "insert " << key;
      } else {
        ASSERT_EQ(list.erase(key), want.erase(key) == 1) << "erase " << key;
      }
      ASSERT_EQ(list.size(), want.size());
      ASSERT_EQ(list.contains(key), want.contains(key));
      // The keys above a probe: below, inside, at and past every chunk.
      const int64_t probe = static_cast<int64_t>(rng() % static_cast<uint64_t>(c.range + 2)) - c.range / 2 - 1;
      const auto above = want.upper_bound(probe);
      ASSERT_EQ(list.count_above(probe), static_cast<size_t>(std::distance(above, want.end()))) << "probe " << probe;
      if (!want.empty()) {
        ASSERT_EQ(list.back(), *want.rbegin());
      }
      if (step % 97 == 0) {
        ASSERT_EQ(std::vector<int64_t>(list.upper_bound(probe), list.end()), std::vector<int64_t>(above, want.end()))
            << "step " << step << " probe " << probe;
      }
      if (step % 997 == 0) {
        ASSERT_EQ(list.to_vector(), keys_of(want)) << "step " << step;
      }
    }
    EXPECT_EQ(list.to_vector(), keys_of(want));
  }
}

TEST(RowList, BuildByAppendingThenChange) {
  RowList list;
  std::set<int64_t> want;
  for (int64_t k = 0; k < 10'000; k += 3) {
    list.push_back(k);
    want.insert(k);
  }
  ASSERT_EQ(list.to_vector(), keys_of(want));
  // Below the first fence, between chunks, above the last key.
  for (int64_t k : {-5, -1, 1, 1'537, 4'999, 20'000}) {
    EXPECT_TRUE(list.insert(k));
    want.insert(k);
  }
  for (int64_t k = 0; k < 3'000; k += 3) {
    EXPECT_TRUE(list.erase(k));
    want.erase(k);
  }
  EXPECT_FALSE(list.erase(0));
  EXPECT_FALSE(list.insert(1'537));
  EXPECT_EQ(list.to_vector(), keys_of(want));
  // The first chunk went away: keys below every remaining fence still go in.
  EXPECT_TRUE(list.insert(-100));
  want.insert(-100);
  EXPECT_EQ(list.to_vector(), keys_of(want));
  EXPECT_TRUE(list.contains(-100));
}

TEST(RowList, CopiesAreIndependentAndEqualityIgnoresLayout) {
  RowList big;
  for (int64_t k = 0; k < 2'000; ++k) big.push_back(k);
  RowList copy = big;
  EXPECT_EQ(copy, big);
  EXPECT_TRUE(copy.erase(7));
  EXPECT_TRUE(big.contains(7));
  EXPECT_FALSE(copy == big);

  // The same keys reached by a chunked list shrinking and by a flat one.
  RowList shrunk = big;
  for (int64_t k = 10; k < 2'000; ++k) ASSERT_TRUE(shrunk.erase(k));
  RowList flat{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 3};
  EXPECT_EQ(shrunk, flat);
  EXPECT_EQ(flat.size(), 10u);

  RowList moved = std::move(copy);
  EXPECT_EQ(moved.size(), 1'999u);
  copy = moved;  // assignment back into a moved-from list
  EXPECT_EQ(copy, moved);
  EXPECT_TRUE(RowList{}.empty());
  EXPECT_EQ(RowList{}.begin(), RowList{}.end());
}

// A list of one row keeps it within itself, a longer one on the heap: every
// copy and move between lists of either layout (and a list that grew and
// shrank back to one row) must carry the keys and leave the source intact.
TEST(RowList, CopiesAndMovesAcrossSmallAndGrownLists) {
  auto list_of = [](std::vector<int64_t> keys, bool shrunk) {
    RowList list;
    if (shrunk) {
      // Grown past one row first, then erased back to `keys`.
      for (int64_t k = 1'000; k < 1'010; ++k) list.insert(k);
    }
    for (int64_t k : keys) list.insert(k);
    if (shrunk)
      for (int64_t k = 1'000; k < 1'010; ++k) list.erase(k);
    return list;
  };
  const std::vector<std::vector<int64_t>> shapes = {{}, {7}, {-3, 7}, {1, 2, 3, 4, 5, 6}};
  const std::vector<int64_t> big = [] {
    std::vector<int64_t> v;
    for (int64_t k = 0; k < 600; ++k) v.push_back(k * 2);
    return v;
  }();
  std::vector<std::pair<std::vector<int64_t>, bool>> cases;
  for (const auto& keys : shapes)
    for (bool shrunk : {false, true}) cases.emplace_back(keys, shrunk);
  cases.emplace_back(big, false);
  for (const auto& [from_keys, from_shrunk] : cases) {
    SCOPED_TRACE(testing::Message() << from_keys.size() << " keys, shrunk " << from_shrunk);
    const RowList from = list_of(from_keys, from_shrunk);
    ASSERT_EQ(from.to_vector(), from_keys);

    RowList copied(from);
    EXPECT_EQ(copied.to_vector(), from_keys);
    copied.insert(-50);
    EXPECT_EQ(from.to_vector(), from_keys);

    for (const auto& [to_keys, to_shrunk] : cases) {
      RowList to = list_of(to_keys, to_shrunk);
      to = from;
      EXPECT_EQ(to.to_vector(), from_keys);
      EXPECT_TRUE(to.insert(-50));
      EXPECT_EQ(from.to_vector(), from_keys);

      RowList source = from;
      RowList target = list_of(to_keys, to_shrunk);
      target = std::move(source);
      EXPECT_EQ(target.to_vector(), from_keys);
      EXPECT_TRUE(target.insert(-50));
      source = target;  // a moved-from list takes a copy
      EXPECT_EQ(source, target);
    }

    RowList moved_from = from;
    RowList moved(std::move(moved_from));
    EXPECT_EQ(moved.to_vector(), from_keys);
    RowList& self = moved;
    moved = self;
    EXPECT_EQ(moved.to_vector(), from_keys);
  }
}

}  // namespace
}  // namespace vmn::engine
