// The UNIQUE-key build makes each key from the stored bytes on a leaf that
// scans marked sound, and from the decoded values elsewhere. Both ways must
// give the keys, and note the kinds of values (NaN, number, text reading as
// a number), that the decoded values give: a key in another form is never
// found by a conflict search, and a kind not noted lets the map answer an
// `=` that reaches past key texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "script_harness.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/conn.hpp"
#include "vmn/engine/index.hpp"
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
  return {std::map<std::string, int64_t>(m.map.begin(), m.map.end()), m.holds_nan, m.holds_number,
          m.holds_numeric_text};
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
    auto names = c->catalog.column_names("t");
    ASSERT_TRUE(names);
    for (const bool marked : {false, true}) {
      SCOPED_TRACE(marked ? "marked leaf" : "leaf not marked");
      // The first build reads the leaf the checking way and marks it.
      ASSERT_EQ(first_leaf_marked(*c), marked);
      UniqueKeyMap keys;
      ASSERT_TRUE(exec::ensure_unique_keys(keys, *c->store, c->table_roots.at("t"), *names, k.columns));
      EXPECT_EQ(built_of(keys), want);
    }
  }
}

}  // namespace
}  // namespace vmn::engine
