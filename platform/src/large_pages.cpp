/*
 * Hands out memory blocks: sizes that maps_large accepts get an anonymous private mapping, trimmed
 * to start on a kLargePageBytes boundary and advised for huge pages; other sizes come from aligned
 * operator new. deallocate_large must get the same bytes and align, so it takes the same path and
 * unmaps the same rounded length.
 */
#include "vmn/platform/large_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace vmn::platform {

namespace {

// Rounds up to whole large pages, so kLargePageBytes + 1 bytes becomes 2 * kLargePageBytes.
std::size_t mapped_length(std::size_t bytes) {
  return (bytes + kLargePageBytes - 1) / kLargePageBytes * kLargePageBytes;
}

}  // namespace

void* allocate_large(std::size_t bytes, std::size_t align) {
  if (!maps_large(bytes)) return ::operator new(bytes, std::align_val_t{align});
  if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kLargePageBytes) throw std::bad_alloc();
  const std::size_t length = mapped_length(bytes);
  // Mapped a large page longer, then trimmed at both ends to the aligned
  // part: mmap itself only aligns to a small page.
  void* p = ::mmap(nullptr, length + kLargePageBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto raw = reinterpret_cast<std::uintptr_t>(p);
  // Rounds up to the next boundary; the mask needs kLargePageBytes to be a power of two.
  const std::uintptr_t base = (raw + kLargePageBytes - 1) & ~(std::uintptr_t{kLargePageBytes} - 1);
  if (base > raw) ::munmap(p, base - raw);
  if (raw + kLargePageBytes > base)
    ::munmap(reinterpret_cast<void*>(base + length), raw + kLargePageBytes - base);
  ::madvise(reinterpret_cast<void*>(base), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(base);
}

void deallocate_large(void* p, std::size_t bytes, std::size_t align) noexcept {
  if (p == nullptr) return;
  if (!maps_large(bytes)) {
    ::operator delete(p, bytes, std::align_val_t{align});
    return;
  }
  ::munmap(p, mapped_length(bytes));
}

}  // namespace vmn::platform
