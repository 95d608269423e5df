// Write-ahead log file ("<store path>-wal"): a 32-byte header, then frames
// of a 24-byte header and a page image, laid out as docs/formats.md
// describes ("The write-ahead log"), where its magic and version come from.
//
// A frame counts only when its salts match the header, its checksum chain is
// unbroken and a commit frame follows it (or is it). A checkpoint changes
// salt-2, so frames left from before it never match again.
//
// Sync order. Commit: write frames, sync the log (the commit point).
// Checkpoint: sync the log, copy images into the main file, sync the main
// file, and only then write the log's new header and truncate it; a crash at
// any point leaves either the old log (replayed again at open, which is
// idempotent) or a new header whose salt voids the frames behind it, all of
// which are already in the main file.
#include "vmn/store/wal.hpp"

#include <fcntl.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "be.hpp"
#include "crash_point.hpp"

namespace vmn::store {

namespace wal {

namespace {

// Odd multipliers of the salt draw and the constant that separates the
// first salt-2 from salt-1; any odd values serve.
constexpr std::uint64_t kClockMul = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t kCounterMul = 0xd1b54a32d192ed03ULL;
constexpr std::uint32_t kSalt2Offset = 0x5bd1e995u;

std::atomic<std::uint64_t> g_salt_draws{0};

StorageError injected_fault(const char* name) {
  return StorageError::io(IoKind::Other, std::string("injected failure: ") + name);
}

std::uint64_t splitmix64_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void encode_header(std::uint8_t out[kHeaderSize], const HeaderFence& h, std::uint32_t page_size) {
  be::put32(out, kMagic);
  be::put32(out + 4, kVersion);
  be::put32(out + 8, page_size);
  be::put32(out + 12, h.checkpoint_seq);
  be::put32(out + 16, h.salt1);
  be::put32(out + 20, h.salt2);
  Checksum sum = checksum_continue({}, {out, 24});
  be::put32(out + 24, sum.s1);
  be::put32(out + 28, sum.s2);
}

// Frame checksum: header bytes 0..7, then the image.
Checksum frame_checksum(Checksum prev, const std::uint8_t* frame_header, const std::uint8_t* image) {
  return checksum_continue(checksum_continue(prev, {frame_header, 8}), {image, kPageSize});
}

// Only "no such file" means there is no log.
StorageResult<std::optional<File>> open_existing(FileSystem& fs, const std::string& path, int flags) {
  auto f = File::open_regular(fs, path, flags);
  if (f) return std::optional<File>(std::move(*f));
  if (f.error().io_kind() == IoKind::NotFound) return std::optional<File>();
  return fail(f.error());
}

// A page to copy into the main file: its frame in the log, or its image
// when that is still in memory.
struct CopySource {
  std::uint32_t page_no = 0;
  std::uint64_t log_offset = 0;
  const std::uint8_t* image = nullptr;
};


// Copies the newest image of each page into the main file in ascending page
// order. A run of consecutive pages moves with one write; images still in
// memory go straight from there, the others are read from the log, frames
// that follow each other there with one read. Every kRun pages or so, the
// span written since the last hint is handed to the disk to start on, so
// that the main file's sync after the copy finds most of it written.
StorageStatus copy_to_main(const File& log, const File& main, std::vector<CopySource> pages) {
  constexpr std::size_t kRun = 64;
  std::size_t unhinted = 0;     // pages written since the last hint
  std::uint64_t hint_from = 0;  // where the first of them lies
  std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.page_no < b.page_no; });
  std::vector<std::uint8_t> in(kRun * kFrameSize);
  std::vector<std::span<const std::uint8_t>> iov;
  for (std::size_t i = 0; i < pages.size();) {
    std::size_t end = i + 1;
    while (end < pages.size() && end - i < kRun && pages[end].page_no == pages[end - 1].page_no + 1) ++end;
    iov.assign(end - i, {});
    std::size_t used = 0;  // frames of `in` filled so far
    for (std::size_t a = i; a < end;) {
      if (pages[a].image != nullptr) {
        iov[a - i] = {pages[a].image, kPageSize};
        ++a;
        continue;
      }
      std::size_t b = a + 1;
      while (b < end && pages[b].image == nullptr && pages[b].log_offset == pages[b - 1].log_offset + kFrameSize) ++b;
      std::span<std::uint8_t> raw(in.data() + used * kFrameSize, (b - a) * kFrameSize);
      if (auto r = pos_io::read_exact_at(log, raw, pages[a].log_offset); !r) return r;
      for (std::size_t k = a; k < b; ++k) iov[k - i] = {raw.data() + (k - a) * kFrameSize + kFrameHeaderSize, kPageSize};
      used += b - a;
      a = b;
    }
    if (fail_point("wal.checkpoint.copy")) return fail(injected_fault("wal.checkpoint.copy"));
    const std::uint64_t at = std::uint64_t{pages[i].page_no - 1} * kPageSize;
    if (auto w = pos_io::write_gathered_at(main, iov, at); !w) return w;
    if (unhinted == 0) hint_from = at;
    unhinted += end - i;
    // The last stretch goes to the sync that follows the copy.
    if (unhinted >= kRun && end < pages.size()) {
      start_writeback(main, hint_from, at + (end - i) * kPageSize - hint_from);
      unhinted = 0;
    }
    i = end;
  }
  return {};
}

}  // namespace

