// An allocator for the index tables' large arrays (slots and entries):
// blocks of 256 KiB and more are mapped from the kernel on their own and
// given back whole when freed, smaller ones come from the heap.
//
// A table that grows by doubling frees the array it outgrew. From the heap,
// that array stays a hole in the process's memory that later allocations
// fill only in part: building a million-key UNIQUE-key map that way left
// some 20 MB resident beyond what the built indexes held.
//
// Thread-safety: stateless; as safe as mmap and operator new.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace vmn::engine {

template <class T>
struct MappedAllocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  static constexpr size_t kMapFrom = size_t{256} << 10;

  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) {
      ::operator delete(p, bytes);
    } else {
      ::munmap(p, bytes);
    }
  }

  friend bool operator==(const MappedAllocator&, const MappedAllocator&) { return true; }
};

}  // namespace vmn::engine
