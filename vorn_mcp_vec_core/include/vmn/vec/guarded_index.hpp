// GuardedIndex: one ExactIndexCore behind its own mutex, the way one Python
// ExactIndex object owns it.
//
// Thread-safe: the core is reachable only through `lock()` (to change it) or
// `read_lock()` (to read it). If a call ends by unwinding while it holds the
// lock (a broken invariant, never an expected input), the index is marked
// poisoned and every later lock fails, since the core may be half-changed.
//
// Fork-safe: a child made by fork() inherits the mutex as it was, possibly
// held by a thread that does not exist in the child and will never unlock
// it. The child's first lock makes the mutex afresh. If the thread that held
// it was changing the core, the child's copy may be half-changed, and every
// lock in the child fails with Kind::Forked instead; after a read it is
// whole and usable.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

#include "vmn/vec/exact_index.hpp"

namespace vmn::vec {

class GuardedIndex {
 public:
  explicit GuardedIndex(ExactIndexCore core);
  GuardedIndex(const GuardedIndex&) = delete;
  GuardedIndex& operator=(const GuardedIndex&) = delete;

  // Holds the mutex; `Core` is const for a lock that only reads.
  template <class Core>
  class BasicLock {
   public:
    BasicLock(BasicLock&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), unwinding_(o.unwinding_) {}
    BasicLock& operator=(BasicLock&&) = delete;
    ~BasicLock() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
      if constexpr (kChanges) owner_->changing_ = false;
    }
    Core& operator*() const { return owner_->core_; }
    Core* operator->() const { return &owner_->core_; }

   private:
    friend class GuardedIndex;
    static constexpr bool kChanges = !std::is_const_v<Core>;
    explicit BasicLock(GuardedIndex* owner)
        : owner_(owner), lock_(owner->mu_), unwinding_(std::uncaught_exceptions()) {
      if constexpr (kChanges) owner_->changing_ = true;
    }
    GuardedIndex* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };
  using Lock = BasicLock<ExactIndexCore>;
  using ReadLock = BasicLock<const ExactIndexCore>;

  // Block until the mutex is free. Poisoned when an earlier holder unwound;
  // Forked in a child forked while the core was being changed.
  Result<Lock> lock() { return acquire<ExactIndexCore>(); }
  Result<ReadLock> read_lock() { return acquire<const ExactIndexCore>(); }

 private:
  template <class Core>
  Result<BasicLock<Core>> acquire() {
    if (owner_.load(std::memory_order_acquire) != ::getpid()) adopt_after_fork();
    BasicLock<Core> l(this);
    if (torn_)
      return std::unexpected(VecError{VecError::Kind::Forked,
                                      "ExactIndex is unusable in this process: it was forked while another "
                                      "thread was changing the index"});
    if (poisoned_)
      return std::unexpected(VecError{VecError::Kind::Poisoned,
                                      "ExactIndex is unusable: an earlier call failed while holding its lock"});
    return l;
  }
  // Makes the index this process's own, once, whichever of its threads
  // comes first; the others wait for that.
  void adopt_after_fork();

  std::mutex mu_;
  std::atomic<pid_t> owner_;   // the process whose threads use mu_
  std::atomic<pid_t> mender_;  // the last process that began to adopt the index
  bool torn_ = false;          // set before owner_ is published, read after
  bool poisoned_ = false;      // guarded by mu_
  bool changing_ = false;      // guarded by mu_: the holder may be changing the core
  ExactIndexCore core_;        // guarded by mu_
};

}  // namespace vmn::vec
