#include "vmn/platform/thread_pool.hpp"

#include <immintrin.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>

namespace vmn {

namespace {
thread_local const ThreadPool* tls_pool = nullptr;
thread_local size_t tls_index = 0;  // the worker's index in tls_pool

// Sleeping and waking on a 32-bit word: the waiter sleeps only while the
// word still holds `expected`, so a wake between its check and its sleep is
// never lost.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// How long a thread that ran out of work watches for more before it sleeps.
// Loops come back to back (the steps of one forward pass, a caller
// projecting one embedding after another), and waking a sleeping thread
// costs more than a short step takes. Not longer: on a busy machine a
// watcher burns the CPU time it would get back on being woken.
constexpr auto kSpin = std::chrono::microseconds(50);

// After the pauses, a worker looks this many times more, yielding its CPU
// before each look (about a millisecond when nothing else wants the CPU),
// and only then sleeps. On a busy machine a worker that has gone to sleep
// between two steps of one text misses the next step by a wake-up each time,
// while one that yields costs the other threads nothing and is there for it;
// on an idle machine it costs one system call per look.
constexpr size_t kYields = 1000;

// An idle worker yields at least kYields times and for at least this long
// from the end of its last task. Where a yield returns in a fifth of a
// microsecond (on some VMs), the counted yields alone sent a worker to sleep
// 250 us after its last chunk: before the next text's first step (a text
// tokenizes and sets up for some 230 us first), which then waited for the
// wake-ups of three workers, some 100 us of every long text.
constexpr auto kIdleWatch = std::chrono::milliseconds(1);

// The watch is counted in pause instructions, never timed: reading the clock
// or yielding between checks costs more than the check. What one pause costs
// differs between CPUs (from a few cycles to over a hundred), so it is
// measured once.
//
// Kept in an atomic rather than a function-local static: a fork() while a
// worker of the parent is inside the static's one-time initialisation would
// leave its guard taken in the child, and every thread of the child's pool
// would wait on it forever. Two threads measuring at once only measure twice.
size_t spin_pauses() {
  static std::atomic<size_t> measured{0};
  if (size_t pauses = measured.load(std::memory_order_relaxed)) return pauses;
  using Clock = std::chrono::steady_clock;
  constexpr size_t kProbe = 2000;
  auto best = std::chrono::nanoseconds::max();
  for (int round = 0; round < 3; ++round) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < kProbe; ++i) _mm_pause();
    best = std::min(best, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0));
  }
  const double ns = std::max<double>(1.0, static_cast<double>(best.count())) / kProbe;
  const size_t pauses =
      std::max<size_t>(1, static_cast<size_t>(std::chrono::duration<double, std::nano>(kSpin).count() / ns));
  measured.store(pauses, std::memory_order_relaxed);
  return pauses;
}

// Calls `ready` after every pause, up to `pauses` times; true as soon as it
// returns true.
template <class Ready>
bool watch(size_t pauses, Ready ready) {
  for (size_t i = 0; i < pauses; ++i) {
    if (ready()) return true;
    _mm_pause();
  }
  return ready();
}

// One parallel loop, shared by the caller and the helper tasks it queued.
struct Loop {
  size_t n, grain, chunks;
  const std::function<void(size_t, size_t)>* body;
  size_t pauses = 0;  // the caller's watch before it sleeps
  std::atomic<size_t> next{0};
  std::atomic<uint32_t> done{0};  // chunks finished; the caller sleeps on it
  std::atomic<bool> sleeping{false};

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
    // The caller marks itself sleeping before it looks at `done` a last
    // time, and this side looks at the mark after counting: one of the two
    // sees the other.
    if (done.fetch_add(1, std::memory_order_seq_cst) + 1 == chunks && sleeping.load(std::memory_order_seq_cst))
      futex_wake(done, INT_MAX);
  }

  // Returns when every chunk has run. The last ones are usually a few
  // microseconds away, so they are watched for as by an idle worker before
  // sleeping.
  void wait() {
    const auto all = static_cast<uint32_t>(chunks);
    const auto finished = [&] { return done.load(std::memory_order_acquire) == all; };
    if (watch(pauses, finished)) return;
    for (size_t i = 0; pauses > 0 && i < kYields; ++i) {
      if (finished()) return;
      sched_yield();
    }
    sleeping.store(true, std::memory_order_seq_cst);
    for (uint32_t d; (d = done.load(std::memory_order_seq_cst)) != all;) futex_wait(done, d);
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

ThreadPool::ThreadPool(size_t threads, std::string name) : cpus_(available_cpus()), name_(std::move(name)) {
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
    stop_workers();
    throw;
  }
  // Returns only once every worker is past its start-up allocations, so a
  // fork() right after construction cannot catch one inside an allocator
  // that has no fork handlers of its own (the sanitizers' ones have none).
  std::unique_lock<std::mutex> l(mu_);
  started_cv_.wait(l, [&] { return started_ == threads; });
}

ThreadPool::~ThreadPool() { stop_workers(); }

void ThreadPool::stop_workers() {
  stopping_.store(true, std::memory_order_seq_cst);
  posts_.fetch_add(1, std::memory_order_seq_cst);
  for (auto& slot : slots_) wake_if_sleeping(*slot);
  for (auto& t : workers_) t.join();
}

