#include "vmn/engine/index/column_index_map.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vmn::engine {
namespace {

using Reference = std::map<std::pair<std::string, std::string>, std::set<int64_t>>;

Reference contents(const ColumnIndexMap& m) {
  Reference out;
  m.for_each([&](std::string_view column, std::string_view key, const RowList& rows) {
    auto [it, fresh] = out.try_emplace({std::string(column), std::string(key)});
    EXPECT_TRUE(fresh) << "entry met twice: " << column << " / " << key;
    EXPECT_FALSE(rows.empty()) << "empty list kept: " << column << " / " << key;
    for (int64_t r : rows) it->second.insert(r);
  });
  return out;
}

// Key texts around the inline limit (15 bytes inline, 16 and more in a
// buffer of their own), the empty text and one holding a zero byte; two
// columns share the same texts.
std::string key_text(uint64_t n, size_t len) {
  std::string k = std::to_string(n);
  if (n % 7 == 0) k.push_back('\0');
  if (k.size() < len) k.insert(0, len - k.size(), 'k');
  return n % 97 == 0 ? std::string() : k;
}

// Random adds, removals and assignments against std::map, through growth,
// back-shifting removals in crowded runs (a narrow key range keeps the
// tables small and their runs long, wrapping past the last slot), and
// copies: a copy taken part way must keep its own contents while the
// original goes on changing, and the other way round.
TEST(ColumnIndexMap, MatchesAMapThroughRandomChanges) {
  struct Case {
    const char* name;
    uint64_t range;
    size_t target;  // keys the run drifts around
    std::vector<size_t> lens;
  };
  const Case cases[] = {
      {"tiny", 10, 6, {1}},
      {"crowded", 300, 200, {3, 30, 31}},
      {"inline limit", 2'000, 1'000, {14, 15, 16, 17}},
      {"long keys", 2'000, 1'000, {30, 31, 32, 33}},
      {"grows", 40'000, 20'000, {6, 14}},
  };
  const char* columns[] = {"a", "b"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(c.range);
    ColumnIndexMap map(rng());
    Reference want;
    // Copies taken along the way, with what each must still hold.
    std::vector<std::pair<ColumnIndexMap, Reference>> copies;
    size_t keys = 0;
    for (int step = 0; step < 60'000; ++step) {
      const std::string column = columns[rng() % 2];
      const uint64_t n = rng() % c.range;
      const std::string key = key_text(n, c.lens[n % c.lens.size()]);
      const int64_t row = static_cast<int64_t>(rng() % 4);
      const auto ref = std::make_pair(column, key);
      const bool grow = keys < c.target ? rng() % 4 != 0 : rng() % 4 == 0;
      if (step % 9'973 == 5'000) {
        copies.emplace_back(map, want);
        if (copies.size() % 2 == 0) {
          // Change the copy instead: the original must not see it.
          copies.back().first.add("a", "copy only", 1);
          copies.back().second[{"a", "copy only"}].insert(1);
        }
      } else if (grow) {
        const bool made = map.add(column, key, row);
        ASSERT_EQ(made, want[ref].insert(row).second) << column << " / " << key;
      } else if (rng() % 8 == 0) {
        RowList rows;
        for (int64_t r = 0; r < 3; ++r)
          if (rng() % 2) rows.insert(r);
        std::set<int64_t> now(rows.begin(), rows.end());
        map.assign(column, key, std::move(rows));
        if (now.empty()) {
          want.erase(ref);
        } else {
          want[ref] = now;
        }
      } else {
        auto it = want.find(ref);
        const bool held = it != want.end() && it->second.erase(row) == 1;
        if (it != want.end() && it->second.empty()) want.erase(it);
        ASSERT_EQ(map.remove(column, key, row), held) << column << " / " << key;
      }
      keys = want.size();
      ASSERT_EQ(map.size(), want.size());
      const RowList* got = map.find(column, key);
      auto it = want.find(ref);
      ASSERT_EQ(got == nullptr, it == want.end()) << column << " / " << key;
      if (got != nullptr) {
        ASSERT_EQ(std::set<int64_t>(got->begin(), got->end()), it->second);
      }
      if (step % 2'999 == 0) {
        ASSERT_EQ(contents(map), want) << step;
      }
    }
    // Every key left is still found from its home after all the shifting.
    for (const auto& [k, rows] : want) ASSERT_NE(map.find(k.first, k.second), nullptr) << k.first << " / " << k.second;
    ASSERT_EQ(contents(map), want);
    for (size_t i = 0; i < copies.size(); ++i) {
      SCOPED_TRACE("copy " + std::to_string(i));
      EXPECT_EQ(contents(copies[i].first), copies[i].second);
      EXPECT_EQ(copies[i].first.size(), copies[i].second.size());
    }
  }
}

TEST(ColumnIndexMap, KeysOfOneColumnAreNotFoundUnderAnother) {
  ColumnIndexMap m(1);
  m.add("a", "tx", 1);
  m.add("b", "tx", 2);
  m.add("ab", "", 3);
  EXPECT_EQ(m.find("a", "tx")->to_vector(), std::vector<int64_t>{1});
  EXPECT_EQ(m.find("b", "tx")->to_vector(), std::vector<int64_t>{2});
  EXPECT_EQ(m.find("a", ""), nullptr);
  EXPECT_EQ(m.find("c", "tx"), nullptr);
  EXPECT_TRUE(m.remove("a", "tx", 1));
  EXPECT_FALSE(m.remove("a", "tx", 1));
  EXPECT_EQ(m.find("b", "tx")->to_vector(), std::vector<int64_t>{2});
  EXPECT_EQ(m.size(), 2u);
}

// Keys handed over in parts, as a build hands them (rows ascending within
// each key, some keys in both parts), go in at the first use of their
// column: each way of reading or changing the map must see every deferred
// key, and reading one column must leave the others' keys deferred. After
// the use, the map holds what adding every row would have given it.
TEST(ColumnIndexMap, DeferredKeysGoInAtTheFirstUseOfTheirColumn) {
  constexpr uint64_t kSeed = 11;
  // Column "a": keys with several rows, spread over both parts; "b": a key
  // per row, one of them past the inline limit.
  auto batches = [](std::string_view column) {
    std::vector<ColumnKeyBatch> parts(2);
    for (int64_t row = 1; row <= 600; ++row) {
      const std::string key =
          column == "a" ? "t" + std::to_string(row % 7) : key_text(static_cast<uint64_t>(row), row == 5 ? 40 : 3);
      parts[row <= 250 ? 0 : 1].add(row, key);
    }
    return parts;
  };
  auto deferred_map = [&] {
    ColumnIndexMap m(kSeed);
    m.add("c", "tc", 9);
    for (const char* column : {"a", "b"}) m.defer(column, batches(column));
    return m;
  };
  Reference want;
  {
    ColumnIndexMap plain(kSeed);
    for (const char* column : {"a", "b"}) {
      for (const ColumnKeyBatch& part : batches(column)) {
        size_t start = 0;
        for (const auto& item : part.items) {
          plain.add(column, std::string_view(part.texts).substr(start, item.end - start), item.row);
          start = item.end;
        }
      }
    }
    plain.add("c", "tc", 9);
    want = contents(plain);
    // Six rows of b share the empty key.
    ASSERT_EQ(want.size(), 7u + 595u + 1u);
  }

  struct Case {
    const char* name;
    std::function<void(ColumnIndexMap&)> use;
    bool a_left, b_left;  // deferred after the use
  };
  const Case cases[] = {
      {"find in a",
       [](ColumnIndexMap& m) {
         const RowList* rows = m.find("a", "t3");
         ASSERT_NE(rows, nullptr);
         EXPECT_EQ(rows->size(), 86u);
       },
       false, true},
      {"find in b", [](ColumnIndexMap& m) { EXPECT_NE(m.find("b", key_text(5, 40)), nullptr); }, true, false},
      {"find in another column", [](ColumnIndexMap& m) { EXPECT_NE(m.find("c", "tc"), nullptr); }, true, true},
      {"table_of a", [](ColumnIndexMap& m) { EXPECT_EQ(std::as_const(m).table_of("a")->size(), 7u); }, false, true},
      {"table a", [](ColumnIndexMap& m) { EXPECT_EQ(m.table("a").size(), 7u); }, false, true},
      {"add to a", [](ColumnIndexMap& m) { EXPECT_FALSE(m.add("a", "t3", 3)); }, false, true},
      {"remove from b", [](ColumnIndexMap& m) { EXPECT_TRUE(m.remove("b", key_text(5, 40), 5)); m.add("b", key_text(5, 40), 5); }, true, false},
      {"assign in a",
       [](ColumnIndexMap& m) {
         const RowList* rows = m.find("a", "t3");
         ASSERT_NE(rows, nullptr);
         m.assign("a", "t3", RowList(*rows));
       },
       false, true},
      {"size", [](ColumnIndexMap& m) { EXPECT_EQ(m.size(), 603u); }, false, false},
      {"for_each", [](ColumnIndexMap& m) { (void)contents(m); }, false, false},
      {"enter_deferred", [](ColumnIndexMap& m) { m.enter_deferred(); }, false, false},
      {"copied", [](ColumnIndexMap& m) { m = ColumnIndexMap(ColumnIndexMap(m)); }, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ColumnIndexMap m = deferred_map();
    ASSERT_TRUE(m.deferred("a") && m.deferred("b") && !m.deferred("c"));
    k.use(m);
    EXPECT_EQ(m.deferred("a"), k.a_left);
    EXPECT_EQ(m.deferred("b"), k.b_left);
    EXPECT_EQ(contents(m), want);
    // A copy of a map whose keys are still deferred holds them too, and
    // both compare equal to the map that was added to row by row.
    ColumnIndexMap other = deferred_map();
    const ColumnIndexMap copy = other;
    EXPECT_EQ(contents(copy), want);
    EXPECT_TRUE(copy == m);
    EXPECT_TRUE(deferred_map() == m);
  }
}

// A key's later rows marked as the item before's key (add_again), as a
// decoded file hands them, go in as if each named its key: runs long and
// short, of the empty key and of one past the inline limit, a run that
// goes on in the next part with its key named again there, and a key that
// comes back after others (a build's batches hold such keys).
TEST(ColumnIndexMap, RowsMarkedAsTheKeyBeforeGoInUnderIt) {
  struct Run {
    std::string key;
    int64_t rows;
  };
  const std::vector<Run> runs = {{"t0", 1},  {"", 3},   {std::string(40, 'x'), 70}, {"t3", 200},
                                 {"t4", 1},  {"t0", 5}, {"t5", 2}};
  std::vector<ColumnKeyBatch> parts(2);
  Reference want;
  int64_t row = 0;
  for (const Run& r : runs) {
    for (int64_t i = 0; i < r.rows; ++i) {
      ++row;
      // The second part starts in the middle of t3's run.
      ColumnKeyBatch& part = parts[row <= 180 ? 0 : 1];
      const bool again = i > 0 && !(row == 181);
      if (again) {
        part.add_again(row);
      } else {
        part.add(row, r.key);
      }
      want[{"a", r.key}].insert(row);
    }
  }
  ASSERT_LT(parts[1].texts.size(), 16u);  // the runs' texts kept once
  ColumnIndexMap m(5);
  m.defer("a", std::move(parts));
  EXPECT_EQ(contents(m), want);
  const RowList* t3 = m.find("a", "t3");
  ASSERT_NE(t3, nullptr);
  EXPECT_EQ(t3->size(), 200u);
}

// A column of many keys (megabytes of slots): growing to it, its copy and
// removals of a third of its rows keep every other entry.
TEST(ColumnIndexMap, LargeTablesKeepTheirEntries) {
  ColumnIndexMap m(3);
  Reference want;
  for (int64_t i = 0; i < 60'000; ++i) {
    const std::string key = key_text(static_cast<uint64_t>(i) * 7919, 12);
    m.add("n", key, i);
    want[{"n", key}].insert(i);
  }
  const ColumnIndexMap copy = m;
  const Reference before = want;
  for (int64_t i = 0; i < 60'000; i += 3) {
    const std::string key = key_text(static_cast<uint64_t>(i) * 7919, 12);
    m.remove("n", key, i);
    auto it = want.find({"n", key});
    it->second.erase(i);
    if (it->second.empty()) want.erase(it);
  }
  EXPECT_EQ(contents(m), want);
  EXPECT_EQ(contents(copy), before);
}

// Equal contents compare equal whatever the seeds, the order the keys came
// in and the room reserved; a row more or less, or a key under another
// column, does not.
TEST(ColumnIndexMap, EqualityGoesByEntries) {
  ColumnIndexMap a(1), b(2);
  b.reserve("a", 5'000);
  for (int64_t i = 0; i < 500; ++i) a.add("a", "t" + std::to_string(i), i);
  for (int64_t i = 499; i >= 0; --i) b.add("a", "t" + std::to_string(i), i);
  EXPECT_TRUE(a == b);
  b.add("a", "t7", 8);
  EXPECT_FALSE(a == b);
  b.remove("a", "t7", 8);
  EXPECT_TRUE(a == b);
  b.remove("a", "t7", 7);
  b.add("b", "t7", 7);
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace vmn::engine
