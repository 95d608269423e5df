// The in-memory indexes against the table itself: seeded random scripts run
// on two connections over two files with the same schema. One hands its
// executor the id, UNIQUE-key, column and ordered indexes and keeps the
// COUNT(*) memos; the other (a test-only switch) hands nothing, so each of
// its statements reads the table. Every statement must give both the same
// outcome, and every index the first connection has built must equal one
// built afresh from the table, also after the files are reopened.
//
// What "the same" means where a path may legitimately differ: rows compare
// as multisets unless ORDER BY fixes their order; under ORDER BY c the
// values of c must agree position by position (rows tied on c may come in
// another order); under LIMIT, which rows of a tie are cut is open, so each
// row must belong to the reference's answer without the LIMIT.
//
// VMN_MODEL_SEEDS=n runs n seeds instead of the few CI runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "script_harness.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/index/index.hpp"

namespace vmn::engine::testing {
namespace {

const std::vector<std::string> kColumns = {"k", "id", "a", "b", "c", "e"};
constexpr const char* kCreate =
    "CREATE TABLE t (k TEXT, id TEXT, a INTEGER, b REAL, c, e TEXT NOT NULL DEFAULT 'd')";

std::string row_text(const ResultRow& row) {
  std::string out;
  for (const Value& v : row.values) out += v.debug() + " | ";
  return out;
}

std::vector<std::string> row_texts(const ExecResult& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.push_back(row_text(row));
  return out;
}

std::string outcome_text(const Result<ExecResult>& r) {
  if (!r) return "error " + r.error().to_string();
  std::string out = "rowcount " + std::to_string(r->rowcount) + " lastrowid " +
                    (r->lastrowid ? std::to_string(*r->lastrowid) : "none");
  if (r->columns) {
    out += " columns";
    for (const auto& c : *r->columns) out += " " + c;
  }
  return out;
}

// How a SELECT's rows are compared (see the file comment).
enum class Shape { Multiset, Exact, Ordered };

struct Query {
  std::string base;    // SELECT ... FROM t [WHERE ...]
  std::string order;   // "" or " ORDER BY c [DESC]"
  std::string limit;   // "" or " LIMIT n [OFFSET m]"
  std::string column;  // the ORDER BY column
  Shape shape = Shape::Multiset;
};

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < static_cast<uint64_t>(percent); }

  // Few distinct values, so that keys collide: numbers equal across kinds
  // (1, 1.0, '1'), both zeros, integers beyond a double's exact range,
  // numeric and plain texts, blobs and now and then a NaN.
  Value value() {
    switch (pick(22)) {
      case 0: case 1: return Value::null();
      case 2: case 3: case 4: return Value::integer(static_cast<int64_t>(pick(5)) - 1);
      case 5: return Value::integer((int64_t{1} << 53) + 1);
      case 6: return Value::real(1.0);
      case 7: return Value::real(-0.0);
      case 8: return Value::real(0.0);
      case 9: return Value::real(2.5);
      case 10: return Value::real(9007199254740992.0);
      case 11: return Value::real(-1.5);
      case 12: return chance(30) ? Value::real(std::numeric_limits<double>::quiet_NaN())
                                 : Value::real(3.0);
      case 13: return Value::text("1");
      case 14: return Value::text("1.0");
      case 15: return Value::text("2.5");
      case 16: return Value::text("-0");
      case 17: case 18: return Value::text(std::string(1, "abc"[pick(3)]));
      case 19: return Value::text("");
      case 20: return Value::blob({0});
      default: return Value::blob({});
    }
  }

  Value id_value() {
    if (chance(8)) return chance(50) ? Value::integer(1) : Value::null();
    return Value::text(std::string(1, "abcde"[pick(5)]));
  }

  Value value_for(const std::string& column) { return column == "id" ? id_value() : value(); }

  // The value as SQL: a literal where the dialect has one, else a placeholder.
  std::string place(const Value& v, std::vector<Value>& params) {
    if (chance(50)) {
      if (v.is_null()) return "NULL";
      if (v.is_int() && v.as_int() >= 0) return std::to_string(v.as_int());
      if (v.is_text()) return "'" + v.as_text() + "'";
    }
    params.push_back(v);
    return "?";
  }

  std::string column() { return kColumns[pick(kColumns.size())]; }

