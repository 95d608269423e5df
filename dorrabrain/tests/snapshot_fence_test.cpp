// The read-only snapshot fence against a log written by a Wal in the same
// process; a checkpoint in mid-copy is staged by writing the main file by hand.
#include "vmn/store/snapshot_fence.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vmn/store/pager.hpp"
#include "vmn/store/store.hpp"
#include "vmn/store/wal.hpp"
#include "test_hooks.hpp"
#include "write_back_lock.hpp"

namespace vmn::store {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> page_v(std::uint32_t page_no, std::uint32_t version) {
  std::vector<std::uint8_t> img(wal::kPageSize);
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<std::uint8_t>(page_no * 13 + version * 5 + i);
  return img;
}

class FenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fence_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = dir_ + "/store.db";
    auto f = File::open(real_file_system(), store_, O_RDWR | O_CREAT);
    ASSERT_TRUE(f.has_value());
    main_ = std::move(*f);
    for (std::uint32_t p = 1; p <= 6; ++p) put_main(p, page_v(p, 0));
  }
  void TearDown() override {
    ::unsetenv("DORRA_FAIL_POINT");
    fs::remove_all(dir_);
  }

  void put_main(std::uint32_t p, const std::vector<std::uint8_t>& img) {
    ASSERT_TRUE(pos_io::write_all_at(main_, img, std::uint64_t{p - 1} * wal::kPageSize).has_value());
  }
  std::vector<std::uint8_t> get_main(std::uint32_t p) {
    std::vector<std::uint8_t> img(wal::kPageSize);
    EXPECT_TRUE(pos_io::read_exact_at(main_, img, std::uint64_t{p - 1} * wal::kPageSize).has_value());
    return img;
  }
  void commit(Wal& w, std::vector<std::uint32_t> pages, std::uint32_t version) {
    std::vector<std::pair<std::uint32_t, const std::uint8_t*>> frames;
    for (auto p : pages) {
      keep_.push_back(page_v(p, version));
      frames.emplace_back(p, keep_.back().data());
    }
    ASSERT_TRUE(w.append_frames(frames, 6).has_value());
  }
  std::unique_ptr<ReadOnlyFence> capture() {
    auto f = ReadOnlyFence::capture(main_, store_);
    EXPECT_TRUE(f.has_value());
    return f ? std::move(*f) : nullptr;
  }
  static std::string fence_text(const StorageStatus& s) {
    if (s) return "ok";
    EXPECT_EQ(s.error().kind(), StorageError::Kind::SnapshotFence);
    return s.error().to_string();
  }

  std::string dir_, store_;
  File main_;
  std::vector<std::vector<std::uint8_t>> keep_;
};

// Without a log only the header's commit counter tells that a journal-mode
// commit rewrote the main file in place; a hot journal means one was cut
// short, so no snapshot is taken over it.
TEST_F(FenceTest, WithoutALogTheCommitCounterAndTheJournalDecide) {
  auto f = capture();
  EXPECT_FALSE(f->header());
  EXPECT_EQ(f->image_count(), 0u);
  EXPECT_EQ(f->main_size(), 6u * wal::kPageSize);
  EXPECT_EQ(fence_text(f->check(main_)), "ok");
  auto r = f->refresh(main_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->moved);

  std::uint8_t raised[8] = {0, 0, 0, 0, 0, 0, 0, 9};
  ASSERT_TRUE(pos_io::write_all_at(main_, raised, HDR_COMMIT_COUNTER));
  EXPECT_EQ(fence_text(f->check(main_)), kFenceRewritten);
  r = f->refresh(main_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->moved);
  EXPECT_TRUE(r->drop_all);
  EXPECT_EQ(fence_text(f->check(main_)), "ok");

  // (journal header, whether a snapshot may be taken over it)
  struct Case {
    std::vector<std::uint8_t> header;
    bool hot;
  };
  auto header = [](const char* magic, std::uint8_t count) {
    std::vector<std::uint8_t> h(16, 0);
    std::copy(magic, magic + 10, h.begin());
    h[15] = count;
    return h;
  };
  const Case cases[] = {
      {header("DORRA-JRN2", 3), true},
      {header("DORRA-JRNL", 1), true},
      {header("DORRA-JRN2", 0), false},   // records not yet durable
      {header("NOT-A-JRNL", 3), false},   // removed, never played back
      {{'D', 'O', 'R'}, false},           // still being created
  };
  const std::string journal = store_ + ".journal";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.header));
    auto jf = File::open(real_file_system(), journal, O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(jf);
    ASSERT_TRUE(pos_io::write_all_at(*jf, c.header, 0));
    auto taken = ReadOnlyFence::capture(main_, store_);
    auto again = f->refresh(main_);
    if (c.hot) {
      ASSERT_FALSE(taken);
      EXPECT_EQ(fence_text(StorageStatus(std::unexpected(taken.error()))), kFenceHotJournal);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind(), StorageError::Kind::SnapshotFence);
    } else {
      EXPECT_TRUE(taken);
      ASSERT_TRUE(again);
      EXPECT_FALSE(again->moved);
    }
  }
}

