// The page cache's open-addressing map against std::unordered_map through
// runs of inserts, lookups and erasures that grow the table, fill it with
// tombstones and drain it, over page numbers that sit side by side (as a
// scan's do), far apart, and at the ends of the 32-bit range (0 and the
// largest, which a slot's empty and erased marks must not be taken for).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <unordered_map>

#include "vmn/store/page_map.hpp"

namespace vmn::store {
namespace {

TEST(PageMap, MatchesAStandardMapThroughRandomChanges) {
  struct Case {
    const char* name;
    std::uint32_t base, spread;
    int target;  // size the run drifts around
  };
  const Case cases[] = {{"neighbours", 1, 3'000, 1'000},
                        {"far apart", 7, 4'000'000'000u, 2'000},
                        {"few, churned", 1, 40, 20},
                        {"range ends", 0xFFFFFFF0u, 32, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(c.spread);
    PageMap<std::shared_ptr<int>> map;
    std::unordered_map<std::uint32_t, std::shared_ptr<int>> want;
    std::vector<std::weak_ptr<int>> dropped;
    auto expect_same = [&] {
      ASSERT_EQ(map.size(), want.size());
      std::size_t seen = 0;
      for (const auto& [page, value] : map) {
        auto it = want.find(page);
        ASSERT_NE(it, want.end()) << page;
        EXPECT_EQ(value, it->second) << page;
        ++seen;
      }
      EXPECT_EQ(seen, want.size());
    };
    for (int step = 0; step < 40'000; ++step) {
      // 0 and 0xFFFFFFFF come up in the last case's range, wrapping.
      const std::uint32_t page = c.base + static_cast<std::uint32_t>(rng() % c.spread);
      const bool grow = static_cast<int>(want.size()) < c.target ? rng() % 4 != 0 : rng() % 4 == 0;
      if (step % 13'001 == 0) {
        // Drained now and then, half by iterator and half by key.
        while (!map.empty()) {
          auto it = map.begin();
          const std::uint32_t p = it->first;
          dropped.push_back(it->second);
          if (p % 2 == 0) {
            map.erase(it);
          } else {
            EXPECT_EQ(map.erase(p), 1u);
          }
          want.erase(p);
        }
        ASSERT_TRUE(want.empty());
      } else if (grow) {
        auto value = std::make_shared<int>(step);
        auto [it, made] = map.emplace(page, std::shared_ptr<int>(value));
        auto [wit, wmade] = want.emplace(page, value);
        ASSERT_EQ(made, wmade) << page;
        EXPECT_EQ(it->first, page);
        if (step % 5 == 0) {
          map[page] = value;  // replaced through operator[]
          wit->second = value;
        }
        EXPECT_EQ(map.at(page), wit->second);
      } else {
        auto it = map.find(page);
        ASSERT_EQ(it == map.end(), !want.contains(page)) << page;
        if (it != map.end()) {
          dropped.push_back(it->second);
          map.erase(it);
          want.erase(page);
        }
        EXPECT_FALSE(map.contains(page));
        EXPECT_EQ(map.erase(page), 0u);
      }
      if (step % 4'999 == 0) expect_same();
    }
    expect_same();
    // An erased entry lets go of what it held.
    want.clear();
    map.clear();
    for (const auto& w : dropped) EXPECT_TRUE(w.expired());
  }
}

}  // namespace
}  // namespace vmn::store
