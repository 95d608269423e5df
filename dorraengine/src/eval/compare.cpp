// Value ordering, SQL comparison operators and the sort keys built on them.
#include <cmath>
#include <cstring>

#include "vmn/engine/catalog/affinity.hpp"
#include "vmn/engine/eval/eval.hpp"

namespace vmn::engine {

namespace {

using Kind = Value::Kind;

// Needs only operator<, so two values where neither is less than the other count as Equal.
template <class T>
Ordering order_of(const T& a, const T& b) {
  if (a < b) return Ordering::Less;
  if (b < a) return Ordering::Greater;
  return Ordering::Equal;
}

// Lexicographic byte order: memcmp over the common prefix, then the shorter sequence first, so
// "ab" sorts before "abc". memcmp is skipped for n of 0, where data() of an empty sequence may be
// null.
template <class Bytes>
Ordering bytes_order(const Bytes& a, const Bytes& b) {
  size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c < 0) return Ordering::Less;
    if (c > 0) return Ordering::Greater;
  }
  return order_of(a.size(), b.size());
}

bool is_nan_value(const Value& v) { return v.is_float() && std::isnan(v.as_float()); }

// Applies the number-versus-text coercion to the pair: the text side becomes
// a number when it reads as one in the syntax of the number's kind.
void coerce_pair(Value& a, Value& b) {
  // Only the text side is ever replaced, and only when the catalog parser for the number's kind
  // accepts it. Otherwise it stays text and later sorts by class, above every number.
  auto coerce = [](const Value& num, Value& txt) {
    if (!txt.is_text()) return;
    if (num.is_int()) {
      if (auto i = catalog::parse_integer_text(txt.as_text())) txt = Value::integer(*i);
    } else if (num.is_float()) {
      if (auto f = catalog::parse_float_text(txt.as_text())) txt = Value::real(*f);
    }
  };
  if (a.is_text() && (b.is_int() || b.is_float())) {
    coerce(b, a);
  } else if (b.is_text() && (a.is_int() || a.is_float())) {
    coerce(a, b);
  }
}

// Values of different sort classes order by class alone (Null, then numbers, then text, then
// blob), so `within` only ever sees a same-class pair.
Ordering class_then(const Value& a, const Value& b, Ordering (*within)(const Value&, const Value&)) {
  uint8_t ca = eval::sort_class(a), cb = eval::sort_class(b);
  if (ca != cb) return order_of(ca, cb);
  return within(a, b);
}

}  // namespace

namespace eval {

Ordering float_order(double a, double b) {
  if (a < b) return Ordering::Less;
  if (a > b) return Ordering::Greater;
  // Every comparison with NaN is false, so both tests fail and NaN is Equal to anything.
  return Ordering::Equal;  // equal, or a NaN on either side
}

// Exact order of an integer against a float: no rounding of either side.
Ordering int_float_order(int64_t i, double f) {
  if (std::isnan(f)) return Ordering::Equal;
  // -2^63 itself is exactly INT64_MIN and falls through to truncation. Only values below it are
  // under every integer.
  if (f < -9223372036854775808.0) return Ordering::Greater;
  // 2^63 is one past INT64_MAX, so f at or above it exceeds every int64.
  if (f >= 9223372036854775808.0) return Ordering::Less;
  // |f| < 2^63, so its truncation fits and is exact as a double.
  auto t = static_cast<int64_t>(f);
  // Different truncations decide at once; for i=3, f=2.5, t is 2, so the result is Greater. With
  // equal truncations the fraction decides: for i=-2, f=-2.5, t is -2 and f < -2.0, so the result
  // is Greater.
  if (i != t) return order_of(i, t);
  if (f > static_cast<double>(t)) return Ordering::Less;
  if (f < static_cast<double>(t)) return Ordering::Greater;
  return Ordering::Equal;
}

uint8_t sort_class(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return 0;
    // Int and Float share class 1, so mixed numbers order by value and not by kind.
    case Kind::Int:
    case Kind::Float:
      return 1;
    case Kind::Text:
      return 2;
    case Kind::Blob:
      return 3;
  }
  return 0;
}

