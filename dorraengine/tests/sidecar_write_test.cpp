// Persisting the column indexes: what each table's entry carries (its
// stamp, the connection's own indexes, the defaults where an index is
// missing), which tables are left out, the refusals, and the replacement of
// the file: a failed write leaves the old sidecar as it was.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "script_harness.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/conn/sidecar.hpp"

namespace vmn::engine::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class PersistSidecar : public ::testing::Test {
 protected:
  // Each test gets its own TempDir, so the store, the sidecar and the temporary file named by
  // sidecar() and temp() all sit in the same fresh directory.
  void SetUp() override { path_ = dir_.file("records.db"); }

  // Opens the store read-write and moves the connection out to the caller; if the open fails, the
  // expectation prints the error text.
  BackingConnection open_rw(const std::string& path) {
    auto c = BackingConnection::open(path);
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
  }
  BackingConnection open_rw() { return open_rw(path_); }

  // Runs one statement with bound parameters. A failure is recorded together with the SQL text,
  // and the test goes on.
  static void run(BackingConnection& c, const std::string& sql, std::vector<Value> params = {}) {
    auto r = c.execute(sql, std::move(params));
    EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
  }
  // t: an id column, an indexed column a, 20 rows.
  static void fill(BackingConnection& c) {
    // After fill, table t has ids r1 to r20, one row each, and the values of a are i % 4. So a
    // takes the four values 0 to 3, five rows each, which is why later checks expect 4 keys and 20
    // ids.
    run(c, "CREATE TABLE t (id TEXT, a INTEGER, b TEXT)");
    run(c, "CREATE INDEX t_a ON t (a)");
    for (int i = 1; i <= 20; ++i)
      run(c, "INSERT INTO t (id, a, b) VALUES (?, ?, ?)",
          {Value::text("r" + std::to_string(i)), Value::integer(i % 4), Value::text("x")});
  }

  // The sidecar is written beside the store under the names these two helpers give; a write goes
  // through the .tmp name first.
  std::string sidecar() const { return dir_.file("records.colindex"); }
  std::string temp() const { return dir_.file("records.colindex.tmp"); }

  // Decodes the sidecar on disk. On a decode failure it records the error and returns an empty
  // PersistedColIndexes, so later size checks fail instead of reading a missing value.
  PersistedColIndexes read_sidecar() const {
    const Bytes bytes = read_bytes(sidecar());
    auto got = conn::decode_sidecar(bytes);
    EXPECT_TRUE(got) << (got ? "" : got.error().text());
    return got ? std::move(*got) : PersistedColIndexes{};
  }

