/*
 * Turns the driver's text into values. parse_params splits a parameter line into positional and
 * :name=value entries, each read by take_value as quoted text, an x'..' blob or a bare word.
 * unescape expands the backslash escapes of statement text. Each failure becomes a short message
 * in the unexpected branch, which the driver prints as a script error.
 */
#include "script_values.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace vmn::engine::tools {

namespace {

// Only spaces and tabs are trimmed, from both ends.
std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// -1 marks a character that is not a hex digit; callers reject it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One value at the start of `s`; advances past it.
std::expected<Value, std::string> take_value(std::string_view& s) {
  s = strip(s);
  if (s.empty()) return std::unexpected("missing value");
  // Text runs to the first single quote that is not doubled: 'it''s' gives it's, and s is left
  // just after the closing quote.
  if (s.front() == '\'') {
    std::string text;
    size_t i = 1;
    for (;; ++i) {
      if (i >= s.size()) return std::unexpected("unterminated text");
      if (s[i] == '\'') {
        if (i + 1 < s.size() && s[i + 1] == '\'') {
          text += '\'';
          ++i;
          continue;
        }
        break;
      }
      text += s[i];
    }
    s.remove_prefix(i + 1);
    return Value::text(std::move(text));
  }
  // x'00ff' gives the two bytes 0x00 and 0xff. Digits, in either case, must come in pairs.
  if ((s.front() == 'x' || s.front() == 'X') && s.size() > 1 && s[1] == '\'') {
    size_t end = s.find('\'', 2);
    if (end == std::string_view::npos) return std::unexpected("unterminated blob");
    std::string_view hex = s.substr(2, end - 2);
    if (hex.size() % 2) return std::unexpected("odd blob digits");
    vmn::store::Bytes bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
      int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
      if (hi < 0 || lo < 0) return std::unexpected("bad blob digit");
      bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    s.remove_prefix(end + 1);
    return Value::blob(std::move(bytes));
  }
  // A bare word runs to the next comma or the end, trimmed; the comma stays in s for parse_params
  // to consume.
  size_t end = s.find(',');
  std::string_view word = strip(s.substr(0, end));
  s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  if (word == "NULL") return Value::null();
  if (word == "NaN") return Value::real(std::numeric_limits<double>::quiet_NaN());
  if (word == "inf") return Value::real(std::numeric_limits<double>::infinity());
  if (word == "-inf") return Value::real(-std::numeric_limits<double>::infinity());
  // The special words are matched first because none contains '.', 'e' or 'E', and the whole-word
  // int64 parse would reject them. So 9223372036854775807 is an integer and one more is a bad
  // value, while 1e3 takes the double branch and gives 1000.0.
  if (word.find_first_of(".eE") == std::string_view::npos) {
    int64_t v;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec == std::errc() && p == word.data() + word.size()) return Value::integer(v);
  } else {
    double v;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec == std::errc() && p == word.data() + word.size()) return Value::real(v);
  }
  return std::unexpected("bad value '" + std::string(word) + "'");
}

}  // namespace

// An empty line engages an empty named map, while "[]" leaves named unset, so the two spell
// different empty calls. Entries are otherwise read left to right, positional and named in any
// mix. A repeated name keeps its last value, and a trailing comma fails with "missing value".
std::expected<ParamLine, std::string> parse_params(std::string_view line) {
  ParamLine out;
  std::string_view s = strip(line);
  if (s.empty()) {
    out.named.emplace();
    return out;
  }
  if (s == "[]") return out;
  while (true) {
    s = strip(s);
    if (!s.empty() && s.front() == ':') {
      size_t eq = s.find('=');
      if (eq == std::string_view::npos) return std::unexpected("named value without '='");
      // The name is the trimmed text between ':' and the first '='.
      std::string name(strip(s.substr(1, eq - 1)));
      s.remove_prefix(eq + 1);
      auto v = take_value(s);
      if (!v) return std::unexpected(v.error());
      if (!out.named) out.named.emplace();
      (*out.named)[name] = std::move(*v);
    } else {
      auto v = take_value(s);
      if (!v) return std::unexpected(v.error());
      out.positional.push_back(std::move(*v));
    }
    s = strip(s);
    if (s.empty()) return out;
    // For example, "'a' 'b'" fails here, since text after a closed quote must be a comma.
    if (s.front() != ',') return std::unexpected("expected ',' between values");
    s.remove_prefix(1);
  }
}

std::expected<std::string, std::string> unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A backslash always takes the next character as its escape. \x needs exactly two hex digits
    // and gives one byte, so \x41 gives A and \x4 fails.
    if (++i >= text.size()) return std::unexpected("dangling backslash");
    switch (text[i]) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::unexpected("bad \\x escape");
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: return std::unexpected("unknown escape");
    }
  }
  return out;
}

}  // namespace vmn::engine::tools
