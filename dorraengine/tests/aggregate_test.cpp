#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "exec/aggregate.hpp"
#include "select_fixture.hpp"

namespace vmn::engine::testing {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

Value sum_of(const std::vector<Value>& values) {
  exec::SumState s;
  for (const Value& v : values) s.add(&v);
  return s.result();
}

// Integers (and integer texts) are added exactly; leaving the 64-bit range
// switches to floating point from the exact sum instead of wrapping.
TEST(Sum, Cases) {
  struct Case {
    std::vector<Value> values;
    Value want;
  };
  const Case cases[] = {
      {{}, N()},
      {{N(), N()}, N()},
      {{I(1), I(2)}, I(3)},
      {{I(1), F(0.5)}, F(1.5)},
      {{T("2"), T("3")}, I(5)},
      {{T("+2"), T("-3")}, I(-1)},
      {{T("2.5")}, F(2.5)},
      {{T("abc"), B({1})}, I(0)},
      {{T(" 1")}, I(0)},
      {{I(9007199254740993)}, I(9007199254740993)},
      {{T("9007199254740993"), I(0)}, I(9007199254740993)},
      {{I(kMax), I(1)}, F(9223372036854775808.0)},
      {{I(kMin), I(-1)}, F(-9223372036854775808.0)},
      {{I(kMax), I(kMax), I(-kMax)}, F(9223372036854775807.0)},
      {{F(1.0), I(9007199254740993)}, F(9007199254740994.0)},
      {{I(kMax), I(2), F(0.5)}, F(9223372036854775809.5)},
      {{F(INFINITY), F(1.0)}, F(INFINITY)},
      {{F(1e308), F(1e308)}, F(INFINITY)},
      // The exact sum of the three doubles (plain addition gives 5.55e-17).
      {{F(0.1), F(0.2), F(-0.3)}, F(2.7755575615628914e-17)},
  };
  for (const Case& c : cases) {
    Value got = sum_of(c.values);
    std::string in;
    for (const Value& v : c.values) in += show(v) + " ";
    EXPECT_EQ(show(got), show(c.want)) << in;
  }
}

TEST(MinMax, FirstOfEqualKeysWins) {
  auto extreme = [](bool max, const std::vector<Value>& values) {
    exec::ExtremeState s(max);
    for (const Value& v : values) s.add(&v);
    return show(s.result());
  };
  EXPECT_EQ(extreme(false, {I(3), T("a"), B({0})}), "3");
  EXPECT_EQ(extreme(true, {I(3), T("a"), B({0})}), "x'00'");
  EXPECT_EQ(extreme(true, {I(5), F(5.0)}), "5");
  EXPECT_EQ(extreme(false, {F(5.0), I(5)}), "f5");
  EXPECT_EQ(extreme(false, {N(), N()}), "NULL");
  EXPECT_EQ(extreme(true, {N(), T("b"), N(), T("a")}), "'b'");
}

class GroupKeys : public SelectFixture {};

// Int 5, Float 5.0 and Text '5' are three groups; -0.0 is apart from 0.0;
// NaNs are one group.
TEST_F(GroupKeys, KindAndBitsDecide) {
  create("CREATE TABLE g (v REAL, tag TEXT)");
  put("g", 1, {I(5), T("a")});
  put("g", 2, {F(5.0), T("b")});
  put("g", 3, {T("5"), T("c")});
  put("g", 4, {N(), T("d")});
  put("g", 5, {F(0.0), T("e")});
  put("g", 6, {F(-0.0), T("f")});
  put("g", 7, {F(std::nan("")), T("g")});
  put("g", 8, {F(-std::nan("")), T("h")});
  put("g", 9, {I(5), T("i")});
  EXPECT_EQ(run("SELECT tag, COUNT(*) AS n FROM g GROUP BY v"),
            "tag|n\n'd'|1\n'g'|2\n'e'|1\n'f'|1\n'a'|2\n'b'|1\n'c'|1");
  // Records another writer may have stored: 5 in eight bytes and in two
  // (one group with the one-byte 5), 0 and 1 as the constant serial types,
  // the bytes of '5' as a blob, and a record with no fields at all (a
  // NULL group value). The first scan checks each record whole and marks
  // the leaf; the second finds the group field from the header alone, and
  // must group alike.
  const uint8_t ch = 12 + 2;  // a one-byte text
  put_raw("g", 10, {3, 6, ch, 0, 0, 0, 0, 0, 0, 0, 5, 'j'});
  put_raw("g", 11, {3, 2, ch, 0, 5, 'k'});
  put_raw("g", 12, {3, 8, ch, 'm'});
  put_raw("g", 13, {3, 9, ch, 'o'});
  put_raw("g", 14, {3, 13 + 2, ch, '5', 'p'});
  put_raw("g", 15, {1});
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(run("SELECT tag, COUNT(*) AS n FROM g GROUP BY v"),
              "tag|n\n'd'|2\n'g'|2\n'e'|1\n'f'|1\n'm'|1\n'o'|1\n'a'|4\n'b'|1\n'c'|1\n'p'|1")
        << "pass " << pass;
  }
  EXPECT_EQ(run("SELECT SUM(v) FROM g WHERE tag = 'a' OR tag = 'c'"), "SUM(v)\n10");
}

TEST_F(GroupKeys, SumThroughAScan) {
  create("CREATE TABLE s (n INTEGER)");
  put("s", 1, {I(kMax)});
  put("s", 2, {I(1)});
  EXPECT_EQ(run("SELECT SUM(n) FROM s"), "SUM(n)\nf9.2233720368547758e+18");
  put("s", 3, {I(-1)});
  put("s", 4, {I(-kMax)});
  EXPECT_EQ(run("SELECT SUM(n) FROM s"), "SUM(n)\nf0");
  EXPECT_EQ(run("SELECT SUM(n) FROM s WHERE n < 2"), "SUM(n)\n-9223372036854775807");
}

}  // namespace
}  // namespace vmn::engine::testing
