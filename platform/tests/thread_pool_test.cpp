#include "vmn/platform/thread_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <numeric>
#include <set>
#include <vector>

namespace vmn {
namespace {

using Loop = void (ThreadPool::*)(size_t, size_t, const std::function<void(size_t, size_t)>&);

TEST(ThreadPool, EveryIndexRunsExactlyOnce) {
  ThreadPool pool(3);
  const std::pair<const char*, Loop> loops[] = {{"parallel_for", &ThreadPool::parallel_for},
                                                {"affine", &ThreadPool::parallel_for_affine}};
  for (auto [name, loop] : loops) {
    // Fewer chunks than workers, one each, uneven runs, a short last chunk.
    for (size_t n : {0u, 1u, 2u, 3u, 7u, 1000u, 1001u}) {
      for (size_t grain : {1u, 3u, 64u, 5000u}) {
        std::vector<std::atomic<int>> hits(n);
        (pool.*loop)(n, grain, [&](size_t b, size_t e) {
          EXPECT_LE(e - b, grain);
          for (size_t i = b; i < e; ++i) hits[i]++;
        });
        for (size_t i = 0; i < n; ++i)
          ASSERT_EQ(hits[i].load(), 1) << name << " n=" << n << " grain=" << grain;
      }
    }
  }
}

// Holds one worker of `pool` in a task until released.
class BusyWorker {
 public:
  explicit BusyWorker(ThreadPool& pool) {
    thread_ = std::thread([this, &pool] {
      pool.run([this] {
        std::unique_lock<std::mutex> l(mu_);
        started_ = true;
        cv_.notify_all();
        cv_.wait(l, [this] { return released_; });
      });
    });
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return started_; });
  }
  ~BusyWorker() {
    {
      std::lock_guard<std::mutex> l(mu_);
      released_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, released_ = false;
  std::thread thread_;
};

// With one of two workers held, a loop started on the other worker runs that
// worker's own run front to back, then takes the held worker's run from the
// far end: nothing waits for the held worker.
TEST(ThreadPool, AffineOwnerRunsItsRunFirstAndTakesOverABusyOnesFromTheEnd) {
  ThreadPool pool(2);
  BusyWorker busy(pool);
  std::vector<size_t> order;
  pool.run([&] {
    pool.parallel_for_affine(10, 1, [&](size_t b, size_t) { order.push_back(b); });
  });
  ASSERT_EQ(order.size(), 10u);
  // Worker 0 owns chunks 0..4, worker 1 chunks 5..9.
  const std::vector<size_t> as_worker0 = {0, 1, 2, 3, 4, 9, 8, 7, 6, 5};
  const std::vector<size_t> as_worker1 = {5, 6, 7, 8, 9, 4, 3, 2, 1, 0};
  EXPECT_EQ(order, order[0] == 0 ? as_worker0 : as_worker1);
}

// A caller outside the pool runs run 0 (worker 0's place) and, with every
// worker held, the rest from the back: it finishes alone.
TEST(ThreadPool, AffineCallerFinishesAloneWhileAllWorkersAreBusy) {
  ThreadPool pool(2);
  BusyWorker first(pool), second(pool);
  std::vector<size_t> order;
  pool.parallel_for_affine(7, 2, [&](size_t b, size_t e) {
    EXPECT_FALSE(pool.on_worker());
    order.push_back(b);
    EXPECT_EQ(e, std::min<size_t>(b + 2, 7));
  });
  EXPECT_EQ(order, (std::vector<size_t>{0, 2, 6, 4}));
}

TEST(ThreadPool, NestedLoopsDoNotDeadlock) {
  ThreadPool pool(2);
  const Loop loops[] = {&ThreadPool::parallel_for, &ThreadPool::parallel_for_affine};
  for (Loop outer : loops)
    for (Loop inner : loops) {
      std::atomic<long> sum{0};
      (pool.*outer)(16, 1, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i)
          (pool.*inner)(100, 7, [&](size_t b2, size_t e2) {
            for (size_t j = b2; j < e2; ++j) sum += static_cast<long>(j);
          });
      });
      EXPECT_EQ(sum.load(), 16L * 4950);
    }
}

