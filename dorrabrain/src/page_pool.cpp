// Recycled page-image buffers. Page images are shared_ptrs with their
// control block in the same allocation; the pool keeps freed blocks of that
// one size so that rewriting a page does not go through malloc each time.
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "vmn/store/pager.hpp"

namespace vmn::store {

namespace {

class BlockPool {
 public:
  static constexpr std::size_t kMaxKept = 512;

  void* take(std::size_t size) {
    {
      std::lock_guard lock(mu_);
      if (size == size_ && !free_.empty()) {
        void* p = free_.back();
        free_.pop_back();
        return p;
      }
    }
    void* p = std::malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
  }

  void give(void* p, std::size_t size) {
    {
      std::lock_guard lock(mu_);
      if (size_ == 0) size_ = size;
      if (size == size_ && free_.size() < kMaxKept) {
        free_.push_back(p);
        return;
      }
    }
    std::free(p);
  }

 private:
  std::mutex mu_;
  std::size_t size_ = 0;  // the one block size kept
  std::vector<void*> free_;
};

// Never destroyed: page images may be released during static destruction.
BlockPool& pool() {
  static BlockPool* p = new BlockPool;
  return *p;
}

template <class T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(pool().take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { pool().give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PoolAllocator<U>&) const { return true; }
};

}  // namespace

std::shared_ptr<PageData> new_page_image() {
  return std::allocate_shared_for_overwrite<PageData>(PoolAllocator<PageData>());
}

}  // namespace vmn::store
