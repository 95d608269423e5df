// Deleting keys from a table B-tree and keeping it balanced afterwards.
//
// A non-root leaf that falls under its fill (no cells, under half a page of
// used bytes, or, with DORRA_LEAF_MAX_CELLS below its default, fewer cells
// than half the bound) takes one cell from a sibling, merges with it, or
// shares the joined cells anew. Interior pages follow: separators are
// replaced or removed in the parent, a parent that grows splits (split.hpp),
// and a parent that shrinks under its fill rotates a key through its own
// parent, merges or is cut anew, climbing the descent path. The root is never
// rebalanced; page::shrink_root collapses it when it is left without keys.
//
// Siblings are adjacent children of one parent only. A leaf or interior page
// that is the only child of a keyless interior page (the interior split
// leaves those behind) has no sibling and stays underfull.
//
// Every operation here stops at its first error; pages written or freed
// before it stay in the open write transaction, whose rollback discards
// them.
//
// Thread-safety: none of its own; runs inside the caller's write transaction
// while the caller holds the store.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "vmn/store/btree/cursor.hpp"
#include "vmn/store/error.hpp"
#include "vmn/store/pager.hpp"

namespace vmn::store::btree_delete {

// Half of the usable page: leaves and interior pages measured in bytes are
// full enough from here on.
inline constexpr std::size_t kHalfPage = USABLE_SIZE / 2;
// The cell-count bound takes part in the fill rules only below this value.
inline constexpr std::uint64_t kDefaultBound = 9999;

// --- leaves ------------------------------------------------------------------

// The fill of a leaf as a removal left it: its cell count and the bytes its
// header, cell pointers and cells take packed.
struct LeafFill {
  bool known = false;
  std::size_t cells = 0;
  std::size_t used = 0;
};

// Removes `key` from the leaf (freeing its overflow chain); false when the
// key is absent, in which case nothing is written. With `left`, the fill of
// the leaf written, when the removal measured it.
StorageResult<bool> remove_from_leaf(Pager& pager, std::uint32_t leaf, std::int64_t key, LeafFill* left = nullptr);

// Once the last key is gone, pages can remain below the root: leaves emptied
// while they were the only child of a keyless page are never rebalanced,
// and an interior merge can later make two of them siblings with no key
// left to delete that would join them. When the tree holds no key, frees
// every page below the root and makes the root an empty leaf again; a tree
// that still holds a key is left as it is.
StorageStatus release_empty_tree(Pager& pager, std::uint32_t root);

// The underflow test of a non-root leaf as it is now stored; with a known
// `fill`, that of the leaf as remove_from_leaf wrote it, its cells not read
// again.
StorageResult<bool> leaf_underfull(Pager& pager, std::uint32_t leaf, const LeafFill& fill = {});

// Restores the fill of an underfull non-root leaf. `path` holds the interior
// frames from the root down to the leaf's parent, with the child indexes of
// the descent. `keys_kept`, when given, learns whether a sibling it read held
// a cell: the tree then still holds a key wherever the cells went.
StorageStatus rebalance_leaf(Pager& pager, std::vector<PathFrame> path, std::uint32_t leaf,
                             bool* keys_kept = nullptr);

// `path` is the path above `parent`; `index` is the leaf's child index.
StorageStatus borrow_from_right(Pager& pager, std::vector<PathFrame> path, std::uint32_t leaf,
                                std::uint32_t sibling, std::uint32_t parent, std::size_t index);
StorageStatus borrow_from_left(Pager& pager, std::vector<PathFrame> path, std::uint32_t leaf,
                               std::uint32_t sibling, std::uint32_t parent, std::size_t index);
// Joins two adjacent leaves when they fit one page, else shares their cells
// anew; `index` is the separator between them (the left page's child index).
StorageStatus merge_or_redistribute(Pager& pager, std::vector<PathFrame> path, std::uint32_t left,
                                    std::uint32_t right, std::uint32_t parent, std::size_t index);
// The cut of at least two entries that keeps both shares within one page
// with the smaller larger share.
StorageResult<std::pair<std::vector<Entry>, std::vector<Entry>>> redistribute(std::vector<Entry> entries);

struct LeafEntries {
  std::vector<Entry> entries;
  std::uint32_t next_leaf;
};
// Every cell with its whole value (overflow chains read); fails unless the
// page is a leaf.
StorageResult<LeafEntries> read_leaf_entries(Pager& pager, std::uint32_t page_no);
// `sound`: as split::write_leaf_entries's.
StorageStatus write_leaf_entries(Pager& pager, std::uint32_t page_no, const std::vector<Entry>& entries,
                                 std::uint32_t next_leaf, bool sound = false);

// 12 + 2n + the cell sizes of the entries is below half a page.
bool bytes_underfull(const std::vector<Entry>& entries);
// The entries plus one more cell of that key and value length fit a page.
bool fits_with(const std::vector<Entry>& entries, std::int64_t key, std::uint64_t payload_len);

// --- interior pages ------------------------------------------------------------

// The keys and children of an interior page; fails for any other page (a
// leaf where an interior sibling belongs is damage, not cells to parse).
StorageResult<page::InteriorNode> read_interior(Pager& pager, std::uint32_t page_no);
// The children of an interior page around its child `i`, where `child` is
// expected: read_interior's page read, errors and children, without the
// parse of every cell where the page is packed.
struct ChildrenAround {
  std::size_t count = 0;  // children, the right pointer's included
  std::uint32_t before = 0, at = 0, after = 0;  // children i - 1, i and i + 1 where count has them
};
StorageResult<ChildrenAround> read_children_around(Pager& pager, std::uint32_t page_no, std::uint32_t child,
                                                   std::size_t i);

// Writes the page when it fits (key count within the bound, size within the
// page), else splits it through the levels above `path`.
StorageStatus write_interior(Pager& pager, std::vector<PathFrame> path, std::uint32_t page_no,
                             const std::vector<std::int64_t>& keys, const std::vector<std::uint32_t>& children);
// Replaces separator `key_index` of the parent (after a borrow or a leaf
// redistribution); the parent may split.
StorageStatus set_separator(Pager& pager, std::vector<PathFrame> path, std::uint32_t parent,
                            std::size_t key_index, std::int64_t key);
// Removes one separator and one child (after a merge) and rebalances the
// parent when it is not the root and falls under its fill.
StorageStatus remove_child(Pager& pager, std::vector<PathFrame> path, std::uint32_t parent,
                           std::size_t key_index, std::size_t child_index);

bool interior_underfull(const std::vector<std::int64_t>& keys);
// Rebalances the non-root interior page `node` whose parent is the last
// frame of `path`, and its ancestors in turn while merges leave them
// underfull. Nothing happens for the root (an empty path).
StorageStatus check_interior_underflow(Pager& pager, std::vector<PathFrame> path, std::uint32_t node);

// `path` is the path above `parent`; `index` is the node's child index.
StorageStatus rotate_from_right(Pager& pager, std::vector<PathFrame> path, std::uint32_t node,
                                std::uint32_t sibling, std::uint32_t parent, std::size_t index);
StorageStatus rotate_from_left(Pager& pager, std::vector<PathFrame> path, std::uint32_t node,
                               std::uint32_t sibling, std::uint32_t parent, std::size_t index);
// Joins two adjacent interior pages around their separator, or cuts the
// joined keys anew; `index` is the left page's child index. A merge that
// leaves the parent underfull continues with the parent.
StorageStatus merge_or_redistribute_interior(Pager& pager, std::vector<PathFrame> path, std::uint32_t left,
                                             std::uint32_t right, std::uint32_t parent, std::size_t index);
// Index of the joined key that goes up when two interior pages are cut anew.
StorageResult<std::size_t> interior_split_point(const std::vector<std::int64_t>& keys);

}  // namespace vmn::store::btree_delete
