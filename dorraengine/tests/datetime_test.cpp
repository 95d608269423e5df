// The datetime function: parsing, offsets and their day carries, modifiers,
// and the formatting of second counts over the whole 64-bit range.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "vmn/engine/eval/eval.hpp"

namespace vmn::engine::eval {
namespace {

// Wraps a string as a text Value; it builds both the inputs and the expected outputs below.
Value T(std::string v) { return Value::text(std::move(v)); }

// One input and the text datetime should give for it. A null want means the expected result is a
// Null value, not an empty string.
struct Case {
  Value in;
  const char* want;  // nullptr: Null
};

// Runs datetime on every case and does not stop at the first mismatch. Each failure prints the
// input and the actual result through debug.
void check_datetime(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Value got = datetime(c.in);
    Value want = c.want ? T(c.want) : Value::null();
    EXPECT_EQ(got, want) << c.in.debug() << " gave " << got.debug();
  }
}

// From these cases: one-digit fields are padded to two digits, and anything after a seconds point
// is dropped. The day is not checked against the month's length, so 2024-02-31 passes through.
// Years run up to 2^63 - 1 and are padded to four digits. Any input that is not text gives Null.
TEST(Datetime, Parsing) {
  check_datetime({
      {T("2024-03-07"), "2024-03-07 00:00:00"},
      {T("2024-3-7 9:5"), "2024-03-07 09:05:00"},
      {T(" 2024-03-07T09:05:01Z "), "2024-03-07 09:05:01"},
      {T("2024-03-07t09:05"), "2024-03-07 09:05:00"},
      {T("2024-03-07T"), "2024-03-07 00:00:00"},
      {T("2024-03-07 09:05:01.999"), "2024-03-07 09:05:01"},
      {T("2024-03-07 09:05:01.xyz"), "2024-03-07 09:05:01"},
      {T("+2024-+03-+07T09:05"), "2024-03-07 09:05:00"},
      {T("2024-03-07 +09:+05"), nullptr},  // "+05" is taken as the offset
      {T("\xE3\x80\x80" "2024-03-07\xC2\xA0"), "2024-03-07 00:00:00"},  // Unicode spaces
      {T("2024-02-31"), "2024-02-31 00:00:00"},
      {T("24-01-02"), "0024-01-02 00:00:00"},
      {T("12345-01-02"), "12345-01-02 00:00:00"},
      {T("9223372036854775807-01-01"), "9223372036854775807-01-01 00:00:00"},
      {T("9223372036854775808-01-01"), nullptr},
      {T("2024-01-4294967296"), nullptr},
      {T("2024-13-01"), nullptr},
      {T("2024-00-10"), nullptr},
      {T("2024-03-00"), nullptr},
      {T("2024-03-32"), nullptr},
      {T("2024-03-07 24:00"), nullptr},
      {T("2024-03-07 10:60"), nullptr},
      {T("2024-03-07 10:00:60"), nullptr},
      {T("2024-03-07 10"), nullptr},
      {T("2024-03-07 10:00:00:00"), nullptr},
      {T("2024-03"), nullptr},
      {T("2024-03-07-01"), nullptr},
      {T("-2024-03-07"), nullptr},
      {T("2024-03-07 1a:00"), nullptr},
      {T(""), nullptr},
      {T("   "), nullptr},
      {T("Z"), nullptr},
      {Value::integer(123), nullptr},
      {Value::real(1.5), nullptr},
      {Value::null(), nullptr},
      {Value::blob({'2', '0'}), nullptr},
  });
}

// The offset is subtracted to reach UTC, so 10:00+02:00 gives 08:00. Once an offset moves the
// time, the date is normalised. For example, 2024-02-31 10:00+01 becomes 09:00 on Feb 31, which is
// two days past Feb 29 and so 2024-03-02. For +99:99, the offset is 100h39m; 10:00 on Mar 7 minus
// 96h is Mar 3 10:00, and minus the remaining 4h39m is 05:21.
TEST(Datetime, OffsetsMoveToUtcAndCarryDays) {
  check_datetime({
      {T("2024-03-07 10:00:00+02:00"), "2024-03-07 08:00:00"},
      {T("2024-03-07 23:30-01:00"), "2024-03-08 00:30:00"},
      {T("2024-03-01 00:30+0100"), "2024-02-29 23:30:00"},
      {T("2023-03-01 00:30+01"), "2023-02-28 23:30:00"},
      {T("2024-12-31 23:00-0200"), "2025-01-01 01:00:00"},
      {T("2024-01-31 23:00-02:00"), "2024-02-01 01:00:00"},
      {T("2024-03-07 10:00+05 30"), "2024-03-07 04:30:00"},
      {T("2024-03-07 10:00+99:99"), "2024-03-03 05:21:00"},  // no range check on the offset
      {T("2024-03-07 10:00+00:00"), "2024-03-07 10:00:00"},
      {T("2024-02-31 10:00-00"), "2024-02-31 10:00:00"},  // a zero offset carries nothing
      {T("2024-02-31 10:00+01"), "2024-03-02 09:00:00"},  // any other offset walks the months
      {T("0000-01-01 00:30+01"), "-001-12-31 23:30:00"},
      {T("0001-01-01 00:30+01"), "0000-12-31 23:30:00"},
      {T("0000-02-28 23:30-01"), "0000-02-29 00:30:00"},  // year 0 is a leap year
      {T("1900-02-28 23:30-01"), "1900-03-01 00:30:00"},
      {T("9223372036854775807-12-31 23:00+02:00"), "9223372036854775807-12-31 21:00:00"},
      {T("9223372036854775807-12-31 23:00-02:00"), nullptr},  // the year would pass 2^63 - 1
      {T("2024-03-07 10:00+5"), nullptr},
      {T("2024-03-07 10:00+123"), nullptr},
      {T("2024-03-07+02:00"), nullptr},
      {T("2024-03-07 10:00:00 +02:00"), nullptr},
      {T("2024-03-07 10:00Z+01"), nullptr},
  });
}

// The clock is read before and after the call because a second may tick during it, so either
// formatted value is accepted. The word is matched without regard to case and after trimming, but
// "nowx" is Null.
TEST(Datetime, NowReadsTheClock) {
  for (const char* text : {"now", "NOW", " now ", "Now\t"}) {
    int64_t before = now_seconds();
    Value v = datetime(T(text));
    int64_t after = now_seconds();
    ASSERT_TRUE(v.is_text()) << text;
    EXPECT_TRUE(v.as_text() == format_datetime(before) || v.as_text() == format_datetime(after))
        << text;
  }
  EXPECT_TRUE(datetime(T("nowx")).is_null());
}

// With unixepoch, reals are truncated toward zero (1.9 gives 1 and -1.9 gives -1), and NaN gives
// 0. The values ±1e300 saturate to the int64 ends, matching the INT64_MAX and INT64_MIN rows
// further down. Numeric text is trimmed, but exponent form is refused. A date text passes through
// unixepoch unchanged. Here utc and localtime change nothing. An unknown or blank modifier gives
// Null.
TEST(Datetime, Modifiers) {
  auto mod = [](Value v, std::vector<std::string> mods) { return datetime_modified(v, mods); };
  auto I = [](int64_t v) { return Value::integer(v); };
  EXPECT_EQ(mod(I(0), {"unixepoch"}), T("1970-01-01 00:00:00"));
  EXPECT_EQ(mod(I(-1), {"unixepoch"}), T("1969-12-31 23:59:59"));
  EXPECT_EQ(mod(Value::real(1.9), {"unixepoch"}), T("1970-01-01 00:00:01"));
  EXPECT_EQ(mod(Value::real(-1.9), {"unixepoch"}), T("1969-12-31 23:59:59"));
  EXPECT_EQ(mod(Value::real(std::nan("")), {"unixepoch"}), T("1970-01-01 00:00:00"));
  EXPECT_EQ(mod(Value::real(1e300), {"unixepoch"}), T("292277026596-12-04 15:30:07"));
  EXPECT_EQ(mod(Value::real(-1e300), {"unixepoch"}), T("-292277022657-01-27 08:29:52"));
  EXPECT_EQ(mod(T(" 86400 "), {"unixepoch"}), T("1970-01-02 00:00:00"));
  EXPECT_EQ(mod(T("-86400"), {" UnixEpoch "}), T("1969-12-31 00:00:00"));
  EXPECT_EQ(mod(T("abc"), {"unixepoch"}), Value::null());
  EXPECT_EQ(mod(T("1e3"), {"unixepoch"}), Value::null());
  EXPECT_EQ(mod(Value::blob({'1'}), {"unixepoch"}), Value::null());
  EXPECT_EQ(mod(T("2024-03-07 10:00"), {"unixepoch"}), T("2024-03-07 10:00:00"));
  EXPECT_EQ(mod(T("2024-03-07 10:00"), {"localtime"}), T("2024-03-07 10:00:00"));
  EXPECT_EQ(mod(T("2024-03-07 10:00"), {"utc"}), T("2024-03-07 10:00:00"));
  EXPECT_EQ(mod(I(86400), {"unixepoch", "utc", "LOCALTIME"}), T("1970-01-02 00:00:00"));
  // 'unixepoch' starts again from the value whatever came before.
  EXPECT_EQ(mod(I(60), {"unixepoch", "unixepoch"}), T("1970-01-01 00:01:00"));
  EXPECT_EQ(mod(T("2024-03-07"), {"start of day"}), Value::null());
  EXPECT_EQ(mod(T("2024-03-07"), {""}), Value::null());
  EXPECT_EQ(mod(T("2024-03-07"), {"  "}), Value::null());
  EXPECT_EQ(mod(I(0), {"unixepoch", "bogus"}), Value::null());
  EXPECT_EQ(mod(T("2024-03-07"), {}), T("2024-03-07 00:00:00"));
  // utc on a bare integer, with no unixepoch to read it as seconds, gives Null.
  EXPECT_EQ(mod(I(5), {"utc"}), Value::null());
  // This clock check allows the second to have ticked between the call and the later now_seconds
  // reads.
  Value now = mod(T("now"), {"unixepoch"});
  ASSERT_TRUE(now.is_text());
  EXPECT_TRUE(now.as_text() == format_datetime(now_seconds()) ||
              now.as_text() == format_datetime(now_seconds() - 1));
}

// -62167219200 is the first second of year 0. One second earlier is year -1, written "-001"
// because the sign counts toward the four-digit width.
TEST(Datetime, FormatAtTheEndsOfTheRange) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00:00"},
      {-1, "1969-12-31 23:59:59"},
      {86399, "1970-01-01 23:59:59"},
      {86400, "1970-01-02 00:00:00"},
      {951782400, "2000-02-29 00:00:00"},
      {-62167219200, "0000-01-01 00:00:00"},
      {-62167219201, "-001-12-31 23:59:59"},
      {253402300799, "9999-12-31 23:59:59"},
      {253402300800, "10000-01-01 00:00:00"},
      {INT64_MAX, "292277026596-12-04 15:30:07"},
      {INT64_MIN, "-292277022657-01-27 08:29:52"},
      {INT64_MIN + 1, "-292277022657-01-27 08:29:53"},
  };
  for (auto [s, want] : cases) EXPECT_EQ(format_datetime(s), want) << s;
}

