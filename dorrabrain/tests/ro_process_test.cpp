// Read-only stores in one process over a store written by another: the
// snapshot, the fence after a checkpoint, refresh, and a reader racing a
// writer that commits and checkpoints without pause. The reader takes no
// lock, so everything it returns must still be one committed state.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vmn/store/store.hpp"

namespace vmn::store {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRoot = 4;
constexpr std::int64_t kCounterKey = -1;

Bytes value_for(std::int64_t key, std::uint64_t version) {
  Bytes v(200 + static_cast<std::size_t>(key % 7) * 150);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(key * 3 + version * 11 + i);
  return v;
}

Bytes counter_bytes(std::uint64_t n) {
  Bytes c(8);
  std::memcpy(c.data(), &n, 8);
  return c;
}

// A writer in a child process, driven by one-byte commands over a pipe and
// answering each with one byte: 'c' commits batch n (keys n*10..n*10+9 and
// the counter), 'k' checkpoints, 'q' quits, 'r' runs batches and checkpoints
// until killed.
class Writer {
 public:
  Writer(const std::string& path, bool wal) {
    int to[2], from[2];
    EXPECT_EQ(::pipe(to), 0);
    EXPECT_EQ(::pipe(from), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      serve(path, wal, to[0], from[1]);
    }
    ::close(to[0]);
    ::close(from[1]);
    cmd_ = to[1];
    ack_ = from[0];
    char ready = 0;
    EXPECT_EQ(::read(ack_, &ready, 1), 1) << "writer did not start";
  }
  ~Writer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(cmd_);
    ::close(ack_);
  }
  // Sends a command and waits for its answer.
  char send(char c) {
    EXPECT_EQ(::write(cmd_, &c, 1), 1);
    char a = 0;
    EXPECT_EQ(::read(ack_, &a, 1), 1);
    return a;
  }
  void start_running() {
    char c = 'r';
    EXPECT_EQ(::write(cmd_, &c, 1), 1);
  }

 private:
  [[noreturn]] static void serve(const std::string& path, bool wal, int in, int out) {
    auto store = Store::open(path);
    if (!store) ::_exit(2);
    Store& s = **store;
    if (wal && !s.enable_wal_mode()) ::_exit(3);
    if (!s.tree(kRoot).max_key() && !s.create_tree()) ::_exit(4);
    std::uint64_t n = 0;
    auto batch = [&]() {
      ++n;
      if (!s.begin_write()) ::_exit(5);
      for (std::int64_t k = static_cast<std::int64_t>(n) * 10; k < static_cast<std::int64_t>(n) * 10 + 10; ++k)
        if (!s.tree(kRoot).insert(k, value_for(k, n))) ::_exit(6);
      // Rewrite a few older keys so that old pages change as well.
      for (std::uint64_t old = 1; old < n && old < 4; ++old)
        if (!s.tree(kRoot).insert(static_cast<std::int64_t>((n - old) * 10), value_for((n - old) * 10, n))) ::_exit(6);
      if (!s.tree(kRoot).insert(kCounterKey, counter_bytes(n))) ::_exit(6);
      if (!s.commit()) ::_exit(7);
    };
    char ok = 1;
    if (::write(out, &ok, 1) != 1) ::_exit(8);
    for (char c; ::read(in, &c, 1) == 1;) {
      if (c == 'q') break;
      if (c == 'c') batch();
      if (c == 'k' && !s.checkpoint()) ::_exit(9);
      if (c == 'r') {
        for (;;) {
          batch();
          if (n % 5 == 0 && !s.checkpoint()) ::_exit(9);
        }
      }
      if (::write(out, &ok, 1) != 1) ::_exit(8);
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int cmd_ = -1, ack_ = -1;
};

// Checks that a scan is exactly the state after some batch n and returns n.
// Replaced keys carry the version of the batch that last wrote them.
std::uint64_t check_state(const std::vector<Entry>& scan) {
  EXPECT_FALSE(scan.empty());
  if (scan.empty() || scan.front().key != kCounterKey) return 0;
  std::uint64_t n = 0;
  std::memcpy(&n, scan.front().value.data(), 8);
  EXPECT_EQ(scan.size(), 1 + n * 10) << "a state after batch " << n;
  for (std::size_t i = 1; i < scan.size(); ++i) {
    std::int64_t k = scan[i].key;
    std::uint64_t b = static_cast<std::uint64_t>(k / 10);
    std::uint64_t version = b;
    // Key b*10 was rewritten by batches b+1 .. b+3 (as far as they exist).
    if (k % 10 == 0) version = std::min(n, b + 3);
    if (scan[i].value != value_for(k, version)) {
      ADD_FAILURE() << "key " << k << " does not match the state after batch " << n;
      break;
    }
  }
  return n;
}

// Reads the counter n, then checks a few keys of batches n and n + 1.
// Returns n, or 0 after reporting an inconsistent state.
StorageResult<std::uint64_t> probe_state(Store& r) {
  Tree t = r.tree(kRoot);
  auto counter = t.get(kCounterKey);
  if (!counter) return fail(counter.error());
  std::uint64_t n = 0;
  std::memcpy(&n, (*counter)->data(), 8);
  const std::int64_t last = static_cast<std::int64_t>(n) * 10;
  auto newest = t.get(last + 9);
  if (!newest) return fail(newest.error());
  auto beyond = t.get(last + 10);
  if (!beyond) return fail(beyond.error());
  // Batch n also rewrote key (n - 1) * 10.
  auto rewritten = t.get(n > 1 ? last - 10 : last + 9);
  if (!rewritten) return fail(rewritten.error());
  std::int64_t rk = n > 1 ? last - 10 : last + 9;
  if (!*newest || **newest != value_for(last + 9, n) || *beyond || !*rewritten ||
      **rewritten != value_for(rk, n)) {
    ADD_FAILURE() << "point reads do not match the state after batch " << n;
    return 0;
  }
  return n;
}

class ReadOnlyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ro_process_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/store.db";
    ::setenv("DORRA_LEAF_MAX_CELLS", "6", 1);
  }
  void TearDown() override {
    ::unsetenv("DORRA_LEAF_MAX_CELLS");
    fs::remove_all(dir_);
  }
  std::string dir_, path_;
};

