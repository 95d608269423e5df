/*
 * Tests the meta table, which stores a store's schema as rows. These are DDL texts replayed in
 * sequence order on load, "root" rows that map table names to root pages, and per-table counters:
 * label high-water marks and write generations. MetaCache holds each counter's value and the row
 * key it sits under. MetaTest works on one fresh store and compares the state before and after
 * open() to show that a load rebuilds catalog_, roots_ and meta_ exactly. problems() checks file
 * integrity. ScriptTest replays connection-style scripts of DDL, begin, commit, rollback with
 * reload, and reopen. After a rollback it checks that the schema equals the one seen at begin and
 * that no label mark has dropped.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "vmn/store/check.hpp"
#include "vmn/store/codec.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/parse/parser.hpp"
#include "store_fixture.hpp"

namespace vmn::engine {
namespace {

namespace codec = vmn::store::codec;

// One store file in a fresh directory, with the connection state the meta
// table works on.
class MetaTest : public testing::StoreFixture {
 protected:
  // Unlike the base's, hands the outcome back: these tests check failures.
  Result<uint32_t> create(std::string_view sql, bool in_txn = false) {
    // The in_txn flag says whether a write transaction is already open, so the rows join it
    // instead of committing on their own.
    return meta::create_table(*store_, catalog_, roots_, sql, in_txn);
  }

  // Runs a non-CREATE-TABLE DDL the way the connection does.
  Status ddl(std::string_view sql) {
    // The catalog must accept the DDL before its text is appended. A stored text the catalog
    // refuses would fail every later load.
    auto st = parser::parse(sql);
    if (!st) return std::unexpected(st.error());
    if (auto r = catalog_.apply_ddl(*st); !r) return r;
    return meta::append_ddl(*store_, sql, false);
  }

  // A read failure is recorded as a test failure, and callers get an empty list so they can keep
  // going.
  std::vector<MetaRow> rows() {
    auto r = meta::read_rows(*store_);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<MetaRow>{};
  }

  // Integrity of the meta tree, with every page of every tree a committed
  // "root" row names (dropped and renamed tables included: their trees are
  // never freed) counted as reachable, so a page lost to all of them is
  // reported. Also: no two live names share a root page.
  std::vector<std::string> problems() {
    // Page 2 is taken as held from the start and is never walked as a tree.
    std::set<uint32_t> trees = {2};
    for (const MetaRow& r : rows()) {
      // Only three-field rows with an Int page in the third field count. Rows for dropped or
      // renamed names stay, so their trees remain reachable.
      if (r.size() == 3 && r[0] == Value::text("root") && r[2].is_int()) {
        trees.insert(static_cast<uint32_t>(r[2].as_int()));
      }
    }
    std::vector<std::string> out;
    std::set<uint32_t> live;
    // A live root with no committed row behind it would be lost on reload. A root shared by two
    // names would mix their rows.
    for (const auto& [name, root] : roots_) {
      if (!trees.contains(root)) out.push_back(name + ": root page " + std::to_string(root) + " has no row");
      if (!live.insert(root).second) out.push_back(name + ": root page " + std::to_string(root) + " shared");
    }
    // If db_size fails, the tree walks are skipped. Pages of those trees are then not held and
    // show up in check_file's report.
    auto db_size = store_->db_size();
    EXPECT_TRUE(db_size);
    std::vector<uint32_t> held = {2};
    for (uint32_t root : trees) {
      if (root == 2 || !db_size) continue;
      auto pages = vmn::store::check::tree_pages(store_->pager(), root, *db_size);
      held.insert(held.end(), pages.begin(), pages.end());
    }
    // check_file walks the meta tree from kMetaRoot and treats the pages in held as in use.
    auto r = vmn::store::check::check_file(store_->pager(), kMetaRoot, held);
    EXPECT_TRUE(r);
    if (r) out.insert(out.end(), r->begin(), r->end());
    return out;
  }

};

TEST_F(MetaTest, NewStoreAndReopen) {
  EXPECT_TRUE(catalog_.tables.empty());
  EXPECT_TRUE(roots_.empty());
  EXPECT_EQ(meta_, MetaCache{});
  auto root = create("create table T2 (a INTEGER, b)");
  ASSERT_TRUE(root) << root.error().to_string();
  // One CREATE TABLE stores two rows. After the later create of t2 there are four, and the ddl
  // rows hold seqs 0 and 1, so next_ddl_seq gives 2.
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(create("CREATE TABLE T2 (a)").error().message(), "table T2 already exists");
  // IF NOT EXISTS on a present name hands back the existing root and stores nothing, as the
  // unchanged row count shows.
  EXPECT_EQ(*create("CREATE TABLE IF NOT EXISTS T2 (x)"), *root);
  EXPECT_EQ(rows().size(), 2u);
  ASSERT_TRUE(create("CREATE TABLE t2 (c)"));  // names are case-sensitive

  Catalog before = catalog_;
  open();
  EXPECT_EQ(catalog_, before);
  EXPECT_EQ(roots_.at("T2"), *root);
  // The load gives each table generation 0 in the value cache. No key is recorded, because no
  // generation row has been written yet.
  EXPECT_EQ(meta_.colgen_value.at("T2"), 0);
  EXPECT_FALSE(meta_.colgen_key.contains("T2"));
  EXPECT_TRUE(problems().empty());
  // First row has key 1, first ddl row seq 0.
  auto all = rows();
  EXPECT_EQ(all[0][1], Value::integer(0));
  EXPECT_EQ(meta::next_ddl_seq(all), 2);
}

// Every case is refused before any row is written, so the meta table stays empty and a reopen
// finds no tables.
TEST_F(MetaTest, BadCreateTableTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE TABLE", "cannot extract table name from DDL: CREATE TABLE"},
      {"CREATE TABLE IF NOT EXISTS", "cannot extract table name from DDL: CREATE TABLE IF NOT EXISTS"},
      {"CREATE TABLE 'x' (a)", "cannot extract table name from DDL: CREATE TABLE 'x' (a)"},
      // Refused by the catalog: nothing may be stored, or no open would succeed.
      {"CREATE TABLE u (a DEFAULT (1, 2))", "DDL: unsupported DEFAULT expression"},
      {"CREATE TABLE u (a, A)", "duplicate column name: A"},
      {"CREATE TABLE u ()", "DDL: table u has no columns"},
  };
  for (auto [sql, want] : cases) {
    auto r = create(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().message(), want);
  }
  EXPECT_TRUE(rows().empty());
  open();
  EXPECT_TRUE(catalog_.tables.empty());
}

// ensure_meta_tree accepts page 3 only when it is all zeros, which it turns into an empty meta
// tree. A single nonzero byte anywhere, even the last usable one, makes it fail and leaves the
// page as written.
TEST_F(MetaTest, Page3MustBeEmptyOrATree) {
  // (byte offset, value) written over page 3; nothing written means zeros.
  const std::vector<std::pair<size_t, uint8_t>> cases[] = {
      {{0, 0x42}},
      {{100, 1}},                              // type byte 0, content elsewhere
      {{vmn::store::USABLE_SIZE - 1, 0xff}},   // last content byte
      {},
  };
  for (const auto& writes : cases) {
    vmn::store::PageData page{};
    for (auto [at, v] : writes) page[at] = v;
    // The bytes are committed first, so ensure_meta_tree sees them as stored state and not as an
    // uncommitted write.
    ASSERT_TRUE(store_->begin_write());
    ASSERT_TRUE(store_->pager().write_page(kMetaRoot, page));
    ASSERT_TRUE(store_->commit());
    auto r = meta::ensure_meta_tree(*store_);
    if (writes.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(meta::read_rows(*store_)->empty());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "meta-table storage error: integrity violation: page 3 is neither the meta tree nor empty");
    auto image = store_->pager().read_page(kMetaRoot);
    ASSERT_TRUE(image);
    EXPECT_EQ(vmn::store::bytes_of(*image)[writes[0].first], writes[0].second) << "page 3 was overwritten";
  }
}

TEST_F(MetaTest, UndecodableRowFailsTheLoad) {
  uint8_t bad[] = {0x02, 0x03};  // serial type 3 is never written
  ASSERT_TRUE(store_->tree(kMetaRoot).insert(1, bad));
  Catalog c;
  RootPageMap r;
  MetaCache m;
  // A fresh catalog, root map and cache show that a single bad row fails the whole load. The same
  // fault is worded differently by load_catalog and by decode_row.
  auto st = meta::load_catalog(m, *store_, c, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "meta-table storage error: integrity violation: record: unknown serial type 3");
  EXPECT_EQ(meta::decode_row(bad).error().message(),
            "row decode: integrity violation: record: unknown serial type 3");
}

// Trace of the replay order. Key 2 has seq "x", so it runs as 0 and creates t(a). It is followed
// by key 8 at seq 1, key 3 then key 4 at seq 3, key 1 at 5, key 5 at 6 and key 6 at 7. Key 3 adds
// b before key 4 indexes it. Keys 5 and 6 repeat earlier DDL and are skipped, so t ends as a,b,c
// with one index.
TEST_F(MetaTest, ReplayOrderDedupAndVacuum) {
  auto put = [&](int64_t key, MetaRow row) {
    ASSERT_TRUE(store_->tree(kMetaRoot).insert(key, codec::encode_record(row)));
  };
  // Keys out of sequence order; seq decides, key order breaks ties; a ddl row
  // without an Int seq replays as seq 0.
  put(1, {Value::text("ddl"), Value::integer(5), Value::text("ALTER TABLE t ADD COLUMN c")});
  put(2, {Value::text("ddl"), Value::text("x"), Value::text("CREATE TABLE t (a)")});
  put(3, {Value::text("ddl"), Value::integer(3), Value::text("ALTER TABLE t ADD COLUMN b")});
  put(4, {Value::text("ddl"), Value::integer(3), Value::text("CREATE INDEX i ON t (b)")});
  put(5, {Value::text("ddl"), Value::integer(6), Value::text("CREATE INDEX i ON t (b)")});
  put(6, {Value::text("ddl"), Value::integer(7), Value::text("ALTER TABLE t ADD COLUMN b")});
  put(7, {Value::text("mystery"), Value::integer(1), Value::text("x")});
  put(8, {Value::text("ddl"), Value::integer(1)});
  open();
  EXPECT_EQ(*catalog_.column_names("t"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(catalog_.index_list("t").size(), 1u);
  // vacuum deletes the repeated DDL rows and returns how many it deleted. A second run finds none,
  // and a reopen afterwards builds the same catalog.
  auto n = meta::vacuum(*store_);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 2u);  // the later CREATE INDEX and ADD COLUMN b
  EXPECT_EQ(*meta::vacuum(*store_), 0u);
  Catalog before = catalog_;
  open();
  EXPECT_EQ(catalog_, before);
}

// Once a DROP is in the history, the second CREATE TABLE and CREATE INDEX are not repeats. The
// replay runs every row in order, so vacuum removes nothing. The dropped table's tree stays
// reachable through its root row.
TEST_F(MetaTest, DestructiveHistoryReplaysEverything) {
  ASSERT_TRUE(create("CREATE TABLE t (a, b)"));
  ASSERT_TRUE(ddl("CREATE INDEX i ON t (a)"));
  ASSERT_TRUE(ddl("DROP TABLE t"));
  ASSERT_TRUE(create("CREATE TABLE t (a, b)"));
  ASSERT_TRUE(ddl("CREATE INDEX i ON t (a)"));
  Catalog before = catalog_;
  open();
  EXPECT_EQ(catalog_, before);
  EXPECT_EQ(catalog_.index_list("t").size(), 1u);
  EXPECT_EQ(*meta::vacuum(*store_), 0u);
  for (const auto& p : problems()) ADD_FAILURE() << p;
}

// The ddl helper stores only the RENAME text, so the test writes the root row for the new name
// itself. After a reopen only b maps to the page. Both names keep generation 0 in the cache.
TEST_F(MetaTest, RenameKeepsRootUnderNewName) {
  auto root = create("CREATE TABLE a (x)");
  ASSERT_TRUE(root);
  ASSERT_TRUE(ddl("ALTER TABLE a RENAME TO b"));
  ASSERT_TRUE(meta::write_root(*store_, "b", *root, false));
  open();
  EXPECT_EQ(roots_, (RootPageMap{{"b", *root}}));
  EXPECT_EQ(meta_.colgen_value, (NameMap<int64_t>{{"a", 0}, {"b", 0}}));
  EXPECT_TRUE(catalog_.find_table("b"));
  EXPECT_FALSE(catalog_.find_table("a"));
}

// Trace of the counters. keep commits mark 1 and generation 1. Inside the transaction, mark 2,
// generation 2, a mark for gone and the table gone are all rolled back. After reload the cache
// still holds mark 2 for keep and 1 for gone, with no stored key for gone, so the next marks are 3
// and 2.
TEST_F(MetaTest, RollbackThenReload) {
  ASSERT_TRUE(create("CREATE TABLE keep (a)"));
  ASSERT_TRUE(meta::write_hwm(meta_, *store_, "keep", true));
  ASSERT_TRUE(meta::bump_colgen(meta_, *store_, "keep"));

  ASSERT_TRUE(store_->begin_write());
  auto gone = create("CREATE TABLE gone (a)", true);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(meta::write_hwm(meta_, *store_, "keep", false));     // mark 2, rolled back
  ASSERT_TRUE(meta::write_hwm(meta_, *store_, "gone", false));     // new row, rolled back
  ASSERT_TRUE(meta::bump_colgen(meta_, *store_, "keep"));           // gen 2, rolled back
  ASSERT_TRUE(store_->rollback());
  ASSERT_TRUE(meta::reload(meta_, *store_, catalog_, roots_));

  EXPECT_FALSE(catalog_.find_table("gone"));
  EXPECT_FALSE(roots_.contains("gone"));
  EXPECT_EQ(meta_.colgen_value.at("keep"), 1);
  EXPECT_EQ(meta_.hwm_value.at("keep"), 2);  // labels are never handed out twice
  EXPECT_EQ(meta_.hwm_value.at("gone"), 1);
  EXPECT_FALSE(meta_.hwm_key.contains("gone"));

  // The freed page may be reused; it must not be mapped twice.
  auto again = create("CREATE TABLE other (b)");
  ASSERT_TRUE(again);
  EXPECT_EQ(*meta::write_hwm(meta_, *store_, "keep", true), 3);
  EXPECT_EQ(*meta::write_hwm(meta_, *store_, "gone", true), 2);
  std::set<uint32_t> distinct;
  for (const auto& [n, r] : roots_) distinct.insert(r);
  EXPECT_EQ(distinct.size(), roots_.size());
  EXPECT_TRUE(problems().empty());

  open();
  EXPECT_EQ(meta_.hwm_value.at("keep"), 3);
  EXPECT_EQ(meta_.hwm_value.at("gone"), 2);
  EXPECT_EQ(*meta::colgen(meta_, *store_, "keep"), 1);
  EXPECT_TRUE(problems().empty());
}

// write_hwm raises the mark by one and rewrites the same row key. set_vec_label_hwm only raises
// it: 2 equals the mark and 10 raises it, so the next write gives 11. Values at or below the
// current mark for "u" add no rows, and reading a generation writes nothing.
TEST_F(MetaTest, MarksAndGenerations) {
  EXPECT_EQ(*meta::write_hwm(meta_, *store_, "t", true), 1);
  int64_t key = meta_.hwm_key.at("t");
  EXPECT_EQ(*meta::write_hwm(meta_, *store_, "t", true), 2);
  EXPECT_EQ(meta_.hwm_key.at("t"), key);
  ASSERT_TRUE(meta::set_vec_label_hwm(meta_, *store_, "t", 2));  // no change, no write
  ASSERT_TRUE(meta::set_vec_label_hwm(meta_, *store_, "t", 10));
  EXPECT_EQ(*meta::write_hwm(meta_, *store_, "t", true), 11);
  size_t n = rows().size();
  ASSERT_TRUE(meta::set_vec_label_hwm(meta_, *store_, "u", 0));
  ASSERT_TRUE(meta::set_vec_label_hwm(meta_, *store_, "u", -5));
  EXPECT_EQ(rows().size(), n);

  EXPECT_EQ(*meta::colgen(meta_, *store_, "t"), 0);
  EXPECT_EQ(rows().size(), n);
  EXPECT_EQ(*meta::bump_colgen(meta_, *store_, "t"), 1);
  int64_t gkey = meta_.colgen_key.at("t");
  EXPECT_EQ(*meta::bump_colgen(meta_, *store_, "t"), 2);
  EXPECT_EQ(meta_.colgen_key.at("t"), gkey);

  // set_vec_label_hwm finds a stored mark the cache does not know.
  MetaCache cold;
  // The cold cache has no mark for t, so the stored 11 is read. The request for 5, being lower,
  // leaves it at 11.
  ASSERT_TRUE(meta::set_vec_label_hwm(cold, *store_, "t", 5));
  EXPECT_EQ(cold.hwm_value.at("t"), 11);
  open();
  EXPECT_EQ(meta_.hwm_value.at("t"), 11);
  EXPECT_EQ(meta_.colgen_value.at("t"), 2);

  // Inside an open transaction the own-transaction write is refused.
  ASSERT_TRUE(store_->begin_write());
  // set_vec_label_hwm begins its own transaction, so inside an open one it fails and the cached
  // mark stays 11.
  auto r = meta::set_vec_label_hwm(meta_, *store_, "t", 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "meta-table storage error: integrity violation: begin_write: a transaction is already open");
  ASSERT_TRUE(store_->rollback());
  EXPECT_EQ(meta_.hwm_value.at("t"), 11);
}

// Neither counter wraps at the int64 maximum. Both fail and leave the cached value at the maximum.
// The generation is forced into the cache directly, without a stored row.
TEST_F(MetaTest, CountersRefuseToOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(meta::set_vec_label_hwm(meta_, *store_, "t", kMax));
  auto h = meta::write_hwm(meta_, *store_, "t", true);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "label high-water mark of table t is at its maximum");
  EXPECT_EQ(meta_.hwm_value.at("t"), kMax);
  meta_.colgen_value["t"] = kMax;
  auto g = meta::bump_colgen(meta_, *store_, "t");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "write generation of table t is at its maximum");
  // Row keys too: a row under the largest key leaves no key for the next.
  ASSERT_TRUE(store_->tree(kMetaRoot).insert(kMax, codec::encode_record({Value::text("x")})));
  auto k = meta::append_row(*store_, {Value::text("ddl"), Value::integer(0), Value::text("x")}, false);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "meta-table storage error: row keys exhausted");
}

// Dropping b rewrites each stored row without b's field. Row 2 was written before b existed and
// holds only a's value, so it stays as it is. The index on b goes with the column, and the
// generation rises to 1.
TEST_F(MetaTest, DropColumnRewritesRows) {
  auto root = create("CREATE TABLE t (a, b INTEGER, c)");
  ASSERT_TRUE(root);
  ASSERT_TRUE(ddl("CREATE INDEX ib ON t (b)"));
  auto tree = store_->tree(*root);
  ASSERT_TRUE(tree.insert(1, codec::encode_record({Value::text("a1"), Value::integer(1), Value::text("c1")})));
  ASSERT_TRUE(tree.insert(2, codec::encode_record({Value::text("a2")})));  // before b existed
  ASSERT_TRUE(meta::drop_column(meta_, *store_, catalog_, roots_, "ALTER TABLE t DROP COLUMN b", false));
  EXPECT_EQ(*catalog_.column_names("t"), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(catalog_.index_list("t").empty());
  EXPECT_EQ(meta_.colgen_value.at("t"), 1);
  auto r1 = meta::decode_row(**tree.get(1));
  EXPECT_EQ(*r1, (std::vector<Value>{Value::text("a1"), Value::text("c1")}));
  EXPECT_EQ(*meta::decode_row(**tree.get(2)), std::vector<Value>{Value::text("a2")});

  // An unknown column is refused by the catalog, with its message passed through unchanged.
  auto bad = meta::drop_column(meta_, *store_, catalog_, roots_, "ALTER TABLE t DROP COLUMN zz", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "catalog: unknown column zz in ALTER TABLE DROP COLUMN");

  Catalog before = catalog_;
  open();
  EXPECT_EQ(catalog_, before);
  EXPECT_TRUE(problems().empty());
}

// What a rollback must bring back: the schema and the connection's root-page
// map as they were at begin. The catalog's own root-page record is left out:
// a replay keeps the old names of renamed and dropped tables there.
struct Schema {
  std::vector<TableDef> tables;
  NameMap<std::vector<IndexDef>> indexes;
  NameMap<std::string> create_sql;
  RootPageMap roots;
  // The defaulted comparison is what makes EXPECT_EQ on two Schema values possible.
  bool operator==(const Schema&) const = default;
};

// GoogleTest calls this overload to print a Schema when an expectation fails.
void PrintTo(const Schema& s, std::ostream* os) {
  for (const TableDef& t : s.tables) {
    *os << t.name << "(";
    for (const ColumnDef& c : t.columns) *os << c.name << " " << c.decl_type << ",";
    *os << ") ";
  }
  for (const auto& [t, list] : s.indexes) {
    for (const IndexDef& d : list) *os << "ix " << t << "." << d.name << " ";
  }
  for (const auto& [t, root] : s.roots) *os << "root " << t << "=" << root << " ";
}

// The connection's side of DDL, transactions and counters, driven by script
// steps: "begin", "commit", "rollback" (then the reload), "reopen",
// "row <table>", "hwm <table>", "gen <table>", or a DDL text.
class ScriptTest : public MetaTest {
 protected:
  // Snapshot of everything a rollback must restore. The meta cache counters are left out, because
  // marks may only rise.
  Schema schema() const { return {catalog_.tables, catalog_.indexes, catalog_.create_sql, roots_}; }

  // Dispatches on the parsed kind. CREATE TABLE and DROP COLUMN go through meta functions that
  // also handle storage. Any other DDL is applied to a copy of the catalog, so a refusal or a
  // failed append leaves catalog_ unchanged.
  Status ddl_step(std::string_view sql) {
    auto st = parser::parse(sql);
    if (!st) return std::unexpected(st.error());
    const std::string& kind = st->as<DdlStmt>()->kind;
    if (kind == "create_table") {
      auto r = meta::create_table(*store_, catalog_, roots_, sql, in_txn_);
      if (!r) return std::unexpected(r.error());
      return {};
    }
    if (kind == "alter_drop_column") {
      return meta::drop_column(meta_, *store_, catalog_, roots_, sql, in_txn_);
    }
    Catalog next = catalog_;
    if (auto r = next.apply_ddl(*st); !r) return r;
    if (auto r = meta::append_ddl(*store_, sql, in_txn_); !r) return r;
    // A rename changes exactly one name and keeps positions, so comparing the two lists index by
    // index finds it. Its root moves to the new name, and a root row is written for that name.
    if (kind == "alter_rename_table") {
      // The renamed table keeps its place in the list.
      for (size_t i = 0; i < catalog_.tables.size(); ++i) {
        const std::string& from = catalog_.tables[i].name;
        const std::string& to = next.tables[i].name;
        if (from == to) continue;
        uint32_t root = roots_.at(from);
        roots_.erase(from);
        roots_[to] = root;
        if (auto r = meta::write_root(*store_, to, root, in_txn_); !r) return r;
      }
    }
    // Root entries go for names the new catalog lacks. Their stored root rows stay, so problems()
    // still counts the dropped trees.
    if (kind == "drop_table") {
      std::erase_if(roots_, [&](const auto& kv) { return !next.find_table(kv.first); });
    }
    catalog_ = std::move(next);
    return {};
  }

  void step(const std::string& s) {
    SCOPED_TRACE(s);
    // The text after the first space. It is used only by the steps that take a table name.
    auto arg = [&] { return s.substr(s.find(' ') + 1); };
    if (s == "begin") {
      ASSERT_TRUE(store_->begin_write());
      in_txn_ = true;
      // Snapshot at begin, for the rollback step to compare against.
      at_begin_ = schema();
      marks_at_begin_ = meta_.hwm_value;
    } else if (s == "commit") {
      ASSERT_TRUE(store_->commit());
      in_txn_ = false;
    } else if (s == "rollback") {
      ASSERT_TRUE(store_->rollback());
      in_txn_ = false;
      // A rollback restores the stored rows, but the in-memory state must be rebuilt from them by
      // reload.
      auto r = meta::reload(meta_, *store_, catalog_, roots_);
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(schema(), at_begin_);
      // Each mark seen at begin must still be reached or passed, because labels handed out inside
      // the rolled-back transaction must not be reused.
      for (const auto& [table, mark] : marks_at_begin_) EXPECT_GE(meta_.hwm_value.at(table), mark);
    } else if (s == "reopen") {
      // A full load must reproduce the live schema and keep every cached generation.
      Schema live = schema();
      auto gens = meta_.colgen_value;
      open();
      EXPECT_EQ(schema(), live);
      // The load also gives generation 0 to every table created since.
      for (const auto& [table, gen] : meta_.colgen_value) {
        auto it = gens.find(table);
        EXPECT_EQ(gen, it == gens.end() ? 0 : it->second) << table;
      }
      for (const auto& [table, gen] : gens) EXPECT_TRUE(meta_.colgen_value.contains(table)) << table;
    } else if (s.starts_with("row ")) {
      // Appends after the largest key, which is key 1 on an empty tree. The fields hold the
      // current column names, so check_rows can compare field counts with the schema. The
      // generation is then bumped, as a table write would bump it.
      auto tree = store_->tree(roots_.at(arg()));
      auto max = tree.max_key();
      ASSERT_TRUE(max);
      MetaRow rec;
      for (const auto& col : catalog_.find_table(arg())->columns) rec.push_back(Value::text(col.name));
      ASSERT_TRUE(tree.insert(max->value_or(0) + 1, codec::encode_record(rec)));
      ASSERT_TRUE(meta::bump_colgen(meta_, *store_, arg()));
    } else if (s.starts_with("hwm ")) {
      // Outside a transaction the mark commits its own write. Inside one it joins the open
      // transaction.
      ASSERT_TRUE(meta::write_hwm(meta_, *store_, arg(), !in_txn_));
    } else if (s.starts_with("gen ")) {
      ASSERT_TRUE(meta::bump_colgen(meta_, *store_, arg()));
    } else {
      auto r = ddl_step(s);
      ASSERT_TRUE(r) << r.error().to_string();
    }
  }

  // Every stored row of a table holds at most as many fields as the catalog
  // has columns, and a row written after the last schema change holds
  // exactly those columns' names (see "row").
  void check_rows() {
    // Reads every live table's tree and decodes each row. Any row holding more fields than the
    // catalog has columns is a failure, as a rollback or a DROP COLUMN rewrite that went wrong
    // would leave.
    for (const auto& [name, root] : roots_) {
      auto entries = store_->tree(root).full_scan();
      ASSERT_TRUE(entries);
      auto cols = *catalog_.column_names(name);
      for (const auto& e : *entries) {
        auto v = *meta::decode_row(e.value);
        EXPECT_LE(v.size(), cols.size()) << name << " row " << e.key;
      }
    }
  }

  // Set by begin and cleared by commit or rollback. DDL, create and hwm steps read it to decide
  // whether to join the open transaction.
  bool in_txn_ = false;
  Schema at_begin_;
  NameMap<int64_t> marks_at_begin_;
};

TEST_F(ScriptTest, CreateRollbackReopen) {
  struct Script {
    std::vector<std::string> steps;
    std::string want;  // table(columns) in catalog order
  };
  // Example, third script: a(x) is renamed to b, and a new a(y) gets a row, all inside the
  // transaction. The rollback restores a(x). c(z) is appended, and the later rename keeps the
  // first place, giving "d(x) c(z)".
  const Script scripts[] = {
      {{"CREATE TABLE keep (a)", "begin", "CREATE TABLE gone (a)", "row gone", "rollback",
        "CREATE TABLE other (b)", "row other", "reopen"},
       "keep(a) other(b)"},
      {{"CREATE TABLE t (a, b)", "row t", "begin", "ALTER TABLE t DROP COLUMN b", "row t", "rollback",
        "row t", "reopen"},
       "t(a,b)"},
      {{"CREATE TABLE a (x)", "begin", "ALTER TABLE a RENAME TO b", "CREATE TABLE a (y)", "row a",
        "rollback", "CREATE TABLE c (z)", "reopen", "ALTER TABLE a RENAME TO d", "reopen"},
       "d(x) c(z)"},
      {{"CREATE TABLE t (a)", "CREATE INDEX i ON t (a)", "begin", "DROP TABLE t", "CREATE TABLE t (b)",
        "rollback", "reopen"},
       "t(a)"},
      {{"CREATE TABLE t (a)", "hwm t", "gen t", "begin", "ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 3",
        "CREATE INDEX i ON t (c)", "hwm t", "gen t", "CREATE TABLE u (x)", "hwm u", "rollback", "hwm t",
        "gen t", "hwm u", "reopen"},
       "t(a)"},
      {{"begin", "CREATE TABLE a (x)", "CREATE TABLE b (y)", "commit", "begin", "CREATE TABLE c (z)",
        "DROP TABLE a", "rollback", "CREATE TABLE d (w)", "row d", "DROP TABLE b", "reopen",
        "CREATE TABLE b (v, w)", "row b", "ALTER TABLE b DROP COLUMN v", "reopen"},
       "a(x) d(w) b(w)"},
  };
  for (const Script& sc : scripts) {
    SCOPED_TRACE(sc.want);
    // Every script starts from a fresh store and fresh fixture state.
    TearDown();
    SetUp();
    for (const std::string& s : sc.steps) {
      step(s);
      // An ASSERT in step only returns from step, so the fatal failure is checked here to stop the
      // run.
      if (HasFatalFailure()) return;
    }
    std::string got;
    for (const TableDef& t : catalog_.tables) {
      got += (got.empty() ? "" : " ") + t.name + "(";
      for (size_t i = 0; i < t.columns.size(); ++i) got += (i ? "," : "") + t.columns[i].name;
      got += ")";
    }
    EXPECT_EQ(got, sc.want);
    check_rows();
    for (const auto& p : problems()) ADD_FAILURE() << p;
  }
}

// Two tables whose trees span several leaves each, their pages interleaved
// in the file, and one of them dropped (its tree stays): every page of both
// is accounted for, not only their roots.
TEST_F(ScriptTest, TablesOverSeveralLeaves) {
  // Each row stores a 300-byte name, so 120 rows per table spread both trees over several leaves,
  // and interleaving the inserts interleaves their pages in the file.
  const std::string wide(300, 'w');  // each row stores its column names
  step("CREATE TABLE a (" + wide + ")");
  step("CREATE TABLE b (" + wide + ")");
  step("begin");
  for (int i = 0; i < 120; ++i) {
    step("row a");
    step("row b");
  }
  step("commit");
  // The root is read before the DROP removes a's entry from roots_.
  const uint32_t root_a = roots_.at("a");
  step("DROP TABLE a");
  step("reopen");
  ASSERT_FALSE(HasFatalFailure());
  for (uint32_t root : {root_a, roots_.at("b")}) {
    // Pages of both trees, past their roots, must be found by the walk, the dropped table
    // included.
    EXPECT_GT(vmn::store::check::tree_pages(store_->pager(), root, *store_->db_size()).size(), 3u) << root;
  }
  check_rows();
  for (const auto& p : problems()) ADD_FAILURE() << p;
}

// After a rollback the label marks never go back, and counters written into
// the rolled-back transaction do not land on keys that new rows take.
TEST_F(ScriptTest, CountersAfterRollback) {
  // Trace: t gets mark 1 and generation 1. Inside the transaction, marks 2 and 3, generation 2 and
  // table u with generation 1 are written. The rollback leaves the mark at 3, brings the
  // generation back to 1, and leaves no stored generation key for u.
  for (const char* s : {"CREATE TABLE t (a)", "hwm t", "gen t", "begin", "hwm t", "hwm t", "gen t",
                        "CREATE TABLE u (b)", "gen u", "rollback"}) {
    step(s);
  }
  EXPECT_EQ(meta_.hwm_value.at("t"), 3);
  EXPECT_EQ(meta_.colgen_value.at("t"), 1);
  EXPECT_FALSE(meta_.colgen_key.contains("u"));
  // The new table's rows take keys after the rollback. The counters written next must land on
  // fresh keys and must not overwrite those rows, as the reopen confirms.
  ASSERT_TRUE(create("CREATE TABLE v (c)"));
  EXPECT_EQ(*meta::write_hwm(meta_, *store_, "t", true), 4);
  EXPECT_EQ(*meta::bump_colgen(meta_, *store_, "u"), 1);
  open();
  EXPECT_EQ(meta_.hwm_value.at("t"), 4);
  EXPECT_EQ(meta_.colgen_value.at("t"), 1);
  EXPECT_EQ(meta_.colgen_value.at("u"), 1);
  EXPECT_EQ(*catalog_.column_names("v"), std::vector<std::string>{"c"});
  for (const auto& p : problems()) ADD_FAILURE() << p;
}

// Any DROP makes the history destructive, even DROP TABLE IF EXISTS on a missing table. The
// case-different ADD COLUMN B is then replayed, refused as a duplicate and skipped, leaving a,b.
TEST_F(MetaTest, ReplaySkipsOnlyDuplicateColumnRefusals) {
  auto put = [&](int64_t key, int64_t seq, const char* sql) {
    ASSERT_TRUE(store_->tree(kMetaRoot).insert(
        key, codec::encode_record({Value::text("ddl"), Value::integer(seq), Value::text(sql)})));
  };
  // A DROP makes the history destructive, so the repeat is replayed and refused.
  put(1, 0, "CREATE TABLE t (a)");
  put(2, 1, "ALTER TABLE t ADD COLUMN b");
  put(3, 2, "ALTER TABLE t ADD COLUMN B INTEGER");
  put(4, 3, "DROP TABLE IF EXISTS zz");
  open();
  EXPECT_EQ(*catalog_.column_names("t"), (std::vector<std::string>{"a", "b"}));

  // A refusal other than a duplicate column fails the load.
  put(5, 4, "ALTER TABLE nope ADD COLUMN c");
  Catalog c;
  RootPageMap r;
  MetaCache m;
  auto st = meta::load_catalog(m, *store_, c, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "catalog: unknown table nope in ALTER TABLE");
  // A failed reload keeps what the connection had.
  Catalog before = catalog_;
  EXPECT_FALSE(meta::reload(meta_, *store_, catalog_, roots_));
  EXPECT_EQ(catalog_, before);
}

// Where several rows hold the same counter, the one under the larger key wins, even when its value
// is lower. That gives generation 4 at key 2 and mark 5 at key 4. Later writes reuse the winning
// key, so 6 stays at key 4 and generation 5 at key 2.
TEST_F(MetaTest, LaterCounterRowWins) {
  auto put = [&](int64_t key, const char* kind, int64_t v) {
    ASSERT_TRUE(store_->tree(kMetaRoot).insert(
        key, codec::encode_record({Value::text(kind), Value::text("t"), Value::integer(v)})));
  };
  put(1, "colgen", 9);
  put(2, "colgen", 4);
  put(3, "hwm", 7);
  put(4, "hwm", 5);
  MetaCache cold;
  ASSERT_TRUE(meta::find_colgen_row(cold, *store_, "t"));
  EXPECT_EQ(cold.colgen_value.at("t"), 4);
  EXPECT_EQ(cold.colgen_key.at("t"), 2);
  ASSERT_TRUE(meta::set_vec_label_hwm(cold, *store_, "t", 6));
  EXPECT_EQ(cold.hwm_key.at("t"), 4);
  open();
  EXPECT_EQ(meta_.colgen_value.at("t"), 4);
  EXPECT_EQ(meta_.hwm_value.at("t"), 6);
  EXPECT_EQ(meta_.hwm_key.at("t"), 4);
  EXPECT_EQ(*meta::bump_colgen(meta_, *store_, "t"), 5);
  EXPECT_EQ(meta_.colgen_key.at("t"), 2);
}

// Matches on leading keywords, case-insensitively, across runs of spaces, tabs or U+3000. A bare
// DROP does not match, and neither does a DROP word inside a column name.
TEST(MetaText, IsDropOrRename) {
  const std::pair<const char*, bool> cases[] = {
      {"  drop   table\tt", true},
      {"ALTER TABLE t RENAME TO u", true},
      {"alter table t drop column c", true},
      {"ALTER TABLE t ADD COLUMN dropped INT", false},
      {"DROP", false},
      {"CREATE TABLE t (a)", false},
      {"DROP\xE3\x80\x80TABLE t", true},
  };
  for (auto [sql, want] : cases) EXPECT_EQ(meta::is_drop_or_rename_ddl(sql), want) << sql;
}

}  // namespace
}  // namespace vmn::engine
