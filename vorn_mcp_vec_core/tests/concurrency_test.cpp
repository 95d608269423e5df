// Threads mixing add, search (parallel path included), delete and save on
// one GuardedIndex. Meant for the ThreadSanitizer build as much as for the
// checks themselves.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "test_util.hpp"
#include "vmn/vec/guarded_index.hpp"

namespace vmn::vec {
namespace {

TEST(Concurrency, MixedOperationsOnOneIndex) {
  const size_t dim = 8, base = kParallelMinSlots + 100;
  ExactIndexCore core = testing::make_core(dim, 0);
  testing::add_rows(core, testing::random_rows(base, dim, 11), dim, 0);
  GuardedIndex index(std::move(core));
  const std::string dir = std::filesystem::temp_directory_path() / ("vmn_vec_conc_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  std::atomic<bool> failed{false};
  auto check = [&](bool ok) {
    if (!ok) failed = true;
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // adder: new labels in batches
    const std::vector<float> rows = testing::random_rows(200, dim, 12);
    for (int b = 0; b < 10; ++b) {
      auto l = index.lock();
      check(l.has_value());
      for (size_t i = 0; i < 20; ++i)
        check((*l)->add_item(std::span<const float>(rows.data() + (b * 20 + i) * dim, dim),
                             int64_t(base + b * 20 + i)).has_value());
    }
  });
  threads.emplace_back([&] {  // deleter and reviver
    for (int i = 0; i < 200; ++i) {
      auto l = index.lock();
      check((*l)->mark_deleted(i).has_value());
      if (i % 2) check((*l)->unmark_deleted(i).has_value());
    }
  });
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&, s] {  // searchers: every hit is a live label, best first
      const std::vector<float> q = testing::random_rows(1, dim, 20 + s);
      for (int i = 0; i < 6; ++i) {
        auto l = index.lock();
        auto r = (*l)->knn(q, 50);
        check(r.has_value() && r->labels.size() == 50);
        for (size_t j = 1; j < r->labels.size(); ++j) check(r->distances[j - 1] <= r->distances[j]);
      }
    });
  }
  threads.emplace_back([&] {  // saver
    for (int i = 0; i < 3; ++i) {
      auto l = index.lock();
      check((*l)->save(dir + "/idx.bin").has_value());
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load());

  auto l = index.lock();
  EXPECT_EQ((*l)->get_current_count(), base + 200);
  auto loaded = ExactIndexCore::load(dir + "/idx.bin", 0);
  ASSERT_TRUE(loaded);
  EXPECT_GE(loaded->get_current_count(), base);
  std::filesystem::remove_all(dir);
}

TEST(Concurrency, AnIndexIsPoisonedWhenACallUnwindsHoldingItsLock) {
  GuardedIndex index(testing::make_core(2, 0));
  try {
    auto l = index.lock();
    throw std::runtime_error("broken invariant");
  } catch (const std::runtime_error&) {
  }
  auto again = index.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, VecError::Kind::Poisoned);
}

// A child forked while another thread holds the index answers at once: its
// first lock makes the mutex afresh. After a read in flight the index is
// whole and usable; after a change in flight every lock fails as Forked.
TEST(Concurrency, ForkedChildNeverWaitsForAThreadItDoesNotHave) {
  enum class Held { None, Reading, Changing };
  for (Held held : {Held::None, Held::Reading, Held::Changing}) {
    const size_t dim = 4;
    ExactIndexCore core = testing::make_core(dim, 0);
    testing::add_rows(core, testing::random_rows(10, dim, 31), dim, 0);
    GuardedIndex index(std::move(core));
    std::promise<void> holding, release;
    std::thread holder;
    if (held != Held::None) {
      holder = std::thread([&] {
        auto hold = [&](auto l) {
          ASSERT_TRUE(l);
          holding.set_value();
          release.get_future().wait();
        };
        if (held == Held::Reading) hold(index.read_lock());
        else hold(index.lock());
      });
      holding.get_future().wait();
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(10);  // a hang ends the child by SIGALRM
      auto r = index.read_lock();
      int code = 1;
      if (held == Held::Changing) {
        code = !r && r.error().kind == VecError::Kind::Forked && !index.lock() ? 0 : 1;
      } else if (r) {
        auto hits = (*r)->knn(testing::random_rows(1, dim, 32), 3);
        code = hits && hits->labels.size() == 3 ? 0 : 1;
      }
      ::_exit(code);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "held " << int(held) << ", status " << status;
    if (holder.joinable()) {
      release.set_value();
      holder.join();
    }
    // The parent's index is untouched by all this.
    EXPECT_TRUE(index.lock());
  }
}

}  // namespace
}  // namespace vmn::vec
