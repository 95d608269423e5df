// The leaves of a table's chain, from its first leaf to its last, as a
// column-index lookup found them in the page cache, every one a leaf marked
// sound (every record passed the whole-record check, read whole along its
// overflow chain where it spills), so that a later lookup that wants no more
// rows may leave the rest of its walk unread: along them it could not fail,
// and the only reads it would have counted are those of the chains of the
// spilled records it would have looked up, which the run knows.
//
// Good only while the cache holds the very images looked at, or ones looked
// at again since that are still marked and lead on to the same leaves; the
// pager's change record names the images it replaced or dropped (a
// read-only pager keeps no record, so there a run is never good).
//
// Thread-safety: the connection's, whose mutex guards it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vmn/engine/index/mapped_allocator.hpp"

namespace vmn::engine {

struct SoundRun {
  bool valid = false;
  // The pager's change mark up to which the record was read.
  uint64_t mark = 0;
  // The leaves of the chain in order (a leaf's place is its position),
  // and for each page number its place plus one (0: not a leaf of the
  // run): a full scan charts tens of thousands of leaves, and node maps of
  // them cost it megabytes and a node per leaf.
  // Mapped once large, as DELETE's memo's arrays (leaf_chain.hpp): a full
  // scan charts the run while it makes the rows it hands over.
  template <class T>
  using Array = std::vector<T, MappedAllocator<T>>;
  Array<uint32_t> leaves;
  Array<uint32_t> place_of;
  uint32_t last_leaf = 0;
  // The largest key of the last leaf; none when it is empty, and then a
  // walk that gets there still has keys to look up one by one.
  std::optional<int64_t> last_key;
  // Where the last look found a leaf not cached or not marked: the next
  // look starts there, and gives up at once while it still is.
  uint32_t blocked = 0;
  // On a read-only pager, whose runs are charted anew for each statement:
  // a chain the last look found longer than this many leaves is not looked
  // along again for a walk that could reach no more of them.
  uint64_t longer_than = 0;
  // The records that spill, as (key, pages of its chain): by leaf, and all
  // of them in key order (made again from the former when it changed).
  using Spill = std::pair<int64_t, uint32_t>;
  std::unordered_map<uint32_t, std::vector<Spill>> spills_of;
  std::vector<Spill> spills;
  // The keys of `spills` as bits from `spill_base` on, where they lie close
  // enough together: a lookup tests its thousands of keys against them.
  std::vector<uint64_t> spill_bits;
  int64_t spill_base = 0;
  // The reads along the chains of the spilled records under all the keys of
  // a few lists of the column index: a lookup under a LIMIT counts those of
  // the keys its walk left, thousands of a kind's, and testing every one of
  // them took a third of the lookup. Good while the map holding the list
  // keeps its stamp (ColumnIndexMap::stamp); dropped whenever `spills` is
  // made again.
  struct ListSpills {
    uint64_t map_stamp = 0;
    const void* list = nullptr;
    uint64_t reads = 0;
  };
  static constexpr size_t kListSpillsKept = 64;
  // A whole lookup of a list this long remembers its sum for later ones.
  static constexpr size_t kListSpillsFrom = 256;
  std::vector<ListSpills> list_spills;
  // The largest key of each place's leaf, and of the leaves up to it
  // (none while they are all empty).
  Array<std::optional<int64_t>> last_of;
  Array<std::optional<int64_t>> reach;
  // The smallest key of each place's leaf (none when it is empty), for
  // the look at the interior pages, which then need not open the leaves.
  Array<std::optional<int64_t>> first_of;
  // Whether every key's descent from the root, through the cached interior
  // pages above the run's leaves, reads `depth` pages and cannot fail,
  // landing on the leaf that holds the key where one does: what a lookup
  // of a key one by one reads, past the walk's budget. Unknown until
  // looked at, and again once one of `interior` or of the leaves changed.
  enum class Descents { Unknown, Even, Uneven };
  Descents descents = Descents::Unknown;
  uint32_t depth = 0;
  std::unordered_set<uint32_t> interior;

  // Leaf `page`'s place, or none.
  std::optional<uint32_t> place(uint32_t page) const {
    if (page >= place_of.size() || place_of[page] == 0) return std::nullopt;
    return place_of[page] - 1;
  }
  // The leaf after place `at` (0 after the last).
  uint32_t next_of(uint32_t at) const { return at + 1 < leaves.size() ? leaves[at + 1] : 0; }
  // Appends `page` at the next place; false when it holds one already
  // (the chain loops).
  bool add(uint32_t page) {
    if (page >= place_of.size()) place_of.resize(std::max(size_t{page} + 1, place_of.capacity()), 0);
    if (place_of[page] != 0) return false;
    leaves.push_back(page);
    place_of[page] = static_cast<uint32_t>(leaves.size());
    return true;
  }

  void clear() {
    valid = false;
    leaves.clear();
    place_of.clear();
    last_leaf = 0;
    last_key.reset();
    spills_of.clear();
    spills.clear();
    spill_bits.clear();
    list_spills.clear();
    last_of.clear();
    reach.clear();
    first_of.clear();
    descents = Descents::Unknown;
    depth = 0;
    interior.clear();
  }
};

}  // namespace vmn::engine