  std::string atom(std::vector<Value>& params) {
    std::string col = column();
    switch (pick(10)) {
      case 0: case 1: case 2: case 3: return col + " = " + place(value_for(col), params);
      case 4: return place(value_for(col), params) + " = " + col;
      case 5: case 6: {
        std::string out = col + " IN (";
        size_t n = 1 + pick(3);
        for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + place(value_for(col), params);
        return out + ")";
      }
      case 7: return col + (chance(50) ? " IS NULL" : " IS NOT NULL");
      case 8: return col + (chance(50) ? " > " : " <= ") + place(value_for(col), params);
      default: return col + " <> " + place(value_for(col), params);
    }
  }

  std::string cond(std::vector<Value>& params, int depth = 0) {
    if (depth < 2 && chance(30)) {
      std::string op = chance(50) ? " AND " : " OR ";
      return "(" + cond(params, depth + 1) + op + cond(params, depth + 1) + ")";
    }
    return atom(params);
  }

  // The id paths take only a bare `id = 'x'` or `id IN ('x', ...)` of texts.
  std::string id_cond() {
    if (chance(50)) return "id = '" + std::string(1, "abcdef"[pick(6)]) + "'";
    std::string out = "id IN (";
    size_t n = 1 + pick(3);
    for (size_t i = 0; i < n; ++i) out += (i ? ", '" : "'") + std::string(1, "abcdef"[pick(6)]) + "'";
    return out + ")";
  }

  std::string where(std::vector<Value>& params, int percent = 80) {
    if (!chance(percent)) return "";
    return " WHERE " + (chance(25) ? id_cond() : cond(params));
  }

  std::string limit() {
    std::string out = " LIMIT " + std::to_string(pick(5));
    if (chance(40)) out += " OFFSET " + std::to_string(pick(4));
    return out;
  }

  Query select(std::vector<Value>& params) {
    Query q;
    switch (pick(8)) {
      case 0: case 1: {
        q.base = "SELECT * FROM t" + where(params);
        if (chance(40)) q.limit = limit();
        return q;
      }
      case 2: case 3: {
        q.column = column();
        q.base = "SELECT * FROM t" + where(params, 40);
        q.order = " ORDER BY " + q.column + (chance(50) ? " DESC" : "");
        if (chance(75)) q.limit = limit();
        q.shape = Shape::Ordered;
        return q;
      }
      case 4: {
        std::string fn = chance(50) ? "MIN(" : "MAX(";
        q.base = "SELECT " + fn + column() + ") FROM t" + where(params, 40);
        q.shape = Shape::Exact;
        return q;
      }
      case 5: {
        q.base = std::string("SELECT COUNT(*)") + (chance(30) ? " AS n" : "") + " FROM t" +
                 where(params, 70);
        q.shape = Shape::Exact;
        return q;
      }
      case 6: {
        q.base = "SELECT COALESCE(a, 0) AS x, id, c FROM t" + where(params, 90);
        if (chance(50)) q.limit = limit();
        return q;
      }
      default: {
        q.base = "SELECT id, k, a FROM t WHERE " + id_cond();
        if (chance(70)) q.limit = " LIMIT " + std::to_string(pick(3));
        return q;
      }
    }
  }

  std::string insert(std::vector<Value>& params) {
    std::vector<std::string> cols;
    for (const auto& c : kColumns) {
      if (c == "k" ? chance(90) : chance(70)) cols.push_back(c);
    }
    if (cols.empty()) cols.push_back("a");
    std::string head = "INSERT";
    int action = static_cast<int>(pick(9));
    if (action == 1) head += " OR IGNORE";
    if (action == 2) head += " OR REPLACE";
    std::string names, values;
    for (size_t i = 0; i < cols.size(); ++i) {
      names += (i ? ", " : "") + cols[i];
      Value v = value_for(cols[i]);
      if (cols[i] == "e" && v.is_null() && chance(70)) v = Value::text("x");
      values += (i ? ", " : "") + place(v, params);
    }
    std::string sql = head + " INTO t (" + names + ") VALUES (" + values + ")";
    switch (action) {
      case 3: return sql + " ON CONFLICT (k) DO NOTHING";
      case 4: return sql + " ON CONFLICT (k) DO UPDATE SET c = EXCLUDED.c, a = COALESCE(EXCLUDED.a, a)";
      case 5: return sql + " ON CONFLICT (a) DO UPDATE SET b = " + place(value(), params);
      case 6: return sql + " ON CONFLICT (a, b) DO UPDATE SET e = 'u', k = EXCLUDED.k, id = EXCLUDED.id";
      case 7: return sql + " ON CONFLICT (c) DO UPDATE SET e = 'v', c = " + place(value(), params);
      default: return sql;
    }
  }

