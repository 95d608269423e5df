// PRAGMA text helpers and the raw adapter's pre-check.
#include <gtest/gtest.h>

#include <limits>

#include "vmn/engine/conn.hpp"

namespace vmn::engine {
namespace {

TEST(PragmaText, ValueTableArgAndNumbers) {
  EXPECT_EQ(conn::pragma_value("PRAGMA CACHE_SIZE =  -2000 ;; "), "-2000");
  EXPECT_EQ(conn::pragma_value("PRAGMA CACHE_SIZE"), "");
  EXPECT_EQ(conn::pragma_table_arg("PRAGMA table_info( \"Items\" )"), "Items");
  EXPECT_EQ(conn::pragma_table_arg("PRAGMA table_info(['x'])"), "x");
  EXPECT_EQ(conn::pragma_table_arg("PRAGMA table_info)x("), "");
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {{"5000", 5000}, {"+7", 7}, {"-3", -3}, {"", std::nullopt}, {"-", std::nullopt},
               {"+", std::nullopt}, {"1 2", std::nullopt}, {"+-1", std::nullopt},
               {"9223372036854775807", std::numeric_limits<int64_t>::max()},
               {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
               {"9223372036854775808", std::nullopt}, {"abc", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(conn::pragma_int(c.text), c.want) << c.text;
}

TEST(PragmaText, CachePagesForNegativeSizes) {
  EXPECT_EQ(conn::cache_pages_for(-2000), 250u);
  EXPECT_EQ(conn::cache_pages_for(-1), 1u);
  // The magnitude of INT64_MIN in KiB, as 8 KiB pages, computed without the
  // signed overflow of negating it.
  EXPECT_EQ(conn::cache_pages_for(std::numeric_limits<int64_t>::min()), uint64_t{1} << 60);
}

TEST(RawPrecheck, Outcomes) {
  using K = conn::PrecheckOutcome::Kind;
  struct Case {
    bool flag_in;
    const char* sql;
    K kind;
    bool flag_out;
  } cases[] = {
      {false, "  PRAGMA query_only = on; ", K::QueryOnlySet, true},
      {true, "pragma query_only=0", K::QueryOnlySet, false},
      {true, "PRAGMA query_only='1'", K::QueryOnlySet, false},
      {true, "PRAGMA query_only", K::QueryOnlyRead, true},
      {true, "INSERT INTO t (a) VALUES (1)", K::ReadOnlyWrite, true},
      {true, "INSERT\tINTO t (a) VALUES (1)", K::ReadOnlyWrite, true},
      {true, "-- c\nINSERT INTO t (a) VALUES (1)", K::ReadOnlyWrite, true},
      {true, "-- c\nDROP TABLE t", K::ReadOnlyWrite, true},
      {true, "SELECT a FROM t", K::PassOn, true},
      {false, "INSERT INTO t (a) VALUES (1)", K::PassOn, false},
  };
  for (const auto& c : cases) {
    bool flag = c.flag_in;
    auto out = conn::raw_precheck(flag, c.sql);
    EXPECT_EQ(out.kind, c.kind) << c.sql;
    EXPECT_EQ(flag, c.flag_out) << c.sql;
  }
  bool flag = false;
  EXPECT_EQ(conn::raw_precheck(flag, "  select 1  ").text, "select 1");
}

}  // namespace
}  // namespace vmn::engine
