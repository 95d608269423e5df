// What UPDATE, the conflict clauses and single-row INSERTs leave in the
// in-memory indexes: the column index as a fresh build would give it when
// only some indexed columns change (or change value without changing key),
// an ordered index that reads as unbuilt after an UPDATE until its next
// reader builds it again, and every index as a fresh build after INSERTs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "script_harness.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/index/index.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "exec/write_rows.hpp"
#include "vmn/store/codec.hpp"

namespace vmn::engine {
namespace {

using testing::TempDir;
// The entries of a UNIQUE-key map or an id map, in order.
using KeyRows = std::map<std::string, int64_t>;

KeyRows key_rows(const KeyRowTable& m) {
  KeyRows out;
  for (const KeyRowTable::Entry& e : m) out.emplace(e.key(), e.row);
  return out;
}

// A map's contents in a fixed order: two hash maps with different seeds do
// not compare with ==.
std::map<std::pair<std::string, std::string>, std::vector<int64_t>> entries(const ColumnIndexMap& m) {
  std::map<std::pair<std::string, std::string>, std::vector<int64_t>> out;
  m.for_each([&](std::string_view column, std::string_view key, const RowList& rows) {
    out[{std::string(column), std::string(key)}] = rows.to_vector();
  });
  return out;
}

// `index` (kept in step by the writes) against a fresh build over table t:
// the same keys in the same order, each with the same rows.
void expect_ordered_as_built(BackingConnection& c, const OrderedIndex& index) {
  OrderedIndex fresh;
  fresh.column = index.column;
  auto names = c.catalog.column_names("t");
  ASSERT_TRUE(names);
  ASSERT_TRUE(exec::ensure_ordered_index(fresh, *c.store, c.table_roots.at("t"), *names));
  ASSERT_EQ(index.map->size(), fresh.map->size());
  auto b = fresh.map->begin();
  for (const auto& [key, held] : *index.map) {
    EXPECT_EQ(exec::compare_index_keys(key, b->first), Ordering::Equal) << b->first.key.debug();
    EXPECT_EQ(held.to_vector(), b->second.to_vector()) << b->first.key.debug();
    ++b;
  }
}

class UpdateUpkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sql : {
             "CREATE TABLE t (id TEXT, x REAL, k TEXT, n INTEGER, embedding_pending INTEGER)",
             "CREATE UNIQUE INDEX t_id ON t (id)", "CREATE INDEX t_x ON t (x)",
             "CREATE INDEX t_k ON t (k)", "CREATE INDEX t_n ON t (n)",
             "CREATE INDEX t_p ON t (embedding_pending)"}) {
      ASSERT_TRUE(c.execute(sql)) << sql;
    }
    auto T = Value::text;
    auto I = Value::integer;
    auto F = Value::real;
    const std::vector<Value> rows[] = {{T("a"), F(0.0), T("p"), I(3), I(0)},
                                       {T("b"), F(1.0), T("q"), I(1), I(1)},
                                       {T("c"), F(-0.0), Value::null(), I(2), I(0)},
                                       {T("d"), F(2.5), T("p"), I(5), I(0)}};
    for (const auto& r : rows) {
      auto done = c.execute("INSERT INTO t (id, x, k, n, embedding_pending) VALUES (?, ?, ?, ?, ?)", r);
      ASSERT_TRUE(done) << done.error().to_string();
    }
    // Builds the id, column and ordered indexes.
    ASSERT_TRUE(c.execute("SELECT * FROM t WHERE id = 'a' LIMIT 1"));
    ASSERT_TRUE(c.execute("SELECT * FROM t WHERE k = 'p'"));
    ASSERT_TRUE(c.execute("SELECT * FROM t ORDER BY n LIMIT 1"));
    ASSERT_TRUE(c.col_indexes.at("t").built);
    ASSERT_TRUE(c.ordered_indexes.at("t").built);
  }

  // The connection's column index against one built afresh from the table.
  void expect_fresh_column_index(const std::string& step) {
    const ColumnIndex& held = c.col_indexes.at("t");
    ASSERT_TRUE(held.built) << step;
    ColumnIndex fresh = ColumnIndex::make(held.columns);
    auto names = c.catalog.column_names("t");
    ASSERT_TRUE(names);
    ASSERT_TRUE(exec::ensure_col_index(fresh, *c.store, c.table_roots.at("t"), *names));
    EXPECT_EQ(entries(*held.map), entries(*fresh.map)) << step;
  }

  std::string rows(const std::string& sql) {
    auto r = c.execute(sql);
    if (!r) return "error " + r.error().to_string();
    std::string out;
    for (const auto& row : r->rows) {
      for (const Value& v : row.values) out += v.debug() + " ";
      out += "\n";
    }
    return out;
  }

  TempDir dir;
  BackingConnection c = *BackingConnection::open(dir.file("records.db"));
};