// run() needs a worker to act, so a post that fails to wake a sleeping
// worker hangs it. Gaps around the workers' watch time send them to sleep
// just as the next posts arrive, from several threads at once.
TEST(ThreadPool, PostsWakeWorkersThatHaveGoneToSleep) {
  ThreadPool pool(3);
  std::vector<std::thread> callers;
  std::atomic<int> ran{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int k = 0; k < 25; ++k) {
        std::this_thread::sleep_for(std::chrono::microseconds(((t * 7 + k * 13) % 5) * 500));
        pool.run([&] { ran++; });
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(ran.load(), 100);
}

// Callers on several threads at once, each with its own loops, while the
// workers serve all of them.
TEST(ThreadPool, ConcurrentCallersEachGetWholeLoops) {
  ThreadPool pool(3);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) {
        std::vector<std::atomic<int>> hits(37);
        auto body = [&](size_t b, size_t e) {
          for (size_t i = b; i < e; ++i) hits[i]++;
        };
        if ((t + k) % 2) pool.parallel_for_affine(37, 2, body);
        else pool.parallel_for(37, 2, body);
        for (auto& h : hits) wrong += h.load() != 1;
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ThreadPool, NamedWorkersRunClosures) {
  ThreadPool pool(4, "embed");
  EXPECT_EQ(pool.size(), 4u);
  std::set<std::string> names;
  std::mutex mu;
  for (int i = 0; i < 32; ++i) {
    pool.run([&] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      std::lock_guard<std::mutex> l(mu);
      names.insert(buf);
      EXPECT_TRUE(pool.on_worker());
    });
  }
  for (const auto& n : names) EXPECT_EQ(n.rfind("embed-", 0), 0u) << n;
  EXPECT_FALSE(pool.on_worker());
  // run() from inside a worker runs inline instead of waiting on itself.
  int inner = 0;
  pool.run([&] { pool.run([&] { inner = 1; }); });
  EXPECT_EQ(inner, 1);
}

// A worker of one pool that waits on another pool keeps serving its own:
// here the job it waits for needs its pool's only worker, which is itself.
TEST(ThreadPool, WorkerOfAnotherPoolHelpsItsOwnPoolWhileItWaits) {
  ThreadPool home(1, "home"), other(2, "other");
  std::atomic<int> inner{0};
  home.run([&] {
    other.run([&] {
      EXPECT_TRUE(other.on_worker());
      home.run([&] { inner = 1; });  // queued on home, whose worker is waiting
    });
  });
  EXPECT_EQ(inner.load(), 1);
  // Many at once: each home worker waits on `other` while the jobs there
  // queue work back on home.
  ThreadPool home4(4, "home4");
  std::atomic<int> done{0};
  home4.parallel_for(64, 1, [&](size_t, size_t) {
    other.run([&] { home4.run([&] { done++; }); });
  });
  EXPECT_EQ(done.load(), 64);
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Workers that have run out of work sleep: over an idle interval the pool
// takes next to no CPU time, however busy it just was, and it still serves
// the next loop at once.
TEST(ThreadPool, IdleWorkersSleep) {
  ThreadPool pool(4);
  std::atomic<long> sum{0};
  for (int k = 0; k < 50; ++k)
    pool.parallel_for(64, 1, [&](size_t b, size_t e) { sum += static_cast<long>(e - b); });
  pool.parallel_for_affine(64, 1, [&](size_t b, size_t e) { sum += static_cast<long>(e - b); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past any watch
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double idle = process_cpu_seconds() - before;
  // Four busy workers would take 0.8 s.
  EXPECT_LT(idle, 0.05) << "CPU seconds used by an idle pool";
  pool.run([&] { sum += 1; });
  EXPECT_EQ(sum.load(), 51 * 64 + 1);
}

// A loop limited to t threads runs on at most t of them, the caller
// included; a limit of one runs it on the caller alone.
TEST(ThreadPool, ParallelForKeepsToItsThreadLimit) {
  ThreadPool pool(4);
  for (size_t limit : {1u, 2u, 3u}) {
    for (int k = 0; k < 20; ++k) {
      std::mutex mu;
      std::set<std::thread::id> ran_on;
      pool.parallel_for(
          64, 1,
          [&](size_t, size_t) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::lock_guard<std::mutex> l(mu);
            ran_on.insert(std::this_thread::get_id());
          },
          limit);
      EXPECT_LE(ran_on.size(), limit);
      if (limit == 1) {
        EXPECT_EQ(ran_on, std::set<std::thread::id>{std::this_thread::get_id()});
      }
    }
  }
}

TEST(ThreadPool, GlobalPoolIsFreshAfterFork) {
  ThreadPool& parent = ThreadPool::global();
  EXPECT_GE(parent.size(), 1u);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int> n{0};
    ThreadPool::global().parallel_for(100, 1, [&](size_t b, size_t e) { n += static_cast<int>(e - b); });
    ThreadPool::global().parallel_for_affine(100, 3, [&](size_t b, size_t e) { n += static_cast<int>(e - b); });
    _exit(n == 200 && &ThreadPool::global() != &parent ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vmn
