// The in-memory indexes: key texts, the order of ordered-index keys, upkeep,
// and column-index lookups checked against the same SELECT run with no
// index at all (every path scans).
#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "exec/scan_record.hpp"
#include "record_pages.hpp"
#include "script_harness.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/index/index.hpp"
#include "vmn/engine/parse/parser.hpp"
#include "vmn/engine/exec/plan.hpp"
#include "vmn/store/codec.hpp"

namespace vmn::engine::testing {
namespace {

TEST(IndexKeys, KeyTexts) {
  struct Case {
    Value v;
    std::string_view key;
  };
  const Case cases[] = {
      {Value::integer(-5), "i-5"},
      {Value::integer(0), "i0"},
      {Value::real(1.0), "f4607182418800017408"},
      {Value::real(0.0), "f0"},
      {Value::real(-0.0), "f9223372036854775808"},
      {Value::real(2.5), "f4612811918334230528"},
      {Value::text(""), "t"},
      {Value::text("ab"), "tab"},
      {Value::blob({0x00, 0xab}), "b00ab"},
      {Value::integer(INT64_MIN), "i-9223372036854775808"},
      {Value::integer(INT64_MAX), "i9223372036854775807"},
      {Value::integer(9), "i9"},
      {Value::integer(10), "i10"},
      {Value::integer(-99), "i-99"},
      {Value::integer(1000000), "i1000000"},
      // Every bit set: the longest float key there is.
      {Value::real(std::bit_cast<double>(~uint64_t{0})), "f18446744073709551615"},
      {Value::real(NAN), "f9221120237041090560"},
      {Value::real(INFINITY), "f9218868437227405312"},
      {Value::blob({}), "b"},
      // Text bytes are copied as they are: a NUL and UTF-8 included.
      {Value::text(std::string("a\0b", 3)), std::string_view("ta\0b", 4)},
      {Value::text("\xc3\xa9"), "t\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(exec::index_key_text(c.v), std::string(c.key));
  EXPECT_FALSE(exec::index_key_text(Value::null()));
}

TEST(IndexKeys, StoredFieldsGiveTheKeyTextsOfTheirValues) {
  // A build makes each key text from the field's stored bytes; it must be
  // the text of the value the field decodes to, for every width of integer.
  const Value values[] = {
      Value::integer(0), Value::integer(1), Value::integer(-1), Value::integer(127),
      Value::integer(-128), Value::integer(300), Value::integer(-300), Value::integer(70000),
      Value::integer(-70000), Value::integer(int64_t{1} << 40), Value::integer(-(int64_t{1} << 40)),
      Value::integer(INT64_MIN), Value::integer(INT64_MAX), Value::real(1.0), Value::real(-0.0),
      Value::real(NAN), Value::real(-INFINITY), Value::text(""), Value::text(std::string("a\0b", 3)),
      Value::text("\xc3\xa9"), Value::blob({}), Value::blob({0x00, 0xab, 0xff})};
  // Numbers of every count of digits, at each power of ten and beside it,
  // of either sign; floats whose bits read as such numbers.
  std::vector<Value> numbers;
  for (uint64_t p = 1, k = 0; k < 20; ++k, p *= 10) {
    for (uint64_t u : {p - 1, p, p + 1, p * 2 - 1}) {
      numbers.push_back(Value::integer(static_cast<int64_t>(u)));
      numbers.push_back(Value::integer(static_cast<int64_t>(uint64_t{0} - u)));
      numbers.push_back(Value::real(std::bit_cast<double>(u)));
      numbers.push_back(Value::real(std::bit_cast<double>(UINT64_MAX - u)));
    }
  }
  exec::RecordFields fields;
  for (const Value& v : [&] {
         std::vector<Value> all(std::begin(values), std::end(values));
         all.insert(all.end(), numbers.begin(), numbers.end());
         return all;
       }()) {
    const auto record = vmn::store::codec::encode_record({Value::null(), v});
    ASSERT_TRUE(fields.parse(record));
    int64_t serial = 0;
    std::span<const uint8_t> body;
    ASSERT_TRUE(fields.raw(1, serial, body));
    // A build appends every key to one text, which grows on the way: the
    // key must come out whole after what was there, with room to spare or
    // none (a text made from a count holds just that many bytes).
    for (size_t before : {0, 1, 14, 15, 16, 31, 100}) {
      std::string key(before, 'x');
      ASSERT_TRUE(exec::append_stored_key_text(key, serial, body)) << v.debug();
      EXPECT_EQ(key, std::string(before, 'x') + *exec::index_key_text(v)) << v.debug() << " after " << before;
    }
    std::string key = "x";
    ASSERT_TRUE(fields.raw(0, serial, body));
    EXPECT_FALSE(exec::append_stored_key_text(key, serial, body));
    EXPECT_EQ(key, "x");
  }
}

TEST(IndexKeys, TextsThatReadAsNumbersAreVague) {
  // Any text either number parser accepts, whatever its first character;
  // no other text.
  const std::pair<std::string_view, bool> cases[] = {
      {"1", true},      {"-0", true},     {"+7", true},    {".5", true},   {"+.5", true},
      {"2.5e3", true},  {"inf", true},    {"-Infinity", true}, {"INF", true}, {"NaN", true},
      {"nan", true},    {"+nan", true},   {"", false},     {"+", false},   {"-", false},
      {"i", false},     {"n", false},     {"infx", false}, {"nano", false}, {" 1", false},
      {"doc-1", false}, {"kind3", false}, {".", false},    {"e5", false},  {"1x", false}};
  for (const auto& [text, vague] : cases) {
    EXPECT_EQ(exec::key_text_is_vague("t" + std::string(text)), vague) << text;
  }
}

// A build keys the values in column order, the upkeep a working row: both
// must give the map form's key of (a, b), and its refusals.
void expect_row_keys_as_map_form(const Value& a, const Value& b) {
  const std::vector<std::string> ab{"a", "b"};
  const auto want = exec::composite_key_text(ab, std::map<std::string, Value>{{"a", a}, {"b", b}});
  const Value* values[] = {&a, &b};
  EXPECT_EQ(exec::composite_key_of_values(values), want) << a.debug() << " " << b.debug();
  RowMap row;
  row.set("a", a);
  row.set("b", b);
  EXPECT_EQ(exec::composite_key_of_row(ab, row), want) << a.debug() << " " << b.debug();
}

TEST(IndexKeys, UniqueKeysAreCanonicalAndUnambiguous) {
  using M = std::map<std::string, Value>;
  const std::vector<std::string> ab{"a", "b"};
  // Equal numbers of either kind give one key.
  EXPECT_EQ(exec::composite_key_text(ab, M{{"a", Value::real(1.0)}, {"b", Value::real(-0.0)}}),
            exec::composite_key_text(ab, M{{"a", Value::integer(1)}, {"b", Value::integer(0)}}));
  // A NUL inside a text cannot shift the boundary between parts.
  EXPECT_NE(exec::composite_key_text(ab, M{{"a", Value::text(std::string("x\0tz", 4))},
                                           {"b", Value::text("")}}),
            exec::composite_key_text(ab, M{{"a", Value::text("x")}, {"b", Value::text("z")}}));
  EXPECT_FALSE(exec::composite_key_text(ab, M{{"a", Value::integer(1)}, {"b", Value::null()}}));
  EXPECT_FALSE(exec::composite_key_text(ab, M{{"a", Value::integer(1)}}));
  // A build keys the values in column order, the upkeep a working row: the
  // same keys (and the same refusals) as the map form.
  const std::pair<Value, Value> tuples[] = {{Value::real(1.0), Value::real(-0.0)},
                                            {Value::text(std::string("x\0tz", 4)), Value::text("")},
                                            {Value::integer(1), Value::null()},
                                            {Value::blob({0, 255}), Value::real(0.5)}};
  for (const auto& [a, b] : tuples) expect_row_keys_as_map_form(a, b);
}

// The write paths key a row part by part straight into one string; each
// kind and size of value, and each width of the length in front of a part,
// must come out as the map form's key.
TEST(IndexKeys, KeyPartsWrittenInPlaceMatchTheMapForm) {
  using M = std::map<std::string, Value>;
  std::vector<Value> values = {
      Value::integer(0), Value::integer(-1), Value::integer(9), Value::integer(12345678),
      Value::integer(123456789), Value::integer(INT64_MIN), Value::integer(INT64_MAX),
      Value::real(0.0), Value::real(-0.0), Value::real(3.0), Value::real(-2.5), Value::real(NAN),
      Value::real(INFINITY), Value::real(9223372036854775808.0), Value::real(-9223372036854775808.0),
      Value::real(std::bit_cast<double>(~uint64_t{0})), Value::blob({}), Value::blob({0x00, 0xab, 0xff})};
  for (size_t n : {0, 1, 7, 8, 9, 10, 98, 99, 100, 1000}) values.push_back(Value::text(std::string(n, 'q')));
  values.push_back(Value::text(std::string("a\0b", 3)));
  values.push_back(Value::blob(std::vector<uint8_t>(50, 0x5a)));
  const std::vector<std::string> a{"a"};
  for (const Value& x : values) {
    const Value* one[] = {&x};
    EXPECT_EQ(exec::composite_key_of_values(one), exec::composite_key_text(a, M{{"a", x}})) << x.debug();
    for (const Value& y : {Value::text("z"), Value::integer(-7), Value::null()}) expect_row_keys_as_map_form(x, y);
  }
}

TEST(IndexKeys, EqualityProbesCoverWhatEqualsKeeps) {
  auto index = ColumnIndex::make({"c"});
  index.built = true;
  auto probe = [&](Value v) { return exec::equal_key_texts(index, "c", v); };
  auto has = [](const std::optional<std::vector<std::string>>& keys, const char* k) {
    return keys && std::find(keys->begin(), keys->end(), k) != keys->end();
  };
  // Float key texts are probed only once the column holds a Float: entering
  // one must make every number probe them from then on.
  EXPECT_FALSE(has(probe(Value::integer(1)), "f4607182418800017408"));
  RowMap with_float;
  eval::row_set(with_float, std::string("c"), Value::real(2.5));
  exec::col_index_insert_row(index, with_float, 9);
  EXPECT_TRUE(has(probe(Value::integer(1)), "f4607182418800017408"));
  EXPECT_TRUE(has(probe(Value::real(1.0)), "i1"));
  EXPECT_TRUE(has(probe(Value::real(0.0)), "f9223372036854775808"));
  EXPECT_TRUE(has(probe(Value::integer(0)), "f9223372036854775808"));
  EXPECT_TRUE(has(probe(Value::text("5")), "i5"));
  EXPECT_TRUE(has(probe(Value::text("5")), "t5"));
  EXPECT_FALSE(probe(Value::real(NAN)));
  EXPECT_TRUE(probe(Value::null()) && probe(Value::null())->empty());
  // Once the column holds a text reading as a number (or a NaN), a numeric
  // probe has no finite set of keys.
  RowMap row;
  eval::row_set(row, std::string("c"), Value::text("07"));
  exec::col_index_insert_row(index, row, 1);
  EXPECT_FALSE(probe(Value::integer(7)));
  EXPECT_TRUE(has(probe(Value::text("x")), "tx"));
}

TEST(IndexRecords, OrderedKeyOrder) {
  OrderedIndex oi;
  oi.column = "c";
  oi.built = true;
  const Value vals[] = {Value::integer(3), Value::real(3.0), Value::real(2.5), Value::integer(2),
                        Value::null(),     Value::text("b"), Value::text("a"), Value::blob({1}),
                        Value::real(NAN),  Value::text("abcd"), Value::text("abc")};
  int64_t k = 0;
  for (const auto& v : vals) {
    RowMap row;
    eval::row_set(row, std::string("c"), v);
    exec::ordered_index_insert(oi, row, ++k);
  }
  std::vector<std::vector<int64_t>> lists;
  for (const auto& [key, rows] : *oi.map) lists.push_back(rows.to_vector());
  // Null, NaN, 2, 2.5, {3, 3.0}, a, abc, abcd, b, blob.
  const std::vector<std::vector<int64_t>> want{{5}, {9}, {4}, {3}, {1, 2}, {7}, {11}, {10}, {6}, {8}};
  EXPECT_EQ(lists, want);
}

// Numbers compared exactly across kinds (beyond 2^53 and at the 64-bit
// ends), both zeros one entry, texts and blobs by their bytes.
TEST(IndexRecords, OrderedKeyOrderAtTheEdges) {
  OrderedIndex oi;
  oi.column = "c";
  oi.built = true;
  const Value vals[] = {Value::integer(9007199254740993), Value::real(9007199254740992.0),
                        Value::integer(INT64_MIN),        Value::real(-INFINITY),
                        Value::real(-0.0),                Value::integer(0),
                        Value::real(INFINITY),            Value::integer(INT64_MAX),
                        Value::real(9223372036854775808.0), Value::text("\xc3\xa9"),
                        Value::text("z"),                 Value::blob({1, 0}),
                        Value::blob({1}),                 Value::blob({})};
  int64_t k = 0;
  for (const auto& v : vals) {
    RowMap row;
    eval::row_set(row, std::string("c"), v);
    exec::ordered_index_insert(oi, row, ++k);
  }
  std::vector<std::vector<int64_t>> lists;
  for (const auto& [key, rows] : *oi.map) lists.push_back(rows.to_vector());
  const std::vector<std::vector<int64_t>> want{{4},  {3},  {5, 6}, {2},  {1},  {8},  {9},
                                               {7},  {11}, {10},   {14}, {13}, {12}};
  EXPECT_EQ(lists, want);
}

TEST(IndexRecords, SharedMapsStayUnchangedForOtherHolders) {
  auto ci = ColumnIndex::make({"c"});
  ci.built = true;
  RowMap row;
  eval::row_set(row, std::string("c"), Value::integer(1));
  exec::col_index_insert_row(ci, row, 1);
  ColumnIndex held = ci;  // as a published read model holds it
  exec::col_index_insert_row(ci, row, 2);
  EXPECT_EQ(exec::col_index_lookup(*ci.map, "c", "i1").to_vector(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(exec::col_index_lookup(*held.map, "c", "i1").to_vector(), (std::vector<int64_t>{1}));

  IdIndex id;
  id.built = true;
  exec::id_index_insert(id, Value::text("x"), 1);
  exec::id_index_insert(id, Value::integer(7), 2);  // only stored texts are ids
  EXPECT_EQ(exec::id_index_lookup(id, "x"), 1);
  EXPECT_FALSE(exec::id_index_lookup(id, "7"));
  exec::id_index_remove(id, Value::text("x"), 5);  // names another row: kept
  EXPECT_EQ(exec::id_index_lookup(id, "x"), 1);
  exec::id_index_insert(id, Value::text("x"), 3);  // seen on two rows: the scan answers
  EXPECT_TRUE(exec::id_index_repeated(id, "x"));
  EXPECT_FALSE(exec::id_index_lookup(id, "x"));
}

// The id index's upkeep against a plain model (last row entered per id, ids
// once seen on two rows marked for good), through random entries and
// removals over a narrow id range (growth, crowded runs, back-shifted
// removals), long ids kept apart from the slots, and copies held as a
// published read model holds them, then changed on either side.
TEST(IndexRecords, IdIndexMatchesAModelThroughChangesAndCopies) {
  struct Model {
    std::map<std::string, int64_t> rows;
    std::set<std::string> repeated;
    void insert(const std::string& id, int64_t row) {
      auto [it, fresh] = rows.try_emplace(id, row);
      if (!fresh && it->second != row) {
        repeated.insert(id);
        it->second = row;
      }
    }
    void remove(const std::string& id, int64_t row) {
      auto it = rows.find(id);
      if (it != rows.end() && it->second == row) rows.erase(it);
    }
  };
  struct Held {
    IdIndex index;
    Model model;
  };
  auto expect_same = [](const Held& h, const std::string& step) {
    std::map<std::string, int64_t> got;
    for (const KeyRowTable::Entry& e : *h.index.map) got.emplace(e.key(), e.row);
    ASSERT_EQ(got, h.model.rows) << step;
    ASSERT_EQ(std::set<std::string>(h.index.repeated->begin(), h.index.repeated->end()), h.model.repeated)
        << step;
  };
  std::mt19937_64 rng(33);
  auto id_of = [&] {
    const uint64_t n = rng() % 400;
    // Every fifth id too long to lie beside its slot; one of them empty.
    if (n % 5 == 0) return n == 0 ? std::string() : std::string(40, 'x') + std::to_string(n);
    return "doc-" + std::to_string(n);
  };
  Held live;
  live.index.built = true;
  std::vector<Held> copies;
  for (int step = 0; step < 40'000; ++step) {
    const std::string name = "step " + std::to_string(step);
    if (step % 997 == 0) copies.push_back(live);  // shares the maps
    // Mostly the live record, sometimes a held copy: a change on either
    // side must leave the other as it was.
    Held& h = copies.empty() || rng() % 8 != 0 ? live : copies[rng() % copies.size()];
    const std::string id = id_of();
    const auto row = static_cast<int64_t>(rng() % 600);
    switch (rng() % 5) {
      case 0:
      case 1:
        exec::id_index_insert(h.index, Value::text(id), row);
        h.model.insert(id, row);
        break;
      case 2: {
        // Often the row the id names, else one it does not.
        auto it = h.model.rows.find(id);
        const int64_t r = it != h.model.rows.end() && rng() % 2 == 0 ? it->second : row;
        exec::id_index_remove(h.index, Value::text(id), r);
        h.model.remove(id, r);
        break;
      }
      case 3:
        exec::id_index_insert(h.index, Value::integer(row), row);  // not an id
        break;
      default:
        break;
    }
    const auto want = h.model.repeated.contains(id) || !h.model.rows.contains(id)
                          ? std::nullopt
                          : std::optional<int64_t>(h.model.rows.at(id));
    ASSERT_EQ(exec::id_index_lookup(h.index, id), want) << name << " " << id;
    ASSERT_EQ(exec::id_index_repeated(h.index, id), h.model.repeated.contains(id)) << name;
    if (step % 499 == 0) {
      expect_same(live, name);
      for (const auto& c : copies) expect_same(c, name + " (copy)");
    }
  }
  expect_same(live, "end");
  for (const auto& c : copies) expect_same(c, "end (copy)");
  EXPECT_FALSE(live.model.repeated.empty());
}

// Random rows of mixed kinds; each SELECT through the connection (which
// hands the executor its index slots) against the executor with none.
class IndexModel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = BackingConnection::open(dir_.file("records.db"));
    ASSERT_TRUE(c) << c.error().to_string();
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(conn_->execute("CREATE TABLE t (id TEXT, a, b INTEGER, c REAL, d TEXT)"));
    for (const char* sql : {"CREATE INDEX ia ON t (a)", "CREATE INDEX ib ON t (b)",
                            "CREATE INDEX ic ON t (c)", "CREATE INDEX id_ ON t (d)"})
      ASSERT_TRUE(conn_->catalog.add_index(sql, DdlMode::Execute)) << sql;
  }

  Value random_value(std::mt19937& rng) {
    switch (rng() % 8) {
      case 0: return Value::null();
      case 1: return Value::real(static_cast<double>(rng() % 5));
      case 2: return Value::real(-0.0);
      case 3: return Value::text(std::to_string(rng() % 5));
      case 4: return Value::real(0.5 + rng() % 3);
      default: return Value::integer(static_cast<int64_t>(rng() % 5));
    }
  }

  static std::vector<std::string> canon(const QueryResult& r) {
    std::vector<std::string> out;
    for (const auto& row : r.rows) {
      std::string s;
      for (const auto& [name, v] : row) s += name + "=" + exec::index_key_text(v).value_or("N") + ";";
      out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  Result<QueryResult> reference(const std::string& sql) {
    auto st = parser::parse(sql);
    if (!st) return std::unexpected(std::move(st).error());
    auto plan = plan::plan_select(*st->template as<SelectStmt>(), conn_->catalog, {}, std::nullopt);
    if (!plan) return std::unexpected(std::move(plan).error());
    return exec::execute_select(*plan, *conn_->store, conn_->catalog, conn_->table_roots, {});
  }

  Result<QueryResult> indexed(const std::string& sql) {
    auto st = parser::parse(sql);
    if (!st) return std::unexpected(std::move(st).error());
    auto plan = plan::plan_select(*st->template as<SelectStmt>(), conn_->catalog, {}, std::nullopt);
    if (!plan) return std::unexpected(std::move(plan).error());
    TableCaches caches;
    caches.id = &conn_->id_index("t");
    caches.columns = &conn_->column_index("t", conn::memory_index_columns(conn_->catalog, "t"));
    return exec::execute_select(*plan, *conn_->store, conn_->catalog, conn_->table_roots, caches);
  }

  TempDir dir_;
  std::optional<BackingConnection> conn_;
};

TEST_F(IndexModel, LookupsAgreeWithTheScan) {
  std::mt19937 rng(1234);
  const char* cols[] = {"a", "b", "c", "d"};
  const char* lits[] = {"1", "0", "1.0", "0.0", "'1'", "'01'", "2.5", "'x'", "NULL", "3", "'1.0'"};
  auto lit = [&] { return std::string(lits[rng() % std::size(lits)]); };
  auto col = [&] { return std::string(cols[rng() % 4]); };
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i < 8; ++i) {
      std::vector<Value> p{Value::text("r" + std::to_string(rng() % 20)), random_value(rng),
                           random_value(rng), random_value(rng), random_value(rng)};
      ASSERT_TRUE(conn_->execute("INSERT INTO t (id, a, b, c, d) VALUES (?, ?, ?, ?, ?)", p));
    }
    for (int q = 0; q < 20; ++q) {
      std::string where;
      switch (rng() % 4) {
        case 0: where = col() + " = " + lit(); break;
        case 1: where = col() + " IN (" + lit() + ", " + lit() + ")"; break;
        case 2: where = col() + " = " + lit() + " OR " + col() + " = " + lit(); break;
        default: where = "b > 0 AND " + col() + " = " + lit(); break;
      }
      const std::string sql = "SELECT id, a, b, c, d FROM t WHERE " + where;
      auto want = reference(sql);
      ASSERT_TRUE(want) << sql << ": " << want.error().to_string();
      conn_->store->reset_full_scan_count();
      auto got = indexed(sql);
      ASSERT_TRUE(got) << sql << ": " << got.error().to_string();
      EXPECT_EQ(canon(*got), canon(*want)) << sql;
      EXPECT_EQ(conn_->store->full_scan_count(), 0u) << sql;
      auto via_conn = conn_->execute(sql);
      ASSERT_TRUE(via_conn) << sql;
      EXPECT_EQ(via_conn->rows.size(), want->rows.size()) << sql;
    }
  }
}

// A text probe of a numeric column reaches the stored numbers it reads as,
// whichever way the text starts (a sign, a digit, a point, INF or NAN in
// any case), and a text that cannot read as a number reaches none.
TEST_F(IndexModel, TextProbesReachTheNumbersTheyReadAs) {
  const std::vector<std::pair<Value, Value>> stored = {
      {Value::integer(5), Value::real(0.5)},
      {Value::integer(-5), Value::real(500.0)},
      {Value::integer(500), Value::real(std::numeric_limits<double>::infinity())},
      {Value::integer(0), Value::real(-std::numeric_limits<double>::infinity())},
  };
  for (size_t i = 0; i < stored.size(); ++i)
    ASSERT_TRUE(conn_->execute("INSERT INTO t (id, b, c) VALUES (?, ?, ?)",
                               {Value::text("r" + std::to_string(i)), stored[i].first, stored[i].second}));
  const char* probes[] = {"'5'",   "'+5'",  "'-5'",       "'.5'",   "'0.5'", "'5e2'", "'500.'", "'+.5'",
                          "'inf'", "'INF'", "'Infinity'", "'-inf'", "'nan'", "'NaN'", "'x5'",  "'-'",
                          "''",    "' 5'"};
  for (const char* column : {"b", "c"}) {
    for (const char* probe : probes) {
      const std::string sql = std::string("SELECT id, b, c FROM t WHERE ") + column + " = " + probe;
      auto want = reference(sql);
      ASSERT_TRUE(want) << sql << ": " << want.error().to_string();
      auto got = indexed(sql);
      ASSERT_TRUE(got) << sql << ": " << got.error().to_string();
      EXPECT_EQ(canon(*got), canon(*want)) << sql;
    }
  }
}

// The index path reads only the rows it names.
TEST_F(IndexModel, IndexPathReadsOnlyTheNamedRows) {
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(conn_->execute("INSERT INTO t (id, a, b) VALUES (?, ?, ?)",
                               {Value::text("r"), Value::integer(i % 2), Value::integer(i)}));
  ASSERT_TRUE(indexed("SELECT id FROM t WHERE b = 3"));  // builds the index
  conn_->store->reset_cells_visited_count();
  conn_->store->reset_full_scan_count();
  auto r = indexed("SELECT * FROM t WHERE b = 7 OR b = 9");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(conn_->store->cells_visited_count(), 0u);
  EXPECT_EQ(conn_->store->full_scan_count(), 0u);
  // Column a is TEXT holding texts that read as numbers: a number cannot be
  // looked up by finitely many keys there, so the scan answers.
  EXPECT_EQ(indexed("SELECT * FROM t WHERE a = 1")->rows.size(), 25u);
  EXPECT_EQ(conn_->store->full_scan_count(), 1u);
}

// A connection opened to read its tables every time does so for every kind
// of read the indexes or memos would answer, whichever way it was opened;
// one opened the usual way answers them without a scan.
TEST(ConnectionOptions, ScansOnlyReadsTheTableForEveryStatement) {
  TempDir dir;
  const std::string path = dir.file("options.db");
  {
    auto c = BackingConnection::open(path);
    ASSERT_TRUE(c);
    for (const char* sql : {"CREATE TABLE t (id TEXT, a INTEGER)", "CREATE INDEX ta ON t (a)",
                            "CREATE INDEX tid ON t (id)", "INSERT INTO t (id, a) VALUES ('x', 1)",
                            "INSERT INTO t (id, a) VALUES ('y', 2)"})
      ASSERT_TRUE(c->execute(sql)) << sql;
  }
  const char* const reads[] = {"SELECT * FROM t WHERE a = 1", "SELECT * FROM t WHERE id = 'y'",
                               "SELECT * FROM t ORDER BY a LIMIT 1", "SELECT COUNT(*) FROM t WHERE a > 1"};
  struct Case {
    const char* name;
    bool read_only;
    bool scans_only;
  };
  for (const Case& k : {Case{"read-write", false, false}, Case{"read-write, scans only", false, true},
                        Case{"read-only", true, false}, Case{"read-only, scans only", true, true}}) {
    SCOPED_TRACE(k.name);
    const ConnectionOptions options{.scans_only = k.scans_only};
    auto c = k.read_only ? BackingConnection::open_read_only(path, options) : BackingConnection::open(path, options);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->scans_only(), k.scans_only);
    for (const char* sql : reads) ASSERT_TRUE(c->execute(sql)) << sql;  // builds what can be built
    for (const char* sql : reads) {
      c->store->reset_full_scan_count();
      c->store->reset_cells_visited_count();
      ASSERT_TRUE(c->execute(sql)) << sql;
      const bool scanned = c->store->full_scan_count() + c->store->cells_visited_count() > 0;
      EXPECT_EQ(scanned, k.scans_only) << sql;
    }
  }
}

// Rows found through the column index are handed on by position, as the
// scan's are: every select-list shape must come out in the scan's order,
// with the scan's columns and values, "rowid" read as the label where the
// table has one.
TEST(IndexLookup, FoundRowsHaveTheScansShape) {
  TempDir dir;
  auto c = BackingConnection::open(dir.file("shape.db"));
  ASSERT_TRUE(c);
  // w has a column named as the row key's alias, which WHERE reads as the
  // row key.
  for (const char* sql : {"CREATE TABLE t (id TEXT, a INTEGER, b INTEGER, c REAL)",
                          "CREATE TABLE u (vec_label INTEGER, a INTEGER, body TEXT)",
                          "CREATE TABLE w (_rowkey INTEGER, a INTEGER)"})
    ASSERT_TRUE(c->execute(sql)) << sql;
  for (const char* sql : {"CREATE INDEX ta ON t (a)", "CREATE INDEX tb ON t (b)", "CREATE INDEX ua ON u (a)",
                          "CREATE INDEX wa ON w (a)"})
    ASSERT_TRUE(c->catalog.add_index(sql, DdlMode::Execute)) << sql;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(c->execute("INSERT INTO t (id, a, b, c) VALUES (?, ?, ?, ?)",
                           {Value::text("r" + std::to_string(i % 7)), Value::integer(i % 3),
                            Value::integer(i % 4), Value::real(i % 5 * 0.5)}));
    ASSERT_TRUE(c->execute("INSERT INTO u (vec_label, a, body) VALUES (?, ?, ?)",
                           {Value::integer(1000 - i), Value::integer(i % 3), Value::text(std::string(i, 'x'))}));
    ASSERT_TRUE(c->execute("INSERT INTO w (_rowkey, a) VALUES (?, ?)",
                           {Value::integer(40 - i), Value::integer(i % 3)}));
  }
  const char* const queries[] = {
      "SELECT * FROM t WHERE a = 1",
      "SELECT c, b, a, id FROM t WHERE b = 2",
      "SELECT * FROM t WHERE a = 1 ORDER BY b DESC, id LIMIT 3 OFFSET 1",
      "SELECT rowid, c, id, c, nosuch FROM t WHERE b = 1 ORDER BY rowid DESC",
      "SELECT b FROM t WHERE a IN (0, 2) ORDER BY c LIMIT 5",
      "SELECT id, rowid FROM t WHERE a = 1 OR b = 2 ORDER BY _rowkey DESC LIMIT 4",
      "SELECT * FROM t WHERE b = 3 AND c > 0.5 LIMIT 10 OFFSET 2",
      "SELECT * FROM t WHERE a = 2 LIMIT 0",
      "SELECT * FROM u WHERE a = 1 ORDER BY body DESC",
      "SELECT rowid, body FROM u WHERE a = 2 ORDER BY rowid LIMIT 3",
      // WHERE's other terms decided on the stored fields, or left to the
      // evaluator: texts, a literal on the left, several terms, NULL, a
      // text against a number, shapes the fields cannot decide.
      "SELECT * FROM t WHERE a = 1 AND id >= 'r3'",
      "SELECT * FROM t WHERE a = 1 AND 1.0 < c",
      "SELECT * FROM t WHERE a = 1 AND c > 0.5 AND id <> 'r1' AND b <= 2",
      "SELECT * FROM t WHERE a = 1 AND c = NULL",
      "SELECT * FROM t WHERE a = 2 AND id = 3",
      "SELECT * FROM t WHERE a = 2 AND id LIKE 'r%' AND b > 0",
      "SELECT * FROM t WHERE a = 0 AND (b = 1 OR c = 1.5)",
      "SELECT * FROM w WHERE a = 1 AND _rowkey > 20",
      "SELECT * FROM w WHERE a = 1 AND 30 > _rowkey",
  };
  // The first lookup of each table builds its column index by a scan.
  ASSERT_TRUE(c->execute("SELECT * FROM t WHERE a = 0") && c->execute("SELECT * FROM u WHERE a = 0") &&
              c->execute("SELECT * FROM w WHERE a = 0"));
  auto show = [](const ExecResult& r) {
    std::string out;
    for (const auto& name : *r.columns) out += name + "|";
    for (const auto& row : r.rows) {
      out += "\n";
      for (const auto& v : row.values) out += v.debug() + "|";
    }
    return out;
  };
  // The answers of a connection that reads the table every time.
  auto scanner = BackingConnection::open_read_only(dir.file("shape.db"), {.scans_only = true});
  ASSERT_TRUE(scanner) << scanner.error().to_string();
  for (const char* sql : queries) {
    auto want = scanner->execute(sql);
    c->store->reset_full_scan_count();
    auto got = c->execute(sql);
    ASSERT_TRUE(want && got) << sql;
    EXPECT_EQ(c->store->full_scan_count(), 0u) << sql << ": the index did not answer";
    EXPECT_EQ(show(*got), show(*want)) << sql;
  }
  // Both sides share the projection, so one answer is spelled out: the
  // first row with b = 2 is the third inserted.
  auto first = c->execute("SELECT c, b, a, id FROM t WHERE b = 2 LIMIT 1");
  ASSERT_TRUE(first && first->rows.size() == 1);
  EXPECT_EQ(first->rows[0].values, (std::vector<Value>{Value::real(1.0), Value::integer(2), Value::integer(2),
                                                       Value::text("r2")}));
}

// A build of three indexed columns, two of them large enough for the
// largest batch to be entered on a thread of its own: every table holds
// each of its column's keys with all their rows, ascending and each once,
// as the rows read by a scan give them (a batch entered twice, into the
// wrong table or not at all shows here).
TEST(IndexBuild, ColumnsEnteredOnThreadsHoldEveryRowOnce) {
  TempDir dir;
  auto c = BackingConnection::open(dir.file("threads.db"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute("CREATE TABLE t (id TEXT, k TEXT, n INTEGER, x REAL)"));
  for (const char* sql : {"CREATE INDEX ti ON t (id)", "CREATE INDEX tk ON t (k)", "CREATE INDEX tn ON t (n)"})
    ASSERT_TRUE(c->catalog.add_index(sql, DdlMode::Execute)) << sql;
  // More ids than n values: the id batch is the largest; n repeats some
  // values on rows far apart, k has a few keys of many rows each.
  constexpr int kRows = 40000;
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < kRows; ++i) {
    rows.push_back({Value::text("doc-" + std::to_string(i)), Value::text("k" + std::to_string(i % 5)),
                    Value::integer(i % 36000 - 1000), Value::real(i * 0.25)});
  }
  ASSERT_TRUE(c->executemany("INSERT INTO t (id, k, n, x) VALUES (?, ?, ?, ?)", std::move(rows)));

  using Entries = std::map<std::pair<std::string, std::string>, std::vector<int64_t>>;
  Entries want;
  auto scanned = c->execute("SELECT rowid, id, k, n FROM t");
  ASSERT_TRUE(scanned);
  ASSERT_EQ(scanned->rows.size(), size_t{kRows});
  const char* const columns[] = {"id", "k", "n"};
  for (const auto& row : scanned->rows) {
    for (size_t j = 0; j < 3; ++j)
      want[{columns[j], *exec::index_key_text(row.values[j + 1])}].push_back(row.values[0].as_int());
  }
  for (auto& [key, list] : want) std::sort(list.begin(), list.end());

  ColumnIndex fresh = ColumnIndex::make({"id", "k", "n"});
  auto names = c->catalog.column_names("t");
  ASSERT_TRUE(names);
  ASSERT_TRUE(exec::ensure_col_index(fresh, *c->store, c->table_roots.at("t"), *names));
  Entries got;
  fresh.map->for_each([&](std::string_view column, std::string_view key, const RowList& list) {
    auto [it, added] = got.emplace(std::pair{std::string(column), std::string(key)}, list.to_vector());
    EXPECT_TRUE(added) << column << " " << key << " entered twice";
  });
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// After a reopen the column index is built by the first statement that
// looks up a column; that column's keys go in then, and every other
// column's only when a statement reads or changes that column (an UPDATE of
// an unindexed column changes none). Whatever came first, the map then
// holds what a fresh build of the table holds, and lookups answer as the
// scan does. A rollback drops the index with the keys it had not entered.
TEST(IndexBuild, ColumnsOfAReopenedTableGoInAtTheirFirstUse) {
  TempDir dir;
  {
    auto c = BackingConnection::open(dir.file("lazy.db"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("CREATE TABLE t (id TEXT, k TEXT, n INTEGER, x REAL)"));
    for (const char* sql : {"CREATE INDEX ti ON t (id)", "CREATE INDEX tk ON t (k)", "CREATE INDEX tn ON t (n)"})
      ASSERT_TRUE(c->execute(sql)) << sql;
    std::vector<std::vector<Value>> rows;
    for (int i = 0; i < 20000; ++i) {
      rows.push_back({Value::text("r" + std::to_string(i)), Value::text("k" + std::to_string(i % 5)),
                      Value::integer(i % 700), Value::real(i * 0.5)});
    }
    ASSERT_TRUE(c->executemany("INSERT INTO t (id, k, n, x) VALUES (?, ?, ?, ?)", std::move(rows)));
  }
  // Per column: 'd' keys deferred, 'e' entered, '-' no index held.
  struct Case {
    const char* name;
    std::vector<const char*> statements;
    const char* id_n;
  };
  const Case cases[] = {
      {"nothing more", {}, "dd"},
      {"a lookup by n", {"SELECT id FROM t WHERE n = 17"}, "de"},
      {"an UPDATE of an unindexed column", {"UPDATE t SET x = 1.5 WHERE k = 'k1'"}, "dd"},
      {"an UPDATE of n", {"UPDATE t SET n = 17 WHERE k = 'k2'"}, "ee"},
      {"an INSERT", {"INSERT INTO t (id, k, n, x) VALUES ('new', 'k3', 17, 0.5)"}, "ee"},
      {"a DELETE", {"DELETE FROM t WHERE k = 'k4'"}, "ee"},
      {"a rolled-back INSERT",
       {"BEGIN", "INSERT INTO t (id, k, n, x) VALUES ('gone', 'k3', 17, 0.5)", "ROLLBACK"}, "--"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case on a copy of the table as it was loaded.
    std::filesystem::copy_file(dir.file("lazy.db"), dir.file("case.db"),
                               std::filesystem::copy_options::overwrite_existing);
    auto c = BackingConnection::open(dir.file("case.db"));
    ASSERT_TRUE(c);
    auto first = c->execute("SELECT id FROM t WHERE k = 'k3'");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rows.size(), 4000u);
    {
      const ColumnKeyTable* keys = c->col_indexes.at("t").map->table_of("k");
      ASSERT_NE(keys, nullptr);
      EXPECT_EQ(keys->size(), 5u);
    }
    for (const char* sql : k.statements) ASSERT_TRUE(c->execute(sql)) << sql;
    auto state = [&](const char* column) {
      auto it = c->col_indexes.find("t");
      if (it == c->col_indexes.end() || !it->second.built) return '-';
      return it->second.map->deferred(column) ? 'd' : 'e';
    };
    EXPECT_EQ(std::string({state("id"), state("n")}), k.id_n);
    EXPECT_FALSE(k.id_n[0] != '-' && c->col_indexes.at("t").map->deferred("k"));
    // Each lookup against the same rows asked as a range, which no index serves.
    const std::pair<const char*, const char*> probes[] = {
        {"n = 17", "n >= 17 AND n <= 17"}, {"n = 699", "n >= 699 AND n <= 699"},
        {"k = 'k3'", "k >= 'k3' AND k <= 'k3'"}, {"id = 'r17'", "id >= 'r17' AND id <= 'r17'"},
        {"id = 'new'", "id >= 'new' AND id <= 'new'"}};
    for (const auto& [where, scan] : probes) {
      auto indexed = c->execute(std::string("SELECT rowid FROM t WHERE ") + where);
      auto scanned = c->execute(std::string("SELECT rowid FROM t WHERE ") + scan);
      ASSERT_TRUE(indexed) << where << ": " << indexed.error().to_string();
      ASSERT_TRUE(scanned) << scan << ": " << scanned.error().to_string();
      EXPECT_EQ(indexed->rows.size(), scanned->rows.size()) << where;
      for (size_t i = 0; i < std::min(indexed->rows.size(), scanned->rows.size()); ++i)
        EXPECT_EQ(indexed->rows[i].values, scanned->rows[i].values) << where;
    }
    ColumnIndex fresh = ColumnIndex::make({"id", "k", "n"});
    auto names = c->catalog.column_names("t");
    ASSERT_TRUE(names);
    ASSERT_TRUE(exec::ensure_col_index(fresh, *c->store, c->table_roots.at("t"), *names));
    EXPECT_TRUE(*fresh.map == *c->col_indexes.at("t").map);
  }
}

// The lookup checks each record as the walk over the named rows reaches it;
// a damaged record found early must still lose to a page met later that
// fails its checksum, as when every record was read before any was checked.
// The index is carried over from before the damage, so no build walks the
// table first.
TEST(IndexLookup, StorageErrorLaterInTheWalkWinsOverADamagedRecord) {
  TempDir dir;
  const std::string path = dir.file("damaged.db");
  std::vector<BuiltIndexPair> pairs;
  uint32_t last = 0;
  {
    auto c = BackingConnection::open(path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("CREATE TABLE t (a INTEGER, body TEXT)"));
    ASSERT_TRUE(c->execute("CREATE INDEX ta ON t (a)"));
    ASSERT_TRUE(c->execute("BEGIN"));
    for (int i = 0; i < 400; ++i)
      ASSERT_TRUE(c->execute("INSERT INTO t (a, body) VALUES (?, ?)",
                             {Value::integer(i < 10 ? 5 : i % 2), Value::text(std::string(100, 'b'))}));
    ASSERT_TRUE(c->execute("COMMIT"));
    ASSERT_EQ(c->execute("SELECT * FROM t WHERE a = 1")->rows.size(), 195u);
    // Row 2 (a = 5) becomes a record of an unknown serial type, under a good
    // checksum, behind the engine's back.
    const uint32_t root = c->table_roots.at("t");
    ASSERT_TRUE(c->store->tree(root).insert(2, std::vector<uint8_t>{0x02, 0x0a}));
    pairs = c->export_built_indexes();
    ASSERT_EQ(pairs.size(), 1u);
    auto max_leaf = c->store->db_size();
    ASSERT_TRUE(max_leaf);
    last = *max_leaf;
  }
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(last - 1) * 8192 + 4000);
    f.put('\x5a');
  }
  auto c = BackingConnection::open(path);
  ASSERT_TRUE(c);
  c->adopt_built_indexes(pairs);
  ASSERT_TRUE(c->col_indexes.at("t").built);
  auto r = c->execute("SELECT * FROM t WHERE a IN (5, 1)");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("checksum mismatch on page " + std::to_string(last)), std::string::npos)
      << r.error().to_string();
  // The rows of a = 5 lie on the first leaf: the record's own error.
  auto early = c->execute("SELECT * FROM t WHERE a = 5");
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().to_string().find("unknown serial type 10"), std::string::npos)
      << early.error().to_string();
}