// Runs a step of a writer in another process right after the reader's
// first look for the journal, as if it had come between two of the reader's
// own steps.
class JournalLookHook : public FileSystem {
 public:
  JournalLookHook(std::string journal, std::function<void()> step)
      : journal_(std::move(journal)), step_(std::move(step)) {}
  StorageResult<int> open(const std::string& path, int flags, unsigned mode, bool regular) override {
    auto r = real().open(path, flags, mode, regular);
    if (path == journal_ && step_) std::exchange(step_, nullptr)();
    return r;
  }
  void close(int fd) override { real().close(fd); }
  StorageResult<std::uint64_t> size(int fd) override { return real().size(fd); }
  StorageStatus truncate(int fd, std::uint64_t length) override { return real().truncate(fd, length); }
  StorageStatus read_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) override {
    return real().read_at(fd, buf, offset);
  }
  StorageStatus write_at(int fd, std::span<const std::uint8_t> buf, std::uint64_t offset) override {
    return real().write_at(fd, buf, offset);
  }
  StorageStatus sync(int fd) override { return real().sync(fd); }
  StorageStatus sync_directory(const std::string& dir) override { return real().sync_directory(dir); }
  StorageStatus remove(const std::string& path) override { return real().remove(path); }

 private:
  static FileSystem& real() { return real_file_system(); }
  std::string journal_;
  std::function<void()> step_;
};