namespace {

// The pair step is linear modulo 2^32: over a block of kBlockWords words the
// sums come out as fixed multiples of the sums that went in plus a fixed
// weighting of the words, the weight of each place being what a single 1
// there adds. A block is then two dot products, which vector units work
// through several times faster than the chain of dependent additions that
// the step is word by word (a commit of thousands of pages waited on it).
constexpr std::size_t kBlockWords = 128;
constexpr std::size_t kBlockBytes = kBlockWords * 4;

struct BlockWeights {
  std::uint32_t to_s1[kBlockWords];
  std::uint32_t to_s2[kBlockWords];
  // What one unit of the incoming s1 (s2) adds to the outgoing s1 and s2.
  std::uint32_t s1_to_s1, s1_to_s2, s2_to_s1, s2_to_s2;
};

Checksum step_pairs(Checksum sum, const std::uint8_t* p, std::size_t bytes) {
  std::uint32_t s1 = sum.s1, s2 = sum.s2;
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    s1 += s2 + be::get32(p + i);
    s2 += s1 + be::get32(p + i + 4);
  }
  return {s1, s2};
}

const BlockWeights& block_weights() {
  static const BlockWeights weights = [] {
    BlockWeights k{};
    std::uint8_t words[kBlockBytes] = {};
    Checksum a = step_pairs({1, 0}, words, kBlockBytes);
    Checksum b = step_pairs({0, 1}, words, kBlockBytes);
    k.s1_to_s1 = a.s1;
    k.s1_to_s2 = a.s2;
    k.s2_to_s1 = b.s1;
    k.s2_to_s2 = b.s2;
    for (std::size_t j = 0; j < kBlockWords; ++j) {
      be::put32(words + 4 * j, 1);
      Checksum r = step_pairs({0, 0}, words, kBlockBytes);
      k.to_s1[j] = r.s1;
      k.to_s2[j] = r.s2;
      be::put32(words + 4 * j, 0);
    }
    return k;
  }();
  return weights;
}

__attribute__((target("avx2"))) std::uint32_t lane_sum(__m256i v) {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4e));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xb1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(x));
}

__attribute__((target("avx2"))) Checksum step_blocks_avx2(Checksum sum, const std::uint8_t* p,
                                                          std::size_t blocks) {
  const BlockWeights& k = block_weights();
  // Big-endian words to the machine's order, within each 32-bit lane.
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6,
                                        5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  for (std::size_t b = 0; b < blocks; ++b, p += kBlockBytes) {
    __m256i a1 = _mm256_setzero_si256(), a2 = _mm256_setzero_si256();
    for (std::size_t j = 0; j < kBlockWords; j += 8) {
      const __m256i w =
          _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * j)), swap);
      a1 = _mm256_add_epi32(
          a1, _mm256_mullo_epi32(w, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k.to_s1 + j))));
      a2 = _mm256_add_epi32(
          a2, _mm256_mullo_epi32(w, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k.to_s2 + j))));
    }
    sum = {k.s1_to_s1 * sum.s1 + k.s2_to_s1 * sum.s2 + lane_sum(a1),
           k.s1_to_s2 * sum.s1 + k.s2_to_s2 * sum.s2 + lane_sum(a2)};
  }
  return sum;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

Checksum checksum_continue(Checksum sum, std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  if (n >= kBlockBytes && have_avx2()) {
    const std::size_t blocks = n / kBlockBytes;
    sum = step_blocks_avx2(sum, p, blocks);
    p += blocks * kBlockBytes;
    n -= blocks * kBlockBytes;
  }
  return step_pairs(sum, p, n);
}

