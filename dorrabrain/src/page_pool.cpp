// Recycled page-image buffers. Page images are shared_ptrs with their
// control block in the same allocation; the pool keeps freed blocks of that
// one size so that rewriting a page does not go through malloc each time.
// It also carves blocks out of memory given to it (give_to_page_images).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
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
      if (size == size_ && !given_free_.empty()) {
        void* p = given_free_.back();
        given_free_.pop_back();
        ++region_of(p)->used;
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
      if (Region* r = region_of(p)) {
        // Never full: the list had room for every block of the region.
        given_free_.push_back(p);
        --r->used;
        return;
      }
      if (size == size_ && free_.size() < kMaxKept) {
        free_.push_back(p);
        return;
      }
    }
    std::free(p);
  }

  // Carves `length` bytes at `base` (of a mapping of `mapped` bytes) into
  // blocks; false (and nothing kept) if they make none or memory runs out.
  bool add_region(void* base, std::size_t mapped, std::size_t length) {
    std::lock_guard lock(mu_);
    if (size_ == 0) return false;
    const std::size_t blocks = length / size_;
    if (blocks == 0) return false;
    try {
      given_free_.reserve(given_free_.size() + blocks);
      regions_.reserve(regions_.size() + 1);
    } catch (const std::bad_alloc&) {
      return false;
    }
    auto* bytes = static_cast<std::uint8_t*>(base);
    // Taken from the back: the lowest addresses first, in the order they
    // were written.
    for (std::size_t i = blocks; i-- > 0;) given_free_.push_back(bytes + i * size_);
    regions_.push_back(Region{bytes, bytes + blocks * size_, mapped, 0});
    return true;
  }

  // Unmaps the regions none of whose blocks is in use.
  void trim() {
    std::vector<Region> idle;
    {
      std::lock_guard lock(mu_);
      auto busy = std::partition(regions_.begin(), regions_.end(), [](const Region& r) { return r.used != 0; });
      if (busy == regions_.end()) return;
      idle.assign(busy, regions_.end());
      regions_.erase(busy, regions_.end());
      std::erase_if(given_free_, [&](void* p) {
        auto* b = static_cast<std::uint8_t*>(p);
        return std::any_of(idle.begin(), idle.end(), [b](const Region& r) { return b >= r.begin && b < r.end; });
      });
    }
    for (const Region& r : idle) ::munmap(r.begin, r.mapped);
  }

  GivenPageMemory given() {
    std::lock_guard lock(mu_);
    GivenPageMemory g;
    g.free = given_free_.size();
    for (const Region& r : regions_) g.used += r.used;
    return g;
  }

  // 0 until the first block is taken.
  std::size_t block_size() {
    std::lock_guard lock(mu_);
    return size_;
  }

 private:
  struct Region {
    std::uint8_t* begin;
    std::uint8_t* end;  // past its last block
    std::size_t mapped;
    std::size_t used;  // blocks taken and not given back
  };

  // Few regions live at once (one per store opened with a large sidecar).
  Region* region_of(void* p) {
    auto* b = static_cast<std::uint8_t*>(p);
    for (Region& r : regions_)
      if (b >= r.begin && b < r.end) return &r;
    return nullptr;
  }

  std::mutex mu_;
  std::size_t size_ = 0;  // the one block size kept
  std::vector<void*> free_;
  std::vector<Region> regions_;
  std::vector<void*> given_free_;  // free blocks of the regions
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

PageMemory PageMemory::map(std::size_t length) {
  PageMemory m;
  if (length == 0) return m;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t mapped = (length + page - 1) / page * page;
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return m;
  m.base_ = base;
  m.mapped_ = mapped;
  m.size_ = length;
  return m;
}

PageMemory::~PageMemory() {
  if (base_ != nullptr) ::munmap(base_, mapped_);
}

PageMemory::PageMemory(PageMemory&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      size_(std::exchange(other.size_, 0)) {}

PageMemory& PageMemory::operator=(PageMemory&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) ::munmap(base_, mapped_);
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void give_to_page_images(PageMemory memory) {
  if (!memory) return;
  // The block size is learnt from the first image made.
  if (pool().block_size() == 0) (void)new_page_image();
  // Lent back before any image is made in it: a page the system takes
  // meanwhile comes back zeroed at its next write, and a write after this
  // call keeps its page (one before it could be lost).
  (void)::madvise(memory.base_, memory.mapped_, MADV_FREE);
  if (!pool().add_region(memory.base_, memory.mapped_, memory.mapped_)) return;
  memory.base_ = nullptr;  // the pool unmaps it
}

void trim_page_memory() { pool().trim(); }

GivenPageMemory given_page_memory() { return pool().given(); }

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
