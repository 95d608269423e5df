#include "vmn/platform/code_path.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

VMN_DELETE_PATH [[gnu::noinline]] int on_delete_path(int x) { return x * 3 + 1; }
VMN_REBALANCE_PATH [[gnu::noinline]] int on_rebalance_path(int x) { return x * 7 + 3; }
[[gnu::noinline]] int untagged(int x) { return x * 5 + 2; }

// The prefetches ask for the bounds the linker names; a toolchain that
// dropped a section or its bounds would leave the tagged code to be
// fetched line by line again, with nothing else to show for it.
TEST(CodePath, TheLinkerBoundsEachSectionsTaggedCode) {
  const auto at = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
  struct Case {
    const char* name;
    const void* fn;
    const char* start;
    const char* stop;
  };
  for (const Case& c : {Case{"delete", reinterpret_cast<const void*>(&on_delete_path), __start_vmn_delete_path,
                             __stop_vmn_delete_path},
                        Case{"rebalance", reinterpret_cast<const void*>(&on_rebalance_path),
                             __start_vmn_rebalance_path, __stop_vmn_rebalance_path}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(at(c.start), 0u);
    EXPECT_LE(at(c.start), at(c.fn));
    EXPECT_LT(at(c.fn), at(c.stop));
    const auto other = at(reinterpret_cast<const void*>(&untagged));
    EXPECT_TRUE(other < at(c.start) || other >= at(c.stop));
  }
  vmn::platform::prefetch_delete_path();
  vmn::platform::prefetch_rebalance_path();
  EXPECT_EQ(on_delete_path(2) + on_rebalance_path(1) + untagged(1), 24);
}

}  // namespace