// A commit that turns its journal hot and writes page 1 just after the
// reader found no hot journal: the snapshot must not hold the new counter,
// which would pass every check while the rest of the pages are rewritten.
// It holds the counter read before that look, which the commit has moved.
TEST_F(FenceTest, ASnapshotNeverHoldsTheCounterOfACommitInProgress) {
  const std::string journal = store_ + ".journal";
  JournalLookHook hook(journal, [&] {
    std::vector<std::uint8_t> hot(16, 0);
    std::memcpy(hot.data(), "DORRA-JRN2", 10);
    hot[15] = 2;
    auto jf = File::open(real_file_system(), journal, O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(jf);
    ASSERT_TRUE(pos_io::write_all_at(*jf, hot, 0));
    std::uint8_t raised[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_TRUE(pos_io::write_all_at(main_, raised, HDR_COMMIT_COUNTER));
  });
  auto main = File::open(hook, store_, O_RDONLY);
  ASSERT_TRUE(main);
  auto f = ReadOnlyFence::capture(*main, store_);
  if (f) {
    EXPECT_EQ(fence_text((*f)->check(main_)), kFenceRewritten);
  } else {
    EXPECT_EQ(fence_text(StorageStatus(std::unexpected(f.error()))), kFenceHotJournal);
  }
}

// A hot journal with the writer's mark on it is a commit rewriting the main
// file right now: the snapshot waits for it to end, but never for long. One
// without the mark was left by a writer that died: fenced at once.
TEST_F(FenceTest, AHotJournalIsWaitedOutOnlyWhileACommitIsRunning) {
  using Clock = std::chrono::steady_clock;
  const std::string journal = store_ + ".journal";
  struct Case {
    const char* name;
    bool marked;
    int ends_after_ms;  // the commit deletes its journal; -1: never
    bool taken;
    int at_least_ms, below_ms;
  };
  const Case cases[] = {
      {"a commit that ends", true, 50, true, 30, 1500},
      {"a commit that never ends", true, -1, false, 1500, 5000},
      {"a writer that died", false, -1, false, 0, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> hot(16, 0);
    std::memcpy(hot.data(), "DORRA-JRN2", 10);
    hot[15] = 1;
    {
      auto jf = File::open(real_file_system(), journal, O_RDWR | O_CREAT | O_TRUNC);
      ASSERT_TRUE(jf);
      ASSERT_TRUE(pos_io::write_all_at(*jf, hot, 0));
    }
    std::optional<WriteBackLock> mark;
    if (c.marked) mark.emplace(WriteBackLock::try_acquire(main_));
    std::thread writer([&] {
      if (c.ends_after_ms < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.ends_after_ms));
      fs::remove(journal);
      mark.reset();
    });
    auto reader = File::open(real_file_system(), store_, O_RDONLY);
    ASSERT_TRUE(reader);
    const auto start = Clock::now();
    auto f = ReadOnlyFence::capture(*reader, store_);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    writer.join();
    mark.reset();
    fs::remove(journal);
    if (c.taken) {
      EXPECT_TRUE(f) << f.error().to_string();
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(fence_text(StorageStatus(std::unexpected(f.error()))), kFenceHotJournal);
    }
    EXPECT_GE(ms, c.at_least_ms);
    EXPECT_LT(ms, c.below_ms);
  }
}

TEST_F(FenceTest, CommitsKeepTheSnapshotUntilARefresh) {
  auto w = std::move(*Wal::open(real_file_system(), store_));
  commit(*w, {2, 3}, 1);
  auto f = capture();
  ASSERT_EQ(f->image_count(), 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(f->log_image(3)->begin(), f->log_image(3)->end()), page_v(3, 1));
  EXPECT_EQ(f->log_image(4), nullptr);

  commit(*w, {3, 4}, 2);
  EXPECT_EQ(fence_text(f->check(main_)), "ok") << "commits leave the fence alone";
  EXPECT_EQ(std::vector<std::uint8_t>(f->log_image(3)->begin(), f->log_image(3)->end()), page_v(3, 1));

  auto r = f->refresh(main_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->moved);
  EXPECT_FALSE(r->drop_all);
  std::sort(r->drop.begin(), r->drop.end());
  EXPECT_EQ(r->drop, (std::vector<std::uint32_t>{3, 4})) << "only the pages whose log image changed";
  EXPECT_EQ(std::vector<std::uint8_t>(f->log_image(3)->begin(), f->log_image(3)->end()), page_v(3, 2));

  r = f->refresh(main_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->moved) << "nothing changed";
}

TEST_F(FenceTest, CheckpointMovesTheFence) {
  auto w = std::move(*Wal::open(real_file_system(), store_));
  commit(*w, {2}, 1);
  auto f = capture();
  commit(*w, {5}, 1);
  ASSERT_TRUE(w->checkpoint(main_));
  EXPECT_EQ(fence_text(f->check(main_)),
            "read-only snapshot invalidated: checkpoint generation advanced under a concurrent checkpoint");
  auto r = f->refresh(main_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->moved);
  EXPECT_TRUE(r->drop_all);
  EXPECT_EQ(fence_text(f->check(main_)), "ok");
  EXPECT_EQ(f->image_count(), 0u);

  // A checkpoint that grows the main file is reported by size first.
  commit(*w, {7}, 1);
  ASSERT_TRUE(w->checkpoint(main_));
  EXPECT_EQ(fence_text(f->check(main_)),
            "read-only snapshot invalidated: main file size changed under a concurrent checkpoint");
}

// A checkpoint copying pages while a reader reads the main file: the header
// has not changed yet, but the page read is newer than the snapshot.
TEST_F(FenceTest, MainFileReadDuringACheckpointCopyIsCaught) {
  auto w = std::move(*Wal::open(real_file_system(), store_));
  commit(*w, {2}, 1);
  auto f = capture();
  commit(*w, {5}, 1);  // after the snapshot

  // Before any copy the main file still holds the snapshot's page 5.
  auto old5 = get_main(5);
  EXPECT_EQ(fence_text(f->verify_main_read(main_, 5, old5, true)), "ok");
  // Page 6 was never touched by the log.
  EXPECT_EQ(fence_text(f->verify_main_read(main_, 6, get_main(6), true)), "ok");

  // The copy step of a checkpoint has written page 5.
  put_main(5, page_v(5, 1));
  EXPECT_EQ(fence_text(f->verify_main_read(main_, 5, get_main(5), true)),
            "read-only snapshot invalidated: checkpoint generation advanced under a concurrent checkpoint");
  // A torn read of a page being copied is a moved fence, not corruption.
  EXPECT_FALSE(f->verify_main_read(main_, 5, old5, false));
  // A bad checksum on a page no later frame touches is left to the caller.
  EXPECT_EQ(fence_text(f->verify_main_read(main_, 6, get_main(6), false)), "ok");
}

// A snapshot whose log scan came back empty (an unreadable log counts as
// none) reads every page from the main file; frames already in the log when
// it was taken are then as much "later" as new ones, and a checkpoint copying
// them must still be caught before its header rewrite.
TEST_F(FenceTest, SnapshotWithoutLogImagesStillCatchesACheckpointCopy) {
  VMN_REQUIRE_TEST_HOOKS();
  auto w = std::move(*Wal::open(real_file_system(), store_));
  commit(*w, {2}, 1);
  ::setenv("DORRA_FAIL_POINT", "wal.scan_readonly", 1);
  auto f = capture();
  ::unsetenv("DORRA_FAIL_POINT");
  ASSERT_TRUE(f->header());
  EXPECT_EQ(f->image_count(), 0u);
  EXPECT_EQ(fence_text(f->verify_main_read(main_, 2, get_main(2), true)), "ok") << "main file not copied yet";
  commit(*w, {3}, 1);
  put_main(2, page_v(2, 1));  // the copy step of a checkpoint
  EXPECT_EQ(fence_text(f->verify_main_read(main_, 2, get_main(2), true)),
            "read-only snapshot invalidated: checkpoint generation advanced under a concurrent checkpoint");
  EXPECT_EQ(fence_text(f->verify_main_read(main_, 3, get_main(3), true)), "ok");
  put_main(3, page_v(3, 1));
  EXPECT_FALSE(f->verify_main_read(main_, 3, get_main(3), true));
}

TEST_F(FenceTest, RefreshAfterACheckpointThatGrewTheLogAgain) {
  auto w = std::move(*Wal::open(real_file_system(), store_));
  commit(*w, {2}, 1);
  auto f = capture();
  ASSERT_TRUE(w->checkpoint(main_));
  commit(*w, {2}, 2);
  commit(*w, {3}, 2);
  EXPECT_FALSE(f->check(main_));
  auto r = f->refresh(main_);
  ASSERT_TRUE(r && r->moved && r->drop_all);
  EXPECT_EQ(f->image_count(), 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(f->log_image(2)->begin(), f->log_image(2)->end()), page_v(2, 2));
  EXPECT_EQ(fence_text(f->verify_main_read(main_, 4, get_main(4), true)), "ok");
}

// A rollback-journal store with one tree, whose commits the tests make fail.
class JournalCounter : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/journal_counter_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path = dir_ + "/store.db";
    auto opened = Store::open(path);
    ASSERT_TRUE(opened);
    opened_ = std::move(*opened);
    root = *opened_->create_tree();
  }
  void TearDown() override {
    ::unsetenv("DORRA_FAIL_POINT");
    opened_.reset();
    fs::remove_all(dir_);
  }

  std::string dir_, path;
  std::unique_ptr<Store> opened_;
  std::uint32_t root = 0;
};

