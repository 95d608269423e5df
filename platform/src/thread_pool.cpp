#include "vmn/platform/thread_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

namespace vmn {

namespace {
thread_local const ThreadPool* tls_pool = nullptr;
thread_local size_t tls_index = 0;  // the worker's index in tls_pool

using Clock = std::chrono::steady_clock;

// How long a thread that ran out of work watches for more before it blocks.
// Loops tend to come back to back (a caller projecting one embedding after
// another), and waking a blocked thread costs more than a short loop takes.
// Long enough to span a whole short loop on a busy machine, where a loop of
// 40 us can stretch to several hundred.
constexpr auto kSpin = std::chrono::microseconds(1000);

// One step of watching: yields, so that a watcher gives way at once when its
// CPU has anything else to run (the caller it serves included), and costs
// only a system call when it has not.
inline void cpu_relax() { std::this_thread::yield(); }

// One parallel loop, shared by the caller and the helper tasks it queued.
struct Loop {
  size_t n, grain, chunks;
  const std::function<void(size_t, size_t)>* body;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex mu;
  std::condition_variable cv;

  // Takes and runs chunks until none are left.
  void work() {
    for (;;) {
      size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      run(c);
    }
  }

  void run(size_t c) {
    size_t begin = c * grain;
    (*body)(begin, std::min(n, begin + grain));
    if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) {
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
    }
  }

  // Returns when every chunk has run. The last ones are usually a few
  // microseconds away, so they are watched for briefly before blocking.
  void wait() {
    const auto until = Clock::now() + kSpin;
    while (done.load(std::memory_order_acquire) != chunks)
      if (Clock::now() < until) cpu_relax();
      else {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return done.load(std::memory_order_acquire) == chunks; });
      }
  }
};

// The chunks of one run of an affine loop, [front, back) packed in one word
// so that the owner taking from the front and thieves taking from the back
// can never both take the last chunk. On a cache line of its own: its owner
// updates it at every chunk.
struct alignas(64) Run {
  std::atomic<uint64_t> bounds{0};  // front in the low half, back in the high

  static uint64_t pack(uint64_t front, uint64_t back) { return back << 32 | front; }

  bool take_front(size_t& c) {
    uint64_t v = bounds.load(std::memory_order_relaxed);
    for (;;) {
      uint64_t front = v & 0xFFFFFFFFu, back = v >> 32;
      if (front >= back) return false;
      if (bounds.compare_exchange_weak(v, pack(front + 1, back), std::memory_order_relaxed)) {
        c = front;
        return true;
      }
    }
  }

  bool take_back(size_t& c) {
    uint64_t v = bounds.load(std::memory_order_relaxed);
    for (;;) {
      uint64_t front = v & 0xFFFFFFFFu, back = v >> 32;
      if (front >= back) return false;
      if (bounds.compare_exchange_weak(v, pack(front, back - 1), std::memory_order_relaxed)) {
        c = back - 1;
        return true;
      }
    }
  }
};

// A loop dealt into one run per worker: run r is worker r's, except that a
// caller from outside the pool takes run 0 itself.
struct AffineLoop : Loop {
  std::unique_ptr<Run[]> runs;
  size_t count = 0;

  size_t run_begin(size_t r) const { return chunks * r / count; }

  // Runs run `self` from its front, then what is left of every other run
  // from its back, going round once (runs only ever shrink).
  void work(size_t self) {
    size_t c;
    while (runs[self].take_front(c)) run(c);
    for (size_t k = 1; k < count; ++k)
      while (runs[(self + k) % count].take_back(c)) run(c);
  }
};
}  // namespace

