// The write-ahead log on its own: file format, append, checkpoint, the
// committed-frame scan and playback at open, and failures injected into
// each step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "be.hpp"
#include "vmn/store/wal.hpp"
#include "test_hooks.hpp"

namespace vmn::store {
namespace {

namespace fs = std::filesystem;
using Frames = std::vector<std::pair<std::uint32_t, const std::uint8_t*>>;

std::vector<std::uint8_t> pattern_page(std::uint32_t page_no, std::uint32_t version) {
  std::vector<std::uint8_t> img(wal::kPageSize);
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<std::uint8_t>(page_no * 31 + version * 7 + i);
  return img;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  auto f = File::open(real_file_system(), path, O_RDONLY);
  EXPECT_TRUE(f.has_value()) << path;
  if (!f) return {};
  std::vector<std::uint8_t> buf(*f->size());
  EXPECT_TRUE(pos_io::read_exact_at(*f, buf, 0).has_value());
  return buf;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  auto f = File::open(real_file_system(), path, O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(pos_io::write_all_at(*f, bytes, 0).has_value());
}

std::uint64_t file_size(const std::string& path) { return fs::file_size(path); }

// Recomputes the checksum chain of every frame after an edit.
void restamp_frames(std::vector<std::uint8_t>& log) {
  wal::Checksum sum{be::get32(log.data() + 24), be::get32(log.data() + 28)};
  for (std::uint64_t off = wal::kHeaderSize; off + wal::kFrameSize <= log.size(); off += wal::kFrameSize) {
    sum = wal::checksum_continue(sum, {log.data() + off, 8});
    sum = wal::checksum_continue(sum, {log.data() + off + wal::kFrameHeaderSize, wal::kPageSize});
    be::put32(log.data() + off + 16, sum.s1);
    be::put32(log.data() + off + 20, sum.s2);
  }
}

class WalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wal_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = dir_ + "/store.db";
    log_ = wal::wal_path(store_);
    // A main file of 8 zero pages stands in for the store.
    write_file(store_, std::vector<std::uint8_t>(8 * wal::kPageSize, 0));
    auto f = File::open(real_file_system(), store_, O_RDWR);
    ASSERT_TRUE(f.has_value());
    main_ = std::move(*f);
  }
  void TearDown() override {
    ::unsetenv("DORRA_FAIL_POINT");
    fs::remove_all(dir_);
  }

  std::unique_ptr<Wal> open_wal() {
    auto w = Wal::open(real_file_system(), store_);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().to_string());
    return w ? std::move(*w) : nullptr;
  }

  // Commits one version of each page; images are kept alive in `keep_`.
  StorageStatus commit(Wal& w, const std::vector<std::uint32_t>& pages, std::uint32_t version,
                       std::uint32_t page_count = 8) {
    Frames frames;
    for (std::uint32_t p : pages) {
      keep_.push_back(pattern_page(p, version));
      frames.emplace_back(p, keep_.back().data());
    }
    return w.append_frames(frames, page_count);
  }

  std::vector<std::uint8_t> main_page(std::uint32_t p) {
    std::vector<std::uint8_t> img(wal::kPageSize);
    EXPECT_TRUE(pos_io::read_exact_at(main_, img, std::uint64_t{p - 1} * wal::kPageSize).has_value());
    return img;
  }

  std::string dir_, store_, log_;
  File main_;
  std::vector<std::vector<std::uint8_t>> keep_;
};

TEST(WalChecksum, PairSumSteps) {
  struct Case {
    std::vector<std::uint32_t> words;
    wal::Checksum seed, want;
  } cases[] = {
      {{}, {5, 9}, {5, 9}},
      {{1, 2}, {0, 0}, {1, 3}},
      {{1, 2, 3, 4}, {0, 0}, {7, 14}},
      {{0xffffffffu, 0xffffffffu}, {1, 1}, {1, 1}},  // wraps modulo 2^32
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(c.words.size() * 4);
    for (std::size_t i = 0; i < c.words.size(); ++i) be::put32(bytes.data() + 4 * i, c.words[i]);
    EXPECT_EQ(wal::checksum_continue(c.seed, bytes), c.want);
  }
}