  std::string update(std::vector<Value>& params) {
    std::string set;
    switch (pick(6)) {
      case 0: set = "a = b"; break;
      case 1: set = "b = c, c = a"; break;
      case 2: set = "k = " + place(value(), params) + ", id = " + place(id_value(), params); break;
      case 3: set = "e = " + place(chance(30) ? Value::null() : value(), params); break;
      default: {
        std::string col = column();
        set = col + " = " + place(value_for(col), params);
      }
    }
    return "UPDATE t SET " + set + where(params, 85);
  }

  // executemany: plain rows take the bulk path outside a transaction; a
  // NULL e fails the whole batch.
  std::string many(std::vector<std::vector<Value>>& rows) {
    size_t n = 1 + pick(3);
    for (size_t i = 0; i < n; ++i) {
      std::vector<Value> row;
      for (const auto& c : kColumns) row.push_back(c == "e" ? (chance(8) ? Value::null() : Value::text("m")) : value_for(c));
      rows.push_back(std::move(row));
    }
    const char* head[] = {"INSERT", "INSERT", "INSERT OR IGNORE", "INSERT OR REPLACE"};
    std::string sql = std::string(head[pick(4)]) + " INTO t (k, id, a, b, c, e) VALUES (?, ?, ?, ?, ?, ?)";
    if (chance(15)) sql += " ON CONFLICT (a) DO NOTHING";
    return sql;
  }

  std::string erase(std::vector<Value>& params) { return "DELETE FROM t" + where(params, 95); }

 private:
  std::mt19937_64 rng_;
};

// A row's text with its count, for multiset comparisons.
std::map<std::string, int> bag(const std::vector<std::string>& rows) {
  std::map<std::string, int> out;
  for (const auto& r : rows) ++out[r];
  return out;
}

class ModelRun {
 public:
  explicit ModelRun(uint64_t seed) : gen_(seed), failures_before_(failures()) {}

  // Whether this run has failed (earlier seeds' failures not counted).
  bool failed() const { return failures() > failures_before_; }

  void open() {
    fast_.reset();
    ref_.reset();
    auto f = BackingConnection::open(dir_.file("fast.db"));
    ASSERT_TRUE(f) << f.error().to_string();
    fast_.emplace(std::move(*f));
    auto r = BackingConnection::open(dir_.file("ref.db"), {.scans_only = true});
    ASSERT_TRUE(r) << r.error().to_string();
    ref_.emplace(std::move(*r));
  }

  // Runs on both; the outcomes must agree. Returns the indexed side's result.
  Result<ExecResult> both(const std::string& sql, const std::vector<Value>& params = {}) {
    auto mine = fast_->execute(sql, params);
    auto theirs = ref_->execute(sql, params);
    EXPECT_EQ(outcome_text(mine), outcome_text(theirs)) << trail(sql, params);
    return mine;
  }

  void schema() {
    ASSERT_TRUE(both(kCreate));
    ASSERT_TRUE(both("CREATE UNIQUE INDEX t_k ON t (k)"));
    for (const char* c : {"id", "a", "b", "c", "e"}) {
      if (!gen_.chance(75)) continue;
      ASSERT_TRUE(both(std::string("CREATE INDEX t_") + c + " ON t (" + c + ")"));
    }
  }

