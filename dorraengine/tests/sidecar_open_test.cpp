// What a connection takes over at open from the indexes persisted beside its
// store: only from a file that names the store's own identity and carries a
// matching checksum, only entries that still describe their table (index
// columns, write generation, committed row count), never an id index that
// cannot tell repeated ids; one decode per unchanged file; and nothing that
// fails or hangs the open. Also: how a store gets its identity.
//
// Most rules are exercised on decoded records entered in the process-wide
// cache under the stamp of a stand-in file, so each case states its record
// directly; the last cases write and damage the file itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "script_harness.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/index/index.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/conn/registries.hpp"
#include "vmn/engine/conn/sidecar.hpp"

namespace vmn::engine::testing {
namespace {

using conn::RegistryId;

class SidecarOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    conn::test_reset_registries();
    path_ = dir_.file("records.db");
    sidecar_ = conn::sidecar_path(path_);
    auto w = BackingConnection::open(path_);
    ASSERT_TRUE(w) << w.error().to_string();
    writer_.emplace(std::move(*w));
    fill(*writer_, "", 0);
  }
  void TearDown() override { conn::test_reset_registries(); }

  // Tables t (index on a) and u (indexes on k and m) with 20 and 10 rows;
  // `mark` and `shift` make other rows by the same statements.
  static void fill(BackingConnection& c, const std::string& mark, int shift) {
    run(c, "CREATE TABLE t (id TEXT, a INTEGER, b TEXT)");
    run(c, "CREATE INDEX t_a ON t (a)");
    run(c, "CREATE TABLE u (id TEXT, k INTEGER, m TEXT)");
    run(c, "CREATE INDEX u_k ON u (k)");
    run(c, "CREATE INDEX u_m ON u (m)");
    for (int i = 1; i <= 20; ++i)
      run(c, "INSERT INTO t (id, a, b) VALUES (?, ?, ?)",
          {Value::text(mark + "r" + std::to_string(i)), Value::integer(i % 4 + shift), Value::text(mark + "x")});
    for (int i = 1; i <= 10; ++i)
      run(c, "INSERT INTO u (id, k, m) VALUES (?, ?, ?)",
          {Value::text(mark + "u" + std::to_string(i)), Value::integer(i % 3 + shift),
           Value::text(mark + (i % 2 ? "odd" : "even"))});
  }

  static ExecResult run(BackingConnection& c, const std::string& sql, std::vector<Value> params = {}) {
    auto r = c.execute(sql, std::move(params));
    EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
    return r ? std::move(*r) : ExecResult::empty();
  }

  // The writer's indexes as a persisting connection records them: each
  // table's column and id index built, its ordered index when built.
  PersistedColIndexes persisted(std::initializer_list<const char*> tables = {"t", "u"}) {
    run(*writer_, "SELECT MIN(a) FROM t");  // builds t's ordered index
    PersistedColIndexes out;
    out.format_version = 3;
    out.store_id = writer_->meta_cache.store_id;
    out.epoch = writer_->meta_cache.epoch;
    out.checksummed = true;  // as a decode of the sealed file gives it
    for (const std::string table : tables) {
      EXPECT_TRUE(writer_->ensure_built(table));
      PersistedTableIndex e;
      e.table = table;
      e.columns = conn::memory_index_columns(writer_->catalog, table);
      e.generation = *meta::colgen(writer_->meta_cache, *writer_->store, table);
      e.row_count = *writer_->store->tree_row_count(writer_->store->tree(writer_->table_roots.at(table)));
      e.index = writer_->col_indexes.at(table);
      e.id_index = writer_->id_indexes.at(table);
      if (auto* o = writer_->ordered_index_if_any(table); o && o->built) {
        e.ordered_index.column = o->column;
        e.ordered_index.map = o->map;
        e.ordered_index.built = true;
      }
      out.tables.push_back(std::move(e));
    }
    return out;
  }

