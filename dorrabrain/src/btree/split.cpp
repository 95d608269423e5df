// Page split. Pages written here only enter the transaction's dirty set;
// an error stops the split and the transaction's rollback discards the
// partial work.
#include "btree/split.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "be.hpp"
#include "btree/leaf_pack.hpp"
#include "vmn/store/btree/overflow.hpp"
#include "vmn/store/btree/page.hpp"
#include "vmn/store/codec.hpp"
#include "vmn/store/freelist.hpp"

namespace vmn::store::split {

namespace {

// The largest leaf cell one page can take: 8188 less the header and one
// cell pointer.
constexpr std::size_t kMaxLeafCell = USABLE_SIZE - page::kHeaderSize - 2;

std::size_t entry_size(const Entry& e) { return page::cell_size(e.key, e.value.size()); }

std::size_t interior_cell_size(std::int64_t key) {
  return 4 + codec::varint_length(static_cast<std::uint64_t>(key));
}

StorageResult<std::vector<Entry>> read_entries(Pager& pager, const PageRef& leaf) {
  page::Image image = bytes_of(leaf);
  std::size_t n = page::cell_count_and_content_start(image).cell_count;
  std::vector<Entry> entries;
  entries.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    auto e = BTreeCursor::read_leaf_entry(pager, image, i);
    if (!e) return fail(e.error());
    entries.push_back(std::move(*e));
  }
  return entries;
}

StorageStatus free_chains(Pager& pager, const PageRef& leaf) {
  page::Image image = bytes_of(leaf);
  std::size_t n = page::cell_count_and_content_start(image).cell_count;
  for (std::size_t i = 0; i < n; ++i) {
    auto cell = page::leaf_cell(image, i);
    if (!cell) return fail(cell.error());
    if (!cell->overflow) continue;
    auto first = page::read_u32_at(image, cell->payload_offset);
    if (!first) return fail(first.error());
    if (auto r = overflow::free_chain(pager, *first); !r) return r;
  }
  return {};
}

// Greedy packing by bytes of cells of the given sizes: returns the group
// boundaries (start indexes).
std::vector<std::size_t> pack_groups(const std::vector<std::size_t>& sizes) {
  std::vector<std::size_t> starts{0};
  std::size_t used = 0, count = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::size_t sz = sizes[i];
    if (count > 0 && page::kHeaderSize + 2 * (count + 1) + used + sz > USABLE_SIZE) {
      starts.push_back(i);
      used = 0;
      count = 0;
    }
    used += sz;
    ++count;
  }
  return starts;
}

StorageResult<std::vector<std::uint32_t>> allocate_pages(Pager& pager, std::size_t n) {
  std::vector<std::uint32_t> pages;
  for (std::size_t i = 0; i < n; ++i) {
    auto p = freelist::allocate(pager);
    if (!p) return fail(p.error());
    pages.push_back(*p);
  }
  return pages;
}

struct Level {
  std::vector<std::uint32_t> pages;  // the split page first, then the new ones
  std::vector<std::int64_t> seps;
};

// Spreads an interior key list over as many pages as needed. Returns the
// pages and separators when the page split, nothing when it fitted.
StorageResult<std::optional<Level>> spread_interior(Pager& pager, std::uint32_t page_no,
                                                    const std::vector<std::int64_t>& keys,
                                                    const std::vector<std::uint32_t>& children);

// What became of a level's new pages at their parent: taken in, spread
// (the level above then takes the pages of the spread), or left to the
// general path with nothing written.
enum class Parent { Entered, Spreads, Unknown };

