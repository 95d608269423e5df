// Where a walk along a tree's leaf chain goes next, as the tree's cached
// interior pages list its leaves: for prefetching alone. A walk along the
// chain learns each leaf from the one before it, so the misses of the next
// leaf's cache slot, share count and header queue up behind each other; a
// walk that knows the leaves some steps ahead asks for them early instead.
//
// The hints are never taken for the chain: the walk still follows each
// leaf's link, and stops hinting at the first leaf that is not the one
// hinted. Interior pages are taken from the cache only, uncounted and
// untouched, so hinting changes no count, no eviction order and no result.
//
// Thread-safety: as the walk's own (the caller holds the store).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vmn/store/pager.hpp"

namespace vmn::store {

class LeafHints {
 public:
  // From the leftmost leaf under `root`, or with `key` from the leaf a
  // descent of `key` lands on.
  LeafHints(Pager& pager, std::uint32_t root, std::optional<std::int64_t> key = std::nullopt);
  // The leaf after the last one given (the leftmost one at first), or 0
  // once the hints ran out: an interior page not cached, not parsing, or
  // deeper than the leftmost leaf.
  std::uint32_t next();

 private:
  bool push(std::uint32_t page_no);
  Pager& pager_;
  struct Level {
    PageRef image;  // held, so that a page the cache lets go still reads
    std::size_t children = 0;  // its cells and the right pointer
    std::size_t at = 0;  // the next child to give or descend into
  };
  std::vector<Level> levels_;  // root first; the last one's children are leaves
  std::size_t leaf_parent_depth_ = 0;
};

// The prefetching of a walk along the leaf chain from `start`, from hints
// taken kFar leaves ahead: at each leaf the walk reaches (arrive), the cache
// slot of the leaf kFar on and the image and share count of the leaf kNear
// on are asked for, and the cells of the leaf before that one when it holds
// a few large records (its image came the step before; a walk over
// documents waited on each cell's first line, anywhere in its page). Hints
// stop for good once a leaf is not the one hinted.
class LeafPrefetch {
 public:
  LeafPrefetch(Pager& pager, std::uint32_t root, std::uint32_t start,
               std::optional<std::int64_t> key = std::nullopt);
  void arrive(std::uint32_t page_no);

 private:
  static constexpr std::size_t kNear = 3;
  static constexpr std::size_t kFar = 8;
  void fill();
  void stop() { count_ = 0; }
  Pager& pager_;
  LeafHints hints_;
  std::array<std::uint32_t, 16> ring_{};
  std::size_t head_ = 0, count_ = 0;
  bool more_ = true;
};

}  // namespace vmn::store
