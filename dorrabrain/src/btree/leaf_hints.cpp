/*
 * Finds, in key order, the leaves a scan will reach, using only interior pages the pager already
 * holds, and prefetches them ahead of the scan. LeafHints keeps a stack of interior levels, each
 * with its next child index. Its constructor descends to the first leaf, and next() walks on from
 * there. LeafPrefetch buffers the coming leaves in a ring. Each arrive() must name the leaf the
 * scan just reached; a page out of turn calls stop().
 */
#include "vmn/store/btree/leaf_hints.hpp"

#include "vmn/store/btree/page.hpp"

namespace vmn::store {

namespace {
constexpr std::size_t kMaxDepth = 64;
}  // namespace

LeafHints::LeafHints(Pager& pager, std::uint32_t root, std::optional<std::int64_t> key) : pager_(pager) {
  for (std::uint32_t p = root; levels_.size() < kMaxDepth;) {
    PageRef image = pager_.cached_image(p);
    if (!image) break;
    auto type = page::page_type(bytes_of(image));
    if (!type) break;
    if (*type == page::PageType::Leaf) {
      // The leaf reached: its parent gives it first.
      if (levels_.empty()) break;
      leaf_parent_depth_ = levels_.size();
      // at was set to child + 1 on the way down, so stepping it back makes the first next() return
      // this leaf itself; every leaf is then taken to lie below leaf_parent_depth_.
      --levels_.back().at;
      return;
    }
    if (!push(p)) break;
    std::size_t child = 0;
    if (key) {
      auto at = page::interior_child_index(bytes_of(image), *key);
      if (!at || *at >= levels_.back().children) break;
      child = *at;
    }
    auto next = page::interior_child(bytes_of(levels_.back().image), child);
    if (!next) break;
    p = *next;
    levels_.back().at = child + 1;  // descended into
  }
  // Any failed step leaves no levels, so next() returns 0 at once.
  levels_.clear();
}

bool LeafHints::push(std::uint32_t page_no) {
  PageRef image = pager_.cached_image(page_no);
  if (!image) return false;
  auto type = page::page_type(bytes_of(image));
  if (!type || *type != page::PageType::Interior) return false;
  // Children are read one by one as they are given: a walk of a few leaves
  // would otherwise parse a whole page of hundreds of them per level.
  const std::size_t cells = page::cell_count_and_content_start(bytes_of(image)).cell_count;
  levels_.push_back(Level{std::move(image), cells + 1, 0});
  return true;
}

std::uint32_t LeafHints::next() {
  while (!levels_.empty()) {
    Level& level = levels_.back();
    if (level.at == level.children) {
      levels_.pop_back();
      continue;
    }
    auto child_at = page::interior_child(bytes_of(level.image), level.at++);
    if (!child_at) {
      levels_.clear();
      return 0;
    }
    const std::uint32_t child = *child_at;
    // At the leaves' parent depth the child is a leaf; otherwise it is pushed and walked from its
    // child 0.
    if (levels_.size() == leaf_parent_depth_) return child;
    if (!push(child)) {
      levels_.clear();
      return 0;
    }
  }
  return 0;
}

LeafPrefetch::LeafPrefetch(Pager& pager, std::uint32_t root, std::uint32_t start, std::optional<std::int64_t> key)
    : pager_(pager), hints_(pager, root, key) {
  fill();
  // The first hinted leaf must be the page the scan starts on, or the hints follow another path.
  if (count_ == 0 || ring_[head_] != start) stop();
}

void LeafPrefetch::fill() {
  while (more_ && count_ <= kFar) {
    const std::uint32_t p = hints_.next();
    if (p == 0) {
      more_ = false;
      break;
    }
    ring_[(head_ + count_++) % ring_.size()] = p;
  }
}

void LeafPrefetch::arrive(std::uint32_t page_no) {
  if (count_ == 0) return;
  if (ring_[head_] != page_no) {
    stop();
    return;
  }
  head_ = (head_ + 1) % ring_.size();
  --count_;
  fill();
  // ahead(k) is the k-th leaf after page_no, or 0 when fewer are buffered: ahead(1) is
  // ring_[head_].
  auto ahead = [&](std::size_t k) { return k <= count_ ? ring_[(head_ + k - 1) % ring_.size()] : 0; };
  pager_.prefetch_pages(ahead(kNear), ahead(kFar), ahead(kNear - 1), page::prefetch_few_cells);
}

}  // namespace vmn::store
