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
      if (size_ == 0) size_ = size;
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

  // 0 until the first block is taken.
  std::size_t block_size() {
    std::lock_guard lock(mu_);
    return size_;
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

// The stock the calling thread takes its images from first, if any.
thread_local std::vector<void*>* t_stock = nullptr;
thread_local std::size_t t_stock_size = 0;

template <class T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) {}
  T* allocate(std::size_t n) {
    const std::size_t size = n * sizeof(T);
    if (t_stock != nullptr && !t_stock->empty() && size == t_stock_size) {
      void* p = t_stock->back();
      t_stock->pop_back();
      return static_cast<T*>(p);
    }
    return static_cast<T*>(pool().take(size));
  }
  void deallocate(T* p, std::size_t n) { pool().give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PoolAllocator<U>&) const { return true; }
};

}  // namespace

std::shared_ptr<PageData> new_page_image() {
  return std::allocate_shared_for_overwrite<PageData>(PoolAllocator<PageData>());
}

PageImageStock::PageImageStock(std::size_t n) {
  if (n == 0) return;
  // The block size is learnt from the first image made.
  if (pool().block_size() == 0) (void)new_page_image();
  size_ = pool().block_size();
  // A stock is a help, not a need: memory running out ends it where it is.
  try {
    blocks_.reserve(n);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    void* p = std::malloc(size_);
    if (!p) break;
    blocks_.push_back(p);
  }
}

PageImageStock::~PageImageStock() {
  for (void* p : blocks_) std::free(p);
}

PageImageStock::Use::Use(PageImageStock& stock) {
  t_stock = &stock.blocks_;
  t_stock_size = stock.size_;
}

PageImageStock::Use::~Use() { t_stock = nullptr; }

}  // namespace vmn::store
