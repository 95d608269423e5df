#include "vmn/engine/index/ordered_key_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vmn::engine {
namespace {

using Reference = std::map<IndexKey, RowList, exec::IndexKeyLess>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

IndexKey K(Value v) { return exec::sort_key_of(v); }

// The map's entries against the reference's, in order, both ways.
void expect_same(const OrderedKeyMap& got, const Reference& want) {
  ASSERT_EQ(got.size(), want.size());
  auto g = got.begin();
  for (const auto& [key, rows] : want) {
    ASSERT_NE(g, got.end());
    ASSERT_EQ(exec::compare_index_keys(g->first, key), Ordering::Equal) << g->first.key.debug();
    ASSERT_EQ(g->first.key.kind(), key.key.kind()) << key.key.debug();  // the first key made stays
    ASSERT_EQ(g->second, rows);
    ++g;
  }
  ASSERT_EQ(g, got.end());
  auto r = want.rbegin();
  for (auto it = got.end(); it != got.begin();) {
    --it;
    ASSERT_EQ(exec::compare_index_keys(it->first, r->first), Ordering::Equal);
    ++r;
  }
}

// Keys whose prefixes tie or sit at the edges of the order: a NaN of either
// sign, both zeros, an Int beside the Float it rounds to, Ints past 2^53,
// texts and blobs that share their first eight bytes or differ by a
// trailing zero byte, the class edges.
std::vector<Value> awkward_values() {
  const int64_t big = int64_t{1} << 53;
  return {Value::null(),
          Value::real(kNaN),
          Value::real(-kNaN),
          Value::real(-kInf),
          Value::real(kInf),
          Value::real(0.0),
          Value::real(-0.0),
          Value::integer(0),
          Value::integer(-1),
          Value::real(-1.0),
          Value::integer(big),
          Value::integer(big + 1),
          Value::real(static_cast<double>(big)),
          Value::real(static_cast<double>(big) + 2.0),
          Value::integer(std::numeric_limits<int64_t>::max()),
          Value::integer(std::numeric_limits<int64_t>::min()),
          Value::real(9223372036854775808.0),
          Value::real(1.5),
          Value::real(std::nextafter(1.5, 2.0)),
          Value::text(""),
          Value::text(std::string(1, '\0')),
          Value::text("abcdefgh"),
          Value::text("abcdefgh\x01"),
          Value::text(std::string("abcdefgh\0", 9)),
          Value::text("abcdefgi"),
          Value::text("\xff\xff"),
          Value::text("1"),
          Value::blob({}),
          Value::blob({0}),
          Value::blob({1, 2, 3, 4, 5, 6, 7, 8, 9}),
          Value::blob({1, 2, 3, 4, 5, 6, 7, 8}),
          Value::blob({255})};
}

TEST(OrderedKeyMap, PrefixesKeepTheKeyOrder) {
  const auto v = awkward_values();
  for (const Value& a : v) {
    for (const Value& b : v) {
      const IndexKey ka = K(a), kb = K(b);
      const Ordering o = exec::compare_index_keys(ka, kb);
      const uint64_t pa = index_key_prefix(ka), pb = index_key_prefix(kb);
      if (o == Ordering::Equal) {
        EXPECT_EQ(pa, pb) << a.debug() << " ~ " << b.debug();
      } else if (o == Ordering::Less) {
        EXPECT_LE(pa, pb) << a.debug() << " < " << b.debug();
      }
    }
  }
}

// Random inserts, lookups and erases against std::map over the same
// comparator, at sizes that split blocks, merge them and empty the map;
// keys drawn from a narrow range repeat, and equivalent keys of another
// kind (1 and 1.0) land on the entry already held.
TEST(OrderedKeyMap, MatchesStdMapThroughRandomChanges) {
  struct Case {
    const char* name;
    int64_t range;
    int target;  // map size the run drifts around
  };
  const Case cases[] = {{"few", 30, 10}, {"one block", 200, 100}, {"many blocks", 20'000, 3'000},
                        {"wide", 1'000'000, 6'000}};
  const auto extra = awkward_values();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(static_cast<uint64_t>(c.range));
    auto draw = [&]() -> Value {
      const uint64_t r = rng();
      const int64_t n = static_cast<int64_t>(r % static_cast<uint64_t>(c.range)) - c.range / 2;
      switch ((r >> 40) % 8) {
        case 0:
          return Value::real(static_cast<double>(n));  // equivalent to the Int n
        case 1:
          return Value::real(static_cast<double>(n) + 0.5);
        case 2:
          return Value::text("key-" + std::to_string(n));  // shared eight-byte prefixes
        case 3:
          return extra[static_cast<size_t>(n + c.range) % extra.size()];
        default:
          return Value::integer(n);
      }
    };
    OrderedKeyMap map;
    Reference want;
    for (int step = 0; step < 60'000; ++step) {
      const IndexKey key = K(draw());
      const bool grow = static_cast<int>(want.size()) < c.target ? rng() % 4 != 0 : rng() % 4 == 0;
      if (step % 19'997 == 0) {
        // Drain to empty now and then, through every merge.
        while (!want.empty()) {
          auto it = map.find(want.begin()->first);
          ASSERT_NE(it, map.end());
          map.erase(it);
          want.erase(want.begin());
        }
        ASSERT_TRUE(map.empty());
      } else if (grow) {
        const int64_t row = static_cast<int64_t>(rng() % 1'000);
        map[key].insert(row);
        want[key].insert(row);
      } else {
        auto it = map.find(key);
        auto wit = want.find(key);
        ASSERT_EQ(it == map.end(), wit == want.end()) << key.key.debug();
        if (it != map.end()) {
          map.erase(it);
          want.erase(wit);
        }
      }
      ASSERT_EQ(map.size(), want.size());
      auto lb = map.lower_bound(key);
      auto wlb = want.lower_bound(key);
      ASSERT_EQ(lb == map.end(), wlb == want.end()) << key.key.debug();
      if (lb != map.end()) {
        ASSERT_EQ(exec::compare_index_keys(lb->first, wlb->first), Ordering::Equal);
      }
      if (step % 4'999 == 0) expect_same(map, want);
    }
    expect_same(map, want);
  }
}

// Entries keep their address while other keys come and go (the ordered
// reads hold pointers to entries across a walk), and a copy holds the same
// entries apart from the original.
TEST(OrderedKeyMap, EntriesStayPutAndCopiesAreApart) {
  OrderedKeyMap map;
  map[K(Value::integer(500))] = RowList{7};
  const auto* held = &*map.find(K(Value::integer(500)));
  for (int64_t i = 0; i < 1'000; ++i) map[K(Value::integer(i * 2 + 1))].insert(i);
  for (int64_t i = 0; i < 1'000; i += 2) map.erase(map.find(K(Value::integer(i * 2 + 1))));
  EXPECT_EQ(&*map.find(K(Value::real(500.0))), held);
  EXPECT_EQ(held->second, RowList{7});

  OrderedKeyMap copy = map;
  copy[K(Value::integer(500))].insert(8);
  copy.erase(copy.begin());
  EXPECT_EQ(map.find(K(Value::integer(500)))->second, RowList{7});
  EXPECT_EQ(copy.size() + 1, map.size());
  Reference want;
  for (const auto& [k, rows] : map) want[k] = rows;
  expect_same(map, want);
}

TEST(OrderedKeyMap, AppendBuildsInOrder) {
  OrderedKeyMap map;
  Reference want;
  for (int64_t i = -2'000; i < 2'000; i += 3) {
    map.append(K(Value::integer(i))).push_back(i);
    want[K(Value::integer(i))].push_back(i);
  }
  map.back().second.push_back(5'000);
  want.rbegin()->second.push_back(5'000);
  expect_same(map, want);
  // Inserts among appended blocks, below the first key and above the last.
  for (int64_t i : {-5'000, -1'999, 1, 1'998, 9'000}) {
    map[K(Value::integer(i))].insert(i);
    want[K(Value::integer(i))].insert(i);
  }
  expect_same(map, want);
  EXPECT_TRUE(map.insert_or_assign(K(Value::text("x")), RowList{1, 2}));
  EXPECT_FALSE(map.insert_or_assign(K(Value::real(1.0)), RowList{3}));
  want[K(Value::text("x"))] = RowList{1, 2};
  want[K(Value::integer(1))] = RowList{3};
  expect_same(map, want);
}

}  // namespace
}  // namespace vmn::engine
