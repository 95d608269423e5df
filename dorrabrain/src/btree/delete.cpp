// Key removal and root collapse.
#include "btree/delete.hpp"

#include <string>
#include <vector>

#include "dorrabrain/btree/cursor.hpp"
#include "dorrabrain/btree/overflow.hpp"
#include "dorrabrain/btree/page.hpp"
#include "dorrabrain/freelist.hpp"

namespace dorrabrain::btree_delete {

StorageResult<bool> remove_from_leaf(Pager& pager, std::uint32_t leaf, std::int64_t key) {
  auto image = pager.read_page(leaf);
  if (!image) return fail(image.error());
  page::Image bytes = bytes_of(*image);
  auto idx = page::leaf_lower_bound(bytes, key);
  if (!idx) return fail(idx.error());
  std::size_t n = page::cell_count_and_content_start(bytes).cell_count;
  if (*idx >= n) return false;
  auto cell = page::leaf_cell(bytes, *idx);
  if (!cell) return fail(cell.error());
  if (cell->key != key) return false;
  if (cell->overflow) {
    auto first = page::read_u32_at(bytes, cell->payload_offset);
    if (!first) return fail(first.error());
    if (auto r = overflow::free_chain(pager, *first); !r) return fail(r.error());
  }
  std::vector<page::Image> cells;
  cells.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i == *idx) continue;
    auto c = page::leaf_cell_bytes(bytes, i);
    if (!c) return fail(c.error());
    cells.push_back(*c);
  }
  auto rebuilt = page::build_leaf(cells, page::right_pointer(bytes));
  if (!rebuilt) return fail(rebuilt.error());
  if (auto w = pager.write_page(leaf, *rebuilt); !w) return fail(w.error());
  return true;
}

StorageStatus shrink_root(Pager& pager, std::uint32_t root) {
  auto pages = pager.header_u32(HDR_PAGE_COUNT);
  if (!pages) return fail(pages.error());
  for (std::uint64_t round = 0; round <= *pages; ++round) {
    auto image = pager.read_page(root);
    if (!image) return fail(image.error());
    auto type = page::page_type(bytes_of(*image));
    if (!type) return fail(type.error());
    if (*type == page::PageType::Leaf) return {};
    auto node = page::parse_interior(bytes_of(*image));
    if (!node) return fail(node.error());
    if (!node->keys.empty()) return {};
    if (node->children.size() != 1) {
      return integrity_fail("shrink_root: zero keys but " + std::to_string(node->children.size()) + " children");
    }
    std::uint32_t child = node->children[0];
    if (child == root) return integrity_fail("shrink_root: root " + std::to_string(root) + " is its own child");
    auto child_image = pager.read_page(child);
    if (!child_image) return fail(child_image.error());
    if (auto w = pager.write_page(root, bytes_of(*child_image)); !w) return w;
    if (auto r = freelist::free_page(pager, child); !r) return r;
  }
  return integrity_fail("shrink_root: root " + std::to_string(root) + " collapses without end");
}

}  // namespace dorrabrain::btree_delete