// spread_interior's packing of a packed parent's grown list, the nodes
// built from where the cells lie: the greedy runs (a node takes cells while
// they fit by bytes and number, the cell that does not goes up) found by
// bisection over the cells' offsets rather than cell by cell.
StorageResult<Parent> spread_packed(Pager& pager, std::uint32_t page_no, const page::GrownInterior& grown,
                                    Level& level) {
  const std::uint64_t max_keys = cursor::leaf_max_cells();
  const std::size_t m = grown.size();
  struct Node {
    std::size_t first, end;
  };
  std::vector<Node> nodes;
  std::vector<std::int64_t> seps;
  for (std::size_t first = 0;;) {
    if (first == m) {
      nodes.push_back(Node{m, m});
      break;
    }
    // Cells [first, e) fit when their bytes and pointers do and they are
    // not too many; the first always goes in.
    const std::size_t base = grown.prefix(first);
    auto fits = [&](std::size_t e) {
      return page::kHeaderSize + 2 * (e - first) + grown.prefix(e) - base <= USABLE_SIZE && e - first <= max_keys;
    };
    std::size_t lo = first + 1, hi = m;  // the end is the last e in [lo, hi] that fits (lo whatever)
    while (lo < hi) {
      const std::size_t mid = hi - (hi - lo) / 2;
      if (fits(mid)) lo = mid;
      else hi = mid - 1;
    }
    nodes.push_back(Node{first, lo});
    if (lo == m) break;
    seps.push_back(grown.key(lo));
    first = lo + 1;
  }
  if (nodes.size() == 1) return Parent::Unknown;
  auto extra = allocate_pages(pager, nodes.size() - 1);
  if (!extra) return fail(extra.error());
  std::vector<std::uint32_t> pages{page_no};
  pages.insert(pages.end(), extra->begin(), extra->end());
  for (std::size_t g = 0; g < nodes.size(); ++g) {
    auto image = new_page_image();
    grown.build(nodes[g].first, nodes[g].end, image->data());
    const PageRef built = image;
    if (auto w = pager.write_page(pages[g], std::move(image)); !w) return fail(w.error());
    pager.mark_page(pages[g], built);
  }
  level = Level{std::move(pages), std::move(seps)};  // `grown` reads the old one: not used past here
  return Parent::Spreads;
}

// Enters a level's new pages into their parent where its cells lie, when
// the parent is packed as a rebuild packs it: in place when they fit, else
// spread from where the cells lie, `level` becoming the spread's. A parent
// of a bulk-loaded tree holds some 900 keys, and parsing it into lists and
// building it again for each split below cost more than the rest of the
// insert. Unknown, with nothing written, when the parent is not packed so.
//
// An interior image found packed is marked (the mark belongs to the image,
// and only leaf walks read the marks of leaves), as are the images a spread
// builds, and an entry in place keeps the mark, its result being packed
// too: the next split below takes the layout on the mark's word instead of
// checking each of some 900 cells again.
StorageResult<Parent> enter_in_place(Pager& pager, std::uint32_t parent, const Pager::MarkedPage& read,
                                     Level& level) {
  if (level.pages.size() != level.seps.size() + 1) return Parent::Unknown;
  const PageRef& image = read.image;
  auto p = read.marked ? page::packed_interior_known(bytes_of(image), level.pages.front())
                       : page::packed_interior(bytes_of(image), level.pages.front());
  if (!p) return Parent::Unknown;
  if (!read.marked) pager.mark_page(parent, image);
  if (p->count + level.seps.size() > cursor::leaf_max_cells() ||
      p->used + page::interior_cells_size(level.seps) > USABLE_SIZE) {
    return spread_packed(pager, parent, page::GrownInterior(bytes_of(image), *p, level.seps, level.pages), level);
  }
  auto edit = [&](std::uint8_t* d) { page::insert_into_packed_interior(d, *p, level.seps, level.pages); };
  if (pager.edit_in_place(parent, image, true, edit)) return Parent::Entered;
  auto copy = new_page_image();
  std::memcpy(copy->data(), image->data(), PAGE_SIZE);
  edit(copy->data());
  const PageRef built = copy;
  if (auto w = pager.write_page(parent, std::move(copy)); !w) return fail(w.error());
  pager.mark_page(parent, built);
  return Parent::Entered;
}