// Long runs take a faster path than the word-by-word step; every length
// around its block size, from every kind of seed, must sum as the step does.
TEST(WalChecksum, LongRunsSumAsTheStepDoes) {
  auto step = [](wal::Checksum sum, const std::vector<std::uint8_t>& b) {
    for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
      sum.s1 += sum.s2 + be::get32(b.data() + i);
      sum.s2 += sum.s1 + be::get32(b.data() + i + 4);
    }
    return sum;
  };
  std::mt19937 rng(7);
  for (std::size_t len : {504u, 512u, 520u, 1024u, 1032u, 8192u, 8200u, 3u * 8192u + 24u}) {
    for (wal::Checksum seed : {wal::Checksum{0, 0}, wal::Checksum{0xffffffffu, 0x80000001u},
                               wal::Checksum{0x12345678u, 0x9abcdef0u}}) {
      std::vector<std::uint8_t> bytes(len);
      for (auto& x : bytes) x = static_cast<std::uint8_t>(rng());
      EXPECT_EQ(wal::checksum_continue(seed, bytes), step(seed, bytes)) << len;
      std::fill(bytes.begin(), bytes.end(), 0xff);
      EXPECT_EQ(wal::checksum_continue(seed, bytes), step(seed, bytes)) << len << " all ones";
    }
  }
}

TEST(WalSalt, DrawsDiffer) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(wal::draw_salt());
  EXPECT_GE(seen.size(), 1998u);
}

TEST_F(WalTest, NewLogIsABareHeader) {
  auto w = open_wal();
  ASSERT_TRUE(w);
  auto bytes = read_file(log_);
  ASSERT_EQ(bytes.size(), 32u);
  // The magic and version the log format fixes (docs/formats.md).
  EXPECT_EQ(be::get32(bytes.data()), 0x377f0683u);
  EXPECT_EQ(be::get32(bytes.data() + 4), 3007000u);
  EXPECT_EQ(be::get32(bytes.data() + 8), 8192u);
  EXPECT_EQ(be::get32(bytes.data() + 12), 0u);
  auto h = wal::parse_header(bytes, 8192);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->fence.salt1, w->salt1());
  EXPECT_EQ(h->fence.salt2, w->salt2());
  EXPECT_EQ(w->frame_count(), 0u);

  // Opening again empties the log and draws new salts.
  ASSERT_TRUE(commit(*w, {1}, 1));
  auto again = open_wal();
  ASSERT_TRUE(again);
  EXPECT_EQ(file_size(log_), 32u);
  EXPECT_NE(std::make_pair(again->salt1(), again->salt2()), std::make_pair(w->salt1(), w->salt2()));
}

TEST_F(WalTest, CommitAppendsOneFramePerPage) {
  auto w = open_wal();
  ASSERT_TRUE(commit(*w, {3, 1, 2}, 1, 7));
  auto bytes = read_file(log_);
  ASSERT_EQ(bytes.size(), 32u + 3 * 8216u);  // grew by 24,648 bytes
  EXPECT_EQ(w->frame_count(), 3u);
  const std::uint32_t want_pages[] = {3, 1, 2};
  for (int k = 0; k < 3; ++k) {
    const std::uint8_t* fh = bytes.data() + wal::frame_offset(k);
    EXPECT_EQ(be::get32(fh), want_pages[k]);
    EXPECT_EQ(be::get32(fh + 4), k == 2 ? 7u : 0u) << "only the last frame carries the page count";
    EXPECT_EQ(be::get32(fh + 8), w->salt1());
    EXPECT_EQ(be::get32(fh + 12), w->salt2());
  }
  auto img = w->read_frame(1);
  ASSERT_TRUE(img && *img);
  EXPECT_EQ(**img, pattern_page(1, 1));
  auto none = w->read_frame(5);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // An empty commit writes nothing.
  ASSERT_TRUE(w->append_frames({}, 7));
  EXPECT_EQ(file_size(log_), 32u + 3 * 8216u);
}

