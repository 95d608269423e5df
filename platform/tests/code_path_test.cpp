#include "vmn/platform/code_path.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

VMN_DELETE_PATH [[gnu::noinline]] int tagged(int x) { return x * 3 + 1; }
[[gnu::noinline]] int untagged(int x) { return x * 5 + 2; }

// The prefetch asks for the bounds the linker names; a toolchain that drops
// the section or its bounds would leave the tagged code to be fetched line
// by line again, with nothing else to show for it.
TEST(CodePath, TheLinkerBoundsTheTaggedCode) {
  const auto at = [](auto* f) { return reinterpret_cast<std::uintptr_t>(f); };
  const auto start = reinterpret_cast<std::uintptr_t>(__start_vmn_delete_path);
  const auto stop = reinterpret_cast<std::uintptr_t>(__stop_vmn_delete_path);
  ASSERT_NE(start, 0u);
  EXPECT_LE(start, at(&tagged));
  EXPECT_LT(at(&tagged), stop);
  EXPECT_TRUE(at(&untagged) < start || at(&untagged) >= stop);
  vmn::platform::prefetch_delete_path();
  EXPECT_EQ(tagged(2) + untagged(1), 14);
}

}  // namespace