// A commit that failed after deleting its journal had put its whole state in
// the file, so a reader may have taken a snapshot of it; the rollback puts
// the old pages back. Were the counter then to return to its old value, the
// next commit would show that reader the very value it holds.
TEST_F(JournalCounter, AnUndoneCommitLeavesAValueNoReaderSaw) {
  VMN_REQUIRE_TEST_HOOKS();
  Store& store = *opened_;
  auto counter = [&] { return *store.pager().commit_counter(); };
  ASSERT_TRUE(store.tree(root).insert(1, Bytes(3000, 1)));
  const std::uint64_t before = counter();

  ASSERT_TRUE(store.begin_write());
  ASSERT_TRUE(store.tree(root).insert(2, Bytes(3000, 2)));
  ::setenv("DORRA_FAIL_POINT", "commit.after_unlink", 1);
  ASSERT_FALSE(store.commit());
  ::unsetenv("DORRA_FAIL_POINT");
  auto reader = Store::open_read_only(path);
  ASSERT_TRUE(reader) << reader.error().to_string();
  EXPECT_EQ((*reader)->tree(root).full_scan()->size(), 2u) << "the failed commit's state is the file's";
  ASSERT_TRUE(store.rollback());
  EXPECT_EQ(counter(), before + 2);

  ASSERT_TRUE(store.tree(root).insert(3, Bytes(3000, 3)));
  EXPECT_EQ(counter(), before + 3);
  auto fenced = (*reader)->check_snapshot_fence();
  ASSERT_FALSE(fenced) << "a reader of the undone state reads on after another commit";
  EXPECT_EQ(fenced.error().to_string(), kFenceRewritten);
  ASSERT_TRUE((*reader)->refresh_ro_snapshot());
  auto scan = (*reader)->tree(root).full_scan();
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->size(), 2u);
  EXPECT_EQ((*scan)[1].key, 3);
}