TEST_F(ReadOnlyProcessTest, SnapshotFenceAndRefresh) {
  Writer w(path_, true);
  EXPECT_EQ(w.send('c'), 1);
  EXPECT_EQ(w.send('c'), 1);
  auto ro = Store::open_read_only(path_);
  ASSERT_TRUE(ro) << ro.error().to_string();
  Store& r = **ro;
  EXPECT_EQ(check_state(*r.tree(kRoot).full_scan()), 2u);

  // Commits without a checkpoint: the snapshot stands until a refresh.
  EXPECT_EQ(w.send('c'), 1);
  ASSERT_TRUE(r.check_snapshot_fence());
  EXPECT_EQ(check_state(*r.tree(kRoot).full_scan()), 2u);
  EXPECT_EQ(*r.refresh_ro_snapshot(), true);
  EXPECT_EQ(check_state(*r.tree(kRoot).full_scan()), 3u);
  EXPECT_EQ(*r.refresh_ro_snapshot(), false);

  // A checkpoint moves the fence.
  EXPECT_EQ(w.send('c'), 1);
  EXPECT_EQ(w.send('k'), 1);
  auto f = r.check_snapshot_fence();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), StorageError::Kind::SnapshotFence);
  EXPECT_EQ(f.error().to_string().rfind("read-only snapshot invalidated: ", 0), 0u);
  EXPECT_EQ(*r.refresh_ro_snapshot(), true);
  ASSERT_TRUE(r.check_snapshot_fence());
  EXPECT_EQ(check_state(*r.tree(kRoot).full_scan()), 4u);
  EXPECT_EQ(*r.refresh_ro_snapshot(), false);
  auto b = r.begin_write();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().to_string(), "integrity violation: begin_write: pager is read-only");
}

// The reader keeps scanning while the writer commits and checkpoints. A scan
// either returns one committed state or fails with SnapshotFence, after which
// a refresh recovers; never a torn page, a broken tree or a mixed state.
TEST_F(ReadOnlyProcessTest, ReaderRacingAWriterSeesOnlyCommittedStates) {
  for (bool wal : {true, false}) {
    SCOPED_TRACE(wal ? "write-ahead writer" : "journal writer");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Writer w(path_, wal);
    EXPECT_EQ(w.send('c'), 1);
    auto ro = Store::open_read_only(path_);
    ASSERT_TRUE(ro) << ro.error().to_string();
    Store& r = **ro;
    r.set_cache_pages(0);  // every page read goes to the files
    w.start_running();
    int scans = 0, fences = 0;
    std::uint64_t last = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
      auto fence = r.check_snapshot_fence();
      if (wal && fence && scans % 4 != 0) {
        // Point reads touch few pages, so one can fall inside a checkpoint's
        // copy, before the header changes: the state must still be whole.
        auto probe = probe_state(r);
        if (!probe) {
          ASSERT_EQ(probe.error().kind(), StorageError::Kind::SnapshotFence) << probe.error().to_string();
          ++fences;
          ASSERT_TRUE(r.refresh_ro_snapshot());
        } else if (*probe == 0) {
          return;  // probe_state reported the failure
        }
        ++scans;
        continue;
      }
      auto scan = fence ? r.tree(kRoot).full_scan() : StorageResult<std::vector<Entry>>(std::unexpected(fence.error()));
      if (!scan) {
        ASSERT_EQ(scan.error().kind(), StorageError::Kind::SnapshotFence) << scan.error().to_string();
        ++fences;
        // A journal writer's commit can leave its journal hot for a moment
        // after the reader's check: the refresh may be fenced too.
        auto moved = r.refresh_ro_snapshot();
        if (!moved) {
          ASSERT_EQ(moved.error().kind(), StorageError::Kind::SnapshotFence) << moved.error().to_string();
        }
        continue;
      }
      std::uint64_t n = check_state(*scan);
      if (::testing::Test::HasFailure()) return;
      EXPECT_GE(n, last) << "states move forward";
      last = n;
      ++scans;
      if (scans % 3 == 0) {
        auto moved = r.refresh_ro_snapshot();
        if (!moved) {
          ASSERT_EQ(moved.error().kind(), StorageError::Kind::SnapshotFence) << moved.error().to_string();
        }
      }
    }
    EXPECT_GT(scans, 0);
    EXPECT_GT(last, 1u);
    RecordProperty(wal ? "wal_fences" : "journal_fences", fences);
    RecordProperty(wal ? "wal_scans" : "journal_scans", scans);
  }
}

}  // namespace
}  // namespace vmn::store