// Carries a split upwards: the parents along `path` take the new pages,
// splitting in turn, and a split root is pushed down. A loop rather than
// recursion, since a tree built with a small DORRA_LEAF_MAX_CELLS can be
// very deep.
StorageStatus continue_up(Pager& pager, std::vector<PathFrame> path, Level level) {
  while (!path.empty()) {
    std::uint32_t parent = path.back().page_no;
    path.pop_back();
    auto read = pager.read_page_marked(parent, true);
    if (!read) return fail(read.error());
    auto entry = enter_in_place(pager, parent, *read, level);
    if (!entry) return fail(entry.error());
    if (*entry == Parent::Entered) return {};
    if (*entry == Parent::Spreads) continue;
    auto node = page::parse_interior(bytes_of(read->image));
    if (!node) return fail(node.error());
    auto it = std::find(node->children.begin(), node->children.end(), level.pages.front());
    if (it == node->children.end()) return integrity_fail("split: old child not found in parent");
    std::size_t i = static_cast<std::size_t>(it - node->children.begin());
    node->keys.insert(node->keys.begin() + static_cast<std::ptrdiff_t>(i), level.seps.begin(), level.seps.end());
    node->children.insert(node->children.begin() + static_cast<std::ptrdiff_t>(i + 1), level.pages.begin() + 1,
                          level.pages.end());
    if (node->keys.size() <= cursor::leaf_max_cells() && page::interior_fits(node->keys)) {
      auto built = page::build_interior(node->keys, node->children);
      if (!built) return fail(built.error());
      return pager.write_page(parent, *built);
    }
    auto next = spread_interior(pager, parent, node->keys, node->children);
    if (!next) return fail(next.error());
    if (!*next) return {};
    level = std::move(**next);
  }
  return push_down_root(pager, level.pages, level.seps);
}

}  // namespace

void put_inline_cell(const EntryRef& e, std::uint8_t* at) {
  at += codec::put_varint(static_cast<std::uint64_t>(e.key), at);
  at += codec::put_varint(e.value.size(), at);
  if (!e.value.empty()) std::memcpy(at, e.value.data(), e.value.size());
}

StorageStatus write_leaf_refs(Pager& pager, std::uint32_t page_no, std::span<const EntryRef> entries,
                              std::uint32_t next_leaf, bool sound) {
  // The chains written for long values, in entry order: a sound leaf is
  // marked with them, as a scan that read them would mark it, so that the
  // next scan does not read a row of documents and its chain again only to
  // learn it sound.
  std::vector<Pager::Chain> chains;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntryRef& e = entries[i];
    if (i > 0 && e.key <= entries[i - 1].key) sound = false;
    if (e.value.size() <= MAX_INLINE_PAYLOAD) continue;
    auto first = overflow::write_chain(pager, e.value);
    if (!first) return fail(first.error());
    chains.push_back({*first, static_cast<std::uint32_t>(overflow::chain_pages(e.value.size()))});
  }
  auto made = new_page_image();
  std::size_t spilled = 0;
  const bool fits = leaf_pack::lay_out_leaf(
      made->data(), entries.size(), next_leaf,
      [&](std::size_t i) { return page::cell_size(entries[i].key, entries[i].value.size()); },
      [&](std::size_t i, std::uint8_t* at) {
        const EntryRef& e = entries[i];
        if (e.value.size() <= MAX_INLINE_PAYLOAD) return put_inline_cell(e, at);
        at += codec::put_varint(static_cast<std::uint64_t>(e.key), at);
        at += codec::put_varint(e.value.size(), at);
        be::put32(at, chains[spilled++].first);
      });
  if (!fits) return integrity_fail("leaf page overflow while packing cells");
  if (!sound) return pager.write_page(page_no, std::move(made));
  // Taken after the chains were written: the pager holds their pages as
  // written, and a later change of one drops the mark.
  const std::uint64_t since = pager.change_mark();
  const PageRef written = made;
  if (auto w = pager.write_page(page_no, std::move(made)); !w) return w;
  if (chains.empty()) {
    pager.mark_page(page_no, written);
  } else {
    pager.mark_page(page_no, written, chains, since);
  }
  return {};
}

StorageStatus write_leaf_entries(Pager& pager, std::uint32_t page_no, const std::vector<Entry>& entries,
                                 std::uint32_t next_leaf, bool sound) {
  std::vector<EntryRef> refs;
  refs.reserve(entries.size());
  for (const Entry& e : entries) refs.push_back({e.key, e.value});
  return write_leaf_refs(pager, page_no, refs, next_leaf, sound);
}