// Null and any pair of kinds not handled below give Equal. Callers that need a cross-kind order
// first compare sort classes, as class_then and the key comparisons do.
Ordering compare_values(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Kind::Int:
      if (b.is_int()) return order_of(a.as_int(), b.as_int());
      if (b.is_float()) return int_float_order(a.as_int(), b.as_float());
      break;
    case Kind::Float:
      if (b.is_float()) return float_order(a.as_float(), b.as_float());
      if (b.is_int()) return reversed(int_float_order(b.as_int(), a.as_float()));
      break;
    case Kind::Text:
      if (b.is_text()) return bytes_order(a.as_text(), b.as_text());
      break;
    case Kind::Blob:
      if (b.is_blob()) return bytes_order(a.as_blob(), b.as_blob());
      break;
    case Kind::Null:
      break;
  }
  return Ordering::Equal;
}

// NaN is placed below every other number and equal to another NaN. Plain compare_values would call
// it equal to everything, which gives a sort no consistent order.
Ordering compare_for_sort(const Value& a, const Value& b) {
  bool na = is_nan_value(a), nb = is_nan_value(b);
  if ((na || nb) && sort_class(a) == 1 && sort_class(b) == 1) {
    if (na && nb) return Ordering::Equal;
    return na ? Ordering::Less : Ordering::Greater;
  }
  return compare_values(a, b);
}

// A Null on either side, or an operator text not listed below, gives Unknown.
Truth compare(std::string_view op, const Value& a_in, const Value& b_in) {
  if (a_in.is_null() || b_in.is_null()) return Truth::Unknown;
  // Copies only when a coercion may change a side.
  const Value* a = &a_in;
  const Value* b = &b_in;
  Value ca, cb;
  bool mixed = (a->is_text() && (b->is_int() || b->is_float())) ||
               (b->is_text() && (a->is_int() || a->is_float()));
  if (mixed) {
    ca = a_in;
    cb = b_in;
    coerce_pair(ca, cb);
    a = &ca;
    b = &cb;
  }
  // After coercion, text that did not read as a number still differs in class. So 5 < 'abc' is
  // True.
  Ordering o = class_then(*a, *b, &compare_values);
  auto t = [](bool x) { return x ? Truth::True : Truth::False; };
  if (op == "=" || op == "==") return t(o == Ordering::Equal);
  if (op == "!=" || op == "<>") return t(o != Ordering::Equal);
  if (op == "<") return t(o == Ordering::Less);
  if (op == "<=") return t(o != Ordering::Greater);
  if (op == ">") return t(o == Ordering::Greater);
  if (op == ">=") return t(o != Ordering::Less);
  return Truth::Unknown;
}

}  // namespace eval

namespace exec {

IndexKey sort_key_of(const Value& v) { return IndexKey{eval::sort_class(v), v}; }

Ordering compare_index_keys(const IndexKey& a, const IndexKey& b) {
  if (a.sort_class != b.sort_class) return order_of(a.sort_class, b.sort_class);
  return eval::compare_for_sort(a.key, b.key);
}

// With through_datetime the class is taken from the converted value. A text that is not a date
// becomes Null and sorts first.
OrderKey sort_key(const Value& v, bool descending, bool through_datetime) {
  Value value = through_datetime ? eval::datetime(v) : v;
  uint8_t cls = eval::sort_class(value);
  return OrderKey{cls, std::move(value), descending};
}

Ordering compare_order_keys(const OrderKey& a, const OrderKey& b) {
  Ordering o = a.sort_class != b.sort_class ? order_of(a.sort_class, b.sort_class)
                                            : eval::compare_for_sort(a.value, b.value);
  // Reversing the whole result, class included, puts Nulls last in a descending key.
  return a.descending ? reversed(o) : o;
}

// Gives the same order as compare_order_keys on ascending keys, without building the keys.
Ordering compare_sorted(const Value& a, const Value& b) {
  return class_then(a, b, &eval::compare_for_sort);
}

}  // namespace exec
}  // namespace vmn::engine
