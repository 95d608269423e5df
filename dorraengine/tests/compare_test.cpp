// Value order and sort keys: the exact Int/Float order against a 128-bit
// reference, the sort order's strict weak ordering with NaNs present, and the
// keys of ORDER BY terms and of the ordered index.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "vmn/engine/eval/eval.hpp"

namespace vmn::engine {
namespace {

// Quiet NaN and positive infinity; the tests also negate them to get -NaN and -infinity.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Short constructors keep the many literal Values readable; T passes its string on with std::move.
Value I(int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::real(v); }
Value T(std::string v) { return Value::text(std::move(v)); }

// Reference order of an integer and a finite float: both scaled by 2^64 into
// 128-bit integers (exact for |f| < 2^63), the float's lost fraction below
// 2^-64 breaking a tie.
Ordering reference_int_float(int64_t i, double f) {
  // NaN has no place in this order, so the reference returns Equal, which compare_values is also
  // expected to return for NaN.
  if (std::isnan(f)) return Ordering::Equal;
  // INT64_MAX is 2^63-1, so any float at or above 2^63, infinity included, is above every int64;
  // exactly -2^63 equals INT64_MIN and so falls through to the exact path.
  if (f >= 9223372036854775808.0) return Ordering::Less;
  if (f < -9223372036854775808.0) return Ordering::Greater;
  double scaled = std::ldexp(f, 64);                         // exact: only the exponent moves
  auto whole = static_cast<__int128>(std::trunc(scaled));  // |scaled| < 2^127
  // The integer is scaled the same way; even INT64_MIN times 2^64 is -2^127, which still fits
  // __int128.
  __int128 left = static_cast<__int128>(i) * (static_cast<__int128>(1) << 64);
  if (left < whole) return Ordering::Less;
  if (left > whole) return Ordering::Greater;
  // Whole parts tie, so a fraction lost by truncation decides. Example: i=0, f=2^-70 gives
  // scaled=2^-6, trunc 0, so the int is Less; with f=-2^-70 scaled is below its trunc, so Greater.
  if (scaled > std::trunc(scaled)) return Ordering::Less;
  if (scaled < std::trunc(scaled)) return Ordering::Greater;
  return Ordering::Equal;
}

// Integers near zero, the int64 extremes, and values within 2 of plus or minus each base, where
// neighbouring doubles stop being one integer apart.
std::vector<int64_t> edge_ints() {
  std::vector<int64_t> v = {0, 1, -1, 2, -2, 3, -3, INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1};
  for (int64_t base : {int64_t{1} << 53, int64_t{1} << 62, int64_t{1} << 52}) {
    for (int64_t d = -2; d <= 2; ++d) {
      v.push_back(base + d);
      v.push_back(-base + d);
    }
  }
  return v;
}

// Signed zeros, halves whose fraction decides a tie, infinities, NaN, tiny and huge magnitudes,
// plus three neighbours on each side of every base magnitude and its negative.
std::vector<double> edge_floats() {
  std::vector<double> v = {0.0,  -0.0, 0.5,  -0.5, 1.0,  -1.0, 2.5,  -2.5, 3.5, -3.5, kInf, -kInf,
                           kNaN, 1e-300, -1e-300, std::numeric_limits<double>::denorm_min(),
                           9223372036854775808.0, -9223372036854775808.0, 1e300, -1e300};
  for (double base : {9223372036854775808.0, 9007199254740992.0, 4611686018427387904.0}) {
    for (double b : {base, -base}) {
      double x = b;
      // nextafter toward 0.0 steps inward; toward b*2 steps outward, away from zero for either
      // sign of b.
      for (int k = 0; k < 3; ++k) x = std::nextafter(x, 0.0), v.push_back(x);
      x = b;
      for (int k = 0; k < 3; ++k) x = std::nextafter(x, b * 2), v.push_back(x);
    }
  }
  return v;
}

TEST(Compare, IntAgainstFloatIsExact) {
  // Both operand orders are checked, and the swapped call must return the reversed ordering.
  auto check = [](int64_t i, double f) {
    Ordering want = reference_int_float(i, f);
    ASSERT_EQ(eval::compare_values(I(i), F(f)), want) << i << " vs " << f;
    ASSERT_EQ(eval::compare_values(F(f), I(i)), reversed(want)) << f << " vs " << i;
  };
  for (int64_t i : edge_ints()) {
    for (double f : edge_floats()) check(i, f);
  }
  // The fixed seed makes the 300000 random pairs the same on every run; n % 4 rotates through four
  // ways of picking f.
  std::mt19937_64 rng(7);
  for (int n = 0; n < 300000; ++n) {
    int64_t i = static_cast<int64_t>(rng());
    double f;
    switch (n % 4) {
      case 0:  // any bit pattern
        f = std::bit_cast<double>(rng());
        break;
      case 1:  // the integer itself, as close as a double gets
        f = static_cast<double>(i);
        break;
      case 2:  // a neighbour of it
        f = std::nextafter(static_cast<double>(i), (rng() & 1) ? kInf : -kInf);
        break;
      default:  // small magnitudes with fractions
        // Here i is in [-1000, 1000] and f is a multiple of 0.25 in the same range, so exact ties
        // and fraction-only differences are common.
        i = static_cast<int64_t>(rng() % 2001) - 1000;
        f = static_cast<double>(static_cast<int64_t>(rng() % 8001) - 4000) / 4.0;
        break;
    }
    check(i, f);
  }
}

TEST(Compare, ValuesWithinAndAcrossKinds) {
  // compare_values gives Equal for -0.0 against 0.0 and for NaN against any number, so NaN
  // placement is left to compare_sorted.
  EXPECT_EQ(eval::compare_values(F(-0.0), F(0.0)), Ordering::Equal);
  EXPECT_EQ(eval::compare_values(F(kNaN), F(1.0)), Ordering::Equal);
  EXPECT_EQ(eval::compare_values(I(1), F(kNaN)), Ordering::Equal);
  // Text compares by bytes: 'B' (0x42) sorts before 'a' (0x61), and a prefix sorts before its
  // extension.
  EXPECT_EQ(eval::compare_values(T("B"), T("a")), Ordering::Less);
  EXPECT_EQ(eval::compare_values(T("ab"), T("a")), Ordering::Greater);
  EXPECT_EQ(eval::compare_values(T("\xC3\xA9"), T("z")), Ordering::Greater);  // unsigned bytes
  EXPECT_EQ(eval::compare_values(Value::blob({0x80}), Value::blob({0x7f, 0xff})), Ordering::Greater);
  EXPECT_EQ(eval::compare_values(Value::blob({}), Value::blob({0})), Ordering::Less);
  // Mixed kinds are left to the sort class.
  EXPECT_EQ(eval::compare_values(I(1), T("a")), Ordering::Equal);
  EXPECT_EQ(eval::compare_values(Value::null(), I(1)), Ordering::Equal);
  // compare_sorted orders by sort class first. As asserted here: NULL, then NaN, then other
  // numbers from -infinity up, then text, then blob. All NaNs, whatever their sign, are
  // equivalent.
  EXPECT_EQ(exec::compare_sorted(I(1), T("a")), Ordering::Less);
  EXPECT_EQ(exec::compare_sorted(T("zzz"), Value::blob({0})), Ordering::Less);
  EXPECT_EQ(exec::compare_sorted(Value::null(), F(-kInf)), Ordering::Less);
  EXPECT_EQ(exec::compare_sorted(F(kNaN), F(-kInf)), Ordering::Less);
  EXPECT_EQ(exec::compare_sorted(F(kNaN), F(-kNaN)), Ordering::Equal);
  EXPECT_EQ(exec::compare_sorted(I(INT64_MIN), F(kNaN)), Ordering::Greater);
  EXPECT_EQ(exec::compare_sorted(Value::null(), F(kNaN)), Ordering::Less);
}

// NaN gets two of the nine cases. Small ints and half-step floats tie across kinds, for example
// Int 1 against Float 1.0.
Value random_value(std::mt19937_64& rng) {
  switch (rng() % 9) {
    case 0:
      return Value::null();
    case 1:
    case 2:
      return F(kNaN);
    case 3:
      return I(static_cast<int64_t>(rng() % 7) - 3);
    case 4:
      return F(static_cast<double>(static_cast<int64_t>(rng() % 13) - 6) / 2.0);
    case 5:
      return F((rng() & 1) ? -0.0 : kInf);
    case 6:
      // Lengths 0 to 2 of one repeated letter, so empty values, duplicates and prefixes recur.
      return T(std::string(rng() % 3, static_cast<char>('a' + rng() % 2)));
    case 7:
      return Value::blob(std::vector<uint8_t>(rng() % 3, static_cast<uint8_t>(rng() % 2)));
    default:
      return I((rng() & 1) ? INT64_MAX : INT64_MIN);
  }
}

// The axioms of a strict weak order, checked exhaustively on random sets
// full of NaNs, numbers that tie across Int and Float, and every kind.
TEST(Compare, SortOrderIsAStrictWeakOrderWithNaNs) {
  std::mt19937_64 rng(99);
  auto less = [](const Value& a, const Value& b) { return exec::compare_sorted(a, b) == Ordering::Less; };
  // Two values that are not less in either direction count as equivalent.
  auto equiv = [&](const Value& a, const Value& b) { return !less(a, b) && !less(b, a); };
  for (int round = 0; round < 20; ++round) {
    std::vector<Value> v;
    for (int i = 0; i < 40; ++i) v.push_back(random_value(rng));
    for (const Value& a : v) {
      // Irreflexivity. The next check is asymmetry; the loop over c checks transitivity of less
      // and of equivalence. std::stable_sort and std::map need all four.
      ASSERT_FALSE(less(a, a)) << a.debug();
      for (const Value& b : v) {
        ASSERT_FALSE(less(a, b) && less(b, a)) << a.debug() << " " << b.debug();
        // Any pair without a NaN keeps the dialect's order.
        bool nan = (a.is_float() && std::isnan(a.as_float())) || (b.is_float() && std::isnan(b.as_float()));
        // Within one sort class and without NaN, compare_sorted must agree with compare_values.
        if (!nan && eval::sort_class(a) == eval::sort_class(b)) {
          ASSERT_EQ(exec::compare_sorted(a, b), eval::compare_values(a, b));
        }
        for (const Value& c : v) {
          if (less(a, b) && less(b, c)) {
            ASSERT_TRUE(less(a, c));
          }
          if (equiv(a, b) && equiv(b, c)) {
            ASSERT_TRUE(equiv(a, c));
          }
        }
      }
    }
    // And the library's sorts and ordered containers accept it.
    std::vector<Value> sorted = v;
    std::stable_sort(sorted.begin(), sorted.end(), exec::ValueLess());
    ASSERT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), exec::ValueLess()));
    // Equal keys merge into one map entry, so the counts summing to 40 show every value was
    // counted exactly once.
    std::map<IndexKey, int, exec::IndexKeyLess> index;
    for (const Value& x : v) index[exec::sort_key_of(x)]++;
    int total = 0;
    for (auto& [k, n] : index) total += n;
    EXPECT_EQ(total, 40);
  }
}

