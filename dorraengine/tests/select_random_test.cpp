// Invariants of SELECT on seeded random tables of mixed kinds: counts agree
// with scans, ORDER BY is sorted with ties in row-key order, LIMIT and
// OFFSET cut slices of it on every path, groups add up, and a reopen changes
// nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "select_fixture.hpp"
#include "vmn/engine/eval/eval.hpp"

namespace vmn::engine::testing {
namespace {

class SelectRandom : public SelectFixture {
 protected:
  // Picks one of seven branches. NULL comes up 1 in 7 and an integer from -4 to 4 comes up 2 in 7.
  // A REAL comes up 1 in 7; about one in ten of those is NaN and the rest are halves from -2 to 2
  // (0/2-2 = -2, 8/2-2 = 2). Text of one or two characters comes up 2 in 7, and otherwise a
  // one-byte blob of 0 to 2. The small ranges make ties and repeated group keys common.
  Value random_value(std::mt19937_64& rng) {
    switch (rng() % 7) {
      case 0:
        return N();
      case 1:
      case 2:
        return I(static_cast<int64_t>(rng() % 9) - 4);
      case 3: {
        if (rng() % 10 == 0) return F(std::nan(""));
        return F(static_cast<double>(rng() % 9) / 2 - 2);
      }
      case 4:
      case 5: {
        // The length is 1 or 2, and each character comes from a set that mixes upper and lower
        // case.
        std::string s(1 + rng() % 2, 'a');
        for (char& c : s) c = "abAB"[rng() % 4];
        return T(s);
      }
      default:
        return B({static_cast<uint8_t>(rng() % 3)});
    }
  }

  // Fills r with n rows under increasing keys with gaps.
  void fill(std::mt19937_64& rng, int n) {
    ASSERT_TRUE(store_->begin_write());
    int64_t key = 0;
    for (int i = 0; i < n; ++i) {
      // Each key steps by 1 to 3, so keys strictly increase with gaps; draws of 2, 0 and 1 give
      // keys 3, 4 and 6.
      key += 1 + static_cast<int64_t>(rng() % 3);
      // The third column p is always non-NULL text. The filtered count below compares against a
      // single-column read of it.
      put("r", key, {random_value(rng), random_value(rng), T("p" + std::to_string(i))});
    }
    ASSERT_TRUE(store_->commit());
  }