TEST_F(UpdateUpkeep, ColumnIndexMatchesAFreshBuild) {
  // Each step changes some indexed columns, keeps others, or stores a value
  // equal under "=" to the old one but with another key (0.0 and -0.0).
  struct Step {
    const char* sql;
    std::vector<Value> params;
  };
  const Value minus_zero = Value::real(-0.0);
  const Step steps[] = {
      {"UPDATE t SET x = ? WHERE id = 'a'", {minus_zero}},
      {"UPDATE t SET x = 0.0 WHERE id = 'c'", {}},
      {"UPDATE t SET x = 1 WHERE id = 'b'", {}},  // REAL affinity: the same 1.0
      {"UPDATE t SET k = NULL, embedding_pending = 1 WHERE id = 'd'", {}},
      {"UPDATE t SET k = 'r' WHERE id = 'c'", {}},
      {"UPDATE t SET n = 10, k = k", {}},  // every row, by the scan
      {"UPDATE t SET embedding_pending = 0, x = x WHERE embedding_pending = 1", {}},
      {"INSERT OR REPLACE INTO t (id, x, k, n, embedding_pending) VALUES ('a', 0.0, 'p', 7, 0)", {}},
      {"INSERT OR REPLACE INTO t (id, x, k, n, embedding_pending) VALUES ('e', 9.0, 'q', 8, 1)", {}},
      {"INSERT INTO t (id, x, k, n, embedding_pending) VALUES ('b', ?, NULL, 1, 1) "
       "ON CONFLICT (id) DO UPDATE SET x = EXCLUDED.x, k = EXCLUDED.k",
       {minus_zero}},
  };
  for (const Step& step : steps) {
    auto done = c.execute(step.sql, step.params);
    ASSERT_TRUE(done) << step.sql << ": " << done.error().to_string();
    expect_fresh_column_index(step.sql);
  }
}

// An UPDATE keeps the ordered index in step instead of dropping it: a row
// whose ordered value it leaves alone stays in its entry, one whose value
// changes moves. Each step is followed by ordered reads that must answer
// from the index (no cell visited) as a connection that scans answers, and
// the index must equal a fresh build.
TEST_F(UpdateUpkeep, OrderedIndexFollowsUpdatesWithoutARebuild) {
  BackingConnection ref = *BackingConnection::open(dir.file("scan.db"), {.scans_only = true});
  ASSERT_TRUE(ref.execute("CREATE TABLE t (id TEXT, x REAL, k TEXT, n INTEGER, embedding_pending INTEGER)"));
  auto same_rows = c.execute("SELECT id, x, k, n, embedding_pending FROM t");
  ASSERT_TRUE(same_rows);
  for (const auto& row : same_rows->rows) {
    ASSERT_TRUE(ref.execute("INSERT INTO t (id, x, k, n, embedding_pending) VALUES (?, ?, ?, ?, ?)",
                            row.values));
  }
  const char* steps[] = {
      "UPDATE t SET x = 7.5 WHERE id = 'd'",            // keeps n, by the id index
      "UPDATE t SET k = 'z' WHERE n > 1",               // keeps n, by the scan
      "UPDATE t SET n = 0 WHERE id = 'd'",              // smallest now
      "UPDATE t SET n = 9, x = 1.5 WHERE id = 'b'",     // largest now
      "UPDATE t SET n = n WHERE id = 'a'",              // the same value written again
      "UPDATE t SET n = 2 WHERE k = 'z'",               // several rows into one entry
      "UPDATE t SET n = 'high' WHERE id = 'c'",         // another sort class
      "UPDATE t SET n = 2.0 WHERE id = 'a'",            // stored as Int 2 (affinity)
      "UPDATE t SET nope = 1 WHERE id = 'b'",           // no such column: rewritten as is
      "UPDATE t SET n = 4 WHERE id = 'missing'",
  };
  const char* reads[] = {"SELECT id, n FROM t ORDER BY n LIMIT 2",
                         "SELECT id, n FROM t ORDER BY n DESC LIMIT 2",
                         "SELECT id FROM t WHERE x > 1.0 ORDER BY n LIMIT 1",
                         "SELECT MIN(n) FROM t", "SELECT MAX(n) FROM t"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(c.execute(step));
    ASSERT_TRUE(ref.execute(step));
    const OrderedIndex& index = c.ordered_indexes.at("t");
    ASSERT_TRUE(index.built);
    for (const char* read : reads) {
      c.store->reset_cells_visited_count();
      const uint64_t scans = c.store->full_scan_count();
      auto mine = rows(read);
      EXPECT_EQ(c.store->cells_visited_count(), 0u) << read;
      EXPECT_EQ(c.store->full_scan_count(), scans) << read;
      auto r = ref.execute(read);
      ASSERT_TRUE(r);
      std::string want;
      for (const auto& row : r->rows) {
        for (const Value& v : row.values) want += v.debug() + " ";
        want += "\n";
      }
      EXPECT_EQ(mine, want) << read;
    }
    ASSERT_NO_FATAL_FAILURE(expect_ordered_as_built(c, index));
  }
}