std::function<void()> ThreadPool::take_task(Slot& slot) {
  std::function<void()> task;
  // Own tasks first: they are runs of affine loops, which their callers wait
  // on and which the other threads start taking over while this one is late.
  if (slot.owned.load(std::memory_order_relaxed) != 0) {
    std::lock_guard<std::mutex> l(slot.mu);
    if (!slot.own.empty()) {
      task = std::move(slot.own.front());
      slot.own.pop_front();
      slot.owned.store(slot.own.size(), std::memory_order_relaxed);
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

bool ThreadPool::wake_if_sleeping(Slot& slot) {
  if (slot.sleeping.load(std::memory_order_seq_cst) == 0 || slot.sleeping.exchange(0, std::memory_order_seq_cst) == 0)
    return false;
  futex_wake(slot.sleeping, 1);
  return true;
}

// Sleeping follows an event count: a worker notes posts_ before it looks for
// work and sleeps only if posts_ is still the same after it has marked itself
// sleeping; a poster bumps posts_ after queueing and then looks for sleeping
// workers. Both sides use sequentially consistent operations, so either the
// poster sees the mark and wakes the worker, or the worker sees the new post.
//
// Between running out of work and sleeping, a worker watches posts_ for
// about kSpin, then yielding for kYields looks and until kIdleWatch has
// passed. Only the first cpus() workers watch, and only when the pool has
// more than one CPU: a watcher keeps its CPU from any other thread, and one
// sharing its CPU with the thread it waits for would only delay it.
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
  const size_t pauses = cpus_ > 1 && index < cpus_ ? spin_pauses() : 0;
  size_t left = 0;    // pauses of watching left before sleeping
  size_t yields = 0;  // then yields
  auto idle_from = std::chrono::steady_clock::time_point{};
  for (;;) {
    const uint64_t seen = posts_.load(std::memory_order_seq_cst);
    if (std::function<void()> task = take_task(slot)) {
      task();
      task = nullptr;  // a task's captures are released before the next wait
      left = pauses;
      yields = pauses ? kYields : 0;
      if (yields) idle_from = std::chrono::steady_clock::now();
    } else if (stopping_.load(std::memory_order_seq_cst)) {
      return;  // stopping and drained
    } else if (left > 0 || yields > 0) {
      // Posts for this worker come without a wake-up meanwhile.
      while (left > 0 && posts_.load(std::memory_order_relaxed) == seen) {
        _mm_pause();
        --left;
      }
      while (left == 0 && yields > 0 && posts_.load(std::memory_order_relaxed) == seen) {
        sched_yield();
        // The last yield is taken only once the watch has lasted kIdleWatch.
        if (yields > 1 || std::chrono::steady_clock::now() - idle_from >= kIdleWatch) --yields;
      }
    } else {
      slot.sleeping.store(1, std::memory_order_seq_cst);
      if (posts_.load(std::memory_order_seq_cst) == seen) futex_wait(slot.sleeping, 1);
      slot.sleeping.store(0, std::memory_order_relaxed);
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
  // A busy or watching worker looks at the queue before it sleeps; one
  // sleeping worker needs waking (its mark is cleared, so the next submit
  // wakes another).
  for (auto& slot : slots_)
    if (wake_if_sleeping(*slot)) break;
}

bool ThreadPool::on_worker() const { return tls_pool == this; }

size_t ThreadPool::watch_pauses() const { return cpus_ > 1 ? spin_pauses() : 0; }

void ThreadPool::parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body,
                              size_t max_threads) {
  if (n == 0) return;
  grain = std::max<size_t>(grain, 1);
  grain = std::max(grain, n / 0xFFFFFFFFu + 1);  // chunk counts fit the 32-bit word the caller sleeps on
  size_t chunks = n / grain + (n % grain != 0);
  if (chunks == 1 || max_threads <= 1) {
    for (size_t c = 0; c < chunks; ++c) body(c * grain, std::min(n, (c + 1) * grain));
    return;
  }
  auto loop = std::make_shared<Loop>();
  loop->n = n;
  loop->grain = grain;
  loop->chunks = chunks;
  loop->body = &body;
  loop->pauses = watch_pauses();
  size_t helpers = std::min({chunks - 1, workers_.size(), max_threads - 1});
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
  loop->pauses = watch_pauses();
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
    slot.owned.store(slot.own.size(), std::memory_order_relaxed);
  }
  posts_.fetch_add(1, std::memory_order_seq_cst);
  for (size_t r = 0; r < loop->count; ++r)
    if (r != self) wake_if_sleeping(*slots_[r]);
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
    {
      std::lock_guard<std::mutex> l(m);
      finished.store(true, std::memory_order_release);
      cv.notify_all();
    }
    // The caller was woken on this CPU, where it would otherwise wait out
    // this worker's watch for the next post (some 50 us) before running.
    sched_yield();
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
  // Once made, this process's pool is found without the mutex: every
  // parallel loop comes here, and a fork while a thread of the parent held
  // the mutex would leave it taken in the child for good. Only a fork while
  // the parent makes its first pool can still do that.
  static std::mutex mu;
  static std::atomic<ThreadPool*> pool{nullptr};
  static std::atomic<pid_t> owner{0};
  const pid_t me = getpid();
  if (owner.load(std::memory_order_acquire) == me) return *pool.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> l(mu);
  if (owner.load(std::memory_order_relaxed) != me) {
    // After fork the parent's pool object is unusable here (its threads do
    // not exist in the child); it is deliberately leaked, never joined.
    pool.store(new ThreadPool(available_cpus(), "vmn-global"), std::memory_order_relaxed);
    owner.store(me, std::memory_order_release);
  }
  return *pool.load(std::memory_order_relaxed);
}

}  // namespace vmn
