// Memory for large tables: every byte asked for is there and writable,
// aligned as asked (and to a large page once it has a mapping of its own),
// and a container grown across the threshold keeps its elements.
#include "vmn/platform/large_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace vmn::platform {
namespace {

TEST(LargePages, EveryByteOfEachSizeIsWritableAndAligned) {
  struct Case {
    std::size_t bytes;
    std::size_t align;
  };
  const Case cases[] = {
      {1, 1},
      {4096, 64},
      {kLargePageBytes - 1, 64},  // the last size from operator new
      {kLargePageBytes, 64},
      {kLargePageBytes + 1, 8},  // a second large page, one byte of it used
      {3 * kLargePageBytes + 12345, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto* p = static_cast<unsigned char*>(allocate_large(c.bytes, c.align));
    ASSERT_NE(p, nullptr);
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    EXPECT_EQ(at % c.align, 0u);
    if (maps_large(c.bytes)) EXPECT_EQ(at % kLargePageBytes, 0u);
    std::memset(p, 0xA5, c.bytes);
    EXPECT_EQ(p[0], 0xA5);
    EXPECT_EQ(p[c.bytes - 1], 0xA5);
    deallocate_large(p, c.bytes, c.align);
  }
}

TEST(LargePages, ContainerGrownAcrossTheThresholdKeepsItsElements) {
  std::vector<std::uint64_t, LargePageAllocator<std::uint64_t>> v;
  const std::size_t n = 3 * kLargePageBytes / sizeof(std::uint64_t);
  for (std::size_t i = 0; i < n; ++i) v.push_back(i * 0x9E3779B97F4A7C15ull);
  for (std::size_t i = 0; i < n; i += 4099) ASSERT_EQ(v[i], i * 0x9E3779B97F4A7C15ull);
  EXPECT_EQ(v.back(), (n - 1) * 0x9E3779B97F4A7C15ull);
  auto copy = v;
  v.clear();
  v.shrink_to_fit();
  EXPECT_EQ(copy[n / 2], (n / 2) * 0x9E3779B97F4A7C15ull);
}

#if !VMN_MAPS_LARGE
// Under AddressSanitizer a table's memory is an allocation the sanitizer
// watches, so a write one byte past its end is reported.
TEST(LargePagesDeathTest, WritePastALargeTableIsReportedUnderAddressSanitizer) {
  const std::size_t bytes = kLargePageBytes + 100;
  EXPECT_DEATH(
      {
        auto* p = static_cast<volatile char*>(allocate_large(bytes, 64));
        p[bytes] = 1;
      },
      "heap-buffer-overflow");
}
#endif

}  // namespace
}  // namespace vmn::platform
