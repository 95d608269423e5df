// Key removal and the rebalance of underfull leaves.
//
// A borrow, merge or redistribution rewrites both leaves in full: their
// values are read (overflow chains included) before any chain is freed,
// since a freed page may become a free-list trunk and be overwritten. Chains
// of the left page are freed before those of the right, the left page is
// written before the right, a merged-away right page is freed after the left
// page is written, and the parent is edited last.
#include "btree/delete.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>

#include "btree/leaf_pack.hpp"
#include "btree/split.hpp"
#include "vmn/platform/code_path.hpp"
#include "vmn/store/btree/overflow.hpp"
#include "vmn/store/btree/page.hpp"
#include "vmn/store/freelist.hpp"

namespace vmn::store::btree_delete {

namespace {

// Key and value length of one cell: all the fill rules need, without
// reading overflow chains.
struct CellShape {
  std::int64_t key;
  std::uint64_t payload_len;
};

std::size_t size_of(const CellShape& c) { return page::cell_size(c.key, c.payload_len); }
std::size_t size_of(const Entry& e) { return page::cell_size(e.key, e.value.size()); }
std::size_t size_of(const split::EntryRef& e) { return page::cell_size(e.key, e.value.size()); }

// 12 + 2n + the cell sizes of cells [from, to).
template <class Cell>
std::size_t used_size(const std::vector<Cell>& cells, std::size_t from, std::size_t to) {
  std::size_t n = page::kHeaderSize + 2 * (to - from);
  for (std::size_t i = from; i < to; ++i) n += size_of(cells[i]);
  return n;
}
template <class Cell>
std::size_t used_size(const std::vector<Cell>& cells) {
  return used_size(cells, 0, cells.size());
}

// Out of line: the message's making is most of read_leaf_page's code, and
// a DELETE asks for all of its code path at once (code_path.hpp).
[[gnu::noinline, gnu::cold]] std::unexpected<StorageError> not_a_leaf(std::uint32_t page_no) {
  return integrity_fail("rebalance: page " + std::to_string(page_no) + " is not a leaf");
}

VMN_DELETE_PATH
StorageResult<PageRef> read_leaf_page(Pager& pager, std::uint32_t page_no) {
  auto image = pager.read_page(page_no);
  if (!image) return fail(image.error());
  auto type = page::page_type(bytes_of(*image));
  if (!type) return fail(type.error());
  if (*type != page::PageType::Leaf) return not_a_leaf(page_no);
  return image;
}

VMN_REBALANCE_PATH
StorageResult<std::vector<CellShape>> read_shapes(Pager& pager, std::uint32_t page_no) {
  auto image = read_leaf_page(pager, page_no);
  if (!image) return fail(image.error());
  page::Image bytes = bytes_of(*image);
  std::size_t n = page::cell_count_and_content_start(bytes).cell_count;
  std::vector<CellShape> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto cell = page::leaf_cell(bytes, i);
    if (!cell) return fail(cell.error());
    out.push_back(CellShape{cell->key, cell->payload_len});
  }
  return out;
}

// A leaf read for rewriting: its entries, its next-leaf pointer, and the
// first pages of its overflow chains (freed once both pages are read). An
// inline value is seen where it lies in the image read, which the rewrite
// copies once into the page it writes; a spilled one is read whole.
struct ReadLeaf {
  PageRef image;
  std::vector<split::EntryRef> entries;
  std::vector<Bytes> spilled;  // the values read from chains (their bytes stay put as it grows)
  std::uint32_t next_leaf = 0;
  std::vector<std::uint32_t> chains;
  // Marked by a scan or a writer: every record sound, with every page of
  // its chains watched. The leaves a rebalance writes of such records alone
  // are marked in turn, with the chains it writes; a DELETE that empties or
  // joins a leaf otherwise left it to be read whole by the next scan.
  bool sound = false;
};

// Gives back the images two leaves were read from, once their cells are
// written and before their parent is: the parent's new image then takes
// the block of an image just read, still in the caches, where a block let
// go of long before was written cold (copying the parent took 3.5-4.4 us
// of a merge after 100 INSERTs, 1.0-1.2 us so; the cold block is written by
// a later allocation instead). What viewed the images goes with them.
void let_go(ReadLeaf& a, ReadLeaf& b) {
  for (ReadLeaf* leaf : {&a, &b}) {
    leaf->entries.clear();
    leaf->spilled.clear();
    leaf->image.reset();
  }
}

VMN_REBALANCE_PATH
StorageResult<ReadLeaf> read_for_rewrite(Pager& pager, std::uint32_t page_no) {
  auto image = read_leaf_page(pager, page_no);
  if (!image) return fail(image.error());
  page::Image bytes = bytes_of(*image);
  std::size_t n = page::cell_count_and_content_start(bytes).cell_count;
  ReadLeaf out;
  out.next_leaf = page::right_pointer(bytes);
  out.entries.reserve(n + 1);
  std::uint64_t chain_pages = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto cell = page::leaf_cell(bytes, i);
    if (!cell) return fail(cell.error());
    if (!cell->overflow) {
      auto value = BTreeCursor::payload_in_page(bytes, *cell);
      if (!value) return fail(value.error());
      out.entries.push_back({cell->key, *value});
      continue;
    }
    auto first = page::read_u32_at(bytes, cell->payload_offset);
    if (!first) return fail(first.error());
    out.chains.push_back(*first);
    chain_pages += overflow::chain_pages(cell->payload_len);
    auto value = BTreeCursor::read_payload(pager, bytes, *cell);
    if (!value) return fail(value.error());
    out.spilled.push_back(std::move(*value));
    out.entries.push_back({cell->key, out.spilled.back()});
  }
  // Asked of the image just read, uncounted. A mark that does not watch
  // every page of the leaf's chains vouches for the cells alone.
  auto held = pager.read_page_marked(page_no, false);
  out.sound = held && held->marked && held->spill_reads == chain_pages && held->image == *image;
  out.image = std::move(*image);
  return out;
}

