// Threads in one process: several threads share one store behind one mutex
// (as the Python class and the engine connection hold it), in write-ahead or
// rollback-journal mode, while other threads each read through a read-only
// store of their own and check that every scan shows one committed state.
// Meant to run under ThreadSanitizer as well as plainly.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vmn/store/store.hpp"

namespace vmn::store {
namespace {

namespace fs = std::filesystem;

Bytes value_of(int writer, int i) {
  return Bytes(static_cast<std::size_t>(50 + i * 7 % 900), static_cast<std::uint8_t>(writer));
}

class StoreThreads : public ::testing::TestWithParam<bool> {};

TEST_P(StoreThreads, SharedWriterAndPrivateReadOnlyStores) {
  const bool wal = GetParam();
  char tmpl[] = "/tmp/store_threads_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, path = dir + "/store.db";
  auto opened = Store::open(path);
  ASSERT_TRUE(opened);
  Store& store = **opened;
  if (wal) {
    ASSERT_TRUE(store.enable_wal_mode());
  }
  const std::uint32_t root = *store.create_tree();
  std::mutex store_mu;  // the caller's lock around the shared store

  constexpr int kWriters = 3, kPerWriter = 120, kReaders = 2;
  std::atomic<int> writers_left{kWriters};
  std::vector<std::string> failures;
  std::mutex failures_mu;
  auto report = [&](std::string what) {
    std::lock_guard lock(failures_mu);
    failures.push_back(std::move(what));
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::lock_guard lock(store_mu);
        std::int64_t key = w * 10000 + i;
        Bytes value = value_of(w, i);
        if (auto r = store.tree(root).insert(key, value); !r) report(r.error().to_string());
        if (i % 40 == 39) {
          if (auto r = store.checkpoint(); !r) report(r.error().to_string());
        }
        if (auto g = store.tree(root).get(key); !g || !*g || **g != value) report("lost key");
      }
      writers_left.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      auto ro = Store::open_read_only(path);
      if (!ro) return report(ro.error().to_string());
      // One reader keeps almost nothing cached, so it reads the files a lot.
      (*ro)->set_cache_pages(r == 0 ? std::optional<std::uint64_t>(4) : std::nullopt);
      while (writers_left.load() > 0) {
        auto scan = (*ro)->tree(root).full_scan();
        if (!scan) {
          if (scan.error().kind() != StorageError::Kind::SnapshotFence) report(scan.error().to_string());
          if (auto m = (*ro)->refresh_ro_snapshot(); !m) report(m.error().to_string());
          continue;
        }
        // Each writer commits its keys in order, so a committed state holds
        // a prefix of every writer's keys, each with its value.
        std::vector<int> next(kWriters, 0);
        for (const auto& e : *scan) {
          int w = static_cast<int>(e.key / 10000), i = static_cast<int>(e.key % 10000);
          if (w < 0 || w >= kWriters || i != next[w] || e.value != value_of(w, i)) {
            report("scan shows no committed state at key " + std::to_string(e.key));
            break;
          }
          ++next[w];
        }
        if (auto m = (*ro)->refresh_ro_snapshot(); !m) report(m.error().to_string());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
  auto all = store.tree(root).full_scan();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kWriters * kPerWriter));
  auto problems = store.check_integrity(root);
  ASSERT_TRUE(problems);
  EXPECT_TRUE(problems->empty());
  opened->reset();
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Modes, StoreThreads, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WriteAhead" : "RollbackJournal"; });

}  // namespace
}  // namespace vmn::store