  // A stand-in sidecar file, and `records` cached as its decode.
  void plant(PersistedColIndexes records) {
    { std::ofstream(sidecar_) << "stand-in"; }
    conn::cache_sidecar(sidecar_, CachedSidecar{std::make_shared<const PersistedColIndexes>(std::move(records)),
                                                stamp_of(sidecar_)});
  }
  void write_file(const std::vector<uint8_t>& bytes) {
    std::filesystem::remove_all(sidecar_);
    std::ofstream f(sidecar_, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static SidecarStamp stamp_of(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return SidecarStamp{static_cast<uint64_t>(st.st_size),
                        st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                        static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }

  // The store as one made before meta rows of `kind` existed.
  void remove_meta_rows(const char* kind) {
    auto c = reopen();
    auto rows = c.store->tree(kMetaRoot).full_scan();
    ASSERT_TRUE(rows);
    ASSERT_TRUE(c.store->begin_write());
    for (const auto& e : *rows) {
      auto values = meta::decode_row(e.value);
      ASSERT_TRUE(values);
      if ((*values)[0] == Value::text(kind)) {
        ASSERT_TRUE(c.store->tree(kMetaRoot).remove(e.key));
      }
    }
    ASSERT_TRUE(c.store->commit());
  }

  BackingConnection reopen(bool read_only = false) {
    writer_.reset();  // lets go of the store's lock
    auto c = read_only ? BackingConnection::open_read_only(path_) : BackingConnection::open(path_);
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
  }

  static bool col_ready(const BackingConnection& c, const std::string& table) {
    auto it = c.col_indexes.find(table);
    return it != c.col_indexes.end() && it->second.built;
  }
  static bool id_ready(const BackingConnection& c, const std::string& table) {
    auto it = c.id_indexes.find(table);
    return it != c.id_indexes.end() && it->second.built;
  }
  static bool ordered_ready(const BackingConnection& c, const std::string& table) {
    auto it = c.ordered_indexes.find(table);
    return it != c.ordered_indexes.end() && it->second.built;
  }
  static bool nothing_adopted(const BackingConnection& c) {
    return c.col_indexes.empty() && c.id_indexes.empty() && c.ordered_indexes.empty();
  }

  // Answers that go through every index a table has (and those of `more`).
  static std::vector<std::string> answers(BackingConnection& c, std::initializer_list<const char*> more = {}) {
    std::vector<const char*> queries = {"SELECT id FROM t WHERE a = 1 ORDER BY id", "SELECT b FROM t WHERE id = 'r7'",
                                        "SELECT id FROM u WHERE k = 2 ORDER BY id",
                                        "SELECT id FROM u WHERE m = 'odd' ORDER BY id", "SELECT MIN(a) FROM t",
                                        "SELECT MAX(a) FROM t"};
    queries.insert(queries.end(), more);
    std::vector<std::string> out;
    for (const char* sql : queries) {
      std::string line = std::string(sql) + ":";
      for (auto& row : run(c, sql).rows)
        for (auto& v : row.values) line += " " + v.debug();
      out.push_back(line);
    }
    return out;
  }

  TempDir dir_;
  std::string path_;
  std::string sidecar_;
  std::optional<BackingConnection> writer_;
};

TEST_F(SidecarOpen, AMatchingFileGivesEveryIndexAndTheSameAnswersWithoutAScan) {
  const auto want = answers(*writer_);
  auto records = persisted();
  std::swap(records.tables[1].columns[0], records.tables[1].columns[1]);  // order is no matter
  plant(records);
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    auto c = reopen(read_only);
    EXPECT_TRUE(col_ready(c, "t") && id_ready(c, "t") && ordered_ready(c, "t"));
    EXPECT_TRUE(col_ready(c, "u") && id_ready(c, "u"));
    EXPECT_FALSE(c.ordered_indexes.contains("u"));
    c.store->reset_full_scan_count();
    EXPECT_EQ(answers(c), want);
    EXPECT_EQ(c.store->full_scan_count(), 0u);
  }
}

TEST_F(SidecarOpen, EachStaleOrForeignEntryIsSkippedAlone) {
  struct Case {
    const char* name;
    std::function<void(PersistedColIndexes&)> change;  // applied to the record
    bool col, id, ordered;                             // what t gets
    bool u_adopted;
  };
  auto t = [](PersistedColIndexes& r) -> PersistedTableIndex& { return r.tables[0]; };
  const Case cases[] = {
      {"matching", [](PersistedColIndexes&) {}, true, true, true, true},
      {"generation moved on", [&](auto& r) { t(r).generation += 1; }, false, false, false, true},
      {"row count differs", [&](auto& r) { t(r).row_count -= 1; }, false, false, false, true},
      {"more index columns", [&](auto& r) { t(r).columns.push_back("b"); }, false, false, false, true},
      {"columns in other case", [&](auto& r) { t(r).columns = {"A"}; }, false, false, false, true},
      {"table unknown", [&](auto& r) { t(r).table = "ghost"; }, false, false, false, true},
      {"id index not built", [&](auto& r) { t(r).id_index = IdIndex{}; }, true, false, true, true},
      {"ordered index not built", [&](auto& r) { t(r).ordered_index = OrderedIndex{}; }, true, true, false, true},
      {"another version", [](auto& r) { r.format_version = 2; }, false, false, false, false},
      {"another store's file", [](auto& r) { r.store_id[0] = r.store_id[0] == 'a' ? 'b' : 'a'; }, false, false,
       false, false},
      {"a file naming no store", [](auto& r) { r.store_id.clear(); }, false, false, false, false},
      {"a file without a checksum", [](auto& r) { r.checksummed = false; }, false, false, false, false},
      // A copy of the store, or a backup put in its place, that took as
      // many writes: the stamps match, the history does not.
      {"another history's file", [](auto& r) { r.epoch[0] = r.epoch[0] == 'a' ? 'b' : 'a'; }, false, false,
       false, false},
      {"a file naming no history", [](auto& r) { r.epoch.clear(); }, false, false, false, false},
      // Ordered reads pass over a row they do not find, and would leave out
      // the row it stands in for: the file is ignored whole.
      {"an ordered row the table lacks",
       [&](auto& r) {
         OrderedIndexMap& m = t(r).ordered_index.make_private();
         std::vector<int64_t> keys = m.begin()->second.to_vector();
         keys.back() = 999;  // still ascending; no such row
         RowList rows;
         for (int64_t row : keys) rows.push_back(row);
         m.insert_or_assign(m.begin()->first, std::move(rows));
       },
       false, false, false, false},
  };
  auto base = persisted();
  const auto want = answers(*writer_);
  writer_.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn::test_reset_registries();
    auto records = base;
    c.change(records);
    plant(records);
    auto conn = reopen();
    EXPECT_EQ(col_ready(conn, "t"), c.col);
    EXPECT_EQ(id_ready(conn, "t"), c.id);
    EXPECT_EQ(ordered_ready(conn, "t"), c.ordered);
    EXPECT_EQ(col_ready(conn, "u"), c.u_adopted);
    EXPECT_FALSE(conn.col_indexes.contains("ghost"));
    EXPECT_EQ(answers(conn), want);
  }
}

TEST_F(SidecarOpen, AnUnbuiltColumnIndexIsAdoptedUnbuiltAndBuiltOnFirstUse) {
  auto records = persisted();
  records.tables[0].index = ColumnIndex::make({"a"});
  plant(records);
  auto c = reopen();
  ASSERT_TRUE(c.col_indexes.contains("t"));
  EXPECT_FALSE(col_ready(c, "t"));
  EXPECT_EQ(run(c, "SELECT id FROM t WHERE a = 1").rows.size(), 5u);
  EXPECT_TRUE(col_ready(c, "t"));
}

TEST_F(SidecarOpen, RepeatedIdsAreNotAnsweredFromTheFile) {
  // Two rows share an id: the file keeps one row for it and cannot say so.
  run(*writer_, "INSERT INTO t (id, a, b) VALUES ('r7', 9, 'second')");
  const auto want = run(*writer_, "SELECT b FROM t WHERE id = 'r7' LIMIT 5").rows.size();
  ASSERT_EQ(want, 2u);
  plant(persisted());
  auto c = reopen();
  EXPECT_TRUE(col_ready(c, "t"));
  EXPECT_FALSE(id_ready(c, "t"));
  EXPECT_TRUE(id_ready(c, "u"));
  EXPECT_EQ(run(c, "SELECT b FROM t WHERE id = 'r7' LIMIT 5").rows.size(), want);
}

TEST_F(SidecarOpen, AdoptedMapsAreSharedUntilTheAdopterWrites) {
  auto records = persisted();
  plant(records);
  writer_.reset();
  auto first = BackingConnection::open_read_only(path_);
  auto second = BackingConnection::open_read_only(path_);
  ASSERT_TRUE(first && second);
  auto cached = conn::cached_sidecar(sidecar_);
  ASSERT_TRUE(cached);
  const auto& held = cached->records->tables[0];
  EXPECT_EQ(first->col_indexes.at("t").map, held.index.map);
  EXPECT_EQ(second->col_indexes.at("t").map, held.index.map);
  EXPECT_EQ(second->id_indexes.at("t").map, held.id_index.map);

  const size_t entries = held.index.map->size();
  auto c = reopen();
  run(c, "INSERT INTO t (id, a, b) VALUES ('r21', 77, 'x')");
  EXPECT_EQ(run(c, "SELECT id FROM t WHERE a = 77").rows.size(), 1u);
  EXPECT_NE(c.col_indexes.at("t").map, held.index.map);
  EXPECT_EQ(held.index.map->size(), entries);
  EXPECT_EQ(first->col_indexes.at("t").map, held.index.map);
}

TEST_F(SidecarOpen, OneDecodeServesUntilTheFileChanges) {
  plant(persisted());
  auto before = conn::cached_sidecar(sidecar_);
  {
    auto c = reopen();
    EXPECT_TRUE(col_ready(c, "t"));
  }
  EXPECT_EQ(conn::cached_sidecar(sidecar_)->records, before->records);
  // A new modification time: the stand-in bytes are read and decoded again,
  // which they do not survive, so nothing is adopted.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, sidecar_.c_str(), times, 0), 0);
  auto c = BackingConnection::open(path_);
  ASSERT_TRUE(c);
  EXPECT_TRUE(nothing_adopted(*c));
}

TEST_F(SidecarOpen, CountsComeFromTheProcessMemoWhenItHasThem) {
  auto records = persisted();
  const int64_t gen = records.tables[0].generation;
  plant(records);
  const std::string key = writer_->store_key;
  const std::string epoch = writer_->meta_cache.epoch;
  writer_.reset();
  {
    auto c = BackingConnection::open_read_only(path_);
    ASSERT_TRUE(c && col_ready(*c, "t"));
  }
  EXPECT_EQ(conn::memoised_row_count(key, "t", gen, epoch), 20u);
  EXPECT_EQ(conn::test_registry_size(RegistryId::RowCounts), 2u);
  // A count memoised for the generation is believed without counting.
  conn::memoise_row_count(key, "t", gen, epoch, 19);
  auto c = BackingConnection::open_read_only(path_);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->col_indexes.contains("t"));
  EXPECT_TRUE(col_ready(*c, "u"));
}