TEST(Compare, OrderedIndexKeys) {
  std::map<IndexKey, int, exec::IndexKeyLess> index;
  index[exec::sort_key_of(I(1))] = 1;
  // The count finds the key inserted for Int 1.
  EXPECT_EQ(index.count(exec::sort_key_of(F(1.0))), 1u);  // Int 1 and Float 1.0: one key
  index[exec::sort_key_of(F(kNaN))] = 2;
  // -NaN lands on NaN's key and overwrites its value, so 2 is missing from the expected order.
  index[exec::sort_key_of(F(-kNaN))] = 3;  // every NaN is one key
  index[exec::sort_key_of(T("1"))] = 4;
  index[exec::sort_key_of(Value::null())] = 5;
  index[exec::sort_key_of(Value::blob({1}))] = 6;
  index[exec::sort_key_of(F(-kInf))] = 7;
  std::vector<int> order;
  for (auto& [k, v] : index) order.push_back(v);
  // NULL, NaN, -infinity, the number 1, text, then blob: the same class order as compare_sorted.
  EXPECT_EQ(order, (std::vector<int>{5, 3, 7, 1, 4, 6}));
  EXPECT_EQ(exec::sort_key_of(T("x")).sort_class, 2);
  EXPECT_EQ(exec::sort_key_of(F(2.5)).key, F(2.5));
}

