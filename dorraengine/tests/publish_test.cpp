// Read models between a writer and readers of one store file in one process:
// what a commit publishes and when, what a reader adopts (only under exactly
// its own write generation, and only contents of that generation), the
// explicit publication and its refusals, and the read-only refresh.
#include <atomic>
#include <cstdio>
#include <fstream>

#include "vmn/engine/index/index.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/conn/registries.hpp"
#include "writer_fixture.hpp"

namespace vmn::engine::testing {
namespace {

using namespace std::chrono_literals;
using conn::RegistryClock;

std::atomic<int64_t> clock_ms{0};
RegistryClock::time_point test_now() {
  return RegistryClock::time_point(std::chrono::milliseconds(clock_ms.load()));
}

class ReadModels : public WriterFixture {
 protected:
  void SetUp() override {
    conn::test_reset_registries();
    conn::test_set_settings(250ms, 900s);
    clock_ms = 10'000;
    conn::test_set_clock(test_now);
    writer_ = open_rw();
    run(*writer_, "PRAGMA journal_mode=WAL");
    run(*writer_, "CREATE TABLE t (id TEXT, a INTEGER, b TEXT)");
    run(*writer_, "CREATE INDEX t_a ON t (a)");
    for (int i = 1; i <= 20; ++i)
      run(*writer_, "INSERT INTO t (id, a, b) VALUES (?, ?, ?)",
          {Value::text("r" + std::to_string(i)), Value::integer(i % 4), Value::text("x")});
  }
  void TearDown() override {
    conn::test_set_clock(nullptr);
    conn::test_set_settings(-1ns, -1ns);
    conn::test_reset_registries();
  }