TEST_F(WalTest, NewestFrameWinsForReadsAndPlayback) {
  auto w = open_wal();
  for (std::uint32_t v = 1; v <= 3; ++v) ASSERT_TRUE(commit(*w, {4, 5}, v));
  ASSERT_TRUE(commit(*w, {5}, 4));
  EXPECT_EQ(**w->read_frame(4), pattern_page(4, 3));
  EXPECT_EQ(**w->read_frame(5), pattern_page(5, 4));
  w.reset();
  ASSERT_TRUE(wal::recover(main_, store_));
  EXPECT_EQ(main_page(4), pattern_page(4, 3));
  EXPECT_EQ(main_page(5), pattern_page(5, 4));
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(WalTest, CheckpointCopiesAndRestartsTheLog) {
  auto w = open_wal();
  // With no frames nothing changes, not even the header.
  auto before = read_file(log_);
  ASSERT_TRUE(w->checkpoint(main_));
  EXPECT_EQ(read_file(log_), before);
  EXPECT_EQ(w->checkpoint_seq(), 0u);

  ASSERT_TRUE(commit(*w, {2, 3}, 1));
  ASSERT_TRUE(commit(*w, {3}, 2));
  std::uint32_t salt1 = w->salt1(), salt2 = w->salt2();
  ASSERT_TRUE(w->checkpoint(main_));
  EXPECT_EQ(main_page(2), pattern_page(2, 1));
  EXPECT_EQ(main_page(3), pattern_page(3, 2));
  auto bytes = read_file(log_);
  ASSERT_EQ(bytes.size(), 32u);
  auto h = wal::parse_header(bytes, 8192);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->fence.checkpoint_seq, 1u);
  EXPECT_EQ(h->fence.salt1, salt1);
  EXPECT_NE(h->fence.salt2, salt2);
  EXPECT_EQ(w->frame_count(), 0u);
  EXPECT_FALSE(*w->read_frame(3));

  // Frames after the checkpoint carry the new salt and play back.
  ASSERT_TRUE(commit(*w, {6}, 9));
  w.reset();
  ASSERT_TRUE(wal::recover(main_, store_));
  EXPECT_EQ(main_page(6), pattern_page(6, 9));
  EXPECT_EQ(main_page(3), pattern_page(3, 2));
}

// Playback of damaged logs: each case damages a log holding three commits
// (page 1 v1; pages 2,3 v1; page 1 v2) and names what must reach the main file.
TEST_F(WalTest, PlaybackStopsAtTheFirstBadFrame) {
  struct Case {
    const char* name;
    void (*damage)(std::vector<std::uint8_t>& log);
    std::uint32_t page1, page2, page3;  // version expected in the main file, 0 = untouched
  };
  const Case cases[] = {
      {"intact", [](std::vector<std::uint8_t>&) {}, 2, 1, 1},
      {"torn last frame", [](std::vector<std::uint8_t>& l) { l.resize(l.size() - 100); }, 1, 1, 1},
      {"torn inside second commit", [](std::vector<std::uint8_t>& l) { l.resize(wal::frame_offset(2) + 10); }, 1,
       0, 0},
      {"salt-2 flipped in frame 1",
       [](std::vector<std::uint8_t>& l) { l[wal::frame_offset(1) + 15] ^= 1; }, 1, 0, 0},
      {"image byte flipped in frame 3",
       [](std::vector<std::uint8_t>& l) { l[wal::frame_offset(3) + 100] ^= 0x40; }, 1, 1, 1},
      {"bad header checksum", [](std::vector<std::uint8_t>& l) { l[31] ^= 1; }, 0, 0, 0},
      {"page size 4096",
       [](std::vector<std::uint8_t>& l) {
         be::put32(l.data() + 8, 4096);
         auto sum = wal::checksum_continue({}, {l.data(), 24});
         be::put32(l.data() + 24, sum.s1);
         be::put32(l.data() + 28, sum.s2);
       },
       0, 0, 0},
      {"short header", [](std::vector<std::uint8_t>& l) { l.resize(20); }, 0, 0, 0},
      // Checksums and salts intact, but no page 0 exists: the frame ends the
      // scan like damage would.
      {"page 0 in frame 1",
       [](std::vector<std::uint8_t>& l) {
         be::put32(l.data() + wal::frame_offset(1), 0);
         restamp_frames(l);
       },
       1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(store_, std::vector<std::uint8_t>(8 * wal::kPageSize, 0));
    {
      auto w = open_wal();
      ASSERT_TRUE(commit(*w, {1}, 1));
      ASSERT_TRUE(commit(*w, {2, 3}, 1));
      ASSERT_TRUE(commit(*w, {1}, 2));
    }
    auto log = read_file(log_);
    c.damage(log);
    write_file(log_, log);
    ASSERT_TRUE(wal::recover(main_, store_));
    const std::uint32_t want[] = {c.page1, c.page2, c.page3};
    for (std::uint32_t p = 1; p <= 3; ++p) {
      auto expect = want[p - 1] == 0 ? std::vector<std::uint8_t>(wal::kPageSize, 0) : pattern_page(p, want[p - 1]);
      EXPECT_EQ(main_page(p), expect) << "page " << p;
    }
    EXPECT_FALSE(fs::exists(log_));
  }
}

TEST_F(WalTest, PlaybackOfCommittedFramesWithoutTheirCommitFrame) {
  // A commit of two pages whose last frame never reached the disk: the first
  // frame is intact but uncommitted and must not be replayed.
  {
    auto w = open_wal();
    ASSERT_TRUE(commit(*w, {4, 5}, 1));
  }
  auto log = read_file(log_);
  log.resize(wal::frame_offset(1));
  write_file(log_, log);
  ASSERT_TRUE(wal::recover(main_, store_));
  EXPECT_EQ(main_page(4), std::vector<std::uint8_t>(wal::kPageSize, 0));
}

TEST_F(WalTest, MissingLogIsNothingButAnUnreadableOneFailsTheOpen) {
  ASSERT_TRUE(wal::recover(main_, store_));
  // A log that exists but cannot be read may hold committed transactions:
  // playback must fail rather than delete it.
  ASSERT_EQ(::mkdir(log_.c_str(), 0755), 0);
  auto r = wal::recover(main_, store_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Io);
  EXPECT_TRUE(fs::exists(log_));
}

TEST_F(WalTest, HeaderFence) {
  EXPECT_FALSE(wal::read_header_fence(real_file_system(), log_));
  write_file(log_, std::vector<std::uint8_t>(31, 0));
  EXPECT_FALSE(wal::read_header_fence(real_file_system(), log_)) << "shorter than 32 bytes";
  write_file(log_, std::vector<std::uint8_t>(32, 0));
  EXPECT_FALSE(wal::read_header_fence(real_file_system(), log_)) << "wrong magic";
  auto w = open_wal();
  auto f = wal::read_header_fence(real_file_system(), log_);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (wal::HeaderFence{0, w->salt1(), w->salt2()}));
  ASSERT_TRUE(commit(*w, {1}, 1));
  EXPECT_EQ(wal::read_header_fence(real_file_system(), log_), f) << "commits leave the header alone";
  ASSERT_TRUE(w->checkpoint(main_));
  EXPECT_EQ(wal::read_header_fence(real_file_system(), log_), (wal::HeaderFence{1, w->salt1(), w->salt2()}));
}