// The UNIQUE-key map an UPDATE or DELETE empties is built again from its
// parked entries: the same map as a fresh build, whether the table grew or
// shrank since, with texts longer and shorter than the ones parked, and
// with an id held by several rows (the first row holds the key).
TEST_F(UpdateUpkeep, UniqueKeysRebuiltFromParkedEntriesMatchAFreshBuild) {
  auto expect_fresh = [&](const std::string& step) {
    const UniqueKeyMap& held = c.unique_keys.at("t");
    ASSERT_TRUE(held.built) << step;
    EXPECT_TRUE(held.retired.empty()) << step;
    UniqueKeyMap fresh;
    auto names = c.catalog.column_names("t");
    ASSERT_TRUE(names);
    ASSERT_TRUE(exec::ensure_unique_keys(fresh, *c.store, c.table_roots.at("t"), *names, {"id"}));
    EXPECT_EQ(key_rows(held.map), key_rows(fresh.map)) << step;
  };
  auto run = [&](const std::string& sql, std::vector<Value> params = {}) {
    auto done = c.execute(sql, std::move(params));
    ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
  };
  const std::string ignore = "INSERT OR IGNORE INTO t (id, n) VALUES (?, 0)";
  const std::string plain = "INSERT INTO t (id, n) VALUES (?, 0)";
  run(plain, {Value::text("b")});  // a second row with id b
  run(ignore, {Value::text("a")});
  expect_fresh("first build");
  run("UPDATE t SET id = 'a2' WHERE id = 'a'");  // a key changes: the map is emptied
  EXPECT_FALSE(c.unique_keys.at("t").built);
  for (int i = 0; i < 6; ++i) run(plain, {Value::text(std::string(20 + i, 'x') + std::to_string(i))});
  run("INSERT OR REPLACE INTO t (id, n) VALUES ('c', 9)");
  expect_fresh("grown, longer texts");
  run("DELETE FROM t WHERE n = 0");
  run(ignore, {Value::text("e")});
  expect_fresh("shrunk");
  EXPECT_EQ(c.unique_keys.at("t").map.size(), 5u);  // a2, b to d, and the new e
}

// A build holds each key for the first row in key order that carries it, as
// a scan meets it, against a reference made from the stored rows: ids an
// UPDATE repeats on neighbouring rows and on rows far apart, over enough
// rows that the build has many keys in flight at once.
TEST_F(UpdateUpkeep, UniqueKeyBuildKeepsTheFirstRowOfEachKey) {
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(c.execute("INSERT INTO t (id, n) VALUES (?, ?)",
                          {Value::text("u" + std::to_string(i)), Value::integer(i)}));
  }
  for (const char* sql : {"UPDATE t SET id = 'near' WHERE n >= 100 AND n < 104",
                          "UPDATE t SET id = 'far' WHERE n = 7 OR n = 350 OR n = 399",
                          "UPDATE t SET id = 'a' WHERE n = 200",  // the fixture's first row holds 'a'
                          "UPDATE t SET id = 'window' WHERE n = 300 OR n = 317 OR n = 333"}) {
    ASSERT_TRUE(c.execute(sql)) << sql;
  }
  const uint32_t root = c.table_roots.at("t");
  auto stored = c.store->tree(root).full_scan();
  ASSERT_TRUE(stored);
  std::map<std::string, int64_t> want;
  for (const auto& e : *stored) {  // ascending keys
    auto values = meta::decode_row(e.value);
    ASSERT_TRUE(values);
    RowMap row;
    row.set("id", (*values)[0]);
    auto text = exec::composite_key_of_row({"id"}, row);
    ASSERT_TRUE(text);
    want.try_emplace(*text, e.key);
  }
  UniqueKeyMap fresh;
  auto names = c.catalog.column_names("t");
  ASSERT_TRUE(names);
  ASSERT_TRUE(exec::ensure_unique_keys(fresh, *c.store, root, *names, {"id"}));
  EXPECT_EQ(key_rows(fresh.map), want);
  EXPECT_EQ(want.size(), 396u);  // 404 ids, 8 of them merged into others
}


