#include "vmn/engine/key_row_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace vmn::engine {
namespace {

using Reference = std::map<std::string, int64_t>;

Reference contents(KeyRowTable& t) { return Reference(t.begin(), t.end()); }

// Random entries, lookups and removals against std::map, through growth,
// back-shifting removals in crowded runs (a narrow key range keeps runs
// long and wraps them past the last slot), clears that keep the slots, and
// long keys whose buffers a cleared slot hands to the next key.
TEST(KeyRowTable, MatchesAMapThroughRandomChanges) {
  struct Case {
    const char* name;
    int range;
    size_t target;  // size the run drifts around
    size_t key_len;
  };
  const Case cases[] = {{"tiny", 12, 8, 1}, {"crowded", 300, 200, 3}, {"grows", 50'000, 20'000, 8},
                        {"long keys", 2'000, 1'000, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(static_cast<uint64_t>(c.range));
    KeyRowTable table(rng());
    Reference want;
    for (int step = 0; step < 60'000; ++step) {
      std::string key = std::to_string(rng() % static_cast<uint64_t>(c.range));
      key.insert(0, c.key_len, 'k');
      const bool grow = want.size() < c.target ? rng() % 4 != 0 : rng() % 4 == 0;
      if (step % 14'999 == 14'998) {
        table.clear(rng());
        want.clear();
      } else if (grow) {
        const int64_t row = static_cast<int64_t>(rng() % 1'000);
        auto [it, made] = table.try_emplace(key, row);
        auto [wit, wmade] = want.try_emplace(key, row);
        ASSERT_EQ(made, wmade) << key;
        ASSERT_EQ(it->second, wit->second) << key;  // a held key keeps its row
      } else {
        auto it = table.find(key);
        ASSERT_EQ(it == table.end(), !want.contains(key)) << key;
        if (it != table.end()) {
          table.erase(it);
          want.erase(key);
        }
      }
      ASSERT_EQ(table.size(), want.size());
      const auto* e = table.lookup(key);
      ASSERT_EQ(e == nullptr, !want.contains(key)) << key;
      if (e != nullptr) ASSERT_EQ(e->second, want.at(key));
      if (step % 2'999 == 0) ASSERT_EQ(contents(table), want) << step;
    }
    // Every key left is still found from its home after all the shifting.
    for (const auto& [k, row] : want) ASSERT_NE(table.lookup(k), nullptr) << k;
    ASSERT_EQ(contents(table), want);
  }
}

TEST(KeyRowTable, MovesAndSwapsCarryTheEntries) {
  KeyRowTable a(1);
  a["x"] = 1;
  a["y"] = 2;
  KeyRowTable b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.lookup("x"), nullptr);
  a["z"] = 3;  // a moved-from table is usable
  EXPECT_EQ(contents(a), (Reference{{"z", 3}}));
  a.swap(b);
  EXPECT_EQ(contents(a), (Reference{{"x", 1}, {"y", 2}}));
  EXPECT_EQ(contents(b), (Reference{{"z", 3}}));
  KeyRowTable sized(1'000, 7);
  EXPECT_GE(sized.capacity(), 1'000u);
  sized.clear();
  EXPECT_TRUE(sized.empty());
  EXPECT_GE(sized.capacity(), 1'000u);  // clear keeps the slots
}

}  // namespace
}  // namespace vmn::engine