// The same undone commit, with readers of its state looking on while the
// old pages go back: the restore writes page 1, with its counter past every
// value seen, before any other page, so that a reader that loads a page put
// back meanwhile is fenced rather than shown it beside pages of the state it
// holds. The restore below stops after its first write; a reader that reads
// the whole tree then must either be fenced or see the state it holds. A
// journal written anew for the restore lists page 1 first for the same
// reason: its playback after a crash writes in that order.
TEST_F(JournalCounter, ARestoreFencesReadersBeforeItPutsAPageBack) {
  VMN_REQUIRE_TEST_HOOKS();
  Store& store = *opened_;
  // Two values a leaf: the tree spans several leaves, and all of them change.
  constexpr std::int64_t kKeys = 8;
  ASSERT_TRUE(store.begin_write());
  for (std::int64_t k = 0; k < kKeys; ++k) ASSERT_TRUE(store.tree(root).insert(k, Bytes(3000, 1)));
  ASSERT_TRUE(store.commit());
  ASSERT_TRUE(store.begin_write());
  for (std::int64_t k = 0; k < kKeys; ++k) ASSERT_TRUE(store.tree(root).insert(k, Bytes(3000, 2)));
  ::setenv("DORRA_FAIL_POINT", "commit.after_unlink", 1);
  ASSERT_FALSE(store.commit());
  auto reader = Store::open_read_only(path);
  ASSERT_TRUE(reader) << reader.error().to_string();
  ::setenv("DORRA_FAIL_POINT", "rollback.restore", 1);
  ASSERT_FALSE(store.rollback());
  ::unsetenv("DORRA_FAIL_POINT");

  auto scan = (*reader)->tree(root).full_scan();
  if (scan) {
    ASSERT_EQ(scan->size(), static_cast<std::size_t>(kKeys));
    for (const auto& e : *scan) EXPECT_EQ(e.value, Bytes(3000, 2)) << "key " << e.key << " is back from the old state";
  } else {
    EXPECT_EQ(scan.error().to_string(), kFenceRewritten);
  }
  std::vector<std::uint8_t> head(20);
  auto journal = File::open(real_file_system(), path + ".journal", O_RDONLY);
  ASSERT_TRUE(journal);
  ASSERT_TRUE(pos_io::read_exact_at(*journal, head, 0));
  EXPECT_GT(head[15], 1) << "records of several pages";
  EXPECT_EQ(std::vector<std::uint8_t>(head.begin() + 16, head.end()), (std::vector<std::uint8_t>{0, 0, 0, 1}))
      << "the journal's first record is page 1";

}

}  // namespace
}  // namespace vmn::store
