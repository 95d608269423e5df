// The connection's own pieces below the dispatcher: the write test, the
// router's text handling, results, the per-table helpers and the COUNT(*)
// memos.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "conn/memo.hpp"
#include "conn/text.hpp"
#include "script_harness.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/parse/parser.hpp"

namespace vmn::engine {
namespace {

using testing::TempDir;

TEST(IsWriteStatement, Table) {
  struct Case {
    const char* upper;
    bool write;
  };
  const Case cases[] = {
      {"DROP TABLE T", true},   {"ALTER TABLE T ADD C", true}, {"DELETE", true},
      {"INSERT", true},         {"UPDATE", true},              {"CREATE INDEX I ON T(A)", true},
      {"DROPX", false},         {"INSERTED", false},           {"INSERT\nINTO T", false},
      {"INSERT\tINTO T", false}, {"REPLACE INTO T", false},    {"VACUUM", false},
      {"PRAGMA QUERY_ONLY=1", false}, {"insert into t", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(conn::is_write_statement(c.upper), c.write) << c.upper;
}

TEST(RouterText, TrimAndFirstWord) {
  // U+00A0, U+2003 and U+3000 are white space; U+200B (zero width) is not.
  EXPECT_EQ(conn::trim("\xC2\xA0\t begin \xE2\x80\x83\xE3\x80\x80"), "begin");
  EXPECT_EQ(conn::trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");
  EXPECT_EQ(conn::trim(" \n "), "");
  EXPECT_EQ(conn::ascii_upper("b\xC3\xA9gin"), "B\xC3\xA9GIN");
  EXPECT_EQ(conn::first_word("VACUUM;;"), "VACUUM");
  EXPECT_EQ(conn::first_word("VACUUM ; "), "VACUUM");
  EXPECT_EQ(conn::first_word("ANALYZE\tT"), "ANALYZE");
  EXPECT_EQ(conn::first_word("VACUUM;X"), "VACUUM;X");
}

// Upper-casing works on whole words with a byte-wise tail: every byte
// value, at every place of a word and of the tail, beside neighbours at
// the letter range's edges, must come out as the ASCII rule says and leave
// its neighbours alone (no carry between bytes).
TEST(RouterText, AsciiUpperEveryByteEverywhere) {
  auto one = [](unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c);
  };
  const std::string fill = "`az{@AZ[\x7F\x80\xFFmq";
  for (size_t len : {size_t{1}, size_t{7}, size_t{8}, size_t{13}, size_t{16}, size_t{19}}) {
    for (size_t at = 0; at < len; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string in;
        for (size_t k = 0; k < len; ++k) in += fill[(k + at) % fill.size()];
        in[at] = static_cast<char>(b);
        std::string want;
        for (unsigned char c : in) want += one(c);
        ASSERT_EQ(conn::ascii_upper(in), want) << "len " << len << " at " << at << " byte " << b;
      }
    }
  }
}

TEST(ExecResult, Shapes) {
  auto e = ExecResult::empty();
  EXPECT_TRUE(e.columns && e.columns->empty());
  EXPECT_EQ(e.rowcount, -1);
  EXPECT_FALSE(e.lastrowid);

  auto r = ExecResult::from_rows({"a", "b"}, {{Value::integer(1), Value::null()},
                                              {Value::text("x"), Value::real(2.5)}});
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[1].values[0], Value::text("x"));
  EXPECT_EQ(r.rows[0].columns.get(), r.columns.get());  // one shared list
  EXPECT_EQ(r.rowcount, -1);

  auto w = ExecResult::from_write(WriteOutcome{7, 1});
  EXPECT_EQ(w.lastrowid, 7);
  EXPECT_EQ(w.rowcount, 1);
  EXPECT_TRUE(w.rows.empty() && w.columns->empty());

  auto q = ExecResult::query_only_row(true);
  EXPECT_EQ(*q.columns, std::vector<std::string>{"query_only"});
  EXPECT_EQ(q.rows.at(0).values.at(0), Value::integer(1));
}

Catalog catalog_of(std::initializer_list<const char*> ddl) {
  Catalog c;
  for (const char* sql : ddl) {
    auto st = parser::parse(sql);
    EXPECT_TRUE(st) << sql;
    auto ok = c.apply_ddl(*st);
    EXPECT_TRUE(ok) << sql << ": " << (ok ? "" : ok.error().message());
  }
  return c;
}

TEST(MemoryIndexColumns, PartialIndexesAndEmbeddingPending) {
  auto cat = catalog_of({
      "CREATE TABLE t(a, b, c, embedding_pending)",
      "CREATE TABLE u(Embedding_Pending)",
      "CREATE INDEX i1 ON t(c) WHERE c > 0",
      "CREATE INDEX i2 ON t(b) WHERE b > 0",
      "CREATE INDEX i3 ON t(b)",
      "CREATE INDEX i4 ON t(embedding_pending) WHERE embedding_pending = 1",
      "CREATE INDEX i5 ON u(Embedding_Pending) WHERE Embedding_Pending = 1",
  });
  EXPECT_EQ(conn::memory_index_columns(cat, "t"),
            (std::vector<std::string>{"b", "embedding_pending"}));
  EXPECT_TRUE(conn::memory_index_columns(cat, "u").empty());
  EXPECT_TRUE(conn::memory_index_columns(cat, "T").empty());
}

struct OpenConn {
  TempDir dir;
  BackingConnection c = *BackingConnection::open(dir.file("records.db"));
};

TEST(Connection, FreshOpenHasNothing) {
  OpenConn o;
  auto& c = o.c;
  EXPECT_TRUE(c.catalog.tables.empty());
  EXPECT_TRUE(c.id_indexes.empty() && c.col_indexes.empty() && c.row_counts.empty());
  EXPECT_EQ(c.busy_timeout, 0);
  EXPECT_FALSE(c.in_transaction || c.txn_stale || c.query_only || c.read_only);
  auto ro = BackingConnection::open_read_only(o.dir.file("records.db"));
  ASSERT_TRUE(ro);
  EXPECT_TRUE(ro->query_only && ro->read_only);
}

TEST(Connection, PathWithNulIsRefused) {
  TempDir dir;
  std::string path = dir.file("records.db");
  std::string bad = path + std::string("\0x", 2);
  for (bool ro : {false, true}) {
    auto r = ro ? BackingConnection::open_read_only(bad) : BackingConnection::open(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_class(), ErrorClass::StorageIo);
    EXPECT_EQ(r.error().message(), "io error: path contains a NUL byte");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Connection, PerTableHelpers) {
  OpenConn o;
  auto& c = o.c;
  auto& ci = c.column_index("t", {"a"});
  ci.built = true;
  EXPECT_EQ(c.column_index("t", {"z"}).columns, std::vector<std::string>{"a"});
  EXPECT_TRUE(c.column_index("t", {}).built);

  EXPECT_EQ(c.unique_keys_if_any("t"), nullptr);
  c.unique_keys_for("t").built = true;
  ASSERT_NE(c.unique_keys_if_any("t"), nullptr);

  EXPECT_EQ(c.ordered_index_if_any("t"), nullptr);
  auto& oi = c.ordered_index_slot("t", "a");
  oi.make_private()[exec::sort_key_of(Value::integer(3))] = {1};
  oi.built = true;
  EXPECT_EQ(c.ordered_index_slot("t", "a").map->size(), 1u);
  auto& other = c.ordered_index_slot("t", "b");
  EXPECT_EQ(other.column, "b");
  EXPECT_TRUE(other.map->empty());
  EXPECT_FALSE(other.built);

  c.row_counts["t"] = {0, 5};
  c.filtered_counts[{"t", "SELECT COUNT(*) FROM t WHERE a = 1"}] = {0, 2};
  EXPECT_EQ(c.memoised_count("t")->count, 5);
  EXPECT_EQ(c.memoised_filtered_count("t", "SELECT COUNT(*) FROM t WHERE a = 1")->count, 2);
  c.clear_table_caches();
  EXPECT_TRUE(c.col_indexes.empty() && c.unique_keys.empty() && c.ordered_indexes.empty() &&
              c.id_indexes.empty() && c.row_counts.empty() && c.filtered_counts.empty());
}

TEST(Connection, OrderedIndexColumn) {
  OpenConn o;
  auto& c = o.c;
  c.catalog = catalog_of({"CREATE TABLE t(a, b, embedding_pending)", "CREATE INDEX i ON t(a)",
                          "CREATE INDEX j ON t(b) WHERE b > 1",
                          "CREATE INDEX k ON t(embedding_pending) WHERE embedding_pending = 1"});
  EXPECT_EQ(conn::ordered_index_column(c, "t", "a"), "a");
  EXPECT_EQ(conn::ordered_index_column(c, "t", "b"), std::nullopt);
  EXPECT_EQ(conn::ordered_index_column(c, "t", "embedding_pending"), std::nullopt);
  EXPECT_EQ(conn::ordered_index_column(c, "t", "A"), std::nullopt);
  EXPECT_EQ(conn::ordered_index_column(c, "t", std::nullopt), std::nullopt);
}

// The memos answer without running the query. The table is empty, so a
// count that ran gives 0 and a served memo gives its stored number.
class CountMemos : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(c.execute("CREATE TABLE t(a, d)"));
    ASSERT_TRUE(c.catalog.add_index("CREATE INDEX i ON t(a)"));
  }
  std::optional<int64_t> count(const std::string& sql, std::vector<Value> params = {}) {
    auto r = c.execute(sql, std::move(params));
    if (!r || r->rows.size() != 1) return std::nullopt;
    return r->rows[0].values.at(0).as_int();
  }
  OpenConn o;
  BackingConnection& c = o.c;
};

TEST_F(CountMemos, PlainCountServedWhileGenerationHolds) {
  auto gen = *meta::colgen(c.meta_cache, *c.store, "t");
  c.row_counts["t"] = {gen, 42};
  EXPECT_EQ(count("SELECT COUNT(*) FROM t"), 42);
  auto r = c.execute("SELECT COUNT(*) AS n FROM t");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->columns, std::vector<std::string>{"n"});