std::uint32_t draw_salt() {
  int local = 0;
  std::uint64_t counter = g_salt_draws.fetch_add(1, std::memory_order_relaxed);
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::uint64_t clock = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  std::uint64_t sum = clock * kClockMul + (static_cast<std::uint64_t>(::getpid()) << 17) +
                      reinterpret_cast<std::uintptr_t>(&local) + counter * kCounterMul;
  std::uint64_t z = splitmix64_mix(sum);
  return static_cast<std::uint32_t>(z) ^ static_cast<std::uint32_t>(z >> 32);
}

std::string wal_path(const std::string& store_path) { return store_path + "-wal"; }

std::optional<Header> parse_header(std::span<const std::uint8_t> b, std::uint32_t page_size) {
  if (b.size() < kHeaderSize) return std::nullopt;
  if (be::get32(b.data()) != kMagic || be::get32(b.data() + 8) != page_size) return std::nullopt;
  Checksum sum = checksum_continue({}, b.first(24));
  if (sum.s1 != be::get32(b.data() + 24) || sum.s2 != be::get32(b.data() + 28)) return std::nullopt;
  Header h;
  h.fence = {be::get32(b.data() + 12), be::get32(b.data() + 16), be::get32(b.data() + 20)};
  h.page_size = page_size;
  h.sum = sum;
  return h;
}

ScanEnd scan_committed(const File& log, const Header& header, ScanEnd from, bool keep_images,
                       const std::function<void(std::vector<ScannedFrame>&)>& on_commit) {
  std::vector<std::uint8_t> frame(kFrameHeaderSize + header.page_size);
  std::vector<ScannedFrame> pending;
  ScanEnd committed = from;
  std::uint64_t offset = from.offset;
  Checksum sum = from.sum;
  for (;;) {
    if (!pos_io::read_exact_at(log, frame, offset)) break;
    const std::uint8_t* fh = frame.data();
    if (be::get32(fh + 8) != header.fence.salt1 || be::get32(fh + 12) != header.fence.salt2) break;
    // Pages count from 1; a frame for page 0 is not one this log could hold,
    // and playing it back would write far past the end of the main file.
    if (be::get32(fh) == 0) break;
    Checksum next = checksum_continue(checksum_continue(sum, {fh, 8}), {fh + kFrameHeaderSize, header.page_size});
    if (next.s1 != be::get32(fh + 16) || next.s2 != be::get32(fh + 20)) break;
    sum = next;
    ScannedFrame f{be::get32(fh), offset, {}};
    if (keep_images) f.image.assign(fh + kFrameHeaderSize, fh + frame.size());
    pending.push_back(std::move(f));
    offset += frame.size();
    if (be::get32(fh + 4) != 0) {
      on_commit(pending);
      pending.clear();
      committed = {offset, sum};
    }
  }
  return committed;
}

StorageStatus recover(const File& main, const std::string& store_path) {
  const std::string path = wal_path(store_path);
  FileSystem& fs = main.fs();
  auto opened = open_existing(fs, path, O_RDONLY);
  if (!opened) return fail(opened.error());
  if (!*opened) return {};
  const File& log = **opened;
  std::uint8_t raw[kHeaderSize];
  if (auto r = pos_io::read_exact_at(log, raw, 0); !r) {
    // Any read failure other than a short file might hide committed frames,
    // so it fails the open instead of deleting the log.
    if (r.error().io_kind() != IoKind::UnexpectedEof) return r;
    (void)remove_file(fs, path);
    return {};
  }
  auto header = parse_header(raw, kPageSize);
  if (!header) {
    // A log whose header is not valid never had a commit synced after it.
    (void)remove_file(fs, path);
    return {};
  }
  // Newest committed frame of each page; images are read again for the copy
  // so that a long log is never held in memory.
  std::unordered_map<std::uint32_t, std::uint64_t> newest;
  scan_committed(log, *header, {kHeaderSize, header->sum}, false, [&](std::vector<ScannedFrame>& frames) {
    for (const auto& f : frames) newest[f.page_no] = f.offset;
  });
  if (!newest.empty()) {
    std::vector<CopySource> pages;
    pages.reserve(newest.size());
    for (const auto& [page_no, offset] : newest) pages.push_back({page_no, offset, nullptr});
    if (auto r = copy_to_main(log, main, std::move(pages)); !r) return r;
    if (auto s = fsync_file(main); !s) return s;
  }
  crash_point("wal.recover.after_main_sync");
  if (auto d = remove_file(fs, path); !d && d.error().io_kind() != IoKind::NotFound) return d;
  return sync_directory(fs, path);
}