TEST_F(WalTest, ReadOnlyScanSeesCommittedImagesOnly) {
  EXPECT_TRUE(wal::scan_readonly(real_file_system(), log_, 8192).images.empty());
  auto w = open_wal();
  ASSERT_TRUE(commit(*w, {1, 2}, 1));
  ASSERT_TRUE(commit(*w, {2}, 2));
  // A torn commit after the committed ones is invisible.
  keep_.push_back(pattern_page(7, 1));
  auto bytes = read_file(log_);
  auto scan = wal::scan_readonly(real_file_system(), log_, 8192);
  ASSERT_TRUE(scan.header);
  EXPECT_EQ(scan.end.offset, bytes.size());
  ASSERT_EQ(scan.images.size(), 2u);
  EXPECT_EQ(scan.images.at(1), pattern_page(1, 1));
  EXPECT_EQ(scan.images.at(2), pattern_page(2, 2));
  bytes.resize(bytes.size() - 1);
  write_file(log_, bytes);
  scan = wal::scan_readonly(real_file_system(), log_, 8192);
  EXPECT_EQ(scan.images.at(2), pattern_page(2, 1));
  EXPECT_EQ(scan.end.offset, wal::frame_offset(2));
}

// Failures injected into each step leave the committed state as it was.
TEST_F(WalTest, FailedAppendLeavesCommittedStateAlone) {
  VMN_REQUIRE_TEST_HOOKS();
  for (const char* point : {"wal.append.write", "wal.append.sync"}) {
    SCOPED_TRACE(point);
    auto w = open_wal();
    ASSERT_TRUE(commit(*w, {1}, 1));
    ::setenv("DORRA_FAIL_POINT", point, 1);
    auto r = commit(*w, {1, 2}, 2);
    ::unsetenv("DORRA_FAIL_POINT");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Io);
    EXPECT_EQ(w->frame_count(), 1u);
    EXPECT_EQ(**w->read_frame(1), pattern_page(1, 1));
    EXPECT_FALSE(*w->read_frame(2));
    // The next commit overwrites whatever the failed one left behind.
    ASSERT_TRUE(commit(*w, {3}, 3));
    EXPECT_EQ(file_size(log_), wal::frame_offset(2));
    w.reset();
    write_file(store_, std::vector<std::uint8_t>(8 * wal::kPageSize, 0));
    ASSERT_TRUE(wal::recover(main_, store_));
    EXPECT_EQ(main_page(1), pattern_page(1, 1));
    EXPECT_EQ(main_page(2), std::vector<std::uint8_t>(wal::kPageSize, 0));
    EXPECT_EQ(main_page(3), pattern_page(3, 3));
  }
}

