// Crash safety under SIGKILL, in rollback-journal and write-ahead mode. A
// child process commits seeded batches and acknowledges each one through a
// pipe once its commit has returned; the parent kills it at a random moment,
// reopens the store (which recovers it) and checks that every acknowledged
// batch is there, that the batch in flight is there entirely or not at all,
// and that the tree is sound. The child also checkpoints now and then, so
// kills land inside checkpoints and inside recovery at open as well.
//
// DORRA_KILL_RUNS sets the number of kills per mode (default 150); the
// stress script (tools/stress-store.sh) runs thousands. A second test ends
// the child at named points instead (DORRA_CRASH_POINT): inside a
// rollback-journal commit that appends pages, then inside the playback of
// its journal.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_hooks.hpp"
#include "vmn/store/store.hpp"

namespace vmn::store {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRoot = 4;
constexpr std::int64_t kCounterKey = -1;  // holds the number of the last batch

int runs_per_mode() {
  const char* s = std::getenv("DORRA_KILL_RUNS");
  int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 150;
}

// Batch b inserts keys b*100 .. b*100 + count-1 and replaces one earlier key;
// everything is a function of b, so the parent can recompute it.
struct Batch {
  std::map<std::int64_t, Bytes> puts;
};

Batch make_batch(std::uint64_t b) {
  std::mt19937_64 rng(b * 0x9e3779b97f4a7c15ULL + 17);
  Batch out;
  int count = 1 + static_cast<int>(rng() % 12);
  for (int i = 0; i < count; ++i) {
    // Mostly small values, now and then one that needs an overflow chain.
    std::size_t len = rng() % 10 == 0 ? 8000 + rng() % 12000 : rng() % 300;
    Bytes v(len);
    for (auto& byte : v) byte = static_cast<std::uint8_t>(rng());
    out.puts[static_cast<std::int64_t>(b * 100 + i)] = std::move(v);
  }
  if (b > 1) {
    std::int64_t old = static_cast<std::int64_t>((1 + rng() % (b - 1)) * 100);
    out.puts[old] = Bytes{static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(b >> 8), 0xab};
  }
  Bytes counter(8);
  for (int i = 0; i < 8; ++i) counter[i] = static_cast<std::uint8_t>(b >> (8 * i));
  out.puts[kCounterKey] = counter;
  return out;
}

void apply(std::map<std::int64_t, Bytes>& model, std::uint64_t b) {
  for (auto& [k, v] : make_batch(b).puts) model[k] = v;
}

std::uint64_t counter_of(const std::map<std::int64_t, Bytes>& contents) {
  auto it = contents.find(kCounterKey);
  if (it == contents.end()) return 0;
  std::uint64_t b = 0;
  for (int i = 0; i < 8; ++i) b |= std::uint64_t{it->second[i]} << (8 * i);
  return b;
}

[[noreturn]] void child_main(const std::string& path, bool wal, std::uint64_t first, int ack_fd) {
  auto store = Store::open(path);
  if (!store) ::_exit(2);
  if (wal && !(*store)->pager().is_wal_mode()) ::_exit(3);
  Tree tree = (*store)->tree(kRoot);
  for (std::uint64_t b = first;; ++b) {
    Batch batch = make_batch(b);
    if (!(*store)->begin_write()) ::_exit(4);
    for (auto& [k, v] : batch.puts)
      if (!tree.insert(k, v)) ::_exit(5);
    if (!(*store)->commit()) ::_exit(6);
    if (::write(ack_fd, &b, sizeof b) != sizeof b) ::_exit(7);
    if (wal && b % 7 == 0 && !(*store)->checkpoint()) ::_exit(8);
  }
}

class KillTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kill_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/store.db";
    ::setenv("DORRA_LEAF_MAX_CELLS", "8", 1);  // splits and deep trees early
    auto s = Store::open(path_);
    ASSERT_TRUE(s);
    if (GetParam()) {
      ASSERT_TRUE((*s)->enable_wal_mode());
    }
    ASSERT_EQ(*(*s)->create_tree(), kRoot);
  }
  void TearDown() override {
    ::unsetenv("DORRA_LEAF_MAX_CELLS");
    fs::remove_all(dir_);
  }

  // Runs a child from batch `first` and kills it after `delay`; returns the
  // last acknowledged batch (first - 1 when none).
  std::uint64_t run_and_kill(std::uint64_t first, std::chrono::microseconds delay) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      child_main(path_, GetParam(), first, fds[1]);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "child ended by itself with status " << WEXITSTATUS(status);
    std::uint64_t last = first - 1, b = 0;
    while (::read(fds[0], &b, sizeof b) == sizeof b) last = b;
    ::close(fds[0]);
    return last;
  }

  std::string dir_, path_;
};

