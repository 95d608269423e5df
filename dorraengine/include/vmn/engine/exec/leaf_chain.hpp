// What the last full scan of one table tree found along its leaf chain, so
// that the next full scan a DELETE makes (it must read the whole table, for
// its errors alone) reads again only what may have changed.
//
// A leaf whose image the page cache has not replaced or dropped since (the
// pager's change record says so) and whose records all passed the
// whole-record check can neither fail a read nor fail a record: its visit
// is only counted, and it is opened only when it holds a wanted key, which
// the keys kept per leaf tell without a walk. A leaf holding records on
// overflow pages is sound here too once they were read and checked, as long
// as the change record names none of its chain's pages either, but for a
// record a writer replaced with one it vouched for, whose new chain the memo
// learns from the cache; skipping it counts those pages as read, as the
// full scan reads them. Kept only for a
// chain whose keys ascend strictly from cell to cell and leaf to leaf, as a
// sound tree's do, so that the leaf holding a key is the one a binary
// search finds.
//
// Thread-safety: the connection's, whose mutex guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vmn/engine/index/mapped_allocator.hpp"
#include "vmn/store/pager.hpp"

namespace vmn::engine {

// The memo's arrays, mapped from the kernel once large. A full scan lays
// the memo out while it makes the rows it hands over; arrays grown from the
// heap during it land above the rows' memory and pin all of it once the
// rows are freed (a million-row SELECT * left 186 MB resident). Reserved
// before the walk (ChainRecorder), they cost only the pages written.
template <class T>
using ChainArray = std::vector<T, MappedAllocator<T>>;

// The page reads a full scan counts for each leaf of the chain, summed
// over any run of leaves in O(log n): a DELETE changes a leaf or two of
// thousands, and sums kept ready for every prefix were laid out again from
// the changed leaf to the chain's end by each one.
class ReadCounts {
 public:
  size_t size() const { return own_.size(); }
  // The counts of leaves 0..i-1.
  uint64_t before(size_t i) const {
    uint64_t sum = 0;
    for (; i > 0; i &= i - 1) sum += tree_[i - 1];
    return sum;
  }
  void set(size_t i, uint64_t count) {
    const uint64_t old = own_[i];
    own_[i] = count;
    for (size_t j = i + 1; j <= tree_.size(); j += low_bit(j)) tree_[j - 1] += count - old;
  }
  // A leaf more at the chain's end.
  void push(uint64_t count) {
    const size_t j = own_.size() + 1;
    own_.push_back(count);
    tree_.push_back(count + before(j - 1) - before(j - low_bit(j)));
  }
  // Leaves from `from` on replaced, the chain now n long, leaf i counting
  // count(i). One pass over them: a leaf split in the middle of the chain
  // shifts every leaf after it, and pushing each anew summed its prefix
  // twice, 2,000 leaves of the memo's DELETE O(n log n) times over.
  template <class Count>
  void replace_tail(size_t from, size_t n, Count&& count) {
    from = std::min({from, n, own_.size()});
    own_.resize(n);
    tree_.resize(n);
    for (size_t i = from; i < n; ++i) tree_[i] = own_[i] = count(i);
    // Each sum adds itself into the next one covering it, once complete.
    // The kept sums whose next lies past `from` are those before(from)
    // adds up; the others were added already and are unchanged.
    auto carry = [&](size_t j) {
      if (const size_t up = j + low_bit(j); up <= n) tree_[up - 1] += tree_[j - 1];
    };
    for (size_t j = from; j > 0; j &= j - 1) carry(j);
    for (size_t j = from + 1; j <= n; ++j) carry(j);
  }
  // The first n leaves kept: a sum covers no leaf past its own.
  void truncate(size_t n) {
    if (n >= own_.size()) return;
    own_.resize(n);
    tree_.resize(n);
  }
  void clear() { truncate(0); }
  void reserve(size_t n) {
    own_.reserve(n);
    tree_.reserve(n);
  }

 private:
  static size_t low_bit(size_t j) { return j & (~j + 1); }
  ChainArray<uint64_t> own_;
  // Fenwick sums: tree_[j - 1] sums the leaves (j - low_bit(j), j].
  ChainArray<uint64_t> tree_;
};

struct LeafChain {
  struct Leaf {
    uint32_t page = 0;
    // Every record passed the whole-record check (the walk marked the
    // image, found it marked, or checked every record and read every
    // overflow chain of it). A changed leaf is not sound until the walk
    // reads it again.
    bool sound = false;
    bool empty = true;
    // A place left by a leaf the chain lost (emptied, merged): no page, no
    // keys, nothing read; dropped when the memo is next laid out anew.
    bool gone = false;
    // Overflow pages the full scan reads for this leaf's records; kept for
    // a sound leaf only. Its pages are spill[spill_at, spill_at + spilled).
    uint32_t spilled = 0;
    uint32_t spill_at = 0;
    int64_t lo = 0, hi = 0;  // smallest and largest key, when not empty
  };
  static_assert(sizeof(Leaf) == 32);  // one per leaf of the table
  // What the page map holds for a page (at[page]): 0 for none, else the
  // position of its leaf plus one, with kChainPage set for an overflow
  // page of that leaf.
  static constexpr uint32_t kChainPage = 0x80000000u;

  bool valid = false;
  // Writes since `mark` that the memo is to follow only at the next
  // DELETE's walk (exec::catch_up).
  bool behind = false;
  // Writes the memo followed since it was last laid out anew from a leaf
  // on (exec::catch_up), which pay for laying it out again.
  uint64_t writes_since_layout = 0;
  uint64_t mark = 0;   // the pager's change mark when the walk began
  uint32_t first = 0;  // the first leaf, as the descent from the root found it
  // The pages that descent read, the root first and `first` last, while
  // no change since has named one of them; else empty.
  std::vector<uint32_t> first_path;
  uint32_t max_page = 0;
  ChainArray<Leaf> leaves;
  size_t gone = 0;  // leaves that are places left (Leaf::gone)
  // reach[i]: the largest key on leaves 0..i (INT64_MIN before any key).
  ChainArray<int64_t> reach;
  // The page reads a full scan counts for each leaf, with its overflow
  // pages (none for a place left).
  ReadCounts reads;
  ChainArray<uint32_t> at;       // page -> as above
  ChainArray<uint32_t> spill;    // the overflow pages of sound leaves
  size_t spill_check = 0;        // exec::catch_up's next look at spill's size
  ChainArray<uint32_t> unsound;  // positions of the leaves not sound, ascending
  ChainArray<uint8_t> state;     // the walk's scratch, all zero between walks

  void clear() {
    valid = false;
    behind = false;
    writes_since_layout = 0;
    first_path.clear();
    max_page = 0;
    leaves.clear();
    reach.clear();
    reads.clear();
    unsound.clear();
    state.clear();
    gone = 0;
    at.clear();
    spill.clear();
    spill_check = 0;
  }
};

}  // namespace vmn::engine