namespace {

// The next-leaf pointer of page `g` of a split: the page after it, the last
// one the split leaf's old pointer. Each page is written with it at once;
// written with 0 and then read, patched and written again, it took a copy
// of the page and a second write for the same image. The page-read count
// still takes the patch's read of every page.
std::uint32_t linked_next(const std::vector<std::uint32_t>& pages, std::size_t g, std::uint32_t old_next) {
  return g + 1 < pages.size() ? pages[g + 1] : old_next;
}

// Writes a leaf of `cells` (inline, keys ascending) linked to `next`, and
// with `marked` marks it as a scan would: the caller knows every cell sound.
StorageStatus write_cells(Pager& pager, std::uint32_t page_no, const std::vector<page::Image>& cells,
                          std::uint32_t next, bool marked) {
  auto made = new_page_image();
  if (!leaf_pack::lay_out_leaf(
          made->data(), cells.size(), next, [&](std::size_t i) { return cells[i].size(); },
          [&](std::size_t i, std::uint8_t* at) { std::memcpy(at, cells[i].data(), cells[i].size()); })) {
    return integrity_fail("leaf page overflow while packing cells");
  }
  const PageRef written = made;
  if (auto w = pager.write_page(page_no, std::move(made)); !w) return w;
  if (marked) pager.mark_page(page_no, written);
  return {};
}

// The split of a leaf whose cells, old and new, are all inline: no chain to
// free or write, so the cells move as they are, byte for byte, instead of
// being decoded into entries and encoded again. Pages are read, allocated
// and written as by the general path. A page written is marked when its
// cells are all sound as a scan would find them: those of a marked image
// (`from_marked`), and the new one when `vouched`. An INSERT of ascending
// keys splits the last leaf every few rows, and each half was otherwise
// read whole again by the next scan.
StorageStatus split_inline_leaf(Pager& pager, std::vector<PathFrame> path, std::uint32_t leaf,
                                const PageRef& image, std::vector<page::LeafCell> infos, std::int64_t key,
                                std::span<const std::uint8_t> value, bool from_marked, bool vouched) {
  page::Image img = bytes_of(image);
  std::vector<page::Image> cells;
  std::vector<std::int64_t> keys;
  std::vector<std::size_t> sizes;
  cells.reserve(infos.size() + 1);
  keys.reserve(infos.size() + 1);
  sizes.reserve(infos.size() + 1);
  for (std::size_t i = 0; i < infos.size(); ++i) {
    auto bytes = page::leaf_cell_bytes(img, i, infos[i]);
    if (!bytes) return fail(bytes.error());
    cells.push_back(*bytes);
    keys.push_back(infos[i].key);
    sizes.push_back(page::cell_size(infos[i].key, infos[i].payload_len));
  }
  Bytes fresh = page::make_inline_cell(key, value);
  auto at = static_cast<std::ptrdiff_t>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
  cells.insert(cells.begin() + at, page::Image(fresh));
  keys.insert(keys.begin() + at, key);
  sizes.insert(sizes.begin() + at, page::cell_size(key, value.size()));
  std::vector<std::size_t> starts = pack_groups(sizes);
  auto again = pager.read_page(leaf);
  if (!again) return fail(again.error());
  std::uint32_t old_next = page::right_pointer(bytes_of(*again));
  const auto fresh_at = static_cast<std::size_t>(at);
  auto write_group = [&](std::size_t g, std::uint32_t page_no, std::uint32_t next) -> StorageStatus {
    std::size_t end = g + 1 < starts.size() ? starts[g + 1] : cells.size();
    std::vector<page::Image> group(cells.begin() + static_cast<std::ptrdiff_t>(starts[g]),
                                   cells.begin() + static_cast<std::ptrdiff_t>(end));
    const bool has_fresh = starts[g] <= fresh_at && fresh_at < end;
    const bool fresh_alone = has_fresh && end - starts[g] == 1;
    return write_cells(pager, page_no, group, next, (!has_fresh || vouched) && (from_marked || fresh_alone));
  };
  if (starts.size() == 1) return write_group(0, leaf, old_next);
  auto extra = allocate_pages(pager, starts.size() - 1);
  if (!extra) return fail(extra.error());
  std::vector<std::uint32_t> pages{leaf};
  pages.insert(pages.end(), extra->begin(), extra->end());
  std::vector<std::int64_t> seps;
  for (std::size_t g = 1; g < starts.size(); ++g) seps.push_back(keys[starts[g]]);
  for (std::size_t g = 0; g < starts.size(); ++g) {
    if (auto r = write_group(g, pages[g], linked_next(pages, g, old_next)); !r) return r;
  }
  pager.add_reads(pages.size());
  return continue_up(pager, std::move(path), Level{std::move(pages), std::move(seps)});
}

}  // namespace

