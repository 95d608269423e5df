// Index snapshots between connections of one store in one process: what an
// export holds (nothing inside a transaction; maps shared, ordered maps
// copied), which entries an adoption takes and which it skips, and that
// neither side sees the other's later writes.
#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <thread>

#include "vmn/engine/catalog/meta.hpp"
#include "writer_fixture.hpp"

namespace vmn::engine::testing {
namespace {

using Pairs = std::vector<BuiltIndexPair>;

// Every test starts from writer_, a read-write connection on the fixture's file with table t
// filled. No in-memory index is built yet, which the first test and the writer-adopts test rely
// on.
class IndexSnapshots : public WriterFixture {
 protected:
  void SetUp() override {
    writer_ = open_rw();
    fill(*writer_);
  }

  // Table t: ids r1..r20, a = i % 4, c = 100 - i; column b is not indexed.
  static void fill(BackingConnection& c) {
    run(c, "PRAGMA journal_mode=WAL");
    run(c, "CREATE TABLE t (id TEXT, a INTEGER, b TEXT, c INTEGER)");
    run(c, "CREATE INDEX t_a ON t (a)");
    run(c, "CREATE INDEX t_c ON t (c)");
    run(c, "CREATE TABLE plain (x INTEGER)");
    // Worked values: r5 has a = 1 and c = 95, and r20 has a = 0 and c = 80. So the a = 1 rows are
    // r1, r5, r9, r13 and r17, and the lowest c values belong to r20, r19 and r18.
    for (int i = 1; i <= 20; ++i)
      run(c, "INSERT INTO t (id, a, b, c) VALUES (?, ?, 'x', ?)",
          {Value::text("r" + std::to_string(i)), Value::integer(i % 4), Value::integer(100 - i)});
  }