  void compare_select(const Query& q, const std::vector<Value>& params) {
    const std::string sql = q.base + q.order + q.limit;
    auto mine = fast_->execute(sql, params);
    auto theirs = ref_->execute(sql, params);
    ASSERT_EQ(outcome_text(mine), outcome_text(theirs)) << trail(sql, params);
    if (!mine) return;
    auto got = row_texts(*mine);
    auto want = row_texts(*theirs);
    if (q.shape == Shape::Exact) {
      EXPECT_EQ(got, want) << trail(sql, params);
      return;
    }
    if (q.shape == Shape::Ordered) {
      ASSERT_EQ(got.size(), want.size()) << trail(sql, params);
      size_t at = 0;
      while (at < mine->columns->size() && (*mine->columns)[at] != q.column) ++at;
      ASSERT_LT(at, mine->columns->size());
      for (size_t i = 0; i < got.size(); ++i) {
        const Value& x = mine->rows[i].values[at];
        const Value& y = theirs->rows[i].values[at];
        EXPECT_EQ(exec::compare_sorted(x, y), Ordering::Equal)
            << "row " << i << ": " << x.debug() << " vs " << y.debug() << trail(sql, params);
      }
    }
    if (q.limit.empty()) {
      EXPECT_EQ(bag(got), bag(want)) << trail(sql, params);
      return;
    }
    // Under LIMIT: as many rows, each one of the reference's unlimited rows.
    EXPECT_EQ(got.size(), want.size()) << trail(sql, params);
    auto whole = ref_->execute(q.base + q.order, params);
    ASSERT_TRUE(whole) << whole.error().to_string();
    auto pool = bag(row_texts(*whole));
    for (const auto& row : got) {
      EXPECT_GT(pool[row]--, 0) << "row not in the unlimited answer: " << row << trail(sql, params);
    }
  }

  void compare_tables(const std::string& where) {
    auto mine = fast_->execute("SELECT * FROM t");
    auto theirs = ref_->execute("SELECT * FROM t");
    ASSERT_TRUE(mine && theirs);
    ASSERT_EQ(row_texts(*mine), row_texts(*theirs)) << where << "\n" << log_;
  }

  // Each index the indexed side has built against one built now from its table.
  void check_indexes(const std::string& where) {
    BackingConnection& c = *fast_;
    auto names = c.catalog.column_names("t");
    ASSERT_TRUE(names);
    const uint32_t root = c.table_roots.at("t");
    SCOPED_TRACE(where + "\n" + log_);

    if (auto it = c.id_indexes.find("t"); it != c.id_indexes.end() && it->second.built) {
      IdIndex fresh;
      ASSERT_TRUE(exec::ensure_id_index(fresh, *c.store, root, *names));
      expect_same_ids(it->second, fresh);
    }
    if (auto it = c.col_indexes.find("t"); it != c.col_indexes.end() && it->second.built) {
      ColumnIndex fresh = ColumnIndex::make(it->second.columns);
      ASSERT_TRUE(exec::ensure_col_index(fresh, *c.store, root, *names));
      EXPECT_EQ(column_entries(*it->second.map), column_entries(*fresh.map)) << "column index";
    }
    if (auto it = c.ordered_indexes.find("t"); it != c.ordered_indexes.end() && it->second.built) {
      OrderedIndex fresh;
      fresh.column = it->second.column;
      ASSERT_TRUE(exec::ensure_ordered_index(fresh, *c.store, root, *names));
      expect_same_ordered(it->second, fresh);
    }
    if (auto it = c.unique_keys.find("t"); it != c.unique_keys.end() && it->second.built) {
      UniqueKeyMap fresh;
      ASSERT_TRUE(exec::ensure_unique_keys(fresh, *c.store, root, *names, it->second.columns));
      using Sorted = std::map<std::string, int64_t>;
      auto sorted = [](const UniqueKeyTable& m) {
        Sorted out;
        for (const KeyRowTable::Entry& e : m) out.emplace(e.key(), e.row);
        return out;
      };
      EXPECT_EQ(sorted(it->second.map), sorted(fresh.map)) << "UNIQUE keys";
    }
  }