  static int64_t generation(BackingConnection& c, const std::string& table = "t") {
    auto g = meta::colgen(c.meta_cache, *c.store, table);
    EXPECT_TRUE(g);
    return g ? *g : -1;
  }
  static bool col_ready(const BackingConnection& c, const std::string& table = "t") {
    auto it = c.col_indexes.find(table);
    return it != c.col_indexes.end() && it->second.built;
  }
  static bool id_ready(const BackingConnection& c, const std::string& table = "t") {
    auto it = c.id_indexes.find(table);
    return it != c.id_indexes.end() && it->second.built;
  }
  // The ids of the rows with a = 1, by the index when one is built.
  static std::vector<std::string> ids_with_a1(BackingConnection& c) {
    std::vector<std::string> out;
    for (auto& row : run(c, "SELECT id FROM t WHERE a = 1 ORDER BY id").rows)
      out.push_back(std::string(row.values[0].as_text()));
    return out;
  }
  std::optional<ReadModel> published(int64_t gen, const std::string& table = "t") {
    return conn::find_read_model(writer_->store_key, table, gen, writer_->meta_cache.epoch);
  }
  // Any statement of the writer outside a transaction retries first.
  void statement() { run(*writer_, "SELECT COUNT(*) FROM t WHERE b = 'none'"); }
  void commit_insert(const std::string& id, int a) {
    run(*writer_, "BEGIN");
    run(*writer_, "INSERT INTO t (id, a, b) VALUES (?, ?, 'y')", {Value::text(id), Value::integer(a)});
    run(*writer_, "COMMIT");
  }

};

TEST_F(ReadModels, AReaderAdoptsWhatTheWriterPublishedAfterItsCommit) {
  // The first reader finds nothing, and leaves its demand.
  auto first = open_ro();
  EXPECT_FALSE(col_ready(first));
  EXPECT_TRUE(conn::index_demanded_recently(writer_->store_key, "t"));

  commit_insert("r21", 1);
  const int64_t gen = generation(*writer_);
  auto model = published(gen);
  ASSERT_TRUE(model);
  EXPECT_TRUE(model->columns.built);
  EXPECT_TRUE(model->ids.built);
  EXPECT_EQ(model->row_count, 21u);

  auto second = open_ro();
  EXPECT_EQ(generation(second), gen);
  EXPECT_TRUE(col_ready(second));
  EXPECT_TRUE(id_ready(second));
  ASSERT_TRUE(second.memoised_count("t"));
  EXPECT_EQ(second.memoised_count("t")->count, 21);

  second.store->reset_full_scan_count();
  EXPECT_EQ(ids_with_a1(second), (std::vector<std::string>{"r1", "r13", "r17", "r21", "r5", "r9"}));
  EXPECT_EQ(run(second, "SELECT COUNT(*) FROM t").rows[0].values[0].as_int(), 21);
  EXPECT_EQ(run(second, "SELECT a FROM t WHERE id = 'r21' LIMIT 1").rows[0].values[0].as_int(), 1);
  EXPECT_EQ(second.store->full_scan_count(), 0u);
}

TEST_F(ReadModels, AReaderAdoptsOnlyUnderItsOwnGenerationAndKeepsItsRows) {
  auto reader = open_ro();  // snapshot at g, demand recorded
  const int64_t g = generation(reader);
  commit_insert("r21", 1);  // g + 1, published
  ASSERT_TRUE(published(g + 1));
  ASSERT_FALSE(published(g));

  // The reader still sees g: the newer model is not for it.
  reader.adopt_or_build();
  EXPECT_FALSE(col_ready(reader));
  EXPECT_EQ(ids_with_a1(reader), (std::vector<std::string>{"r1", "r13", "r17", "r5", "r9"}));

  // A reader at g + 1 adopts; the writer's later writes go to its own copy
  // and never reach the adopted maps.
  auto adopted = open_ro();
  ASSERT_TRUE(col_ready(adopted));
  run(*writer_, "INSERT INTO t (id, a, b) VALUES ('r22', 1, 'z')");
  run(*writer_, "DELETE FROM t WHERE id = 'r1'");
  run(*writer_, "UPDATE t SET id = 'renamed' WHERE id = 'r5'");
  EXPECT_EQ(ids_with_a1(adopted), (std::vector<std::string>{"r1", "r13", "r17", "r21", "r5", "r9"}));
  EXPECT_EQ(run(adopted, "SELECT a FROM t WHERE id = 'r5' LIMIT 1").rows.size(), 1u);
  EXPECT_EQ(ids_with_a1(*writer_),
            (std::vector<std::string>{"r13", "r17", "r21", "r22", "r9", "renamed"}));
  // The model stored for g + 1 is unchanged too.
  auto model = published(g + 1);
  ASSERT_TRUE(model);
  const RowList* ones = model->columns.map->find("a", *exec::index_key_text(Value::integer(1)));
  ASSERT_NE(ones, nullptr);
  EXPECT_EQ(ones->size(), 6u);
}

TEST_F(ReadModels, CommitsCloserThanTheIntervalWaitForTheRetry) {
  auto reader = open_ro();
  const auto store = writer_->store_key;
  // 0 ms: published at once.
  clock_ms = 0;
  commit_insert("c0", 1);
  const int64_t g0 = generation(*writer_);
  EXPECT_TRUE(published(g0));
  // 100 ms: throttled, queued.
  clock_ms = 100;
  commit_insert("c1", 1);
  EXPECT_FALSE(published(g0 + 1));
  EXPECT_EQ(conn::pending_publish_tables(store), std::vector<std::string>{"t"});
  // 105 ms: the next statement retries; with no retry stamp yet it is due.
  clock_ms = 105;
  statement();
  EXPECT_TRUE(published(g0 + 1));
  EXPECT_TRUE(conn::pending_publish_tables(store).empty());
  // 200 ms: the commit finds the 100 ms stamp and queues.
  clock_ms = 200;
  commit_insert("c2", 1);
  EXPECT_FALSE(published(g0 + 2));
  // 210 ms: the retry stamp is 105 ms old; the table stays queued.
  clock_ms = 210;
  statement();
  EXPECT_FALSE(published(g0 + 2));
  EXPECT_EQ(conn::pending_publish_tables(store), std::vector<std::string>{"t"});
  // 400 ms: due again.
  clock_ms = 400;
  statement();
  EXPECT_TRUE(published(g0 + 2));
  EXPECT_TRUE(conn::pending_publish_tables(store).empty());

  // Inside a transaction nothing is retried.
  clock_ms = 420;
  commit_insert("c3", 1);
  ASSERT_FALSE(published(g0 + 3));
  clock_ms = 421;
  run(*writer_, "BEGIN");  // retried before it begins: not due yet
  clock_ms = 2000;
  statement();
  EXPECT_FALSE(published(g0 + 3));
  run(*writer_, "ROLLBACK");
  statement();
  EXPECT_TRUE(published(g0 + 3));
}

TEST_F(ReadModels, AnExpiredDemandIsNotPublishedAndLeavesTheQueue) {
  clock_ms = 0;
  auto reader = open_ro();
  commit_insert("c0", 1);
  clock_ms = 10;
  commit_insert("c1", 1);
  ASSERT_EQ(conn::pending_publish_tables(writer_->store_key), std::vector<std::string>{"t"});
  clock_ms = 10 + 900'000;
  statement();
  EXPECT_TRUE(conn::pending_publish_tables(writer_->store_key).empty());
  EXPECT_FALSE(published(generation(*writer_)));
  // Without a live demand a commit publishes nothing either.
  commit_insert("c2", 1);
  EXPECT_FALSE(published(generation(*writer_)));
}

TEST_F(ReadModels, AStaleCommitOrARollbackPublishesNothing) {
  auto reader = open_ro();
  run(*writer_, "BEGIN");
  run(*writer_, "INSERT INTO t (id, a, b) VALUES ('s1', 1, 'y')");
  EXPECT_FALSE(writer_->execute("INSERT INTO nowhere (x) VALUES (1)"));
  run(*writer_, "COMMIT");
  EXPECT_FALSE(published(generation(*writer_)));

  run(*writer_, "BEGIN");
  run(*writer_, "INSERT INTO t (id, a, b) VALUES ('s2', 1, 'y')");
  run(*writer_, "ROLLBACK");
  EXPECT_FALSE(published(generation(*writer_)));
  EXPECT_TRUE(writer_->commit());  // commit() with no transaction publishes
  EXPECT_TRUE(published(generation(*writer_)));
}

TEST_F(ReadModels, ExplicitPublicationAndItsRefusals) {
  auto reader = open_ro();
  auto refused = reader.publish_read_models();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "publish_read_models: connection is not read-write");

