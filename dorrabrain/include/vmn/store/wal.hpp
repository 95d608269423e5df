// Write-ahead log ("<store path>-wal"). In write-ahead mode a commit appends
// the changed pages as checksummed frames to the log and syncs it once; the
// main file changes only when a checkpoint copies the newest frame of every
// page into it. The file layout: docs/formats.md.
//
// Thread-safety: a Wal has no lock of its own; the pager calls it under its
// writer lock (and its file lock for checkpoints). The free functions that
// read a log (recover, read_header_fence, scan_committed, scan_readonly) keep
// no state and may run while another process writes the log: torn or
// half-written frames simply end their scan.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vmn/store/error.hpp"
#include "vmn/store/pos_io.hpp"

namespace vmn::store {

namespace wal {

inline constexpr std::uint32_t kMagic = 0x377f0683;
inline constexpr std::uint32_t kVersion = 3007000;
inline constexpr std::uint32_t kPageSize = 8192;
inline constexpr std::uint64_t kHeaderSize = 32;
inline constexpr std::uint64_t kFrameHeaderSize = 24;
inline constexpr std::uint64_t kFrameSize = kFrameHeaderSize + kPageSize;
// A commit that leaves this many frames or more in the log checkpoints it,
// unless the store was opened with another threshold (StoreOptions).
inline constexpr std::uint64_t kAutoCheckpointFrames = 1000;

inline constexpr std::uint64_t frame_offset(std::uint64_t frame_no) { return kHeaderSize + frame_no * kFrameSize; }

// The running pair sum over big-endian 32-bit words (also the journal's
// trailer step): s1 += s2 + x0, then s2 += s1 + x1, modulo 2^32.
struct Checksum {
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  bool operator==(const Checksum&) const = default;
};
// Continues `sum` over `data`, whose length must be a multiple of 8.
Checksum checksum_continue(Checksum sum, std::span<const std::uint8_t> data);

// A fresh pseudo-random salt; every draw in the process differs.
std::uint32_t draw_salt();

// What a read-only snapshot remembers of the log header.
struct HeaderFence {
  std::uint32_t checkpoint_seq = 0;
  std::uint32_t salt1 = 0;
  std::uint32_t salt2 = 0;
  bool operator==(const HeaderFence&) const = default;
};

// A decoded and verified 32-bit header.
struct Header {
  HeaderFence fence;
  std::uint32_t page_size = 0;
  Checksum sum;  // the header's own checksum (seed of frame 0)
};

std::string wal_path(const std::string& store_path);

// Decodes a 32-byte header; nullopt when the magic, the page size or either
// checksum word is wrong. The version word is not compared.
std::optional<Header> parse_header(std::span<const std::uint8_t> bytes, std::uint32_t page_size);

// One frame found by a scan: its page, its offset in the log and, when the
// scan keeps images, the page image.
struct ScannedFrame {
  std::uint32_t page_no = 0;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> image;
};

// Where a scan may continue from: the offset just past the last committed
// frame and the checksum after it.
struct ScanEnd {
  std::uint64_t offset = kHeaderSize;
  Checksum sum;
};

// The committed-frame scan. Reads frames from `from.offset`, continuing the
// checksum `from.sum`, until a read fails (end of file included), a salt
// differs or a checksum does not match. Each completed commit is handed to
// `on_commit` in log order; frames after the last commit frame are dropped.
// Returns where the committed frames end. Never fails: a log that cannot be
// read simply ends the scan.
ScanEnd scan_committed(const File& log, const Header& header, ScanEnd from, bool keep_images,
                       const std::function<void(std::vector<ScannedFrame>&)>& on_commit);

// Plays back a left-over log into `main` (the pager's own descriptor, already
// locked) and deletes the log. Only a missing log counts as absent: a log that
// exists but cannot be opened or read fails, so committed frames are never
// thrown away. A short or invalid header means a log that never held a
// commit; it is deleted.
StorageStatus recover(const File& main, const std::string& store_path);

// The header of the log at `log_path` as a read-only fence: nullopt when it
// cannot be opened, is shorter than 32 bytes or has the wrong magic.
std::optional<HeaderFence> read_header_fence(FileSystem& fs, const std::string& log_path);

using FrameImages = std::unordered_map<std::uint32_t, std::vector<std::uint8_t>>;

// The newest committed image of every page in the log at `log_path`, plus
// the header it was read under and where the committed frames end. Errors
// are not reported: an unreadable log yields no images and no header.
struct ReadOnlyScan {
  std::optional<Header> header;
  ScanEnd end;
  FrameImages images;
};
ReadOnlyScan scan_readonly(FileSystem& fs, const std::string& log_path, std::uint32_t page_size);

}  // namespace wal

// The open log of a write-ahead-mode pager.
class Wal {
 public:
  // Creates or empties the log of `store_path` and writes a fresh header
  // (sequence 0, new salts), then syncs the directory.
  static StorageResult<std::unique_ptr<Wal>> open(FileSystem& fs, const std::string& store_path);

