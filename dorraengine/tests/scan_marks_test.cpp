// Scans remember which leaves they found sound and skip checking them
// again; a leaf that changes must be checked afresh. Each case damages one
// record (a bad serial type under a good page checksum) after every scan
// kind has read, and marked, the table: every kind must then fail on it,
// and pass again once the record is sound.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "exec/scan_record.hpp"
#include "script_harness.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/store/btree/cursor.hpp"
#include "vmn/store/codec.hpp"

namespace vmn::engine {
namespace {

using testing::TempDir;

constexpr const char* kBad = "row decode: integrity violation: record: unknown serial type 10";

// One statement of each way through a table. The DELETE names an id no row
// holds: its built id column answers that at once, but the table must still
// be read, and a damaged record still fails it.
const char* const kScans[] = {
    "SELECT * FROM t",                             // full scan, every column
    "SELECT id FROM t WHERE n >= 0",               // leaf walk
    "SELECT n FROM t WHERE body = 'x' LIMIT 1",    // leaf walk, early stop
    "SELECT kind, COUNT(*) FROM t GROUP BY kind",  // full scan, grouped
    "SELECT * FROM t ORDER BY n DESC LIMIT 3",     // full scan, the sort column read first
    "UPDATE t SET n = 1 WHERE n < 0",              // full scan, nothing kept
    "DELETE FROM t WHERE id = 'missing'",          // index, with the table read
};

class ScanMarks : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open() {
    c.reset();
    auto opened = BackingConnection::open(dir.file("records.db"));
    ASSERT_TRUE(opened) << opened.error().to_string();
    c.emplace(std::move(*opened));
  }

  void fill() {
    for (const char* sql : {"CREATE TABLE t (id TEXT, kind TEXT, n INTEGER, body TEXT)",
                            "CREATE UNIQUE INDEX t_id ON t (id)"}) {
      ASSERT_TRUE(c->execute(sql)) << sql;
    }
    // Several leaves, so that marked and unmarked ones meet in one scan.
    std::vector<std::vector<Value>> rows;
    for (int i = 1; i <= 300; ++i) {
      rows.push_back({Value::text("r" + std::to_string(i)), Value::text("k" + std::to_string(i % 4)),
                      Value::integer(i), Value::text(std::string(90, 'a' + i % 26))});
    }
    ASSERT_TRUE(c->executemany("INSERT INTO t (id, kind, n, body) VALUES (?, ?, ?, ?)", rows));
    ASSERT_TRUE(c->execute("SELECT id FROM t WHERE id = 'r1'"));  // builds the column index
  }

  // Key 150 lies in a middle leaf.
  void put_record(std::vector<uint8_t> bytes) {
    auto w = c->store->tree(c->table_roots.at("t")).insert(150, bytes);
    ASSERT_TRUE(w) << w.error().to_string();
  }
  void damage() { put_record({0x02, 0x0a}); }

  // The leaf holding key 150, its cell's index there, and the first leaf,
  // another one.
  struct MiddleLeaf {
    uint32_t leaf = 0;
    size_t index = 0;
    uint32_t first = 0;
  };
  void find_middle_leaf(MiddleLeaf& out) {
    auto& pager = c->store->pager();
    const uint32_t root = c->table_roots.at("t");
    auto at = vmn::store::BTreeCursor(pager, root).seek(150);
    ASSERT_TRUE(at);
    auto first = vmn::store::BTreeCursor(pager, root).first_leaf();
    ASSERT_TRUE(first);
    ASSERT_NE(*first, at->leaf);
    out = {at->leaf, at->index, *first};
  }

  // Key 150's record put back spilled to overflow pages, in a middle leaf:
  // that leaf and the first page of the record's chain.
  void spill_middle_record(MiddleLeaf& middle, uint32_t& chain) {
    put_record(vmn::store::codec::encode_record(
        {Value::text("r150"), Value::text("k2"), Value::integer(150), Value::text(std::string(12000, 'q'))}));
    ASSERT_NO_FATAL_FAILURE(find_middle_leaf(middle));
    auto image = c->store->pager().read_page(middle.leaf);
    ASSERT_TRUE(image);
    vmn::store::page::LeafCell cell;
    ASSERT_TRUE(vmn::store::page::leaf_cell_quick(vmn::store::bytes_of(*image), middle.index, cell));
    ASSERT_EQ(cell.key, 150);
    ASSERT_TRUE(cell.overflow);
    auto head = vmn::store::page::read_u32_at(vmn::store::bytes_of(*image), cell.payload_offset);
    ASSERT_TRUE(head);
    chain = *head;
  }

  // Swaps two cell pointers of the leaf holding key 150 under a good
  // checksum, so that its keys no longer ascend; that leaf and the first.
  std::pair<uint32_t, uint32_t> unorder_middle_leaf() {
    auto& pager = c->store->pager();
    MiddleLeaf middle;
    find_middle_leaf(middle);
    auto image = pager.read_page(middle.leaf);
    EXPECT_TRUE(image);
    std::vector<uint8_t> bytes((*image)->begin(), (*image)->end());
    const size_t pointer = vmn::store::page::kHeaderSize + 2 * 3;  // cells 3 and 4
    std::swap(bytes[pointer], bytes[pointer + 2]);
    std::swap(bytes[pointer + 1], bytes[pointer + 3]);
    EXPECT_TRUE(c->execute("BEGIN"));
    EXPECT_TRUE(pager.write_page(middle.leaf, bytes));
    EXPECT_TRUE(c->execute("COMMIT"));
    return {middle.leaf, middle.first};
  }

  // Whether a leaf is marked sound on the connection open now.
  bool marked(uint32_t page_no) {
    auto read = c->store->pager().read_page_marked(page_no, false);
    EXPECT_TRUE(read);
    return read && read->marked;
  }

  // Every scan kind, twice (the second over what the first marked), each
  // giving `want` ("ok" or an error's display text).
  void expect_scans(const std::string& want, const std::string& step) {
    for (int round = 0; round < 2; ++round) {
      for (const char* sql : kScans) {
        auto r = c->execute(sql);
        EXPECT_EQ(r ? std::string("ok") : r.error().to_string(), want)
            << step << ", round " << round << ": " << sql;
      }
    }
  }