std::optional<HeaderFence> read_header_fence(FileSystem& fs, const std::string& log_path) {
  auto f = File::open_regular(fs, log_path, O_RDONLY);
  if (!f) return std::nullopt;
  std::uint8_t raw[kHeaderSize];
  if (!pos_io::read_exact_at(*f, raw, 0)) return std::nullopt;
  if (be::get32(raw) != kMagic) return std::nullopt;
  return HeaderFence{be::get32(raw + 12), be::get32(raw + 16), be::get32(raw + 20)};
}

ReadOnlyScan scan_readonly(FileSystem& fs, const std::string& log_path, std::uint32_t page_size) {
  ReadOnlyScan out;
  if (fail_point("wal.scan_readonly")) return out;
  auto f = File::open_regular(fs, log_path, O_RDONLY);
  if (!f) return out;
  std::uint8_t raw[kHeaderSize];
  if (!pos_io::read_exact_at(*f, raw, 0)) return out;
  out.header = parse_header(raw, page_size);
  if (!out.header) return out;
  out.end = scan_committed(*f, *out.header, {kHeaderSize, out.header->sum}, true,
                           [&](std::vector<ScannedFrame>& frames) {
                             for (auto& fr : frames) out.images[fr.page_no] = std::move(fr.image);
                           });
  return out;
}

}  // namespace wal

StorageResult<std::unique_ptr<Wal>> Wal::open(FileSystem& fs, const std::string& store_path) {
  std::string path = wal::wal_path(store_path);
  auto f = File::open_regular(fs, path, O_RDWR | O_CREAT);
  if (!f) return fail(f.error());
  if (auto t = f->truncate(0); !t) return fail(t.error());
  std::unique_ptr<Wal> w(new Wal(std::move(path), std::move(*f)));
  w->salt1_ = wal::draw_salt();
  w->salt2_ = wal::draw_salt() + wal::kSalt2Offset;
  if (auto r = w->write_header(); !r) return fail(r.error());
  if (auto s = sync_directory(fs, w->path_); !s) return fail(s.error());
  return w;
}

StorageStatus Wal::write_header() {
  std::uint8_t raw[wal::kHeaderSize];
  wal::encode_header(raw, {checkpoint_seq_, salt1_, salt2_}, wal::kPageSize);
  if (fail_point("wal.write_header")) return fail(wal::injected_fault("wal.write_header"));
  synced_ = false;
  if (auto w = pos_io::write_all_at(file_, raw, 0); !w) return w;
  running_ = committed_ = {be::get32(raw + 24), be::get32(raw + 28)};
  committed_end_ = write_offset_ = wal::kHeaderSize;
  header_pending_ = false;
  return {};
}

StorageResult<bool> Wal::read_frame_into(std::uint32_t page_no, std::span<std::uint8_t> out) {
  auto it = index_.find(page_no);
  if (it == index_.end()) return false;
  if (out.size() != wal::kPageSize) return integrity_fail("wal: frame buffer is not one page");
  auto r = pos_io::read_exact_at(file_, out, wal::frame_offset(it->second) + wal::kFrameHeaderSize);
  if (!r) return fail(r.error());
  return true;
}

StorageResult<std::optional<std::vector<std::uint8_t>>> Wal::read_frame(std::uint32_t page_no) {
  std::vector<std::uint8_t> image(wal::kPageSize);
  auto found = read_frame_into(page_no, image);
  if (!found) return fail(found.error());
  if (!*found) return std::optional<std::vector<std::uint8_t>>();
  return std::optional<std::vector<std::uint8_t>>(std::move(image));
}

