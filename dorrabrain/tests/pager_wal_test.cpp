// The pager in write-ahead mode and the read-only pager over it: the switch,
// commits into the log, reads through it, automatic checkpoints, playback at
// open, and fenced snapshots.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "be.hpp"
#include "vmn/store/pager.hpp"
#include "vmn/store/wal.hpp"
#include "test_hooks.hpp"

namespace vmn::store {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> filled(std::uint8_t byte) { return std::vector<std::uint8_t>(PAGE_SIZE, byte); }

class PagerWalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pager_wal_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/store.db";
    log_ = wal::wal_path(path_);
  }
  void TearDown() override {
    ::unsetenv("DORRA_FAIL_POINT");
    fs::remove_all(dir_);
  }

  std::unique_ptr<Pager> open() {
    auto p = Pager::open(path_);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().to_string());
    return p ? std::move(*p) : nullptr;
  }
  std::unique_ptr<Pager> open_ro() {
    auto p = Pager::open_read_only(path_);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().to_string());
    return p ? std::move(*p) : nullptr;
  }
  // A WAL-mode store with `pages` pages beyond the initial three, all zero.
  std::unique_ptr<Pager> wal_store(int pages) {
    auto p = open();
    EXPECT_TRUE(p->enable_wal_mode());
    EXPECT_TRUE(p->begin_write());
    for (int i = 0; i < pages; ++i) EXPECT_TRUE(p->append_page());
    EXPECT_TRUE(p->commit());
    return p;
  }
  static void write(Pager& p, std::uint32_t page_no, std::uint8_t byte) {
    ASSERT_TRUE(p.begin_write());
    ASSERT_TRUE(p.write_page(page_no, filled(byte)));
    ASSERT_TRUE(p.commit());
  }
  static std::uint8_t byte_of(Pager& p, std::uint32_t page_no) {
    auto img = p.read_page(page_no);
    EXPECT_TRUE(img.has_value()) << (img ? "" : img.error().to_string());
    return img ? (**img)[100] : 0xee;
  }

  std::string dir_, path_, log_;
};

TEST_F(PagerWalTest, EnableWalModeIsDurableAndIdempotent) {
  {
    auto p = open();
    EXPECT_FALSE(p->is_wal_mode());
    ASSERT_TRUE(p->enable_wal_mode());
    EXPECT_TRUE(p->is_wal_mode());
    EXPECT_EQ(fs::file_size(log_), 32u);
    auto before = fs::last_write_time(path_);
    ASSERT_TRUE(p->enable_wal_mode());
    EXPECT_EQ(fs::last_write_time(path_), before);
  }
  auto f = File::open(real_file_system(), path_, O_RDONLY);
  std::vector<std::uint8_t> page1(PAGE_SIZE);
  ASSERT_TRUE(pos_io::read_exact_at(*f, page1, 0));
  EXPECT_EQ(page1[18], 2);
  EXPECT_EQ(page1[19], 2);
  EXPECT_EQ(stored_checksum(page1), page_checksum(page1));
  auto p = open();
  EXPECT_TRUE(p->is_wal_mode());
}

TEST_F(PagerWalTest, EnableWalModeRefusedWithUncommittedChanges) {
  auto p = open();
  ASSERT_TRUE(p->begin_write());
  ASSERT_TRUE(p->append_page());
  auto r = p->enable_wal_mode();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "integrity violation: enable_wal_mode: a write transaction is open");
  ASSERT_TRUE(p->rollback());
  ASSERT_TRUE(p->write_page(2, filled(9)));  // pending outside a transaction
  r = p->enable_wal_mode();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Integrity);
  EXPECT_FALSE(p->is_wal_mode());
  ASSERT_TRUE(p->rollback());
  p.reset();
  // Nothing uncommitted reached the disk.
  auto q = open();
  EXPECT_EQ(byte_of(*q, 2), 0);
  EXPECT_EQ(*q->header_u32(HDR_PAGE_COUNT), 3u);
}

