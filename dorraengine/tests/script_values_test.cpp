// The script driver's parameter lines: every kind of value the engine's
// script tables bind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "script_values.hpp"

namespace vmn::engine::tools {
namespace {

// Prints each positional value's debug text followed by a space, then the named map in braces only
// when one is present. An empty line prints "{}", so it yields an empty named map, while " []"
// prints "" and yields neither values nor a map.
std::string dump(const ParamLine& p) {
  std::string out;
  for (auto& v : p.positional) out += v.debug() + " ";
  if (p.named) {
    out += "{";
    for (auto& [k, v] : *p.named) out += k + "=" + v.debug() + " ";
    out += "}";
  }
  return out;
}

TEST(ScriptValues, ParamLines) {
  struct Case {
    const char* line;
    const char* dump;
  };
  const Case cases[] = {
      {" 1, -9223372036854775808, 9223372036854775807",
       "Int(1) Int(-9223372036854775808) Int(9223372036854775807) "},
      {" 2.5, -0.0, 1e300, inf, -inf", "Float(2.5) Float(-0) Float(1.0000000000000001e+300) "
                                        "Float(inf) Float(-inf) "},
      {" NULL, 'it''s', '', x'00fF', x''",
       "Null Text(\"it's\") Text(\"\") Blob([0, 255]) Blob([]) "},
      {" 'a, b', :x=1, :y='z'", "Text(\"a, b\") {x=Int(1) y=Text(\"z\") }"},
      {"", "{}"},
      {" []", ""},
  };
  // Every table line must parse, and the parse error text is shown only on failure.
  for (const auto& c : cases) {
    auto p = parse_params(c.line);
    ASSERT_TRUE(p) << c.line << ": " << p.error();
    EXPECT_EQ(dump(*p), c.dump) << c.line;
  }
  // NaN is checked by its float value with std::isnan, outside the text table.
  auto nan = parse_params(" NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->positional.at(0).as_float()));
  // Each must be rejected: one past the int64 maximum, an unclosed quote, a single hex digit, two
  // values with no comma, a named marker with no value, and a bare word.
  for (const char* bad : {" 9223372036854775808", " 'open", " x'0'", " 1 2", " :x", " nope"})
    EXPECT_FALSE(parse_params(bad)) << bad;
}

TEST(ScriptValues, Escapes) {
  // The raw string keeps the backslashes literal. \x takes exactly two hex digits, here 41 giving
  // 'A'.
  EXPECT_EQ(unescape(R"(INSERT\tINTO\n\\\x41)"), std::string("INSERT\tINTO\n\\A"));
  // A lone trailing backslash, a one-digit \x and an unknown escape letter each fail.
  EXPECT_FALSE(unescape(R"(a\)"));
  EXPECT_FALSE(unescape(R"(\x4)"));
  EXPECT_FALSE(unescape(R"(\q)"));
}

}  // namespace
}  // namespace vmn::engine::tools
