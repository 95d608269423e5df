// A small data-parallel thread pool.
//
// The thread that submits a parallel loop works on chunks itself, so a loop
// nested inside another loop's chunk never waits for a worker that is busy
// with the outer loop: nested use cannot deadlock.
//
// Thread-safe: any thread may call any member concurrently. Workers are
// joined when the pool is destroyed. `global()` is the process-wide shared
// pool, sized from the CPU affinity mask; a child made by fork() gets a
// fresh one (the parent's worker threads do not exist there).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vmn {

class ThreadPool {
 public:
  // `threads` workers (at least 1), named "<name>-<i>" (truncated to 15 bytes).
  explicit ThreadPool(size_t threads, std::string name = "vmn-pool");
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t size() const { return workers_.size(); }

  // Calls body(begin, end) over [0, n) in chunks of `grain` items (the last
  // may be shorter) and returns when every chunk has run. The caller works
  // too. `body` must not throw; report failures through captured state.
  void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body);

  // Runs `fn` on one of the pool's workers and waits for it. Called from a
  // worker of this pool, it runs inline.
  void run(const std::function<void()>& fn);

  // True when the calling thread is a worker of this pool.
  bool on_worker() const;

  // The shared pool of the process.
  static ThreadPool& global();
  // CPUs this process may run on (sched_getaffinity), at least 1.
  static size_t available_cpus();

 private:
  void worker_main(size_t index);
  void submit(std::function<void()> task);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> workers_;
  std::string name_;
};

}  // namespace vmn