// Conflict writes that keep a row's id leave its id index entry and its
// UNIQUE key where they are; the entries must still read as fresh builds
// give them after replacements that keep the id, that change it, and that
// meet an id held by two rows (plain INSERTs store duplicates; such ids are
// answered by the scan, so only the set of them is compared).
TEST_F(UpdateUpkeep, ConflictWritesKeepIdAndUniqueEntriesAsFreshBuildsHaveThem) {
  const uint32_t root = c.table_roots.at("t");
  auto names = c.catalog.column_names("t");
  ASSERT_TRUE(names);
  auto expect_fresh = [&](const std::string& step) {
    const IdIndex& held = c.id_indexes.at("t");
    ASSERT_TRUE(held.built) << step;
    IdIndex fresh;
    ASSERT_TRUE(exec::ensure_id_index(fresh, *c.store, root, *names));
    using Ids = std::set<std::string, std::less<>>;
    const Ids repeated(held.repeated->begin(), held.repeated->end());
    EXPECT_EQ(repeated, Ids(fresh.repeated->begin(), fresh.repeated->end()))
        << step;
    auto single = [&](const IdIndexMap& m) {
      std::map<std::string, int64_t> out;
      for (const KeyRowTable::Entry& e : m)
        if (!repeated.contains(e.key())) out[std::string(e.key())] = e.row;
      return out;
    };
    EXPECT_EQ(single(*held.map), single(*fresh.map)) << step;
    // A DO UPDATE that changes a key empties the map for its next user.
    const UniqueKeyMap& keys = c.unique_keys.at("t");
    if (!keys.built) return;
    UniqueKeyMap built;
    ASSERT_TRUE(exec::ensure_unique_keys(built, *c.store, root, *names, {"id"}));
    EXPECT_EQ(key_rows(keys.map), key_rows(built.map)) << step;
  };
  const std::string replace = "INSERT OR REPLACE INTO t (id, x, k, n) VALUES (?, ?, 'r', ?)";
  const std::string upsert =
      "INSERT INTO t (id, n) VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET id = ?, n = EXCLUDED.n";
  struct Step {
    const std::string& sql;
    std::vector<Value> params;
  };
  auto T = Value::text;
  auto I = Value::integer;
  const Step steps[] = {
      {replace, {T("a"), Value::real(4.0), I(30)}},  // keeps a, every value new
      {replace, {T("a"), Value::real(4.0), I(30)}},  // the same row written again
      {replace, {T("e"), Value::real(1.0), I(31)}},  // a new row
      {upsert, {T("b"), I(32), T("b")}},             // keeps b
      {upsert, {T("c"), I(33), T("f")}},             // c becomes f
      {upsert, {T("f"), I(34), T("c")}},             // and back
  };
  for (const Step& step : steps) {
    auto done = c.execute(step.sql, step.params);
    ASSERT_TRUE(done) << step.sql << ": " << done.error().to_string();
    expect_fresh(step.sql + " " + step.params[0].debug());
  }
  // A second row with id d, entered by a plain INSERT (the id index names it,
  // the UNIQUE-key map keeps the first), then replaced through the map.
  ASSERT_TRUE(c.execute("INSERT INTO t (id, n) VALUES ('d', 40)"));
  ASSERT_TRUE(c.execute(replace, {T("d"), Value::real(5.0), I(41)}));
  EXPECT_TRUE(c.id_indexes.at("t").repeated->contains("d"));
  auto by_id = rows("SELECT n FROM t WHERE id = 'd' LIMIT 5");
  EXPECT_EQ(by_id, "Int(41) \nInt(40) \n");
}


