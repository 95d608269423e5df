// The datetime function: canonical "YYYY-MM-DD HH:MM:SS" texts in UTC on the
// proleptic Gregorian calendar, without leap seconds. Nothing here fails: a
// text that is not a date and time gives Null.
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "vmn/engine/catalog/affinity.hpp"
#include "vmn/engine/eval/eval.hpp"
#include "vmn/engine/parse/lexer.hpp"

namespace vmn::engine::eval {

namespace {

// Broken-down time that parse_civil and format_datetime produce and canonical prints. A parsed
// year is never negative, but format_datetime can yield negative years.
struct Civil {
  int64_t year;
  int64_t month;  // 1..12
  int64_t day;    // 1..31 (not checked against the month when parsed)
  int64_t hour, minute, second;
};

std::string canonical(const Civil& c) {
  char buf[64];
  // %04 pads to at least four characters, sign included, and never truncates. Year -1 prints as
  // "-001", and a five-digit year prints in full.
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02" PRId64 "-%02" PRId64 " %02" PRId64
                                 ":%02" PRId64 ":%02" PRId64,
                c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// Length of the UTF-8 sequence at `s[i]` when it is one of the code points
// with the Unicode White_Space property, else 0.
size_t white_space_at(std::string_view s, size_t i) {
  // Bytes past s[i] are read only after `left` shows they exist. Callers keep i below s.size().
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t left = s.size() - i;
  unsigned c0 = b(0);
  // Space, or TAB through CR.
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0d)) return 1;
  // U+0085 and U+00A0, two bytes each.
  if (c0 == 0xc2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (left < 3) return 0;
  unsigned c1 = b(1), c2 = b(2);
  if (c0 == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;  // U+1680
  if (c0 == 0xe2 && c1 == 0x80 &&
      (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;  // U+2000..200A, 2028, 2029, 202F
  if (c0 == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                  // U+205F
  if (c0 == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                  // U+3000
  return 0;
}

std::string_view trim_white(std::string_view s) {
  while (!s.empty()) {
    size_t n = white_space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // From the end: every White_Space sequence ends in a byte that no other
  // sequence of it ends in, so try the lengths 1 to 3 backwards.
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      // The length must match exactly, so a sequence that merely begins inside the last n bytes
      // does not count.
      if (white_space_at(s, s.size() - n) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
  }
  return s;
}

// Matches "now" in any ASCII case, with White_Space around it allowed, e.g. " Now ".
bool is_now(std::string_view s) { return ascii_upper(trim_white(s)) == "NOW"; }

// One or more ASCII digits after an optional "+", at most `max`.
std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    // v*10+d fits under max exactly when v <= (max-d)/10. With max 100, v=10 and d=1: (100-1)/10
    // is 9 and 10 > 9, so the value is refused since 101 would exceed 100.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Empty pieces are kept: "1--2" gives "1", "", "2", and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(from, i - from));
      from = i + 1;
    }
  }
  return out;
}

bool is_separator(char c) { return c == ' ' || c == 'T' || c == 't'; }

// Gregorian rule: every fourth year is a leap year, except centuries not divisible by 400.
bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t month_length(int64_t y, int64_t m) {
  static constexpr int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12. Every caller keeps it in that range.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Adds `days` (a few at most) by walking months; false when the year leaves
// the 64-bit range.
bool carry_days(Civil& c, int64_t days) {
  c.day += days;
  // A day below 1 borrows the length of the previous month, stepping the year back from January.
  while (c.day < 1) {
    if (c.month == 1) {
      if (c.year == INT64_MIN) return false;
      --c.year;
      c.month = 12;
    } else {
      --c.month;
    }
    c.day += month_length(c.year, c.month);
  }
  // A day past the month's end carries into the next month, stepping the year on from December.
  while (c.day > month_length(c.year, c.month)) {
    c.day -= month_length(c.year, c.month);
    if (c.month == 12) {
      if (c.year == INT64_MAX) return false;
      ++c.year;
      c.month = 1;
    } else {
      ++c.month;
    }
  }
  return true;
}

// "+hh", "+hhmm", "+hh:mm" and the like, at the end of the text after the
// date-time separator; removes it and gives the offset in minutes.
// nullopt: a malformed offset, so the whole text does not parse.
std::optional<int64_t> take_offset(std::string_view& s) {
  // s is non-empty here, since parse_civil checks it first. A trailing Z or z means UTC and is
  // removed.
  if (s.back() == 'Z' || s.back() == 'z') {
    s.remove_suffix(1);
    return 0;
  }
  size_t sep = 0;
  while (sep < s.size() && !is_separator(s[sep])) ++sep;
  // The sign is only looked for after the date-time separator, so the date's own '-' is never
  // taken as an offset. A text with no time part has offset 0.
  if (sep == s.size()) return 0;
  size_t sign = s.size();
  for (size_t i = s.size(); i-- > sep + 1;) {
    if (s[i] == '+' || s[i] == '-') {
      sign = i;
      break;
    }
  }
  if (sign == s.size()) return 0;
  std::string digits;
  // Every non-digit after the sign is dropped, so "+05:30" gives "0530", which is 330 minutes.
  // "+5" has one digit and refuses the whole text. Hours and minutes are not range-checked:
  // "+9999" is 99*60+99 minutes.
  for (char c : s.substr(sign + 1)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  int64_t hours = 0, minutes = 0;
  if (digits.size() == 2) {
    hours = (digits[0] - '0') * 10 + (digits[1] - '0');
  } else if (digits.size() == 4) {
    hours = (digits[0] - '0') * 10 + (digits[1] - '0');
    minutes = (digits[2] - '0') * 10 + (digits[3] - '0');
  } else {
    return std::nullopt;
  }
  int64_t offset = (s[sign] == '+' ? 1 : -1) * (hours * 60 + minutes);
  // Everything from the sign on is cut off, leaving only the date and time to parse.
  s = s.substr(0, sign);
  return offset;
}

// Order matters here. Trim first, then take the offset off the end, then split on the first
// separator into a date of three '-' pieces and an optional time. Last, shift to UTC.
std::optional<Civil> parse_civil(std::string_view text) {
  std::string_view s = trim_white(text);
  if (s.empty()) return std::nullopt;
  auto offset = take_offset(s);
  if (!offset) return std::nullopt;

  size_t sep = 0;
  while (sep < s.size() && !is_separator(s[sep])) ++sep;
  std::string_view date = s.substr(0, sep);
  std::string_view time = sep < s.size() ? s.substr(sep + 1) : std::string_view();

  auto pieces = split(date, '-');
  if (pieces.size() != 3) return std::nullopt;
  auto year = parse_unsigned(pieces[0], static_cast<uint64_t>(INT64_MAX));
  // The bounds of month and day only stop overflow in parse_unsigned. The real range check
  // follows.
  auto month = parse_unsigned(pieces[1], UINT32_MAX);
  auto day = parse_unsigned(pieces[2], UINT32_MAX);
  if (!year || !month || !day) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  Civil c{static_cast<int64_t>(*year), static_cast<int64_t>(*month), static_cast<int64_t>(*day),
          0, 0, 0};

  if (!time.empty()) {
    // Fractional seconds are dropped: "10:20:30.5" keeps 30 seconds.
    time = time.substr(0, time.find('.'));
    auto parts = split(time, ':');
    // Seconds are optional and default to 0.
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
    auto h = parse_unsigned(parts[0], UINT32_MAX);
    auto m = parse_unsigned(parts[1], UINT32_MAX);
    auto sec = parts.size() == 3 ? parse_unsigned(parts[2], UINT32_MAX) : std::optional<uint64_t>(0);
    if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
    c.hour = static_cast<int64_t>(*h);
    c.minute = static_cast<int64_t>(*m);
    c.second = static_cast<int64_t>(*sec);
  }

  if (*offset != 0) {
    // Subtracting the offset gives UTC. Take hour 1, minute 0, offset +120: total is -60, so days
    // is 0 and the remainder is -60. The remainder is then raised to 1380 with days -1, giving
    // 23:00 on the day before.
    int64_t total = c.hour * 60 + c.minute - *offset;
    int64_t days = total / 1440;
    total %= 1440;
    if (total < 0) {
      total += 1440;
      --days;
    }
    c.hour = total / 60;
    c.minute = total % 60;
    if (!carry_days(c, days)) return std::nullopt;
  }
  return c;
}

// Floor division for a positive divisor.
int64_t floor_div(int64_t a, int64_t b) {
  // C++ division truncates toward zero, so a negative remainder means the quotient needs one less.
  // For -1/146097: q is 0, the remainder is -1, and the result is -1.
  int64_t q = a / b;
  return (a % b < 0) ? q - 1 : q;
}

}  // namespace

std::string format_datetime(int64_t seconds) {
  // Quotient and remainder separately: days * 86400 would overflow for
  // seconds near INT64_MIN.
  int64_t days = seconds / 86400;
  int64_t sod = seconds % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  // Counts days from the start of a 400-year cycle whose years begin in March, so each leap day
  // falls at a year's end. era is the cycle and doe the day within it; for 0 seconds, era is 4 and
  // doe is 135080.
  int64_t z = days + 719468;
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;
  // Year within the cycle, 0 to 399. The three divisions remove the leap days counted so far; for
  // doe 135080 this gives 369.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0, so mp 10 and 11 are January and February.
  int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  // January and February fall in the cycle year that began the previous March, so they count
  // toward the next civil year.
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = sod / 3600;
  c.minute = sod % 3600 / 60;
  c.second = sod % 60;
  return canonical(c);
}

std::optional<std::string> parse_datetime(std::string_view text) {
  auto c = parse_civil(text);
  if (!c) return std::nullopt;
  return canonical(*c);
}

int64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock before 1970 is clamped to 0.
  return s < 0 ? 0 : s;
}

Value datetime(const Value& v) {
  std::optional<std::string> text;
  switch (v.kind()) {
    case Value::Kind::Text:
      if (is_now(v.as_text())) return Value::text(format_datetime(now_seconds()));
      text = parse_datetime(v.as_text());
      break;
    // Numbers go through their text form. An integer such as 20 has no '-' pieces and so gives
    // Null.
    case Value::Kind::Int:
      text = parse_datetime(std::to_string(v.as_int()));
      break;
    case Value::Kind::Float:
      text = parse_datetime(catalog::real_to_text(v.as_float()));
      break;
    default:
      break;
  }
  return text ? Value::text(std::move(*text)) : Value::null();
}

namespace {

// The value read as seconds since 1970 for 'unixepoch'.
std::optional<int64_t> epoch_seconds(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
      return v.as_int();
    case Value::Kind::Float: {
      double f = v.as_float();
      // NaN reads as 0, and floats beyond the int64 range clamp to its ends.
      if (std::isnan(f)) return 0;
      if (f <= -9223372036854775808.0) return INT64_MIN;
      if (f >= 9223372036854775808.0) return INT64_MAX;
      return static_cast<int64_t>(f);
    }
    case Value::Kind::Text:
      // Text counts only when it reads as an integer after White_Space is trimmed.
      return catalog::parse_integer_text(trim_white(v.as_text()));
    default:
      return std::nullopt;
  }
}

}  // namespace

// Modifiers are applied in order, and any empty or unknown one makes the result Null. unixepoch
// re-reads the original v every time, ignoring earlier modifiers. localtime and utc shift nothing
// and only turn a text v into canonical form if nothing has done so yet.
Value datetime_modified(const Value& v, std::span<const std::string> modifiers) {
  std::optional<std::string> current;
  if (v.is_text() && is_now(v.as_text())) current = format_datetime(now_seconds());
  for (const std::string& raw : modifiers) {
    std::string_view m = trim_white(raw);
    if (m.empty()) return Value::null();
    std::string lower(m);
    for (char& ch : lower) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    if (lower == "unixepoch") {
      auto secs = epoch_seconds(v);
      current = secs ? std::optional<std::string>(format_datetime(*secs)) : std::nullopt;
    } else if (lower == "localtime" || lower == "utc") {
      if (!current && v.is_text()) {
        Value d = datetime(v);
        if (d.is_text()) current = std::move(d.as_text());
      }
    } else {
      return Value::null();
    }
  }
  // With no modifier that set a result, the value falls back to plain datetime.
  if (current) return Value::text(std::move(*current));
  return datetime(v);
}

}  // namespace vmn::engine::eval