StorageStatus split_leaf(Pager& pager, std::vector<PathFrame> path, std::uint32_t leaf, std::int64_t key,
                         std::span<const std::uint8_t> value, bool vouched) {
  auto read = pager.read_page_marked(leaf, true);
  if (!read) return fail(read.error());
  const PageRef image = std::move(read->image);
  if (value.size() <= MAX_INLINE_PAYLOAD) {
    std::size_t n = page::cell_count_and_content_start(bytes_of(image)).cell_count;
    std::vector<page::LeafCell> infos;
    infos.reserve(n);
    bool inline_only = true;
    for (std::size_t i = 0; i < n && inline_only; ++i) {
      auto cell = page::leaf_cell(bytes_of(image), i);
      if (!cell) return fail(cell.error());
      inline_only = !cell->overflow;
      infos.push_back(*cell);
    }
    if (inline_only) {
      return split_inline_leaf(pager, std::move(path), leaf, image, std::move(infos), key, value, read->marked,
                               vouched);
    }
  }
  auto entries = read_entries(pager, image);
  if (!entries) return fail(entries.error());
  if (auto r = free_chains(pager, image); !r) return r;
  auto pos = std::lower_bound(entries->begin(), entries->end(), key,
                              [](const Entry& e, std::int64_t k) { return e.key < k; });
  entries->insert(pos, Entry{key, Bytes(value.begin(), value.end())});
  for (const Entry& e : *entries) {
    if (entry_size(e) > kMaxLeafCell) return integrity_fail("leaf split: a single cell exceeds one page");
  }
  std::vector<std::size_t> sizes;
  sizes.reserve(entries->size());
  for (const Entry& e : *entries) sizes.push_back(entry_size(e));
  std::vector<std::size_t> starts = pack_groups(sizes);
  auto again = pager.read_page(leaf);
  if (!again) return fail(again.error());
  std::uint32_t old_next = page::right_pointer(bytes_of(*again));
  auto group = [&](std::size_t g) {
    std::size_t end = g + 1 < starts.size() ? starts[g + 1] : entries->size();
    return std::vector<Entry>(std::make_move_iterator(entries->begin() + static_cast<std::ptrdiff_t>(starts[g])),
                              std::make_move_iterator(entries->begin() + static_cast<std::ptrdiff_t>(end)));
  };
  // Values read from a marked leaf are sound; the new one where vouched.
  const bool from_marked = read->marked;
  if (starts.size() == 1) return write_leaf_entries(pager, leaf, *entries, old_next, from_marked && vouched);
  auto extra = allocate_pages(pager, starts.size() - 1);
  if (!extra) return fail(extra.error());
  std::vector<std::uint32_t> pages{leaf};
  pages.insert(pages.end(), extra->begin(), extra->end());
  std::vector<std::int64_t> seps;
  for (std::size_t g = 1; g < starts.size(); ++g) seps.push_back((*entries)[starts[g]].key);
  for (std::size_t g = 0; g < starts.size(); ++g) {
    const std::size_t end = g + 1 < starts.size() ? starts[g + 1] : entries->size();
    if (vouched && value.size() <= MAX_INLINE_PAYLOAD && end - starts[g] == 1 && (*entries)[starts[g]].key == key) {
      // The new row alone on its page (a row appended past a leaf holding
      // a spilled record): sound as its writer vouched.
      const Bytes cell = page::make_inline_cell(key, value);
      if (auto r = write_cells(pager, pages[g], {page::Image(cell)}, linked_next(pages, g, old_next), true); !r) {
        return r;
      }
      continue;
    }
    const bool has_new = std::any_of(entries->begin() + static_cast<std::ptrdiff_t>(starts[g]),
                                     entries->begin() + static_cast<std::ptrdiff_t>(end),
                                     [key](const Entry& e) { return e.key == key; });
    if (auto r = write_leaf_entries(pager, pages[g], group(g), linked_next(pages, g, old_next),
                                    from_marked && (vouched || !has_new));
        !r) {
      return r;
    }
  }
  pager.add_reads(pages.size());
  return continue_up(pager, std::move(path), Level{std::move(pages), std::move(seps)});
}

