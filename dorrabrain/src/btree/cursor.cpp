// B-tree cursor: descent, lookups, insert or replace, scans.
#include "dorrabrain/btree/cursor.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "btree/delete.hpp"
#include "btree/split.hpp"
#include "dorrabrain/btree/overflow.hpp"

namespace dorrabrain {

namespace cursor {

std::uint64_t leaf_max_cells() {
  constexpr std::uint64_t kDefault = 9999;
  const char* s = std::getenv("DORRA_LEAF_MAX_CELLS");
  if (s == nullptr) return kDefault;
  if (*s == '+') ++s;
  if (*s == '\0') return kDefault;
  std::uint64_t v = 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return kDefault;
    unsigned d = static_cast<unsigned>(*s - '0');
    if (v > (UINT64_MAX - d) / 10) return kDefault;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace cursor

namespace {

StorageResult<page::PageType> type_of(const PageRef& p) { return page::page_type(bytes_of(p)); }

// A descent that passes more pages than the file holds revisits a page: the
// child pointers of a damaged tree loop. (Sound trees can be deep: with a
// small DORRA_LEAF_MAX_CELLS the interior split leaves keyless nodes.)
StorageResult<std::uint64_t> depth_limit(Pager& pager) {
  auto pages = pager.header_u32(HDR_PAGE_COUNT);
  if (!pages) return fail(pages.error());
  return std::uint64_t{*pages} + 1;
}

std::unexpected<StorageError> descent_loops(std::uint32_t root) {
  return integrity_fail("btree descent from root " + std::to_string(root) + " revisits a page");
}

std::uint16_t cell_count(const PageRef& p) { return page::cell_count_and_content_start(bytes_of(p)).cell_count; }

// The inline payload of a cell, checked against the page bounds.
StorageResult<std::span<const std::uint8_t>> inline_payload(page::Image image, const page::LeafCell& cell,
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

}  // namespace

StorageResult<BTreeCursor::SeekResult> BTreeCursor::seek(std::int64_t key) {
  path_.clear();
  auto limit = depth_limit(pager_);
  if (!limit) return fail(limit.error());
  std::uint32_t p = root_;
  for (std::size_t depth = 0;; ++depth) {
    if (depth >= *limit) return descent_loops(root_);
    auto image = pager_.read_page(p);
    if (!image) return fail(image.error());
    auto type = type_of(*image);
    if (!type) return fail(type.error());
    if (*type == page::PageType::Leaf) {
      auto idx = page::leaf_lower_bound(bytes_of(*image), key);
      if (!idx) return fail(idx.error());
      return SeekResult{p, *idx};
    }
    auto j = page::interior_child_index(bytes_of(*image), key);
    if (!j) return fail(j.error());
    auto child = page::interior_child(bytes_of(*image), *j);
    if (!child) return fail(child.error());
    path_.push_back(PathFrame{p, *j});
    p = *child;
  }
}

StorageResult<std::uint32_t> BTreeCursor::first_leaf() {
  auto limit = depth_limit(pager_);
  if (!limit) return fail(limit.error());
  std::uint32_t p = root_;
  for (std::size_t depth = 0;; ++depth) {
    if (depth >= *limit) return descent_loops(root_);
    auto image = pager_.read_page(p);
    if (!image) return fail(image.error());
    auto type = type_of(*image);
    if (!type) return fail(type.error());
    if (*type == page::PageType::Leaf) return p;
    auto child = page::interior_child(bytes_of(*image), 0);
    if (!child) return fail(child.error());
    p = *child;
  }
}

StorageResult<std::optional<std::int64_t>> BTreeCursor::max_key() {
  auto limit = depth_limit(pager_);
  if (!limit) return fail(limit.error());
  std::uint32_t p = root_;
  for (std::size_t depth = 0;; ++depth) {
    if (depth >= *limit) return descent_loops(root_);
    auto image = pager_.read_page(p);
    if (!image) return fail(image.error());
    auto type = type_of(*image);
    if (!type) return fail(type.error());
    if (*type == page::PageType::Interior) {
      p = page::right_pointer(bytes_of(*image));
      continue;
    }
    std::size_t n = cell_count(*image);
    if (n > 0) {
      auto k = page::leaf_key(bytes_of(*image), n - 1);
      if (!k) return fail(k.error());
      return std::optional<std::int64_t>(*k);
    }
    if (depth == 0) return std::optional<std::int64_t>();
    // Deletes do not rebalance yet, so the rightmost leaf may be empty while
    // keys remain to its left: find the last key along the chain.
    std::optional<std::int64_t> last;
    auto leaf = first_leaf();
    if (!leaf) return fail(leaf.error());
    auto r = walk_chain(*leaf, std::nullopt, std::nullopt, [&](std::int64_t k, std::span<const std::uint8_t>) {
      last = k;
      return true;
    });
    if (!r) return fail(r.error());
    return last;
  }
}

StorageResult<Bytes> BTreeCursor::read_payload(Pager& pager, page::Image image, const page::LeafCell& cell) {
  if (cell.overflow) {
    auto first = page::read_u32_at(image, cell.payload_offset);
    if (!first) return fail(first.error());
    return overflow::read_chain(pager, *first, cell.payload_len);
  }
  std::uint64_t end = cell.payload_offset + cell.payload_len;
  if (end > image.size()) {
    return integrity_fail("leaf cell payload spans [" + std::to_string(cell.payload_offset) + ", " +
                          std::to_string(end) + ") past the page");
  }
  return Bytes(image.begin() + static_cast<std::ptrdiff_t>(cell.payload_offset),
               image.begin() + static_cast<std::ptrdiff_t>(end));
}

StorageResult<Bytes> BTreeCursor::read_payload(page::Image image, const page::LeafCell& cell) {
  return read_payload(pager_, image, cell);
}

StorageResult<Entry> BTreeCursor::read_leaf_entry(Pager& pager, page::Image image, std::size_t index) {
  auto cell = page::leaf_cell(image, index);
  if (!cell) return fail(cell.error());
  auto value = read_payload(pager, image, *cell);
  if (!value) return fail(value.error());
  return Entry{cell->key, std::move(*value)};
}

StorageResult<std::optional<Bytes>> BTreeCursor::get(std::int64_t key) {
  auto s = seek(key);
  if (!s) return fail(s.error());
  auto leaf = pager_.read_page(s->leaf);
  if (!leaf) return fail(leaf.error());
  if (s->index >= cell_count(*leaf)) return std::optional<Bytes>();
  auto cell = page::leaf_cell(bytes_of(*leaf), s->index);
  if (!cell) return fail(cell.error());
  if (cell->key != key) return std::optional<Bytes>();
  auto value = read_payload(bytes_of(*leaf), *cell);
  if (!value) return fail(value.error());
  return std::optional<Bytes>(std::move(*value));
}

StorageResult<Bytes> BTreeCursor::new_cell(std::int64_t key, std::span<const std::uint8_t> value) {
  if (value.size() <= MAX_INLINE_PAYLOAD) return page::make_inline_cell(key, value);
  auto first = overflow::write_chain(pager_, value);
  if (!first) return fail(first.error());
  return page::make_overflow_cell(key, value.size(), *first);
}

StorageResult<PageData> BTreeCursor::leaf_with_cell(page::Image leaf, std::size_t index, bool replace,
                                                    const Bytes& cell) {
  std::size_t n = page::cell_count_and_content_start(leaf).cell_count;
  std::vector<page::Image> cells;
  cells.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (i == index) cells.emplace_back(cell.data(), cell.size());
    if (i == index && replace) continue;
    auto bytes = page::leaf_cell_bytes(leaf, i);
    if (!bytes) return fail(bytes.error());
    cells.push_back(*bytes);
  }
  if (index >= n) cells.emplace_back(cell.data(), cell.size());
  return page::build_leaf(cells, page::right_pointer(leaf));
}

StorageResult<PageData> BTreeCursor::leaf_without_cell(page::Image leaf, std::size_t index) {
  std::size_t n = page::cell_count_and_content_start(leaf).cell_count;
  std::vector<page::Image> cells;
  cells.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i == index) continue;
    auto bytes = page::leaf_cell_bytes(leaf, i);
    if (!bytes) return fail(bytes.error());
    cells.push_back(*bytes);
  }
  return page::build_leaf(cells, page::right_pointer(leaf));
}

StorageResult<bool> BTreeCursor::insert(std::int64_t key, std::span<const std::uint8_t> value) {
  auto s = seek(key);
  if (!s) return fail(s.error());
  auto leaf = pager_.read_page(s->leaf);
  if (!leaf) return fail(leaf.error());
  page::Image image = bytes_of(*leaf);
  std::size_t n = cell_count(*leaf);
  std::size_t i = s->index;
  std::size_t new_size = page::cell_size(key, value.size());
  bool present = false;
  if (i < n) {
    auto k = page::leaf_key(image, i);
    if (!k) return fail(k.error());
    present = *k == key;
  }
  std::size_t others = 0;
  for (std::size_t c = 0; c < n; ++c) {
    if (present && c == i) continue;
    auto cell = page::leaf_cell(image, c);
    if (!cell) return fail(cell.error());
    others += page::cell_size(cell->key, cell->payload_len);
  }
  if (present) {
    auto old = page::leaf_cell(image, i);
    if (!old) return fail(old.error());
    if (old->overflow) {
      auto first = page::read_u32_at(image, old->payload_offset);
      if (!first) return fail(first.error());
      if (auto r = overflow::free_chain(pager_, *first); !r) return fail(r.error());
    }
    if (page::kHeaderSize + 2 * n + others + new_size <= USABLE_SIZE) {
      auto cell = new_cell(key, value);
      if (!cell) return fail(cell.error());
      auto rebuilt = leaf_with_cell(image, i, true, *cell);
      if (!rebuilt) return fail(rebuilt.error());
      if (auto w = pager_.write_page(s->leaf, *rebuilt); !w) return fail(w.error());
      return false;
    }
    auto rebuilt = leaf_without_cell(image, i);
    if (!rebuilt) return fail(rebuilt.error());
    if (auto w = pager_.write_page(s->leaf, *rebuilt); !w) return fail(w.error());
    if (auto r = split::split_leaf(pager_, path_, s->leaf, key, value); !r) return fail(r.error());
    return false;
  }
  bool fits = page::kHeaderSize + 2 * (n + 1) + others + new_size <= USABLE_SIZE;
  if (fits && n < cursor::leaf_max_cells()) {
    auto cell = new_cell(key, value);
    if (!cell) return fail(cell.error());
    auto rebuilt = leaf_with_cell(image, i, false, *cell);
    if (!rebuilt) return fail(rebuilt.error());
    if (auto w = pager_.write_page(s->leaf, *rebuilt); !w) return fail(w.error());
    return true;
  }
  if (auto r = split::split_leaf(pager_, path_, s->leaf, key, value); !r) return fail(r.error());
  return true;
}

StorageResult<bool> BTreeCursor::remove(std::int64_t key) {
  auto s = seek(key);
  if (!s) return fail(s.error());
  auto removed = btree_delete::remove_from_leaf(pager_, s->leaf, key);
  if (!removed) return fail(removed.error());
  if (!*removed) return false;
  // Rebalancing an underfull non-root leaf plugs in here (before the root
  // collapse): test the leaf with the path_ of this descent.
  if (auto r = btree_delete::shrink_root(pager_, root_); !r) return fail(r.error());
  return true;
}

StorageStatus BTreeCursor::visit_leaf(const PageRef& leaf, std::size_t from, std::optional<std::int64_t> lo,
                                      std::optional<std::int64_t> hi, const Visitor& visit, bool& stop) {
  page::Image image = bytes_of(leaf);
  std::size_t n = cell_count(leaf);
  for (std::size_t i = from; i < n; ++i) {
    auto cell = page::leaf_cell(image, i);
    if (!cell) return fail(cell.error());
    if (lo && cell->key < *lo) continue;
    if (hi && cell->key > *hi) {
      stop = true;
      return {};
    }
    bool go_on;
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

StorageStatus BTreeCursor::range_scan_each(std::int64_t lo, std::int64_t hi, const Visitor& visit) {
  if (hi < lo) return {};
  auto s = seek(lo);
  if (!s) return fail(s.error());
  return walk_chain(s->leaf, lo, hi, visit);
}

namespace {
BTreeCursor::Visitor collect(std::vector<Entry>& out) {
  return [&out](std::int64_t k, std::span<const std::uint8_t> v) {
    out.push_back(Entry{k, Bytes(v.begin(), v.end())});
    return true;
  };
}
}  // namespace

StorageResult<std::vector<Entry>> BTreeCursor::full_scan() {
  std::vector<Entry> out;
  if (auto r = full_scan_each(collect(out)); !r) return fail(r.error());
  return out;
}

StorageResult<std::vector<Entry>> BTreeCursor::range_scan(std::int64_t lo, std::int64_t hi) {
  std::vector<Entry> out;
  if (auto r = range_scan_each(lo, hi, collect(out)); !r) return fail(r.error());
  return out;
}

StorageResult<std::vector<Entry>> BTreeCursor::get_many(const std::vector<std::int64_t>& keys) {
  std::vector<Entry> out;
  if (keys.empty()) return out;
  // Keys out of order would be missed by the chain walk; sort a copy.
  std::vector<std::int64_t> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  auto s = seek(sorted.front());
  if (!s) return fail(s.error());
  std::size_t next = 0;
  std::uint64_t budget = 3 * sorted.size() + 4;
  for (std::uint32_t p = s->leaf; next < sorted.size() && p != 0 && budget > 0; --budget) {
    auto leaf = pager_.read_page_uncounted(p);
    if (!leaf) return fail(leaf.error());
    auto type = type_of(*leaf);
    if (!type) return fail(type.error());
    if (*type != page::PageType::Leaf) return integrity_fail("leaf chain reaches non-leaf page " + std::to_string(p));
    page::Image image = bytes_of(*leaf);
    std::size_t n = cell_count(*leaf);
    if (n > 0) {
      auto last = page::leaf_key(image, n - 1);
      if (!last) return fail(last.error());
      std::size_t pos = 0;
      while (next < sorted.size() && sorted[next] <= *last) {
        std::int64_t want = sorted[next];
        std::size_t lo = pos, hi = n;
        while (lo < hi) {
          std::size_t mid = lo + (hi - lo) / 2;
          auto k = page::leaf_key(image, mid);
          if (!k) return fail(k.error());
          if (*k < want) lo = mid + 1;
          else hi = mid;
        }
        if (lo >= n) break;
        pos = lo;
        auto k = page::leaf_key(image, lo);
        if (!k) return fail(k.error());
        if (*k == want) {
          auto entry = read_leaf_entry(pager_, image, lo);
          if (!entry) return fail(entry.error());
          out.push_back(std::move(*entry));
        }
        while (next < sorted.size() && sorted[next] == want) ++next;
      }
    }
    p = page::right_pointer(image);
  }
  while (next < sorted.size()) {
    std::int64_t want = sorted[next];
    auto v = get(want);
    if (!v) return fail(v.error());
    if (*v) out.push_back(Entry{want, std::move(**v)});
    while (next < sorted.size() && sorted[next] == want) ++next;
  }
  return out;
}

}  // namespace dorrabrain