TEST_F(SidecarOpen, UnusableRegistriesAreBypassed) {
  for (RegistryId id : {RegistryId::RowCounts, RegistryId::Sidecars}) {
    conn::test_reset_registries();
    plant(persisted());
    conn::test_poison_registry(id);
    auto c = reopen();
    // Without the cache the stand-in file is decoded, and refused.
    EXPECT_EQ(col_ready(c, "t"), id == RegistryId::RowCounts);
    EXPECT_EQ(answers(c).size(), 6u);
    writer_.emplace(std::move(c));
  }
}

TEST_F(SidecarOpen, NoUsableFileLeavesTheCachesEmpty) {
  const auto want = answers(*writer_);
  writer_.reset();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"no file", [](const std::string&) {}},
      {"empty file", [](const std::string& p) { std::ofstream{p}; }},
      {"garbage", [](const std::string& p) { std::ofstream(p) << "\xff\x00garbage\x1c"; }},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(sidecar_);
    c.make(sidecar_);
    auto conn = BackingConnection::open(path_);
    ASSERT_TRUE(conn) << conn.error().to_string();
    EXPECT_TRUE(nothing_adopted(*conn));
    EXPECT_EQ(answers(*conn), want);
  }
}

TEST_F(SidecarOpen, TheFileItselfIsReadDecodedOnceAndCutShortIgnored) {
  const auto want = answers(*writer_);
  const auto bytes = conn::encode_sidecar(persisted());
  write_file(bytes);
  auto first = reopen();
  EXPECT_TRUE(col_ready(first, "t") && id_ready(first, "t") && col_ready(first, "u"));
  EXPECT_EQ(answers(first), want);
  auto cached = conn::cached_sidecar(sidecar_);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->stamp, stamp_of(sidecar_));
  auto second = BackingConnection::open_read_only(path_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->col_indexes.at("t").map, cached->records->tables[0].index.map);
  EXPECT_EQ(conn::cached_sidecar(sidecar_)->records, cached->records);

  // The same bytes under a new modification time are decoded again.
  struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, sidecar_.c_str(), times, 0), 0);
  auto third = BackingConnection::open_read_only(path_);
  ASSERT_TRUE(third);
  EXPECT_TRUE(col_ready(*third, "t"));
  auto redecoded = conn::cached_sidecar(sidecar_);
  EXPECT_NE(redecoded->records, cached->records);
  EXPECT_EQ(third->col_indexes.at("t").map, redecoded->records->tables[0].index.map);

  // Every cut of the file short of its end is refused, without harm.
  writer_.emplace(std::move(first));
  for (size_t n : {size_t{0}, size_t{1}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(n);
    write_file({bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)});
    auto c = reopen();
    EXPECT_TRUE(nothing_adopted(c));
    EXPECT_EQ(answers(c), want);
    writer_.emplace(std::move(c));
  }
}

