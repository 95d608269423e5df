// SELECT invariants on seeded random scripts run through the connection:
// single INSERTs of mixed kinds, BEGIN/COMMIT and BEGIN/ROLLBACK, reopens.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "script_harness.hpp"
#include "select_fixture.hpp"
#include "vmn/engine/conn/conn.hpp"

namespace vmn::engine::testing {
namespace {

// Five kinds are chosen by rng() % 5, with narrow ranges so values repeat and GROUP BY forms real
// groups. Ints are -3..3 (0..6 minus 3), floats are 0 to 3 in halves, texts are one letter of
// "abc", and blobs are one byte, 0 or 1.
Value random_value(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0: return N();
    case 1: return I(static_cast<int64_t>(rng() % 7) - 3);
    case 2: return F(static_cast<double>(rng() % 7) / 2);
    case 3: return T(std::string(1, "abc"[rng() % 3]));
    default: return B({static_cast<uint8_t>(rng() % 2)});
  }
}

// Rows become show() texts, one line per row, so results read before and after a reopen compare as
// strings.
std::string rows_text(const ExecResult& r) {
  std::string out;
  for (const auto& row : r.rows) {
    for (const Value& v : row.values) out += show(v) + " ";
    out += "\n";
  }
  return out;
}

TEST(SelectConnRandom, CountsGroupsAndReopen) {
  TempDir dir;
  std::string path = dir.file("records.db");
  // All seeds share one file, so only seed 1 creates the table and later seeds add to the rows
  // left before.
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto opened = BackingConnection::open(path);
    ASSERT_TRUE(opened) << opened.error().to_string();
    // The connection is held in an optional so reset() can close it mid-scope, before the same
    // path is opened again.
    std::optional<BackingConnection> holder(std::move(*opened));
    BackingConnection& c = *holder;
    if (seed == 1) {
      ASSERT_TRUE(c.execute("CREATE TABLE r (a TEXT, b REAL)"));
    }
    int64_t expected = 0;
    {
      // The starting count is read back rather than assumed zero, because earlier seeds' rows
      // persist.
      auto n = c.execute("SELECT COUNT(*) FROM r");
      ASSERT_TRUE(n);
      expected = n->rows.at(0).values.at(0).as_int();
    }
    for (int batch = 0; batch < 3; ++batch) {
      // About half the batches run in a transaction, and keep, true two times in three, chooses
      // COMMIT over ROLLBACK.
      bool txn = rng() % 2 == 0;
      bool keep = rng() % 3 != 0;
      if (txn) {
        ASSERT_TRUE(c.execute("BEGIN"));
      }
      // A batch can have 0 to 11 inserts, so an empty transaction also occurs.
      int n = static_cast<int>(rng() % 12);
      for (int i = 0; i < n; ++i) {
        auto r = c.execute("INSERT INTO r (a, b) VALUES (?, ?)",
                           {random_value(rng), random_value(rng)});
        ASSERT_TRUE(r) << r.error().to_string();
      }
      if (txn) {
        ASSERT_TRUE(c.execute(keep ? "COMMIT" : "ROLLBACK"));
      }
      // A rolled-back batch leaves expected unchanged. For example, 5 inserts then ROLLBACK adds
      // 0.
      if (!txn || keep) expected += n;

      auto count = c.execute("SELECT COUNT(*) FROM r");
      auto all = c.execute("SELECT * FROM r");
      ASSERT_TRUE(count && all);
      EXPECT_EQ(count->rows.at(0).values.at(0), I(expected));
      EXPECT_EQ(static_cast<int64_t>(all->rows.size()), expected);
      // Group counts must sum to the total, so grouping on either column neither loses nor repeats
      // rows, NULL groups included.
      for (const char* col : {"a", "b"}) {
        auto groups = c.execute(std::string("SELECT COUNT(*) FROM r GROUP BY ") + col);
        ASSERT_TRUE(groups);
        int64_t sum = 0;
        for (const auto& g : groups->rows) sum += g.values.at(0).as_int();
        EXPECT_EQ(sum, expected) << col;
      }
    }
    // These probes' text before closing must equal their text after reopening the file.
    std::vector<std::string> probes = {"SELECT * FROM r ORDER BY b DESC, a LIMIT 7 OFFSET 2",
                                       "SELECT a, COUNT(*) FROM r GROUP BY a",
                                       "SELECT SUM(b) FROM r", "SELECT MIN(a) FROM r"};
    std::vector<std::string> before;
    for (const auto& q : probes) {
      auto r = c.execute(q);
      ASSERT_TRUE(r) << q;
      before.push_back(rows_text(*r));
    }
    holder.reset();  // closes the store file
    auto again = BackingConnection::open(path);
    ASSERT_TRUE(again);
    for (size_t i = 0; i < probes.size(); ++i) {
      auto r = again->execute(probes[i]);
      ASSERT_TRUE(r);
      EXPECT_EQ(rows_text(*r), before[i]) << probes[i];
    }
  }
}

}  // namespace
}  // namespace vmn::engine::testing
