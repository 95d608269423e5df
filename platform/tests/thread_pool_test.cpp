#include "vmn_platform/thread_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <numeric>
#include <set>
#include <vector>

namespace vmn {
namespace {

TEST(ThreadPool, EveryIndexRunsExactlyOnce) {
  ThreadPool pool(3);
  for (size_t n : {0u, 1u, 7u, 1000u, 1001u}) {
    for (size_t grain : {1u, 3u, 64u, 5000u}) {
      std::vector<std::atomic<int>> hits(n);
      pool.parallel_for(n, grain, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) hits[i]++;
      });
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " grain=" << grain;
    }
  }
}

TEST(ThreadPool, NestedLoopsDoNotDeadlock) {
  ThreadPool pool(2);
  std::atomic<long> sum{0};
  pool.parallel_for(16, 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      pool.parallel_for(100, 7, [&](size_t b2, size_t e2) {
        for (size_t j = b2; j < e2; ++j) sum += static_cast<long>(j);
      });
  });
  EXPECT_EQ(sum.load(), 16L * 4950);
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

TEST(ThreadPool, GlobalPoolIsFreshAfterFork) {
  ThreadPool& parent = ThreadPool::global();
  EXPECT_GE(parent.size(), 1u);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int> n{0};
    ThreadPool::global().parallel_for(100, 1, [&](size_t b, size_t e) { n += static_cast<int>(e - b); });
    _exit(n == 100 && &ThreadPool::global() != &parent ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vmn
