#include "vmn_platform/thread_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace vmn {

namespace {
thread_local const ThreadPool* tls_pool = nullptr;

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
      size_t begin = c * grain;
      (*body)(begin, std::min(n, begin + grain));
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) {
        std::lock_guard<std::mutex> l(mu);
        cv.notify_all();
      }
    }
  }
};
}  // namespace

ThreadPool::ThreadPool(size_t threads, std::string name) : name_(std::move(name)) {
  threads = std::max<size_t>(threads, 1);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this, i] { worker_main(i); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::worker_main(size_t index) {
  std::string tname = (name_ + "-" + std::to_string(index)).substr(0, 15);
  pthread_setname_np(pthread_self(), tname.c_str());
  tls_pool = this;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void ThreadPool::submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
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
  std::unique_lock<std::mutex> l(loop->mu);
  loop->cv.wait(l, [&] { return loop->done.load(std::memory_order_acquire) == chunks; });
  // Helpers that start later find no chunk left and never touch `body`.
}

void ThreadPool::run(const std::function<void()>& fn) {
  if (on_worker()) {
    fn();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  submit([&] {
    fn();
    std::lock_guard<std::mutex> l(m);
    finished = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(m);
  cv.wait(l, [&] { return finished; });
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
