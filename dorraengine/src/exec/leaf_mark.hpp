// The sound-leaf mark: when a walk of a table's leaves may mark a leaf, for
// every walk there is (full_walk.hpp, leaf_walk.hpp and their visitors).
//
// A mark on a cached leaf image (Pager::mark_page) says that every record
// on it passed the whole-record check, read whole along its overflow chain
// where it spills, and that its keys ascend strictly. Every later scan
// trusts it: it skips the checks of a marked leaf's records or passes over
// its cells, and DELETE's memo of the chain takes a marked leaf's first and
// last keys for its smallest and largest. A slip here marks an unsound
// leaf and every later scan believes it, so the rule is written once, here:
//   - a walk marks a leaf only after it saw every cell of it (page_end),
//     and only when the keys ascended from cell to cell (KeyOrder);
//   - a damaged record (the visitor's check failed) and a record not
//     checked whole (only the fields a walk wanted) leave it unmarked;
//   - a leaf whose records spill is marked with its chains (the pager then
//     watches their pages, and holds their images as long as the mark), and
//     only when the cache still holds those pages as the walk read them.
// The pager drops a mark when the image changes, unless the writer vouched
// for what it wrote (record_vouched, scan_record.hpp), and when a page of
// one of its chains changes or leaves the cache. A writer that spills a
// record it vouched for, or moves records read from a marked leaf, marks
// the leaf anew with the chains it wrote, which the pager then watches as
// it watches a walk's. A walk that passes over a marked leaf's cells counts the reads of
// its chains' pages (MarkedPage::spill_reads) as the walk through them would.
//
// Thread-safety: one per visitor; a visitor is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include <optional>
#include <vector>

#include "vmn/engine/error.hpp"
#include "vmn/store/btree/overflow.hpp"
#include "vmn/store/btree/page.hpp"
#include "vmn/store/store.hpp"

namespace vmn::engine::exec {

// What a walk's visitor knows of the leaf it is on. The walk calls page()
// as a leaf begins, page_end() when every cell of it was seen in ascending
// key order, and reads sound() after it.
class LeafMark {
 public:
  // The keys of one leaf as a walk meets them, cell by cell.
  class KeyOrder {
   public:
    void next(size_t i, int64_t key) {
      if (i > 0 && key <= last_) ascending_ = false;
      last_ = key;
    }
    // Strictly ascending: only then may the walk call page_end.
    bool ascending() const { return ascending_; }

   private:
    bool ascending_ = true;
    int64_t last_ = 0;
  };

  // A leaf begins, with the mark its image carries; true: its cells are
  // wanted (a visitor that passes over a marked leaf's cells says false).
  bool page(bool marked, vmn::store::page::Image) {
    marked_ = marked;
    sound_ = true;
    whole_ = true;
    spills_ = false;
    chains_from_.reset();
    return true;
  }

  // The walk is about to read a record of the leaf along its overflow
  // chain: the change record's mark before the first such read, for the
  // pager to learn that the chain pages it holds at page_end are the ones
  // read.
  template <class Pager>
  void reading_chain(Pager& pager) {
    if (!chains_from_) chains_from_ = pager.change_mark();
  }

  // Every cell of the leaf seen, its keys ascending: a leaf whose records
  // were all found sound is marked, with its records' chains where they
  // spill. `Pager` is the store's pager, or what stands in for it on a
  // thread that must not mark (leaf_walk.hpp).
  template <class Pager>
  void page_end(Pager& pager, uint32_t page_no, const vmn::store::PageRef& image) {
    if (!deciding()) return;
    if (!spills_) {
      pager.mark_page(page_no, image);
      return;
    }
    if (!chains_from_) return;
    std::vector<vmn::store::Pager::Chain> chains;
    if (!leaf_chains(vmn::store::bytes_of(image), chains)) return;
    pager.mark_page(page_no, image, chains, *chains_from_);
  }

  // Calls visit(cell) for each cell of leaf `image` whose record spills;
  // false when a cell does not parse.
  template <class Visit>
  static bool each_spilled_cell(vmn::store::page::Image image, Visit&& visit) {
    namespace page = vmn::store::page;
    const size_t n = page::cell_count_and_content_start(image).cell_count;
    for (size_t i = 0; i < n; ++i) {
      page::LeafCell cell;
      if (!page::leaf_cell_quick(image, i, cell)) {
        auto slow = page::leaf_cell(image, i);
        if (!slow) return false;
        cell = *slow;
      }
      if (cell.overflow && !visit(cell)) return false;
    }
    return true;
  }

  // The pages of a spilled record's chain as the read along it takes them:
  // one per 8,184 bytes.
  static uint64_t chain_length(const vmn::store::page::LeafCell& cell) {
    return vmn::store::overflow::chain_pages(cell.payload_len);
  }

  // The overflow chains of the records of leaf `image`, as its cells give
  // them; false when a cell does not parse.
  static bool leaf_chains(vmn::store::page::Image image, std::vector<vmn::store::Pager::Chain>& out) {
    return vmn::store::overflow::leaf_chains(image, out);
  }

  // The leaf's records are all sound: marked before, or none found unsound.
  bool sound() const { return marked_ || sound_; }
  // The leaf's records all passed the whole-record check, some perhaps read
  // from overflow pages: not a mark (those pages are read apart from the
  // leaf), but what DELETE's memo keeps of a leaf along with its chains.
  bool checked() const { return marked_ || whole_; }
  // A record of the leaf was read from overflow pages.
  bool spills() const { return spills_; }

 protected:
  // The leaf was marked when the walk came to it: its records passed the
  // whole-record check before and need not be checked again.
  bool marked() const { return marked_; }
  // Whether the records met so far still let the walk mark the leaf: a
  // visitor checks a record whole, beyond what it reads, only then.
  bool deciding() const { return !marked_ && sound_; }
  // A record read on the leaf; `whole`: it passed the whole-record check.
  // One read from overflow pages was noted by the walk already (cell).
  void note_record(bool /*overflow*/, bool whole) {
    if (!whole) unsound();
  }
  // A record failed its check, or was not checked whole.
  void unsound() {
    sound_ = false;
    whole_ = false;
  }

 private:
  bool marked_ = false;
  bool sound_ = false;
  bool whole_ = false;
  bool spills_ = false;
  std::optional<uint64_t> chains_from_;

  template <class>
  friend class MarkingVisitor;
};

// A walk's visitor that keeps LeafMark: `Derived` supplies
//   Status on_record(int64_t key, std::span<const uint8_t> record, bool overflow)
// (or Result<bool>, false to stop the walk), reading marked() and deciding()
// and telling note_record() or unsound() what it found; a record that fails
// leaves the leaf unmarked. A Derived with a page() of its own calls this one.
template <class Derived>
class MarkingVisitor : public LeafMark {
 public:
  Result<bool> cell(int64_t key, std::span<const uint8_t> record, bool overflow) {
    if (overflow) spills_ = true;
    auto r = static_cast<Derived*>(this)->on_record(key, record, overflow);
    if (!r) unsound();
    if constexpr (std::is_same_v<decltype(r), Result<bool>>) {
      return r;
    } else {
      if (!r) return std::unexpected(std::move(r).error());
      return true;
    }
  }
};

}  // namespace vmn::engine::exec
