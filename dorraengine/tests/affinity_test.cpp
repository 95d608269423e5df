/*
 * Checks the catalog's type-affinity rules against tables of inputs and expected outputs. It
 * covers how a declared type name maps to one of five affinity names, how a value changes when
 * stored under each affinity, and how a float is spelled as text. Each table case streams its
 * input on failure, so one bad row does not hide the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vmn/engine/catalog/affinity.hpp"

namespace vmn::engine::catalog {
namespace {

// Some expectations do not follow the spelling: POINT maps to INTEGER, BOOL to TEXT while BOOLEAN
// maps to NUMERIC, none to BLOB, and the empty name to TEXT.
TEST(Affinity, NormalizeTypeName) {
  const std::pair<const char*, const char*> cases[] = {
      {"int", "INTEGER"},     {"BIGINT", "INTEGER"},  {"POINT", "INTEGER"},   {"SMALLINT", "INTEGER"},
      {"Double", "REAL"},     {"FLOAT", "REAL"},      {"none", "BLOB"},       {"BOOL", "TEXT"},
      {"BOOLEAN", "NUMERIC"}, {"DATETIME", "NUMERIC"}, {"decimal", "NUMERIC"}, {"VARCHAR", "TEXT"},
      {"TINYTEXT", "TEXT"},   {"STRING", "TEXT"},     {"", "TEXT"},           {"blob", "BLOB"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalize_type_name(in), want) << in;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

struct AffCase {
  Value in;
  const char* type;
  Value want;
};

TEST(Affinity, Table) {
  // Edge cases to keep in mind when changing the rules: leading space leaves text unchanged, a
  // whole float within the 64-bit range becomes an integer, and 1e-400 underflows to 0 and so
  // becomes integer 0. Integer text one past INT64_MAX becomes a float.
  const AffCase cases[] = {
      // INTEGER
      {Value::text("42"), "INTEGER", Value::integer(42)},
      {Value::text("+7"), "INTEGER", Value::integer(7)},
      {Value::text("-9223372036854775808"), "INTEGER", Value::integer(INT64_MIN)},
      {Value::text(" 42"), "INTEGER", Value::text(" 42")},
      {Value::text("4.0"), "INTEGER", Value::integer(4)},
      {Value::text("4.5"), "INTEGER", Value::real(4.5)},
      {Value::text("1e3"), "INTEGER", Value::integer(1000)},
      {Value::text(".5"), "INTEGER", Value::real(0.5)},
      {Value::text("inf"), "INTEGER", Value::real(kInf)},
      {Value::text("-Infinity"), "INTEGER", Value::real(-kInf)},
      {Value::text("1e400"), "INTEGER", Value::real(kInf)},
      {Value::text("1e-400"), "INTEGER", Value::integer(0)},
      {Value::text("abc"), "INTEGER", Value::text("abc")},
      {Value::text("1e"), "INTEGER", Value::text("1e")},
      {Value::text("."), "INTEGER", Value::text(".")},
      {Value::text("-"), "INTEGER", Value::text("-")},
      {Value::text(""), "INTEGER", Value::text("")},
      {Value::real(3.0), "INTEGER", Value::integer(3)},
      {Value::real(2.5), "INTEGER", Value::real(2.5)},
      // Beyond the 64-bit range a whole float stays a float rather than clamp.
      {Value::real(1e300), "INTEGER", Value::real(1e300)},
      {Value::real(9223372036854775808.0), "INTEGER", Value::real(9223372036854775808.0)},
      {Value::real(-9223372036854775808.0), "INTEGER", Value::integer(INT64_MIN)},
      {Value::text("9223372036854775808"), "INTEGER", Value::real(9223372036854775808.0)},
      {Value::integer(5), "INTEGER", Value::integer(5)},
      // NUMERIC
      {Value::text("10"), "NUMERIC", Value::integer(10)},
      {Value::text("10.0"), "NUMERIC", Value::real(10.0)},
      {Value::real(10.0), "NUMERIC", Value::integer(10)},
      // REAL
      {Value::integer(3), "REAL", Value::real(3.0)},
      {Value::text("3"), "REAL", Value::real(3.0)},
      {Value::text("x"), "REAL", Value::text("x")},
      {Value::integer(9007199254740993), "REAL", Value::real(9007199254740992.0)},
      // TEXT
      {Value::integer(-5), "TEXT", Value::text("-5")},
      {Value::real(2.0), "TEXT", Value::text("2.0")},
      {Value::real(0.1), "TEXT", Value::text("0.1")},
      {Value::real(std::nan("")), "TEXT", Value::text("0.0")},
      {Value::real(-kInf), "TEXT", Value::text("-Inf")},
      // The shortest digits that read back, not the binary value's exact
      // ones (99999999999999991611392 for 1e23); the second float's are
      // 1.2345678901234569e23.
      {Value::real(1e23), "TEXT", Value::text("100000000000000000000000.0")},
      {Value::real(1.2345678901234568e23), "TEXT", Value::text("123456789012345690000000.0")},
      {Value::real(1e300), "TEXT", Value::text("1" + std::string(300, '0') + ".0")},
      // BLOB and unchanged kinds
      {Value::text("42"), "BLOB", Value::text("42")},
      {Value::real(1.5), "BLOB", Value::real(1.5)},
      {Value::null(), "INTEGER", Value::null()},
      {Value::blob({1, 2}), "TEXT", Value::blob({1, 2})},
  };
  for (const auto& c : cases) {
    Value got = apply_affinity(c.in, c.type);
    EXPECT_EQ(got, c.want) << c.in.debug() << " as " << c.type << " gave " << got.debug();
  }
  // NaN is checked by kind and with isnan instead of through the table's equality check.
  Value nan = apply_affinity(Value::text("nan"), "REAL");
  ASSERT_TRUE(nan.is_float());
  EXPECT_TRUE(std::isnan(nan.as_float()));
}

// Floats are written in plain decimal with no exponent, and whole values gain ".0". A negative
// zero keeps its sign, infinity prints as Inf and NaN as 0.0.
TEST(Affinity, RealToText) {
  EXPECT_EQ(real_to_text(1.5), "1.5");
  EXPECT_EQ(real_to_text(100.0), "100.0");
  EXPECT_EQ(real_to_text(-0.0), "-0.0");
  // A small magnitude is written out in full: 1e-7 gives six zeros after the point and then 1.
  EXPECT_EQ(real_to_text(1e-7), "0.0000001");
  EXPECT_EQ(real_to_text(1e21), "1000000000000000000000.0");
  // Past 2^54 a float's exact value can have more digits than it needs.
  EXPECT_EQ(real_to_text(-1e23), "-100000000000000000000000.0");
  // 31322315702267410.0 is above 2^54, yet its shortest digits are printed and padded with zeros,
  // not its exact binary value.
  EXPECT_EQ(real_to_text(31322315702267410.0), "31322315702267410.0");
  // The literal 9007199254740993 is 2^53 + 1, which a double cannot hold, so it rounds to 2^53 =
  // 9007199254740992 before printing.
  EXPECT_EQ(real_to_text(9007199254740993.0), "9007199254740992.0");
  // The largest double gives its 17 shortest significant digits followed by 292 zeros, 309 digits
  // before the point in all.
  EXPECT_EQ(real_to_text(1.7976931348623157e308), "17976931348623157" + std::string(292, '0') + ".0");
  EXPECT_EQ(real_to_text(-123.456), "-123.456");
  EXPECT_EQ(real_to_text(-2.5e-5), "-0.000025");
  EXPECT_EQ(real_to_text(0.3), "0.3");
  // The smallest subnormal gives 323 zeros after the point and then its single digit 5.
  EXPECT_EQ(real_to_text(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(real_to_text(kInf), "Inf");
  EXPECT_EQ(real_to_text(std::nan("")), "0.0");
}

}  // namespace
}  // namespace vmn::engine::catalog