StorageStatus free_chains(Pager& pager, const ReadLeaf& leaf) {
  for (std::uint32_t first : leaf.chains) {
    if (auto r = overflow::free_chain(pager, first); !r) return r;
  }
  return {};
}

// Whether a sibling can give up one cell (its first, or with `from_end` its
// last) and stay full enough.
bool can_lend(const std::vector<CellShape>& cells, bool from_end) {
  std::uint64_t bound = cursor::leaf_max_cells();
  if (bound < kDefaultBound) return cells.size() > std::max<std::uint64_t>(bound / 2, 1);
  if (cells.size() < 2) return false;
  std::size_t rest = from_end ? used_size(cells, 0, cells.size() - 1) : used_size(cells, 1, cells.size());
  return rest >= kHalfPage;
}

bool fits_with_cell(const std::vector<CellShape>& cells, const CellShape& extra) {
  return used_size(cells) + 2 + size_of(extra) <= USABLE_SIZE;
}

std::unexpected<StorageError> nothing_to_lend(std::uint32_t page_no) {
  return integrity_fail("rebalance: page " + std::to_string(page_no) + " has no cell to lend");
}

}  // namespace

bool bytes_underfull(const std::vector<Entry>& entries) { return used_size(entries) < kHalfPage; }

bool fits_with(const std::vector<Entry>& entries, std::int64_t key, std::uint64_t payload_len) {
  return used_size(entries) + 2 + page::cell_size(key, payload_len) <= USABLE_SIZE;
}

namespace {

// The leaf without cell `idx`, from the cells read one by one: the general
// path, for a leaf whose removed cell does not lie whole in the page. Out
// of line, as not_a_leaf.
[[gnu::noinline]] StorageStatus write_leaf_without(Pager& pager, std::uint32_t leaf, const PageRef& image, std::size_t idx,
                                 bool overflow) {
  page::Image bytes = bytes_of(image);
  std::size_t n = page::cell_count_and_content_start(bytes).cell_count;
  std::vector<page::Image> cells;
  cells.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i == idx) continue;
    auto c = page::leaf_cell_bytes(bytes, i);
    if (!c) return fail(c.error());
    cells.push_back(*c);
  }
  auto rebuilt = page::build_leaf(cells, page::right_pointer(bytes));
  if (!rebuilt) return fail(rebuilt.error());
  auto next = new_page_image();
  std::memcpy(next->data(), rebuilt->data(), PAGE_SIZE);
  return overflow ? pager.write_page(leaf, std::move(next)) : pager.write_page_keeping_mark(leaf, std::move(next), image);
}