  TempDir dir;
  std::optional<BackingConnection> c;
};

TEST_F(ScanMarks, RewrittenLeafIsCheckedAgain) {
  fill();
  expect_scans("ok", "sound");
  damage();
  expect_scans(kBad, "damaged after the marks");
  auto row = c->execute("SELECT id, kind, n, body FROM t WHERE id = 'r151'");
  ASSERT_TRUE(row && row->rows.size() == 1);
  std::vector<Value> values = row->rows[0].values;
  values[0] = Value::text("r150");
  put_record(vmn::store::codec::encode_record(values));
  expect_scans("ok", "mended");
}

TEST_F(ScanMarks, RollbackRestoresTheSoundLeaf) {
  fill();
  expect_scans("ok", "sound");
  ASSERT_TRUE(c->execute("BEGIN"));
  damage();
  for (const char* sql : {"SELECT * FROM t", "SELECT id FROM t WHERE n >= 0"}) {
    auto r = c->execute(sql);
    EXPECT_EQ(r ? std::string("ok") : r.error().to_string(), kBad) << "inside the transaction: " << sql;
  }
  ASSERT_TRUE(c->execute("ROLLBACK"));
  expect_scans("ok", "rolled back");
  damage();
  expect_scans(kBad, "damaged after the rollback");
}

// Marks live with a connection's cached images: a store reopened after its
// file changed underneath them checks every leaf afresh.
TEST_F(ScanMarks, ReopenedStoreChecksEveryLeaf) {
  fill();
  expect_scans("ok", "sound");
  open();
  damage();
  open();
  expect_scans(kBad, "reopened");
}

// DELETE takes its row from a built id index while it reads the table; an
// entry that names the wrong row (here planted) must not delete that row:
// the rows come from the table then, with the counters of one full scan.
TEST_F(ScanMarks, DeleteByIdIndexEntryNamingAnotherRow) {
  ASSERT_TRUE(c->execute("CREATE TABLE u (id TEXT, n INTEGER)"));
  for (int i = 1; i <= 40; ++i) {
    ASSERT_TRUE(c->execute("INSERT INTO u (id, n) VALUES (?, ?)",
                           {Value::text("u" + std::to_string(i)), Value::integer(i)}));
  }
  ASSERT_TRUE(c->execute("UPDATE u SET n = 0 WHERE id = 'u1'"));  // builds the id index
  IdIndex& ids = c->id_indexes.at("u");
  ASSERT_TRUE(ids.built);
  ids.make_private()["u7"] = 8;
  c->store->reset_full_scan_count();
  c->store->reset_cells_visited_count();
  auto r = c->execute("DELETE FROM u WHERE id = 'u7'");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->rowcount, 1);
  EXPECT_EQ(c->store->full_scan_count(), 1u);
  EXPECT_EQ(c->store->cells_visited_count(), 0u);
  auto left = c->execute("SELECT id FROM u WHERE n = 7 OR n = 8");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->rows.size(), 1u);
  EXPECT_EQ(left->rows[0].values[0], Value::text("u8"));
}

// A DELETE whose index names, on a marked leaf, a row the leaf no longer
// holds between two it does (the row went by the store, past the index):
// the row missing is passed over and the others are found and deleted,
// row 1 too, whose short cell lies at the very end of the page.
TEST_F(ScanMarks, DeleteByAnIndexNamingAMissingRowOnAMarkedLeaf) {
  ASSERT_TRUE(c->execute("CREATE TABLE u (kind TEXT, n INTEGER)"));
  ASSERT_TRUE(c->execute("CREATE INDEX u_kind ON u (kind)"));
  for (int i = 1; i <= 40; ++i) {
    ASSERT_TRUE(c->execute("INSERT INTO u (kind, n) VALUES (?, ?)",
                           {Value::text(i == 1 || i == 5 || i == 7 || i == 9 ? "a" : "b"), Value::integer(i)}));
  }
  ASSERT_TRUE(c->execute("SELECT * FROM u WHERE kind = 'a'"));  // builds the column index
  auto gone = c->store->tree(c->table_roots.at("u")).remove(7);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(c->execute("SELECT * FROM u"));  // marks the leaf again
  auto first = vmn::store::BTreeCursor(c->store->pager(), c->table_roots.at("u")).first_leaf();
  ASSERT_TRUE(first);
  ASSERT_TRUE(marked(*first));
  ASSERT_TRUE(c->col_indexes.at("u").built);
  auto r = c->execute("DELETE FROM u WHERE kind = 'a'");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->rowcount, 3);
  auto left = c->execute("SELECT n FROM u WHERE n = 1 OR n = 5 OR n = 9");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->rows.empty());
}

// A column-index lookup decodes the columns WHERE reads first and the rest
// only for the rows WHERE keeps; every record it reads is still checked
// whole, so a damaged column WHERE does not read fails the statement
// whether WHERE keeps the row or not.
TEST_F(ScanMarks, IndexLookupChecksColumnsWhereDoesNotRead) {
  fill();
  // id 'r150', kind 'k2', n 150, and a body that is not UTF-8.
  put_record({5, 20, 16, 2, 14, 'r', '1', '5', '0', 'k', '2', 0x00, 0x96, 0xff});
  const std::string bad = "row decode: integrity violation: record: text column is not valid UTF-8";
  for (const char* sql : {"SELECT * FROM t WHERE id = 'r150' AND n < 0",
                          "SELECT * FROM t WHERE id = 'r150' AND n = 150",
                          "SELECT n FROM t WHERE id IN ('r150', 'r151') AND kind = 'none'"}) {
    auto r = c->execute(sql);
    EXPECT_EQ(r ? std::string("ok") : r.error().to_string(), bad) << sql;
  }
  auto r = c->execute("SELECT kind, n FROM t WHERE id = 'r151' AND n > 0");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0].values[1], Value::integer(151));
}