  // Image of the newest committed frame of a page, or nullopt when the log
  // holds none. The frame's checksum is not re-checked: the caller tests the
  // page's own CRC.
  StorageResult<std::optional<std::vector<std::uint8_t>>> read_frame(std::uint32_t page_no);
  // As read_frame, into `out` (8192 bytes); false when the log holds none.
  StorageResult<bool> read_frame_into(std::uint32_t page_no, std::span<std::uint8_t> out);

  // Appends one commit: one frame per page in list order, the last carrying
  // `page_count` as its commit field, then one sync. Only after the sync do
  // the frames count; on failure the committed state is unchanged and the
  // next commit overwrites the partial frames.
  StorageStatus append_frames(const std::vector<std::pair<std::uint32_t, const std::uint8_t*>>& pages,
                              std::uint32_t page_count);

  using FrameList = std::vector<std::pair<std::uint32_t, const std::uint8_t*>>;

  // Copies the newest frame of every page into `main` and empties the log:
  // sync log, copy, sync main, then a new header (sequence + 1, new salt-2)
  // and truncation to 32 bytes. A failure before the header leaves the log
  // as it was, so the copy is simply repeated later; after it, the frames are
  // in the main file and the log counts as empty. `in_memory` may name pages
  // whose newest frame holds exactly the given image (those of the commit
  // just appended); they are copied from memory instead of read back.
  StorageStatus checkpoint(const File& main, const FrameList& in_memory = {});

  // Drops frames appended since the last commit.
  void reset_uncommitted();

  std::uint64_t frame_count() const { return frame_count_; }
  bool has_frames() const { return !index_.empty(); }
  const std::string& path() const { return path_; }
  std::uint32_t checkpoint_seq() const { return checkpoint_seq_; }
  std::uint32_t salt1() const { return salt1_; }
  std::uint32_t salt2() const { return salt2_; }

 private:
  Wal(std::string path, File file) : path_(std::move(path)), file_(std::move(file)) {}

  StorageStatus write_header();
  StorageStatus write_frames(const std::vector<std::pair<std::uint32_t, const std::uint8_t*>>& pages,
                             std::uint32_t page_count);

  std::string path_;
  File file_;
  std::unordered_map<std::uint32_t, std::uint64_t> index_;  // page -> newest committed frame
  std::uint64_t frame_count_ = 0;
  std::uint64_t write_offset_ = wal::kHeaderSize;
  std::uint64_t committed_end_ = wal::kHeaderSize;
  std::uint32_t salt1_ = 0;
  std::uint32_t salt2_ = 0;
  std::uint32_t checkpoint_seq_ = 0;
  wal::Checksum running_;
  wal::Checksum committed_;
  // Set while the header on disk may differ from the fields (a checkpoint
  // could not write it): it is rewritten before any further frame, so frames
  // always carry the salts of the header on disk.
  bool header_pending_ = false;
  // True while nothing has been written to the log since its last sync.
  bool synced_ = true;
  // Set when a checkpoint restarts the log over frames of the old generation:
  // the new header must be durable before the first new frame overwrites an
  // old one in place. Otherwise a power cut can leave the old header over a
  // mix of old and new frames, and recovery would copy a stale prefix of the
  // old generation over the newer main file.
  bool restart_unsynced_ = false;
};

}  // namespace vmn::store
