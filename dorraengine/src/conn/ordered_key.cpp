// Order of ordered-index keys: by sort class, then by value within the class.
//
// TEMPORARY stand-in for the executor's value order until the comparison
// module lands; it follows the same rules: numbers by exact value (an Int
// against a Float without rounding), every NaN equal to every other NaN and
// before all other numbers; texts and blobs by their bytes.
#include <cmath>
#include <cstring>

#include "vmn/engine/index_records.hpp"

namespace vmn::engine {

namespace {

// -1, 0, 1 for an Int against a Float that is not NaN.
int compare_int_float(int64_t i, double f) {
  if (f >= 9223372036854775808.0) return -1;
  if (f < -9223372036854775808.0) return 1;
  double t = std::trunc(f);
  int64_t fi = static_cast<int64_t>(t);
  if (i != fi) return i < fi ? -1 : 1;
  if (f > t) return -1;
  if (f < t) return 1;
  return 0;
}

int compare_numbers(const Value& a, const Value& b) {
  bool an = a.is_float() && std::isnan(a.as_float());
  bool bn = b.is_float() && std::isnan(b.as_float());
  if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
  if (a.is_int() && b.is_int()) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int();
  if (a.is_float() && b.is_float())
    return a.as_float() < b.as_float() ? -1 : a.as_float() > b.as_float();
  if (a.is_int()) return compare_int_float(a.as_int(), b.as_float());
  return -compare_int_float(b.as_int(), a.as_float());
}

template <class S>
int compare_bytes(const S& a, const S& b) {
  size_t n = std::min(a.size(), b.size());
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size();
}

}  // namespace

bool OrderedKeyLess::operator()(const OrderedKey& a, const OrderedKey& b) const {
  if (a.sort_class != b.sort_class) return a.sort_class < b.sort_class;
  const Value& x = a.value;
  const Value& y = b.value;
  switch (a.sort_class) {
    case 1:
      return compare_numbers(x, y) < 0;
    case 2:
      return compare_bytes(x.as_text(), y.as_text()) < 0;
    case 3:
      return compare_bytes(x.as_blob(), y.as_blob()) < 0;
    default:
      return false;
  }
}

}  // namespace vmn::engine
