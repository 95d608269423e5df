#include "vmn/engine/catalog/affinity.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "vmn/engine/parse/lexer.hpp"

namespace vmn::engine::catalog {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kAliases = {{
    {"INTEGER", "INTEGER"}, {"INT", "INTEGER"},    {"REAL", "REAL"},       {"FLOAT", "REAL"},
    {"DOUBLE", "REAL"},     {"BLOB", "BLOB"},      {"NONE", "BLOB"},       {"NUMERIC", "NUMERIC"},
    {"DECIMAL", "NUMERIC"}, {"BOOLEAN", "NUMERIC"}, {"DATE", "NUMERIC"},   {"DATETIME", "NUMERIC"},
    {"TEXT", "TEXT"},       {"CHAR", "TEXT"},      {"CLOB", "TEXT"},       {"VARCHAR", "TEXT"},
}};

constexpr double kTwo63 = 9223372036854775808.0;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A finite float equal to its truncation becomes that integer; one outside the
// 64-bit range stays a float, since clamping it would store a different number.
std::optional<int64_t> whole_to_int(double f) {
  if (!std::isfinite(f) || std::trunc(f) != f) return std::nullopt;
  if (f >= kTwo63 || f < -kTwo63) return std::nullopt;
  return static_cast<int64_t>(f);
}

}  // namespace

std::string normalize_type_name(std::string_view declared) {
  std::string up = ascii_upper(declared);
  for (const auto& [alias, canonical] : kAliases) {
    if (up.find(alias) != std::string::npos) return std::string(canonical);
  }
  return "TEXT";
}

std::optional<int64_t> parse_integer_text(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
  }
  // Parse with the sign attached so that INT64_MIN is in range.
  std::string text = (neg ? "-" : "") + std::string(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float_text(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string up = ascii_upper(s);
  if (up == "INF" || up == "INFINITY") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (up == "NAN") return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [+-] digits], with digits on at least one side of "."
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  size_t mantissa_end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: decide by the decimal magnitude of the text.
    long long magnitude = 0;
    size_t k = 0;
    while (k < mantissa_end && (s[k] == '0' || s[k] == '.')) ++k;
    if (k == mantissa_end) {
      v = 0.0;  // all zeros cannot overflow
    } else {
      size_t point = s.substr(0, mantissa_end).find('.');
      if (point == std::string_view::npos) point = mantissa_end;
      magnitude = static_cast<long long>(point) - static_cast<long long>(k);
      if (mantissa_end < s.size()) {
        std::string_view e = s.substr(mantissa_end + 1);
        bool eneg = !e.empty() && e[0] == '-';
        if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
        long long ev = 0;
        for (char c : e) ev = ev > 100000000 ? ev : ev * 10 + (c - '0');
        magnitude += eneg ? -ev : ev;
      }
      v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
  } else if (ec != std::errc() || p != s.data() + s.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::string real_to_text(double v) {
  if (std::isnan(v)) return "0.0";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  // The shortest digits that read back as `v` come from the scientific form;
  // the fixed form would write the exact binary value of a large float
  // (1e23 as 99999999999999991611392), so the digits are laid out here, with
  // zeros for the rest of the magnitude.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "0.0";  // cannot happen: 24 characters at most
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (is_digit(c)) digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Digits before the point: the exponent plus one (none or negative for
  // magnitudes below 1).
  const long point = exponent + 1L;
  const auto n = static_cast<long>(digits.size());
  std::string out = sci.front() == '-' ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

Value apply_affinity(Value v, std::string_view type) {
  const bool integer = type == "INTEGER", numeric = type == "NUMERIC", real = type == "REAL",
             text = type == "TEXT";
  switch (v.kind()) {
    case Value::Kind::Int:
      if (real) return Value::real(static_cast<double>(v.as_int()));
      if (text) return Value::text(std::to_string(v.as_int()));
      return v;
    case Value::Kind::Float:
      if (integer || numeric) {
        if (auto i = whole_to_int(v.as_float())) return Value::integer(*i);
      }
      if (text) return Value::text(real_to_text(v.as_float()));
      return v;
    case Value::Kind::Text: {
      if (integer || numeric) {
        if (auto i = parse_integer_text(v.as_text())) return Value::integer(*i);
        if (auto f = parse_float_text(v.as_text())) {
          if (integer) {
            if (auto i = whole_to_int(*f)) return Value::integer(*i);
          }
          return Value::real(*f);
        }
        return v;
      }
      if (real) {
        if (auto f = parse_float_text(v.as_text())) return Value::real(*f);
      }
      return v;
    }
    default:
      return v;
  }
}

}  // namespace vmn::engine::catalog