StorageStatus update_parent(Pager& pager, std::vector<PathFrame> path, std::uint32_t parent,
                            std::uint32_t old_child, const std::vector<std::uint32_t>& new_children,
                            const std::vector<std::int64_t>& separators) {
  path.push_back(PathFrame{parent, 0});
  Level level{{old_child}, separators};
  level.pages.insert(level.pages.end(), new_children.begin(), new_children.end());
  return continue_up(pager, std::move(path), std::move(level));
}

namespace {

StorageResult<std::optional<Level>> spread_interior(Pager& pager, std::uint32_t page_no,
                                                    const std::vector<std::int64_t>& keys,
                                                    const std::vector<std::uint32_t>& children) {
  if (children.size() != keys.size() + 1) {
    return integrity_fail("interior node: " + std::to_string(children.size()) + " children for " +
                          std::to_string(keys.size()) + " keys");
  }
  // Each node is a run of the lists: keys [first, end) with children
  // [first, end] (a node's keys are followed by the separator that went
  // up, which is why `first` of the next node is one past it). Built from
  // the runs in place rather than from copies.
  struct Node {
    std::size_t first = 0;
    std::size_t end = 0;
  };
  std::vector<Node> nodes(1);
  Level level;
  std::uint64_t max_keys = cursor::leaf_max_cells();
  std::size_t bytes = 0;
  for (std::size_t j = 0; j < keys.size(); ++j) {
    Node& cur = nodes.back();
    std::size_t sz = interior_cell_size(keys[j]);
    std::size_t n = cur.end - cur.first;
    bool joins = n == 0 || (page::kHeaderSize + 2 * (n + 1) + bytes + sz <= USABLE_SIZE && n < max_keys);
    if (joins) {
      cur.end = j + 1;
      bytes += sz;
    } else {
      level.seps.push_back(keys[j]);
      nodes.push_back(Node{j + 1, j + 1});
      bytes = 0;
    }
  }
  if (nodes.size() == 1) {
    auto built = page::build_interior(keys, children);
    if (!built) return fail(built.error());
    if (auto w = pager.write_page(page_no, *built); !w) return fail(w.error());
    return std::optional<Level>();
  }
  auto extra = allocate_pages(pager, nodes.size() - 1);
  if (!extra) return fail(extra.error());
  level.pages.push_back(page_no);
  level.pages.insert(level.pages.end(), extra->begin(), extra->end());
  const std::span<const std::int64_t> all_keys(keys);
  const std::span<const std::uint32_t> all_children(children);
  for (std::size_t g = 0; g < nodes.size(); ++g) {
    const std::size_t count = nodes[g].end - nodes[g].first;
    auto built = page::build_interior(all_keys.subspan(nodes[g].first, count),
                                      all_children.subspan(nodes[g].first, count + 1));
    if (!built) return fail(built.error());
    if (auto w = pager.write_page(level.pages[g], *built); !w) return fail(w.error());
  }
  return std::optional<Level>(std::move(level));
}

}  // namespace

StorageStatus split_interior(Pager& pager, std::vector<PathFrame> path, std::uint32_t page_no,
                             const std::vector<std::int64_t>& keys, const std::vector<std::uint32_t>& children) {
  auto level = spread_interior(pager, page_no, keys, children);
  if (!level) return fail(level.error());
  if (!*level) return {};
  return continue_up(pager, std::move(path), std::move(**level));
}

StorageStatus push_down_root(Pager& pager, const std::vector<std::uint32_t>& pages,
                             const std::vector<std::int64_t>& separators) {
  auto fresh = freelist::allocate(pager);
  if (!fresh) return fail(fresh.error());
  auto root = pager.read_page(pages.front());
  if (!root) return fail(root.error());
  if (auto r = pager.write_page(*fresh, bytes_of(*root)); !r) return r;
  std::vector<std::uint32_t> children{*fresh};
  children.insert(children.end(), pages.begin() + 1, pages.end());
  auto built = page::build_interior(separators, children);
  if (!built) return fail(built.error());
  return pager.write_page(pages.front(), *built);
}

}  // namespace vmn::store::split