// A LIMIT over the named rows returns only the first kept ones, but a
// damaged record anywhere among the named rows still fails the statement,
// as when every row is decoded first: a header that does not parse, and a
// field that fails its check, each past where the LIMIT (and OFFSET) stop.
// Once the record is mended, the LIMIT's rows are the first of the lookup,
// read with the same page reads as the whole lookup's and no cell visited.
TEST(IndexLookup, DamagePastTheLimitStillFailsTheLookup) {
  TempDir dir;
  auto c = BackingConnection::open(dir.file("limit.db"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute("CREATE TABLE t (a INTEGER, b TEXT)"));
  ASSERT_TRUE(c->execute("CREATE INDEX ta ON t (a)"));
  ASSERT_TRUE(c->execute("BEGIN"));
  for (int i = 1; i <= 300; ++i) {
    ASSERT_TRUE(c->execute("INSERT INTO t (a, b) VALUES (?, ?)",
                           {Value::integer(i % 3 == 0 ? 1 : 2), Value::text("b" + std::to_string(i))}));
  }
  ASSERT_TRUE(c->execute("COMMIT"));
  ASSERT_EQ(c->execute("SELECT * FROM t WHERE a = 1")->rows.size(), 100u);
  const uint32_t root = c->table_roots.at("t");
  const int64_t damaged = 270;  // a = 1: the 90th row the lookup keeps
  struct Damage {
    const char* name;
    std::vector<uint8_t> record;
    const char* error;
  };
  const Damage damages[] = {
      {"header", {0x02, 0x0a}, "unknown serial type 10"},
      {"field", vmn::store::codec::encode_record({Value::integer(1), Value::text("\xff")}), "not valid UTF-8"},
  };
  const std::pair<const char*, std::vector<Value>> statements[] = {
      {"SELECT * FROM t WHERE a = 1 LIMIT 1", {}},
      {"SELECT * FROM t WHERE a = 1 LIMIT 0", {}},
      {"SELECT * FROM t WHERE a = 1 LIMIT 2 OFFSET 3", {}},
      {"SELECT b FROM t WHERE a = 1 LIMIT 5", {}},
      {"SELECT * FROM t WHERE a = 1 AND b = 'b3' LIMIT 1", {}},
      {"SELECT * FROM t WHERE a IN (1, 7) LIMIT 1", {}},
      {"SELECT * FROM t WHERE a = 1 LIMIT ?", {Value::integer(-1)}},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    ASSERT_TRUE(c->store->tree(root).insert(damaged, d.record));
    for (const auto& [sql, params] : statements) {
      auto r = c->execute(sql, params);
      ASSERT_FALSE(r) << sql;
      EXPECT_NE(r.error().to_string().find(d.error), std::string::npos) << sql << ": " << r.error().to_string();
    }
  }
  ASSERT_TRUE(c->store->tree(root).insert(
      damaged, vmn::store::codec::encode_record({Value::integer(1), Value::text("b270")})));
  auto& pager = c->store->pager();
  const uint64_t cells = c->store->cells_visited_count();
  pager.reset_read_count();
  auto all = c->execute("SELECT * FROM t WHERE a = 1");
  ASSERT_TRUE(all);
  const uint64_t whole_reads = pager.read_count();
  pager.reset_read_count();
  auto some = c->execute("SELECT * FROM t WHERE a = 1 LIMIT 2 OFFSET 3");
  ASSERT_TRUE(some) << some.error().to_string();
  EXPECT_EQ(pager.read_count(), whole_reads);
  EXPECT_EQ(c->store->cells_visited_count(), cells);
  ASSERT_EQ(some->rows.size(), 2u);
  EXPECT_EQ(some->rows[0].values, all->rows[3].values);
  EXPECT_EQ(some->rows[1].values, all->rows[4].values);
}

// A LIMIT over the named rows may leave the walk unread past its rows when
// every leaf left is a cached, marked leaf no write has touched since it
// was looked at. Whatever happens to the table in between, each LIMIT must
// read as the whole lookup reads: the same error, the same page reads,
// cells visited and full scans, and the whole lookup's rows from its
// OFFSET. Writes, a rollback, damage written over a record in place, the
// last row removed behind the index (the walk reaches the chain's end with
// a key left, looked up on its own, which counts), a rare value whose few
// rows lie far apart (the walk's budget runs out, the same), a record on
// overflow pages past the LIMITs' rows (their reads count), a read-only
// connection beside (it keeps no change record, so it looks along the
// chain anew for every statement), and a page damaged on disk under images
// the cache let go. Every third row is large and a few spill from the
// start, so that leaves hold few rows and some hold spilled records: the
// walk's budget for a rare value runs out long before the chain's end, and
// a chain page of a spilled row past the LIMITs' rows is damaged in place.
// Every lookup, whole or not, passes unread over the leaves the run vouches
// for: each whole one must also read, count and answer as it does with the
// run forgotten, and a damaged leaf it would pass over, let go by the
// cache, must still fail it.
TEST(IndexLookup, LimitReadsAsTheWholeLookupWhateverChanged) {
  TempDir dir;
  const std::string path = dir.file("runs.db");
  auto c = BackingConnection::open(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute("CREATE TABLE t (a INTEGER, b TEXT)"));
  ASSERT_TRUE(c->execute("CREATE INDEX ta ON t (a)"));
  const int rows = 4000;
  auto a_of = [&](int i) { return i == 1 || i == rows ? 3 : i % 50 == 7 ? 4 : i % 3 == 0 ? 1 : 2; };
  auto body = [](int i) {
    const size_t size = i % 97 == 5 ? 9000 : i % 3 == 0 ? 3000 : 100;
    return "b" + std::to_string(i) + std::string(size, 'x');
  };
  ASSERT_TRUE(c->execute("BEGIN"));
  for (int i = 1; i <= rows; ++i)
    ASSERT_TRUE(c->execute("INSERT INTO t (a, b) VALUES (?, ?)", {Value::integer(a_of(i)), Value::text(body(i))}));
  ASSERT_TRUE(c->execute("COMMIT"));
  ASSERT_TRUE(c->execute("SELECT COUNT(*) FROM t WHERE b = 'none'"));  // a scan marks the leaves
  const uint32_t root = c->table_roots.at("t");

  struct Case {
    const char* limited;
    const char* whole;
    size_t offset;
  };
  const Case cases[] = {
      {"SELECT * FROM t WHERE a = 1 LIMIT 1", "SELECT * FROM t WHERE a = 1", 0},
      {"SELECT * FROM t WHERE a = 1 LIMIT 2 OFFSET 3", "SELECT * FROM t WHERE a = 1", 3},
      {"SELECT b FROM t WHERE a = 2 AND b > 'b5' LIMIT 5", "SELECT b FROM t WHERE a = 2 AND b > 'b5'", 0},
      {"SELECT * FROM t WHERE a IN (1, 2) LIMIT 3", "SELECT * FROM t WHERE a IN (1, 2)", 0},
      {"SELECT * FROM t WHERE a = 3 LIMIT 1", "SELECT * FROM t WHERE a = 3", 0},
      {"SELECT * FROM t WHERE a = 4 LIMIT 2", "SELECT * FROM t WHERE a = 4", 0},
      // No row kept: the walk goes through every key of a long list.
      {"SELECT * FROM t WHERE a = 2 AND b = 'none' LIMIT 1", "SELECT * FROM t WHERE a = 2 AND b = 'none'", 0},
      {"SELECT * FROM t WHERE a = 4 AND b = 'none' LIMIT 1", "SELECT * FROM t WHERE a = 4 AND b = 'none'", 0},
  };
  // With `whole_first`, each whole lookup runs once before the cases, so
  // that the lookups under a LIMIT find what it remembered of its list.
  auto same_as_whole = [&](BackingConnection& conn, const std::string& step, bool whole_first = false) {
    auto& pager = conn.store->pager();
    // The column index is built (again, after a rollback) before either.
    ASSERT_TRUE(conn.execute("SELECT b FROM t WHERE a = 7"));
    if (whole_first)
      for (const Case& k : cases) (void)conn.execute(k.whole);
    for (const Case& k : cases) {
      SCOPED_TRACE(step + ": " + k.limited);
      const uint64_t cells = conn.store->cells_visited_count();
      const uint64_t scans = conn.store->full_scan_count();
      pager.reset_read_count();
      auto some = conn.execute(k.limited);
      const uint64_t some_reads = pager.read_count();
      const uint64_t some_cells = conn.store->cells_visited_count() - cells;
      const uint64_t some_scans = conn.store->full_scan_count() - scans;
      pager.reset_read_count();
      auto all = conn.execute(k.whole);
      const uint64_t all_reads = pager.read_count();
      EXPECT_EQ(some_reads, all_reads);
      EXPECT_EQ(some_cells, conn.store->cells_visited_count() - cells - some_cells);
      EXPECT_EQ(some_scans, conn.store->full_scan_count() - scans - some_scans);
      ASSERT_EQ(bool(some), bool(all)) << (some ? all.error().to_string() : some.error().to_string());
      if (!some) {
        EXPECT_EQ(some.error().to_string(), all.error().to_string());
        continue;
      }
      ASSERT_LE(k.offset, all->rows.size());
      for (size_t i = 0; i < some->rows.size(); ++i) {
        ASSERT_LT(k.offset + i, all->rows.size());
        EXPECT_EQ(some->rows[i].values, all->rows[k.offset + i].values);
      }
      // The whole lookup passed unread over the leaves the run vouches
      // for; without the run it reads every leaf of its walk, and must
      // read, count and answer the same.
      auto run = conn.sound_runs.find(root);
      if (run == conn.sound_runs.end() || !run->second.valid) continue;
      SoundRun kept = std::move(run->second);
      run->second.clear();
      const uint64_t cells_before = conn.store->cells_visited_count();
      pager.reset_read_count();
      auto bare = conn.execute(k.whole);
      EXPECT_EQ(pager.read_count(), all_reads);
      EXPECT_EQ(conn.store->cells_visited_count(), cells_before);
      conn.sound_runs.at(root) = std::move(kept);
      ASSERT_TRUE(bare) << bare.error().to_string();
      ASSERT_EQ(bare->rows.size(), all->rows.size());
      for (size_t i = 0; i < all->rows.size(); ++i) EXPECT_EQ(bare->rows[i].values, all->rows[i].values);
    }
  };
  auto damage = [](int i) { return vmn::store::codec::encode_record({Value::integer(1), Value::text("\xff" + std::string(100 + std::to_string(i).size(), 'x'))}); };
  auto mend = [&](int i) { return vmn::store::codec::encode_record({Value::integer(a_of(i)), Value::text(body(i))}); };
  std::vector<uint8_t> good = mend(3000);

  same_as_whole(*c, "charted");
  ASSERT_TRUE(c->sound_runs.at(root).valid);
  ASSERT_FALSE(c->sound_runs.at(root).spills.empty());
  // The first page of the chain of row 2915's record (a = 2, spilled).
  const std::optional<uint32_t> head = testing::first_overflow_page(c->store->pager(), root, 2915);
  ASSERT_TRUE(head);
  const uint32_t chain = *head;
  auto chain_image = c->store->pager().read_page(chain);
  ASSERT_TRUE(chain_image);
  const std::vector<uint8_t> sound_chain((*chain_image)->begin(), (*chain_image)->end());
  std::vector<uint8_t> cut_chain = sound_chain;
  std::fill(cut_chain.begin(), cut_chain.begin() + 4, 0);  // the chain ends 8,184 bytes in
  auto put_chain = [&](const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(c->execute("BEGIN"));
    ASSERT_TRUE(c->store->pager().write_page(chain, bytes));
    ASSERT_TRUE(c->execute("COMMIT"));
  };
  std::pair<int64_t, std::vector<uint8_t>> gone;
  struct Step {
    const char* name;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"insert", [&] { ASSERT_TRUE(c->execute("INSERT INTO t (a, b) VALUES (1, 'late')")); }},
      {"update", [&] { ASSERT_TRUE(c->execute("UPDATE t SET b = 'changed' WHERE b = ?", {Value::text(body(2700))})); }},
      {"charted by a full scan", [&] {
         c->sound_runs.clear();
         ASSERT_TRUE(c->execute("SELECT * FROM t"));
         EXPECT_TRUE(c->sound_runs.at(root).valid);
         EXPECT_FALSE(c->sound_runs.at(root).spills.empty());
       }},
      {"inside a transaction", [&] {
         ASSERT_TRUE(c->execute("BEGIN"));
         ASSERT_TRUE(c->execute("INSERT INTO t (a, b) VALUES (1, 'pending')"));
         ASSERT_TRUE(c->execute("DELETE FROM t WHERE b = ?", {Value::text(body(30))}));
       }},
      {"rolled back", [&] { ASSERT_TRUE(c->execute("ROLLBACK")); }},
      {"record damaged in place", [&] { ASSERT_TRUE(c->store->tree(root).insert(3000, damage(3000))); }},
      {"mended", [&] { ASSERT_TRUE(c->store->tree(root).insert(3000, good)); }},
      {"an overflow page damaged in place", [&] { put_chain(cut_chain); }},
      {"a full scan over the damage", [&] {
         c->sound_runs.clear();
         ASSERT_FALSE(c->execute("SELECT * FROM t"));
         EXPECT_FALSE(c->sound_runs.at(root).valid);
       }},
      {"overflow page mended", [&] { put_chain(sound_chain); }},
      {"the root's last child past the file", [&] {
         // Only a key looked up on its own descends there: a = 3's last.
         ASSERT_TRUE(c->execute("SELECT COUNT(*) FROM t WHERE b = 'none'"));  // marks every leaf
         auto pages = c->store->pager().header_u32(vmn::store::HDR_PAGE_COUNT);
         ASSERT_TRUE(pages);
         auto image = c->store->pager().read_page(root);
         ASSERT_TRUE(image);
         ASSERT_EQ(vmn::store::page::page_type(vmn::store::bytes_of(*image)).value(),
                   vmn::store::page::PageType::Interior);
         gone.first = vmn::store::page::right_pointer(vmn::store::bytes_of(*image));
         ASSERT_TRUE(c->execute("BEGIN"));
         ASSERT_TRUE(vmn::store::page::set_right_pointer(c->store->pager(), root, *pages + 50));
         ASSERT_TRUE(c->execute("COMMIT"));
       }},
      {"the root mended", [&] {
         ASSERT_TRUE(c->execute("BEGIN"));
         ASSERT_TRUE(vmn::store::page::set_right_pointer(c->store->pager(), root, static_cast<uint32_t>(gone.first)));
         ASSERT_TRUE(c->execute("COMMIT"));
       }},
      {"last row gone behind the index", [&] {
         // The index still names the row: a walk that reaches the chain's
         // end looks it up on its own, which counts.
         auto last = c->store->tree(root).max_key();
         ASSERT_TRUE(last && *last);
         auto record = c->store->tree(root).get(**last);
         ASSERT_TRUE(record && *record);
         gone = {**last, **record};
         ASSERT_TRUE(c->store->tree(root).remove(**last));
         ASSERT_TRUE(c->execute("SELECT COUNT(*) FROM t WHERE b = 'none'"));  // marks the leaf again
       }},
      {"last row back", [&] { ASSERT_TRUE(c->store->tree(root).insert(gone.first, gone.second)); }},
      {"deletes", [&] {
         ASSERT_TRUE(c->execute("BEGIN"));
         for (int i = 100; i < 400; ++i) ASSERT_TRUE(c->execute("DELETE FROM t WHERE b = ?", {Value::text(body(i))}));
         ASSERT_TRUE(c->execute("COMMIT"));
       }},
      {"a record spilled to overflow pages", [&] {
         // Past every LIMIT's rows: its chain's pages count as read for the
         // whole lookup, so a walk that left it unread would read less.
         ASSERT_TRUE(c->execute("UPDATE t SET b = ? WHERE b = ?",
                                {Value::text(std::string(20000, 's')), Value::text(body(3501))}));
         ASSERT_TRUE(c->execute("SELECT COUNT(*) FROM t WHERE b = 'none'"));
       }},
      {"inline again", [&] {
         ASSERT_TRUE(c->execute("UPDATE t SET b = ? WHERE b = ?",
                                {Value::text(body(3501)), Value::text(std::string(20000, 's'))}));
       }},
      {"rescanned", [&] { ASSERT_TRUE(c->execute("SELECT COUNT(*) FROM t WHERE b = 'none'")); }},
      {"a spilled row moved to another value", [&] {
         // Its record spills as before, so the run's spilled records stay
         // as they were while the lists of both values change: what a
         // lookup remembered of either list's spilled reads no longer holds.
         ASSERT_TRUE(c->execute("UPDATE t SET a = 1 WHERE b = ?", {Value::text(body(2915))}));
         ASSERT_TRUE(c->execute("SELECT COUNT(*) FROM t WHERE b = 'none'"));
       }},
      {"a spilled row far past the others", [&] {
         // Behind the index: the run's spilled records now lie too far apart
         // to be kept as bits, and the lookups count theirs another way.
         ASSERT_TRUE(c->store->tree(root).insert(
             int64_t{1} << 40, vmn::store::codec::encode_record({Value::integer(9), Value::text(std::string(20000, 'f'))})));
         ASSERT_TRUE(c->execute("SELECT * FROM t"));  // reads it whole: its leaf is marked
         ASSERT_TRUE(c->execute("SELECT * FROM t WHERE a = 1 LIMIT 1"));
         EXPECT_TRUE(c->sound_runs.at(root).valid);
         EXPECT_TRUE(c->sound_runs.at(root).spill_bits.empty());
       }},
      {"the far row gone", [&] {
         ASSERT_TRUE(c->store->tree(root).remove(int64_t{1} << 40));
         ASSERT_TRUE(c->execute("SELECT COUNT(*) FROM t WHERE b = 'none'"));
       }},
      {"charted by a full scan while the cache lets leaves go", [&] {
         c->sound_runs.clear();
         c->store->pager().set_cache_budget(40);
         ASSERT_TRUE(c->execute("SELECT * FROM t"));
         c->store->pager().set_cache_budget(std::nullopt);
       }},
      {"charted by a full scan again", [&] {
         c->sound_runs.clear();
         ASSERT_TRUE(c->execute("SELECT * FROM t"));
         EXPECT_TRUE(c->sound_runs.at(root).valid);
       }},
      {"a read-only connection beside", [&] {
         auto reader = BackingConnection::open_read_only(path);
         ASSERT_TRUE(reader);
         ASSERT_TRUE(reader->execute("SELECT * FROM t WHERE a = 1"));  // builds its index
         same_as_whole(*reader, "read-only");
       }},
      {"page damaged on disk, images let go", [&] {
         // Opened afresh, the store holds most leaves as images it read
         // uncounted and kept apart. Held to a budget of what it counts as
         // cached, it lets most of those go; one of them, far past the
         // LIMITs' rows, is then changed on disk behind the store, so the
         // next read of that leaf loads the damage.
         { BackingConnection closed = std::move(*c); }
         c = BackingConnection::open(path);
         ASSERT_TRUE(c);
         ASSERT_TRUE(c->execute("SELECT COUNT(*) FROM t WHERE b = 'none'"));
         same_as_whole(*c, "reopened");
         ASSERT_TRUE(c->sound_runs.at(root).valid);
         auto& pager = c->store->pager();
         pager.set_cache_budget(pager.cached_pages());
         pager.set_cache_budget(std::nullopt);
         uint32_t page = 0;
         for (const uint32_t p : c->sound_runs.at(root).leaves) {
           if (pager.cached_address(p) != nullptr) continue;
           auto image = pager.peek_page_marked(p);  // leaves the cache as it is
           ASSERT_TRUE(image);
           auto keys = vmn::store::page::parse_leaf(vmn::store::bytes_of(image->image));
           ASSERT_TRUE(keys);
           if (!keys->empty() && keys->front() > 2000) page = p;
         }
         ASSERT_NE(page, 0u);
         ASSERT_EQ(pager.cached_address(page), nullptr);
         // A leaf the walk for a = 4 (rows fifty apart, within its budget)
         // would pass over, holding none of them: let go by the cache, it is
         // read, damaged, as the whole walk reads it.
         uint32_t passed_over = 0;
         for (const uint32_t p : c->sound_runs.at(root).leaves) {
           if (pager.cached_address(p) != nullptr) continue;
           auto image = pager.peek_page_marked(p);
           ASSERT_TRUE(image);
           auto keys = vmn::store::page::parse_leaf(vmn::store::bytes_of(image->image));
           ASSERT_TRUE(keys);
           if (keys->empty() || keys->front() < 500 || keys->back() > 1000) continue;
           if (std::none_of(keys->begin(), keys->end(), [&](int64_t k) { return a_of(static_cast<int>(k)) == 4; })) {
             passed_over = p;
             break;
           }
         }
         ASSERT_NE(passed_over, 0u);
         auto poke = [&](uint32_t at, char byte) {
           std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
           f.seekp(static_cast<std::streamoff>(at - 1) * 8192 + 4000);
           const char was = static_cast<char>(f.peek());
           f.put(byte);
           return was;
         };
         const char was = poke(passed_over, '\x5a');
         auto missed = c->execute("SELECT * FROM t WHERE a = 4");
         ASSERT_FALSE(missed);
         EXPECT_NE(missed.error().to_string().find("checksum mismatch on page " + std::to_string(passed_over)),
                   std::string::npos) << missed.error().to_string();
         poke(passed_over, was);
         {
           std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
           f.seekp(static_cast<std::streamoff>(page - 1) * 8192 + 4000);
           f.put('\x5a');
         }
         auto hurt = c->execute("SELECT * FROM t WHERE a = 1");
         ASSERT_FALSE(hurt);
         EXPECT_NE(hurt.error().to_string().find("checksum mismatch on page " + std::to_string(page)),
                   std::string::npos) << hurt.error().to_string();
       }},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    steps[i].act();
    same_as_whole(*c, steps[i].name, i % 2 == 1);
  }
}