  // Builds all three of t's indexes the way statements do.
  static void build_all(BackingConnection& c) {
    // Equality on a builds the column index. Test 1 shows that index lists both a and c, from t_a
    // and t_c.
    run(c, "SELECT id FROM t WHERE a = 1");
    // A lookup by id builds the id index.
    run(c, "SELECT id FROM t WHERE id = 'r3' LIMIT 1");
    // ORDER BY c builds the ordered index on c.
    run(c, "SELECT id FROM t ORDER BY c LIMIT 2");
  }
  // Any kind other than "columns" or "ids" falls through to the ordered indexes. A table with no
  // record counts as not built.
  static bool built(const BackingConnection& c, const char* kind, const std::string& table = "t") {
    auto find = [&](const auto& map) {
      auto it = map.find(table);
      return it != map.end() && it->second.built;
    };
    if (std::string_view(kind) == "columns") return find(c.col_indexes);
    if (std::string_view(kind) == "ids") return find(c.id_indexes);
    return find(c.ordered_indexes);
  }
  // Takes the first column of each row as text. The queries passed in must select a text column
  // first.
  static std::vector<std::string> texts(const ExecResult& r) {
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(std::string(row.values[0].as_text()));
    return out;
  }
  // ORDER BY id sorts as text, so a fresh table gives r1, r13, r17, r5, r9.
  static std::vector<std::string> ids_with_a1(BackingConnection& c) {
    return texts(run(c, "SELECT id FROM t WHERE a = 1 ORDER BY id"));
  }
  // On a fresh table this gives r20, r19, r18, the rows with c = 80, 81 and 82.
  static std::vector<std::string> lowest_c(BackingConnection& c) {
    return texts(run(c, "SELECT id FROM t ORDER BY c LIMIT 3"));
  }
  // Returns the value as a decimal string so it compares like the other helpers. It is "1" for the
  // filled table, since 5 % 4 = 1.
  static std::vector<std::string> a_of_r5(BackingConnection& c) {
    std::vector<std::string> out;
    for (const auto& row : run(c, "SELECT a FROM t WHERE id = 'r5' LIMIT 1").rows)
      out.push_back(std::to_string(row.values[0].as_int()));
    return out;
  }
  // Returns the first entry for the table, or nullptr when the export has none.
  static const BuiltIndexPair* entry(const Pairs& pairs, const std::string& table = "t") {
    for (const auto& p : pairs)
      if (p.table == table) return &p;
    return nullptr;
  }

};

TEST_F(IndexSnapshots, AnExportSharesTheMapsAndCopiesTheOrderedIndex) {
  EXPECT_TRUE(writer_->export_built_indexes().empty());  // nothing built yet
  build_all(*writer_);
  // Builds whatever a lookup on plain builds. The size check below shows plain still contributes
  // no entry.
  run(*writer_, "SELECT x FROM plain WHERE x = 1");

  Pairs pairs = writer_->export_built_indexes();
  ASSERT_EQ(pairs.size(), 1u);  // plain has no in-memory index columns
  const BuiltIndexPair& p = pairs[0];
  EXPECT_EQ(p.table, "t");
  // The entry carries the table's generation as the store's metadata reports it. Adoption compares
  // this against its own view.
  EXPECT_EQ(p.generation, *meta::colgen(writer_->meta_cache, *writer_->store, "t"));
  EXPECT_EQ(p.columns.columns, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(p.columns.built);
  // Column and id maps are the same objects as the exporter's, compared by pointer, not copies.
  EXPECT_EQ(p.columns.map, writer_->col_indexes.at("t").map);
  EXPECT_TRUE(p.ids.built);
  EXPECT_EQ(p.ids.map, writer_->id_indexes.at("t").map);
  const OrderedIndex& own = writer_->ordered_indexes.at("t");
  EXPECT_EQ(p.ordered.column, "c");
  EXPECT_TRUE(p.ordered.built);
  // The ordered index is checked by size only, since its map is a copy rather than shared.
  EXPECT_EQ(p.ordered.map->size(), own.map->size());
  EXPECT_NE(&p.ordered.map, &own.map);
  // A retired list may be absent or present, but it must not carry anything into the snapshot.
  EXPECT_TRUE(!p.ordered.retired || p.ordered.retired->empty());
}

TEST_F(IndexSnapshots, AnExporterWithoutIdOrOrderedIndexExportsUnbuiltOnes) {
  run(*writer_, "SELECT id FROM t WHERE a = 1");
  Pairs pairs = writer_->export_built_indexes();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_FALSE(pairs[0].ids.built);
  EXPECT_FALSE(pairs[0].ordered.built);
  // With no ordered index built, the entry names no column.
  EXPECT_EQ(pairs[0].ordered.column, "");

  auto reader = open_ro();
  reader.adopt_built_indexes(pairs);
  EXPECT_TRUE(built(reader, "columns"));
  // Unbuilt id and ordered entries leave no record at all on the adopter, not even an unbuilt one.
  EXPECT_FALSE(reader.id_indexes.contains("t"));
  EXPECT_FALSE(reader.ordered_indexes.contains("t"));
  EXPECT_EQ(ids_with_a1(reader), (std::vector<std::string>{"r1", "r13", "r17", "r5", "r9"}));
}

TEST_F(IndexSnapshots, NothingIsExportedInsideATransaction) {
  build_all(*writer_);
  run(*writer_, "BEGIN");
  // An export taken between BEGIN and COMMIT is empty even though all three indexes are built.
  EXPECT_TRUE(writer_->export_built_indexes().empty());
  run(*writer_, "COMMIT");
  EXPECT_NE(entry(writer_->export_built_indexes()), nullptr);
}

TEST_F(IndexSnapshots, AnAdopterAnswersFromTheAdoptedIndexesWithoutAScan) {
  build_all(*writer_);
  Pairs pairs = writer_->export_built_indexes();
  auto reader = open_ro();
  reader.adopt_built_indexes(pairs);
  EXPECT_TRUE(built(reader, "columns"));
  EXPECT_TRUE(built(reader, "ids"));
  EXPECT_TRUE(built(reader, "ordered"));
  // The adopter now holds the very column map the writer holds.
  EXPECT_EQ(reader.col_indexes.at("t").map, writer_->col_indexes.at("t").map);

  // The same answers as a connection that reads the table every time.
  auto scanner = open_ro({.scans_only = true});
  // The counters are zeroed only now, so opening and adopting are not counted. Zero scans and zero
  // visited cells then mean every answer came from the adopted indexes.
  reader.store->reset_full_scan_count();
  reader.store->reset_cells_visited_count();
  EXPECT_EQ(ids_with_a1(reader), ids_with_a1(scanner));
  EXPECT_EQ(lowest_c(reader), lowest_c(scanner));
  EXPECT_EQ(a_of_r5(reader), a_of_r5(scanner));
  EXPECT_EQ(reader.store->full_scan_count(), 0u);
  EXPECT_EQ(reader.store->cells_visited_count(), 0u);
}

// Which record an adopter holds for t after an adoption: the entry's, the
// one it had itself, or none built.
enum class Holds { Entry, Own, None };
// Lets gtest print a mismatching Holds as words in failure messages.
std::ostream& operator<<(std::ostream& os, Holds h) {
  return os << (h == Holds::Entry ? "the entry's" : h == Holds::Own ? "its own" : "none built");
}

// One adoption scenario. The two hooks run at fixed points of the loop below, and the three fields
// give the expected outcome per index kind.
struct AdoptCase {
  const char* name;
  // Runs after the export, before the adopter opens; may replace the pairs.
  std::function<void(BackingConnection& writer, Pairs& pairs)> after_export;
  // Runs on the freshly opened adopter before it adopts.
  std::function<void(BackingConnection& reader)> before_adopt;
  Holds columns, ids, ordered;
};

TEST_F(IndexSnapshots, AdoptionTakesOnlyEntriesThatDescribeItsOwnRows) {
  // A do-nothing hook that fits both hook signatures.
  auto nothing = [](auto&...) {};
  const AdoptCase cases[] = {
      {"all fit", nothing, nothing, Holds::Entry, Holds::Entry, Holds::Entry},
      {"columns listed in another order", [](BackingConnection&, Pairs& p) {
         // Order of the column list does not matter: the reversed list {"c", "a"} still matches
         // the adopter's columns.
         std::ranges::reverse(p[0].columns.columns);
       }, nothing, Holds::Entry, Holds::Entry, Holds::Entry},
      {"adopter built its column index: nothing of the entry is taken", nothing,
       [](BackingConnection& r) { run(r, "SELECT id FROM t WHERE a = 2"); },
       Holds::Own, Holds::None, Holds::None},
      {"adopter built id and ordered indexes: only the column index is taken", nothing,
       [](BackingConnection& r) {
         // Builds the adopter's own id index.
         run(r, "SELECT id FROM t WHERE id = 'r4' LIMIT 1");
         // Builds an ordered index on a, not c. The holds check below can therefore tell the
         // adopter's own ordered index from the entry's by its column.
         run(r, "SELECT id FROM t ORDER BY a LIMIT 1");
       },
       Holds::Entry, Holds::Own, Holds::Own},
      {"a write committed after the export", [](BackingConnection& w, Pairs&) {
         // Any committed change after the export makes every part of the entry unusable: insert,
         // delete, or the new index below.
         run(w, "INSERT INTO t (id, a, b, c) VALUES ('r21', 1, 'y', 5)");
       }, nothing, Holds::None, Holds::None, Holds::None},
      {"a row deleted after the export", [](BackingConnection& w, Pairs&) {
         run(w, "DELETE FROM t WHERE id = 'r5'");
       }, nothing, Holds::None, Holds::None, Holds::None},
      {"an index on another column declared after the export", [](BackingConnection& w, Pairs&) {
         run(w, "CREATE INDEX t_b ON t (b)");
       }, nothing, Holds::None, Holds::None, Holds::None},
      {"the entry names a table without in-memory index columns", [](BackingConnection&, Pairs& p) {
         // A mismatched table name is enough to reject the entry; plain has no in-memory index
         // columns, and "gone" does not exist at all.
         p[0].table = "plain";
       }, nothing, Holds::None, Holds::None, Holds::None},
      {"the entry names an unknown table", [](BackingConnection&, Pairs& p) { p[0].table = "gone"; },
       nothing, Holds::None, Holds::None, Holds::None},
      {"the entry comes from another store file at the same generation",
       [](BackingConnection&, Pairs& p) {
         // A second file filled and built identically reaches the same generation. Its entry must
         // still be refused, so a generation match alone does not decide adoption.
         TempDir other;
         auto w = open_rw(other.file("records.db"));
         fill(w);
         build_all(w);
         p = w.export_built_indexes();
       },
       nothing, Holds::None, Holds::None, Holds::None},
  };
  // Each case gets a fresh directory, writer and reader, so no case sees another's indexes or
  // writes.
  for (const AdoptCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("records.db");
    auto writer = open_rw(path);
    fill(writer);
    build_all(writer);
    Pairs pairs = writer.export_built_indexes();
    ASSERT_EQ(pairs.size(), 1u);
    c.after_export(writer, pairs);
    // adopt_built_indexes is handed a mutable Pairs, so the entry is copied first. The checks
    // below then compare against what was exported, not whatever adoption leaves in pairs.
    const BuiltIndexPair exported = pairs[0];

    // Opens on this case's own file rather than the fixture's.
    auto open_reader = [&](const ConnectionOptions& options = {}) {
      auto r = BackingConnection::open_read_only(path, options);
      EXPECT_TRUE(r);
      return std::move(*r);
    };
    auto reader = open_reader();
    c.before_adopt(reader);
    // Captures what the adopter held before adopting. nullptr or "" stands for nothing held, so it
    // can only match when the kind is built and equal.
    const auto own_columns = reader.col_indexes.contains("t") ? reader.col_indexes.at("t").map : nullptr;
    const auto own_ids = reader.id_indexes.contains("t") ? reader.id_indexes.at("t").map : nullptr;
    const std::string own_ordered =
        reader.ordered_indexes.contains("t") ? reader.ordered_indexes.at("t").column : "";
    reader.adopt_built_indexes(pairs);

    // Not built yields None. Otherwise the held value is matched first against the entry's, then
    // against the adopter's previous one. A built value matching neither also reports None.
    auto holds = [&](const char* kind, auto&& held_map, auto entry_map, auto own_map) {
      if (!built(reader, kind)) return Holds::None;
      if (held_map() == entry_map) return Holds::Entry;
      if (held_map() == own_map) return Holds::Own;
      return Holds::None;
    };
    EXPECT_EQ(holds("columns", [&] { return reader.col_indexes.at("t").map; }, exported.columns.map, own_columns),
              c.columns);
    EXPECT_EQ(holds("ids", [&] { return reader.id_indexes.at("t").map; }, exported.ids.map, own_ids), c.ids);
    // Ordered indexes are matched by column name, because an export copies the ordered map and a
    // pointer would never match. For example, entry "c" against own "a".
    EXPECT_EQ(holds("ordered", [&] { return reader.ordered_indexes.at("t").column; }, exported.ordered.column,
                    own_ordered),
              c.ordered);

    // Whatever was taken answers as the table does.
    auto scanner = open_reader({.scans_only = true});
    EXPECT_EQ(ids_with_a1(reader), ids_with_a1(scanner));
    EXPECT_EQ(lowest_c(reader), lowest_c(scanner));
    EXPECT_EQ(a_of_r5(reader), a_of_r5(scanner));
  }
}

TEST_F(IndexSnapshots, OneSnapshotServesManyAdoptions) {
  build_all(*writer_);
  const Pairs pairs = writer_->export_built_indexes();
  auto first = open_ro();
  auto second = open_ro();
  // first adopts twice, so adopting over an already adopted entry must still leave it built and
  // correct.
  for (auto* reader : {&first, &second, &first}) {
    // Each adoption gets its own copy, since the call takes a mutable Pairs and pairs must stay
    // intact for the next round.
    Pairs copy = pairs;
    reader->adopt_built_indexes(copy);
    EXPECT_TRUE(built(*reader, "columns"));
    EXPECT_EQ(ids_with_a1(*reader), (std::vector<std::string>{"r1", "r13", "r17", "r5", "r9"}));
  }
  // Both readers end up on the single map the snapshot shares.
  EXPECT_EQ(first.col_indexes.at("t").map, second.col_indexes.at("t").map);
}

TEST_F(IndexSnapshots, AfterAdoptionNeitherSideSeesTheOthersWrites) {
  // A reader builds and exports; the writer, which built nothing, adopts,
  // so both directions of a write can be watched: the writer's writes must
  // not reach the reader or the snapshot, and the reader's maps stay as
  // exported.
  auto reader = open_ro();
  build_all(reader);
  const Pairs snapshot = reader.export_built_indexes();
  ASSERT_EQ(snapshot.size(), 1u);
  // Deep copies of the contents, kept to prove later that the shared maps were never changed.
  const ColumnIndexMap columns_before = *snapshot[0].columns.map;
  const IdIndexMap ids_before = *snapshot[0].ids.map;

  // The writer is adopting into empty slots, not over indexes of its own.
  ASSERT_FALSE(built(*writer_, "columns"));
  Pairs copy = snapshot;
  writer_->adopt_built_indexes(copy);
  ASSERT_TRUE(built(*writer_, "columns"));
  ASSERT_EQ(writer_->col_indexes.at("t").map, snapshot[0].columns.map);

  const auto before_ids = ids_with_a1(reader);
  const auto before_lowest = lowest_c(reader);
  // r21 joins a = 1 with the lowest c.
  run(*writer_, "INSERT INTO t (id, a, b, c) VALUES ('r21', 1, 'y', 1)");
  run(*writer_, "DELETE FROM t WHERE id = 'r5'");
  // r6 takes the name r5 and a = 1.
  run(*writer_, "UPDATE t SET id = 'r5', a = 1 WHERE id = 'r6'");
  // c = 0 makes r9 the lowest.
  run(*writer_, "UPDATE t SET c = 0 WHERE id = 'r9'");

  // r21 and the renamed r5 enter the a = 1 list, and the text order puts r21 before r5.
  EXPECT_EQ(ids_with_a1(*writer_), (std::vector<std::string>{"r1", "r13", "r17", "r21", "r5", "r9"}));
  // c values 0, 1, 80.
  EXPECT_EQ(lowest_c(*writer_), (std::vector<std::string>{"r9", "r21", "r20"}));
  EXPECT_EQ(a_of_r5(*writer_), (std::vector<std::string>{"1"}));
  // The writer's first write moved it onto a map of its own, leaving the shared one untouched.
  EXPECT_NE(writer_->col_indexes.at("t").map, snapshot[0].columns.map);

  // The reader keeps its snapshot of the file and of the maps.
  EXPECT_EQ(ids_with_a1(reader), before_ids);
  EXPECT_EQ(lowest_c(reader), before_lowest);
  // Both the original r5 and the renamed r6 have a = 1. This check holds whichever row the reader
  // sees; the two checks above do the distinguishing.
  EXPECT_EQ(a_of_r5(reader), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(*snapshot[0].columns.map == columns_before);
  EXPECT_TRUE(*snapshot[0].ids.map == ids_before);
  EXPECT_EQ(reader.col_indexes.at("t").map, snapshot[0].columns.map);
}

TEST_F(IndexSnapshots, AnExportersLaterWritesDoNotReachTheSnapshot) {
  build_all(*writer_);
  const Pairs snapshot = writer_->export_built_indexes();
  const ColumnIndexMap columns_before = *snapshot[0].columns.map;
  const IdIndexMap ids_before = *snapshot[0].ids.map;
  // The ordered map is a copy, so only its size is recorded.
  const size_t ordered_before = snapshot[0].ordered.map->size();

  run(*writer_, "INSERT INTO t (id, a, b, c) VALUES ('r21', 1, 'y', 1)");
  run(*writer_, "UPDATE t SET id = 'q2' WHERE id = 'r2'");
  // Removes r3, r7, r11, r15 and r19. The a = 1 list is affected only by the new r21; q2 had a =
  // 2.
  run(*writer_, "DELETE FROM t WHERE a = 3");
  EXPECT_EQ(ids_with_a1(*writer_), (std::vector<std::string>{"r1", "r13", "r17", "r21", "r5", "r9"}));

  EXPECT_TRUE(*snapshot[0].columns.map == columns_before);
  EXPECT_TRUE(*snapshot[0].ids.map == ids_before);
  EXPECT_EQ(snapshot[0].ordered.map->size(), ordered_before);
}

TEST_F(IndexSnapshots, ReadersAdoptOneSnapshotOnTheirThreadsWhileTheExporterWrites) {
  // The snapshot, the readers and the writer hold the same maps; the
  // writer's private copies and the readers' dropped references race on the
  // reference counts only (ThreadSanitizer and AddressSanitizer watch).
  build_all(*writer_);
  const Pairs snapshot = writer_->export_built_indexes();
  const ColumnIndexMap columns_before = *snapshot[0].columns.map;
  constexpr int kReaders = 4;
  std::vector<BackingConnection> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(open_ro());
  auto scanner = open_ro({.scans_only = true});
  // The expected answers are taken before any thread starts or the writer writes, so they describe
  // the table as exported.
  const auto want_ids = ids_with_a1(scanner), want_lowest = lowest_c(scanner), want_r5 = a_of_r5(scanner);

  // compared counts rounds where all three statements succeeded; mismatches counts rounds among
  // those that disagreed.
  std::atomic<int> mismatches{0}, compared{0}, adopted{0};
  std::atomic<bool> start{false};
  std::vector<std::thread> threads;
  for (auto& reader : readers) {
    threads.emplace_back([&, r = &reader] {
      while (!start.load()) std::this_thread::yield();
      // Each thread adopts its own copy of the const snapshot.
      Pairs copy = snapshot;
      r->adopt_built_indexes(copy);
      // Drops this thread's copy right away, so the maps are held only by the snapshot, the
      // readers and the writer.
      copy.clear();
      if (built(*r, "columns") && built(*r, "ids") && built(*r, "ordered")) adopted.fetch_add(1);
      for (int round = 0; round < 20; ++round) {
        auto ids = r->execute("SELECT id FROM t WHERE a = 1 ORDER BY id");
        auto low = r->execute("SELECT id FROM t ORDER BY c LIMIT 3");
        auto r5 = r->execute("SELECT a FROM t WHERE id = 'r5' LIMIT 1");
        // A failed round is skipped without counting as compared. The check below requires at
        // least one round to have compared.
        if (!ids || !low || !r5) continue;  // a checkpoint may fence the snapshot
        compared.fetch_add(1);
        std::vector<std::string> got_r5;
        for (const auto& row : r5->rows) got_r5.push_back(std::to_string(row.values[0].as_int()));
        if (texts(*ids) != want_ids || texts(*low) != want_lowest || got_r5 != want_r5)
          mismatches.fetch_add(1);
      }
    });
  }
  start = true;
  // Every w row has a = 1 and c = -i, and every update sets a = 1 on r2 through r19. Any of these
  // reaching a reader would change its answers.
  for (int i = 0; i < 30; ++i) {
    run(*writer_, "INSERT INTO t (id, a, b, c) VALUES (?, 1, 'w', ?)",
        {Value::text("w" + std::to_string(i)), Value::integer(-i)});
    run(*writer_, "UPDATE t SET a = 1 WHERE id = ?", {Value::text("r" + std::to_string(2 + i % 18))});
  }
  for (auto& t : threads) t.join();
  // All four readers must have taken every part of the snapshot.
  EXPECT_EQ(adopted.load(), kReaders);
  EXPECT_GT(compared.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  // After all threads and writes, the snapshot's column map still equals its contents at export.
  EXPECT_TRUE(*snapshot[0].columns.map == columns_before);
}

}  // namespace
}  // namespace vmn::engine::testing
