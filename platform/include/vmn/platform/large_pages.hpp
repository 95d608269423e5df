// Memory for large tables that are probed at random (the in-memory indexes'
// hash slots). A probe into a table of many megabytes lands on a different
// small page almost every time: past what the translation buffer holds,
// each probe paid a page-table walk on top of its cache miss, and the walk
// itself often missed too. A table of 2 MiB or more therefore gets a mapping
// of its own, aligned to 2 MiB and marked for large pages (a hint: the
// kernel may still back it with small ones). Smaller requests come from
// operator new, as before, and so does every request under AddressSanitizer.
//
// Thread-safe: no shared state.
#pragma once

#include <cstddef>
#include <limits>
#include <new>

namespace vmn::platform {

inline constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

// `bytes` aligned to `align` (at most 2 MiB); throws std::bad_alloc when no
// memory is left, as operator new does. Give it back with the same sizes.
void* allocate_large(std::size_t bytes, std::size_t align);
void deallocate_large(void* p, std::size_t bytes, std::size_t align) noexcept;

// Under AddressSanitizer every request comes from operator new, so that a
// probe past the end of a table is still reported: a mapping of its own,
// rounded up to whole large pages, would hide it.
#if defined(__SANITIZE_ADDRESS__)
#define VMN_MAPS_LARGE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VMN_MAPS_LARGE 0
#endif
#endif
#ifndef VMN_MAPS_LARGE
#define VMN_MAPS_LARGE 1
#endif

// Whether a request of `bytes` gets a mapping of its own.
constexpr bool maps_large(std::size_t bytes) { return VMN_MAPS_LARGE && bytes >= kLargePageBytes; }

// For containers of such tables.
template <class T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() noexcept = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_large(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { deallocate_large(p, n * sizeof(T), alignof(T)); }
  template <class U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vmn::platform