  // Flattens an id index into (id, row) pairs and sorts them, so two indexes compare equal
  // whatever order their maps iterate in.
  static std::vector<std::pair<std::string, int64_t>> ids(const IdIndex& index) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const KeyRowTable::Entry& e : *index.map) out.emplace_back(e.key(), e.row);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Does the same for a column index, as sorted (column, key, rows) triples; the connection's copy
  // and the decoded copy can then be compared with ==.
  static std::vector<std::tuple<std::string, std::string, std::vector<int64_t>>> entries(const ColumnIndex& index) {
    std::vector<std::tuple<std::string, std::string, std::vector<int64_t>>> out;
    index.map->for_each([&](std::string_view column, std::string_view key, const RowList& rows) {
      out.emplace_back(std::string(column), std::string(key), rows.to_vector());
    });
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(PersistSidecar, WritesEachIndexedTableWithItsStamp) {
  BackingConnection c = open_rw();
  fill(c);
  // This table has no index, so the file is expected to hold one table entry, only t.
  run(c, "CREATE TABLE plain (x INTEGER)");  // no index: left out
  run(c, "INSERT INTO plain (x) VALUES (1)");
  // The ORDER BY query is what builds the ordered index on a that is checked below.
  run(c, "SELECT a FROM t ORDER BY a LIMIT 2");  // builds the ordered index

  ASSERT_TRUE(c.write_sidecar());
  // Once the write succeeds, no temporary file is left behind.
  EXPECT_FALSE(fs::exists(temp()));
  const PersistedColIndexes file = read_sidecar();
  EXPECT_EQ(file.format_version, 3u);
  ASSERT_EQ(file.tables.size(), 1u);
  const PersistedTableIndex& t = file.tables[0];
  EXPECT_EQ(t.table, "t");
  EXPECT_EQ(t.columns, std::vector<std::string>{"a"});
  // The stored generation has to match the column stamp the catalog currently holds for t.
  EXPECT_EQ(t.generation, *meta::colgen(c.meta_cache, *c.store, "t"));
  EXPECT_EQ(t.row_count, 20u);

  // The connection's indexes were built, and the file holds exactly them.
  const ColumnIndex& index = c.col_indexes.at("t");
  ASSERT_TRUE(index.built);
  EXPECT_TRUE(t.index.built);
  EXPECT_EQ(t.index.columns, index.columns);
  EXPECT_EQ(entries(t.index), entries(index));
  // There are 4 entries because a takes only the values 0, 1, 2 and 3.
  EXPECT_EQ(entries(t.index).size(), 4u);
  const IdIndex& id = c.id_indexes.at("t");
  ASSERT_TRUE(id.built);
  EXPECT_TRUE(t.id_index.built);
  EXPECT_EQ(ids(t.id_index), ids(id));
  EXPECT_EQ(ids(t.id_index).size(), 20u);

  // The ordered index goes in as the connection holds it, ascending.
  const OrderedIndex& ordered = c.ordered_indexes.at("t");
  ASSERT_TRUE(ordered.built);
  EXPECT_TRUE(t.ordered_index.built);
  EXPECT_EQ(t.ordered_index.column, "a");
  ASSERT_EQ(t.ordered_index.map->size(), 4u);
  // The persisted ordered map must come back in ascending order, so the keys read in turn must be
  // 0, 1, 2, 3. Each key's row list is compared with the list the connection holds under the same
  // key.
  int64_t want = 0;
  for (const auto& [key, rows] : *t.ordered_index.map) {
    EXPECT_EQ(key.sort_class, 1);
    EXPECT_EQ(key.key, Value::integer(want));
    auto held = ordered.map->find(key);
    ASSERT_NE(held, ordered.map->end());
    EXPECT_EQ(rows.to_vector(), held->second.to_vector());
    ++want;
  }
}

TEST_F(PersistSidecar, MissingIndexesGoAsEmptyAndUnbuilt) {
  BackingConnection c = open_rw();
  // u has no id column, so the connection builds no id index for it.
  run(c, "CREATE TABLE u (k TEXT, v INTEGER)");  // no id column
  run(c, "CREATE INDEX u_v ON u (v)");
  run(c, "INSERT INTO u (k, v) VALUES ('a', 1)");
  // Clearing the ordered indexes means u has none when it is written; the file then carries the
  // defaults: not built, empty column name, empty map.
  c.ordered_indexes.clear();
  ASSERT_TRUE(c.write_sidecar());
  const PersistedColIndexes file = read_sidecar();
  ASSERT_EQ(file.tables.size(), 1u);
  const auto& u = file.tables[0];
  EXPECT_TRUE(u.index.built);
  EXPECT_FALSE(u.id_index.built);
  EXPECT_TRUE(u.id_index.map->empty());
  EXPECT_FALSE(u.ordered_index.built);
  EXPECT_EQ(u.ordered_index.column, "");
  EXPECT_TRUE(u.ordered_index.map->empty());
}

TEST_F(PersistSidecar, WhichTablesGoIn) {
  BackingConnection c = open_rw();
  // p's only index is partial, so p is left out even though it has an embedding_pending column.
  run(c, "CREATE TABLE p (c INTEGER, d INTEGER, embedding_pending INTEGER)");
  run(c, "CREATE INDEX p_c ON p (c) WHERE c > 0");  // partial only: not indexed in memory
  run(c, "CREATE TABLE q (embedding_pending INTEGER)");
  run(c, "CREATE INDEX q_e ON q (embedding_pending) WHERE embedding_pending = 1");  // kept whatever
  run(c, "CREATE TABLE r (z INTEGER)");
  run(c, "CREATE INDEX r_z ON r (z)");
  // r has both a plain index and a partial index on z, yet z appears only once in its column list.
  run(c, "CREATE INDEX r_z2 ON r (z) WHERE z > 1");
  ASSERT_TRUE(c.write_sidecar());
  const PersistedColIndexes file = read_sidecar();
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const auto& t : file.tables) got.emplace_back(t.table, t.columns);
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"q", {"embedding_pending"}}, {"r", {"z"}}};
  EXPECT_EQ(got, want);
}