ThreadPool::ThreadPool(size_t threads, std::string name) : name_(std::move(name)) {
  threads = std::max<size_t>(threads, 1);
  slots_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) slots_.push_back(std::make_unique<Slot>());
  workers_.reserve(threads);
  try {
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this, i] { worker_main(i); });
  } catch (...) {
    // A thread that could not start: the started ones are stopped and
    // joined (a joinable std::thread must never be destroyed), then the
    // failure goes to the caller.
    stopping_.store(true, std::memory_order_seq_cst);
    posts_.fetch_add(1, std::memory_order_seq_cst);
    for (auto& slot : slots_) wake_if_idle(*slot);
    for (auto& t : workers_) t.join();
    throw;
  }
  // Returns only once every worker is past its start-up allocations, so a
  // fork() right after construction cannot catch one inside an allocator
  // that has no fork handlers of its own (the sanitizers' ones have none).
  std::unique_lock<std::mutex> l(mu_);
  started_cv_.wait(l, [&] { return started_ == threads; });
}

ThreadPool::~ThreadPool() {
  stopping_.store(true, std::memory_order_seq_cst);
  posts_.fetch_add(1, std::memory_order_seq_cst);
  for (auto& slot : slots_) wake_if_idle(*slot);
  for (auto& t : workers_) t.join();
}

std::function<void()> ThreadPool::take_task(Slot& slot) {
  std::function<void()> task;
  // Own tasks first: they are runs of affine loops, which their callers wait
  // on and which the other threads start taking over while this one is late.
  {
    std::lock_guard<std::mutex> l(slot.mu);
    if (!slot.own.empty()) {
      task = std::move(slot.own.front());
      slot.own.pop_front();
      return task;
    }
  }
  if (queued_.load(std::memory_order_relaxed) == 0) return task;
  std::lock_guard<std::mutex> l(mu_);
  if (!queue_.empty()) {
    task = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }
  return task;
}

bool ThreadPool::wake_if_idle(Slot& slot) {
  if (!slot.idle_hint.load(std::memory_order_seq_cst)) return false;
  {
    std::lock_guard<std::mutex> l(slot.mu);
    if (!slot.idle) return false;
    slot.idle = false;
    slot.idle_hint.store(false, std::memory_order_relaxed);
  }
  slot.cv.notify_one();
  return true;
}

// Sleeping follows an event count: a worker notes posts_ before it looks for
// work and blocks only if posts_ is still the same after it has marked itself
// idle; a poster bumps posts_ after queueing and then looks for idle workers.
// Both sides use sequentially consistent operations, so either the poster
// sees the worker idle and wakes it, or the worker sees the new post.
void ThreadPool::worker_main(size_t index) {
  std::string tname = (name_ + "-" + std::to_string(index)).substr(0, 15);
  pthread_setname_np(pthread_self(), tname.c_str());
  tls_pool = this;
  tls_index = index;
  Slot& slot = *slots_[index];
  {
    std::lock_guard<std::mutex> l(mu_);
    if (++started_ == slots_.size()) started_cv_.notify_all();
  }
  Clock::time_point spin_until{};
  for (;;) {
    const uint64_t seen = posts_.load(std::memory_order_seq_cst);
    if (std::function<void()> task = take_task(slot)) {
      task();
      task = nullptr;  // a task's captures are released before the next wait
      spin_until = Clock::now() + kSpin;
    } else if (stopping_.load(std::memory_order_seq_cst)) {
      return;  // stopping and drained
    } else if (Clock::now() < spin_until) {
      // Posts for this worker come without a wake-up meanwhile.
      while (posts_.load(std::memory_order_relaxed) == seen && Clock::now() < spin_until)
        cpu_relax();
    } else {
      std::unique_lock<std::mutex> l(slot.mu);
      slot.idle = true;
      slot.idle_hint.store(true, std::memory_order_seq_cst);
      while (slot.idle && posts_.load(std::memory_order_seq_cst) == seen) slot.cv.wait(l);
      slot.idle = false;
      slot.idle_hint.store(false, std::memory_order_relaxed);
    }
  }
}

void ThreadPool::submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }
  posts_.fetch_add(1, std::memory_order_seq_cst);
  // A busy or watching worker looks at the queue before it blocks; one
  // blocked worker needs waking (marked woken, so the next submit wakes
  // another).
  for (auto& slot : slots_)
    if (wake_if_idle(*slot)) break;
}

bool ThreadPool::on_worker() const { return tls_pool == this; }