  run(*writer_, "BEGIN");
  auto inside = writer_->publish_read_models();
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message(), "publish_read_models: cannot run inside an open transaction");
  run(*writer_, "COMMIT");

  // No demand, no throttle: every table with a column index, and only those.
  conn::test_reset_registries();
  run(*writer_, "CREATE TABLE p (id TEXT, c INTEGER)");
  run(*writer_, "CREATE INDEX p_c ON p (c) WHERE c > 0");
  run(*writer_, "CREATE TABLE e (embedding_pending INTEGER)");
  run(*writer_, "CREATE INDEX e_p ON e (embedding_pending) WHERE embedding_pending = 1");
  run(*writer_, "INSERT INTO e (embedding_pending) VALUES (1)");
  ASSERT_TRUE(writer_->publish_read_models());
  EXPECT_TRUE(published(generation(*writer_)));
  EXPECT_TRUE(published(generation(*writer_, "e"), "e"));
  EXPECT_EQ(conn::test_registry_size(conn::RegistryId::ReadModels), 2u);

  // The partial-only table is neither demanded nor adopted.
  auto fresh = open_ro();
  EXPECT_FALSE(conn::index_demanded_recently(writer_->store_key, "p"));
  EXPECT_TRUE(conn::index_demanded_recently(writer_->store_key, "e"));
  EXPECT_TRUE(col_ready(fresh, "e"));
  EXPECT_FALSE(fresh.col_indexes.contains("p"));
}