// OR REPLACE reads the row it replaces by position, where the tree holds
// it: every index must still read as a fresh build gives it after
// replacements that move the ordered value, keep it, empty it, make a new
// row, and replace a row stored with fewer fields than the table has
// columns (the missing ones read as NULL and leave no entry behind).
TEST_F(UpdateUpkeep, ReplaceLeavesEveryIndexAsAFreshBuild) {
  const uint32_t root = c.table_roots.at("t");
  auto names = c.catalog.column_names("t");
  ASSERT_TRUE(names);
  // The UNIQUE-key map, built by a conflict clause that writes nothing.
  ASSERT_TRUE(c.execute("INSERT OR IGNORE INTO t (id) VALUES ('a')"));
  ASSERT_TRUE(c.unique_keys.at("t").built);
  // Row 4 ('d') as a record of its first three fields only.
  auto short_row = c.store->tree(root).insert(
      4, vmn::store::codec::encode_record({Value::text("d"), Value::real(2.5), Value::text("p")}));
  ASSERT_TRUE(short_row);
  c.col_indexes.at("t").reset();
  c.ordered_indexes.at("t").built = false;
  ASSERT_TRUE(c.execute("SELECT * FROM t WHERE k = 'p'"));
  ASSERT_TRUE(c.execute("SELECT * FROM t ORDER BY n LIMIT 1"));
  const std::string replace =
      "INSERT OR REPLACE INTO t (id, x, k, n, embedding_pending) VALUES (?, ?, ?, ?, ?)";
  auto T = Value::text;
  auto I = Value::integer;
  auto F = Value::real;
  struct Step {
    const char* what;
    std::vector<Value> params;
  };
  const Step steps[] = {
      {"n moves, k and x change", {T("a"), F(7.0), T("q"), I(9), I(1)}},
      {"the same row again", {T("a"), F(7.0), T("q"), I(9), I(1)}},
      {"n kept, x to -0.0", {T("b"), F(-0.0), T("q"), I(1), I(1)}},
      {"n and k emptied", {T("c"), F(0.0), Value::null(), Value::null(), I(0)}},
      {"the short row", {T("d"), F(2.5), T("r"), I(4), I(1)}},
      {"a new row", {T("e"), F(3.0), T("p"), I(0), I(0)}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto done = c.execute(replace, step.params);
    ASSERT_TRUE(done) << done.error().to_string();
    expect_fresh_column_index(step.what);
    ASSERT_NO_FATAL_FAILURE(expect_ordered_as_built(c, c.ordered_indexes.at("t")));
    const UniqueKeyMap& keys = c.unique_keys.at("t");
    ASSERT_TRUE(keys.built);
    UniqueKeyMap built;
    ASSERT_TRUE(exec::ensure_unique_keys(built, *c.store, root, *names, {"id"}));
    EXPECT_EQ(key_rows(keys.map), key_rows(built.map));
    IdIndex fresh;
    ASSERT_TRUE(exec::ensure_id_index(fresh, *c.store, root, *names));
    const IdIndex& held = c.id_indexes.at("t");
    ASSERT_TRUE(held.built);
    std::map<std::string, int64_t> want, got;
    for (const KeyRowTable::Entry& e : *fresh.map) want[std::string(e.key())] = e.row;
    for (const KeyRowTable::Entry& e : *held.map) got[std::string(e.key())] = e.row;
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(rows("SELECT id, n, k FROM t ORDER BY n LIMIT 3"),
            "Text(\"c\") Null Null \nText(\"e\") Int(0) Text(\"p\") \nText(\"b\") Int(1) Text(\"q\") \n");
}

// The row a REPLACE reads is as wide as its own table, whatever table the
// REPLACE before it on the same thread read: a replacement in a table of
// two columns, then ones in t that change its columns past the second, must
// leave t's column index as a fresh build gives it. Run on a thread of its
// own, so that no earlier test's statements come first.
TEST_F(UpdateUpkeep, ReplaceReadsEachTablesWholeRow) {
  ASSERT_TRUE(c.execute("CREATE TABLE u (id TEXT, v INTEGER)"));
  std::thread([&] {
    for (const char* sql :
         {"INSERT OR REPLACE INTO u (id, v) VALUES ('a', 1)",
          "INSERT OR REPLACE INTO u (id, v) VALUES ('a', 2)",
          "INSERT OR REPLACE INTO t (id, x, k, n, embedding_pending) VALUES ('a', 0.0, 'r', 8, 1)",
          "INSERT OR REPLACE INTO u (id, v) VALUES ('a', 3)",
          "INSERT OR REPLACE INTO t (id, x, k, n, embedding_pending) VALUES ('b', 1.0, NULL, 9, 0)"}) {
      auto done = c.execute(sql);
      EXPECT_TRUE(done) << sql;
      if (!done) return;
      expect_fresh_column_index(sql);
    }
  }).join();
  EXPECT_EQ(rows("SELECT v FROM u"), "Int(3) \n");
}

// A REPLACE that meets a damaged record where the UNIQUE-key map names its
// row fails as the record's whole decode fails, with its message, and
// leaves the record and the indexes as they were.
TEST_F(UpdateUpkeep, ReplaceOfADamagedRowFailsAsItsDecodeDoes) {
  const uint32_t root = c.table_roots.at("t");
  ASSERT_TRUE(c.execute("INSERT OR IGNORE INTO t (id) VALUES ('a')"));
  ASSERT_TRUE(c.unique_keys.at("t").built);
  auto record = [](std::vector<uint8_t> tail_header, std::vector<uint8_t> tail_body) {
    // 'a', 0.5 as the first two fields, then the damaged rest.
    std::vector<uint8_t> header = {static_cast<uint8_t>(3 + tail_header.size()), 14, 7};
    header.insert(header.end(), tail_header.begin(), tail_header.end());
    std::vector<uint8_t> out = header;
    out.push_back('a');
    for (uint8_t b : {0x3f, 0xe0, 0, 0, 0, 0, 0, 0}) out.push_back(b);
    out.insert(out.end(), tail_body.begin(), tail_body.end());
    return out;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"a text that is not UTF-8", record({14, 1}, {0xff, 3})},
      {"a reserved serial type", record({10, 1}, {3})},
      {"a body past the record's end", record({1, 6}, {3, 0, 0})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto whole = meta::decode_row(k.bytes);
    ASSERT_FALSE(whole);
    ASSERT_TRUE(c.store->tree(root).insert(1, k.bytes));
    const auto column_entries = entries(*c.col_indexes.at("t").map);
    const auto unique_entries = key_rows(c.unique_keys.at("t").map);
    auto done = c.execute("INSERT OR REPLACE INTO t (id, x, k, n) VALUES ('a', 1.0, 'z', 8)");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), whole.error().to_string());
    auto stored = c.store->tree(root).get(1);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, k.bytes);
    EXPECT_EQ(entries(*c.col_indexes.at("t").map), column_entries);
    EXPECT_EQ(key_rows(c.unique_keys.at("t").map),
              unique_entries);
  }
}