  void step(int n) {
    std::vector<Value> params;
    const uint64_t roll = gen_.pick(100);
    if (roll < 40) {
      Query q = gen_.select(params);
      note(q.base + q.order + q.limit, params);
      compare_select(q, params);
      return;
    }
    std::string sql;
    if (roll < 60) {
      sql = gen_.insert(params);
    } else if (roll < 65) {
      std::vector<std::vector<Value>> rows;
      sql = gen_.many(rows);
      note("many: " + sql, {});
      for (const auto& r : rows) note("  row", r);
      auto mine = fast_->executemany(sql, rows);
      auto theirs = ref_->executemany(sql, rows);
      EXPECT_EQ(outcome_text(mine), outcome_text(theirs)) << trail(sql, {});
      compare_tables("after step " + std::to_string(n));
      return;
    } else if (roll < 80) {
      sql = gen_.update(params);
    } else if (roll < 88) {
      sql = gen_.erase(params);
    } else if (roll < 96) {
      sql = in_txn_ ? (gen_.chance(60) ? "COMMIT" : "ROLLBACK") : "BEGIN";
      in_txn_ = !in_txn_;
    } else {
      if (in_txn_) return;
      check_indexes("before reopen, step " + std::to_string(n));
      note(".reopen", {});
      open();
      return;
    }
    note(sql, params);
    (void)both(sql, params);
    compare_tables("after step " + std::to_string(n));
  }

  void run(int steps) {
    open();
    if (failed()) return;
    schema();
    for (int i = 0; i < steps; ++i) {
      step(i);
      if (failed()) return;
      if (i % 20 == 19) check_indexes("step " + std::to_string(i));
    }
    if (in_txn_) both("COMMIT");
    check_indexes("end");
    // After a reopen the indexes are built again by the same kinds of reads.
    open();
    for (int i = 0; i < 40 && !failed(); ++i) {
      std::vector<Value> params;
      Query q = gen_.select(params);
      note(q.base + q.order + q.limit, params);
      compare_select(q, params);
    }
    check_indexes("after reopen");
  }

 private:
  // An id once seen on several rows may stay marked after all but one are
  // gone: that only sends it to the scan. Every other id must map as a fresh
  // build maps it, and every id a fresh build finds repeated must be marked.
  static void expect_same_ids(const IdIndex& live, const IdIndex& fresh) {
    std::map<std::string, int64_t> got, want;
    for (const KeyRowTable::Entry& e : *live.map) {
      if (!live.repeated->contains(e.key())) got.emplace(e.key(), e.row);
    }
    for (const KeyRowTable::Entry& e : *fresh.map) {
      if (!fresh.repeated->contains(e.key()) && !live.repeated->contains(e.key())) want.emplace(e.key(), e.row);
    }
    EXPECT_EQ(got, want) << "id index: single ids";
    for (const auto& id : *fresh.repeated) {
      EXPECT_TRUE(live.repeated->contains(id)) << "id index: repeated id " << id << " not marked";
    }
  }

  static std::map<std::pair<std::string, std::string>, std::vector<int64_t>> column_entries(
      const ColumnIndexMap& map) {
    std::map<std::pair<std::string, std::string>, std::vector<int64_t>> out;
    map.for_each([&](std::string_view column, std::string_view key, const RowList& rows) {
      if (!rows.empty()) out[{std::string(column), std::string(key)}] = rows.to_vector();
    });
    return out;
  }

  // Keys compare as the map orders them: 1 and 1.0 share an entry, and the
  // value that stands for it is whichever came first.
  static void expect_same_ordered(const OrderedIndex& live, const OrderedIndex& fresh) {
    auto entries = [](const OrderedIndex& index) {
      std::vector<std::pair<IndexKey, std::vector<int64_t>>> out;
      for (const auto& [key, rows] : *index.map) {
        if (!rows.empty()) out.emplace_back(key, rows.to_vector());
      }
      return out;
    };
    auto a = entries(live);
    auto b = entries(fresh);
    ASSERT_EQ(a.size(), b.size()) << "ordered index on " << live.column << ": entry count";
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(exec::compare_index_keys(a[i].first, b[i].first), Ordering::Equal)
          << "ordered index on " << live.column << ", entry " << i << ": "
          << a[i].first.key.debug() << " vs " << b[i].first.key.debug();
      EXPECT_EQ(a[i].second, b[i].second)
          << "ordered index on " << live.column << ", rows of " << a[i].first.key.debug();
    }
  }

  void note(const std::string& sql, const std::vector<Value>& params) {
    log_ += sql;
    for (const auto& p : params) log_ += " ? " + p.debug();
    log_ += "\n";
  }

  std::string trail(const std::string& sql, const std::vector<Value>& params) const {
    std::string out = "\nstatement: " + sql;
    for (const auto& p : params) out += " ? " + p.debug();
    return out + "\nscript:\n" + log_;
  }

  static int failures() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  Generator gen_;
  const int failures_before_;
  TempDir dir_;
  std::optional<BackingConnection> fast_, ref_;
  std::string log_;
  bool in_txn_ = false;
};

