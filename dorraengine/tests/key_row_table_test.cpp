#include "vmn/engine/index/key_row_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace vmn::engine {
namespace {

using Reference = std::map<std::string, int64_t>;

Reference contents(const KeyRowTable& t) {
  Reference out;
  for (const KeyRowTable::Entry& e : t) out.emplace(e.key(), e.row);
  return out;
}

// Random entries, lookups and removals against std::map, through growth,
// back-shifting removals in crowded runs (a narrow key range keeps runs
// long and wraps them past the last slot), clears that keep the slots, and
// long keys, whose bytes removals leave behind until the table compacts
// them; keys of 13 to 16 bytes lie in their entries or in the blocks, and
// removals move one kind into the other's place.
TEST(KeyRowTable, MatchesAMapThroughRandomChanges) {
  struct Case {
    const char* name;
    int range;
    size_t target;  // size the run drifts around
    size_t key_len;
  };
  const Case cases[] = {{"tiny", 12, 8, 1}, {"crowded", 300, 200, 3}, {"grows", 50'000, 20'000, 8},
                        {"long keys", 2'000, 1'000, 40}, {"either side of inline", 3'000, 1'500, 12}};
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
        ASSERT_EQ(it->row, wit->second) << key;  // a held key keeps its row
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
      if (e != nullptr) {
        ASSERT_EQ(e->row, want.at(key));
      }
      if (step % 2'999 == 0) {
        ASSERT_EQ(contents(table), want) << step;
      }
    }
    // Every key left is still found from its home after all the shifting.
    for (const auto& [k, row] : want) ASSERT_NE(table.lookup(k), nullptr) << k;
    ASSERT_EQ(contents(table), want);
  }
}

// Key bytes live in blocks apart from the slots: they must survive the
// compaction that drops removed keys' bytes, a key larger than a block, a
// copy (which owns its own bytes: changing one table leaves the other as it
// was), and a clear whose blocks the next fill takes.
TEST(KeyRowTable, KeysOutliveCompactionCopiesAndClears) {
  KeyRowTable table(3);
  Reference want;
  auto key = [](int i, size_t len) {
    std::string k = std::to_string(i);
    k.resize(len, static_cast<char>('a' + i % 26));
    return k;
  };
  for (int i = 0; i < 3'000; ++i) {
    table.try_emplace(key(i, 1'000), i);
    want.emplace(key(i, 1'000), i);
  }
  for (int i = 0; i < 2'900; ++i) {
    table.erase(table.find(key(i, 1'000)));
    want.erase(key(i, 1'000));
  }
  // Enough dead bytes: these entries compact the blocks.
  for (int i = 5'000; i < 5'010; ++i) {
    table.try_emplace(key(i, 1'000), i);
    want.emplace(key(i, 1'000), i);
  }
  const std::string huge = key(7, 200'000);
  table[huge] = 77;
  want[huge] = 77;
  ASSERT_EQ(contents(table), want);

  KeyRowTable copy = table;
  for (int i = 2'900; i < 2'950; ++i) table.erase(table.find(key(i, 1'000)));
  table[key(9'999, 3)] = 1;
  EXPECT_EQ(contents(copy), want);
  Reference changed = want;
  for (int i = 2'900; i < 2'950; ++i) changed.erase(key(i, 1'000));
  changed[key(9'999, 3)] = 1;
  EXPECT_EQ(contents(table), changed);

  // A clear hands the blocks to the next fill, which writes over them; a
  // key too large for the first free block takes a later one.
  table.clear(5);
  Reference refill;
  table[key(3, 150'000)] = 3;
  refill[key(3, 150'000)] = 3;
  for (int i = 0; i < 500; ++i) {
    table[key(i, 300)] = i;
    refill[key(i, 300)] = i;
  }
  EXPECT_EQ(contents(table), refill);
  EXPECT_EQ(contents(copy), want);
}

// A table of many slots (megabytes of them): growing to it, its copy, the
// back-shifting removal of every other key and a clear keep every entry.
TEST(KeyRowTable, LargeSlotArraysKeepTheirEntries) {
  KeyRowTable table(11);
  Reference want;
  for (int i = 0; i < 150'000; ++i) {
    const std::string key = "doc-" + std::to_string(i * 7919);
    table.try_emplace(key, i);
    want.emplace(key, i);
  }
  KeyRowTable copy = table;
  for (int i = 0; i < 150'000; i += 2) table.erase(table.find("doc-" + std::to_string(i * 7919)));
  Reference half = want;
  for (int i = 0; i < 150'000; i += 2) half.erase("doc-" + std::to_string(i * 7919));
  EXPECT_EQ(contents(table), half);
  EXPECT_EQ(contents(copy), want);
  copy.clear();
  EXPECT_TRUE(contents(copy).empty());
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

// A reserve takes the smallest size that holds the count, whether the
// table is empty (one allocation) or holds keys, which it keeps.
TEST(KeyRowTable, ReserveTakesTheSmallestSizeThatHolds) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{11}, size_t{12}, size_t{1'000}, size_t{200'000}}) {
    for (int held : {0, 5}) {
      KeyRowTable table(7);
      for (int i = 0; i < held; ++i) table.try_emplace("k" + std::to_string(i), i);
      const size_t before = table.capacity();
      table.reserve(n);
      const size_t cap = table.capacity();
      EXPECT_GE(cap, n) << n << " " << held;
      // Half the slots would not have held it, unless no reserve was needed.
      if (cap > before) {
        EXPECT_LT(cap / 2, std::max<size_t>(n, 12)) << n << " " << held;
      }
      EXPECT_EQ(table.size(), static_cast<size_t>(held));
      for (int i = 0; i < held; ++i) EXPECT_NE(table.lookup("k" + std::to_string(i)), nullptr);
    }
  }
}

}  // namespace
}  // namespace vmn::engine