// A row's values in the table's declared order, whatever order the row
// holds its names in: a row made from a record holds them in that order,
// but not every row does.
TEST(ValuesOfRow, ByNameWhateverTheRowsOrder) {
  std::vector<ColumnDef> columns;
  for (const char* name : {"id", "k", "kind", "body", "n"}) {
    ColumnDef c;
    c.name = name;
    columns.push_back(c);
  }
  auto T = Value::text;
  auto I = Value::integer;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Value>> row;
    std::vector<Value> want;
  };
  const Case cases[] = {
      {"declared order", {{"id", T("a")}, {"k", I(1)}, {"kind", T("p")}, {"body", T("b")}, {"n", I(5)}},
       {T("a"), I(1), T("p"), T("b"), I(5)}},
      {"two names of one length swapped",
       {{"id", T("a")}, {"k", I(1)}, {"body", T("b")}, {"kind", T("p")}, {"n", I(5)}},
       {T("a"), I(1), T("p"), T("b"), I(5)}},
      {"reversed", {{"n", I(5)}, {"body", T("b")}, {"kind", T("p")}, {"k", I(1)}, {"id", T("a")}},
       {T("a"), I(1), T("p"), T("b"), I(5)}},
      {"a column missing", {{"id", T("a")}, {"kind", T("p")}, {"body", T("b")}, {"n", I(5)}},
       {T("a"), Value::null(), T("p"), T("b"), I(5)}},
      {"a name of no column in a column's place",
       {{"id", T("a")}, {"_rowkey", I(9)}, {"kind", T("p")}, {"body", T("b")}, {"n", I(5)}, {"k", I(1)}},
       {T("a"), I(1), T("p"), T("b"), I(5)}},
      {"names differing in case", {{"ID", T("x")}, {"id", T("a")}, {"K", I(2)}},
       {T("a"), Value::null(), Value::null(), Value::null(), Value::null()}},
      {"fewer names than columns", {{"id", T("a")}}, {T("a"), Value::null(), Value::null(), Value::null(), Value::null()}},
      {"no names", {}, {Value::null(), Value::null(), Value::null(), Value::null(), Value::null()}},
  };
  for (const Case& c : cases) {
    RowMap row;
    for (const auto& [name, value] : c.row) row.set(name, value);
    EXPECT_EQ(exec::values_of_row(columns, row), c.want) << c.what;
  }
}