TEST(Compare, OrderKeys) {
  // desc and dt are passed unchanged to both sort_key calls.
  auto cmp = [](Value a, Value b, bool desc, bool dt) {
    return exec::compare_order_keys(exec::sort_key(a, desc, dt), exec::sort_key(b, desc, dt));
  };
  // With dt set, a space or a 'T' separator gives the same key, and a +01 offset is removed before
  // comparing; with dt clear, the raw text decides, and ' ' sorts before 'T'.
  EXPECT_EQ(cmp(T("2024-01-02 03:04:05"), T("2024-01-02T03:04:05"), false, true), Ordering::Equal);
  EXPECT_EQ(cmp(T("2024-01-02 03:04:05"), T("2024-01-02T03:04:05"), false, false), Ordering::Less);
  EXPECT_EQ(cmp(T("2024-01-02 04:04:05+01"), T("2024-01-02 03:04:05"), false, true), Ordering::Equal);
  // Text that does not parse takes class 0. It sorts before valid dates ascending and after them
  // when desc is set.
  EXPECT_EQ(exec::sort_key(T("garbage"), false, true).sort_class, 0);
  EXPECT_EQ(cmp(T("garbage"), T("1999-01-01"), false, true), Ordering::Less);
  EXPECT_EQ(cmp(T("garbage"), T("1999-01-01"), true, true), Ordering::Greater);
  EXPECT_EQ(cmp(Value::null(), I(1), false, false), Ordering::Less);
  // desc reverses NULL's place as well as the order of numbers.
  EXPECT_EQ(cmp(Value::null(), I(1), true, false), Ordering::Greater);
  EXPECT_EQ(cmp(I(2), F(1.5), true, false), Ordering::Less);
  EXPECT_EQ(cmp(I(2), T("1"), false, false), Ordering::Less);
  EXPECT_EQ(cmp(T("a"), Value::blob({}), false, false), Ordering::Less);
  // In ORDER BY keys, NaN sorts below even INT64_MIN.
  EXPECT_EQ(cmp(F(kNaN), I(INT64_MIN), false, false), Ordering::Less);
}