// Frames go out in batches of one vectored write each: the 24-byte headers
// from a small array, the images straight from the caller's buffers. The
// write count stays far below one per frame and no image is copied. Each
// batch but the last is handed to the disk to start on at once, so that the
// commit's sync waits for little more than the last batch.
StorageStatus Wal::write_frames(const std::vector<std::pair<std::uint32_t, const std::uint8_t*>>& pages,
                                std::uint32_t page_count) {
  constexpr std::size_t kBatch = 64;
  std::uint8_t headers[kBatch][wal::kFrameHeaderSize];
  std::vector<std::span<const std::uint8_t>> iov;
  iov.reserve(2 * std::min(pages.size(), kBatch));
  std::size_t staged = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::uint8_t* fh = headers[staged];
    be::put32(fh, pages[i].first);
    be::put32(fh + 4, i + 1 == pages.size() ? page_count : 0);
    be::put32(fh + 8, salt1_);
    be::put32(fh + 12, salt2_);
    running_ = wal::frame_checksum(running_, fh, pages[i].second);
    be::put32(fh + 16, running_.s1);
    be::put32(fh + 20, running_.s2);
    iov.push_back({fh, wal::kFrameHeaderSize});
    iov.push_back({pages[i].second, wal::kPageSize});
    if (++staged == kBatch || i + 1 == pages.size()) {
      if (fail_point("wal.append.write")) return fail(wal::injected_fault("wal.append.write"));
      synced_ = false;
      if (auto w = pos_io::write_gathered_at(file_, iov, write_offset_); !w) return w;
      if (i + 1 < pages.size()) start_writeback(file_, write_offset_, staged * wal::kFrameSize);
      write_offset_ += staged * wal::kFrameSize;
      staged = 0;
      iov.clear();
      crash_point("wal.append.after_batch");
    }
  }
  return {};
}

StorageStatus Wal::append_frames(const std::vector<std::pair<std::uint32_t, const std::uint8_t*>>& pages,
                                 std::uint32_t page_count) {
  if (pages.empty()) return {};
  if (page_count == 0) return integrity_fail("wal: commit page count is 0");
  if (header_pending_) {
    if (auto r = write_header(); !r) return r;
  }
  if (restart_unsynced_) {
    if (auto s = fsync_file(file_); !s) return s;
    restart_unsynced_ = false;
  }
  auto undo = [&](StorageStatus r) {
    reset_uncommitted();
    return r;
  };
  if (auto r = write_frames(pages, page_count); !r) return undo(r);
  crash_point("wal.append.before_sync");
  if (fail_point("wal.append.sync")) return undo(fail(wal::injected_fault("wal.append.sync")));
  if (auto s = fsync_file(file_); !s) return undo(s);
  synced_ = true;
  crash_point("wal.append.after_sync");
  for (std::size_t i = 0; i < pages.size(); ++i) index_[pages[i].first] = frame_count_ + i;
  frame_count_ += pages.size();
  committed_ = running_;
  committed_end_ = write_offset_;
  return {};
}

void Wal::reset_uncommitted() {
  if (write_offset_ != committed_end_) {
    // Frames of a failed commit would otherwise linger past the next,
    // shorter commit; their broken checksum chain already ends any scan, so
    // a failed truncation changes nothing.
    synced_ = false;
    (void)file_.truncate(committed_end_);
  }
  write_offset_ = committed_end_;
  running_ = committed_;
}

StorageStatus Wal::checkpoint(const File& main, const FrameList& in_memory) {
  if (index_.empty()) {
    if (header_pending_) return write_header();
    return {};
  }
  // Nothing written since the commit's own sync needs no second one.
  if (!synced_) {
    if (auto s = fsync_file(file_); !s) return s;
    synced_ = true;
  }
  std::unordered_map<std::uint32_t, const std::uint8_t*> known;
  known.reserve(in_memory.size());
  for (const auto& [page_no, image] : in_memory) known[page_no] = image;
  std::vector<wal::CopySource> pages;
  pages.reserve(index_.size());
  for (const auto& [page_no, frame_no] : index_) {
    auto it = known.find(page_no);
    pages.push_back({page_no, wal::frame_offset(frame_no), it == known.end() ? nullptr : it->second});
  }
  if (auto r = wal::copy_to_main(file_, main, std::move(pages)); !r) return r;
  crash_point("wal.checkpoint.after_copy");
  if (auto s = fsync_file(main); !s) return s;
  crash_point("wal.checkpoint.after_main_sync");
  // Every frame is now safe in the main file. The new header goes out
  // before the log shrinks, so a reader without a lock sees the generation
  // change no later than the frames disappear; its old salt-2 already voids
  // the frames left behind should the truncation not happen.
  checkpoint_seq_ += 1;
  salt2_ = wal::draw_salt() + checkpoint_seq_;
  index_.clear();
  frame_count_ = 0;
  header_pending_ = true;
  restart_unsynced_ = true;
  if (auto r = write_header(); !r) return r;
  crash_point("wal.checkpoint.after_header");
  if (fail_point("wal.checkpoint.truncate")) return fail(wal::injected_fault("wal.checkpoint.truncate"));
  return file_.truncate(wal::kHeaderSize);
}

}  // namespace vmn::store
