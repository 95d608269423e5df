#include "btree/chain_reader.hpp"

#include "vmn/store/btree/page.hpp"

namespace vmn::store {

ChainReader::ChainReader(Pager& pager, std::uint32_t root, std::int64_t from_key, std::int64_t last_key,
                         std::uint64_t most)
    : pager_(pager) {
  if (!thread_.start([this, root, from_key, last_key, most] { run(root, from_key, last_key, most); })) done_ = true;
}

ChainReader::~ChainReader() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  thread_.join();
  // Memory that ran out on the reader only cut its reading short.
  try {
    thread_.rethrow_failure();
  } catch (...) {
  }
}

void ChainReader::run(std::uint32_t root, std::int64_t from_key, std::int64_t last_key, std::uint64_t most) {
  struct Done {
    ChainReader& r;
    ~Done() {
      {
        std::lock_guard lock(r.mu_);
        r.done_ = true;
      }
      r.cv_.notify_all();
    }
  } done{*this};
  // Anything unexpected ends the reading: the walk reads what is left, and
  // meets whatever is wrong there itself.
  std::uint32_t p = root;
  for (int depth = 0;; ++depth) {
    if (depth == 32) return;
    auto peeked = pager_.peek_page_marked(p);
    if (!peeked) return;
    const page::Image image = bytes_of(peeked->image);
    auto type = page::page_type(image);
    if (!type) return;
    if (*type == page::PageType::Leaf) break;
    auto step = page::interior_child_for(image, from_key);
    if (!step) return;
    p = step->child;
  }
  {
    std::lock_guard lock(mu_);
    first_ = p;
  }
  cv_.notify_one();
  // Runs of leaves in file order come in one system call.
  Pager::ReadAhead ahead;
  for (std::uint64_t n = 0; p != 0 && n < most; ++n) {
    auto peeked = pager_.peek_page_marked(p, &ahead);
    if (!peeked) return;
    const page::Image image = bytes_of(peeked->image);
    auto type = page::page_type(image);
    if (!type || *type != page::PageType::Leaf) return;
    std::uint32_t next = page::right_pointer(image);
    if (const std::size_t cells = page::cell_count_and_content_start(image).cell_count; cells > 0) {
      auto last = page::leaf_key(image, cells - 1);
      if (!last) return;
      if (*last >= last_key) next = 0;
    }
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      ready_.emplace_back(p, std::move(*peeked));
    }
    cv_.notify_one();
    p = next;
  }
}

std::optional<PageRef> ChainReader::take(std::uint32_t p) {
  std::unique_lock lock(mu_);
  if (!reached_) {
    // A few interior pages down, the reader knows its first leaf before
    // the walk has read one.
    cv_.wait(lock, [this] { return first_ != 0 || done_; });
    if (p != first_) return std::nullopt;
    reached_ = true;
  }
  for (;;) {
    cv_.wait(lock, [this] { return done_ || !ready_.empty(); });
    if (ready_.empty()) return std::nullopt;
    auto [page_no, peeked] = std::move(ready_.front());
    ready_.pop_front();
    if (page_no == p) {
      lock.unlock();
      return pager_.take_peeked(p, peeked);
    }
  }
}

}  // namespace vmn::store