TEST(Compare, OperatorsOnValues) {
  using eval::compare;
  // A NULL operand gives Unknown, and so do '~' and 'LIKE' here.
  EXPECT_EQ(compare("=", I(1), Value::null()), Truth::Unknown);
  EXPECT_EQ(compare("~", I(1), I(1)), Truth::Unknown);
  EXPECT_EQ(compare("LIKE", I(1), I(1)), Truth::Unknown);
  // Text past INT64_MAX is not turned into a number, so = fails while > holds. The text of
  // INT64_MIN itself does convert and matches.
  EXPECT_EQ(compare("=", T("9223372036854775808"), I(INT64_MAX)), Truth::False);  // stays text
  EXPECT_EQ(compare(">", T("9223372036854775808"), I(INT64_MAX)), Truth::True);
  EXPECT_EQ(compare("=", T("-9223372036854775808"), I(INT64_MIN)), Truth::True);
  // Text against a Float is read as a number when it parses: '.5', '5.', a signed 'INFINITY' and
  // 'nan'. '1e', which has no exponent digits, stays text and is unequal.
  EXPECT_EQ(compare("=", F(0.5), T(".5")), Truth::True);
  EXPECT_EQ(compare("=", F(5.0), T("5.")), Truth::True);
  EXPECT_EQ(compare("=", F(kInf), T("-INFINITY")), Truth::False);
  EXPECT_EQ(compare("=", F(-kInf), T("-INFINITY")), Truth::True);
  EXPECT_EQ(compare("=", F(1.0), T("1e")), Truth::False);
  EXPECT_EQ(compare("=", F(kNaN), T("nan")), Truth::True);
  // Text never equals a blob with the same bytes; it sorts before it.
  EXPECT_EQ(compare("=", T("1"), Value::blob({'1'})), Truth::False);
  EXPECT_EQ(compare("<", T("1"), Value::blob({'1'})), Truth::True);
}

}  // namespace
}  // namespace vmn::engine