TEST_F(ReadModels, AReaderPublishesWhatItBuiltForItsGeneration) {
  auto first = open_ro();
  EXPECT_EQ(ids_with_a1(first).size(), 5u);  // builds the column index by scan
  ASSERT_TRUE(col_ready(first));
  EXPECT_EQ(run(first, "SELECT COUNT(*) FROM t").rows[0].values[0].as_int(), 20);
  auto model = published(generation(first));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->row_count, 20u);  // its memo, of the same generation

  auto second = open_ro();
  EXPECT_TRUE(col_ready(second));
  second.store->reset_full_scan_count();
  EXPECT_EQ(ids_with_a1(second).size(), 5u);
  EXPECT_EQ(second.store->full_scan_count(), 0u);
}

TEST_F(ReadModels, AReaderKeepsItsOwnBuiltColumnIndex) {
  ASSERT_TRUE(writer_->publish_read_models());
  const int64_t g = generation(*writer_);
  auto reader = open_ro();
  ASSERT_TRUE(col_ready(reader));
  // Replace the column index by one of the reader's own, drop the rest.
  ColumnIndex own = ColumnIndex::make({"a"});
  own.built = true;
  reader.col_indexes.insert_or_assign("t", own);
  reader.id_indexes.clear();
  reader.row_counts.clear();
  reader.adopt_or_build();
  EXPECT_EQ(reader.col_indexes.at("t").map, own.map);
  EXPECT_TRUE(id_ready(reader));
  EXPECT_EQ(reader.memoised_count("t")->generation, g);
}

TEST_F(ReadModels, AModelForOtherIndexColumnsIsNotAdopted) {
  ASSERT_TRUE(writer_->publish_read_models());
  // A further index changes the reader's column list, not the generation.
  run(*writer_, "CREATE INDEX t_b ON t (b)");
  auto reader = open_ro();
  EXPECT_FALSE(col_ready(reader));
  EXPECT_TRUE(id_ready(reader));
  EXPECT_EQ(run(reader, "SELECT COUNT(*) FROM t WHERE b = 'x'").rows[0].values[0].as_int(), 20);
}

TEST_F(ReadModels, RefreshMovesTheSnapshotAndKeepsOnlyUnchangedTables) {
  run(*writer_, "CREATE TABLE u (id TEXT, k INTEGER)");
  run(*writer_, "CREATE INDEX u_k ON u (k)");
  run(*writer_, "CREATE TABLE plain (id TEXT, v INTEGER)");
  run(*writer_, "INSERT INTO u (id, k) VALUES ('u1', 1)");
  run(*writer_, "INSERT INTO plain (id, v) VALUES ('p1', 1)");
  auto reader = open_ro();
  for (const char* sql : {"SELECT id FROM t WHERE a = 1", "SELECT id FROM u WHERE k = 1",
                          "SELECT v FROM plain WHERE id = 'p1' LIMIT 1", "SELECT COUNT(*) FROM u",
                          "SELECT COUNT(*) FROM t"})
    run(reader, sql);
  ASSERT_TRUE(col_ready(reader, "t") && col_ready(reader, "u") && id_ready(reader, "plain"));

  auto refused = writer_->refresh_read_view();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refresh_read_view: connection is not read-only");

  auto same = reader.refresh_read_view();
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_TRUE(col_ready(reader, "u") && id_ready(reader, "plain") && reader.memoised_count("u"));

  // The writer changes t only, drops u's neighbour and creates another table.
  run(*writer_, "INSERT INTO t (id, a, b) VALUES ('r21', 1, 'y')");
  run(*writer_, "DROP TABLE plain");
  run(*writer_, "CREATE TABLE fresh (id TEXT, z INTEGER)");
  auto moved = reader.refresh_read_view();
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_TRUE(*moved);
  EXPECT_FALSE(reader.col_indexes.contains("t"));
  EXPECT_FALSE(reader.id_indexes.contains("t"));
  EXPECT_TRUE(col_ready(reader, "u"));
  // The memos went; u's came back with the model the reader had published
  // for u's unchanged generation, t's has none for its new one.
  EXPECT_FALSE(reader.memoised_count("t"));
  ASSERT_TRUE(reader.memoised_count("u"));
  EXPECT_EQ(reader.memoised_count("u")->count, 1);
  EXPECT_FALSE(reader.id_indexes.contains("plain"));
  EXPECT_FALSE(reader.table_roots.contains("plain"));
  EXPECT_TRUE(reader.catalog.find_table("fresh"));
  EXPECT_EQ(ids_with_a1(reader), (std::vector<std::string>{"r1", "r13", "r17", "r21", "r5", "r9"}));
  EXPECT_EQ(run(reader, "SELECT COUNT(*) FROM u").rows[0].values[0].as_int(), 1);

  // The refresh recorded its demand: the writer's next commit publishes,
  // and the next refresh adopts it.
  commit_insert("r22", 1);
  ASSERT_TRUE(*reader.refresh_read_view());
  EXPECT_TRUE(col_ready(reader, "t"));
  EXPECT_TRUE(id_ready(reader, "t"));
  EXPECT_EQ(ids_with_a1(reader).size(), 7u);
}

