// GuardedIndex: one ExactIndexCore behind its own mutex, the way one Python
// ExactIndex object owns it.
//
// Thread-safe: the core is reachable only through `lock()`. If a call ends by
// unwinding while it holds the lock (a broken invariant, never an expected
// input), the index is marked poisoned and every later `lock()` fails, since
// the core may be half-changed.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "vmn/vec/exact_index.hpp"

namespace vmn::vec {

class GuardedIndex {
 public:
  explicit GuardedIndex(ExactIndexCore core) : core_(std::move(core)) {}
  GuardedIndex(const GuardedIndex&) = delete;
  GuardedIndex& operator=(const GuardedIndex&) = delete;

  class Lock {
   public:
    Lock(Lock&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), unwinding_(o.unwinding_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ && std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
    }
    ExactIndexCore& operator*() const { return owner_->core_; }
    ExactIndexCore* operator->() const { return &owner_->core_; }

   private:
    friend class GuardedIndex;
    explicit Lock(GuardedIndex* owner)
        : owner_(owner), lock_(owner->mu_), unwinding_(std::uncaught_exceptions()) {}
    GuardedIndex* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  // Blocks until the mutex is free. Poisoned when an earlier holder unwound.
  Result<Lock> lock() {
    Lock l(this);
    if (poisoned_)
      return std::unexpected(VecError{VecError::Kind::Poisoned,
                                      "ExactIndex is unusable: an earlier call failed while holding its lock"});
    return l;
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
  ExactIndexCore core_;    // guarded by mu_
};

}  // namespace vmn::vec