// The civil date against std::chrono's calendar, wherever that calendar
// reaches, and parse(format(s)) = format(s) over every year it can read.
TEST(Datetime, FormatAgreesWithChronoAndParsesBack) {
  using namespace std::chrono;
  // A fixed seed makes any failing sample reproduce on every run.
  std::mt19937_64 rng(12345);
  // These bounds span the years std::chrono's calendar covers, ±32767, in seconds. The later
  // +86399 reaches the last second of 32767-12-31.
  const int64_t lo = duration_cast<seconds>(sys_days(year(-32767) / 1 / 1).time_since_epoch()).count();
  const int64_t hi = duration_cast<seconds>(sys_days(year(32767) / 12 / 31).time_since_epoch()).count();
  std::uniform_int_distribution<int64_t> in_chrono(lo, hi + 86399);
  // The round trip starts at year 0 because negative years format with a leading '-', which
  // parsing refuses ("-2024-03-07" is Null above).
  std::uniform_int_distribution<int64_t> readable(-62167219200, INT64_MAX);
  // This range covers about ±100 years around 1970, at 366 days per year.
  std::uniform_int_distribution<int64_t> near_epoch(-100LL * 366 * 86400, 100LL * 366 * 86400);
  for (int i = 0; i < 200000; ++i) {
    // Odd iterations sample the whole chrono range and even ones sample the dense range near the
    // epoch.
    int64_t s = (i % 2) ? in_chrono(rng) : near_epoch(rng);
    sys_seconds tp{seconds(s)};
    // floor rather than truncation keeps the time of day non-negative for instants before 1970.
    // For example, -1 second gives day -1 and 23:59:59.
    auto day = floor<days>(tp);
    year_month_day ymd(day);
    hh_mm_ss hms(tp - day);
    char want[64];
    int y = static_cast<int>(ymd.year());
    // %04d pads after the sign, so year -1 prints "-001", the same form format_datetime uses.
    std::snprintf(want, sizeof want, "%04d-%02u-%02u %02d:%02d:%02d", y,
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    ASSERT_EQ(format_datetime(s), want) << s;
  }
  for (int i = 0; i < 200000; ++i) {
    int64_t s = readable(rng);
    std::string text = format_datetime(s);
    // parse_datetime returns the normalised text, so a round trip must reproduce the formatted
    // string exactly.
    auto back = parse_datetime(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(*back, text);
    // With a T separator, a Z and a fraction it reads the same.
    std::string t = text;
    // Replaces the one date–time space with T. The ".5Z" suffix must then be absorbed too: the
    // fraction is dropped and Z adds no offset.
    t[t.find(' ')] = 'T';
    ASSERT_EQ(parse_datetime(t + ".5Z"), text);
  }
}

}  // namespace
}  // namespace vmn::engine::eval