std::vector<uint64_t> seeds() {
  uint64_t n = 4;
  if (const char* s = std::getenv("VMN_MODEL_SEEDS")) n = std::max<uint64_t>(1, std::strtoull(s, nullptr, 10));
  std::vector<uint64_t> out;
  for (uint64_t i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

TEST(IndexedAgainstScan, IndexedConnectionAnswersAsTheScan) {
  std::string failing;
  for (uint64_t seed : seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ModelRun run(seed);
    run.run(200);
    if (run.failed()) failing += " " + std::to_string(seed);
  }
  EXPECT_EQ(failing, "") << "failing seeds";
}

// Conflict searches where `=` reaches past the key texts: a NaN equals
// every number, a text reading as a number equals that number. The map must
// find what the scan finds, whether it was built over such rows or they
// arrived after it.
struct PairStatement {
  const char* sql;
  std::vector<Value> params;
};

TEST(IndexedAgainstScan, ConflictSearchesWhereEqualityCrossesKinds) {
  const Value nan = Value::real(std::numeric_limits<double>::quiet_NaN());
  const std::vector<std::pair<const char*, std::vector<PairStatement>>> cases = {
      {"NaN stored after the map was built, number probed",
       {{"CREATE TABLE t (a REAL, b TEXT)", {}},
        {"INSERT INTO t (a, b) VALUES (1.0, 'x') ON CONFLICT (a) DO NOTHING", {}},
        {"INSERT INTO t (a, b) VALUES (?, 'nan')", {nan}},
        {"INSERT INTO t (a, b) VALUES (2.5, 'new') ON CONFLICT (a) DO UPDATE SET b = 'hit'", {}}}},
      {"map built over a NaN row",
       {{"CREATE TABLE t (a REAL, b TEXT)", {}},
        {"INSERT INTO t (a, b) VALUES (?, 'nan')", {nan}},
        {"INSERT INTO t (a, b) VALUES (2.5, 'new') ON CONFLICT (a) DO NOTHING", {}},
        {"INSERT INTO t (a, b) VALUES (3.0, 'new') ON CONFLICT (a) DO UPDATE SET b = 'hit'", {}}}},
      {"NaN probed against numbers",
       {{"CREATE TABLE t (a REAL, b TEXT)", {}},
        {"INSERT INTO t (a, b) VALUES (1.0, 'x') ON CONFLICT (a) DO NOTHING", {}},
        {"INSERT INTO t (a, b) VALUES (?, 'nan') ON CONFLICT (a) DO UPDATE SET b = 'hit'", {nan}}}},
      {"untyped column: numeric text stored, number probed, and the reverse",
       {{"CREATE TABLE t (c, b TEXT)", {}},
        {"INSERT INTO t (c, b) VALUES ('1', 'text') ON CONFLICT (c) DO NOTHING", {}},
        {"INSERT INTO t (c, b) VALUES (1, 'int') ON CONFLICT (c) DO UPDATE SET b = 'hit1'", {}},
        {"INSERT INTO t (c, b) VALUES (2, 'int') ON CONFLICT (c) DO NOTHING", {}},
        {"INSERT INTO t (c, b) VALUES ('2', 'text') ON CONFLICT (c) DO UPDATE SET b = 'hit2'", {}},
        {"INSERT OR REPLACE INTO t (c, b) VALUES ('2.0', 'replaced')", {}}}},
  };
  for (const auto& [name, statements] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    auto fast = BackingConnection::open(dir.file("fast.db"));
    auto ref = BackingConnection::open(dir.file("ref.db"), {.scans_only = true});
    ASSERT_TRUE(fast && ref);
    for (const auto& st : statements) {
      EXPECT_EQ(outcome_text(fast->execute(st.sql, st.params)), outcome_text(ref->execute(st.sql, st.params)))
          << st.sql;
    }
    auto mine = fast->execute("SELECT * FROM t");
    auto theirs = ref->execute("SELECT * FROM t");
    ASSERT_TRUE(mine && theirs);
    EXPECT_EQ(row_texts(*mine), row_texts(*theirs));
  }
}

}  // namespace
}  // namespace vmn::engine::testing
