// B-tree cursor: the scans (whole tree, key range, leaf pages, the leaf chain).
#include "vmn/store/btree/cursor.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "btree/cursor_pages.hpp"
#include "btree/delete.hpp"
#include "btree/split.hpp"
#include "vmn/store/btree/leaf_hints.hpp"
#include "vmn/store/btree/overflow.hpp"

namespace vmn::store {

using cursor::cell_count;
using cursor::inline_payload;
using cursor::type_of;

// Visits this leaf's cells from index from onward. Keys below lo are skipped. The first key above
// hi ends the whole scan through stop, so it relies on cells being in key order. A visitor
// returning false also sets stop; errors return without setting it.
StorageStatus BTreeCursor::visit_leaf(const PageRef& leaf, std::size_t from, std::optional<std::int64_t> lo,
                                      std::optional<std::int64_t> hi, const Visitor& visit, bool& stop) {
  page::Image image = bytes_of(leaf);
  std::size_t n = cell_count(leaf);
  for (std::size_t i = from; i < n; ++i) {
    // Asks ahead for a later cell while this one is decoded, so a long leaf is read with fewer
    // stalls.
    page::prefetch_leaf_cell(image, i + 6);
    StorageResult<page::LeafCell> cell{page::LeafCell{}};
    // The quick decoder fills the default cell in place; only when it declines does the full
    // decoder run, which is the one that can report a bad cell.
    if (!page::leaf_cell_quick(image, i, *cell)) cell = page::leaf_cell(image, i);
    if (!cell) return fail(cell.error());
    if (lo && cell->key < *lo) continue;
    if (hi && cell->key > *hi) {
      stop = true;
      return {};
    }
    bool go_on;
    // Overflow payloads are assembled into a temporary owned buffer; inline ones are read straight
    // from the page image.
    if (cell->overflow) {
      auto value = read_payload(image, *cell);
      if (!value) return fail(value.error());
      go_on = visit(cell->key, *value);
    } else {
      auto value = inline_payload(image, *cell, i);
      if (!value) return fail(value.error());
      go_on = visit(cell->key, *value);
    }
    if (!go_on) {
      stop = true;
      return {};
    }
  }
  return {};
}

StorageStatus BTreeCursor::walk_chain(std::uint32_t start, std::optional<std::int64_t> lo,
                                      std::optional<std::int64_t> hi, const Visitor& visit) {
  // The page count bounds the chain length. With 10 pages, an 11th step can only mean a cycle.
  auto db_size = pager_.header_u32(HDR_PAGE_COUNT);
  if (!db_size) return fail(db_size.error());
  std::uint64_t steps = 0;
  for (std::uint32_t p = start; p != 0;) {
    // A sound chain visits each page at most once.
    if (++steps > *db_size) return integrity_fail("leaf chain from page " + std::to_string(start) + " loops");
    auto leaf = pager_.read_page(p);
    if (!leaf) return fail(leaf.error());
    auto type = type_of(*leaf);
    if (!type) return fail(type.error());
    if (*type != page::PageType::Leaf) {
      return integrity_fail("leaf chain reaches non-leaf page " + std::to_string(p));
    }
    bool stop = false;
    std::size_t from = 0;
    // The lower bound is searched only in the first leaf, where the chain starts at or before lo.
    // Later leaves start at cell 0, and visit_leaf still filters out any key below lo.
    if (lo && steps == 1) {
      auto idx = page::leaf_lower_bound(bytes_of(*leaf), *lo);
      if (!idx) return fail(idx.error());
      from = *idx;
    }
    if (auto r = visit_leaf(*leaf, from, lo, hi, visit, stop); !r) return r;
    if (stop) return {};
    p = page::right_pointer(bytes_of(*leaf));
  }
  return {};
}

StorageStatus BTreeCursor::full_scan_each(const Visitor& visit) {
  pager_.add_full_scan();
  auto leaf = first_leaf();
  if (!leaf) return fail(leaf.error());
  return walk_chain(*leaf, std::nullopt, std::nullopt, visit);
}

StorageStatus BTreeCursor::walk_leaf_pages(std::uint32_t start, const LeafVisitor& visit, const LeafPass* pass) {
  auto db_size = pager_.header_u32(HDR_PAGE_COUNT);
  if (!db_size) return fail(db_size.error());
  std::uint64_t steps = 0;
  // A caller that passes over leaves touches no image of those it passes
  // (LeafPass), and asks ahead for the slots of its own.
  std::optional<LeafPrefetch> ahead;
  // Read-ahead of leaf slots runs only when every leaf's image will be read, so it is skipped when
  // a pass may jump over leaves.
  if (pass == nullptr) ahead.emplace(pager_, root_, start);
  Pager::ReadAhead file_ahead;
  for (std::uint32_t p = start; p != 0;) {
    if (++steps > *db_size) return integrity_fail("leaf chain from page " + std::to_string(start) + " loops");
    if (ahead) ahead->arrive(p);
    if (pass != nullptr) {
      // The pass gets the remaining step budget, counting this page. With 10 pages at step 3, that
      // is 8. If it passes 4 leaves, steps becomes 6 because this page is already counted, and the
      // next iteration checks 7.
      if (const Passed passed = (*pass)(p, *db_size - steps + 1); passed.leaves > 0) {
        steps += passed.leaves - 1;
        p = passed.next;
        continue;
      }
    }
    // file_ahead lives across iterations so consecutive reads can share one file read-ahead state.
    auto leaf = pager_.read_page_marked(p, true, &file_ahead);
    if (!leaf) return fail(leaf.error());
    auto type = type_of(leaf->image);
    if (!type) return fail(type.error());
    if (*type != page::PageType::Leaf) {
      return integrity_fail("leaf chain reaches non-leaf page " + std::to_string(p));
    }
    // The visitor's result separates three outcomes: an error fails the walk, false ends it
    // successfully, and true continues along the right pointer.
    auto go_on = visit(p, *leaf);
    if (!go_on) return fail(go_on.error());
    if (!*go_on) return {};
    p = page::right_pointer(bytes_of(leaf->image));
  }
  return {};
}

StorageStatus BTreeCursor::full_scan_leaves(const LeafVisitor& visit) {
  pager_.add_full_scan();
  auto leaf = first_leaf();
  if (!leaf) return fail(leaf.error());
  return walk_leaf_pages(*leaf, visit);
}

StorageStatus BTreeCursor::full_scan_leaves(const LeafVisitor& visit, const LeafPass& pass) {
  pager_.add_full_scan();
  auto leaf = first_leaf();
  if (!leaf) return fail(leaf.error());
  return walk_leaf_pages(*leaf, visit, &pass);
}

// Returns the key and points record at the payload. That is inside spill for overflow cells and
// inside image otherwise, so the caller must keep both alive while using record.
StorageResult<std::int64_t> BTreeCursor::leaf_record(Pager& pager, page::Image image, std::size_t index,
                                                     Bytes& spill, std::span<const std::uint8_t>& record,
                                                     bool& overflow) {
  StorageResult<page::LeafCell> cell{page::LeafCell{}};
  if (!page::leaf_cell_quick(image, index, *cell)) cell = page::leaf_cell(image, index);
  if (!cell) return fail(cell.error());
  overflow = cell->overflow;
  if (cell->overflow) {
    auto value = read_payload(pager, image, *cell);
    if (!value) return fail(value.error());
    spill = std::move(*value);
    record = spill;
  } else {
    auto value = inline_payload(image, *cell, index);
    if (!value) return fail(value.error());
    record = *value;
  }
  return cell->key;
}

StorageStatus BTreeCursor::range_scan_each(std::int64_t lo, std::int64_t hi, const Visitor& visit) {
  // An inverted range is empty and succeeds without touching the tree; lo equal to hi selects a
  // single key.
  if (hi < lo) return {};
  auto s = seek(lo);
  if (!s) return fail(s.error());
  // seek only supplies the leaf to start from; the exact starting cell is found by walk_chain's
  // lower-bound search.
  return walk_chain(s->leaf, lo, hi, visit);
}

namespace {
// Values are copied because the span handed to a visitor can point into a buffer that ends when
// the call returns.
BTreeCursor::Visitor collect(std::vector<Entry>& out) {
  return [&out](std::int64_t k, std::span<const std::uint8_t> v) {
    out.push_back(Entry{k, Bytes(v.begin(), v.end())});
    return true;
  };
}
}  // namespace

StorageResult<std::vector<Entry>> BTreeCursor::full_scan() {
  std::vector<Entry> out;
  // On failure the entries gathered so far are discarded and only the error is returned.
  if (auto r = full_scan_each(collect(out)); !r) return fail(r.error());
  return out;
}

StorageResult<std::vector<Entry>> BTreeCursor::range_scan(std::int64_t lo, std::int64_t hi) {
  std::vector<Entry> out;
  if (auto r = range_scan_each(lo, hi, collect(out)); !r) return fail(r.error());
  return out;
}

}  // namespace vmn::store
