// The lock that keeps read-only pagers away from a rollback-journal commit
// while it rewrites the main file in place.
//
// A journal-mode commit overwrites pages of the main file, and a reader of
// that file takes no whole-file lock; without a log nothing else tells it
// that a page it is about to read belongs to a half-written state. So every
// in-place rewrite of the main file (commit write-back, the restore of a
// failed commit, hot-journal playback at open) runs under this lock held
// exclusively, and a read-only pager holds it shared around each read of the
// main file, for one read only: a reader never holds it while it waits for
// anything else.
//
// Two bytes far past any page carry it (a store of 2^32 pages ends at 2^45;
// nothing is ever written there). The second byte is the lock itself; the
// first is a gate that a writer closes first, so that readers arriving while
// it waits for the current reads to end queue behind it instead of starving
// it. Open-file-description locks belong to the descriptor, not to the
// process: a reader and a writer in one process exclude each other as two
// processes do, and closing another descriptor of the file drops nothing.
#pragma once

#include "vmn/store/error.hpp"
#include "vmn/store/pos_io.hpp"

namespace vmn::store {

class WriteBackLock {
 public:
  enum class Mode { Read, Write };

  // Waits for the lock; Io when the system refuses it.
  static StorageResult<WriteBackLock> acquire(const File& file, Mode mode);

  WriteBackLock(WriteBackLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  WriteBackLock& operator=(WriteBackLock&&) = delete;
  WriteBackLock(const WriteBackLock&) = delete;
  ~WriteBackLock() { release(); }
  void release();

 private:
  explicit WriteBackLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vmn::store