// Reopened, a store holds only the pages its statements read: a lookup
// walks the chain over the leaves near its first keys, so most interior
// pages stay unread. Two rows a leaf and 6,000 rows put interior pages
// between the root and the leaves, most of them off the leftmost path.
// The column index's build reads and marks every leaf and charts the
// lookups' run as it goes; a lookup under a LIMIT may then end its walk,
// the pages above the leaves read once to learn the tree's shape. It must
// still read, count and answer as the whole lookup does, and a rare
// value's rows lie far enough apart that keys are left to be looked up one
// by one, some of them spilled to overflow pages (their reads count). Once
// more with a cache that lets most leaves go during the build: the run it
// charted does not hold, and the lookups read as the whole ones all the
// same.
TEST(IndexLookup, LimitAfterReopenEndsItsWalkAndReadsAsTheWholeLookup) {
  TempDir dir;
  const std::string path = dir.file("reopened.db");
  const int rows = 6000;
  {
    auto c = BackingConnection::open(path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("CREATE TABLE t (a INTEGER, b TEXT)"));
    ASSERT_TRUE(c->execute("CREATE INDEX ta ON t (a)"));
    ASSERT_TRUE(c->execute("BEGIN"));
    for (int i = 1; i <= rows; ++i) {
      ASSERT_TRUE(c->execute("INSERT INTO t (a, b) VALUES (?, ?)",
                             {Value::integer(i % 20),
                              Value::text(std::to_string(i) + std::string(i % 97 == 5 ? 9000 : 3500, 'x'))}));
    }
    ASSERT_TRUE(c->execute("COMMIT"));
  }
  const struct {
    const char* limited;
    const char* whole;
    size_t offset;
  } cases[] = {
      {"SELECT * FROM t WHERE a = 1 LIMIT 5", "SELECT * FROM t WHERE a = 1", 0},
      {"SELECT * FROM t WHERE a = 7 LIMIT 2 OFFSET 3", "SELECT * FROM t WHERE a = 7", 3},
      {"SELECT b FROM t WHERE a IN (3, 4) LIMIT 3", "SELECT b FROM t WHERE a IN (3, 4)", 0},
      {"SELECT * FROM t WHERE a = 1 LIMIT 5", "SELECT * FROM t WHERE a = 1", 0},
  };
  for (const bool tight_cache : {false, true}) {
    SCOPED_TRACE(tight_cache ? "cache letting leaves go" : "cache holding all");
    auto c = BackingConnection::open(path);
    ASSERT_TRUE(c);
    auto& pager = c->store->pager();
    if (tight_cache) pager.set_cache_budget(40);
    ASSERT_TRUE(c->execute("SELECT b FROM t WHERE a = 99"));  // builds the column index
    pager.set_cache_budget(std::nullopt);
    const uint32_t root = c->table_roots.at("t");
    ASSERT_LT(pager.cached_pages(), pager.header_u32(vmn::store::HDR_PAGE_COUNT).value());
    // Charted by the build. What the cache let go shows at the build's end
    // for a leaf whose records spill, and at the next look for any other.
    if (!tight_cache) {
      EXPECT_TRUE(c->sound_runs.at(root).valid);
    }
    for (const auto& k : cases) {
      SCOPED_TRACE(k.limited);
      const uint64_t cells = c->store->cells_visited_count();
      const uint64_t scans = c->store->full_scan_count();
      pager.reset_read_count();
      auto some = c->execute(k.limited);
      const uint64_t some_reads = pager.read_count();
      const uint64_t some_cells = c->store->cells_visited_count() - cells;
      const uint64_t some_scans = c->store->full_scan_count() - scans;
      ASSERT_TRUE(some) << some.error().to_string();
      if (!tight_cache) {
        EXPECT_EQ(c->sound_runs.at(root).descents, SoundRun::Descents::Even);
      }
      pager.reset_read_count();
      auto all = c->execute(k.whole);
      ASSERT_TRUE(all) << all.error().to_string();
      EXPECT_EQ(some_reads, pager.read_count());
      EXPECT_EQ(some_cells, c->store->cells_visited_count() - cells - some_cells);
      EXPECT_EQ(some_scans, c->store->full_scan_count() - scans - some_scans);
      ASSERT_LE(k.offset + some->rows.size(), all->rows.size());
      for (size_t i = 0; i < some->rows.size(); ++i) EXPECT_EQ(some->rows[i].values, all->rows[k.offset + i].values);
    }
  }
}

TEST(IndexLookup, LongAndChainIsWalkedWithoutRecursion) {
  TempDir dir;
  auto c = BackingConnection::open(dir.file("records.db"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute("CREATE TABLE t (a INTEGER)"));
  ASSERT_TRUE(c->catalog.add_index("CREATE INDEX ia ON t (a)", DdlMode::Execute));
  ASSERT_TRUE(c->execute("INSERT INTO t (a) VALUES (1)"));
  std::string sql = "SELECT a FROM t WHERE a = 1";
  for (int i = 0; i < 300000; ++i) sql += " AND a = 1";
  auto r = c->execute(sql);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->rows.size(), 1u);
}

}  // namespace
}  // namespace vmn::engine::testing
