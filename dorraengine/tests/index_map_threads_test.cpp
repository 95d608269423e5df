// Shared index maps across threads: readers hold copies of a ColumnIndex and
// an IdIndex handed out under a lock (as a published read model is) and read
// them with no lock at all, while the writer keeps inserting into its own
// record, cloning a map others hold and changing it in place once it is the
// only holder again. Readers must see the contents as of their copy, and
// ThreadSanitizer must see no race.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vmn/engine/index/index.hpp"

namespace vmn::engine::testing {
namespace {

struct Published {
  ColumnIndex columns;
  IdIndex ids;
  int64_t rows = 0;  // rows entered when the copies were taken
};

TEST(SharedIndexMapThreads, ReadersKeepTheirCopyWhileTheWriterInserts) {
  constexpr int64_t kRows = 3000;
  constexpr int kReaders = 4;

  ColumnIndex columns = ColumnIndex::make({"c"});
  columns.built = true;
  IdIndex ids;
  ids.built = true;

  std::mutex mu;
  Published published;  // guarded by mu
  published.columns = columns;
  published.ids = ids;
  std::atomic<bool> done{false};
  std::atomic<int64_t> checks{0};
  std::atomic<int> failures{0};
  std::atomic<int64_t> rounds[kReaders] = {};

  auto reader = [&](int me) {
    while (!done.load(std::memory_order_relaxed)) {
      Published held;
      {
        std::lock_guard lock(mu);
        held = published;
      }
      // No lock from here on: the writer never changes a map it shares.
      const int64_t n = held.rows;
      bool ok = held.columns.map->size() == static_cast<size_t>(n) &&
                held.ids.map->size() == static_cast<size_t>(n);
      for (int64_t k = 1; ok && k <= n; k += 1 + n / 50) {
        const auto keys = exec::col_index_lookup(*held.columns.map, "c", "i" + std::to_string(k));
        ok = keys.to_vector() == std::vector<int64_t>{k} &&
             exec::id_index_lookup(held.ids, "id" + std::to_string(k)) == k;
      }
      ok = ok && held.columns.map->size() == static_cast<size_t>(n);
      if (!ok) failures.fetch_add(1);
      checks.fetch_add(1, std::memory_order_relaxed);
      rounds[me].fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) threads.emplace_back(reader, i);

  // Once the readers have let go of a retracted copy, the writer's next
  // insert changes the maps in place: their last reads must come before it.
  int64_t in_place = 0;
  auto wait_for_readers = [&] {
    int64_t seen[kReaders];
    for (int i = 0; i < kReaders; ++i) seen[i] = rounds[i].load(std::memory_order_relaxed);
    for (int i = 0; i < kReaders; ++i) {
      while (rounds[i].load(std::memory_order_relaxed) < seen[i] + 2) std::this_thread::yield();
    }
  };

  for (int64_t k = 1; k <= kRows; ++k) {
    RowMap row;
    eval::row_set(row, std::string("c"), Value::integer(k));
    const ColumnIndexMap* before = columns.map.get();
    exec::col_index_insert_row(columns, row, k);
    exec::id_index_insert(ids, Value::text("id" + std::to_string(k)), k);
    if (k % 64 == 1 && columns.map.get() == before) ++in_place;
    if (k % 16 == 0) {
      // Hand out the current maps; every few rounds take them back, so
      // that the writer becomes the only holder once the readers let go
      // and goes on changing the maps in place.
      {
        std::lock_guard lock(mu);
        if (k % 64 == 0) {
          published = Published{};
          published.columns = ColumnIndex::make({"c"});
        } else {
          published = Published{columns, ids, k};
        }
      }
      if (k % 64 == 0) wait_for_readers();
    }
  }
  // Let the readers see the last copies before stopping them.
  while (checks.load() < kReaders * 20) std::this_thread::yield();
  done = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(in_place, 0);
  EXPECT_EQ(columns.map->size(), static_cast<size_t>(kRows));
  EXPECT_EQ(exec::id_index_lookup(ids, "id" + std::to_string(kRows)), kRows);
}

// A published map whose columns still hold the keys a build deferred:
// readers meeting them at once, through a lookup, the size, a copy or a
// walk over every entry, each see every key, and each column goes in once;
// the writer's insert clones the shared map (entering it as well) and
// changes its own copy only.
TEST(SharedIndexMapThreads, DeferredKeysGoInOnceForReadersMeetingThem) {
  constexpr int kReaders = 4;
  constexpr int64_t kRows = 2000;
  constexpr size_t kKeys = 10 + kRows;  // a: ten keys of many rows; b: a key per row
  for (int round = 0; round < 24; ++round) {
    ColumnIndex columns = ColumnIndex::make({"a", "b"});
    columns.built = true;
    for (const char* column : {"a", "b"}) {
      std::vector<ColumnKeyBatch> parts(2);
      for (int64_t row = 1; row <= kRows; ++row) {
        const std::string key = "i" + std::to_string(column[0] == 'a' ? row % 10 : row);
        parts[row <= kRows / 3 ? 0 : 1].add(row, key);
      }
      columns.map->defer(column, std::move(parts));
    }
    const ColumnIndex shared = columns;  // as a read model holds it
    std::atomic<int> waiting{0};
    std::atomic<int> failures{0};
    auto reader = [&](int me) {
      waiting.fetch_add(1);
      while (waiting.load() <= kReaders) std::this_thread::yield();
      const ColumnIndexMap& m = *shared.map;
      bool ok = true;
      switch ((me + round) % 4) {
        case 0:
          ok = exec::col_index_lookup(m, "a", "i3").size() == kRows / 10 &&
               exec::col_index_lookup(m, "b", "i7").to_vector() == std::vector<int64_t>{7};
          break;
        case 1:
          ok = m.size() == kKeys;
          break;
        case 2: {
          const ColumnIndexMap copy(m);
          ok = copy.size() == kKeys && copy.find("b", "i" + std::to_string(kRows)) != nullptr;
          break;
        }
        default: {
          size_t rows = 0;
          m.for_each([&](std::string_view, std::string_view, const RowList& list) { rows += list.size(); });
          ok = rows == 2 * kRows;
        }
      }
      if (!ok) failures.fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) threads.emplace_back(reader, i);
    while (waiting.load() < kReaders) std::this_thread::yield();
    waiting.fetch_add(1);
    RowMap row;
    eval::row_set(row, std::string("a"), Value::integer(3));
    eval::row_set(row, std::string("b"), Value::integer(kRows + 1));
    exec::col_index_insert_row(columns, row, kRows + 1);
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << "round " << round;
    EXPECT_NE(columns.map, shared.map);
    EXPECT_EQ(columns.map->size(), kKeys + 1);
    EXPECT_EQ(exec::col_index_lookup(*columns.map, "a", "i3").size(), kRows / 10 + 1);
    EXPECT_EQ(shared.map->size(), kKeys);
    EXPECT_FALSE(shared.map->deferred("a") || shared.map->deferred("b"));
  }
}

}  // namespace
}  // namespace vmn::engine::testing
