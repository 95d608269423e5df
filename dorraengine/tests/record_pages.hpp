// Where a test finds the pages a table's record lies on, to damage them or
// watch them change.
#pragma once

#include <cstdint>
#include <optional>

#include "vmn/store/btree/cursor.hpp"
#include "vmn/store/btree/page.hpp"

namespace vmn::engine::testing {

// The first overflow page of the record under `key`; none when the table
// holds no such record, it does not spill, or a read fails.
inline std::optional<uint32_t> first_overflow_page(vmn::store::Pager& pager, uint32_t root, int64_t key) {
  namespace page = vmn::store::page;
  auto at = vmn::store::BTreeCursor(pager, root).seek(key);
  if (!at) return std::nullopt;
  auto leaf = pager.read_page(at->leaf);
  if (!leaf) return std::nullopt;
  auto cell = page::leaf_cell(vmn::store::bytes_of(*leaf), at->index);
  if (!cell || cell->key != key || !cell->overflow) return std::nullopt;
  auto first = page::read_u32_at(vmn::store::bytes_of(*leaf), cell->payload_offset);
  if (!first) return std::nullopt;
  return *first;
}

}  // namespace vmn::engine::testing
