// A small data-parallel thread pool.
//
// The thread that submits a parallel loop works on chunks itself, so a loop
// nested inside another loop's chunk never waits for a worker that is busy
// with the outer loop: nested use cannot deadlock.
//
// A worker that runs out of work watches for more for about 50 us, then
// for about a millisecond yielding its CPU between looks, before it sleeps
// on a futex, so loops that come back to back do not pay a wake-up each; an
// idle pool takes no CPU time. The watch is skipped where it could
// only get in the way: on a single CPU, and by workers past the count of
// CPUs the pool may run on.
//
// Thread-safe: any thread may call any member concurrently. Workers are
// joined when the pool is destroyed. `global()` is the process-wide shared
// pool, sized from the CPU affinity mask; a child made by fork() gets a
// fresh one (the parent's worker threads do not exist there).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vmn {

class ThreadPool {
 public:
  // `threads` workers (at least 1), named "<name>-<i>" (truncated to 15 bytes).
  // A thread that cannot start throws std::system_error, after the ones
  // already started have been joined.
  explicit ThreadPool(size_t threads, std::string name = "vmn-pool");
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t size() const { return workers_.size(); }
  // CPUs the workers may run on (their affinity mask when the pool was built).
  size_t cpus() const { return cpus_; }

  // Calls body(begin, end) over [0, n) in chunks of `grain` items (the last
  // may be shorter) and returns when every chunk has run. The caller works
  // too, with at most max_threads - 1 workers helping. `body` must not
  // throw; report failures through captured state.
  void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body,
                    size_t max_threads);
  void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body) {
    parallel_for(n, grain, body, SIZE_MAX);
  }

  // As parallel_for, but the chunks are dealt out the same way on every call
  // with the same n and grain: they are cut into size() contiguous runs, and
  // worker r runs run r first, so data it read for those chunks last time may
  // still be in its core's caches. A caller from outside the pool takes run 0
  // in worker 0's place (so the loop keeps size() threads busy, not one
  // more); a caller that is a worker runs its own run. A thread that is busy
  // or late does not hold the loop up: the others take its chunks from the
  // far end of its run.
  void parallel_for_affine(size_t n, size_t grain,
                           const std::function<void(size_t, size_t)>& body);

  // Runs `fn` on one of the pool's workers and waits for it. Called from a
  // worker of this pool, it runs inline; called from a worker of another
  // pool, that worker keeps running its own pool's queued jobs while it
  // waits.
  void run(const std::function<void()>& fn);

  // True when the calling thread is a worker of this pool.
  bool on_worker() const;

  // The shared pool of the process.
  static ThreadPool& global();
  // CPUs this process may run on (sched_getaffinity), at least 1.
  static size_t available_cpus();

 private:
  // One worker's mailbox.
  struct Slot {
    std::mutex mu;
    std::deque<std::function<void()>> own;  // guarded by mu; for this worker only
    std::atomic<size_t> owned{0};           // own.size(), readable without mu
    std::atomic<uint32_t> sleeping{0};      // 1: the worker sleeps (or is about to) on this word
  };

  void worker_main(size_t index);
  void submit(std::function<void()> task);
  std::function<void()> take_task(Slot& slot);
  bool wake_if_sleeping(Slot& slot);  // true when it woke the slot's worker
  void stop_workers();
  size_t watch_pauses() const;  // how long a waiting caller watches before it sleeps

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_; any worker
  std::atomic<size_t> queued_{0};            // queue_.size(), readable without mu_
  const size_t cpus_;
  std::atomic<bool> stopping_{false};
  size_t started_ = 0;                       // guarded by mu_; workers running
  std::condition_variable started_cv_;       // started_ reached size()
  // Bumped after every post; workers that have just run out of work watch
  // it for a while instead of sleeping, and sleep only while it is unchanged.
  std::atomic<uint64_t> posts_{0};
  std::vector<std::unique_ptr<Slot>> slots_;  // one per worker, fixed size
  std::vector<std::thread> workers_;
  std::string name_;
};

}  // namespace vmn
