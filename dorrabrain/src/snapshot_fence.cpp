// Read-only snapshot capture, fence check, post-read verification and
// refresh. See snapshot_fence.hpp for why each main-file read is verified.
#include "vmn/store/snapshot_fence.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "be.hpp"
#include "vmn/store/journal.hpp"
#include "vmn/store/pager.hpp"
#include "write_back_lock.hpp"

namespace vmn::store {

namespace {

// A writer that keeps checkpointing can move the store during every
// capture; after this many tries the last capture stands, and the fence
// check reports the movement at the first read.
constexpr int kCaptureAttempts = 8;

std::uint32_t trailer_of(std::span<const std::uint8_t> image) {
  return be::get32(image.data() + wal::kPageSize - 4);
}

StorageResult<std::uint64_t> read_counter(const File& main) {
  std::uint8_t raw[8];
  if (auto r = pos_io::read_exact_at(main, raw, HDR_COMMIT_COUNTER); !r) return fail(r.error());
  return be::get64(raw);
}

}  // namespace

StorageResult<ReadOnlyFence::Capture> ReadOnlyFence::capture_once(const File& main) const {
  Capture c;
  // The counter is read before the journal is looked at: a commit that had
  // written it was hot from before that write until after its last page, so
  // with no hot journal now, that commit's pages are all in the file. The
  // snapshot holds this value; reading it again after the look only tells
  // whether a later commit has begun meanwhile.
  auto counter = read_counter(main);
  if (!counter) return fail(counter.error());
  c.state.counter = *counter;
  auto hot = journal::is_hot(fs_, journal_path_);
  if (!hot) return fail(hot.error());
  if (*hot) {
    c.hot = true;
    return c;
  }
  auto again = read_counter(main);
  if (!again) return fail(again.error());
  c.last_counter = *again;
  auto size1 = main.size();
  if (!size1) return fail(size1.error());
  c.first_size = *size1;
  c.first_header = wal::read_header_fence(fs_, log_path_);
  auto scan = wal::scan_readonly(fs_, log_path_, wal::kPageSize);
  auto size2 = main.size();
  if (!size2) return fail(size2.error());
  State& s = c.state;
  s.main_size = *size2;
  s.header = wal::read_header_fence(fs_, log_path_);
  // The images belong to the fence only when they were scanned under the
  // header the fence holds.
  if (scan.header && s.header == scan.header->fence) {
    s.log_header = scan.header;
    s.tail = scan.end;
    for (auto& [page_no, bytes] : scan.images) {
      auto img = std::make_shared<std::array<std::uint8_t, wal::kPageSize>>();
      std::memcpy(img->data(), bytes.data(), wal::kPageSize);
      s.images.emplace(page_no, std::move(img));
    }
  } else if (scan.header) {
    c.first_header.reset();  // forces another attempt
    c.first_size = ~std::uint64_t{0};
  }
  return c;
}

// A hot journal with the write-back mark set belongs to a commit (or a
// playback) that is rewriting the main file right now: it is waited out,
// with pauses that grow, for as long as kHotJournalWait. A hot journal
// without the mark was left by a writer that died, and stays until the next
// read-write open plays it back: no snapshot is taken over it. One sighting
// without the mark is not enough, since the commit may have ended between
// the look at the journal and the look at the mark; a few in a row are.
StorageResult<ReadOnlyFence::Capture> ReadOnlyFence::capture_settled(const File& main) const {
  constexpr int kUnmarkedSightings = 3;
  auto pause = std::chrono::microseconds(200);
  const auto give_up = std::chrono::steady_clock::now() + kHotJournalWait;
  for (int unmarked = 0;;) {
    auto c = capture_once(main);
    if (!c || !c->hot) return c;
    unmarked = WriteBackLock::held_elsewhere(main) ? 0 : unmarked + 1;
    if (unmarked == kUnmarkedSightings || std::chrono::steady_clock::now() + pause > give_up) {
      return fail(StorageError::snapshot_fence(kFenceHotJournal));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(std::chrono::milliseconds(20)));
  }
}

StorageResult<std::unique_ptr<ReadOnlyFence>> ReadOnlyFence::capture(const File& main,
                                                                    const std::string& store_path) {
  std::unique_ptr<ReadOnlyFence> f(
      new ReadOnlyFence(main.fs(), wal::wal_path(store_path), journal::journal_path(store_path)));
  for (int attempt = 0; attempt < kCaptureAttempts; ++attempt) {
    auto c = f->capture_settled(main);
    if (!c) return fail(c.error());
    f->state_ = std::move(c->state);
    if (c->stable()) break;
  }
  return f;
}

std::uint64_t ReadOnlyFence::main_size() const {
  std::lock_guard lock(mu_);
  return state_.main_size;
}

std::optional<wal::HeaderFence> ReadOnlyFence::header() const {
  std::lock_guard lock(mu_);
  return state_.header;
}

std::size_t ReadOnlyFence::image_count() const {
  std::lock_guard lock(mu_);
  return state_.images.size();
}

ReadOnlyFence::Image ReadOnlyFence::log_image(std::uint32_t page_no) const {
  std::lock_guard lock(mu_);
  auto it = state_.images.find(page_no);
  return it == state_.images.end() ? nullptr : it->second;
}

StorageStatus ReadOnlyFence::check_locked(const File& main, const State& s) const {
  auto size = main.size();
  if (!size) return fail(size.error());
  if (*size != s.main_size) return fail(StorageError::snapshot_fence(kFenceSizeChanged));
  if (wal::read_header_fence(fs_, log_path_) != s.header) {
    return fail(StorageError::snapshot_fence(kFenceGenerationAdvanced));
  }
  auto counter = read_counter(main);
  if (!counter) return fail(counter.error());
  if (*counter != s.counter) return fail(StorageError::snapshot_fence(kFenceRewritten));
  return {};
}

StorageStatus ReadOnlyFence::check(const File& main) const {
  std::lock_guard lock(mu_);
  return check_locked(main, state_);
}

// Continues the committed-frame scan past the snapshot, remembering each
// later page's newest checksum trailer. Frames under another header break
// the salt or checksum chain and end the scan; the header check catches
// that case.
void ReadOnlyFence::scan_tail_locked() {
  if (!state_.log_header && !state_.header) return;
  auto log = File::open_regular(fs_, log_path_, O_RDONLY);
  if (!log) return;
  if (!state_.log_header) {
    // The snapshot holds no images from the fenced log (it could not be
    // scanned, or a writer replaced it during the scan): its pages are the
    // main file's, and every frame committed under the fenced header counts
    // as later. Without this a checkpoint of those frames would go unseen
    // until its header rewrite.
    std::uint8_t raw[wal::kHeaderSize];
    if (!pos_io::read_exact_at(*log, raw, 0)) return;
    auto h = wal::parse_header(raw, wal::kPageSize);
    if (!h || h->fence != *state_.header) return;
    state_.log_header = h;
    state_.tail = {wal::kHeaderSize, h->sum};
  }
  state_.tail = wal::scan_committed(*log, *state_.log_header, state_.tail, true,
                                    [&](std::vector<wal::ScannedFrame>& frames) {
                                      for (const auto& fr : frames) state_.later[fr.page_no] = trailer_of(fr.image);
                                    });
}

StorageStatus ReadOnlyFence::verify_main_read(const File& main, std::uint32_t page_no,
                                              std::span<const std::uint8_t> image, bool crc_ok) {
  std::lock_guard lock(mu_);
  // Order matters: the main file was read first, the log is scanned next and
  // the header checked last. A checkpoint that had copied this page before
  // the read either still has its frame in the log now, or has already
  // replaced the header.
  scan_tail_locked();
  auto it = state_.later.find(page_no);
  if (it != state_.later.end() && (!crc_ok || it->second == trailer_of(image))) {
    return fail(StorageError::snapshot_fence(kFenceGenerationAdvanced));
  }
  return check_locked(main, state_);
}

StorageResult<ReadOnlyFence::Refresh> ReadOnlyFence::refresh(const File& main) {
  auto c = capture_settled(main);
  if (!c) return fail(c.error());
  std::lock_guard lock(mu_);
  State& now = c->state;
  const State& old = state_;
  bool unchanged = c->first_size == old.main_size && now.main_size == c->first_size &&
                   c->first_header == old.header && now.header == c->first_header &&
                   now.counter == old.counter;
  Refresh out;
  out.moved = true;
  if (!unchanged) {
    out.drop_all = true;
  } else if (!now.header && !old.header && now.images.empty() && old.images.empty()) {
    // No log, and the same size and commit counter: no rollback-journal
    // commit has rewritten the main file since the snapshot.
    out.moved = false;
    return out;
  } else {
    for (const auto& [page_no, img] : now.images) {
      auto prev = old.images.find(page_no);
      if (prev == old.images.end() || *prev->second != *img) out.drop.push_back(page_no);
    }
    if (out.drop.empty() && now.images.size() == old.images.size()) {
      out.moved = false;
      return out;
    }
  }
  state_ = std::move(now);
  return out;
}

}  // namespace vmn::store