TEST_F(PersistSidecar, NoIndexedTableGivesAnEmptyList) {
  BackingConnection c = open_rw();
  run(c, "CREATE TABLE plain (x INTEGER)");
  // The write still succeeds when no table has an index, and it produces a file with an empty
  // table list.
  ASSERT_TRUE(c.write_sidecar());
  const Bytes bytes = read_bytes(sidecar());
  // A map of five: the version, no tables, then the store, its write epoch
  // and the checksum.
  const Bytes want = {0xA5, 0x6E, 'f', 'o', 'r', 'm', 'a', 't', '_', 'v', 'e', 'r', 's', 'i', 'o', 'n',
                      0x03, 0x66, 't', 'a', 'b', 'l', 'e', 's', 0x80};
  // Only the leading bytes are compared byte for byte; the store id, epoch and checksum that
  // follow are checked by decoding.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
  auto back = conn::decode_sidecar(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->store_id, c.meta_cache.store_id);
  // Both the store id and the epoch round-trip as 32-byte values equal to those in the
  // connection's meta cache.
  EXPECT_EQ(back->store_id.size(), 32u);
  EXPECT_EQ(back->epoch, c.meta_cache.epoch);
  EXPECT_EQ(back->epoch.size(), 32u);
  EXPECT_TRUE(back->checksummed);
}

// The map of an id index names one row per id; an id on two rows would
// come back from the file as if it named one, so that index is not written.
TEST_F(PersistSidecar, AnIdOnSeveralRowsLeavesTheIdIndexOut) {
  BackingConnection c = open_rw();
  fill(c);
  // This makes id r3 sit on two rows.
  run(c, "INSERT INTO t (id, a, b) VALUES ('r3', 9, 'y')");
  ASSERT_TRUE(c.write_sidecar());
  // The connection still holds its id index as built; it is only the file that leaves it out.
  ASSERT_TRUE(c.id_indexes.at("t").built);
  const PersistedColIndexes file = read_sidecar();
  ASSERT_EQ(file.tables.size(), 1u);
  EXPECT_FALSE(file.tables[0].id_index.built);
  EXPECT_TRUE(file.tables[0].id_index.map->empty());
  // The column index of the same table is written as usual.
  EXPECT_TRUE(file.tables[0].index.built);
}

TEST_F(PersistSidecar, ColumnListsOfAnOlderBuildStay) {
  BackingConnection c = open_rw();
  fill(c);
  // Replaces the connection's column index with one over b and a, in that order.
  c.col_indexes.insert_or_assign("t", ColumnIndex::make({"b", "a"}));
  ASSERT_TRUE(c.write_sidecar());
  const PersistedColIndexes file = read_sidecar();
  ASSERT_EQ(file.tables.size(), 1u);
  // The entry's columns follow the catalog's index on a, while the index itself keeps the column
  // list the connection holds.
  EXPECT_EQ(file.tables[0].columns, std::vector<std::string>{"a"});
  EXPECT_EQ(file.tables[0].index.columns, (std::vector<std::string>{"b", "a"}));
}

