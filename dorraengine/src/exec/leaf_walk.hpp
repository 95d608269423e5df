// The leaf-chain walk of a table, for visitors of records: the way
// through a table that counts cells visited and no page reads. A visitor
// has the members of FullWalk's visitors (full_walk.hpp) and is called
// without an indirect call per cell; the answer of its page() is not read,
// as every cell is visited.
//
// Thread-safety: runs on the caller's thread under the connection's mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "exec/full_walk.hpp"

namespace vmn::engine::exec {

// Visits every cell of the tree's leaf chain in key order: leaf pages are
// read uncounted, each cell adds one to the cells-visited counter (in one
// addition per page, also when the walk ends early or fails). `visit` is
// told of each leaf first (visit.page, with the leaf's mark), then of each
// cell (visit.cell), and of the leaf's end (visit.page_end) when every cell
// of it was visited.
//
// With `again`, the walk starts at that leaf (the first leaf, as an earlier
// walk of the same statement found it) and counts nothing: a second look
// at what the statement has read already.
template <class Visit>
Status walk_leaves(Store& store, uint32_t root, Visit& visit,
                   std::optional<uint32_t> again = std::nullopt) {
  vs::Pager& pager = store.pager();
  auto first = again ? vs::StorageResult<uint32_t>(*again) : vs::BTreeCursor(pager, root).first_leaf();
  if (!first) return converted(std::move(first).error());
  auto db_size = store.db_size();
  if (!db_size) return converted(std::move(db_size).error());
  uint64_t visited = 0;
  struct Flush {
    vs::Pager& pager;
    uint64_t& n;
    bool counted;
    ~Flush() {
      if (n && counted) pager.add_cells_visited(n);
    }
  } flush{pager, visited, !again};
  uint64_t steps = 0;
  for (uint32_t p = *first; p != 0;) {
    // A sound chain visits each page at most once.
    if (++steps > *db_size) {
      return converted(vs::StorageError::integrity("leaf chain from page " + std::to_string(*first) +
                                                   " loops"));
    }
    auto leaf = pager.read_page_marked(p, false);
    if (!leaf) return converted(std::move(leaf).error());
    page::Image image = vs::bytes_of(leaf->image);
    auto type = page::page_type(image);
    if (!type) return converted(std::move(type).error());
    if (*type != page::PageType::Leaf) {
      return converted(
          vs::StorageError::integrity("leaf chain reaches non-leaf page " + std::to_string(p)));
    }
    (void)visit.page(leaf->marked, image);
    size_t n = page::cell_count_and_content_start(image).cell_count;
    page::ImagePrefetch ahead;
    ahead.start(pager.cached_address(page::right_pointer(image)), n);
    for (size_t i = 0; i < n; ++i) {
      ahead.step(i);
      page::prefetch_leaf_cell(image, i + 6);
      // A plain cell, not a result: the quick parse is the usual way, and
      // a result would be cleared for every cell.
      page::LeafCell cell;
      if (!page::leaf_cell_quick(image, i, cell)) {
        auto slow = page::leaf_cell(image, i);
        if (!slow) return converted(std::move(slow).error());
        cell = *slow;
      }
      vs::Bytes spilled;
      std::span<const uint8_t> record;
      if (cell.overflow) {
        auto whole = vs::BTreeCursor::read_payload(pager, image, cell);
        if (!whole) return converted(std::move(whole).error());
        spilled = std::move(*whole);
        record = spilled;
      } else {
        uint64_t end = cell.payload_offset + cell.payload_len;
        if (end > image.size()) {
          return converted(vs::StorageError::integrity(
              "leaf cell payload spans [" + std::to_string(cell.payload_offset) + ", " +
              std::to_string(end) + ") past the page"));
        }
        record = image.subspan(cell.payload_offset, static_cast<size_t>(cell.payload_len));
      }
      ++visited;
      Result<bool> go_on = visit.cell(cell.key, record, cell.overflow);
      if (!go_on) return std::unexpected(std::move(go_on).error());
      if (!*go_on) return {};
    }
    visit.page_end(pager, p, leaf->image);
    p = page::right_pointer(image);
  }
  return {};
}

}  // namespace vmn::engine::exec