bool underfull(std::size_t cells, std::size_t used) {
  if (cells == 0 || used < kHalfPage) return true;
  std::uint64_t bound = cursor::leaf_max_cells();
  return bound < kDefaultBound && cells < bound / 2;
}

}  // namespace

VMN_DELETE_PATH
StorageResult<bool> remove_from_leaf(Pager& pager, std::uint32_t leaf, std::int64_t key, LeafFill* left) {
  if (left) *left = LeafFill{};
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
  // The other cells stay as they were: a scan's mark on the leaf holds,
  // unless the record removed had overflow pages, whose reads it counts.
  const bool keep_mark = !cell->overflow;
  if (!page::leaf_cell_bytes(bytes, *idx, *cell)) {
    if (auto w = write_leaf_without(pager, leaf, *image, *idx, cell->overflow); !w) return fail(w.error());
    return true;
  }
  // One pass over the cells, checked as the general path checks them, and
  // the leaf laid out as page::build_leaf would lay it out: a removal read
  // every cell twice and packed the page anew to move the cells below the
  // removed one by its length.
  leaf_pack::LeafCells cells;
  if (auto r = cells.scan(bytes); !r) return fail(r.error());
  bool written = false;
  if (cells.contiguous()) {
    if (auto plan = leaf_pack::plan_contiguous(cells, *idx, true, {})) {
      auto edited = pager.edit_in_place_first(
          leaf, *image, keep_mark, [&](std::uint8_t* d) { leaf_pack::pack_contiguous(d, d, cells, *idx, *plan, {}); },
          true);
      if (!edited) return fail(edited.error());
      written = *edited;
    }
  }
  if (!written) {
    auto rebuilt = leaf_pack::rebuild_leaf(bytes, cells, *idx, true, {});
    if (!rebuilt) return fail(rebuilt.error());
    auto w = keep_mark ? pager.write_page_keeping_mark(leaf, std::move(*rebuilt), *image)
                       : pager.write_page(leaf, std::move(*rebuilt));
    if (!w) return fail(w.error());
  }
  // Every other cell passed the scan's checks above, and the leaf's bounds
  // stay: a memo of the leaf chain keeps the leaf as it knew it.
  if (keep_mark && *idx != 0 && *idx + 1 != n) pager.note_keys_kept(leaf, Pager::kInlineRemoved);
  if (left) {
    left->known = true;
    left->cells = n - 1;
    left->used = page::kHeaderSize + 2 * (n - 1) + cells.packed_size() - page::cell_size(cell->key, cell->payload_len);
  }
  return true;
}

StorageStatus release_empty_tree(Pager& pager, std::uint32_t root) {
  auto top = pager.read_page(root);
  if (!top) return fail(top.error());
  auto type = page::page_type(bytes_of(*top));
  if (!type) return fail(type.error());
  if (*type == page::PageType::Leaf) return {};
  auto largest = BTreeCursor(pager, root).max_key();
  if (!largest) return fail(largest.error());
  if (*largest) return {};
  auto db_size = pager.header_u32(HDR_PAGE_COUNT);
  if (!db_size) return fail(db_size.error());
  // Every page below the root, each once; a tree naming a page twice (or
  // the root below itself) is damage, not pages to free twice.
  std::vector<std::uint32_t> below, todo;
  std::unordered_set<std::uint32_t> seen{root};
  auto node = page::parse_interior(bytes_of(*top));
  if (!node) return fail(node.error());
  todo = node->children;
  while (!todo.empty()) {
    std::uint32_t p = todo.back();
    todo.pop_back();
    if (!seen.insert(p).second) {
      return integrity_fail("release_empty_tree: page " + std::to_string(p) + " is reached twice");
    }
    if (below.size() >= *db_size) return integrity_fail("release_empty_tree: tree is larger than the file");
    below.push_back(p);
    auto image = pager.read_page(p);
    if (!image) return fail(image.error());
    auto t = page::page_type(bytes_of(*image));
    if (!t) return fail(t.error());
    if (*t == page::PageType::Leaf) continue;
    auto inner = page::parse_interior(bytes_of(*image));
    if (!inner) return fail(inner.error());
    todo.insert(todo.end(), inner->children.rbegin(), inner->children.rend());
  }
  if (auto w = page::init_empty_leaf(pager, root); !w) return w;
  for (std::uint32_t p : below) {
    if (auto f = freelist::free_page(pager, p); !f) return f;
  }
  return {};
}

