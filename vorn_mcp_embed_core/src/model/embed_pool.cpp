#include "model/embed_pool.hpp"

#include <unistd.h>

#include <exception>
#include <system_error>

#include "vmn/platform/try.hpp"

namespace vmn::embed {

namespace {
constexpr const char* kPoolName = "vorn-embed";

Result<ThreadPool*> start_pool() {
  try {
    return new ThreadPool(bert::kPoolThreads, kPoolName);
  } catch (const std::exception& e) {
    return std::unexpected(bert::pool_error(e.what()));
  }
}
}  // namespace

namespace bert {
std::string thread_name(size_t index) { return std::string(kPoolName) + "-" + std::to_string(index); }
EmbedError pool_error(const std::string& what) { return EmbedError::thread_pool(what); }
}  // namespace bert

Result<std::unique_ptr<EmbedPool>> EmbedPool::create() {
  std::unique_ptr<EmbedPool> p(new EmbedPool());
  ThreadPool* pool = VMN_TRY(start_pool());
  p->pool_.store(pool);
  p->owner_.store(getpid());
  return p;
}

EmbedPool::~EmbedPool() {
  if (owner_.load() == getpid()) delete pool_.load();
  // Otherwise this is a forked child holding the parent's pool: its threads
  // do not exist here, so it is neither joined nor freed.
}

Result<ThreadPool*> EmbedPool::get() {
  const pid_t me = getpid();
  if (owner_.load(std::memory_order_acquire) == me) return pool_.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> l(mu_);
  if (owner_.load(std::memory_order_acquire) == me) return pool_.load(std::memory_order_acquire);
  ThreadPool* fresh = VMN_TRY(start_pool());
  // Jobs the parent had in flight never end here.
  jobs_.store(0, std::memory_order_relaxed);
  pool_.store(fresh, std::memory_order_release);
  owner_.store(me, std::memory_order_release);
  return fresh;
}

}  // namespace vmn::embed
