// The table walk of the store's full scan, for visitors of whole records.
//
// A visitor is a class with
//   bool page(bool marked, page::Image image)  a leaf begins; false passes
//                                              over its cells (allowed only
//                                              for a marked leaf)
//   Result<bool> cell(int64_t key, std::span<const uint8_t> record,
//                     bool overflow)           one record; false stops
//   void page_end(Pager&, uint32_t page_no, const PageRef& image)
//                                              every cell of the leaf seen
//   bool sound() const                         the leaf's records all sound
// and, when it has one,
//   void leaf_image(const PageRef& image)      the leaf's image, before page()
// called without an indirect call per cell. When a leaf may be marked is
// LeafMark's rule (leaf_mark.hpp); every visitor keeps one.
//
// Thread-safety: runs on the caller's thread under the connection's mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "exec/leaf_mark.hpp"
#include "vmn/engine/error.hpp"
#include "vmn/engine/exec/exec.hpp"
#include "vmn/platform/code_path.hpp"
#include "vmn/store/btree/cursor.hpp"
#include "vmn/store/btree/page.hpp"
#include "vmn/store/store.hpp"

namespace vmn::engine::exec {

namespace vs = vmn::store;
namespace page = vmn::store::page;

inline std::unexpected<EngineError> converted(vs::StorageError&& e) {
  return std::unexpected(EngineError::from_storage(std::move(e)));
}

// One leaf of a walk through the store's full scan (one count on the
// full-scan counter, leaf reads counted, no cells visited). A store failure
// anywhere in the table wins over a record that does not decode, so after
// a failed record the walk goes on without handing over records, and the
// record's error is returned only when the walk ends cleanly (finish).
// visit.page may pass over the cells of a marked leaf: they were all read
// without a failure of the store's before, along their overflow chains
// where they spill, their keys ascend strictly, and neither the image nor
// a chain page has changed since (leaf_mark.hpp); the chains' pages are
// counted as read. `first_leaf` receives the first leaf's number.
template <class Visit>
class FullWalk {
 public:
  FullWalk(vs::Pager& pager, Visit& visit, uint32_t* first_leaf)
      : pager_(pager), visit_(visit), first_leaf_(first_leaf) {}

  VMN_DELETE_PATH
  vs::StorageResult<bool> leaf(uint32_t page_no, const vs::Pager::MarkedPage& leaf) {
    if (first_leaf_ != nullptr && *first_leaf_ == 0) *first_leaf_ = page_no;
    sound_ = leaf.marked;
    checked_ = leaf.marked;
    spills_ = leaf.marked && leaf.spill_reads > 0;
    page::Image image = vs::bytes_of(leaf.image);
    if constexpr (requires { visit_.leaf_image(leaf.image); }) visit_.leaf_image(leaf.image);
    const bool cells = failed_ ? !leaf.marked : visit_.page(leaf.marked, image);
    cells_read_ = cells;
    if (!cells) {
      pager_.add_reads(leaf.spill_reads);
      return true;
    }
    // Cell i's key and record, as the walk through the cells reads them;
    // `overflow`: the record was read along its chain.
    auto record_at = [&](size_t i, int64_t& key, std::span<const uint8_t>& record,
                         bool& overflow) -> vs::StorageStatus {
      overflow = false;
      page::LeafCell cell;
      if (page::leaf_cell_quick(image, i, cell) && !cell.overflow &&
          cell.payload_offset + cell.payload_len <= image.size()) {
        // leaf_record's answer for an inline cell inside the page.
        key = cell.key;
        record = image.subspan(cell.payload_offset, static_cast<size_t>(cell.payload_len));
        return {};
      }
      visit_.reading_chain(pager_);
      auto read = vs::BTreeCursor::leaf_record(pager_, image, i, spilled_, record, overflow);
      if (!read) return std::unexpected(std::move(read).error());
      key = *read;
      spills_ = spills_ || overflow;
      return {};
    };
    if constexpr (requires { visit_.marked_leaf(image, record_at); }) {
      // A visitor that reads only some records of a marked leaf finds them
      // itself; the rest it would pass over, whose records are sound and
      // keys ascend (a leaf whose records spill reads their chains).
      if (leaf.marked && leaf.spill_reads == 0) {
        auto found = visit_.marked_leaf(image, record_at);
        if (!found) return std::unexpected(std::move(found).error());
        if (!*found) {
          failed_ = std::move(*found).error();
        } else {
          visit_.page_end(pager_, page_no, leaf.image);
        }
        return true;
      }
    }
    size_t n = page::cell_count_and_content_start(image).cell_count;
    page::ImagePrefetch ahead;
    ahead.start(pager_.cached_address(page::right_pointer(image)), n);
    LeafMark::KeyOrder keys;
    for (size_t i = 0; i < n; ++i) {
      ahead.step(i);
      page::prefetch_leaf_cell(image, i + 6);
      std::span<const uint8_t> record;
      int64_t key = 0;
      bool overflow = false;
      if (auto read = record_at(i, key, record, overflow); !read) return std::unexpected(std::move(read).error());
      keys.next(i, key);
      if (failed_) continue;
      Result<bool> go_on = visit_.cell(key, record, overflow);
      if (!go_on) {
        failed_ = std::move(go_on).error();
      } else if (!*go_on) {
        stopped_ = true;
        return false;
      }
    }
    if (!failed_) {
      if (keys.ascending()) visit_.page_end(pager_, page_no, leaf.image);
      sound_ = keys.ascending() && visit_.sound();
      checked_ = keys.ascending() && visit_.checked();
    }
    return true;
  }

  // Whether the last leaf ended with every record of it found sound.
  bool sound() const { return sound_; }
  // The same, where records on overflow pages count as sound once their
  // chains were read and the records checked (LeafMark::checked).
  bool checked() const { return checked_; }
  // Whether the walk went through the last leaf's cells (and so read the
  // overflow chains of its records), or passed over them.
  bool cells_read() const { return cells_read_; }
  // Whether a record of the last leaf lies on overflow pages, as the walk
  // read it or the leaf's mark says.
  bool spills() const { return spills_; }

  Status finish(vs::StorageStatus scanned) {
    if (!scanned) return converted(std::move(scanned).error());
    if (failed_ && !stopped_) return std::unexpected(std::move(*failed_));
    return {};
  }

 private:
  vs::Pager& pager_;
  Visit& visit_;
  uint32_t* first_leaf_;
  std::optional<EngineError> failed_;
  bool stopped_ = false;
  bool sound_ = false;
  bool checked_ = false;
  bool cells_read_ = false;
  bool spills_ = false;
  vs::Bytes spilled_;
};

template <class Visit>
Status walk_full(Store& store, uint32_t root, Visit& visit, uint32_t* first_leaf = nullptr) {
  FullWalk<Visit> walk(store.pager(), visit, first_leaf);
  return walk.finish(store.tree(root).full_scan_leaves(
      [&](uint32_t page_no, const vs::Pager::MarkedPage& leaf) { return walk.leaf(page_no, leaf); }));
}

}  // namespace vmn::engine::exec