VMN_DELETE_PATH
StorageResult<bool> leaf_underfull(Pager& pager, std::uint32_t leaf, const LeafFill& fill) {
  if (!fill.known) {
    auto cells = read_shapes(pager, leaf);
    if (!cells) return fail(cells.error());
    return underfull(cells->size(), used_size(*cells));
  }
  // Read as the test reads it, for the page reads it counts.
  auto image = read_leaf_page(pager, leaf);
  if (!image) return fail(image.error());
  return underfull(fill.cells, fill.used);
}

VMN_REBALANCE_PATH
StorageStatus rebalance_leaf(Pager& pager, std::vector<PathFrame> path, std::uint32_t leaf, bool* keys_kept) {
  if (keys_kept) *keys_kept = false;
  if (path.empty()) return {};
  std::uint32_t parent = path.back().page_no;
  std::size_t i = path.back().child_index;
  path.pop_back();
  auto p = read_children_around(pager, parent, leaf, i);
  if (!p) return fail(p.error());
  if (i >= p->count || p->at != leaf) {
    return integrity_fail("rebalance_leaf: parent child index mismatch");
  }
  // A parent naming one page twice would have it merged into itself and
  // freed while still in the tree.
  if ((i + 1 < p->count && p->after == leaf) || (i > 0 && p->before == leaf)) {
    return integrity_fail("rebalance: page " + std::to_string(leaf) + " is its own sibling");
  }
  auto cells = read_shapes(pager, leaf);
  if (!cells) return fail(cells.error());

  bool has_right = i + 1 < p->count;
  if (has_right) {
    std::uint32_t sibling = p->after;
    auto s = read_shapes(pager, sibling);
    if (!s) return fail(s.error());
    // A borrow, a merge and a redistribution all keep every cell they move.
    if (keys_kept && !s->empty()) *keys_kept = true;
    if (can_lend(*s, false) && fits_with_cell(*cells, s->front())) {
      return borrow_from_right(pager, std::move(path), leaf, sibling, parent, i);
    }
    if (i == 0) return merge_or_redistribute(pager, std::move(path), leaf, sibling, parent, i);
  }
  if (i == 0) return {};  // the only child of a keyless parent stays underfull

  std::uint32_t sibling = p->before;
  auto s = read_shapes(pager, sibling);
  if (!s) return fail(s.error());
  if (keys_kept && !s->empty()) *keys_kept = true;
  if (can_lend(*s, true) && fits_with_cell(*cells, s->back())) {
    return borrow_from_left(pager, std::move(path), leaf, sibling, parent, i);
  }
  if (has_right) return merge_or_redistribute(pager, std::move(path), leaf, p->after, parent, i);
  return merge_or_redistribute(pager, std::move(path), sibling, leaf, parent, i - 1);
}

VMN_REBALANCE_PATH
StorageStatus borrow_from_right(Pager& pager, std::vector<PathFrame> path, std::uint32_t leaf,
                                std::uint32_t sibling, std::uint32_t parent, std::size_t index) {
  auto l = read_for_rewrite(pager, leaf);
  if (!l) return fail(l.error());
  auto r = read_for_rewrite(pager, sibling);
  if (!r) return fail(r.error());
  if (r->entries.size() < 2) return nothing_to_lend(sibling);
  if (auto f = free_chains(pager, *l); !f) return f;
  if (auto f = free_chains(pager, *r); !f) return f;
  const bool sound = l->sound && r->sound;
  l->entries.push_back(std::move(r->entries.front()));
  r->entries.erase(r->entries.begin());
  if (auto w = split::write_leaf_refs(pager, leaf, l->entries, l->next_leaf, sound); !w) return w;
  if (auto w = split::write_leaf_refs(pager, sibling, r->entries, r->next_leaf, sound); !w) return w;
  const std::int64_t separator = r->entries.front().key;
  let_go(*l, *r);
  return set_separator(pager, std::move(path), parent, index, separator);
}