void ThreadPool::parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body) {
  if (n == 0) return;
  grain = std::max<size_t>(grain, 1);
  size_t chunks = n / grain + (n % grain != 0);
  if (chunks == 1) {
    body(0, n);
    return;
  }
  auto loop = std::make_shared<Loop>();
  loop->n = n;
  loop->grain = grain;
  loop->chunks = chunks;
  loop->body = &body;
  size_t helpers = std::min(chunks - 1, workers_.size());
  for (size_t i = 0; i < helpers; ++i) submit([loop] { loop->work(); });
  loop->work();
  loop->wait();
  // Helpers that start later find no chunk left and never touch `body`.
}

void ThreadPool::parallel_for_affine(size_t n, size_t grain,
                                     const std::function<void(size_t, size_t)>& body) {
  if (n == 0) return;
  grain = std::max<size_t>(grain, 1);
  grain = std::max(grain, n / 0xFFFFFFFFu + 1);  // chunk numbers fit a run's halves
  size_t chunks = n / grain + (n % grain != 0);
  if (chunks == 1 || workers_.size() == 1) {
    // One run: whoever owned it, the caller would end up running it all.
    for (size_t c = 0; c < chunks; ++c) body(c * grain, std::min(n, (c + 1) * grain));
    return;
  }
  auto loop = std::make_shared<AffineLoop>();
  loop->n = n;
  loop->grain = grain;
  loop->chunks = chunks;
  loop->body = &body;
  loop->count = workers_.size();
  loop->runs = std::make_unique<Run[]>(loop->count);
  for (size_t r = 0; r < loop->count; ++r)
    loop->runs[r].bounds.store(Run::pack(loop->run_begin(r), loop->run_begin(r + 1)),
                               std::memory_order_relaxed);
  const size_t self = on_worker() ? tls_index : 0;
  for (size_t r = 0; r < loop->count; ++r) {
    if (r == self || loop->run_begin(r) == loop->run_begin(r + 1)) continue;
    Slot& slot = *slots_[r];
    std::lock_guard<std::mutex> l(slot.mu);
    slot.own.push_back([loop, r] { loop->work(r); });
  }
  posts_.fetch_add(1, std::memory_order_seq_cst);
  for (size_t r = 0; r < loop->count; ++r)
    if (r != self) wake_if_idle(*slots_[r]);
  loop->work(self);
  loop->wait();
  // Owners that start later find their runs taken and never touch `body`.
}

void ThreadPool::run(const std::function<void()>& fn) {
  if (on_worker()) {
    fn();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> finished{false};
  submit([&] {
    fn();
    std::lock_guard<std::mutex> l(m);
    finished.store(true, std::memory_order_release);
    cv.notify_all();
  });
  ThreadPool* home = const_cast<ThreadPool*>(tls_pool);
  if (home) {
    // A worker of another pool: its own pool's jobs may be what the job
    // here waits for (or what others wait for), so it keeps running them.
    Slot& slot = *home->slots_[tls_index];
    while (!finished.load(std::memory_order_acquire)) {
      if (std::function<void()> task = home->take_task(slot)) {
        task();
        continue;
      }
      std::unique_lock<std::mutex> l(m);
      cv.wait_for(l, std::chrono::microseconds(200),
                  [&] { return finished.load(std::memory_order_acquire); });
    }
    std::lock_guard<std::mutex> l(m);  // the job's notify has returned
    return;
  }
  std::unique_lock<std::mutex> l(m);
  cv.wait(l, [&] { return finished.load(std::memory_order_acquire); });
}

size_t ThreadPool::available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int c = CPU_COUNT(&set);
    if (c > 0) return static_cast<size_t>(c);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

ThreadPool& ThreadPool::global() {
  static std::mutex mu;
  static ThreadPool* pool = nullptr;
  static pid_t owner = 0;
  std::lock_guard<std::mutex> l(mu);
  pid_t me = getpid();
  if (!pool || owner != me) {
    // After fork the parent's pool object is unusable here (its threads do
    // not exist in the child); it is deliberately leaked, never joined.
    pool = new ThreadPool(available_cpus(), "vmn-global");
    owner = me;
  }
  return *pool;
}

}  // namespace vmn