  ASSERT_TRUE(c.execute("BEGIN"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM t"), 0);  // not inside a transaction
  ASSERT_TRUE(c.execute("ROLLBACK"));

  c.row_counts["t"] = {gen, 42};
  ASSERT_TRUE(meta::bump_colgen(c.meta_cache, *c.store, "t"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM t"), 0);
}

TEST_F(CountMemos, FilteredCountKeyedByTextWithoutParameters) {
  auto gen = *meta::colgen(c.meta_cache, *c.store, "t");
  const std::string sql = "SELECT COUNT(*) FROM t WHERE a = 1";
  c.filtered_counts[{"t", sql}] = {gen, 3};
  EXPECT_EQ(count("  " + sql + "\n"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM t WHERE a = ?", {Value::integer(1)}), 0);
  c.filtered_counts[{"t", "SELECT COUNT(*) FROM t WHERE a = ?"}] = {gen, 3};
  EXPECT_EQ(count("SELECT COUNT(*) FROM t WHERE a = ?", {Value::integer(1)}), 0);
}

// A WHERE that calls datetime reads the clock, so a count memoised under its
// text would go stale as time passes.
TEST_F(CountMemos, WhereCallingDatetimeIsNeverMemoised) {
  auto gen = *meta::colgen(c.meta_cache, *c.store, "t");
  const std::string sql = "SELECT COUNT(*) FROM t WHERE a = 1 AND d > datetime('now')";
  c.filtered_counts[{"t", sql}] = {gen, 3};
  EXPECT_EQ(count(sql), 0);
}

// A write that fails inside BEGIN marks the transaction stale, and its
// COMMIT then empties the per-table caches; a clean COMMIT keeps them. The
// INSERT here fails whatever the executor does: its table does not exist.
TEST(Connection, FailedWriteMakesTheTransactionStale) {
  OpenConn o;
  auto& c = o.c;
  ASSERT_TRUE(c.execute("CREATE TABLE t(a)"));
  for (bool fail : {false, true}) {
    ASSERT_TRUE(c.execute("BEGIN"));
    c.row_counts["t"] = {0, 1};
    c.id_index("t");
    if (fail) {
      EXPECT_FALSE(c.execute("INSERT INTO nowhere(a) VALUES (1)"));
      EXPECT_TRUE(c.txn_stale);
      EXPECT_FALSE(c.execute("BEGIN"));
      EXPECT_TRUE(c.txn_stale);
    }
    ASSERT_TRUE(c.execute("COMMIT"));
    EXPECT_FALSE(c.in_transaction || c.txn_stale);
    EXPECT_EQ(c.row_counts.empty(), fail);
    EXPECT_EQ(c.id_indexes.empty(), fail);
  }
  // Outside a transaction a failed write leaves no stale mark behind.
  EXPECT_FALSE(c.execute("INSERT INTO nowhere(a) VALUES (1)"));
  EXPECT_FALSE(c.txn_stale);
}

// A write statement that fails outside a transaction has had its own store
// transaction rolled back; a label mark it raised is still cached with the
// key of a row that is gone. The next CREATE TABLE takes that key for its
// "ddl" row, and the mark must not be written over it.
TEST(Connection, FailedWriteReloadsTheMetaCache) {
  TempDir dir;
  {
    auto c = *BackingConnection::open(dir.file("records.db"));
    ASSERT_TRUE(c.store->begin_write());
    ASSERT_TRUE(meta::write_hwm(c.meta_cache, *c.store, "u", false));
    ASSERT_TRUE(c.store->rollback());
    EXPECT_FALSE(c.execute("INSERT INTO nowhere(a) VALUES (1)"));
    ASSERT_TRUE(c.execute("CREATE TABLE u(b)"));
    auto mark = meta::write_hwm(c.meta_cache, *c.store, "u", true);
    ASSERT_TRUE(mark);
    EXPECT_EQ(*mark, 2);  // a mark once handed out is not handed out again
  }
  auto c = *BackingConnection::open(dir.file("records.db"));
  EXPECT_NE(c.catalog.find_table("u"), nullptr);
  EXPECT_EQ(c.table_roots.count("u"), 1u);
}

// The router's text tests are skipped for a cached text only when execute
// itself saw that text get past them. A text the router answers itself
// (a transaction command, a PRAGMA, a schema statement with its own
// handler) must still be answered by it when something else put its parse
// in the cache first; and a repeated write must still meet query_only.
TEST(Router, CachedTextsTakeTheirOwnRoute) {
  struct Case {
    const char* sql;
    // The state the statement leaves, read off the connection.
    std::function<bool(const BackingConnection&)> done;
  };
  const Case cases[] = {
      {"PRAGMA query_only = 1", [](const BackingConnection& c) { return c.query_only; }},
      {"pragma query_only=1", [](const BackingConnection& c) { return c.query_only; }},
      {"BEGIN", [](const BackingConnection& c) { return c.in_transaction; }},
      {"begin immediate", [](const BackingConnection& c) { return c.in_transaction; }},
      {"CREATE TABLE u(b)", [](const BackingConnection& c) { return c.table_roots.count("u") == 1; }},
      {"create table u(b)", [](const BackingConnection& c) { return c.table_roots.count("u") == 1; }},
      {"CREATE INDEX i ON t(a)",
       [](const BackingConnection& c) { return c.catalog.tables.size() == 1 && !c.catalog.indexes.empty(); }},
      {"ALTER TABLE t ADD COLUMN z",
       [](const BackingConnection& c) { return c.catalog.find_table("t")->columns.size() == 2; }},
  };
  size_t parsed = 0;
  for (const Case& k : cases) {
    for (bool cached_first : {false, true}) {
      OpenConn o;
      auto& c = o.c;
      ASSERT_TRUE(c.execute("CREATE TABLE t(a)"));
      if (cached_first) parsed += c.prepare_shared(k.sql).has_value() ? 1 : 0;
      for (int run = 0; run < 2 && !k.done(c); ++run) {
        auto r = c.execute(k.sql);
        ASSERT_TRUE(r) << k.sql << ": " << r.error().message();
      }
      EXPECT_TRUE(k.done(c)) << k.sql << (cached_first ? " (parsed first)" : "");
    }
  }
  // The cases mean something only where the parser takes the text too.
  EXPECT_GE(parsed, 4u);
}

TEST(Router, RepeatedWriteMeetsQueryOnly) {
  OpenConn o;
  auto& c = o.c;
  ASSERT_TRUE(c.execute("CREATE TABLE t(a)"));
  const std::string insert = "INSERT INTO t(a) VALUES (?)";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.execute(insert, {Value::integer(i)}));
  ASSERT_TRUE(c.execute("PRAGMA query_only = 1"));
  for (const std::string& sql : {insert, std::string("  ") + insert + " "}) {
    auto refused = c.execute(sql, {Value::integer(9)});
    ASSERT_FALSE(refused) << sql;
    EXPECT_EQ(refused.error().message(), conn::kReadonlyMessage);
  }
  ASSERT_TRUE(c.execute("PRAGMA query_only = 0"));
  ASSERT_TRUE(c.execute(insert, {Value::integer(3)}));
  auto n = c.execute("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->rows.at(0).values.at(0).as_int(), 4);
}

// Several threads share one connection; every statement runs under its mutex.
TEST(SharedConnection, ThreadsShareOneConnection) {
  TempDir dir;
  auto opened = BackingConnection::open(dir.file("records.db"));
  ASSERT_TRUE(opened);
  SharedConnection shared(std::move(*opened));
  std::vector<std::thread> threads;
  std::atomic<int> created{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared, t, &created] {
      for (int i = 0; i < 20; ++i) {
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        shared.with([&](BackingConnection& c) {
          if (c.execute("BEGIN")) {
            (void)c.execute("CREATE TABLE " + name + "(a)");
            (void)c.execute(i % 2 ? "COMMIT" : "ROLLBACK");
            if (i % 2) created.fetch_add(1);
          }
        });
        shared.with([&](BackingConnection& c) {
          if (i % 2 == 0) return;
          EXPECT_TRUE(c.execute("INSERT INTO " + name + "(a) VALUES (?)", {Value::integer(i)}));
          auto r = c.execute("SELECT COUNT(*) FROM " + name + " WHERE a = " + std::to_string(i));
          EXPECT_TRUE(r && r->rows.size() == 1 && r->rows[0].values[0] == Value::integer(1));
        });
        auto locked = shared.lock();
        (void)locked->execute("VACUUM");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.use_count(), 1);
  auto locked = shared.lock();
  EXPECT_EQ(static_cast<int>(locked->catalog.tables.size()), created.load());
  EXPECT_EQ(locked->table_roots.size(), locked->catalog.tables.size());
}

}  // namespace
}  // namespace vmn::engine