VMN_REBALANCE_PATH
StorageStatus borrow_from_left(Pager& pager, std::vector<PathFrame> path, std::uint32_t leaf,
                               std::uint32_t sibling, std::uint32_t parent, std::size_t index) {
  if (index == 0) return integrity_fail("rebalance: leaf " + std::to_string(leaf) + " has no left sibling");
  auto l = read_for_rewrite(pager, sibling);
  if (!l) return fail(l.error());
  auto r = read_for_rewrite(pager, leaf);
  if (!r) return fail(r.error());
  if (l->entries.size() < 2) return nothing_to_lend(sibling);
  if (auto f = free_chains(pager, *l); !f) return f;
  if (auto f = free_chains(pager, *r); !f) return f;
  const bool sound = l->sound && r->sound;
  r->entries.insert(r->entries.begin(), std::move(l->entries.back()));
  l->entries.pop_back();
  if (auto w = split::write_leaf_refs(pager, sibling, l->entries, l->next_leaf, sound); !w) return w;
  if (auto w = split::write_leaf_refs(pager, leaf, r->entries, r->next_leaf, sound); !w) return w;
  const std::int64_t separator = r->entries.front().key;
  let_go(*l, *r);
  return set_separator(pager, std::move(path), parent, index - 1, separator);
}

namespace {

template <class E>
StorageResult<std::pair<std::vector<E>, std::vector<E>>> redistribute_as(std::vector<E> entries) {
  std::size_t w = entries.size();
  if (w < 2) return integrity_fail("redistribute needs at least two cells");
  std::size_t total = used_size(entries) - page::kHeaderSize;
  std::optional<std::size_t> best;
  std::size_t best_larger = 0, left = 0;  // bytes of cells [0, k) with their pointers
  for (std::size_t k = 1; k < w; ++k) {
    left += 2 + size_of(entries[k - 1]);
    std::size_t lsize = page::kHeaderSize + left, rsize = page::kHeaderSize + (total - left);
    if (lsize > USABLE_SIZE || rsize > USABLE_SIZE) continue;
    std::size_t larger = std::max(lsize, rsize);
    if (!best || larger < best_larger) {
      best = k;
      best_larger = larger;
    }
  }
  if (!best) return integrity_fail("redistribute: no split keeps both halves within one page");
  auto cut = entries.begin() + static_cast<std::ptrdiff_t>(*best);
  std::vector<E> right(std::make_move_iterator(cut), std::make_move_iterator(entries.end()));
  entries.erase(cut, entries.end());
  return std::pair{std::move(entries), std::move(right)};
}

// Writes `joined`, `l`'s entries and then `r`'s, into `l`'s cached image
// itself, as write_leaf_refs would write them (with `sound`), when that
// image holds its cells packed as a rewrite lays them out: they keep their
// places and `r`'s go below them. False, with nothing written, for leaves
// with records on overflow pages (their chains are written anew) and for
// an image laid out otherwise or that the cache does not let be edited.
// Rebuilt, the merged leaf was a page of cold memory written, most of it a
// copy of cells that stay where they are.
VMN_REBALANCE_PATH
StorageResult<bool> merge_in_place(Pager& pager, std::uint32_t left, const ReadLeaf& l, const ReadLeaf& r,
                                   std::span<const split::EntryRef> joined, bool sound) {
  if (!l.chains.empty() || !r.chains.empty()) return false;
  leaf_pack::LeafCells cells;
  if (!cells.scan(bytes_of(l.image))) return false;
  const std::size_t n = cells.size();
  if (n + r.entries.size() != joined.size() || !cells.contiguous()) return false;
  const std::span<const split::EntryRef> added = joined.subspan(n);
  // Back to back from the end and each of its packed size: laid out as
  // lay_out_leaf lays them.
  const std::size_t top = n == 0 ? USABLE_SIZE : cells[n - 1].start;
  if (USABLE_SIZE - top != cells.packed_size()) return false;
  // Known to fit before the edit: lay_out_leaf stopping part way would
  // leave the cached image half written.
  std::size_t need = page::kHeaderSize + 2 * joined.size();
  for (const split::EntryRef& e : added) need += page::cell_size(e.key, e.value.size());
  if (need > top) return false;
  // As write_leaf_refs: keys out of order leave the leaf unmarked.
  for (std::size_t i = 1; i < joined.size(); ++i) {
    if (joined[i].key <= joined[i - 1].key) sound = false;
  }
  auto edited = pager.edit_in_place_first(
      left, l.image, false,
      [&](std::uint8_t* d) {
        leaf_pack::lay_out_leaf(
            d, joined.size(), r.next_leaf,
            [&](std::size_t i) { return page::cell_size(joined[i].key, joined[i].value.size()); },
            [&](std::size_t i, std::uint8_t* at) { split::put_inline_cell(joined[i], at); }, n, top);
      },
      true);
  if (!edited) return fail(edited.error());
  if (*edited && sound) pager.mark_page(left, l.image);
  return *edited;
}

}  // namespace