// A file of more than a mebibyte whose ordered index holds more than 32,768
// rows: the open counts the tables' rows on a thread of its own while it
// decodes, and looks for the ordered index's rows among the keys that count
// read. It takes and refuses what a small file's open does.
TEST_F(SidecarOpen, ALargeFileIsCheckedOnThreadsAsASmallOneIs) {
  constexpr int kRows = 40'000;
  run(*writer_, "CREATE TABLE big (id TEXT, n INTEGER)");
  run(*writer_, "CREATE INDEX big_n ON big (n)");
  run(*writer_, "BEGIN");
  for (int i = 1; i <= kRows; ++i)
    run(*writer_, "INSERT INTO big (id, n) VALUES (?, ?)",
        {Value::text("big-" + std::to_string(i)), Value::integer(i * 7 % kRows)});
  // Row 500 goes: a row key inside the range of the table's that it lacks.
  run(*writer_, "DELETE FROM big WHERE id = 'big-500'");
  run(*writer_, "COMMIT");
  run(*writer_, "SELECT MIN(n) FROM big");  // builds its ordered index
  auto big_answers = [](BackingConnection& c) {
    return answers(c, {"SELECT id FROM big WHERE n = 77", "SELECT n FROM big WHERE id = 'big-123'",
                       "SELECT MIN(n) FROM big", "SELECT MAX(n) FROM big"});
  };
  const auto want = big_answers(*writer_);
  const PersistedColIndexes records = persisted({"t", "u", "big"});
  ASSERT_EQ(records.tables.back().ordered_index.map->size(), size_t{kRows - 1});
  struct Case {
    const char* name;
    std::function<void(PersistedColIndexes&)> change;
    bool adopted;
  };
  const Case cases[] = {
      {"as written", [](PersistedColIndexes&) {}, true},
      // Sealed again: the rows are as many as the table's and distinct,
      // but one of them is not the table's, and the whole file is refused.
      {"an ordered row the table lacks",
       [](PersistedColIndexes& r) {
         OrderedIndexMap& m = r.tables.back().ordered_index.make_private();
         m.insert_or_assign(m.begin()->first, RowList{int64_t{10} * kRows});
       },
       false},
      {"an ordered row the table lacks within the range of its rows",
       [](PersistedColIndexes& r) {
         OrderedIndexMap& m = r.tables.back().ordered_index.make_private();
         m.insert_or_assign(m.begin()->first, RowList{500});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn::test_reset_registries();  // the file is decoded afresh
    PersistedColIndexes file = records;
    c.change(file);
    const auto bytes = conn::encode_sidecar(file);
    ASSERT_GE(bytes.size(), size_t{1} << 20);
    write_file(bytes);
    auto opened = reopen();
    // The file's buffer is given to page images once decoded, whatever
    // the file held.
    const auto given = vmn::store::given_page_memory();
    EXPECT_GE(given.free + given.used, bytes.size() / (vmn::store::PAGE_SIZE + 64));
    if (c.adopted) {
      EXPECT_TRUE(col_ready(opened, "big") && id_ready(opened, "big") && ordered_ready(opened, "big"));
      EXPECT_TRUE(col_ready(opened, "t") && col_ready(opened, "u"));
      opened.store->reset_full_scan_count();
    } else {
      EXPECT_TRUE(nothing_adopted(opened));
    }
    EXPECT_EQ(big_answers(opened), want);
    if (c.adopted) {
      EXPECT_EQ(opened.store->full_scan_count(), 0u);
    }
    writer_.emplace(std::move(opened));
  }
  // ... and goes back to the system with the store whose images it made.
  writer_.reset();
  EXPECT_EQ(vmn::store::given_page_memory().free + vmn::store::given_page_memory().used, 0u);
}

TEST_F(SidecarOpen, AnotherVersionIsDecodedOnceAndNotAdopted) {
  auto records = persisted();
  records.format_version = 4;
  write_file(conn::encode_sidecar(records));
  auto c = reopen();
  EXPECT_TRUE(nothing_adopted(c));
  auto cached = conn::cached_sidecar(sidecar_);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->records->format_version, 4u);
}

TEST_F(SidecarOpen, AnotherStoreInTheSameDirectoryDoesNotTakeItsNeighboursIndexes) {
  // Both stores made by the same statements: the same generations and
  // counts, other rows. The file beside them is the neighbour's.
  const std::string other = dir_.file("other.db");
  std::vector<std::string> want;
  {
    auto o = BackingConnection::open(other);
    ASSERT_TRUE(o);
    fill(*o, "o-", 10);
    want = answers(*o);
  }
  ASSERT_TRUE(writer_->write_sidecar());
  writer_.reset();
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    auto c = read_only ? BackingConnection::open_read_only(other) : BackingConnection::open(other);
    ASSERT_TRUE(c);
    EXPECT_EQ(answers(*c), want);
    EXPECT_EQ(run(*c, "SELECT id FROM t WHERE a = 11").rows.size(), 5u);
  }
  // The store the file was written for still takes it.
  auto own = BackingConnection::open(path_);
  ASSERT_TRUE(own);
  EXPECT_TRUE(col_ready(*own, "t") && col_ready(*own, "u"));
}

