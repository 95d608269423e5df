// The sort order under the standard library's debug mode, which checks a
// comparator while it sorts, merges, searches and fills ordered containers.
// Built as its own program together with the comparison sources, since the
// debug containers differ in layout from the ordinary ones.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "vmn/engine/eval/eval.hpp"

using namespace vmn::engine;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Value random_value(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0:
      return Value::null();
    case 1:
    case 2:
      return Value::real((rng() & 1) ? kNaN : -kNaN);
    case 3:
      return Value::integer(static_cast<int64_t>(rng() % 9) - 4);
    case 4:
      return Value::real(static_cast<double>(static_cast<int64_t>(rng() % 17) - 8) / 2.0);
    case 5:
      // Negative zero and infinity sit at the edges of the numeric order, beside the halves drawn
      // in case 4.
      return Value::real((rng() & 1) ? -0.0 : std::numeric_limits<double>::infinity());
    case 6:
      // Length 0 to 2 of one letter, so empty texts and duplicates come up often.
      return Value::text(std::string(rng() % 3, static_cast<char>('a' + rng() % 3)));
    default:
      return Value::blob(std::vector<uint8_t>(rng() % 3, static_cast<uint8_t>(rng() % 3)));
  }
}

int failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  std::mt19937_64 rng(2024);
  exec::ValueLess less;
  for (int round = 0; round < 2000; ++round) {
    // One to 64 values, so even a single-element vector goes through every check.
    std::vector<Value> v(1 + rng() % 64);
    for (Value& x : v) x = random_value(rng);

    std::vector<Value> a = v, b = v;
    std::sort(a.begin(), a.end(), less);
    std::stable_sort(b.begin(), b.end(), less);
    expect(std::is_sorted(a.begin(), a.end(), less), "sort");
    std::vector<Value> merged;
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(merged), less);
    expect(merged.size() == 2 * v.size(), "merge");
    for (const Value& x : v) {
      // Each value came from the vector, so a comparator that makes x not equivalent to itself (as
      // a raw NaN comparison would) leaves an empty range here.
      auto [lo, hi] = std::equal_range(a.begin(), a.end(), x, less);
      expect(lo != hi, "equal_range finds every element");
      expect(std::binary_search(b.begin(), b.end(), x, less), "binary_search");
    }
    std::set<Value, exec::ValueLess> set(v.begin(), v.end());
    std::map<IndexKey, int, exec::IndexKeyLess> index;
    // Counting per key, the map has as many entries as the set only if sort_key_of groups values
    // exactly as ValueLess equivalence does.
    for (const Value& x : v) ++index[exec::sort_key_of(x)];
    expect(index.size() == set.size(), "index keys and sorted values agree");

    std::vector<OrderKey> keys;
    bool desc = rng() & 1;
    for (const Value& x : v) keys.push_back(exec::sort_key(x, desc, false));
    // No expect follows, so only the library's checks during the sort itself judge
    // compare_order_keys, in whichever direction desc picked.
    std::stable_sort(keys.begin(), keys.end(), [](const OrderKey& p, const OrderKey& q) {
      return exec::compare_order_keys(p, q) == Ordering::Less;
    });
  }
  if (failures == 0) std::puts("sort order: ok");
  // A nonzero exit code fails the program when any expect failed.
  return failures == 0 ? 0 : 1;
}