TEST_F(WalTest, FailedCheckpointCopyIsRepeatable) {
  VMN_REQUIRE_TEST_HOOKS();
  auto w = open_wal();
  ASSERT_TRUE(commit(*w, {2, 3}, 5));
  auto log_before = read_file(log_);
  ::setenv("DORRA_FAIL_POINT", "wal.checkpoint.copy", 1);
  ASSERT_FALSE(w->checkpoint(main_));
  ::unsetenv("DORRA_FAIL_POINT");
  EXPECT_EQ(read_file(log_), log_before);
  EXPECT_EQ(w->frame_count(), 2u);
  EXPECT_EQ(w->checkpoint_seq(), 0u);
  EXPECT_EQ(**w->read_frame(3), pattern_page(3, 5));
  ASSERT_TRUE(w->checkpoint(main_));
  EXPECT_EQ(main_page(3), pattern_page(3, 5));
  EXPECT_EQ(file_size(log_), 32u);
}

// After the main file is synced, a failed header rewrite or truncation must
// not let later frames disagree with the header on disk.
TEST_F(WalTest, FailureAfterTheCopyKeepsFramesAndHeaderInStep) {
  VMN_REQUIRE_TEST_HOOKS();
  for (const char* point : {"wal.write_header", "wal.checkpoint.truncate"}) {
    SCOPED_TRACE(point);
    write_file(store_, std::vector<std::uint8_t>(8 * wal::kPageSize, 0));
    auto w = open_wal();
    ASSERT_TRUE(commit(*w, {2, 3}, 1));
    auto old_fence = wal::read_header_fence(real_file_system(), log_);
    ::setenv("DORRA_FAIL_POINT", point, 1);
    ASSERT_FALSE(w->checkpoint(main_));
    ::unsetenv("DORRA_FAIL_POINT");
    EXPECT_EQ(main_page(2), pattern_page(2, 1));
    EXPECT_EQ(w->frame_count(), 0u) << "the frames live in the main file now";
    EXPECT_FALSE(*w->read_frame(2));
    ASSERT_TRUE(commit(*w, {4}, 2));
    auto fence = wal::read_header_fence(real_file_system(), log_);
    ASSERT_TRUE(fence);
    EXPECT_EQ(fence->checkpoint_seq, 1u);
    EXPECT_NE(fence, old_fence);
    // Overwrite the main file's copy to see what playback brings back: only
    // the commit made after the checkpoint; the stale frame 1 (page 3)
    // carries the old salt.
    write_file(store_, std::vector<std::uint8_t>(8 * wal::kPageSize, 0));
    w.reset();
    ASSERT_TRUE(wal::recover(main_, store_));
    EXPECT_EQ(main_page(4), pattern_page(4, 2));
    EXPECT_EQ(main_page(3), std::vector<std::uint8_t>(wal::kPageSize, 0));
  }
}

// The real file system, watched: for each file, which bytes were written
// since its last sync and which of those were handed to the disk early.
class WritebackWatch final : public FileSystem {
 public:
  // Bytes not handed over early when a sync came, the most of any sync.
  std::uint64_t most_left_to_sync = 0;
  // Hints that started or ended on a byte not written since the last sync.
  int stray_hints = 0;
  int hints = 0;