// A column-index lookup trusts a record on a leaf marked sound without
// checking it again, and only there: once every leaf is marked, a record
// damaged behind the engine's back (its leaf's mark gone) must fail the
// lookup, packed or not, wherever the lookup meets it. A rare value's rows
// lie leaves apart: the first are met along the chain, one leaf after
// another, the last each looked up from the root past the walk's budget.
TEST_F(ScanMarks, IndexLookupTrustsOnlyTheLeavesMarked) {
  ASSERT_TRUE(c->execute("CREATE TABLE s (a INTEGER, body TEXT)"));
  ASSERT_TRUE(c->execute("CREATE INDEX s_a ON s (a)"));
  std::vector<std::vector<Value>> rows;
  auto row = [](int64_t key) {
    return std::vector<Value>{Value::integer(key % 200 == 0 ? 1 : 2), Value::text(std::string(300, 'a' + key % 26))};
  };
  for (int64_t key = 1; key <= 4000; ++key) rows.push_back(row(key));
  ASSERT_TRUE(c->executemany("INSERT INTO s (a, body) VALUES (?, ?)", rows));
  const uint32_t root = c->table_roots.at("s");
  const std::string bad = "row decode: integrity violation: record: text column is not valid UTF-8";
  const int64_t damages[] = {600, 3800};
  for (const int64_t damaged : damages) {
    for (const bool packed : {false, true}) {
      SCOPED_TRACE("row " + std::to_string(damaged) + (packed ? ", packed" : ""));
      c->pack_results = packed;
      for (const int64_t key : damages) {
        ASSERT_TRUE(c->store->tree(root).insert(key, vmn::store::codec::encode_record(row(key))));
      }
      ASSERT_TRUE(c->execute("SELECT * FROM s"));  // marks every leaf
      auto sound = c->execute("SELECT * FROM s WHERE a = 1");
      ASSERT_TRUE(sound) << sound.error().to_string();
      EXPECT_EQ(packed ? sound->packed->size() : sound->rows.size(), 20u);
      ASSERT_TRUE(c->store->tree(root).insert(
          damaged, vmn::store::codec::encode_record({Value::integer(1), Value::text("\xff")})));
      auto r = c->execute("SELECT * FROM s WHERE a = 1");
      EXPECT_EQ(r ? std::string("ok") : r.error().to_string(), bad);
    }
  }
}

// After an UPDATE the next REPLACE reads the table as a build of the
// UNIQUE-key map does (it builds the map again, or keeps it when every key
// stayed): each record's header and key columns, and on a leaf marked sound
// the key fields from the stored bytes alone. A leaf
// rewritten after the marks must be read the checking way again: a record
// whose key column is damaged fails the REPLACE (each time, as the leaf is
// never marked), one damaged elsewhere does not, and a mended leaf passes.
TEST_F(ScanMarks, UniqueKeyRebuildReadsARewrittenLeafAgain) {
  const std::string replace =
      "INSERT OR REPLACE INTO t (id, kind, n, body) VALUES ('r7', 'k3', 7, 'replaced')";
  const std::string not_utf8 = "row decode: integrity violation: record: text column is not valid UTF-8";
  struct Case {
    const char* name;
    std::vector<uint8_t> record;  // put at key 150
    std::string want;
  };
  const Case cases[] = {
      {"bad serial type in the key column", {0x02, 0x0a}, kBad},
      {"key column not UTF-8", {0x03, 0x0e, 0x01, 0xff, 0x05}, not_utf8},
      {"key column past the record", {0x03, 0x20, 0x01, 'r', '1'}, "row decode: integrity violation: record: text body past end"},
      // id 'r150', kind 'k2', n 150, and a body that is not UTF-8.
      {"body not UTF-8", {5, 20, 16, 2, 14, 'r', '1', '5', '0', 'k', '2', 0x00, 0x96, 0xff}, "ok"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open();
    ASSERT_TRUE(c->execute("DROP TABLE IF EXISTS t"));
    fill();
    auto run = [&](const std::string& sql) {
      auto r = c->execute(sql);
      return r ? std::string("ok") : r.error().to_string();
    };
    // The first build marks every leaf.
    ASSERT_EQ(run("UPDATE t SET n = 2 WHERE id = 'r2'"), "ok");
    ASSERT_EQ(run(replace), "ok");
    put_record(k.record);
    // An UPDATE that keeps every key, then one that changes a key.
    for (const char* update : {"UPDATE t SET n = 3 WHERE id = 'r3'", "UPDATE t SET n = 3 WHERE id = 'r3'",
                               "UPDATE t SET id = 'x3' WHERE id = 'r3'"}) {
      ASSERT_EQ(run(update), "ok");
      EXPECT_EQ(run(replace), k.want) << update;
    }
    auto row = c->execute("SELECT id, kind, n, body FROM t WHERE id = 'r151'");
    ASSERT_TRUE(row && row->rows.size() == 1);
    std::vector<Value> values = row->rows[0].values;
    values[0] = Value::text("r150");
    put_record(vmn::store::codec::encode_record(values));
    ASSERT_EQ(run("UPDATE t SET n = 4 WHERE id = 'r4'"), "ok");
    EXPECT_EQ(run(replace), "ok") << "mended";
    auto ids = c->execute("SELECT COUNT(*) FROM t WHERE id = 'r7'");
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->rows[0].values[0], Value::integer(1));
  }
}

// A column-index build after a reopen (no leaf marked) reads each record
// as a decode of the indexed columns does: a damaged indexed field fails
// the build and its statement, a damaged field elsewhere does not (the
// statement reads other rows), and the keys it makes find their rows.
TEST_F(ScanMarks, ColumnIndexBuildChecksTheIndexedFields) {
  const std::string not_utf8 = "row decode: integrity violation: record: text column is not valid UTF-8";
  const std::string read = "SELECT n FROM t WHERE id = 'r8' OR id = 'r7'";
  struct Case {
    const char* name;
    std::vector<uint8_t> record;  // put at key 150
    std::string want;
  };
  const Case cases[] = {
      {"bad serial type", {0x02, 0x0a}, kBad},
      {"indexed column not UTF-8", {0x03, 0x0e, 0x01, 0xff, 0x05}, not_utf8},
      {"indexed column past the record", {0x03, 0x20, 0x01, 'r', '1'},
       "row decode: integrity violation: record: text body past end"},
      // id 'r150', kind 'k2', n 150, and a body that is not UTF-8.
      {"body not UTF-8", {5, 20, 16, 2, 14, 'r', '1', '5', '0', 'k', '2', 0x00, 0x96, 0xff}, "ok"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open();
    ASSERT_TRUE(c->execute("DROP TABLE IF EXISTS t"));
    fill();
    put_record(k.record);
    open();
    for (int round = 0; round < 2; ++round) {
      auto r = c->execute(read);
      ASSERT_EQ(r ? std::string("ok") : r.error().to_string(), k.want) << "round " << round;
    }
    if (k.want != "ok") continue;
    auto r = c->execute(read);
    ASSERT_TRUE(r && r->rows.size() == 2);
    EXPECT_EQ(r->rows[0].values[0], Value::integer(7));
    EXPECT_EQ(r->rows[1].values[0], Value::integer(8));
    const RowList* rows = c->col_indexes.at("t").map->find("id", "tr150");
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->to_vector(), std::vector<int64_t>{150});
  }
}