TEST_P(KillTest, AcknowledgedBatchesSurviveAndTheInFlightOneIsAtomic) {
  std::mt19937 rng(GetParam() ? 7 : 3);
  std::uint64_t committed = 0;  // batches known to be in the store
  std::map<std::int64_t, Bytes> model;
  const int runs = runs_per_mode();
  for (int run = 0; run < runs; ++run) {
    auto delay = std::chrono::microseconds(rng() % 30000);
    std::uint64_t acked = run_and_kill(committed + 1, delay);
    auto store = Store::open(path_);
    ASSERT_TRUE(store) << store.error().to_string();
    auto scan = (*store)->tree(kRoot).full_scan();
    ASSERT_TRUE(scan) << scan.error().to_string();
    std::map<std::int64_t, Bytes> contents;
    for (auto& e : *scan) contents[e.key] = std::move(e.value);
    std::uint64_t present = counter_of(contents);
    // Every acknowledged batch; at most the one in flight beyond.
    ASSERT_GE(present, acked) << "run " << run << ": an acknowledged batch is missing";
    ASSERT_LE(present, acked + 1) << "run " << run;
    for (std::uint64_t b = committed + 1; b <= present; ++b) apply(model, b);
    ASSERT_TRUE(contents == model) << "run " << run << ": contents differ from batches 1.." << present;
    auto problems = (*store)->check_integrity(kRoot);
    ASSERT_TRUE(problems);
    ASSERT_TRUE(problems->empty()) << problems->front();
    EXPECT_EQ((*store)->pager().is_wal_mode(), GetParam());
    committed = present;
  }
  EXPECT_GT(committed, 0u) << "no batch was ever committed";
}

// Runs `body` in a child process ended by DORRA_CRASH_POINT `point`;
// returns its exit status (86 when the point ended it).
int crashed_at(const char* point, void (*body)(const std::string&), const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DORRA_CRASH_POINT", point, 1);
    body(path);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One transaction of new keys, three of them spilled to overflow chains:
// pages appended past the store's page count.
void commit_appending(const std::string& path) {
  auto store = Store::open(path);
  if (!store || !(*store)->begin_write()) ::_exit(2);
  Tree tree = (*store)->tree(kRoot);
  for (std::int64_t k = 1000; k < 1040; ++k)
    if (!tree.insert(k, Bytes(k % 10 == 0 ? 20000 : 100, static_cast<std::uint8_t>(k)))) ::_exit(3);
  (void)(*store)->commit();
}

void open_store(const std::string& path) { (void)Store::open(path); }

// A commit cut short after its journal turned hot and it appended pages is
// undone at the next open whole, with the file cut back to the page count
// it restores: the checker finds nothing, also when that playback is itself
// cut short at any step and the one after it finishes.
TEST(KillAtPoints, AnAppendingCommitCutShortLeavesACleanStore) {
  VMN_REQUIRE_TEST_HOOKS();
  const char* const commit_points[] = {"commit.after_first_page", "commit.after_main_writes",
                                       "commit.after_main_sync"};
  const char* const playback_points[] = {nullptr, "journal.recover.after_images", "journal.recover.after_truncate",
                                         "journal.recover.after_main_sync"};
  char tmpl[] = "/tmp/kill_points_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, path = dir + "/store.db";
  ::setenv("DORRA_LEAF_MAX_CELLS", "8", 1);
  for (const char* commit_point : commit_points) {
    for (const char* playback_point : playback_points) {
      SCOPED_TRACE(std::string(commit_point) + ", then " + (playback_point ? playback_point : "a whole playback"));
      fs::remove_all(dir);
      fs::create_directory(dir);
      std::map<std::int64_t, Bytes> model;
      {
        auto s = Store::open(path);
        ASSERT_TRUE(s);
        ASSERT_EQ(*(*s)->create_tree(), kRoot);
        ASSERT_TRUE((*s)->begin_write());
        for (std::int64_t k = 0; k < 30; ++k) {
          model[k] = Bytes(50 + k, static_cast<std::uint8_t>(k));
          ASSERT_TRUE((*s)->tree(kRoot).insert(k, model[k]));
        }
        ASSERT_TRUE((*s)->commit());
      }
      const std::uint64_t before = fs::file_size(path);
      ASSERT_EQ(crashed_at(commit_point, commit_appending, path), 86);
      ASSERT_TRUE(fs::exists(path + ".journal"));
      if (std::string(commit_point) != "commit.after_first_page") {
        ASSERT_GT(fs::file_size(path), before);
      }
      if (playback_point != nullptr) {
        // The point after the truncation is passed only when there is one.
        const bool cut = std::string(playback_point) != "journal.recover.after_truncate" ||
                         fs::file_size(path) > before;
        ASSERT_EQ(crashed_at(playback_point, open_store, path), cut ? 86 : 0);
      }
      auto store = Store::open(path);
      ASSERT_TRUE(store) << store.error().to_string();
      EXPECT_FALSE(fs::exists(path + ".journal"));
      auto scan = (*store)->tree(kRoot).full_scan();
      ASSERT_TRUE(scan) << scan.error().to_string();
      std::map<std::int64_t, Bytes> contents;
      for (auto& e : *scan) contents[e.key] = std::move(e.value);
      EXPECT_TRUE(contents == model);
      auto problems = (*store)->check_integrity(kRoot);
      ASSERT_TRUE(problems);
      EXPECT_TRUE(problems->empty()) << problems->front();
      EXPECT_EQ(fs::file_size(path), before);
    }
  }
  ::unsetenv("DORRA_LEAF_MAX_CELLS");
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Modes, KillTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Wal" : "Journal"; });

}  // namespace
}  // namespace vmn::store
