// COUNT(*), SUM, MIN and MAX.
#include "exec/aggregate.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vmn::engine::exec {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional "+" or "-", then decimal digits only, within 64 bits.
std::optional<int64_t> parse_int_text(std::string_view s) {
  // from_chars does not accept a leading '+', so it is stripped here; the next check rejects empty
  // text, leading spaces and a lone "-".
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || !(is_digit(s[0]) || (s[0] == '-' && s.size() > 1 && is_digit(s[1])))) {
    return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow and trailing characters fail, so "1.5" or "99999999999999999999" fall through to
  // parse_float_text in SumState::add.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only a is folded, so b must already be lowercase; the callers pass lowercase literals.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Optional sign, then digits with an optional point and fraction (at least
// one digit) and an optional exponent; or inf, infinity, nan in any case.
std::optional<double> parse_float_text(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (iequals(s, "inf") || iequals(s, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (iequals(s, "nan")) return negative ? -std::nan("") : std::nan("");
  size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // At least one digit is needed before the exponent, so "." and "e5" are rejected.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t k = j;
    while (k < s.size() && is_digit(s[k])) ++k;
    // An exponent needs digits: "1e" and "1e+" are rejected.
    if (k == j) return std::nullopt;
    i = k;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // The nearest double: infinity, or zero or a subnormal.
    v = std::strtod(std::string(s).c_str(), nullptr);
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  // The sign removed at the start is applied only here, after from_chars has read the unsigned
  // text.
  return negative ? -v : v;
}

}  // namespace

void SumState::to_float_mode() {
  float_mode_ = true;
  // The conversion may round; for example, int_sum_ = 2^53+1 gives sum_ = 2^53, and comp_ below
  // holds the 1.
  sum_ = static_cast<double>(int_sum_);
  // The part of the integer sum the double could not hold, so that the
  // float sum starts from the exact value.
  comp_ = static_cast<double>(static_cast<__int128>(int_sum_) - static_cast<__int128>(sum_));
}

void SumState::add_float(double x) {
  if (!float_mode_) to_float_mode();
  double t = sum_ + x;
  // Once the sum is infinite or NaN the correction means nothing (it would
  // turn an infinite sum into NaN).
  if (std::isfinite(t)) {
    // This is Neumaier's form: the low bits of whichever operand has the smaller magnitude, lost
    // in t, are added to comp_.
    if (std::fabs(sum_) >= std::fabs(x)) {
      comp_ += (sum_ - t) + x;
    } else {
      comp_ += (x - t) + sum_;
    }
  }
  sum_ = t;
}

void SumState::add_int(int64_t i) {
  if (!float_mode_) {
    int64_t r;
    // Integers stay exact while the 64-bit sum does not overflow; INT64_MAX plus 1 switches to
    // float mode here.
    if (!__builtin_add_overflow(int_sum_, i, &r)) {
      int_sum_ = r;
      return;
    }
    to_float_mode();
  }
  // A large integer is split into its nearest double plus the exact remainder, so that neither
  // part's bits are lost.
  double hi = static_cast<double>(i);
  add_float(hi);
  double lo = static_cast<double>(static_cast<__int128>(i) - static_cast<__int128>(hi));
  if (lo != 0.0) add_float(lo);
}

void SumState::add(const Value* v) {
  if (!v || v->is_null()) return;
  // seen_ is set for any non-null value, so a SUM over text 'abc' gives 0 rather than Null.
  seen_ = true;
  switch (v->kind()) {
    case Value::Kind::Int:
      add_int(v->as_int());
      break;
    case Value::Kind::Float:
      add_float(v->as_float());
      break;
    case Value::Kind::Text:
      if (auto i = parse_int_text(v->as_text())) {
        add_int(*i);
      } else if (auto f = parse_float_text(v->as_text())) {
        add_float(*f);
      } else {
        // Text that is not a number adds 0 and, by itself, keeps integer mode.
        add_int(0);
      }
      break;
    default:
      add_int(0);
      break;
  }
}

Value SumState::result() const {
  if (!seen_) return Value();
  // The compensation is folded in only at the end, with a single rounding.
  if (float_mode_) return Value::real(sum_ + comp_);
  return Value::integer(int_sum_);
}

void ExtremeState::add(const Value* v) {
  if (!v || v->is_null()) return;
  // A Null best_ means nothing has been taken yet, since Nulls never reach this point.
  if (best_.is_null()) {
    best_ = *v;
    return;
  }
  // Values of different sort classes order by class alone, and only values of the same class are
  // compared.
  uint8_t cv = eval::sort_class(*v), cb = eval::sort_class(best_);
  Ordering o = cv != cb ? (cv < cb ? Ordering::Less : Ordering::Greater)
                        : eval::compare_for_sort(*v, best_);
  // A tie leaves best_ unchanged, so the first of several equal keys wins.
  if (o == (want_max_ ? Ordering::Greater : Ordering::Less)) best_ = *v;
}

void Aggregator::add(const Value* column_value) {
  // Every call counts, including Null or missing values, which gives COUNT(*) semantics.
  ++count_;
  if (func_ == "sum") {
    sum_.add(column_value);
  } else if (func_ == "min" || func_ == "max") {
    extreme_.add(column_value);
  }
}

std::string aggregate_name(std::string_view func, const std::optional<std::string>& column,
                           const std::optional<std::string>& alias) {
  std::string col = column.value_or("");
  if (func == "sum") return "SUM(" + col + ")";
  if (func == "min") return "MIN(" + col + ")";
  if (func == "max") return "MAX(" + col + ")";
  // Only COUNT honours the alias; a missing column gives, for example, "SUM()".
  return alias.value_or("COUNT(*)");
}

QueryResult Aggregator::finish(const std::optional<std::string>& column,
                               std::optional<int64_t> limit,
                               const std::optional<std::string>& alias) const {
  QueryResult result;
  std::string name = aggregate_name(func_, column, alias);
  result.columns = {name};
  // LIMIT 0 still returns the column name, but no row.
  if (limit && *limit == 0) return result;
  Value v;
  if (func_ == "count") {
    v = Value::integer(count_);
  } else if (func_ == "sum") {
    v = sum_.result();
  } else if (func_ == "min" || func_ == "max") {
    v = extreme_.result();
  }
  result.rows.push_back(NamedRow{{std::move(name), std::move(v)}});
  return result;
}

QueryResult aggregate(std::string_view func, const std::optional<std::string>& column,
                      const std::vector<RowMap>& rows, std::optional<int64_t> limit,
                      const std::optional<std::string>& alias) {
  Aggregator agg{std::string(func)};
  for (const RowMap& row : rows) {
    // COUNT never looks the column up; for SUM, a name absent from every row gives nullptr each
    // time, and so a Null result.
    agg.add(column && func != "count" ? eval::row_lookup(row, *column) : nullptr);
  }
  return agg.finish(column, limit, alias);
}

}  // namespace vmn::engine::exec