// A leaf whose cell pointer leaves the page (under a good checksum) fails
// every walk over the leaf chain with the store's own error, the walk of a
// column-index build after a reopen included.
TEST_F(ScanMarks, LeafWalksReportABrokenCellPointer) {
  fill();
  auto leaf = vmn::store::BTreeCursor(c->store->pager(), c->table_roots.at("t")).first_leaf();
  ASSERT_TRUE(leaf);
  auto image = c->store->pager().read_page(*leaf);
  ASSERT_TRUE(image);
  std::vector<uint8_t> bytes((*image)->begin(), (*image)->end());
  const size_t pointer = vmn::store::page::kHeaderSize + 2 * 3;  // cell 3's
  bytes[pointer] = 0xff;
  bytes[pointer + 1] = 0xff;
  ASSERT_TRUE(c->execute("BEGIN"));
  ASSERT_TRUE(c->store->pager().write_page(*leaf, bytes));
  ASSERT_TRUE(c->execute("COMMIT"));
  open();
  const std::string bad = "leaf cell 3 pointer 65535 outside usable area";
  for (const char* sql : {"SELECT n FROM t WHERE id = 'r200' OR id = 'r201'",  // builds the column index
                          "SELECT id FROM t WHERE n >= 0", "SELECT n FROM t WHERE body = 'x' LIMIT 1"}) {
    for (int round = 0; round < 2; ++round) {
      auto r = c->execute(sql);
      ASSERT_FALSE(r) << sql;
      EXPECT_NE(r.error().to_string().find(bad), std::string::npos) << sql << ": " << r.error().to_string();
    }
  }
}

