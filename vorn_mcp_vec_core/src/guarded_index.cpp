#include "vmn/vec/guarded_index.hpp"

#include <unistd.h>

#include <memory>
#include <thread>

namespace vmn::vec {

GuardedIndex::GuardedIndex(ExactIndexCore core)
    : owner_(::getpid()), mender_(::getpid()), core_(std::move(core)) {}

void GuardedIndex::adopt_after_fork() {
  const pid_t me = ::getpid();
  pid_t seen = mender_.load(std::memory_order_acquire);
  while (seen != me) {
    if (!mender_.compare_exchange_weak(seen, me, std::memory_order_acq_rel)) continue;
    // No other thread of this process touches the mutex before owner_ says
    // it is ours, so it can be examined and made again here.
    if (mu_.try_lock()) {
      mu_.unlock();
    } else {
      // Held at the fork by a thread that is not here.
      std::destroy_at(&mu_);
      std::construct_at(&mu_);
      torn_ = changing_;
      changing_ = false;
    }
    owner_.store(me, std::memory_order_release);
    return;
  }
  while (owner_.load(std::memory_order_acquire) != me) std::this_thread::yield();
}

}  // namespace vmn::vec
