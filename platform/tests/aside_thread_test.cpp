/*
 * Checks three things about an AsideThread: it runs one task at a time; leaving its scope through
 * an exception still waits for the running task; and a task's exception is held until
 * rethrow_failure hands it over once.
 */
#include "vmn/platform/aside_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

namespace {

TEST(AsideThread, JoinsOnEveryWayOut) {
  std::atomic<bool> done{false};
  try {
    vmn::AsideThread aside;
    ASSERT_TRUE(aside.start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done = true;
    }));
    // The task is still sleeping when this throw leaves the scope, so done can be true below only
    // if destruction joined the thread.
    throw std::runtime_error("caller fails first");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(done);
}

TEST(AsideThread, KeepsTheTasksFailureUntilAskedOnce) {
  vmn::AsideThread aside;
  ASSERT_TRUE(aside.start([] { throw std::bad_alloc(); }));
  aside.join();
  EXPECT_THROW(aside.rethrow_failure(), std::bad_alloc);
  EXPECT_NO_THROW(aside.rethrow_failure());
}

TEST(AsideThread, OneTaskAtATimeThenAnother) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  vmn::AsideThread aside;
  ASSERT_TRUE(aside.start([&] {
    while (!release) std::this_thread::yield();
    ++runs;
  }));
  // While the first task spins, start returns false and drops this task, so runs ends at 2, not
  // 12.
  EXPECT_FALSE(aside.start([&] { runs += 10; }));
  release = true;
  aside.join();
  EXPECT_TRUE(aside.start([&] { ++runs; }));
  aside.join();
  EXPECT_EQ(runs, 2);
  EXPECT_NO_THROW(aside.rethrow_failure());
}

}  // namespace