TEST_F(SidecarOpen, AStoreMadeAgainUnderThePathTakesNothingOfTheOldFile) {
  auto records = persisted();
  plant(records);
  // The store is made again under the same path, by the same statements:
  // the same generations and counts, other rows.
  writer_.reset();
  std::filesystem::remove(path_);
  {
    auto w = BackingConnection::open(path_);
    ASSERT_TRUE(w);
    fill(*w, "new-", 10);
    EXPECT_EQ(*meta::colgen(w->meta_cache, *w->store, "t"), records.tables[0].generation);
  }
  auto c = BackingConnection::open(path_);
  ASSERT_TRUE(c);
  EXPECT_TRUE(nothing_adopted(*c));
  EXPECT_EQ(run(*c, "SELECT id FROM t WHERE a = 11").rows.size(), 5u);
}

TEST_F(SidecarOpen, AStoreGetsItsIdentityAtItsFirstReadWriteOpenAndKeepsIt) {
  const auto records = persisted();
  const auto want = answers(*writer_);
  const std::string id = writer_->meta_cache.store_id;
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(reopen().meta_cache.store_id, id);
  EXPECT_EQ(reopen(true).meta_cache.store_id, id);
  auto other = BackingConnection::open(dir_.file("other.db"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->meta_cache.store_id.size(), 32u);
  EXPECT_NE(other->meta_cache.store_id, id);

  // A store made before identities were given: its row taken out. A
  // read-only open leaves it without one (and adopts nothing); the next
  // read-write open gives it one, and the catalog is as before.
  remove_meta_rows("store_id");
  plant(records);
  {
    auto ro = reopen(true);
    EXPECT_EQ(ro.meta_cache.store_id, "");
    EXPECT_TRUE(nothing_adopted(ro));
    EXPECT_EQ(answers(ro), want);
  }
  auto rw = reopen();
  EXPECT_EQ(rw.meta_cache.store_id.size(), 32u);
  EXPECT_NE(rw.meta_cache.store_id, id);
  EXPECT_EQ(answers(rw), want);
  EXPECT_EQ(reopen(true).meta_cache.store_id, rw.meta_cache.store_id);
}

// The write epoch names a history. A store without one (made before epochs)
// gets one at its next read-write open. The first write of every
// read-write open takes a new one inside its own commit (a read, or an
// open that writes nothing, keeps it), later writes of the open keep it,
// and a rolled-back write takes its epoch with it.
TEST_F(SidecarOpen, EachReadWriteOpenThatWritesStartsAHistory) {
  const std::string first = writer_->meta_cache.epoch;
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;

  // A store made before epochs: its row taken out. Neither a read-only open
  // nor the read-write open that gives it an epoch adopts a file naming
  // none, though every stamp matches.
  auto records = persisted();
  const auto want = answers(*writer_);
  remove_meta_rows("epoch");
  records.epoch.clear();
  plant(records);
  {
    auto ro = reopen(true);
    EXPECT_EQ(ro.meta_cache.epoch, "");
    EXPECT_TRUE(nothing_adopted(ro));
    EXPECT_EQ(answers(ro), want);
  }
  std::string given;
  {
    auto rw = reopen();
    given = rw.meta_cache.epoch;
    EXPECT_EQ(given.size(), 32u);
    EXPECT_NE(given, first);
    EXPECT_TRUE(nothing_adopted(rw));
    EXPECT_EQ(answers(rw), want);
  }
  auto stored = [&](bool read_only) { return reopen(read_only).meta_cache.epoch; };
  EXPECT_EQ(stored(true), given);

  // An open that only reads keeps the history; so does the open that wrote
  // it, write after write.
  {
    auto c = reopen();
    run(c, "SELECT COUNT(*) FROM t WHERE a = 1");
    EXPECT_EQ(c.meta_cache.epoch, given);
  }
  EXPECT_EQ(stored(false), given);
  std::string second;
  {
    auto c = reopen();
    const auto commits = c.store->pager().commit_counter();
    ASSERT_TRUE(commits);
    run(c, "UPDATE t SET a = 7 WHERE id = 'r1'");
    second = c.meta_cache.epoch;
    EXPECT_NE(second, given);
    EXPECT_EQ(second.size(), 32u);
    EXPECT_EQ(*c.store->pager().commit_counter(), *commits + 1);  // in the UPDATE's own commit
    run(c, "UPDATE t SET a = 8 WHERE id = 'r2'");
    EXPECT_EQ(c.meta_cache.epoch, second);
  }
  EXPECT_EQ(stored(true), second);

  // A write rolled back leaves the stored epoch; the next write takes a new
  // one, never the one rolled back.
  auto c = reopen();
  run(c, "BEGIN");
  run(c, "UPDATE t SET a = 9 WHERE id = 'r3'");
  const std::string rolled_back = c.meta_cache.epoch;
  EXPECT_NE(rolled_back, second);
  run(c, "ROLLBACK");
  EXPECT_EQ(c.meta_cache.epoch, second);
  run(c, "DELETE FROM t WHERE id = 'r4'");
  EXPECT_NE(c.meta_cache.epoch, second);
  EXPECT_NE(c.meta_cache.epoch, rolled_back);
}

}  // namespace
}  // namespace vmn::engine::testing

