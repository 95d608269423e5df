/*
 * Rebuilds a leaf image with one cell inserted, replaced or dropped, packing the cells downward
 * from USABLE_SIZE in cell order. When the scanned cells already lie back to back, plan_contiguous
 * finds where the kept prefix ends and where the later cells move, and pack_contiguous moves them
 * with one memmove. Otherwise the cells are copied one at a time. Both paths end in finish_leaf,
 * which zeroes the free gap and writes the header.
 */
#include "btree/leaf_pack.hpp"

#include <cstring>

namespace vmn::store::leaf_pack {

std::optional<ContiguousPlan> plan_contiguous(const LeafCells& cells, std::size_t index, bool replace,
                                              std::span<const std::uint8_t> cell) {
  ContiguousPlan p;
  const std::size_t n = cells.size();
  const bool drop = replace && cell.empty();
  p.count = n + (replace ? 0 : 1) - (drop ? 1 : 0);
  p.floor = page::kHeaderSize + 2 * p.count;
  p.a_lo = index > 0 ? cells[index - 1].start : USABLE_SIZE;
  p.rest = replace ? index + 1 : index;  // first cell of the moving block
  const std::size_t b_hi = p.rest > index ? cells[index].start : p.a_lo;
  p.b_lo = p.rest < n ? cells[n - 1].start : b_hi;
  p.b_len = b_hi - p.b_lo;
  p.new_len = drop ? 0 : cell.size();
  const std::size_t used = (USABLE_SIZE - p.a_lo) + p.new_len + p.b_len;
  // floor is checked first so that USABLE_SIZE - floor cannot wrap.
  if (p.floor > USABLE_SIZE || used > USABLE_SIZE - p.floor) return std::nullopt;
  // Take cells of 10, 20 and 30 bytes at USABLE_SIZE - 10, - 30 and - 60. Inserting 5 bytes at
  // index 1 gives a_lo = USABLE_SIZE - 10, b_lo = USABLE_SIZE - 60, b_len = 50 and b_to =
  // USABLE_SIZE - 65. Replacing cell 1 instead gives b_len = 30 and b_to = USABLE_SIZE - 45.
  p.b_to = p.a_lo - p.new_len - p.b_len;
  return p;
}

void set_leaf_header(std::uint8_t* d, std::size_t count, std::size_t top, const std::uint8_t (&next)[4]) {
  std::memset(d + USABLE_SIZE, 0, PAGE_SIZE - USABLE_SIZE);
  std::memset(d, 0, page::kHeaderSize);
  d[0] = page::kLeaf;
  d[3] = static_cast<std::uint8_t>(count >> 8);
  d[4] = static_cast<std::uint8_t>(count);
  d[5] = static_cast<std::uint8_t>(top >> 8);
  d[6] = static_cast<std::uint8_t>(top);
  std::memcpy(d + 8, next, 4);
}

void finish_leaf(std::uint8_t* d, std::size_t count, std::size_t floor, std::size_t top,
                 const std::uint8_t (&next)[4]) {
  std::memset(d + floor, 0, top - floor);
  set_leaf_header(d, count, top, next);
}

void pack_contiguous(const std::uint8_t* src, std::uint8_t* d, const LeafCells& cells, std::size_t index,
                     const ContiguousPlan& p, std::span<const std::uint8_t> cell) {
  std::uint8_t next[4];
  // The next-leaf pointer is saved first, because set_leaf_header clears the header, and in place
  // that header is the source's.
  std::memcpy(next, src + 8, 4);
  if (src != d) {
    std::memcpy(d + p.a_lo, src + p.a_lo, USABLE_SIZE - p.a_lo);
    std::memcpy(d + page::kHeaderSize, src + page::kHeaderSize, 2 * index);
  }
  std::memmove(d + p.b_to, src + p.b_lo, p.b_len);
  std::size_t slot = index;
  if (p.new_len > 0) {
    std::memcpy(d + p.a_lo - p.new_len, cell.data(), p.new_len);
    set_cell_ptr(d, slot++, p.a_lo - p.new_len);
  }
  // Old places come from cells, since in place the slots being written may be ones not yet read.
  for (std::size_t j = p.rest; j < cells.size(); ++j) set_cell_ptr(d, slot++, cells[j].start - p.b_lo + p.b_to);
  finish_leaf(d, p.count, p.floor, p.b_to, next);
}

StorageResult<std::shared_ptr<PageData>> rebuild_leaf(page::Image src, const LeafCells& cells, std::size_t index,
                                                      bool replace, std::span<const std::uint8_t> cell) {
  // Every byte is written below, so the buffer need not be zeroed first.
  auto out = new_page_image();
  std::uint8_t* d = out->data();
  if (cells.contiguous()) {
    auto plan = plan_contiguous(cells, index, replace, cell);
    if (!plan) return integrity_fail("leaf page overflow while packing cells");
    pack_contiguous(src.data(), d, cells, index, *plan, cell);
    return out;
  }
  const std::size_t n = cells.size();
  const bool drop = replace && cell.empty();
  const std::size_t count = n + (replace ? 0 : 1) - (drop ? 1 : 0);
  const std::size_t floor = page::kHeaderSize + 2 * count;
  std::size_t top = USABLE_SIZE;
  std::size_t slot = 0;
  auto put = [&](const std::uint8_t* bytes, std::size_t len) {
    if (len > top || top - len < floor) return false;
    top -= len;
    std::memcpy(d + top, bytes, len);
    set_cell_ptr(d, slot++, top);
    return true;
  };
  // i runs to n inclusive, so a cell inserted at index n goes after every old one.
  for (std::size_t i = 0; i <= n; ++i) {
    if (i == index && !drop && !put(cell.data(), cell.size())) {
      return integrity_fail("leaf page overflow while packing cells");
    }
    if (i == n) break;
    if (i == index && replace) continue;
    if (!put(src.data() + cells[i].start, cells[i].len)) {
      return integrity_fail("leaf page overflow while packing cells");
    }
  }
  std::uint8_t next[4];
  std::memcpy(next, src.data() + 8, 4);  // the next-leaf pointer stays
  finish_leaf(d, count, floor, top, next);
  return out;
}

}  // namespace vmn::store::leaf_pack