VMN_REBALANCE_PATH
StorageStatus merge_or_redistribute(Pager& pager, std::vector<PathFrame> path, std::uint32_t left,
                                    std::uint32_t right, std::uint32_t parent, std::size_t index) {
  auto l = read_for_rewrite(pager, left);
  if (!l) return fail(l.error());
  auto r = read_for_rewrite(pager, right);
  if (!r) return fail(r.error());
  if (auto f = free_chains(pager, *l); !f) return f;
  if (auto f = free_chains(pager, *r); !f) return f;
  const bool sound = l->sound && r->sound;
  std::vector<split::EntryRef> joined = std::move(l->entries);
  joined.insert(joined.end(), std::make_move_iterator(r->entries.begin()), std::make_move_iterator(r->entries.end()));

  if (used_size(joined) <= USABLE_SIZE) {
    auto in_place = merge_in_place(pager, left, *l, *r, joined, sound);
    if (!in_place) return fail(in_place.error());
    if (!*in_place) {
      if (auto w = split::write_leaf_refs(pager, left, joined, r->next_leaf, sound); !w) return w;
    }
    if (auto f = freelist::free_page(pager, right); !f) return f;
    joined.clear();
    let_go(*l, *r);
    return remove_child(pager, std::move(path), parent, index, index + 1);
  }
  auto shares = redistribute_as(std::move(joined));
  if (!shares) return fail(shares.error());
  if (auto w = split::write_leaf_refs(pager, left, shares->first, right, sound); !w) return w;
  if (auto w = split::write_leaf_refs(pager, right, shares->second, r->next_leaf, sound); !w) return w;
  const std::int64_t separator = shares->second.front().key;
  shares->first.clear();
  shares->second.clear();
  let_go(*l, *r);
  return set_separator(pager, std::move(path), parent, index, separator);
}

StorageResult<std::pair<std::vector<Entry>, std::vector<Entry>>> redistribute(std::vector<Entry> entries) {
  return redistribute_as(std::move(entries));
}

StorageResult<LeafEntries> read_leaf_entries(Pager& pager, std::uint32_t page_no) {
  auto leaf = read_for_rewrite(pager, page_no);
  if (!leaf) return fail(leaf.error());
  LeafEntries out{{}, leaf->next_leaf};
  out.entries.reserve(leaf->entries.size());
  for (const split::EntryRef& e : leaf->entries) {
    out.entries.push_back(Entry{e.key, Bytes(e.value.begin(), e.value.end())});
  }
  return out;
}

StorageStatus write_leaf_entries(Pager& pager, std::uint32_t page_no, const std::vector<Entry>& entries,
                                 std::uint32_t next_leaf, bool sound) {
  return split::write_leaf_entries(pager, page_no, entries, next_leaf, sound);
}

}  // namespace vmn::store::btree_delete
