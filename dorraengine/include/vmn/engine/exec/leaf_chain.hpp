// What the last full scan of one table tree found along its leaf chain, so
// that the next full scan a DELETE makes (it must read the whole table, for
// its errors alone) reads again only what may have changed.
//
// A leaf whose image the page cache has not replaced or dropped since (the
// pager's change record says so) and whose records all passed the
// whole-record check can neither fail a read nor fail a record: its visit
// is only counted, and it is opened only when it holds a wanted key, which
// the keys kept per leaf tell without a walk. Kept only for a chain whose
// keys ascend strictly from cell to cell and leaf to leaf, as a sound tree's
// do, so that the leaf holding a key is the one a binary search finds.
//
// Thread-safety: the connection's, whose mutex guards it.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "vmn/store/pager.hpp"

namespace vmn::engine {

struct LeafChain {
  struct Leaf {
    uint32_t page = 0;
    // Every record passed the whole-record check, none spills to overflow
    // pages (the walk marked the image, or found it marked). A changed
    // leaf is not sound until the walk reads it again.
    bool sound = false;
    // Named by the change record when a walk looked there, its keys then
    // taken again from the cache's image; that walk reads it in full.
    bool changed = false;
    bool empty = true;
    int64_t lo = 0, hi = 0;  // smallest and largest key, when not empty
  };
  bool valid = false;
  uint64_t mark = 0;   // the pager's change mark when the walk began
  uint32_t first = 0;  // the first leaf, as the descent from the root found it
  uint32_t max_page = 0;
  std::vector<Leaf> leaves;
  // reach[i]: the largest key on leaves 0..i (INT64_MIN before any key).
  std::vector<int64_t> reach;
  std::unordered_map<uint32_t, uint32_t> position;  // page -> index in leaves
  std::vector<uint32_t> unsound;  // positions of the leaves not sound

  void clear() {
    valid = false;
    max_page = 0;
    unsound.clear();
    leaves.clear();
    reach.clear();
    position.clear();
  }
};

}  // namespace vmn::engine