// The column and ordered indexes after UPDATEs of a table with more indexed
// columns than a row's change holds in place, changing one row, a few (each
// change found before the write) and many (found after it), against fresh
// builds of both.
TEST(UpdateUpkeepWide, IndexesMatchFreshBuildsForAnyNumberOfRowsAndColumns) {
  TempDir dir;
  BackingConnection c = *BackingConnection::open(dir.file("wide.db"));
  for (const char* sql : {"CREATE TABLE t (id TEXT, a INTEGER, b TEXT, d REAL, e INTEGER, f TEXT, g INTEGER)",
                          "CREATE UNIQUE INDEX t_id ON t (id)", "CREATE INDEX t_a ON t (a)",
                          "CREATE INDEX t_b ON t (b)", "CREATE INDEX t_d ON t (d)",
                          "CREATE INDEX t_e ON t (e)", "CREATE INDEX t_f ON t (f)",
                          "CREATE INDEX t_g ON t (g)"}) {
    ASSERT_TRUE(c.execute(sql)) << sql;
  }
  for (int i = 0; i < 12; ++i) {
    const std::vector<Value> row = {Value::text("r" + std::to_string(i)), Value::integer(i % 3),
                                    Value::text(i % 2 ? "odd" : "even"), Value::real(i * 0.5),
                                    Value::integer(i), i % 4 ? Value::text("f" + std::to_string(i)) : Value::null(),
                                    Value::integer(100 - i)};
    ASSERT_TRUE(c.execute("INSERT INTO t (id, a, b, d, e, f, g) VALUES (?, ?, ?, ?, ?, ?, ?)", row));
  }
  ASSERT_TRUE(c.execute("SELECT * FROM t WHERE id = 'r1' LIMIT 1"));
  ASSERT_TRUE(c.execute("SELECT * FROM t WHERE b = 'odd'"));
  ASSERT_TRUE(c.execute("SELECT * FROM t ORDER BY e LIMIT 1"));
  ASSERT_TRUE(c.col_indexes.at("t").built);
  ASSERT_GT(c.col_indexes.at("t").columns.size(), 4u);

  struct Step {
    const char* sql;
    std::vector<Value> params;
  };
  const Step steps[] = {
      // every indexed column
      {"UPDATE t SET a = 7, b = 'seven', d = ?, e = 70, f = NULL, g = 0 WHERE id = 'r3'", {Value::real(-0.0)}},
      {"UPDATE t SET g = 5, a = a WHERE id = 'r4'", {}},                  // one changes, one kept
      {"UPDATE t SET f = 'x', e = 1 WHERE id = 'r0'", {}},                // from NULL
      {"UPDATE t SET e = 100, b = 'few' WHERE a = 2", {}},                 // four rows
      {"UPDATE t SET d = 0.0 WHERE id = 'r3'", {}},                       // -0.0 to 0.0: another key
      {"UPDATE t SET e = 'text', a = 1.0 WHERE id = 'r5'", {}},           // another kind; 1.0 stored as 1
      {"UPDATE t SET e = ?, f = 'many', g = NULL WHERE g IS NOT NULL", {Value::integer(-5)}},  // most rows
      {"UPDATE t SET a = a, b = b WHERE e < 0", {}},                       // values kept
      {"UPDATE t SET e = 3 WHERE id = 'missing'", {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sql);
    auto done = c.execute(step.sql, step.params);
    ASSERT_TRUE(done) << done.error().to_string();
    auto names = c.catalog.column_names("t");
    ASSERT_TRUE(names);
    const ColumnIndex& held = c.col_indexes.at("t");
    ASSERT_TRUE(held.built);
    ColumnIndex fresh = ColumnIndex::make(held.columns);
    ASSERT_TRUE(exec::ensure_col_index(fresh, *c.store, c.table_roots.at("t"), *names));
    EXPECT_EQ(entries(*held.map), entries(*fresh.map));
    const OrderedIndex& index = c.ordered_indexes.at("t");
    ASSERT_TRUE(index.built);
    ASSERT_NO_FATAL_FAILURE(expect_ordered_as_built(c, index));
  }
}

// Single-row INSERTs into a table whose in-memory indexes are all built
// leave each as a fresh build over the stored rows gives it: the id index,
// the UNIQUE-key map (its keys and the kinds it notes), the column index and
// the ordered index. The tables take the key texts made ahead of the write
// and, past what is kept of them (a key of more than four columns, more
// than eight indexed columns), texts made when the row is entered.
TEST(InsertUpkeep, SingleRowInsertsLeaveTheIndexesAsFreshBuilds) {
  struct Case {
    const char* what;
    std::vector<std::string> ddl;
    std::vector<std::string> unique;  // the columns of the key a conflict clause looks up
    const char* lookup;               // a column-index lookup that builds it
  };
  const Case cases[] = {
      {"a key of one column, three indexed",
       {"CREATE TABLE t (id TEXT, a INTEGER, b TEXT, c REAL, d TEXT)", "CREATE UNIQUE INDEX t_id ON t (id)",
        "CREATE INDEX t_a ON t (a)", "CREATE INDEX t_b ON t (b)", "CREATE INDEX t_c ON t (c)"},
       {"id"},
       "SELECT * FROM t WHERE b = 'x'"},
      {"a key of five columns",
       {"CREATE TABLE t (id TEXT, a INTEGER, b TEXT, c REAL, d TEXT, PRIMARY KEY (id, a, b, c, d))",
        "CREATE INDEX t_a ON t (a)", "CREATE INDEX t_c ON t (c)"},
       {"id", "a", "b", "c", "d"},
       "SELECT * FROM t WHERE a = 1"},
      {"ten indexed columns",
       {"CREATE TABLE t (id TEXT, a INTEGER, b TEXT, c REAL, d TEXT, e INTEGER, f TEXT, g REAL, h TEXT, i INTEGER)",
        "CREATE INDEX t_a ON t (a)", "CREATE INDEX t_b ON t (b)", "CREATE INDEX t_c ON t (c)",
        "CREATE INDEX t_d ON t (d)", "CREATE INDEX t_e ON t (e)", "CREATE INDEX t_f ON t (f)",
        "CREATE INDEX t_g ON t (g)", "CREATE INDEX t_h ON t (h)", "CREATE INDEX t_i ON t (i)",
        "CREATE INDEX t_id ON t (id)"},
       {"id"},
       "SELECT * FROM t WHERE h = 'x'"},
  };
  auto T = Value::text;
  auto I = Value::integer;
  auto F = Value::real;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    BackingConnection c = *BackingConnection::open(dir.file("insert.db"));
    for (const auto& sql : k.ddl) {
      auto made = c.execute(sql);
      ASSERT_TRUE(made) << sql << ": " << made.error().to_string();
    }
    auto names = c.catalog.column_names("t");
    ASSERT_TRUE(names);
    const size_t width = names->size();
    std::string insert = "INSERT INTO t (";
    std::string values;
    for (size_t j = 0; j < width; ++j) {
      insert += (j ? ", " : "") + (*names)[j];
      values += j ? ", ?" : "?";
    }
    insert += ") VALUES (" + values + ")";
    // Row n: a value of the column's kind in every column, shared by a
    // few rows (but in a key column), and past the rows the indexes are
    // built from, in turn a NULL (where one may go), a text that reads as a
    // number and a float instead: each column comes to hold keys of several
    // kinds, and the key's kinds are noted by the INSERTs alone.
    constexpr int kBuilt = 6;
    auto row = [&](int n) {
      std::vector<Value> out;
      for (size_t j = 0; j < width; ++j) {
        const ColumnDef& column = c.catalog.find_table("t")->columns[j];
        const std::string& type = column.decl_type;
        const bool unique = std::find(k.unique.begin(), k.unique.end(), (*names)[j]) != k.unique.end();
        const int turn = n < kBuilt ? 0 : (n + static_cast<int>(j)) % 6;
        if (turn == 1 && column.nullable) out.push_back(Value::null());
        else if (turn == 2) out.push_back(T(std::to_string(100 + n)));
        else if (turn == 3) out.push_back(F(n * 0.5));
        else if (j == 0) out.push_back(T("id" + std::to_string(n)));
        else if (type == "TEXT") out.push_back(T((unique ? "u" : "v") + std::to_string(unique ? n : n % 3)));
        else out.push_back(I(n % 5));
      }
      return out;
    };
    for (int n = 0; n < kBuilt; ++n) {
      auto done = c.execute(insert, row(n));
      ASSERT_TRUE(done) << n << ": " << done.error().to_string();
    }
    ASSERT_TRUE(c.execute("SELECT * FROM t WHERE id = 'id0' LIMIT 1"));
    ASSERT_TRUE(c.execute(k.lookup));
    ASSERT_TRUE(c.execute("SELECT * FROM t ORDER BY a LIMIT 1"));
    std::string ignore = insert;
    ignore.replace(0, 6, "INSERT OR IGNORE");
    ASSERT_TRUE(c.execute(ignore, row(0)));  // builds the UNIQUE-key map
    ASSERT_TRUE(c.execute("BEGIN"));
    for (int n = kBuilt; n < 40; ++n) {
      auto done = c.execute(insert, row(n));
      ASSERT_TRUE(done) << n << ": " << done.error().to_string();
    }
    ASSERT_TRUE(c.execute("COMMIT"));

    const uint32_t root = c.table_roots.at("t");
    const IdIndex& id = c.id_indexes.at("t");
    ASSERT_TRUE(id.built);
    IdIndex fresh_id;
    ASSERT_TRUE(exec::ensure_id_index(fresh_id, *c.store, root, *names));
    EXPECT_EQ(key_rows(*id.map), key_rows(*fresh_id.map));

    const UniqueKeyMap& unique = c.unique_keys.at("t");
    ASSERT_TRUE(unique.built);
    ASSERT_EQ(unique.columns, k.unique);
    UniqueKeyMap fresh_unique;
    ASSERT_TRUE(exec::ensure_unique_keys(fresh_unique, *c.store, root, *names, k.unique));
    EXPECT_EQ(key_rows(unique.map), key_rows(fresh_unique.map));
    EXPECT_EQ(unique.holds_number, fresh_unique.holds_number);
    EXPECT_EQ(unique.holds_numeric_text, fresh_unique.holds_numeric_text);

    const ColumnIndex& columns = c.col_indexes.at("t");
    ASSERT_TRUE(columns.built);
    ColumnIndex fresh_columns = ColumnIndex::make(columns.columns);
    ASSERT_TRUE(exec::ensure_col_index(fresh_columns, *c.store, root, *names));
    EXPECT_EQ(entries(*columns.map), entries(*fresh_columns.map));

    const OrderedIndex& ordered = c.ordered_indexes.at("t");
    ASSERT_TRUE(ordered.built);
    ASSERT_NO_FATAL_FAILURE(expect_ordered_as_built(c, ordered));
  }
}

