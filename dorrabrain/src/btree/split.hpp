// Page split: grows a table B-tree when an insert does not fit its leaf.
// Leaves are repacked by bytes into as many pages as needed, separators go
// up, interior pages split in turn, and a splitting root pushes its content
// down one level so the root page number never changes.
//
// Thread-safety: none of its own; runs inside the caller's write
// transaction while the caller holds the store.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vmn/store/btree/cursor.hpp"
#include "vmn/store/error.hpp"
#include "vmn/store/pager.hpp"

namespace vmn::store::split {

// Inserts `key` (absent from the leaf) with its value; `path` holds the
// interior frames from the root down to the leaf's parent. `vouched`: the
// caller vouches for the value as a leaf's marker would (BTreeCursor::
// insert). Each leaf written whose cells are all sound is marked, as an
// insert that fits keeps the mark: cells moved inline from a marked leaf,
// and the new one when vouched.
StorageStatus split_leaf(Pager& pager, std::vector<PathFrame> path, std::uint32_t leaf, std::int64_t key,
                         std::span<const std::uint8_t> value, bool vouched = false);
StorageStatus update_parent(Pager& pager, std::vector<PathFrame> path, std::uint32_t parent,
                            std::uint32_t old_child, const std::vector<std::uint32_t>& new_children,
                            const std::vector<std::int64_t>& separators);
StorageStatus split_interior(Pager& pager, std::vector<PathFrame> path, std::uint32_t page_no,
                             const std::vector<std::int64_t>& keys, const std::vector<std::uint32_t>& children);
StorageStatus push_down_root(Pager& pager, const std::vector<std::uint32_t>& pages,
                             const std::vector<std::int64_t>& separators);
// Writes a leaf from entries, writing overflow chains for long values.
// With `sound` the caller knows every value as one a scan found sound (read
// from marked leaves, or vouched for by its writer): the leaf is marked as a
// scan would mark it when the keys ascend, with the chains written for it
// where values spill.
StorageStatus write_leaf_entries(Pager& pager, std::uint32_t page_no, const std::vector<Entry>& entries,
                                 std::uint32_t next_leaf, bool sound = false);

// An entry whose value lies elsewhere (in a page image, or in an Entry) for
// as long as a rewrite of a leaf needs it.
struct EntryRef {
  std::int64_t key;
  std::span<const std::uint8_t> value;
};
// Writes the leaf cell of `e`, whose value lies inline, at `at`
// (page::cell_size bytes).
void put_inline_cell(const EntryRef& e, std::uint8_t* at);
// write_leaf_entries for entries held elsewhere: a rebalance moves the
// inline records of two leaves as they lie in the pages read.
StorageStatus write_leaf_refs(Pager& pager, std::uint32_t page_no, std::span<const EntryRef> entries,
                              std::uint32_t next_leaf, bool sound = false);

}  // namespace vmn::store::split