  StorageResult<int> open(const std::string& path, int flags, unsigned mode, bool regular) override {
    return real().open(path, flags, mode, regular);
  }
  void close(int fd) override {
    bytes_.erase(fd);
    real().close(fd);
  }
  StorageResult<std::uint64_t> size(int fd) override { return real().size(fd); }
  StorageStatus truncate(int fd, std::uint64_t length) override { return real().truncate(fd, length); }
  StorageStatus read_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) override {
    return real().read_at(fd, buf, offset);
  }
  StorageStatus write_at(int fd, std::span<const std::uint8_t> buf, std::uint64_t offset) override {
    mark(fd, offset, buf.size(), kWritten);
    return real().write_at(fd, buf, offset);
  }
  StorageStatus write_gathered_at(int fd, std::span<const std::span<const std::uint8_t>> bufs,
                                  std::uint64_t offset) override {
    std::uint64_t at = offset;
    for (auto b : bufs) at += b.size();
    mark(fd, offset, at - offset, kWritten);
    return real().write_gathered_at(fd, bufs, offset);
  }
  StorageStatus sync(int fd) override {
    auto& b = bytes_[fd];
    most_left_to_sync = std::max<std::uint64_t>(most_left_to_sync, std::count(b.begin(), b.end(), kWritten));
    b.clear();
    return real().sync(fd);
  }
  void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) override {
    ++hints;
    auto& b = bytes_[fd];
    if (length == 0 || offset + length > b.size() || b[offset] == kClean || b[offset + length - 1] == kClean)
      ++stray_hints;
    else
      mark(fd, offset, length, kHinted);
    real().start_writeback(fd, offset, length);
  }
  StorageStatus sync_directory(const std::string& dir) override { return real().sync_directory(dir); }
  StorageStatus remove(const std::string& path) override { return real().remove(path); }

 private:
  static constexpr std::uint8_t kClean = 0, kWritten = 1, kHinted = 2;
  static FileSystem& real() { return real_file_system(); }
  // Written bytes become written; hinted bytes that were written, hinted.
  void mark(int fd, std::uint64_t offset, std::uint64_t length, std::uint8_t to) {
    auto& b = bytes_[fd];
    if (b.size() < offset + length) b.resize(offset + length, kClean);
    for (std::uint64_t i = offset; i < offset + length; ++i)
      if (to == kWritten || b[i] != kClean) b[i] = to;
  }
  std::unordered_map<int, std::vector<std::uint8_t>> bytes_;
};

// A long commit and its checkpoint hand what they write to the disk batch by
// batch, so that each sync is left with at most a batch (64 frames or pages,
// and the new log's header) to wait for; a hint only names bytes already
// written.
TEST_F(WalTest, LongWritesReachTheDiskAheadOfTheirSync) {
  constexpr std::uint64_t kLeft = 64 * wal::kFrameSize + wal::kHeaderSize;
  struct Case {
    const char* name;
    std::uint32_t pages;
    std::uint32_t stride;  // between page numbers
    bool from_memory;      // the checkpoint copies the images it is given
  };
  const Case cases[] = {
      {"one page", 1, 1, true},
      {"one batch", 64, 1, true},
      {"a batch and a page", 65, 1, false},
      {"runs of one page", 200, 2, true},
      {"runs of one page, read back", 200, 2, false},
      {"long runs, read back", 300, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    write_file(store_, std::vector<std::uint8_t>(8 * wal::kPageSize, 0));
    WritebackWatch watch;
    auto main = File::open(watch, store_, O_RDWR);
    ASSERT_TRUE(main.has_value());
    auto opened = Wal::open(watch, store_);
    ASSERT_TRUE(opened.has_value());
    Wal& w = **opened;
    Frames frames;
    for (std::uint32_t i = 0; i < c.pages; ++i) {
      std::uint32_t p = 2 + i * c.stride;
      keep_.push_back(pattern_page(p, 1));
      frames.emplace_back(p, keep_.back().data());
    }
    ASSERT_TRUE(w.append_frames(frames, 2 + c.pages * c.stride));
    EXPECT_LE(watch.most_left_to_sync, kLeft) << "the commit's sync";
    ASSERT_TRUE(w.checkpoint(*main, c.from_memory ? frames : Frames{}));
    EXPECT_LE(watch.most_left_to_sync, kLeft) << "the checkpoint's sync";
    EXPECT_EQ(watch.stray_hints, 0);
    if (c.pages <= 64) {
      EXPECT_EQ(watch.hints, 0) << "a short commit goes straight to its sync";
    }
    for (std::uint32_t i = 0; i < c.pages; ++i) {
      std::vector<std::uint8_t> img(wal::kPageSize);
      std::uint32_t p = 2 + i * c.stride;
      ASSERT_TRUE(pos_io::read_exact_at(*main, img, std::uint64_t{p - 1} * wal::kPageSize));
      ASSERT_EQ(img, pattern_page(p, 1)) << "page " << p;
    }
  }
}

}  // namespace
}  // namespace vmn::store