TEST_F(PagerWalTest, CommitAppendsFramesAndLeavesTheMainFileAlone) {
  auto p = wal_store(3);  // pages 1..6
  auto main_before = fs::file_size(path_);
  auto log_before = fs::file_size(log_);
  ASSERT_TRUE(p->begin_write());
  for (std::uint32_t pg : {4u, 5u, 6u}) ASSERT_TRUE(p->write_page(pg, filled(static_cast<std::uint8_t>(pg))));
  ASSERT_TRUE(p->commit());
  EXPECT_EQ(fs::file_size(log_), log_before + 3 * wal::kFrameSize);
  EXPECT_EQ(fs::file_size(path_), main_before);
  // An empty commit appends nothing.
  ASSERT_TRUE(p->begin_write());
  ASSERT_TRUE(p->commit());
  EXPECT_EQ(fs::file_size(log_), log_before + 3 * wal::kFrameSize);
  // Reads after the cache is emptied come from the log.
  p->set_cache_budget(0);
  EXPECT_EQ(byte_of(*p, 5), 5);
  // A rollback drops the change; the committed image comes back from the log.
  ASSERT_TRUE(p->begin_write());
  ASSERT_TRUE(p->write_page(5, filled(77)));
  EXPECT_EQ(byte_of(*p, 5), 77);
  ASSERT_TRUE(p->rollback());
  EXPECT_EQ(byte_of(*p, 5), 5);
}

// A commit of many pages stamps their checksums on two threads: every page,
// whether the cache alone holds its image or a reader still holds one, must
// come back through a fresh open, which tests each checksum, in either mode.
TEST_F(PagerWalTest, ParallelStampOfALargeCommitCoversEveryPageInEitherMode) {
  constexpr std::uint32_t kPages = 700;
  for (bool wal_mode : {true, false}) {
    SCOPED_TRACE(wal_mode ? "log" : "journal");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    {
      auto p = open();
      if (wal_mode) {
        ASSERT_TRUE(p->enable_wal_mode());
      }
      ASSERT_TRUE(p->begin_write());
      for (std::uint32_t i = 0; i < kPages; ++i) ASSERT_TRUE(p->append_page());
      ASSERT_TRUE(p->commit());
      ASSERT_TRUE(p->begin_write());
      std::vector<PageRef> held;
      for (std::uint32_t pg = 4; pg < 4 + kPages; ++pg) {
        ASSERT_TRUE(p->write_page(pg, filled(static_cast<std::uint8_t>(pg))));
        if (pg % 97 == 0) held.push_back(*p->read_page(pg));
      }
      ASSERT_TRUE(p->commit());
    }
    auto q = open();
    for (std::uint32_t pg = 4; pg < 4 + kPages; ++pg) {
      ASSERT_EQ(byte_of(*q, pg), static_cast<std::uint8_t>(pg)) << "page " << pg;
    }
  }
}

TEST_F(PagerWalTest, LeftOverLogIsReplayedAtOpen) {
  {
    auto p = wal_store(2);
    write(*p, 4, 44);
    write(*p, 5, 55);
    write(*p, 4, 45);
  }
  EXPECT_GT(fs::file_size(log_), 32u);
  auto p = open();
  EXPECT_TRUE(p->is_wal_mode());
  EXPECT_EQ(fs::file_size(log_), 32u) << "replayed, deleted and created anew";
  EXPECT_EQ(byte_of(*p, 4), 45);
  EXPECT_EQ(byte_of(*p, 5), 55);
  EXPECT_EQ(*p->header_u32(HDR_PAGE_COUNT), 5u);
}

// A transaction appending n pages writes n + 1 frames (page 1 holds the count).
TEST_F(PagerWalTest, AutomaticCheckpointAtOneThousandFrames) {
  auto p = wal_store(998);
  EXPECT_EQ(fs::file_size(log_), wal::frame_offset(999)) << "999 frames: no checkpoint";
  write(*p, 4, 1);  // the 1000th frame
  EXPECT_EQ(fs::file_size(log_), 32u);
  EXPECT_EQ(wal::read_header_fence(real_file_system(), log_)->checkpoint_seq, 1u);
  EXPECT_EQ(fs::file_size(path_), 1001u * PAGE_SIZE);
  p->set_cache_budget(0);
  EXPECT_EQ(byte_of(*p, 4), 1);
  // Page 4 was copied from memory, its neighbours read back from the log.
  p.reset();
  auto q = open();
  for (std::uint32_t pg : {3u, 4u, 5u, 1001u}) EXPECT_EQ(byte_of(*q, pg), pg == 4 ? 1 : 0) << "page " << pg;
}

TEST_F(PagerWalTest, FailedAutomaticCheckpointStillCommits) {
  VMN_REQUIRE_TEST_HOOKS();
  auto p = wal_store(998);
  ::setenv("DORRA_FAIL_POINT", "wal.checkpoint.copy", 1);
  ASSERT_TRUE(p->begin_write());
  ASSERT_TRUE(p->write_page(4, filled(200)));
  auto r = p->commit();
  ::unsetenv("DORRA_FAIL_POINT");
  ASSERT_TRUE(r) << "the frames are durable, so the commit succeeded";
  EXPECT_FALSE(p->in_transaction());
  EXPECT_EQ(fs::file_size(log_), wal::frame_offset(1000)) << "checkpoint did not run";
  // The next commit retries it.
  write(*p, 5, 201);
  EXPECT_EQ(fs::file_size(log_), 32u);
  p.reset();
  auto q = open();
  EXPECT_EQ(byte_of(*q, 4), 200);
  EXPECT_EQ(byte_of(*q, 5), 201);
}

