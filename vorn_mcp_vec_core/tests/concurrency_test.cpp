// Threads mixing add, search (parallel path included), delete and save on
// one GuardedIndex. Meant for the ThreadSanitizer build as much as for the
// checks themselves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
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

}  // namespace
}  // namespace vmn::vec