// After its first rewrite in a transaction a leaf is edited where it lies
// (same-size records); a ROLLBACK must bring every old value back, as the
// scan, the id index and the ordered index read them.
TEST_F(UpdateUpkeep, RolledBackRewritesOfOneLeafLeaveTheOldRows) {
  const std::string all = "SELECT id, x, k, n FROM t";
  const std::string before = rows(all);
  const std::string by_id = rows("SELECT n FROM t WHERE id = 'a' LIMIT 1");
  const std::string lowest = rows("SELECT id FROM t ORDER BY n LIMIT 2");
  ASSERT_TRUE(c.execute("BEGIN"));
  for (const char* sql :
       {"UPDATE t SET n = 7 WHERE id = 'a'", "UPDATE t SET n = 8 WHERE id = 'b'",
        "UPDATE t SET x = 9.5, n = 9 WHERE id = 'a'", "UPDATE t SET n = 4 WHERE k = 'p'"}) {
    ASSERT_TRUE(c.execute(sql)) << sql;
  }
  ASSERT_NE(rows(all), before);
  ASSERT_TRUE(c.execute("ROLLBACK"));
  EXPECT_EQ(rows(all), before);
  EXPECT_EQ(rows("SELECT n FROM t WHERE id = 'a' LIMIT 1"), by_id);
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY n LIMIT 2"), lowest);
  auto root = c.table_roots.at("t");
  auto problems = c.store->check_integrity(root);
  ASSERT_TRUE(problems);
  EXPECT_EQ(*problems, std::vector<std::string>{});
}

}  // namespace
}  // namespace vmn::engine