// A walk along pages in file order reads them ahead in runs of several
// pages, by counted reads and by uncounted ones. Each page must come out as
// a load of it alone gives it: from the log where a frame holds it, a
// damaged page reported as such, and a page written after its run was read
// (and let go of by the cache since) with its new bytes, not the run's;
// each read counted as before.
TEST_F(PagerWalTest, PagesReadAheadAreThoseLoadedAlone) {
  constexpr std::uint32_t kFirst = 4, kLast = 60;
  auto outcome = [](const StorageResult<Pager::MarkedPage>& r) {
    return r ? std::string(reinterpret_cast<const char*>(r->image->data()), PAGE_SIZE) : r.error().to_string();
  };
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "counted" : "uncounted");
    TearDown();  // a fresh store each time
    SetUp();
    {
      auto p = wal_store(kLast - 3);
      ASSERT_TRUE(p->begin_write());
      for (std::uint32_t q = kFirst; q <= kLast; ++q) {
        ASSERT_TRUE(p->write_page(q, filled(static_cast<std::uint8_t>(q))));
      }
      ASSERT_TRUE(p->commit());
      ASSERT_TRUE(p->checkpoint());
    }
    {
      // Page 30 damaged under its checksum in the main file.
      int fd = ::open(path_.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      const std::uint8_t junk = 0x5a;
      ASSERT_EQ(::pwrite(fd, &junk, 1, off_t{30 - 1} * PAGE_SIZE + 100), 1);
      ::close(fd);
    }
    // Loaded alone, by a pager of its own.
    std::vector<std::string> alone(kLast + 1);
    {
      auto p = open();
      for (std::uint32_t q = kFirst; q <= kLast; ++q) alone[q] = outcome(p->read_page_marked(q, false));
    }
    ASSERT_NE(alone[30].find("checksum"), std::string::npos) << alone[30];

    auto p = open();
    p->set_cache_budget(4);
    // Newer in the log than in the main file, and not in the cache.
    write(*p, 20, 0xa0);
    for (std::uint32_t q = 50; q <= kLast; ++q) ASSERT_TRUE(p->read_page(q));
    ASSERT_FALSE(p->is_cached(20));
    Pager::ReadAhead ahead;
    p->reset_read_count();
    for (std::uint32_t q = kFirst; q <= 11; ++q) {
      EXPECT_EQ(outcome(p->read_page_marked(q, counted, &ahead)), alone[q]) << q;
    }
    EXPECT_EQ(p->read_count(), counted ? 11 - kFirst + 1 : 0);
    ASSERT_GT(ahead.pages.size(), 1u);  // a run is held, past page 11
    ASSERT_GT(ahead.first + ahead.pages.size() - 1, 12u);
    // Written while the run is held, then let go of by the cache.
    write(*p, 13, 0xb0);
    for (std::uint32_t q = 50; q <= kLast; ++q) ASSERT_TRUE(p->read_page(q));
    ASSERT_FALSE(p->is_cached(13));
    p->reset_read_count();
    for (std::uint32_t q = 12; q <= kLast; ++q) {
      auto got = p->read_page_marked(q, counted, &ahead);
      if (q == 13 || q == 20) {
        ASSERT_TRUE(got) << q;
        EXPECT_EQ((*got->image)[100], q == 13 ? 0xb0 : 0xa0) << q;
        continue;
      }
      EXPECT_EQ(outcome(got), alone[q]) << q;
    }
    EXPECT_EQ(p->read_count(), counted ? kLast - 12 + 1 : 0);
  }
}

