// The worker pool of one embedder: exactly 4 threads named "vorn-embed-0"
// to "vorn-embed-3", never shared with another embedder.
//
// A child made by fork() has none of the parent's workers: its first call
// of `get` starts a fresh pool of 4, and the parent's pool object is left
// alone there (never joined, never freed; its threads do not exist).
// Destruction joins the workers of the process that started them.
//
// Thread-safe: `get` may be called from any number of threads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "vmn/embed/error.hpp"
#include "vmn/platform/thread_pool.hpp"

namespace vmn::embed {

namespace bert {
inline constexpr size_t kPoolThreads = 4;
// "vorn-embed-<index>"
std::string thread_name(size_t index);
EmbedError pool_error(const std::string& what);
}  // namespace bert

class EmbedPool {
 public:
  static Result<std::unique_ptr<EmbedPool>> create();
  ~EmbedPool();
  EmbedPool(const EmbedPool&) = delete;
  EmbedPool& operator=(const EmbedPool&) = delete;

  // This process's pool (started afresh after a fork).
  Result<ThreadPool*> get();

  // Texts queued or being encoded on the pool. When there are as many as
  // workers, each text runs on its worker alone: splitting its steps would
  // only queue hand-offs behind the other texts.
  class Job {
   public:
    explicit Job(EmbedPool& p) : p_(p) { p_.jobs_.fetch_add(1, std::memory_order_relaxed); }
    ~Job() { p_.jobs_.fetch_sub(1, std::memory_order_relaxed); }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

   private:
    EmbedPool& p_;
  };
  bool workers_all_busy() const { return jobs_.load(std::memory_order_relaxed) >= bert::kPoolThreads; }

 private:
  EmbedPool() = default;
  std::mutex mu_;
  std::atomic<ThreadPool*> pool_{nullptr};  // owned when owner_ is this process
  std::atomic<pid_t> owner_{0};
  std::atomic<size_t> jobs_{0};
};

}  // namespace vmn::embed