TEST_F(PersistSidecar, RefusalsWriteNothing) {
  {
    BackingConnection c = open_rw();
    fill(c);
    // With a transaction open, the write is refused.
    run(c, "BEGIN");
    auto r = c.write_sidecar();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_class(), ErrorClass::Operational);
    EXPECT_EQ(r.error().message(), "persist_col_indexes: cannot persist while a transaction is open");
    // The refused write must not have built t's column index as a side effect.
    EXPECT_FALSE(c.col_indexes.contains("t") && c.col_indexes.at("t").built);
    // Ends the transaction before the connection goes out of scope.
    run(c, "ROLLBACK");
  }
  EXPECT_FALSE(fs::exists(sidecar()));
  auto ro = BackingConnection::open_read_only(path_);
  ASSERT_TRUE(ro) << ro.error().to_string();
  // A read-only connection reports success but writes neither the sidecar nor the temporary file.
  EXPECT_TRUE(ro->write_sidecar());
  EXPECT_FALSE(fs::exists(sidecar()));
  EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(PersistSidecar, ASecondPersistWritesTheSameRecords) {
  BackingConnection c = open_rw();
  fill(c);
  ASSERT_TRUE(c.write_sidecar());
  const PersistedColIndexes first = read_sidecar();
  ASSERT_TRUE(c.write_sidecar());
  const PersistedColIndexes second = read_sidecar();
  ASSERT_EQ(first.tables.size(), 1u);
  ASSERT_EQ(second.tables.size(), 1u);
  // No write happened between the two persists, so the stamp and every record must match.
  EXPECT_EQ(first.tables[0].generation, second.tables[0].generation);
  EXPECT_EQ(entries(first.tables[0].index), entries(second.tables[0].index));
  EXPECT_EQ(ids(first.tables[0].id_index), ids(second.tables[0].id_index));

  // A write moves the stamp on.
  run(c, "INSERT INTO t (id, a, b) VALUES ('r99', 1, 'x')");
  ASSERT_TRUE(c.write_sidecar());
  const PersistedColIndexes third = read_sidecar();
  EXPECT_GT(third.tables[0].generation, first.tables[0].generation);
  // The insert raises the generation, and the row count goes from 20 to 21.
  EXPECT_EQ(third.tables[0].row_count, 21u);
}

TEST_F(PersistSidecar, AFailedWriteLeavesTheOldSidecar) {
  BackingConnection c = open_rw();
  fill(c);
  ASSERT_TRUE(c.write_sidecar());
  const Bytes old = read_bytes(sidecar());
  run(c, "INSERT INTO t (id, a, b) VALUES ('r99', 1, 'x')");

  // The temporary name taken by a directory: the write fails.
  fs::create_directory(temp());
  auto r = c.write_sidecar();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_class(), ErrorClass::Operational);
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix; the rest of the message
  // is the system's error text.
  EXPECT_EQ(r.error().message().rfind("persist_col_indexes: write error: ", 0), 0u) << r.error().message();
  // The earlier sidecar is byte for byte unchanged.
  EXPECT_EQ(read_bytes(sidecar()), old);
  // The indexes built for it stay built.
  EXPECT_TRUE(c.col_indexes.at("t").built);
  // Removing the directory lets the next case get past the temporary write and reach the rename.
  fs::remove(temp());

  // The target taken by a non-empty directory: the rename fails, and the
  // temporary file does not stay behind.
  fs::rename(sidecar(), dir_.file("saved"));
  fs::create_directory(sidecar());
  { std::ofstream(sidecar() + "/inside") << "x"; }
  r = c.write_sidecar();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("persist_col_indexes: rename error: ", 0), 0u) << r.error().message();
  // After the failed rename, the temporary file is removed as well.
  EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(PersistSidecar, ABareStoreNameWritesInTheCurrentDirectory) {
  const fs::path before = fs::current_path();
  // dir_.file("") names the test's directory itself, so the store below is opened by a bare
  // relative name inside it.
  fs::current_path(dir_.file(""));
  {
    BackingConnection c = open_rw("bare.db");
    fill(c);
    EXPECT_TRUE(c.write_sidecar());
  }
  fs::current_path(before);
  EXPECT_TRUE(fs::is_regular_file(sidecar()));
  EXPECT_FALSE(fs::exists(temp()));
}

}  // namespace
}  // namespace vmn::engine::testing
