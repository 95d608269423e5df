// The mark a rollback-journal writer sets while it rewrites the main file in
// place: a byte-range lock that nobody ever waits for.
//
// Read-only pagers take no lock at all (snapshot_fence.hpp says how they
// fence a read that overlapped a rewrite); a reader that held anything the
// writer waits for could hold every commit, for as long as it likes. The
// mark only tells a reader that finds a hot journal whether a writer is
// rewriting the file right now, so that a rewrite about to end is waited
// out (briefly) while the journal of a writer that died is reported at once.
//
// Whether the mark can be set changes nothing but that: a writer sets it
// without waiting, and when some other party holds a lock on the byte, the
// rewrite goes ahead unmarked.
//
// The byte lies far past any page (a store of 2^32 pages ends at 2^45;
// nothing is ever written there). Open-file-description locks belong to the
// descriptor, not to the process, so a writer's mark is seen by a reader of
// the same process and closing another descriptor of the file drops nothing.
#pragma once

#include "vmn/store/pos_io.hpp"

namespace vmn::store {

class WriteBackLock {
 public:
  // Sets the mark on `file`'s descriptor, never waiting. An unset mark (a
  // lock held by someone else, a file system without byte-range locks) is
  // not an error: the rewrite does not depend on it.
  static WriteBackLock try_acquire(const File& file);
  // Whether a descriptor other than `file`'s holds the mark exclusively.
  static bool held_elsewhere(const File& file);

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