  // A failed query records a non-fatal failure with the SQL and the error text, then returns an
  // empty result so later checks in the loop still run.
  QueryResult must(const std::string& sql, std::vector<Value> params = {}) {
    auto r = query(sql, std::move(params));
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().to_string());
    return r ? *r : QueryResult{};
  }
};

// Reference model of LIMIT/OFFSET. A limit of 0 gives nothing, a negative offset skips nothing,
// and a negative limit keeps every row. With 5 rows, limit -1 and offset 3 give rows 4 and 5;
// limit 2 and offset -2 give rows 1 and 2.
std::vector<NamedRow> slice(std::vector<NamedRow> rows, int64_t limit, int64_t offset) {
  if (limit == 0) return {};
  if (offset > 0) {
    // Clamping to the size keeps erase inside the vector when the offset exceeds the row count,
    // and the result is then empty.
    rows.erase(rows.begin(), rows.begin() + std::min<int64_t>(offset, rows.size()));
  }
  if (limit > 0 && static_cast<int64_t>(rows.size()) > limit) rows.resize(limit);
  return rows;
}

// Rows as text: NaN equals itself here, unlike Value's ==.
std::string text(const std::vector<NamedRow>& rows) {
  std::string out;
  for (const NamedRow& r : rows) {
    // Each pair becomes name=shown value, so comparing the text compares names, order and values
    // together.
    for (const auto& [name, v] : r) out += name + "=" + show(v) + " ";
    out += "\n";
  }
  return out;
}

TEST_F(SelectRandom, Invariants) {
  // The table is created only at seed 1, so every seed adds rows to the same table. That is why
  // total comes from a scan and not from n.
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    if (seed == 1) create("CREATE TABLE r (a TEXT, b REAL, p TEXT)");
    // n ranges from 0 to 119, so a seed may add no rows.
    int n = static_cast<int>(rng() % 120);
    fill(rng, n);
    int64_t total = static_cast<int64_t>(must("SELECT * FROM r").rows.size());
    EXPECT_EQ(must("SELECT COUNT(*) FROM r").rows.at(0).at(0).second, I(total));

    for (const char* col : {"a", "b"}) {
      for (const char* dir : {"", " DESC"}) {
        std::string order = std::string(" ORDER BY ") + col + dir;
        // _rowkey is selected first so that ties in the sort column can be checked against row-key
        // order.
        QueryResult all = must(std::string("SELECT _rowkey, ") + col + " FROM r" + order);
        ASSERT_EQ(static_cast<int64_t>(all.rows.size()), total);
        for (size_t i = 1; i < all.rows.size(); ++i) {
          // *dir != 0 is true for " DESC". Neighbouring sort keys must never compare Greater, so
          // the column is non-decreasing in the chosen direction.
          OrderKey prev = exec::sort_key(all.rows[i - 1][1].second, *dir != 0, false);
          OrderKey cur = exec::sort_key(all.rows[i][1].second, *dir != 0, false);
          Ordering o = exec::compare_order_keys(prev, cur);
          ASSERT_NE(o, Ordering::Greater) << order << " at " << i;
          // Equal keys must keep strictly ascending row keys, in both directions.
          if (o == Ordering::Equal) {
            ASSERT_LT(all.rows[i - 1][0].second.as_int(), all.rows[i][0].second.as_int());
          }
        }
        // The same order through the whole-row scan, the projected scan and
        // the expression-item scan, sliced by every LIMIT/OFFSET pair.
        for (int k = 0; k < 4; ++k) {
          // Limit and offset each range from -2 to 5, covering negative, zero and positive values.
          int64_t limit = static_cast<int64_t>(rng() % 8) - 2;
          int64_t offset = static_cast<int64_t>(rng() % 8) - 2;
          auto want = slice(all.rows, limit, offset);
          std::vector<Value> params{I(limit), I(offset)};
          QueryResult got = must(std::string("SELECT _rowkey, ") + col + " FROM r" + order +
                                 " LIMIT ? OFFSET ?", params);
          EXPECT_EQ(text(got.rows), text(want)) << order << " " << limit << " " << offset;
          QueryResult whole = must("SELECT * FROM r" + order + " LIMIT ? OFFSET ?", params);
          ASSERT_EQ(whole.rows.size(), want.size());
          for (size_t i = 0; i < want.size(); ++i) {
            // SELECT * returns a, b, p in that order, so a is at index 0 and b at index 1. Values
            // are compared through show so that NaN matches itself.
            EXPECT_EQ(show(whole.rows[i][col[0] == 'a' ? 0 : 1].second), show(want[i][1].second));
          }
          QueryResult items = must(std::string("SELECT COALESCE(_rowkey, 0) AS k FROM r") +
                                   order + " LIMIT ? OFFSET ?", params);
          ASSERT_EQ(items.rows.size(), want.size());
          for (size_t i = 0; i < want.size(); ++i) {
            // COALESCE(_rowkey, 0) is never NULL and is an integer, so == is enough here.
            EXPECT_EQ(items.rows[i][0].second, want[i][0].second);
          }
          // Without ORDER BY: slices of the key order.
          QueryResult plain = must("SELECT _rowkey FROM r", {});
          // Without ORDER BY, rows come in row-key order, so each slice must match a slice of the
          // plain scan.
          QueryResult cut = must("SELECT _rowkey FROM r LIMIT ? OFFSET ?", params);
          EXPECT_EQ(text(cut.rows), text(slice(plain.rows, limit, offset)));
          QueryResult early = must("SELECT COALESCE(_rowkey, 0) AS _rowkey FROM r LIMIT ? OFFSET ?",
                                   params);
          EXPECT_EQ(text(early.rows), text(slice(plain.rows, limit, offset)));
        }
      }
      // Groups add up to the table, one group per distinct key.
      QueryResult groups = must(std::string("SELECT ") + col + ", COUNT(*) AS c FROM r GROUP BY " +
                                col);
      int64_t sum = 0;
      // Summing the group counts must give the scanned total.
      for (const NamedRow& g : groups.rows) sum += g[1].second.as_int();
      EXPECT_EQ(sum, total);
      for (size_t i = 1; i < groups.rows.size(); ++i) {
        // Group keys must come out in non-decreasing sort_key_of order.
        EXPECT_NE(exec::compare_index_keys(exec::sort_key_of(groups.rows[i - 1][0].second),
                                           exec::sort_key_of(groups.rows[i][0].second)),
                  Ordering::Greater);
      }
      // A filtered count equals the filtered scan.
      std::string where = std::string(" WHERE ") + col + " > ?";
      // Probes of three kinds make the comparison cross kinds. The count must match both the
      // whole-row scan and a one-column scan.
      for (Value v : {I(0), T("a"), F(0.5)}) {
        int64_t counted = must("SELECT COUNT(*) FROM r" + where, {v}).rows.at(0).at(0).second.as_int();
        EXPECT_EQ(counted, static_cast<int64_t>(must("SELECT * FROM r" + where, {v}).rows.size()));
        EXPECT_EQ(counted, static_cast<int64_t>(must("SELECT p FROM r" + where, {v}).rows.size()));
      }
    }

    // A reopen gives the same answers.
    std::vector<std::string> probes = {"SELECT * FROM r ORDER BY b DESC, a LIMIT 5",
                                       "SELECT a, COUNT(*) FROM r GROUP BY a",
                                       "SELECT SUM(b) FROM r", "SELECT MAX(a) FROM r",
                                       "SELECT COUNT(*) FROM r"};
    std::vector<std::string> before;
    // run returns rendered text, and open() reopens the store. Each probe must render identically
    // before and after.
    for (const auto& q : probes) before.push_back(run(q));
    open();
    for (size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(run(probes[i]), before[i]) << probes[i];
  }
}

}  // namespace
}  // namespace vmn::engine::testing
