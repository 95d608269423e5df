// Slot arrays for the in-memory hash tables.
//
// A table of a few hundred thousand keys spans thousands of 4 KiB pages,
// and each probe lands on a random one: besides the cache miss, nearly
// every probe missed the TLB and walked the page tables (on a virtual
// machine, the host's tables too). An array of 2 MiB or more is aligned to
// 2 MiB and offered to the kernel for huge pages, which cover it with a
// handful of TLB entries. Smaller arrays come from the heap as before.
//
// Thread-safety: plain allocation, as operator new.
#pragma once

#include <cstddef>
#include <new>

namespace vmn::engine {

void* table_memory_allocate(size_t bytes, size_t align);
// `bytes` and `align` as allocated.
void table_memory_free(void* p, size_t bytes, size_t align) noexcept;

template <class T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(table_memory_allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { table_memory_free(p, n * sizeof(T), alignof(T)); }
  template <class U>
  bool operator==(const TableAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vmn::engine