// A peek's image is taken as an uncounted read's, and kept as that read
// keeps it, only while the read would find the same: not once the page is
// cached, nor once it was written since the peek, though let go of since;
// not an image the peek found cached (its read loaded nothing).
TEST_F(PagerWalTest, PeekedPagesAreTakenOnlyAsAReadWouldFindThem) {
  wal_store(12);
  auto p = open();
  auto peek = [&](std::uint32_t q) {
    auto got = p->peek_page_marked(q);
    EXPECT_TRUE(got) << q;
    return got ? *got : Pager::PeekedPage{};
  };
  const Pager::PeekedPage taken = peek(5), cached_since = peek(6), written_since = peek(7);
  ASSERT_TRUE(taken.loaded);
  ASSERT_FALSE(p->cached_image(5));
  write(*p, 7, 0x70);
  p->set_cache_budget(2);
  for (std::uint32_t q = 10; q <= 14; ++q) ASSERT_TRUE(p->read_page(q));
  ASSERT_FALSE(p->cached_image(7));
  p->set_cache_budget(std::nullopt);
  ASSERT_TRUE(p->read_page_uncounted(6));
  p->reset_read_count();

  auto got = p->take_peeked(5, taken);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, taken.image);
  EXPECT_EQ(p->cached_image(5), taken.image);
  EXPECT_FALSE(p->take_peeked(6, cached_since));
  EXPECT_FALSE(p->take_peeked(7, written_since));
  const Pager::PeekedPage found_cached = peek(6);
  ASSERT_FALSE(found_cached.loaded);
  EXPECT_FALSE(p->take_peeked(6, found_cached));
  EXPECT_EQ(p->read_count(), 0u);
}

TEST_F(PagerWalTest, ReadOnlyOpenErrors) {
  auto missing = Pager::open_read_only(path_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StorageError::Kind::Io);
  EXPECT_FALSE(fs::exists(path_)) << "a read-only open creates nothing";
  { auto f = File::open(real_file_system(), path_, O_RDWR | O_CREAT); }
  auto empty = Pager::open_read_only(path_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "integrity violation: open_read_only: store file is empty");
}

TEST_F(PagerWalTest, ReadOnlySnapshotFollowsTheWriterOnRefresh) {
  auto w = wal_store(2);
  write(*w, 4, 1);
  auto ro = open_ro();  // no lock: opens while the writer holds it
  ASSERT_TRUE(ro);
  EXPECT_TRUE(ro->is_read_only());
  EXPECT_EQ(byte_of(*ro, 4), 1) << "a page present only in the log";
  EXPECT_EQ(byte_of(*ro, 5), 0);
  auto b = ro->begin_write();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().to_string(), "integrity violation: begin_write: pager is read-only");

  // More commits: the snapshot holds, a refresh moves it.
  write(*w, 4, 2);
  ASSERT_TRUE(ro->check_snapshot_fence());
  EXPECT_EQ(byte_of(*ro, 4), 1);
  EXPECT_EQ(*ro->refresh_ro_snapshot(), true);
  EXPECT_EQ(byte_of(*ro, 4), 2);
  EXPECT_EQ(*ro->refresh_ro_snapshot(), false);

  // A checkpoint moves the fence (this one grew the main file, which is
  // checked first); the refresh recovers.
  write(*w, 5, 3);
  ASSERT_TRUE(w->checkpoint());
  auto c = ro->check_snapshot_fence();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(),
            "read-only snapshot invalidated: main file size changed under a concurrent checkpoint");
  ro->set_cache_budget(0);
  auto r3 = ro->read_page(3);
  ASSERT_FALSE(r3) << "an uncached main-file read fails too";
  EXPECT_EQ(r3.error().kind(), StorageError::Kind::SnapshotFence);
  EXPECT_EQ(*ro->refresh_ro_snapshot(), true);
  ASSERT_TRUE(ro->check_snapshot_fence());
  EXPECT_EQ(byte_of(*ro, 5), 3);
  EXPECT_EQ(byte_of(*ro, 4), 2);
  // Same size this time: the header tells.
  write(*w, 4, 4);
  ASSERT_TRUE(w->checkpoint());
  c = ro->check_snapshot_fence();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(),
            "read-only snapshot invalidated: checkpoint generation advanced under a concurrent checkpoint");
  EXPECT_EQ(*ro->refresh_ro_snapshot(), true);
  EXPECT_EQ(byte_of(*ro, 4), 4);

  // Read-write pagers have no fence.
  ASSERT_TRUE(w->check_snapshot_fence());
  auto rr = w->refresh_ro_snapshot();
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error().to_string(), "integrity violation: refresh_ro_snapshot: pager is not read-only");
}

TEST_F(PagerWalTest, ReadOnlyOverAJournalModeStore) {
  auto w = open();
  ASSERT_TRUE(w->begin_write());
  ASSERT_TRUE(w->append_page());
  ASSERT_TRUE(w->commit());
  write(*w, 4, 8);
  auto ro = open_ro();
  EXPECT_EQ(byte_of(*ro, 4), 8);
  write(*w, 4, 9);
  // Without a log a refresh always counts as moved and empties the cache.
  EXPECT_EQ(*ro->refresh_ro_snapshot(), true);
  EXPECT_EQ(ro->cached_pages(), 0u);
  EXPECT_EQ(byte_of(*ro, 4), 9);
}

}  // namespace
}  // namespace vmn::store