TEST_F(ReadModels, AStoreMadeAgainAtTheSamePathAdoptsNothingOfTheOldOne) {
  ASSERT_TRUE(writer_->publish_read_models());
  const int64_t g = generation(*writer_);
  writer_.reset();
  for (const char* suffix : {"", "-wal", "-journal", "-shm"}) std::remove((path_ + suffix).c_str());

  // The same schema and the same number of writes: the same generation.
  writer_ = open_rw();
  run(*writer_, "CREATE TABLE t (id TEXT, a INTEGER, b TEXT)");
  run(*writer_, "CREATE INDEX t_a ON t (a)");
  while (generation(*writer_) < g)
    run(*writer_, "INSERT INTO t (id, a, b) VALUES ('n', 1, 'n')");
  ASSERT_EQ(generation(*writer_), g);

  auto reader = open_ro();
  EXPECT_FALSE(col_ready(reader));
  EXPECT_FALSE(id_ready(reader));
  // The old index would name only the old file's rows with a = 1.
  EXPECT_EQ(ids_with_a1(reader).size(), static_cast<size_t>(g));
}

// Flips one byte of the store file in place.
void flip_byte(const std::string& path, std::streamoff at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(at);
  char b = 0;
  f.read(&b, 1);
  b = static_cast<char>(b ^ 0x5a);
  f.seekp(at);
  f.write(&b, 1);
}

TEST_F(ReadModels, ARefreshThatCannotLoadTheCatalogLeavesNothingOfTheOldSnapshot) {
  auto reader = open_ro();
  ASSERT_EQ(ids_with_a1(reader).size(), 5u);
  ASSERT_TRUE(col_ready(reader));
  commit_insert("r21", 1);
  run(*writer_, "PRAGMA wal_checkpoint");  // everything in the main file
  writer_.reset();

  // The meta tree's page no longer reads back: the snapshot moves, the
  // catalog does not load.
  constexpr std::streamoff kMetaPage = 2 * 8192 + 40;
  flip_byte(path_, kMetaPage);
  auto moved = reader.refresh_read_view();
  ASSERT_FALSE(moved);
  EXPECT_FALSE(reader.col_indexes.contains("t"));
  // The index of the old snapshot would answer without the new row; the
  // statement reports the failed load instead.
  EXPECT_FALSE(reader.execute("SELECT id FROM t WHERE a = 1"));

  flip_byte(path_, kMetaPage);
  EXPECT_EQ(ids_with_a1(reader), (std::vector<std::string>{"r1", "r13", "r17", "r21", "r5", "r9"}));
}

}  // namespace
}  // namespace vmn::engine::testing

