// The page helpers that the cursor's files share: a page's type and cell
// count, and a cell's inline payload checked against the page bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "vmn/store/btree/cursor.hpp"
#include "vmn/store/btree/page.hpp"

namespace vmn::store::cursor {

inline StorageResult<page::PageType> type_of(const PageRef& p) { return page::page_type(bytes_of(p)); }

inline std::uint16_t cell_count(const PageRef& p) { return page::cell_count_and_content_start(bytes_of(p)).cell_count; }

// The inline payload of a cell, checked against the page bounds.
inline StorageResult<std::span<const std::uint8_t>> inline_payload(page::Image image, const page::LeafCell& cell,
                                                                   std::size_t index) {
  std::uint64_t end = cell.payload_offset + cell.payload_len;
  if (end > image.size()) {
    auto start = page::leaf_cell_pointer(image, index);
    return integrity_fail("leaf cell " + std::to_string(index) + " spans [" +
                          std::to_string(start ? *start : cell.payload_offset) + ", " + std::to_string(end) +
                          ") past the page");
  }
  return image.subspan(cell.payload_offset, static_cast<std::size_t>(cell.payload_len));
}

}  // namespace vmn::store::cursor
