// Huge-page backed slot arrays (see table_memory.hpp).
#include "vmn/engine/table_memory.hpp"

#include <sys/mman.h>

#include <algorithm>

namespace vmn::engine {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t heap_align(size_t align) { return std::max(align, alignof(std::max_align_t)); }

}  // namespace

void* table_memory_allocate(size_t bytes, size_t align) {
  if (bytes < kHugePage) return ::operator new(bytes, std::align_val_t{heap_align(align)});
  const size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = ::operator new(whole, std::align_val_t{kHugePage});
  // Only advice: where the kernel declines, the array keeps small pages.
  ::madvise(p, whole, MADV_HUGEPAGE);
  return p;
}

void table_memory_free(void* p, size_t bytes, size_t align) noexcept {
  if (p == nullptr) return;
  if (bytes < kHugePage) {
    ::operator delete(p, std::align_val_t{heap_align(align)});
  } else {
    ::operator delete(p, std::align_val_t{kHugePage});
  }
}

}  // namespace vmn::engine