// A mark also says that the leaf's keys ascend (DELETE's memo of the chain
// takes a marked leaf's first and last keys for its smallest and largest):
// no walk marks a leaf whose keys do not, here two cell pointers swapped
// under a good checksum, while the sound leaves around it are marked.
TEST_F(ScanMarks, NoWalkMarksALeafWhoseKeysDoNotAscend) {
  fill();
  const auto [leaf, first] = unorder_middle_leaf();
  for (const char* sql : kScans) {
    open();  // no leaf marked
    auto r = c->execute(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    EXPECT_FALSE(marked(leaf)) << sql;
    if (std::string(sql).find("LIMIT 1") == std::string::npos) {
      EXPECT_TRUE(marked(first)) << sql;
    }
  }
}

// The same for the walks of the index builds, which a statement makes
// only on a connection that has not built that index yet.
TEST_F(ScanMarks, NoIndexBuildMarksALeafWhoseKeysDoNotAscend) {
  fill();
  const auto [leaf, first] = unorder_middle_leaf();
  const char* const builds[] = {
      "SELECT n FROM t WHERE id = 'r7' OR id = 'r8'",                                 // column index
      "INSERT OR REPLACE INTO t (id, kind, n, body) VALUES ('new', 'k0', 0, 'b')",  // UNIQUE keys
  };
  for (const char* sql : builds) {
    open();  // no leaf marked, no index built
    ASSERT_TRUE(c->execute("BEGIN"));
    auto r = c->execute(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    EXPECT_FALSE(marked(leaf)) << sql;
    EXPECT_TRUE(marked(first)) << sql;
    ASSERT_TRUE(c->execute("ROLLBACK"));
  }
}

// A leaf holding a record spilled to overflow pages is marked with its
// chain, which a walk passing over the leaf's cells never reads: a change
// of a chain page must take the mark away. Each walk runs first on a fresh
// connection (no leaf marked; the column index built before it or after
// it), which leaves the leaf marked; then the overflow chain is cut short
// under a good checksum, the leaf itself unchanged, and every walk must
// report it: the DELETE by the built index, and the builds with the
// indexes dropped, so that they read the table again.
TEST_F(ScanMarks, ALeafHoldingASpilledRecordIsMarkedUntilItsChainChanges) {
  const char* const build = "SELECT n FROM t WHERE id = 'r200' OR id = 'r201'";  // column-index build
  struct Walk {
    const char* sql;
    bool indexed;  // runs with the column index built, else with none
  };
  const Walk walks[] = {
      {"SELECT * FROM t", false},
      {"SELECT id FROM t WHERE n >= 0", false},
      {"SELECT n FROM t WHERE body = 'x' LIMIT 1", false},
      {"SELECT kind, COUNT(*) FROM t GROUP BY kind", false},
      {"SELECT * FROM t ORDER BY n DESC LIMIT 3", false},
      {"UPDATE t SET n = 1 WHERE n < 0", false},
      {"DELETE FROM t WHERE id = 'missing'", false},  // a full scan
      {"DELETE FROM t WHERE id = 'missing'", true},   // the walk for the keys the index gave
      {build, false},
      {"INSERT OR REPLACE INTO t (id, kind, n, body) VALUES ('r7', 'k3', 7, 'b')", false},  // UNIQUE-key map build
  };
  fill();
  auto& pager = c->store->pager();
  MiddleLeaf middle;
  uint32_t chain = 0;
  ASSERT_NO_FATAL_FAILURE(spill_middle_record(middle, chain));
  const uint32_t leaf = middle.leaf;
  auto overflow_page = pager.read_page(chain);
  ASSERT_TRUE(overflow_page);
  const std::vector<uint8_t> sound((*overflow_page)->begin(), (*overflow_page)->end());
  std::vector<uint8_t> cut = sound;
  std::fill(cut.begin(), cut.begin() + 4, 0);  // no next page: the chain ends 8,184 bytes in
  auto put_overflow = [&](const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(c->execute("BEGIN"));
    ASSERT_TRUE(c->store->pager().write_page(chain, bytes));
    ASSERT_TRUE(c->execute("COMMIT"));
  };
  auto run = [&](const char* sql) {
    auto r = c->execute(sql);
    return r ? std::string("ok") : r.error().to_string();
  };
  const std::string bad = "overflow chain from page " + std::to_string(chain) + ": collected 8184 of ";
  for (const Walk& walk : walks) {
    for (const Walk& then : walks) {
      SCOPED_TRACE(std::string(walk.sql) + (walk.indexed ? " (indexed)" : "") + ", then " + then.sql +
                   (then.indexed ? " (indexed)" : ""));
      open();  // no leaf marked
      if (walk.indexed) {
        ASSERT_EQ(run(build), "ok");
      }
      ASSERT_EQ(run(walk.sql), "ok");
      if (std::string(walk.sql).find("LIMIT 1") == std::string::npos) {
        EXPECT_TRUE(marked(middle.first));
        EXPECT_TRUE(marked(leaf));
      }
      ASSERT_EQ(run(build), "ok");
      EXPECT_TRUE(marked(leaf));
      put_overflow(cut);
      EXPECT_FALSE(marked(leaf));
      if (!then.indexed) {
        c->id_indexes.erase("t");
        c->col_indexes.erase("t");
        c->unique_keys.erase("t");
        c->ordered_indexes.erase("t");
      }
      const std::string damaged = run(then.sql);
      EXPECT_NE(damaged.find(bad), std::string::npos) << damaged;
      put_overflow(sound);
    }
  }
}

// What a statement gave and counted: its outcome (or error) and the pages
// read, full scans and cells visited.
struct Counted {
  std::string outcome;
  uint64_t reads = 0, scans = 0, cells = 0;
  bool operator==(const Counted&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Counted& k) {
  return os << k.outcome << " (reads " << k.reads << ", scans " << k.scans << ", cells " << k.cells << ")";
}
Counted counted(BackingConnection& conn, const char* sql) {
  auto& pager = conn.store->pager();
  pager.reset_read_count();
  conn.store->reset_full_scan_count();
  conn.store->reset_cells_visited_count();
  auto r = conn.execute(sql);
  return {r ? std::string("ok") : r.error().to_string(), pager.read_count(), conn.store->full_scan_count(),
          conn.store->cells_visited_count()};
}
// The same statement once the cache let every clean image go, and with
// them every mark: what a walk that trusts no mark gives and counts.
Counted counted_unmarked(BackingConnection& conn, const char* sql) {
  conn.store->pager().set_cache_budget(0);
  conn.store->pager().set_cache_budget(std::nullopt);
  return counted(conn, sql);
}

// A leaf holding a spilled record, marked with its chain, whose chain page
// then changes, each way the cache can learn of it: every walk reads and
// checks the record again, a damaged chain is reported, and each statement
// gives and counts what it does where no leaf is marked (the chain pages a
// walk passes over counted as read).
TEST_F(ScanMarks, SpilledLeafIsReadAgainWhicheverWayItsChainChanges) {
  const char* const walks[] = {
      "SELECT * FROM t",
      "SELECT id FROM t WHERE n >= 0",
      "SELECT n FROM t WHERE body = 'x' LIMIT 1",
      "SELECT kind, COUNT(*) FROM t GROUP BY kind",
      "SELECT * FROM t ORDER BY n DESC LIMIT 3",
      "UPDATE t SET n = 1 WHERE n < 0",
      "DELETE FROM t WHERE id = 'missing'",
      "SELECT n FROM t WHERE id = 'r200' OR id = 'r201'",
      "SELECT n FROM t WHERE kind = 'k2' LIMIT 2",
      // The UNIQUE-key map built, then an UPDATE that keeps every key: the
      // next REPLACE walks the table passing over marked leaves' cells.
      "INSERT OR REPLACE INTO t (id, kind, n, body) VALUES ('r7', 'k3', 7, 'b')",
      "UPDATE t SET n = 7 WHERE id = 'r7'",
  };
  ASSERT_TRUE(c->execute("PRAGMA journal_mode=WAL"));
  fill();
  MiddleLeaf middle;
  uint32_t chain = 0;
  ASSERT_NO_FATAL_FAILURE(spill_middle_record(middle, chain));
  ASSERT_TRUE(c->execute("CREATE INDEX t_kind ON t (kind)"));
  auto image = c->store->pager().read_page(chain);
  ASSERT_TRUE(image);
  const std::vector<uint8_t> sound((*image)->begin(), (*image)->end());
  std::vector<uint8_t> cut = sound;
  std::fill(cut.begin(), cut.begin() + 4, 0);  // no next page: the chain ends 8,184 bytes in
  auto put_chain = [&](const std::vector<uint8_t>& bytes, bool commit) {
    ASSERT_TRUE(c->execute("BEGIN"));
    ASSERT_TRUE(c->store->pager().write_page(chain, bytes));
    if (commit) {
      ASSERT_TRUE(c->execute("COMMIT"));
    }
  };
  auto mark_all = [&](BackingConnection& conn) {
    for (const char* sql : walks) (void)conn.execute(sql);
  };
  // Each statement run first after `step` (which ends with the connection
  // it changed), and again after the same step with every mark let go:
  // the same outcome and counts.
  auto same_as_unmarked = [&](const std::function<BackingConnection&()>& step, bool damaged) {
    for (const char* sql : walks) {
      SCOPED_TRACE(sql);
      BackingConnection& conn = step();
      if (conn.read_only && (sql[0] == 'U' || sql[0] == 'D')) continue;
      const Counted marked_walk = counted(conn, sql);
      const Counted unmarked_walk = counted_unmarked(step(), sql);
      EXPECT_EQ(marked_walk, unmarked_walk);
      if (std::string(sql).find("WHERE id") != std::string::npos) continue;  // the leaf may not be read
      EXPECT_EQ(marked_walk.outcome == "ok", !damaged) << marked_walk;
    }
  };
  struct Way {
    const char* name;
    std::function<void()> change;
    bool damaged;
  };
  const Way ways[] = {
      {"unchanged", [] {}, false},
      {"rewritten as it was", [&] { put_chain(sound, true); }, false},
      {"cut short", [&] { put_chain(cut, true); }, true},
      {"cut short, rolled back", [&] {
         put_chain(cut, false);
         ASSERT_TRUE(c->execute("ROLLBACK"));
       }, false},
      {"mended in a transaction that rolls back", [&] {
         // Marked over the mended chain, which the rollback takes back.
         put_chain(cut, true);
         put_chain(sound, false);
         mark_all(*c);
         ASSERT_TRUE(c->store->pager().read_page_marked(middle.leaf, false)->marked);
         ASSERT_TRUE(c->execute("ROLLBACK"));
       }, true},
      {"let go by the cache, damaged on disk", [&] {
         // Every other page read after the chain's, so that a cache one
         // page smaller lets only that one go; then its bytes change on
         // disk behind the store.
         auto& pager = c->store->pager();
         ASSERT_TRUE(c->execute("PRAGMA wal_checkpoint"));
         auto pages = pager.header_u32(vmn::store::HDR_PAGE_COUNT);
         ASSERT_TRUE(pages);
         ASSERT_TRUE(pager.read_page(chain));
         for (uint32_t p = 1; p <= *pages; ++p) {
           if (p != chain && pager.is_cached(p)) {
             ASSERT_TRUE(pager.read_page(p));
           }
         }
         pager.set_cache_budget(pager.cached_pages() - 1);
         pager.set_cache_budget(std::nullopt);
         ASSERT_FALSE(pager.is_cached(chain));
         ASSERT_NE(pager.cached_address(middle.leaf), nullptr);
         std::fstream f(dir.file("records.db"), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(std::streamoff{chain - 1} * vmn::store::PAGE_SIZE + 100);
         f.put('\x5a');
       }, true},
  };
  auto restore = [&] {
    open();
    put_chain(sound, true);
    ASSERT_TRUE(c->execute("PRAGMA wal_checkpoint"));
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    same_as_unmarked([&]() -> BackingConnection& {
      restore();
      mark_all(*c);
      EXPECT_TRUE(c->store->pager().read_page_marked(middle.leaf, false)->marked);
      way.change();
      if (way.damaged) {
        EXPECT_FALSE(c->store->pager().read_page_marked(middle.leaf, false)->marked);
      }
      return *c;
    }, way.damaged);
  }

  // Another connection's commit, which a reader's refresh learns of.
  std::optional<BackingConnection> reader;
  same_as_unmarked([&]() -> BackingConnection& {
    restore();
    reader.reset();
    auto opened = BackingConnection::open_read_only(dir.file("records.db"));
    EXPECT_TRUE(opened) << opened.error().to_string();
    reader.emplace(std::move(*opened));
    mark_all(*reader);
    EXPECT_TRUE(reader->store->pager().read_page_marked(middle.leaf, false)->marked);
    put_chain(cut, true);
    EXPECT_TRUE(reader->refresh_read_view());
    EXPECT_FALSE(reader->store->pager().read_page_marked(middle.leaf, false)->marked);
    return *reader;
  }, true);
}

// ORDER BY ... LIMIT through a built ordered index reads each row it keeps
// from the tree where it lies: a damaged field fails it as the whole
// record's decode does, whichever column it is in (past the table's columns
// too), and fields past the columns are not the row's.
TEST_F(ScanMarks, OrderedReadDecodesEachKeptRecordWhole) {
  const std::string read = "SELECT * FROM t ORDER BY n LIMIT 2";
  const std::string integrity = "row decode: integrity violation: record: ";
  // id 'r150', kind 'k2' and n -5 (first in n order), then the body.
  auto record = [](std::vector<uint8_t> serials, std::vector<uint8_t> body) {
    std::vector<uint8_t> r = {static_cast<uint8_t>(4 + serials.size()), 20, 16, 1};
    r.insert(r.end(), serials.begin(), serials.end());
    r.insert(r.end(), {'r', '1', '5', '0', 'k', '2', 0xfb});
    r.insert(r.end(), body.begin(), body.end());
    return r;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    std::string want;
  };
  const Case cases[] = {
      {"body not UTF-8", record({14}, {0x96}), integrity + "text column is not valid UTF-8"},
      {"body of an unknown serial type", record({10}, {}), integrity + "unknown serial type 10"},
      {"body past the record", record({0x22}, {'a'}), integrity + "text body past end"},
      {"an unknown serial type past the columns", record({13, 10}, {}), integrity + "unknown serial type 10"},
      {"a field past the columns not UTF-8", record({13, 14}, {0x96}), integrity + "text column is not valid UTF-8"},
      {"a sound field past the columns", record({15, 1}, {'b', 7}),
       "Text(\"r150\") | Text(\"k2\") | Int(-5) | Blob([98]) \nText(\"r1\") | Text(\"k1\") | Int(1) | Text(\"" +
           std::string(90, 'b') + "\") \n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open();
    ASSERT_TRUE(c->execute("DROP TABLE IF EXISTS t"));
    fill();
    ASSERT_TRUE(c->execute("CREATE INDEX t_n ON t (n)"));
    ASSERT_TRUE(c->execute(read));  // builds the ordered index
    ASSERT_TRUE(c->ordered_indexes.at("t").built);
    ASSERT_TRUE(c->execute("UPDATE t SET n = ? WHERE id = 'r150'", {Value::integer(-5)}));  // the index follows
    put_record(k.record);
    auto r = c->execute(read);
    std::string got = "error";
    if (!r) {
      got = r.error().to_string();
    } else {
      got.clear();
      for (const auto& row : r->rows) {
        for (const Value& v : row.values) got += v.debug() + " | ";
        got.resize(got.size() - 2);
        got += "\n";
      }
    }
    EXPECT_EQ(got, k.want);
  }
}

// Writers vouch for their records so that a leaf they rewrite keeps its
// mark, or DELETE's memo the leaf: only for a record the marking scan
// itself would pass.
TEST(RecordVouched, OnlyWhatAScanWouldFindSound) {
  using vmn::store::codec::encode_record;
  EXPECT_TRUE(exec::record_vouched(encode_record({Value::text("a"), Value::integer(7), Value()})));
  EXPECT_TRUE(exec::record_vouched(encode_record({})));
  const std::vector<uint8_t> bad_serial = {0x02, 0x0a};
  const std::vector<uint8_t> short_body = {0x02, 0x06, 0x01};
  const std::vector<uint8_t> not_utf8 = {0x02, 0x0e, 0xff};
  EXPECT_FALSE(exec::record_vouched(bad_serial));
  EXPECT_FALSE(exec::record_vouched(short_body));
  EXPECT_FALSE(exec::record_vouched(not_utf8));
  // A record that spills is vouched for as well: its chain is written from
  // these bytes.
  EXPECT_TRUE(exec::record_vouched(encode_record({Value::text(std::string(9000, 'a'))})));
  std::vector<uint8_t> long_not_utf8 = encode_record({Value::text(std::string(9000, 'a'))});
  long_not_utf8.back() = 0xff;
  EXPECT_FALSE(exec::record_vouched(long_not_utf8));
}

// A record laid out the usual way is read, and checked whole, in one pass
// over its header; any other goes the general way. Either way a record must
// read as the codec reads it: the same fields in the same places, a header
// error where the codec meets one, and "checked whole" exactly when the
// codec decodes every field.
TEST(RecordFields, EveryRecordReadsAsTheCodecReadsIt) {
  using vmn::store::codec::decode_record;
  using vmn::store::codec::encode_record;
  using Bytes = std::vector<uint8_t>;
  const std::string t57(57, 'a'), t58(58, 'b'), t200(200, 'c');
  const std::vector<std::vector<Value>> rows = {
      {},
      {Value()},
      {Value::integer(0), Value::integer(1), Value::integer(-1), Value::integer(127), Value::integer(-300),
       Value::integer(70000), Value::integer(int64_t{1} << 40), Value::integer(INT64_MIN)},
      {Value::real(1.5), Value::real(NAN), Value::real(-0.0)},
      {Value::text(""), Value::text("kind7"), Value::text("doc-000000001"), Value::text(t57),
       Value::text(t58), Value::text(t200)},
      {Value::text("\xc3\xa9"), Value::integer(5)},
      {Value::text(std::string("a\0b", 3))},
      {Value::blob({}), Value::blob({0xff, 0x80}), Value::blob(Bytes(100, 0xfe))},
      {Value::text("id"), Value::integer(3), Value::text("kind1"), Value::integer(int64_t{1} << 39),
       Value::real(0.25), Value::text(t200)},
  };
  std::vector<std::pair<std::string, Bytes>> cases;
  for (size_t i = 0; i < rows.size(); ++i) cases.emplace_back("row " + std::to_string(i), encode_record(rows[i]));
  // Header 08 10 01 16 06 07 83 1c, then "id" at 8, the 3 at 10, "kind1"
  // at 11, the integer at 16, the float at 24 and the long text at 32.
  const Bytes usual = encode_record(rows.back());
  ASSERT_EQ(Bytes(usual.begin(), usual.begin() + 8), (Bytes{0x08, 0x10, 0x01, 0x16, 0x06, 0x07, 0x83, 0x1c}));
  auto with = [&](std::string name, std::initializer_list<std::pair<size_t, uint8_t>> set, size_t cut = 0) {
    Bytes b = usual;
    for (auto [at, v] : set) b[at] = v;
    b.resize(b.size() - cut);
    cases.emplace_back(std::move(name), std::move(b));
  };
  for (uint8_t bad : {3, 5, 10, 11}) with("serial " + std::to_string(bad), {{2, bad}});
  with("body past the end", {}, 1);
  with("text not ASCII", {{8, 0xc3}, {9, 0xa9}});
  with("text not UTF-8", {{9, 0xff}});
  with("header size 0", {{0, 0}});
  with("header ending inside the last serial type", {{0, 7}});
  with("a two-byte serial type for an integer", {{6, 0x80}, {7, 0x06}});
  with("a two-byte serial type for a bigger text", {{7, 0x1e}});
  with("a serial type running on", {{6, 0x81}, {7, 0x9c}});
  {
    // Bytes past the last field are no field's: a serial type misread as
    // a longer one could still find its body in them.
    Bytes trailing = encode_record({Value::text("kind7"), Value::text(t58)});
    trailing.resize(trailing.size() + 9000, 'z');
    cases.emplace_back("bytes past the last field", std::move(trailing));
  }
  // One byte that is not UTF-8 at the start, inside or at the end of a text
  // of each length, and of the chunks its bytes are tested in.
  for (size_t len : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 100}) {
    cases.emplace_back("ASCII text of " + std::to_string(len), encode_record({Value::text(std::string(len, 'a'))}));
    for (size_t at : {size_t{0}, len / 2, len - 1}) {
      Bytes b = encode_record({Value::text(std::string(len, 'a'))});
      b[b.size() - len + at] = 0x80;
      cases.emplace_back("text of " + std::to_string(len) + " with 0x80 at " + std::to_string(at), std::move(b));
    }
  }
  cases.emplace_back("a record ending inside a serial type", Bytes{0x02, 0x83});
  cases.emplace_back("header past the end", Bytes{0x05, 0x01});
  cases.emplace_back("header size in two bytes", Bytes{0x80, 0x03, 0x01, 0x07});
  cases.emplace_back("a three-byte serial type", Bytes{0x04, 0x80, 0x80, 0x0e, 0x61});
  cases.emplace_back("empty", Bytes{});

  for (const auto& [name, rec] : cases) {
    SCOPED_TRACE(name);
    exec::RecordFields plain, checked, reference;
    const auto parsed = plain.parse(rec);
    const auto verdict = checked.parse_checked(rec);
    const auto decoded = decode_record(rec);
    ASSERT_EQ(static_cast<bool>(parsed), static_cast<bool>(verdict));
    if (!parsed) {
      EXPECT_FALSE(decoded);
      EXPECT_EQ(parsed.error().to_string(), verdict.error().to_string());
      continue;
    }
    EXPECT_EQ(*verdict, static_cast<bool>(decoded));
    const exec::FieldPlan whole = exec::FieldPlan::of({}, 0, nullptr, true);
    EXPECT_EQ(static_cast<bool>(plain.run(whole, nullptr)), static_cast<bool>(decoded));
    {
      // Every field decoded: the codec's values, or its error.
      std::vector<Value> out(plain.size());
      const exec::FieldPlan all =
          exec::FieldPlan::of(std::vector<bool>(plain.size(), true), plain.size(), nullptr, true);
      const auto ran = plain.run(all, &out);
      ASSERT_EQ(static_cast<bool>(ran), static_cast<bool>(decoded));
      if (ran) {
        for (size_t j = 0; j < out.size(); ++j) EXPECT_EQ(out[j].debug(), decoded->values[j].debug()) << j;
      } else {
        EXPECT_EQ(ran.error().to_string(), decoded.error().to_string());
      }
    }
    ASSERT_EQ(plain.size(), checked.size());
    if (decoded) {
      ASSERT_EQ(plain.size(), decoded->values.size());
    }
    for (size_t j = 0; j <= plain.size(); ++j) {
      int64_t serial_a = -1, serial_b = -1;
      std::span<const uint8_t> body_a, body_b;
      const bool has_a = plain.raw(j, serial_a, body_a), has_b = checked.raw(j, serial_b, body_b);
      ASSERT_EQ(has_a, has_b) << j;
      if (!has_a) continue;
      EXPECT_EQ(serial_a, serial_b) << j;
      EXPECT_EQ(body_a.data(), body_b.data()) << j;
      EXPECT_EQ(body_a.size(), body_b.size()) << j;
      if (decoded) {
        bool present = false;
        int64_t serial_c = -1;
        std::span<const uint8_t> body_c;
        // The header reader of marked leaves declines what is not plain
        // (then the record is read as here); what it finds must agree.
        if (exec::locate_field(rec, j, present, serial_c, body_c)) {
          ASSERT_TRUE(present) << j;
          EXPECT_EQ(serial_a, serial_c) << j;
          EXPECT_EQ(body_a.data(), body_c.data()) << j;
          EXPECT_EQ(body_a.size(), body_c.size()) << j;
        }
        auto value = plain.decode(j);
        ASSERT_TRUE(value) << j;
        EXPECT_EQ(value->debug(), decoded->values[j].debug()) << j;
      }
    }
  }
}

// DELETE remembers the leaf chain its full scan walked and then reads only
// the leaves that changed. A leaf the page cache dropped must be read again
// from the file, where it may now be damaged; the remembered walk must count
// the reads the whole walk would.
TEST_F(ScanMarks, DeleteReadsAgainWhatTheCacheDropped) {
  fill();
  auto& pager = c->store->pager();
  std::vector<uint64_t> reads;
  for (int round = 0; round < 3; ++round) {
    if (round == 2) {
      ASSERT_TRUE(c->execute("DELETE FROM t WHERE id = 'r20'"));  // one leaf rewritten
    }
    pager.reset_read_count();
    c->store->reset_full_scan_count();
    c->store->reset_cells_visited_count();
    auto r = c->execute("DELETE FROM t WHERE id = 'missing'");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(c->store->full_scan_count(), 1u);
    EXPECT_EQ(c->store->cells_visited_count(), 0u);
    reads.push_back(pager.read_count());
  }
  EXPECT_GT(reads[0], 4u);
  EXPECT_EQ(reads[1], reads[0]);
  EXPECT_EQ(reads[2], reads[0]);

  auto leaf = vmn::store::BTreeCursor(pager, c->table_roots.at("t")).seek(150);
  ASSERT_TRUE(leaf);
  c->store->set_cache_pages(1);
  {
    std::fstream f(dir.file("records.db"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff{leaf->leaf - 1} * vmn::store::PAGE_SIZE + 8191);
    f.put('\x5a');
  }
  c->store->set_cache_pages(std::nullopt);
  auto r = c->execute("DELETE FROM t WHERE id = 'missing'");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("checksum"), std::string::npos) << r.error().to_string();
}

// Within one transaction the chain changes under the memo: rows go, leaves
// split as rows are added at the end and in the middle, a leaf empties.
// Every DELETE must still find its row wherever it now lies.
TEST_F(ScanMarks, DeletesFollowTheChainAsItChanges) {
  fill();
  auto count = [&] {
    auto r = c->execute("SELECT COUNT(*) FROM t");
    return r ? r->rows[0].values[0] : Value::text("failed");
  };
  auto erase = [&](const std::string& id) {
    auto r = c->execute("DELETE FROM t WHERE id = ?", {Value::text(id)});
    EXPECT_TRUE(r) << id << ": " << r.error().to_string();
    return r ? r->rowcount : -1;
  };
  EXPECT_EQ(erase("missing"), 0);
  ASSERT_TRUE(c->execute("BEGIN"));
  for (const char* id : {"r150", "r151", "r1", "r300"}) EXPECT_EQ(erase(id), 1) << id;
  EXPECT_EQ(erase("r150"), 0);
  int64_t left = 296;
  EXPECT_EQ(count(), Value::integer(left));
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(c->execute("INSERT INTO t (id, kind, n, body) VALUES (?, 'k', ?, ?)",
                           {Value::text("n" + std::to_string(i)), Value::integer(i),
                            Value::text(std::string(60 + i % 50, 'n'))}));
    if (i % 40 == 39) {
      EXPECT_EQ(erase("n" + std::to_string(i - 20)), 1) << i;
    }
  }
  left += 400 - 10;
  // Every row of a middle leaf, then rows on either side of it.
  for (int i = 100; i <= 200; ++i) {
    if (i != 150 && i != 151) {
      EXPECT_EQ(erase("r" + std::to_string(i)), 1) << i;
    }
  }
  left -= 99;
  for (const char* id : {"n399", "n0", "r99", "r201", "n18", "n200"}) EXPECT_EQ(erase(id), 1) << id;
  left -= 6;
  ASSERT_TRUE(c->execute("COMMIT"));
  EXPECT_EQ(count(), Value::integer(left));
  EXPECT_EQ(erase("n200"), 0);
  EXPECT_EQ(erase("n201"), 1);
}

// A record rewritten where it lies, to the same length, after every scan
// kind marked the leaves and a DELETE remembered the chain: the cache edits
// the leaf image in place (no one else holds it), and every scan must find
// the damage, then the mended record.
TEST_F(ScanMarks, RecordRewrittenInPlaceIsCheckedAgain) {
  fill();
  expect_scans("ok", "sound");
  auto row = c->execute("SELECT id, kind, n, body FROM t WHERE id = 'r150'");
  ASSERT_TRUE(row && row->rows.size() == 1);
  const std::vector<uint8_t> sound = vmn::store::codec::encode_record(row->rows[0].values);
  // Header: its length, then the serial types of id, kind and n.
  ASSERT_EQ(sound[3], 2) << "n is not a 2-byte integer";
  std::vector<uint8_t> damaged = sound;
  damaged[3] = 10;
  put_record(damaged);
  expect_scans(kBad, "damaged in place");
  put_record(sound);
  expect_scans("ok", "mended in place");
}

}  // namespace
}  // namespace vmn::engine
