// Reads through the ordered index (MIN/MAX, ORDER BY ... LIMIT) and the
// column-index rows of the expression-item path: each query must give what
// the plain scan gives over the same rows.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>

#include "exec/ordered.hpp"
#include "exec/sort.hpp"
#include "select_fixture.hpp"
#include "vmn/engine/index/index.hpp"

namespace vmn::engine::testing {
namespace {

// An unbuilt ordered index of `column`, its map empty (never null).
OrderedIndex ordered_on(std::string column) {
  OrderedIndex index;
  index.column = std::move(column);
  return index;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

class SelectOrdered : public SelectFixture {
 protected:
  // The SELECT with the given records handed in, as the dispatcher hands them.
  Result<QueryResult> query_with(std::string_view sql, TableCaches caches,
                                 std::vector<Value> params = {}) {
    auto st = parser::parse(sql);
    if (!st) return std::unexpected(st.error());
    const SelectStmt* sel = st->as<SelectStmt>();
    if (!sel) return std::unexpected(EngineError::operational("not a SELECT"));
    auto plan = plan::plan_select(*sel, catalog_, std::move(params), std::nullopt);
    if (!plan) return std::unexpected(plan.error());
    return exec::execute_select(*plan, *store_, catalog_, roots_, caches);
  }
  std::string run_with(std::string_view sql, TableCaches caches, std::vector<Value> params = {}) {
    auto r = query_with(sql, caches, std::move(params));
    return r ? show(*r) : "error: " + r.error().to_string();
  }

  // Mixed kinds in c, with ties (3 and 3.0, 0 and -0.0, two NaNs) spread over
  // row keys so that tie order shows.
  void mixed_rows() {
    create("CREATE TABLE t (id TEXT, c BLOB, d INTEGER)");
    const std::vector<Value> cs = {
        I(3),  N(),    F(2.5), T("m"),  F(3.0), I(2),    F(kNaN), B({0x01}), T("p"),
        F(-0.0), I(0), T("b"), I(7),    N(),    T("5"),  F(kNaN), I(3),      T("q"),
        F(9007199254740992.0), I(9007199254740993), I(-4), T("pa"), B({0x00}), F(7.0),
    };
    for (size_t i = 0; i < cs.size(); ++i) {
      put("t", static_cast<int64_t>(i + 1) * 10,
          {T("r" + std::to_string(i + 1)), cs[i], I(static_cast<int64_t>(i % 3 == 0))});
    }
  }
};

struct OrderedCase {
  const char* sql;
  bool uses_index;  // the ordered index is built (its path is taken)
  std::vector<Value> params = {};
};

const OrderedCase kOrderedCases[] = {
    {"SELECT * FROM t ORDER BY c DESC LIMIT 2", true},
    {"SELECT id, c FROM t ORDER BY c DESC LIMIT 4", true},
    {"SELECT id, c FROM t ORDER BY c LIMIT 5", true},
    {"SELECT id, c FROM t ORDER BY c DESC LIMIT 2 OFFSET 1", true},
    {"SELECT id, c FROM t ORDER BY c LIMIT 4 OFFSET 6", true},
    {"SELECT id, c, rowid FROM t ORDER BY c LIMIT 3 OFFSET ?", true, {I(-2)}},
    // Text bounds: the top-N read.
    {"SELECT id, c FROM t WHERE c > 'm' ORDER BY c DESC LIMIT 3", true},
    {"SELECT id, c FROM t WHERE c > 'm' AND c >= 'p' ORDER BY c DESC LIMIT 9", true},
    {"SELECT id, c FROM t WHERE c >= 'p' AND c > 'p' ORDER BY c DESC LIMIT 9", true},
    {"SELECT id, c FROM t WHERE c > 'b' ORDER BY c DESC LIMIT 5", true},
    // Other bounds and filters: the ordered read.
    {"SELECT id, c FROM t WHERE c > 'b' AND d = 1 ORDER BY c DESC LIMIT 2", true},
    {"SELECT id, c FROM t WHERE c > 5 ORDER BY c LIMIT 3", true},
    {"SELECT id, c FROM t WHERE c > '5' ORDER BY c DESC LIMIT 3", true},
    {"SELECT id, c FROM t WHERE c >= '2' ORDER BY c LIMIT 4", true},
    {"SELECT id, c FROM t WHERE c > 2.5 AND c < 'z' ORDER BY c LIMIT 20", true},
    {"SELECT id, c FROM t WHERE c > 0 ORDER BY c LIMIT 3", true},
    {"SELECT id, c FROM t WHERE c >= ? ORDER BY c LIMIT 5", true, {F(-0.0)}},
    {"SELECT id, c FROM t WHERE c > ? ORDER BY c DESC LIMIT 5", true, {F(kNaN)}},
    {"SELECT id, c FROM t WHERE c >= ? ORDER BY c DESC LIMIT 30", true, {F(kNaN)}},
    {"SELECT id, c FROM t WHERE c >= 3 ORDER BY c DESC LIMIT 30", true},
    {"SELECT id, c FROM t WHERE c >= 'nan' ORDER BY c LIMIT 4", true},
    {"SELECT id, c FROM t WHERE c >= '9007199254740993' ORDER BY c LIMIT 3", true},
    {"SELECT id, c FROM t WHERE c >= '1e400' ORDER BY c LIMIT 3", true},
    {"SELECT id, c FROM t WHERE c > x'00' ORDER BY c LIMIT 3", true},
    {"SELECT id, c FROM t WHERE d = 1 ORDER BY c DESC LIMIT 2", true},
    {"SELECT id, c FROM t WHERE d = 7 ORDER BY c DESC LIMIT 2", true},
    {"SELECT id FROM t ORDER BY c DESC LIMIT 9223372036854775807 OFFSET 9223372036854775807", true},
    {"SELECT id FROM t ORDER BY c LIMIT 9223372036854775807 OFFSET 20", true},
    // MIN and MAX: NULLs skipped, NaN the least number.
    {"SELECT MIN(c) FROM t", true},
    {"SELECT MAX(c) FROM t", true},
    {"SELECT MIN(c) FROM t WHERE d = 1", true},
    {"SELECT MAX(c) FROM t WHERE c < 3", true},
    {"SELECT MAX(c) FROM t WHERE c < 'a'", true},
    {"SELECT MIN(c) FROM t WHERE c > 'a'", true},
    {"SELECT MIN(c) FROM t WHERE c >= '3'", true},
    {"SELECT MIN(c) FROM t WHERE c > 2 AND c > 3", true},
    {"SELECT MAX(c) FROM t WHERE d = 7", true},
    {"SELECT MAX(c) FROM t LIMIT 0", true},
    // Not served by the ordered index.
    {"SELECT id FROM t ORDER BY c DESC LIMIT ?", false, {I(-1)}},
    {"SELECT MAX(c) FROM t WHERE c >= ?", true, {I(-100)}},
    {"SELECT id FROM t ORDER BY c DESC", false},
    {"SELECT id FROM t ORDER BY DATETIME(c) DESC LIMIT 3", false},
    {"SELECT id FROM t ORDER BY c DESC, d LIMIT 3", false},
    {"SELECT id FROM t ORDER BY d DESC LIMIT 3", false},
    {"SELECT id FROM t ORDER BY c LIMIT 0", false},
    {"SELECT MIN(d) FROM t", false},
    {"SELECT SUM(c) FROM t", false},
    {"SELECT COUNT(*) FROM t ORDER BY c LIMIT 1", false},
};

TEST_F(SelectOrdered, ReadsMatchTheScan) {
  mixed_rows();
  for (const OrderedCase& c : kOrderedCases) {
    SCOPED_TRACE(c.sql);
    OrderedIndex index = ordered_on("c");
    store_->reset_full_scan_count();
    std::string got = run_with(c.sql, TableCaches{nullptr, nullptr, nullptr, &index}, c.params);
    uint64_t scans = store_->full_scan_count();
    EXPECT_EQ(got, run(c.sql, c.params));
    EXPECT_EQ(got.rfind("error", 0), std::string::npos);
    EXPECT_EQ(index.built, c.uses_index);
    if (c.uses_index) {
      EXPECT_EQ(scans, 0u);
    }
  }
}

// Rows read through the index without a WHERE skip the working row: records
// shorter or longer than the table, a label column read as "rowid", a column
// named like the row key and a select list naming one column twice must
// still come out as the scan gives them.
TEST_F(SelectOrdered, RowsWithoutAWhereMatchTheScan) {
  create("CREATE TABLE u (vec_label INTEGER PRIMARY KEY, c INTEGER, _rowkey TEXT, d TEXT)");
  put("u", 10, {I(7), I(3), T("k1"), T("d1")});
  put("u", 20, {I(8), I(1)});
  put("u", 30, {I(9), I(3), T("k3")});
  put("u", 40, {I(5), I(2), T("k4"), T("d4"), T("surplus")});
  put("u", 50, {I(6)});
  const char* const queries[] = {
      "SELECT * FROM u ORDER BY c LIMIT 3",
      "SELECT * FROM u ORDER BY c DESC LIMIT 2 OFFSET 1",
      "SELECT d, rowid, c, d, _rowkey FROM u ORDER BY c DESC LIMIT 9",
      "SELECT rowid, nothing FROM u ORDER BY c LIMIT 2",
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    OrderedIndex index = ordered_on("c");
    std::string got = run_with(sql, TableCaches{nullptr, nullptr, nullptr, &index});
    EXPECT_EQ(got, run(sql));
    EXPECT_EQ(got.rfind("error", 0), std::string::npos) << got;
    EXPECT_TRUE(index.built);
  }
}

TEST_F(SelectOrdered, EdgeAnswers) {
  mixed_rows();
  OrderedIndex index = ordered_on("c");
  TableCaches caches{nullptr, nullptr, nullptr, &index};
  EXPECT_EQ(run_with("SELECT MIN(c) FROM t", caches), "MIN(c)\nfnan");
  // NaN > -5 is not True (a NaN compares equal to every number), NaN >= -5 is.
  EXPECT_EQ(run_with("SELECT MIN(c) FROM t WHERE c > ?", caches, {I(-5)}), "MIN(c)\n-4");
  EXPECT_EQ(run_with("SELECT MIN(c) FROM t WHERE c >= ?", caches, {I(-5)}), "MIN(c)\nfnan");
  EXPECT_EQ(run_with("SELECT MIN(c) FROM t WHERE c > ? AND c > 0", caches, {I(-5)}), "MIN(c)\n2");
  EXPECT_EQ(run_with("SELECT MAX(c) FROM t", caches), "MAX(c)\nx'01'");
  // The bound reads the text as the lower of its two readings: 2^53 as a
  // Float is >= the text, which reads as 2^53 + 1 as an integer.
  EXPECT_EQ(run_with("SELECT id, c FROM t WHERE c >= '9007199254740993' ORDER BY c LIMIT 4", caches),
            "id|c\n'r7'|fnan\n'r16'|fnan\n'r19'|f9007199254740992\n'r20'|9007199254740993");
  // Rows equal to a ">" bound fail WHERE; the read goes on below them.
  EXPECT_EQ(run_with("SELECT id FROM t WHERE c >= 'p' AND c > 'p' ORDER BY c DESC LIMIT 9", caches),
            "id\n'r8'\n'r23'\n'r18'\n'r22'");
}

TEST_F(SelectOrdered, MinMaxOverNulls) {
  create("CREATE TABLE t (c INTEGER)");
  OrderedIndex index = ordered_on("c");
  TableCaches caches{nullptr, nullptr, nullptr, &index};
  put("t", 1, {N()});
  put("t", 2, {N()});
  EXPECT_EQ(run_with("SELECT MIN(c) FROM t", caches), "MIN(c)\nNULL");
  EXPECT_EQ(run_with("SELECT MAX(c) FROM t", caches), "MAX(c)\nNULL");
  index = ordered_on("c");
  put("t", 3, {I(3)});
  put("t", 4, {I(5)});
  EXPECT_EQ(run_with("SELECT MIN(c) FROM t", caches), "MIN(c)\n3");
  EXPECT_EQ(run_with("SELECT MAX(c) FROM t", caches), "MAX(c)\n5");
  // A column the table lacks: an empty index, NULL.
  OrderedIndex other = ordered_on("nope");
  EXPECT_EQ(run_with("SELECT MAX(nope) FROM t", TableCaches{nullptr, nullptr, nullptr, &other}),
            "MAX(nope)\nNULL");
  EXPECT_TRUE(other.built);
}

// The reads stop at the entry that brings enough rows: a record below it
// that would fail to decode is never read, and after the build no cell is
// visited and no full scan runs.
TEST_F(SelectOrdered, ReadsStopAtAKeyGroup) {
  create("CREATE TABLE t (c INTEGER, d INTEGER)");
  const int64_t cs[] = {1, 3, 2, 3, 0};
  for (int64_t k = 1; k <= 5; ++k) put("t", k, {I(cs[k - 1]), I(k)});
  OrderedIndex index = ordered_on("c");
  TableCaches caches{nullptr, nullptr, nullptr, &index};
  store_->reset_cells_visited_count();
  store_->reset_full_scan_count();
  EXPECT_EQ(run_with("SELECT d FROM t ORDER BY c DESC LIMIT 1", caches), "d\n2");
  EXPECT_EQ(store_->cells_visited_count(), 5u);  // the build
  put_raw("t", 1, {0x02, 0x0a});                 // c = 1, damaged behind the index
  put_raw("t", 5, {0x02, 0x0a});                 // c = 0
  store_->reset_cells_visited_count();
  const char* const fine[] = {
      "SELECT d FROM t ORDER BY c DESC LIMIT 2",
      "SELECT d FROM t ORDER BY c DESC LIMIT 3",
      "SELECT d FROM t ORDER BY c DESC LIMIT 1 OFFSET 2",
      "SELECT d FROM t WHERE c >= 2 ORDER BY c LIMIT 3",
      "SELECT MAX(c) FROM t",
      "SELECT MIN(c) FROM t WHERE c >= 2",
  };
  for (const char* sql : fine) {
    auto r = query_with(sql, caches);
    EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
  }
  EXPECT_EQ(store_->cells_visited_count(), 0u);
  EXPECT_EQ(store_->full_scan_count(), 0u);
  EXPECT_FALSE(query_with("SELECT d FROM t ORDER BY c DESC LIMIT 4", caches));
  EXPECT_FALSE(query_with("SELECT MIN(c) FROM t", caches));
  EXPECT_FALSE(query_with("SELECT MIN(c) FROM t WHERE c > 1", caches));
}

// A row removed behind the index is skipped, and the reads go on to the
// next rows as the scan finds them.
TEST_F(SelectOrdered, RowGoneBehindTheIndex) {
  mixed_rows();
  OrderedIndex index = ordered_on("c");
  TableCaches caches{nullptr, nullptr, nullptr, &index};
  ASSERT_TRUE(query_with("SELECT MIN(c) FROM t", caches));
  ASSERT_TRUE(index.built);
  for (int64_t key : {80, 230, 70, 160, 130}) ASSERT_TRUE(store_->tree(root("t")).remove(key));
  const char* const sqls[] = {
      "SELECT id FROM t ORDER BY c DESC LIMIT 2",
      "SELECT id FROM t WHERE c > 'a' ORDER BY c DESC LIMIT 1",
      "SELECT id FROM t ORDER BY c LIMIT 2",
      "SELECT MAX(c) FROM t",
      "SELECT MIN(c) FROM t",
      "SELECT MAX(c) FROM t WHERE c < 'a'",
  };
  for (const char* sql : sqls) EXPECT_EQ(run_with(sql, caches), run(sql)) << sql;
}

TEST_F(SelectOrdered, IndexRangeTakesWholeGroups) {
  create("CREATE TABLE t (c TEXT)");
  const char* const cs[] = {"a", "c", "b", "c", "d", "b"};
  for (int64_t k = 1; k <= 6; ++k) put("t", k, {T(cs[k - 1])});
  OrderedIndex index = ordered_on("c");
  ASSERT_TRUE(exec::ensure_ordered_index(index, *store_, root("t"), {"c"}));
  using Keys = std::vector<int64_t>;
  EXPECT_EQ(exec::ordered_index_range(index, 1, std::nullopt), Keys({5}));
  EXPECT_EQ(exec::ordered_index_range(index, 2, std::nullopt), Keys({5, 2, 4}));
  EXPECT_EQ(exec::ordered_index_range(index, 9, std::string("b")), Keys({5, 2, 4, 3, 6}));
  EXPECT_EQ(exec::ordered_index_range(index, 9, std::string("bb")), Keys({5, 2, 4}));
  auto entries = exec::ordered_index_entries(index, false, exec::sort_key_of(T("b")));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.front()->second.to_vector(), Keys({3, 6}));
}

TEST_F(SelectOrdered, BoundWalkers) {
  auto parsed = [](const char* text) {
    return parser::parse(std::string("SELECT * FROM t WHERE ") + text);
  };
  struct TextCase {
    const char* where;
    bool applicable;
    const char* bound;  // null for none
  };
  const TextCase text_cases[] = {
      {"c > 'm' AND c >= 'p'", true, "p"},
      {"c > 'ab' AND (c > 'abc' AND c > 'a')", true, "abc"},
      {"c > 'm' AND d = 1", false, nullptr},
      {"c > '5'", false, nullptr},
      {"c > '1e3'", false, nullptr},
      {"'m' < c", false, nullptr},
      {"c > 5", false, nullptr},
      {"C > 'm'", false, nullptr},
      {"c > 'm' OR c > 'n'", false, nullptr},
  };
  for (const TextCase& t : text_cases) {
    auto st = parsed(t.where);
    ASSERT_TRUE(st) << t.where;
    const auto& w = st->as<SelectStmt>()->where_clause;
    ASSERT_TRUE(w) << t.where;
    exec::TextBound b = exec::text_lower_bound(*w, "c");
    EXPECT_EQ(b.applicable, t.applicable) << t.where;
    EXPECT_EQ(b.text, t.bound ? std::optional<std::string>(t.bound) : std::nullopt) << t.where;
  }
  struct KeyCase {
    const char* where;
    const char* bound;  // shown key value, or null for none
  };
  const KeyCase key_cases[] = {
      {"c >= '10'", "10"},
      {"c > 2 AND c >= 2.5 AND d > 9", "f2.5"},
      {"c > 'a' AND c > 7", "'a'"},
      {"c > '-1.5'", "f-1.5"},
      {"c > x'00' AND c > NULL", nullptr},
      {"c > 3 OR c > 4", nullptr},
      {"d = 1 AND (c > 1 AND c > 4)", "4"},
  };
  for (const KeyCase& k : key_cases) {
    auto st = parsed(k.where);
    ASSERT_TRUE(st) << k.where;
    const auto& w = st->as<SelectStmt>()->where_clause;
    ASSERT_TRUE(w) << k.where;
    auto b = exec::ordered_lower_bound(&*w, "c");
    EXPECT_EQ(b ? std::optional<std::string>(show(b->key)) : std::nullopt,
              k.bound ? std::optional<std::string>(k.bound) : std::nullopt)
        << k.where;
  }
}

// WHERE chains far deeper than the call stack: the bound walkers, the
// column-index terms and the column collection take them flat, in time
// proportional to their length.
TEST_F(SelectOrdered, LongAndChains) {
  create("CREATE TABLE t (c TEXT, d INTEGER)");
  put("t", 1, {T("x"), I(1)});
  put("t", 2, {T("y"), I(2)});
  put("t", 3, {T("a"), I(1)});
  constexpr int kTerms = 300000;
  auto chain = [](const std::string& head, const std::string& term) {
    std::string sql = head;
    sql.reserve(head.size() + kTerms * (term.size() + 5));
    for (int i = 0; i < kTerms; ++i) sql += (i ? " AND " : "") + term;
    return sql;
  };
  OrderedIndex ordered = ordered_on("c");
  ColumnIndex cols = ColumnIndex::make({"d"});
  TableCaches caches{nullptr, nullptr, &cols, &ordered};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_with(chain("SELECT c FROM t WHERE ", "c > 'b'") + " ORDER BY c DESC LIMIT 1", caches),
            "c\n'y'");
  EXPECT_EQ(run_with(chain("SELECT c FROM t WHERE ", "c > 1") + " ORDER BY c LIMIT 1", caches),
            "c\n'a'");
  EXPECT_EQ(run_with(chain("SELECT MIN(c) FROM t WHERE ", "c >= 'b'"), caches), "MIN(c)\n'x'");
  EXPECT_EQ(run_with(chain("SELECT c FROM t WHERE ", "d = 1"), caches), "c\n'x'\n'a'");
  EXPECT_EQ(run_with(chain("SELECT COALESCE(c, 0) AS v FROM t WHERE ", "d = 2"), caches), "v\n'y'");
  EXPECT_EQ(run_with(chain("SELECT COALESCE(c, 0) AS v FROM t WHERE ", "d >= 2"), TableCaches{}),
            "v\n'y'");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// The expression-item path takes the rows the column index names for WHERE
// instead of scanning, and answers as the scan does.
TEST_F(SelectOrdered, ExpressionItemsFromTheColumnIndex) {
  mixed_rows();
  const char* const sqls[] = {
      "SELECT COALESCE(c, 'none') AS x, id FROM t WHERE d = 1",
      "SELECT COALESCE(c, 'none') AS x FROM t WHERE d = 1 AND c > 'b'",
      "SELECT COALESCE(c, 0) AS x FROM t WHERE d = 1 LIMIT 2 OFFSET 1",
      "SELECT COALESCE(c, 0) AS x, rowid FROM t WHERE d IN (0, 1) ORDER BY c DESC LIMIT 3",
      "SELECT COALESCE(c, 0) AS x FROM t WHERE d = 1 LIMIT 0",
      "SELECT COALESCE(c, 0) AS x FROM t WHERE d = 5",
  };
  ColumnIndex cols = ColumnIndex::make({"d"});
  TableCaches caches{nullptr, nullptr, &cols, nullptr};
  ASSERT_TRUE(query_with("SELECT id FROM t WHERE d = 0", caches));  // builds
  for (const char* sql : sqls) {
    store_->reset_cells_visited_count();
    store_->reset_full_scan_count();
    std::string got = run_with(sql, caches);
    EXPECT_EQ(store_->cells_visited_count(), 0u) << sql;
    EXPECT_EQ(store_->full_scan_count(), 0u) << sql;
    EXPECT_EQ(got, run(sql)) << sql;
  }
  // Not answerable from the index: the scan runs.
  const char* scanned = "SELECT COALESCE(c, 0) AS x FROM t WHERE d > 0";
  store_->reset_cells_visited_count();
  std::string got = run_with(scanned, caches);
  EXPECT_GT(store_->cells_visited_count(), 0u);
  EXPECT_EQ(got, run(scanned));
}

// Rows handed over in key order skip the sort; every other order must still
// come out as a stable sort puts it, ties in their first order.
TEST(SortByKeys, GivesTheStableSortWhateverTheInputOrder) {
  using V = std::vector<Value>;
  struct Case {
    V first;
    V second = {};  // empty: one ORDER BY term
    bool descending = false;
  };
  const Case cases[] = {
      {{I(1), I(2), I(2), I(3)}},                          // in order, with a tie
      {{I(2), I(1), I(3), I(4)}},                          // first pair out of order
      {{I(1), I(2), I(4), I(3)}},                          // last pair out of order
      {{I(3), I(2), I(1)}},                                // reversed
      {{I(5), I(5), I(5)}},                                // all tied
      {{I(1), I(2), I(3)}, {}, true},                      // ascending under DESC
      {{I(3), I(2), I(2), I(1)}, {}, true},                // in order under DESC
      {{N(), F(kNaN), I(-7), F(0.5), T("a")}},
      {{F(kNaN), N(), I(1)}},                              // NaN after NULL
      {{F(2.0), I(2), F(1.5)}},                            // equal across kinds, then less
      {{I(9007199254740993), F(9007199254740992.0)}},     // past 2^53
      {{I(1), I(1), I(2)}, {I(2), I(1), I(0)}},            // second term out of order
      {{I(1), I(1), I(2)}, {I(1), I(2), I(0)}},            // both terms in order
  };
  for (size_t c = 0; c < std::size(cases); ++c) {
    const Case& k = cases[c];
    std::vector<exec::RowKeys> keys;
    for (size_t i = 0; i < k.first.size(); ++i) {
      exec::RowKeys rk{exec::sort_key(k.first[i], k.descending, false), std::nullopt};
      if (!k.second.empty()) rk.second = exec::sort_key(k.second[i], false, false);
      keys.push_back(std::move(rk));
    }
    std::vector<size_t> want(keys.size());
    std::iota(want.begin(), want.end(), size_t{0});
    std::stable_sort(want.begin(), want.end(), [&](size_t a, size_t b) {
      return exec::compare_row_keys(keys[a], keys[b]) == Ordering::Less;
    });
    std::vector<size_t> rows(keys.size());
    std::iota(rows.begin(), rows.end(), size_t{0});
    exec::sort_by_keys(rows, keys);
    EXPECT_EQ(rows, want) << "case " << c;
  }
}

}  // namespace
}  // namespace vmn::engine::testing
