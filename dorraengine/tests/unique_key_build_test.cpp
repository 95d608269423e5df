// The UNIQUE-key build makes each key from the stored bytes on a leaf that
// scans marked sound, and from the decoded values elsewhere. Both ways must
// give the keys, and note the kinds of values (NaN, number, text reading as
// a number), that the decoded values give: a key in another form is never
// found by a conflict search, and a kind not noted lets the map answer an
// `=` that reaches past key texts.
//
// An UPDATE that leaves every row's key as it was keeps the map, and the
// next conflict search reads the table as a build would; one that changes
// a key empties it. Both must be seen as the rebuild after every UPDATE.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "script_harness.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/index/index.hpp"
#include "vmn/store/btree/cursor.hpp"

namespace vmn::engine {
namespace {

using testing::TempDir;

struct Built {
  std::map<std::string, int64_t> keys;
  bool nan = false, number = false, numeric_text = false;
  bool operator==(const Built&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Built& b) {
  os << "nan " << b.nan << " number " << b.number << " numeric text " << b.numeric_text << "\n";
  for (const auto& [k, row] : b.keys) os << "  " << k << " -> " << row << "\n";
  return os;
}

Built built_of(const UniqueKeyMap& m) {
  std::map<std::string, int64_t> keys;
  for (const KeyRowTable::Entry& e : m.map) keys.emplace(e.key(), e.row);
  return {std::move(keys), m.holds_nan, m.holds_number, m.holds_numeric_text};
}

// The map and flags the decoded rows give, in row-key order.
Built reference(BackingConnection& c, const std::vector<std::string>& columns) {
  UniqueKeyMap noted;
  std::map<std::string, int64_t> keys;
  auto names = c.catalog.column_names("t");
  auto stored = c.store->tree(c.table_roots.at("t")).full_scan();
  EXPECT_TRUE(names && stored);
  if (!names || !stored) return {};
  for (const auto& e : *stored) {
    auto values = meta::decode_row(e.value);
    EXPECT_TRUE(values);
    if (!values) continue;
    RowMap row;
    for (size_t j = 0; j < names->size(); ++j)
      row.set((*names)[j], j < values->size() ? (*values)[j] : Value());
    for (const auto& col : columns) exec::note_unique_value(noted, eval::row_get(row, col));
    if (auto text = exec::composite_key_of_row(columns, row)) keys.try_emplace(*text, e.key);
  }
  return {keys, noted.holds_nan, noted.holds_number, noted.holds_numeric_text};
}

bool first_leaf_marked(BackingConnection& c) {
  auto& pager = c.store->pager();
  auto leaf = vmn::store::BTreeCursor(pager, c.table_roots.at("t")).first_leaf();
  if (!leaf) return false;
  auto read = pager.read_page_marked(*leaf, false);
  return read && read->marked;
}

// The UNIQUE-key map over `columns` of table t built twice: first from a leaf
// not yet marked sound (the build reads it the checking way and marks it),
// then from the marked leaf.
void build_on_both_leaf_states(BackingConnection& c, const std::vector<std::string>& columns,
                               const std::function<void(const UniqueKeyMap&)>& check) {
  auto names = c.catalog.column_names("t");
  ASSERT_TRUE(names);
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked leaf" : "leaf not marked");
    ASSERT_EQ(first_leaf_marked(c), marked);
    UniqueKeyMap keys;
    ASSERT_TRUE(exec::ensure_unique_keys(keys, *c.store, c.table_roots.at("t"), *names, columns));
    check(keys);
  }
}

TEST(UniqueKeyBuild, StoredAndDecodedKeysAgree) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto I = Value::integer;
  auto F = Value::real;
  auto T = Value::text;
  auto B = [](std::vector<uint8_t> b) { return Value::blob(std::move(b)); };
  const Value N;
  struct Case {
    const char* name;
    std::vector<std::string> columns;  // of t (a, b), stored as given
    std::vector<std::vector<Value>> rows;
    std::vector<const char*> after = {};  // statements run after the rows
  };
  const Case cases[] = {
      {"integers of every stored width",
       {"a"},
       {{I(0), N}, {I(1), N}, {I(-1), N}, {I(127), N}, {I(-128), N}, {I(128), N}, {I(-40000), N},
        {I(8388608), N}, {I(int64_t{1} << 31), N}, {I(-(int64_t{1} << 40)), N},
        {I(std::numeric_limits<int64_t>::max()), N}, {I(std::numeric_limits<int64_t>::min()), N}}},
      {"floats: integral ones keyed as the integer, the first row keeping a key",
       {"a"},
       {{I(2), N}, {F(2.0), N}, {F(-0.0), N}, {F(0.0), N}, {F(0.5), N}, {F(-3.25), N}, {F(1e300), N},
        {F(9.3e18), N}, {F(-9223372036854775808.0), N}, {F(4503599627370497.0), N},
        {F(-std::numeric_limits<double>::infinity()), N}}},
      {"a NaN among numbers", {"a"}, {{F(nan), N}, {I(1), N}, {F(1.5), N}}},
      {"texts, one reading as a number", {"a"}, {{T(""), N}, {T("abc"), N}, {T("\xc3\xa9t\xc3\xa9"), N}, {T("12"), N}}},
      {"texts, none reading as a number", {"a"}, {{T(""), N}, {T("doc-1"), N}, {T("1x"), N}, {T("e5"), N}}},
      {"blobs", {"a"}, {{B({}), N}, {B({0x00, 0xff, 0x10}), N}, {B({'a'}), N}}},
      {"two columns, a Null in one: its row has no key, its other value is noted",
       {"a", "b"},
       {{N, I(5)}, {T("x"), N}, {T("x"), T("y")}, {I(1), T("z")}, {F(0.25), B({1})}}},
      {"records shorter than the table",
       {"c"},
       {{T("p"), I(1)}, {T("q"), I(2)}},
       {"ALTER TABLE t ADD COLUMN c BLOB", "INSERT INTO t (a, b, c) VALUES ('r', 3, 'new')"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    auto c = BackingConnection::open(dir.file("records.db"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("CREATE TABLE t (a BLOB, b BLOB)"));
    for (const auto& r : k.rows) ASSERT_TRUE(c->execute("INSERT INTO t (a, b) VALUES (?, ?)", r));
    for (const char* sql : k.after) ASSERT_TRUE(c->execute(sql)) << sql;
    const Built want = reference(*c, k.columns);
    ASSERT_NO_FATAL_FAILURE(
        build_on_both_leaf_states(*c, k.columns, [&](const UniqueKeyMap& keys) { EXPECT_EQ(built_of(keys), want); }));
  }
}

// Whether a table's texts read as numbers, as both parsers take them: an
// optional sign, then digits with a point or an exponent, or INF, INFINITY
// or NAN in any case. Each text is read from a leaf read the checking way
// and from one marked sound.
TEST(UniqueKeyBuild, TextsReadingAsNumbersAreNoted) {
  const struct {
    const char* text;
    bool number;
  } cases[] = {
      {"12", true},     {"-7", true},    {"+0", true},     {".5", true},      {"-.5", true},  {"5.", true},
      {"1e5", true},    {"2E-3", true},  {"inf", true},    {"-Infinity", true}, {"NaN", true}, {"+nan", true},
      {"", false},      {"+", false},    {"-", false},     {".", false},      {"e5", false},  {"--1", false},
      {" 1", false},    {"1 ", false},   {"in", false},    {"nano", false},   {"doc-1", false}, {"x1", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string("'") + k.text + "'");
    TempDir dir;
    auto c = BackingConnection::open(dir.file("texts.db"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("CREATE TABLE t (a BLOB)"));
    ASSERT_TRUE(c->execute("INSERT INTO t (a) VALUES (?)", {Value::text(k.text)}));
    ASSERT_NO_FATAL_FAILURE(build_on_both_leaf_states(
        *c, {"a"}, [&](const UniqueKeyMap& keys) { EXPECT_EQ(keys.holds_numeric_text, k.number); }));
  }
}

// Each case runs on two connections: one as the engine runs, one whose
// UNIQUE-key maps are emptied after every UPDATE, so that the next conflict
// search builds them again. Every statement must give the same outcome and
// the same store counters on both, and the maps and their kinds must agree.
TEST(UniqueKeyBuild, MapKeptByAnUpdateReadsAsARebuild) {
  auto I = Value::integer;
  auto T = Value::text;
  struct Step {
    std::string sql;
    std::vector<Value> params = {};
  };
  // Keyed by id, by a, and by both.
  const std::string replace = "INSERT OR REPLACE INTO t (id, a, n) VALUES (?, ?, ?)";
  const std::string upsert_a = "INSERT INTO t (id, a, n) VALUES (?, ?, ?) ON CONFLICT (a) DO UPDATE SET n = 0";
  const std::string upsert_both =
      "INSERT INTO t (id, a, n) VALUES (?, ?, ?) ON CONFLICT (id, a) DO UPDATE SET n = 1";
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"an UPDATE that keeps the key, REPLACEs of a held and a new key",
       {{"UPDATE t SET n = 5 WHERE id = 'r3'"},
        {replace, {T("r3"), I(1), I(30)}},
        {replace, {T("new"), I(2), I(31)}},
        {"UPDATE t SET n = 7 WHERE n > 100"},
        {replace, {T("r150"), I(3), I(32)}}}},
      {"an UPDATE that gives the key its own value",
       {{"UPDATE t SET id = 'r4' WHERE id = 'r4'"}, {replace, {T("r4"), I(1), I(40)}}}},
      {"an UPDATE that moves a key onto another row's",
       {{"UPDATE t SET id = 'r1' WHERE id = 'r2'"}, {replace, {T("r1"), I(1), I(50)}},
        {replace, {T("r1"), I(1), I(51)}}}},
      {"an UPDATE that keeps a key, then one that changes it",
       {{"UPDATE t SET n = 0 WHERE id = 'r9'"}, {"UPDATE t SET id = 'r10' WHERE id = 'r9'"},
        {replace, {T("r10"), I(1), I(60)}}}},
      {"a number made a text reading as that number",
       {{upsert_a, {T("x"), I(24), I(70)}},
        {"UPDATE t SET n = 1 WHERE a = 24"},
        {upsert_a, {T("x"), I(24), I(71)}},
        {"UPDATE t SET a = '24' WHERE a = 24"},
        {upsert_a, {T("y"), I(24), I(72)}},
        {upsert_a, {T("z"), T("24"), I(73)}}}},
      {"two columns, rows without a key",
       {{upsert_both, {T("r8"), T("a8"), I(80)}},
        {"UPDATE t SET n = 2 WHERE a IS NULL"},
        {upsert_both, {T("r7"), Value(), I(81)}},
        {upsert_both, {T("r8"), T("a8"), I(82)}},
        {"UPDATE t SET a = NULL WHERE id = 'r8'"},
        {upsert_both, {T("r8"), T("a8"), I(83)}}}},
      {"two columns, a row without a key whose other value changes kind",
       {{"UPDATE t SET id = NULL, a = '7' WHERE id = 'r10'"},
        {upsert_both, {T("r11"), T("a11"), I(90)}},
        {"UPDATE t SET a = 'seven' WHERE id IS NULL"},
        {upsert_both, {T("r12"), T("a12"), I(91)}}}},
      {"two columns, kinds only a row without a key holds",
       {{"DELETE FROM t WHERE a < ''"},
        {upsert_both, {T("r1"), T("a1"), I(85)}},
        {upsert_both, {Value(), I(9), I(86)}},
        {"UPDATE t SET n = 3 WHERE id = 'r2'"},
        {upsert_both, {T("r4"), T("a4"), I(87)}},
        {upsert_both, {T("r5"), T("9"), I(88)}}}},
      {"an UPDATE that finds no row",
       {{"UPDATE t SET n = 1 WHERE id = 'none'"}, {replace, {T("r5"), I(1), I(90)}}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    auto kept = BackingConnection::open(dir.file("kept.db"));
    auto rebuilt = BackingConnection::open(dir.file("rebuilt.db"));
    ASSERT_TRUE(kept && rebuilt);
    for (BackingConnection* c : {&*kept, &*rebuilt}) {
      ASSERT_TRUE(c->execute("CREATE TABLE t (id TEXT, a BLOB, n INTEGER, body TEXT)"));
      ASSERT_TRUE(c->execute("CREATE UNIQUE INDEX t_id ON t (id)"));
      std::vector<std::vector<Value>> rows;
      for (int i = 1; i <= 300; ++i) {
        Value a = i % 7 == 0 ? Value() : i % 3 == 0 ? I(i) : T("a" + std::to_string(i));
        rows.push_back({T("r" + std::to_string(i)), a, I(i), T(std::string(60, 'b'))});
      }
      ASSERT_TRUE(c->executemany("INSERT INTO t (id, a, n, body) VALUES (?, ?, ?, ?)", rows));
      // The map is built before the case begins.
      ASSERT_TRUE(c->execute(replace, {T("r300"), I(300), I(300)}));
    }
    for (const Step& step : k.steps) {
      std::string seen[2];
      int side = 0;
      for (BackingConnection* c : {&*kept, &*rebuilt}) {
        c->store->reset_full_scan_count();
        c->store->reset_cells_visited_count();
        c->store->pager().reset_read_count();
        auto r = c->execute(step.sql, step.params);
        seen[side] = r ? "rowcount " + std::to_string(r->rowcount) : "error " + r.error().to_string();
        seen[side] += " full scans " + std::to_string(c->store->full_scan_count()) + " cells visited " +
                      std::to_string(c->store->cells_visited_count()) + " page reads " +
                      std::to_string(c->store->pager().read_count());
        if (side == 1 && step.sql.starts_with("UPDATE") && r && r->rowcount > 0) {
          if (auto it = c->unique_keys.find("t"); it != c->unique_keys.end()) it->second.reset();
        }
        ++side;
      }
      EXPECT_EQ(seen[0], seen[1]) << step.sql;
    }
    auto all = [](BackingConnection& c) {
      auto r = c.execute("SELECT * FROM t");
      std::string out;
      if (r) {
        for (const auto& row : r->rows) {
          for (const Value& v : row.values) out += v.debug() + " ";
          out += "\n";
        }
      }
      return out;
    };
    EXPECT_EQ(all(*kept), all(*rebuilt));
    const UniqueKeyMap& a = kept->unique_keys.at("t");
    const UniqueKeyMap& b = rebuilt->unique_keys.at("t");
    // A map kept for its next user's walk stands for one not yet built.
    EXPECT_EQ(a.built && !a.walk_due, b.built);
    if (b.built) {
      EXPECT_EQ(built_of(a), built_of(b));
    }
  }
}

}  // namespace
}  // namespace vmn::engine
