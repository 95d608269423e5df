/*
 * Checks SELECT against a five-row table t that SetUp builds, and a few tests add rows or tables
 * on top of it. Each case pairs SQL and parameters with the exact text that run returns: a header
 * line of column names, then one line per row. Text is quoted, REAL is prefixed with f and NULL is
 * written as NULL. Failures come back as strings that start with "error: ", so error cases are
 * checked the same way. The tests cover scans, ordering, slicing, expression items, aggregates,
 * grouping, built-in sources, binding errors, damaged records, NaN ordering, a label rowid and
 * short records.
 */
#include <gtest/gtest.h>

#include <limits>

#include "select_fixture.hpp"

namespace vmn::engine::testing {
namespace {

// Largest int64, used as LIMIT and OFFSET. A huge limit keeps every row after the offset, and a
// huge offset leaves none.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

class SelectTest : public SelectFixture {
 protected:
  // Keys 1 to 5 hold a to e. n ties at 3 (a and d) and is NULL for c; s is NULL for d; k repeats x
  // and y.
  void SetUp() override {
    SelectFixture::SetUp();
    create("CREATE TABLE t (id TEXT, k TEXT, n INTEGER, s REAL)");
    put("t", 1, {T("a"), T("x"), I(3), F(0.5)});
    put("t", 2, {T("b"), T("y"), I(1), F(2.5)});
    put("t", 3, {T("c"), T("x"), N(), F(1.5)});
    put("t", 4, {T("d"), T("z"), I(3), N()});
    put("t", 5, {T("e"), T("y"), I(2), F(0.25)});
  }
};

struct Case {
  const char* sql;
  std::vector<Value> params;
  const char* want;
};

// EXPECT rather than ASSERT lets every case run, and each failure prints its SQL.
void run_cases(SelectFixture& f, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(f.run(c.sql, c.params), c.want) << c.sql;
  }
}

// Worked example for ORDER BY k, n DESC: the x rows give a(3) then c(NULL), because NULL sorts
// last when descending. Then come e(2) and b(1) for y, then d. Negative LIMIT and OFFSET mean no
// limit and no offset. A text limit '2' acts as 2. The unknown column nope reads as NULL, and
// ordering by it keeps row-key order.
TEST_F(SelectTest, ScanOrderLimitOffset) {
  run_cases(*this, {
      {"SELECT * FROM t", {},
       "id|k|n|s\n'a'|'x'|3|f0.5\n'b'|'y'|1|f2.5\n'c'|'x'|NULL|f1.5\n'd'|'z'|3|NULL\n"
       "'e'|'y'|2|f0.25"},
      // Ties keep row-key order; NULL sorts last when descending.
      {"SELECT id, n FROM t ORDER BY n DESC", {}, "id|n\n'a'|3\n'd'|3\n'e'|2\n'b'|1\n'c'|NULL"},
      {"SELECT id FROM t ORDER BY n DESC LIMIT 2 OFFSET 1", {}, "id\n'd'\n'e'"},
      {"SELECT * FROM t ORDER BY n DESC LIMIT 1", {}, "id|k|n|s\n'a'|'x'|3|f0.5"},
      {"SELECT id FROM t ORDER BY k, n DESC", {}, "id\n'a'\n'c'\n'e'\n'b'\n'd'"},
      {"SELECT id FROM t ORDER BY n LIMIT ? OFFSET ?", {I(-1), I(-3)},
       "id\n'c'\n'b'\n'e'\n'a'\n'd'"},
      {"SELECT id FROM t LIMIT ? OFFSET ?", {I(-1), I(3)}, "id\n'd'\n'e'"},
      {"SELECT id FROM t LIMIT 2 OFFSET 3", {}, "id\n'd'\n'e'"},
      {"SELECT id FROM t LIMIT 2 OFFSET 5", {}, "id"},
      {"SELECT id FROM t LIMIT ? OFFSET ?", {I(kMax), I(4)}, "id\n'e'"},
      {"SELECT id FROM t ORDER BY s DESC LIMIT ? OFFSET ?", {I(kMax), I(kMax)}, "id"},
      {"SELECT id FROM t ORDER BY s DESC LIMIT 9223372036854775807 OFFSET 1", {},
       "id\n'c'\n'a'\n'e'\n'd'"},
      {"SELECT id FROM t ORDER BY s DESC LIMIT ? OFFSET ?", {I(-2), I(-1)},
       "id\n'b'\n'c'\n'a'\n'e'\n'd'"},
      {"SELECT id FROM t LIMIT ?", {T("2")}, "id\n'a'\n'b'"},
      {"SELECT id FROM t WHERE n >= 2 ORDER BY id DESC", {}, "id\n'e'\n'd'\n'a'"},
      {"SELECT id FROM t WHERE n = ? OR k = ?", {I(1), T("z")}, "id\n'b'\n'd'"},
      {"SELECT id FROM t WHERE k = 'x' AND n = 3", {}, "id\n'a'"},
      {"SELECT id FROM t WHERE 'y' = k AND n > 0", {}, "id\n'b'\n'e'"},
      {"SELECT id FROM t WHERE n = '3' AND k == 'x'", {}, "id\n'a'"},
      {"SELECT id FROM t WHERE k = 'x' OR n = 2", {}, "id\n'a'\n'c'\n'e'"},
      {"SELECT id FROM t LIMIT 0", {}, "id"},
      {"SELECT * FROM t LIMIT 0", {}, "id|k|n|s"},
      {"SELECT rowid, _rowkey, id FROM t WHERE id = 'c'", {}, "rowid|_rowkey|id\n3|3|'c'"},
      {"SELECT id FROM t ORDER BY rowid DESC LIMIT 2", {}, "id\n'e'\n'd'"},
      {"SELECT id, nope FROM t LIMIT 1", {}, "id|nope\n'a'|NULL"},
      {"SELECT id FROM t ORDER BY nope LIMIT 2", {}, "id\n'a'\n'b'"},
  });
}

// Without ORDER BY, OFFSET 1 LIMIT 2 takes keys 2 and 3, and their COALESCE values are 1 and 0.
// Literal and parameter items repeat on each row.
TEST_F(SelectTest, ExpressionItems) {
  run_cases(*this, {
      {"SELECT COALESCE(n, 0) AS x, id FROM t ORDER BY n", {},
       "x|id\n0|'c'\n1|'b'\n2|'e'\n3|'a'\n3|'d'"},
      {"SELECT COALESCE(n, 0) AS x FROM t LIMIT 2 OFFSET 1", {}, "x\n1\n0"},
      {"SELECT COALESCE(n, 0) AS x FROM t LIMIT 0", {}, "x"},
      {"SELECT COALESCE(n, 0) AS x FROM t LIMIT ? OFFSET ?", {I(kMax), I(kMax)}, "x"},
      {"SELECT id AS name, n FROM t WHERE n > 1 ORDER BY n DESC LIMIT 1 OFFSET 1", {},
       "name|n\n'd'|3"},
      {"SELECT 7 AS c, id FROM t WHERE id = 'b'", {}, "c|id\n7|'b'"},
      {"SELECT ? AS p, id FROM t WHERE n = ?", {T("v"), I(2)}, "p|id\n'v'|'e'"},
      {"SELECT rowid AS r FROM t ORDER BY rowid DESC LIMIT 2", {}, "r\n5\n4"},
  });
}

// For k = 'x', SUM(s) is 0.5 + 1.5 = f2. SUM with no matching rows is NULL, and MIN of an unknown
// column is NULL.
TEST_F(SelectTest, Aggregates) {
  run_cases(*this, {
      {"SELECT COUNT(*) FROM t", {}, "COUNT(*)\n5"},
      {"SELECT COUNT(*) AS c FROM t WHERE n > 1", {}, "c\n3"},
      {"SELECT COUNT(*) FROM t LIMIT 0", {}, "COUNT(*)\n5"},
      {"SELECT COUNT(*) FROM t WHERE nope = 1", {}, "COUNT(*)\n0"},
      {"SELECT COUNT(*) FROM t ORDER BY n", {}, "COUNT(*)\n5"},
      {"SELECT SUM(n) FROM t", {}, "SUM(n)\n9"},
      {"SELECT SUM(s) FROM t WHERE k = 'x'", {}, "SUM(s)\nf2"},
      {"SELECT SUM(n) FROM t WHERE n > 100", {}, "SUM(n)\nNULL"},
      {"SELECT SUM(n) FROM t LIMIT 0", {}, "SUM(n)"},
      {"SELECT MIN(s) FROM t", {}, "MIN(s)\nf0.25"},
      {"SELECT MAX(k) FROM t", {}, "MAX(k)\n'z'"},
      {"SELECT MAX(n) FROM t WHERE k = 'x'", {}, "MAX(n)\n3"},
      {"SELECT MIN(nope) FROM t", {}, "MIN(nope)\nNULL"},
  });
}

// Groups come out in ascending key order with NULL first. A non-grouped column such as id takes
// the group's first row in key order: x gives a, y gives b, z gives d.
TEST_F(SelectTest, GroupBy) {
  run_cases(*this, {
      {"SELECT k, COUNT(*) FROM t GROUP BY k", {}, "k|COUNT(*)\n'x'|2\n'y'|2\n'z'|1"},
      {"SELECT k, COUNT(*) AS c FROM t GROUP BY k HAVING COUNT(*) > 1 ORDER BY k DESC", {},
       "k|c\n'y'|2\n'x'|2"},
      {"SELECT k, COUNT(*) AS c FROM t GROUP BY k HAVING COUNT(*) <> 2", {}, "k|c\n'z'|1"},
      {"SELECT k, id, COUNT(*) AS c FROM t GROUP BY k ORDER BY c, k DESC", {},
       "k|id|c\n'z'|'d'|1\n'y'|'b'|2\n'x'|'a'|2"},
      {"SELECT k AS kind, COUNT(*) AS c FROM t WHERE n IS NOT NULL GROUP BY k", {},
       "kind|c\n'x'|1\n'y'|2\n'z'|1"},
      {"SELECT n, COUNT(*) FROM t GROUP BY n", {}, "n|COUNT(*)\nNULL|1\n1|1\n2|1\n3|2"},
      {"SELECT k FROM t GROUP BY k LIMIT 1 OFFSET 1", {}, "k\n'y'"},
      {"SELECT k FROM t GROUP BY k LIMIT 0", {}, "k"},
      {"SELECT k, COUNT(*) FROM t WHERE n = ? GROUP BY k", {I(3)}, "k|COUNT(*)\n'x'|1\n'z'|1"},
  });
}

// Select lists that grouping used to drop or ignore.
TEST_F(SelectTest, GroupByShapes) {
  // SUM, MIN, MAX, expressions and literals are refused with this message. Plain columns, aliases,
  // COUNT(*) and * are accepted, and * returns the first row of each group.
  const char* refused =
      "error: GROUP BY supports only plain columns and COUNT(*) in the select list";
  run_cases(*this, {
      {"SELECT COUNT(*) FROM t GROUP BY k", {}, "COUNT(*)\n2\n2\n1"},
      {"SELECT COUNT(*) AS c FROM t GROUP BY n", {}, "c\n1\n1\n1\n2"},
      {"SELECT * FROM t GROUP BY k", {},
       "id|k|n|s\n'a'|'x'|3|f0.5\n'b'|'y'|1|f2.5\n'd'|'z'|3|NULL"},
      {"SELECT k AS kind FROM t GROUP BY k", {}, "kind\n'x'\n'y'\n'z'"},
      {"SELECT k AS kind, id FROM t GROUP BY k ORDER BY kind DESC", {},
       "kind|id\n'z'|'d'\n'y'|'b'\n'x'|'a'"},
      {"SELECT SUM(n) FROM t GROUP BY k", {}, refused},
      {"SELECT MIN(n) FROM t GROUP BY k", {}, refused},
      {"SELECT MAX(n) FROM t GROUP BY k", {}, refused},
      {"SELECT COALESCE(n, 0) AS z FROM t GROUP BY k", {}, refused},
      {"SELECT 1 AS one, k FROM t GROUP BY k", {}, refused},
  });
}

TEST_F(SelectTest, BuiltInSources) {
  auto pages = store_->db_size();
  ASSERT_TRUE(pages);
  // The expected pgsize is the page count times 4096. Per these cases, dbstat gives that one row
  // whatever the parameters, WHERE, LIMIT 0 or SUM.
  std::string size = std::to_string(static_cast<int64_t>(*pages) * 4096);
  run_cases(*this, {
      {"SELECT * FROM dbstat", {I(1), I(2)}, ("pgsize\n" + size).c_str()},
      {"SELECT * FROM DBSTAT WHERE x = 1 LIMIT 0", {}, ("pgsize\n" + size).c_str()},
      {"SELECT SUM(pgsize) FROM dbstat", {}, ("pgsize\n" + size).c_str()},
      {"SELECT name FROM sqlite_master WHERE type = 'table' LIMIT 1", {}, "name\n't'"},
      {"SELECT type, tbl_name FROM SQLITE_SCHEMA WHERE name = ?", {T("t")},
       "type|tbl_name\n'table'|'t'"},
      {"SELECT COUNT(*) FROM sqlite_master", {}, "COUNT(*)\n1"},
      {"SELECT name FROM sqlite_master LIMIT 0", {}, "name"},
      {"SELECT name FROM sqlite_master", {I(1)},
       "error: Incorrect number of bindings supplied: 1 surplus parameter(s)"},
  });
}

TEST_F(SelectTest, Errors) {
  run_cases(*this, {
      {"SELECT * FROM t", {I(1)},
       "error: Incorrect number of bindings supplied: 1 surplus parameter(s)"},
      {"SELECT id FROM t WHERE n = ? LIMIT ?", {I(1), I(1), I(1)},
       "error: Incorrect number of bindings supplied: 1 surplus parameter(s)"},
      {"SELECT id FROM t WHERE n = ? AND k = ?", {I(1)},
       "error: Incorrect number of bindings supplied: too few parameters for '?' placeholders"},
      {"SELECT * FROM t WHERE n = :x", {},
       "error: a :name placeholder requires a dict param (none supplied for x)"},
      {"SELECT * FROM nope", {}, "error: catalog: unknown table nope"},
  });
  // After t is removed from roots_, both the scan and the count fail at execution rather than at
  // the catalog.
  roots_.erase("t");
  EXPECT_EQ(run("SELECT * FROM t"), "error: execute: unknown table t");
  EXPECT_EQ(run("SELECT COUNT(*) FROM t"), "error: execute: unknown table t");
}

TEST_F(SelectTest, NamedParameters) {
  std::map<std::string, Value> named{{"x", I(3)}, {"unused", I(0)}};
  // A name used twice binds one value, and unused dict keys are accepted.
  EXPECT_EQ(run("SELECT id FROM t WHERE n = :x OR n = :x", {}, named), "id\n'a'\n'd'");
  EXPECT_EQ(run("SELECT id FROM t WHERE n = :y", {}, named),
            "error: no value supplied for named parameter y");
  EXPECT_EQ(run("SELECT * FROM t WHERE n = :x LIMIT ?", {}, named),
            "error: cannot mix named (:name) and positional (?) parameters in one statement");
}

// A record whose header names serial type 10 fails every decoding path,
// whatever the selection; counting decodes nothing.
TEST_F(SelectTest, CorruptRecord) {
  // Plain COUNT(*) counts the sixth row without decoding it, and LIMIT 0 reads nothing. A count
  // with a WHERE still decodes each record and fails.
  put_raw("t", 6, {0x02, 0x0a});
  const char* bad = "error: row decode: integrity violation: record: unknown serial type 10";
  run_cases(*this, {
      {"SELECT * FROM t", {}, bad},
      {"SELECT id FROM t", {}, bad},
      {"SELECT id FROM t WHERE n = 99", {}, bad},
      {"SELECT COUNT(*) FROM t WHERE n > 0", {}, bad},
      {"SELECT SUM(n) FROM t", {}, bad},
      {"SELECT k, COUNT(*) FROM t GROUP BY k", {}, bad},
      {"SELECT COALESCE(n, 0) AS x FROM t", {}, bad},
      {"SELECT * FROM t ORDER BY n LIMIT 1", {}, bad},
      // The early stop comes before the damaged record.
      {"SELECT COALESCE(n, 0) AS x FROM t LIMIT 2", {}, "x\n3\n1"},
      {"SELECT COUNT(*) FROM t", {}, "COUNT(*)\n6"},
      {"SELECT id FROM t LIMIT 0", {}, "id"},
  });
}

// A damaged field fails a scan only where that field is decoded: a whole
// row read always, a projected read only when it selects the field.
TEST_F(SelectTest, DamagedFieldSelection) {
  // Row 6 has invalid UTF-8 in k. WHERE n > 2 selecting id never decodes k, so it returns a, d and
  // f. COALESCE(k, '') decodes k only for rows that pass the filter: n = 1 matches only b, while n
  // = 7 reaches row 6.
  put("t", 6, {T("f"), T("\xff"), I(7), F(1.0)});
  const char* bad = "error: row decode: integrity violation: record: text column is not valid UTF-8";
  run_cases(*this, {
      {"SELECT * FROM t", {}, bad},
      {"SELECT * FROM t WHERE n = 1", {}, bad},
      {"SELECT * FROM t ORDER BY n DESC LIMIT 1", {}, bad},
      {"SELECT SUM(n) FROM t", {}, bad},
      {"SELECT n, COUNT(*) FROM t GROUP BY n HAVING COUNT(*) > 5", {}, bad},
      {"SELECT id FROM t WHERE k = 'x'", {}, bad},
      {"SELECT id, k FROM t WHERE n = 7", {}, bad},
      {"SELECT id FROM t WHERE n > 2", {}, "id\n'a'\n'd'\n'f'"},
      {"SELECT COUNT(*) FROM t WHERE n > 2", {}, "COUNT(*)\n3"},
      {"SELECT COALESCE(k, '') AS x FROM t WHERE n = 1", {}, "x\n'y'"},
      {"SELECT COALESCE(k, '') AS x FROM t WHERE n = 7", {}, bad},
  });
}

TEST_F(SelectTest, NaNSortsWithNumbers) {
  // Ascending order is d(NULL), f(NaN), then the numbers, so NaN sits between NULL and every
  // number; descending reverses this.
  put("t", 6, {T("f"), T("q"), I(0), F(std::nan(""))});
  EXPECT_EQ(run("SELECT id FROM t ORDER BY s"), "id\n'd'\n'f'\n'e'\n'a'\n'c'\n'b'");
  EXPECT_EQ(run("SELECT id FROM t ORDER BY s DESC LIMIT 3"), "id\n'b'\n'c'\n'a'");
  EXPECT_EQ(run("SELECT id FROM t ORDER BY s DESC LIMIT 2 OFFSET 4"), "id\n'f'\n'd'");
}

TEST_F(SelectTest, LabelColumnIsTheRowid) {
  // rowid reads the label column rather than the row key, so ORDER BY rowid follows 10, 20, 30
  // while _rowkey shows 2, 3, 1.
  create("CREATE TABLE v (vec_label INTEGER PRIMARY KEY, name TEXT)");
  put("v", 1, {I(30), T("p")});
  put("v", 2, {I(10), T("q")});
  put("v", 3, {I(20), T("r")});
  run_cases(*this, {
      {"SELECT rowid, _rowkey, name FROM v ORDER BY rowid", {},
       "rowid|_rowkey|name\n10|2|'q'\n20|3|'r'\n30|1|'p'"},
      {"SELECT name FROM v ORDER BY rowid DESC LIMIT 1", {}, "name\n'p'"},
      {"SELECT rowid AS r, name FROM v ORDER BY rowid LIMIT 1", {}, "r|name\n10|'q'"},
  });
}

// ORDER BY one column with a LIMIT and no WHERE decodes only the sort
// column of most rows; it must keep the same rows, whole and in the same
// order (ties in row-key order), as the scan that builds every row does
// (here forced by a WHERE that keeps every row). Mixed kinds, NULLs, a
// NaN, ties across the LIMIT boundary, a number stored wider than needed
// and a short record, over several leaves: the first statement checks
// them whole, the later ones read leaves marked sound.
TEST_F(SelectTest, TopRowsAgreeWithTheWholeRowScan) {
  create("CREATE TABLE u (id TEXT, v REAL, tag TEXT)");
  // Because 7 and 9 share no factor, (i*7) % 9 cycles through all nine kinds in every nine
  // consecutive rows.
  const std::vector<Value> kinds = {N(), I(3), F(3.0), T("3"), B({3}), I(-1), F(std::nan("")), T("a"), F(2.5)};
  for (int i = 1; i <= 400; ++i) {
    // The 100-character tag makes each row large.
    put("u", i, {T("r" + std::to_string(i)), kinds[(i * 7) % kinds.size()], T(std::string(100, 'a' + i % 26))});
  }
  const uint8_t one_char = 12 + 2 * 1;
  put_raw("u", 401, {4, one_char, 6, one_char, 'w', 0, 0, 0, 0, 0, 0, 0, 3, 'x'});
  put_raw("u", 402, {2, one_char, 's'});
  // A limit of 500 exceeds the row count, so every row comes back.
  for (const char* dir : {" DESC", ""}) {
    for (int limit : {1, 3, 7, 45, 46, 120, 500}) {
      std::string tail = std::string(" ORDER BY v") + dir + " LIMIT " + std::to_string(limit);
      std::string top = run("SELECT * FROM u" + tail);
      EXPECT_EQ(top, run("SELECT * FROM u WHERE id IS NOT NULL" + tail)) << tail;
      EXPECT_EQ(top, run("SELECT * FROM u" + tail)) << tail << ", again";
    }
  }
}

// Records written before a column was added read that column as NULL.
TEST_F(SelectTest, ShortRecords) {
  // The row has only id, so k, n and s read as NULL, and GROUP BY k puts the NULL group first.
  put("t", 6, {T("f")});
  EXPECT_EQ(run("SELECT * FROM t WHERE id = 'f'"), "id|k|n|s\n'f'|NULL|NULL|NULL");
  EXPECT_EQ(run("SELECT id, n FROM t WHERE id = 'f'"), "id|n\n'f'|NULL");
  EXPECT_EQ(run("SELECT k, COUNT(*) FROM t GROUP BY k"),
            "k|COUNT(*)\nNULL|1\n'x'|2\n'y'|2\n'z'|1");
}

}  // namespace
}  // namespace vmn::engine::testing
