// The snapshot of a read-only pager and the fence that tells when a writer
// has moved the store under it. A snapshot is the committed pages of the
// write-ahead log, held in memory, plus the main file; the fence is the main
// file's size and the log header (checkpoint sequence and salts) as they were
// when the snapshot was taken. A checkpoint rewrites the header, so a fence
// that no longer matches means the main file may hold pages newer than the
// snapshot.
//
// Readers take no file lock, so a checkpoint can also be copying pages into
// the main file while a reader reads it. Every main-file read is therefore
// verified afterwards: the frames committed since the snapshot are scanned
// from where the snapshot's scan ended, and a page that one of them carries
// and that the main file already shows in its newer form (or torn) means a
// checkpoint is copying under the reader. Together with the fence check after
// the read, this catches a checkpoint at any step: while it copies, the log
// still holds the frames; by the time it truncates the log, it has already
// rewritten the header.
//
// A rollback-journal writer rewrites the main file in place, and without a
// log nothing in the file's size or the log header shows it. Such a writer
// raises the commit counter in the file header with every commit, and
// writes page 1, which holds the counter, before any other page; the fence
// holds that counter too, and a main-file read checks it before and after.
// A read that saw any byte of a rewrite then sees the counter moved
// afterwards, since that rewrite began with page 1; a read that saw the
// counter unchanged both times saw no rewrite at all. No lock is taken, so
// a reader that stops anywhere (a debugger, job control) holds up no
// writer. The counter only ever grows (a playback leaves a value past the
// one the interrupted commit wrote), so a moved counter never comes back.
//
// A snapshot is taken only of a finished state: while a journal is hot, a
// commit is rewriting the file or was cut short and left it torn. A commit
// in progress is waited out, briefly; a cut-short one fences the reader
// until a writer has played its journal back.
//
// Thread-safety: all methods may be called concurrently; one internal mutex
// guards the state. Methods taking the main file expect the caller to hold
// whatever lock guards that descriptor.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vmn/store/error.hpp"
#include "vmn/store/pos_io.hpp"
#include "vmn/store/wal.hpp"

namespace vmn::store {

inline constexpr const char* kFenceSizeChanged =
    "read-only snapshot invalidated: main file size changed under a concurrent checkpoint";
inline constexpr const char* kFenceGenerationAdvanced =
    "read-only snapshot invalidated: checkpoint generation advanced under a concurrent checkpoint";
inline constexpr const char* kFenceRewritten =
    "read-only snapshot invalidated: a rollback-journal commit rewrote the main file";
inline constexpr const char* kFenceHotJournal =
    "read-only snapshot invalidated: a rollback-journal commit is unfinished (hot journal)";

class ReadOnlyFence {
 public:
  // Same type as the pager's PageRef.
  using Image = std::shared_ptr<const std::array<std::uint8_t, wal::kPageSize>>;

  // Takes a snapshot of the store at `store_path` whose main file is `main`.
  // The size and the log header are read before and after the log scan, and
  // the capture is repeated a few times while a writer moves them, so that
  // the images and the fence belong together.
  static StorageResult<std::unique_ptr<ReadOnlyFence>> capture(const File& main, const std::string& store_path);

  const std::string& log_path() const { return log_path_; }
  std::uint64_t main_size() const;
  std::optional<wal::HeaderFence> header() const;
  std::size_t image_count() const;

  // The snapshot's log image of a page, or null when the main file serves it.
  Image log_image(std::uint32_t page_no) const;

  // The fence check before a statement and before each main-file read:
  // SnapshotFence when the main file's size, its commit counter or the log
  // header moved.
  StorageStatus check(const File& main) const;

  // Called after `image` was read from the main file for `page_no`; `crc_ok`
  // tells whether it passed its checksum. SnapshotFence when a checkpoint may
  // have written the page since the snapshot, then the fence check.
  StorageStatus verify_main_read(const File& main, std::uint32_t page_no, std::span<const std::uint8_t> image,
                                 bool crc_ok);

  // What a refresh asks of the page cache.
  struct Refresh {
    bool moved = false;      // false: snapshot and cache stay as they are
    bool drop_all = false;   // drop every cached page
    std::vector<std::uint32_t> drop;  // else: drop these pages
  };
  // Takes a new snapshot in place.
  StorageResult<Refresh> refresh(const File& main);

 private:
  struct State {
    std::optional<wal::HeaderFence> header;  // fence over the log header
    std::optional<wal::Header> log_header;   // the verified header the images were scanned under
    std::uint64_t main_size = 0;
    std::uint64_t counter = 0;  // the header's commit counter in the main file
    std::unordered_map<std::uint32_t, Image> images;
    // Frames committed since the snapshot, as far as verify_main_read has
    // scanned them: where to continue and each page's newest checksum trailer.
    wal::ScanEnd tail;
    std::unordered_map<std::uint32_t, std::uint32_t> later;
  };
  struct Capture {
    State state;
    std::uint64_t first_size = 0;
    std::optional<wal::HeaderFence> first_header;
    std::uint64_t last_counter = 0;  // the commit counter read again after the journal
    bool hot = false;  // a hot journal was found; nothing else was read
    bool stable() const {
      return first_size == state.main_size && first_header == state.header && last_counter == state.counter;
    }
  };
  // How long a capture waits for a commit that is rewriting the main file.
  static constexpr std::chrono::milliseconds kHotJournalWait{2000};

  ReadOnlyFence(FileSystem& fs, std::string log_path, std::string journal_path)
      : fs_(fs), log_path_(std::move(log_path)), journal_path_(std::move(journal_path)) {}
  StorageResult<Capture> capture_once(const File& main) const;
  StorageResult<Capture> capture_settled(const File& main) const;
  StorageStatus check_locked(const File& main, const State& s) const;
  void scan_tail_locked();

  FileSystem& fs_;
  const std::string log_path_;
  const std::string journal_path_;
  mutable std::mutex mu_;
  State state_;  // guarded by mu_
};

}  // namespace vmn::store
