// Deleting keys from a table B-tree. This build removes the cell from its
// leaf and collapses a keyless root; the rebalancing of underfull leaves and
// interior pages (borrow, merge, redistribute) is not built yet, so a leaf
// may be left with few or no cells. Every reader copes with empty leaves.
//
// Thread-safety: none of its own; runs inside the caller's write transaction.
#pragma once

#include <cstdint>

#include "dorrabrain/error.hpp"
#include "dorrabrain/pager.hpp"

namespace dorrabrain::btree_delete {

// Removes `key` from the leaf (freeing its overflow chain); false when the
// key is absent, in which case nothing is written.
StorageResult<bool> remove_from_leaf(Pager& pager, std::uint32_t leaf, std::int64_t key);

}  // namespace dorrabrain::btree_delete

namespace dorrabrain::btree_delete {
// While the root is an interior page without keys, copies its only child
// over it and frees the child (the root page number never changes).
StorageStatus shrink_root(Pager& pager, std::uint32_t root);
}  // namespace dorrabrain::btree_delete
