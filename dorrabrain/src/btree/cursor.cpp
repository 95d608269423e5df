// B-tree cursor: descent, lookups, insert or replace, scans.
#include "vmn/store/btree/cursor.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "btree/delete.hpp"
#include "btree/split.hpp"
#include "vmn/store/btree/overflow.hpp"

namespace vmn::store {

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

std::unexpected<StorageError> descent_loops(std::uint32_t root) {
  return integrity_fail("btree descent from root " + std::to_string(root) + " revisits a page");
}

// A descent that passes more pages than the file holds revisits a page: the
// child pointers of a damaged tree loop. (Sound trees can be deep: with a
// small DORRA_LEAF_MAX_CELLS the interior split leaves keyless nodes.)
// The header is consulted only once a descent gets unusually deep.
class DepthLimit {
 public:
  explicit DepthLimit(Pager& pager) : pager_(pager) {}
  StorageStatus check(std::size_t depth, std::uint32_t root) {
    if (depth < 64) return {};
    if (limit_ == 0) {
      auto pages = pager_.header_u32(HDR_PAGE_COUNT);
      if (!pages) return fail(pages.error());
      limit_ = std::uint64_t{*pages} + 1;
    }
    if (depth >= limit_) return descent_loops(root);
    return {};
  }

 private:
  Pager& pager_;
  std::uint64_t limit_ = 0;  // 0 until the header is read
};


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

StorageResult<BTreeCursor::Landing> BTreeCursor::descend(std::int64_t key, bool keep_path, RowTrail* trail) {
  if (keep_path) path_.clear();
  right_edge_ = keep_path;
  std::size_t frames = 0;
  DepthLimit limit(pager_);
  std::uint32_t p = root_;
  for (std::size_t depth = 0;; ++depth) {
    if (auto r = limit.check(depth, root_); !r) return fail(r.error());
    auto image = pager_.read_page(p);
    if (!image) return fail(image.error());
    auto type = type_of(*image);
    if (!type) return fail(type.error());
    if (*type == page::PageType::Leaf) {
      auto idx = page::leaf_lower_bound(bytes_of(*image), key);
      if (!idx) return fail(idx.error());
      return Landing{p, *idx, std::move(*image)};
    }
    auto step = page::interior_child_for(bytes_of(*image), key);
    if (!step) return fail(step.error());
    if (keep_path) {
      path_.push_back(PathFrame{p, step->index});
      right_edge_ = right_edge_ && step->index == cell_count(*image);
    } else if (trail != nullptr) {
      if (frames < RowTrail::kMaxDepth) trail->path[frames] = PathFrame{p, step->index};
      trail->right_edge = trail->right_edge && step->index == cell_count(*image);
      trail->depth = ++frames;
    }
    p = step->child;
  }
}

StorageResult<BTreeCursor::SeekResult> BTreeCursor::seek(std::int64_t key) {
  // Room for the usual depth at once, rather than growing at each level.
  path_.reserve(4);
  auto land = descend(key, true);
  if (!land) return fail(land.error());
  return SeekResult{land->leaf, land->index};
}

StorageResult<std::uint32_t> BTreeCursor::first_leaf() {
  DepthLimit limit(pager_);
  std::uint32_t p = root_;
  for (std::size_t depth = 0;; ++depth) {
    if (auto r = limit.check(depth, root_); !r) return fail(r.error());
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
  // Down the right pointers; the rightmost leaf can be empty (a leaf that is
  // the only child of a keyless interior page is never rebalanced), and then
  // the walk turns back to the nearest subtree on the left that holds a key.
  // Answering "empty" there would hand callers that number rows by the
  // largest key plus one the key 1 again, over a live row.
  struct Frame {
    std::uint32_t page_no;
    std::vector<std::uint32_t> children;  // parsed only when the walk turns back
    std::size_t taken = 0;
  };
  std::vector<Frame> stack;
  DepthLimit limit(pager_);
  std::size_t reads = 0;
  auto read = [&](std::uint32_t p) -> StorageResult<PageRef> {
    // A sound tree reads each page at most twice here (once more to parse
    // an interior page when turning back).
    if (auto r = limit.check(reads++ / 2, root_); !r) return fail(r.error());
    return pager_.read_page(p);
  };
  std::uint32_t p = root_;
  for (;;) {
    auto image = read(p);
    if (!image) return fail(image.error());
    auto type = type_of(*image);
    if (!type) return fail(type.error());
    if (*type == page::PageType::Interior) {
      stack.push_back(Frame{p, {}, SIZE_MAX});
      p = page::right_pointer(bytes_of(*image));
      continue;
    }
    std::size_t n = cell_count(*image);
    if (n > 0) {
      auto k = page::leaf_key(bytes_of(*image), n - 1);
      if (!k) return fail(k.error());
      return std::optional<std::int64_t>(*k);
    }
    // Turn back: the deepest level with an unvisited child on the left.
    for (;;) {
      if (stack.empty()) return std::optional<std::int64_t>();
      Frame& f = stack.back();
      if (f.taken == SIZE_MAX) {
        auto again = read(f.page_no);
        if (!again) return fail(again.error());
        auto node = page::parse_interior(bytes_of(*again));
        if (!node) return fail(node.error());
        f.children = std::move(node->children);
        f.taken = f.children.size() - 1;
      }
      if (f.taken == 0) {
        stack.pop_back();
        continue;
      }
      p = f.children[--f.taken];
      break;
    }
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

// A lookup reads the leaf it lands on twice, as a seek and then for the
// cell: the descent's image serves the second read, which is still counted.
// Nothing can change the page between the two, and the leaf is already the
// cache's most recently used page, so the cache is left as that read would
// leave it.
StorageResult<std::optional<Bytes>> BTreeCursor::get(std::int64_t key) {
  auto land = descend(key, false);
  if (!land) return fail(land.error());
  pager_.add_reads(1);
  page::Image image = bytes_of(land->image);
  if (land->index >= cell_count(land->image)) return std::optional<Bytes>();
  auto cell = page::leaf_cell(image, land->index);
  if (!cell) return fail(cell.error());
  if (cell->key != key) return std::optional<Bytes>();
  auto value = read_payload(image, *cell);
  if (!value) return fail(value.error());
  return std::optional<Bytes>(std::move(*value));
}

StorageResult<bool> BTreeCursor::get_in_place(std::int64_t key, const ValueVisitor& visit, RowTrail& trail) {
  trail.mark = {};
  trail.root = 0;
  trail.depth = 0;
  trail.right_edge = true;
  return get_in_place_at(key, visit, &trail);
}

StorageResult<bool> BTreeCursor::get_in_place(std::int64_t key, const ValueVisitor& visit) {
  return get_in_place_at(key, visit, nullptr);
}

StorageResult<bool> BTreeCursor::get_in_place_at(std::int64_t key, const ValueVisitor& visit, RowTrail* trail) {
  auto land = descend(key, false, trail);
  if (!land) return fail(land.error());
  pager_.add_reads(1);
  if (land->index >= cell_count(land->image)) return false;
  page::Image image = bytes_of(land->image);
  auto cell = page::leaf_cell(image, land->index);
  if (!cell) return fail(cell.error());
  if (cell->key != key) return false;
  if (trail != nullptr && trail->depth <= RowTrail::kMaxDepth) {
    trail->root = root_;
    trail->key = key;
    trail->leaf = land->leaf;
    trail->index = land->index;
  }
  if (!cell->overflow && cell->payload_offset + cell->payload_len <= image.size()) {
    visit(image.subspan(cell->payload_offset, static_cast<std::size_t>(cell->payload_len)));
    return true;
  }
  // Spilled, or read_payload's error.
  auto value = read_payload(image, *cell);
  if (!value) return fail(value.error());
  visit(*value);
  return true;
}

StorageResult<Bytes> BTreeCursor::new_cell(std::int64_t key, std::span<const std::uint8_t> value) {
  if (value.size() <= MAX_INLINE_PAYLOAD) return page::make_inline_cell(key, value);
  auto first = overflow::write_chain(pager_, value);
  if (!first) return fail(first.error());
  return page::make_overflow_cell(key, value.size(), *first);
}

namespace {

// One leaf cell located in its page image.
struct CellExtent {
  std::size_t start;
  std::size_t len;
  std::int64_t key;
  std::uint64_t payload_len;
};

// Reads a varint at p with `avail` bytes left; 0 when it runs past them.
inline std::size_t fast_varint(const std::uint8_t* p, std::size_t avail, std::uint64_t& v) {
  if (avail > 0 && p[0] < 0x80) {
    v = p[0];
    return 1;
  }
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (i >= avail) return 0;
    if (i == 8) {
      v = (acc << 8) | p[8];
      return 9;
    }
    acc = (acc << 7) | (p[i] & 0x7f);
    if ((p[i] & 0x80) == 0) {
      v = acc;
      return i + 1;
    }
  }
  return 0;
}

// The cells of one leaf, located in one pass. Small leaves (nearly all of
// them) are described in a buffer on the stack, larger ones on the heap.
class LeafCells {
 public:
  static constexpr std::size_t kInline = 192;

  // With the checks of page::leaf_cell_bytes; on damage the page layout's
  // own error is returned.
  StorageStatus scan(page::Image image) {
    std::size_t n = page::cell_count_and_content_start(image).cell_count;
    if (n > kInline) {
      heap_.resize(n);
      cells_ = heap_.data();
    } else {
      cells_ = inline_;
    }
    size_ = 0;
    packed_ = 0;
    // Whether the cells lie back to back downward from the end of the usable
    // area in cell order, as every page packed here does.
    contiguous_ = true;
    std::size_t expect_end = USABLE_SIZE;
    const std::uint8_t* d = image.data();
    // The cell bodies of a leaf about to be rewritten are mostly not in cache
    // (a seek touched only a few); asking for them a few cells ahead overlaps
    // those misses instead of stalling on each in turn.
    constexpr std::size_t kAhead = 6;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t at = page::kHeaderSize + 2 * i;
      if (std::size_t pa = at + 2 * kAhead; i + kAhead < n && pa + 2 <= image.size()) {
        std::size_t ahead = std::size_t{d[pa]} << 8 | d[pa + 1];
        if (ahead < image.size()) __builtin_prefetch(d + ahead);
      }
      std::size_t ptr = at + 2 <= image.size() ? (std::size_t{d[at]} << 8 | d[at + 1]) : 0;
      std::uint64_t key = 0, len = 0;
      std::size_t k = 0, l = 0;
      bool ok = ptr >= page::kHeaderSize && ptr < USABLE_SIZE;
      if (ok) k = fast_varint(d + ptr, image.size() - ptr, key);
      if (ok && k) l = fast_varint(d + ptr + k, image.size() - ptr - k, len);
      std::uint64_t end = ptr + k + l + (len > MAX_INLINE_PAYLOAD ? 4 : len);
      if (!ok || !k || !l || end > image.size()) {
        auto err = page::leaf_cell_bytes(image, i);  // the exact error text
        if (!err) return fail(err.error());
        return integrity_fail("leaf cell " + std::to_string(i) + " is damaged");
      }
      contiguous_ = contiguous_ && end == expect_end;
      expect_end = ptr;
      packed_ += page::cell_size(static_cast<std::int64_t>(key), len);
      cells_[size_++] = CellExtent{ptr, static_cast<std::size_t>(end) - ptr, static_cast<std::int64_t>(key), len};
    }
    return {};
  }

  std::size_t size() const { return size_; }
  bool contiguous() const { return contiguous_; }
  // The sum of page::cell_size over the cells: the space they take packed.
  std::size_t packed_size() const { return packed_; }
  const CellExtent& operator[](std::size_t i) const { return cells_[i]; }

 private:
  std::size_t packed_ = 0;
  CellExtent inline_[kInline];
  std::vector<CellExtent> heap_;
  CellExtent* cells_ = inline_;
  std::size_t size_ = 0;
  bool contiguous_ = true;
};

// Where the cells go when `cell` is inserted at (or, with `replace`,
// replaces) position `index` of a leaf whose cells lie contiguous: the
// cells before `index` keep their place, the new cell goes right below
// them, and the cells after it move as one block.
struct ContiguousPlan {
  std::size_t count = 0, floor = 0;
  std::size_t a_lo = 0, rest = 0, b_lo = 0, b_len = 0, new_len = 0, b_to = 0;
};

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
  if (p.floor > USABLE_SIZE || used > USABLE_SIZE - p.floor) return std::nullopt;
  p.b_to = p.a_lo - p.new_len - p.b_len;
  return p;
}

void set_cell_ptr(std::uint8_t* d, std::size_t slot, std::size_t at) {
  d[page::kHeaderSize + 2 * slot] = static_cast<std::uint8_t>(at >> 8);
  d[page::kHeaderSize + 2 * slot + 1] = static_cast<std::uint8_t>(at);
}

// The header of a leaf of `count` cells whose content starts at `top`, with
// next-leaf pointer `next` and its other fields zero; the trailer cleared.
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

// The header, free space and trailer of a packed leaf.
void finish_leaf(std::uint8_t* d, std::size_t count, std::size_t floor, std::size_t top,
                 const std::uint8_t (&next)[4]) {
  std::memset(d + floor, 0, top - floor);
  set_leaf_header(d, count, top, next);
}

// Lays out the leaf of `plan` in `d` from the leaf `src`, which may be `d`
// itself: the moving block goes first (where the new cell goes may be
// where it lay), then the new cell. The cells' old places come from
// `cells`, never from the pointers being rewritten.
void pack_contiguous(const std::uint8_t* src, std::uint8_t* d, const LeafCells& cells, std::size_t index,
                     const ContiguousPlan& p, std::span<const std::uint8_t> cell) {
  std::uint8_t next[4];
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
  for (std::size_t j = p.rest; j < cells.size(); ++j) set_cell_ptr(d, slot++, cells[j].start - p.b_lo + p.b_to);
  finish_leaf(d, p.count, p.floor, p.b_to, next);
}

// Packs the leaf's cells with `cell` inserted at (or, with `replace`,
// replacing) position `index`; with `replace` and an empty `cell`, the leaf
// without cell `index`. The image is the one page::build_leaf would give.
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

// Where the payload of cell `index` (key `key`) starts, when `value` can
// take its place byte for byte: the new cell is exactly as long as the old
// one and both are inline, so nothing else on the page moves and the other
// cells need not be read. Every leaf this store writes is packed, and there
// writing `value` over the payload (clearing the header bytes and trailer
// rebuild_leaf clears) gives the image rebuild_leaf would give. None when
// the cell does not qualify (another size, an overflow payload, another
// key, a damaged cell), for the general path to handle.
std::optional<std::size_t> same_size_payload(page::Image src, std::size_t index, std::int64_t key,
                                             std::span<const std::uint8_t> value) {
  const std::size_t n = page::cell_count_and_content_start(src).cell_count;
  if (index >= n || value.size() > MAX_INLINE_PAYLOAD || src.size() < PAGE_SIZE) return std::nullopt;
  const std::uint8_t* d = src.data();
  const std::size_t at = page::kHeaderSize + 2 * index;
  const std::size_t ptr = std::size_t{d[at]} << 8 | d[at + 1];
  if (ptr < page::kHeaderSize + 2 * n || ptr >= USABLE_SIZE) return std::nullopt;
  std::uint64_t old_key = 0, old_len = 0;
  const std::size_t k = fast_varint(d + ptr, USABLE_SIZE - ptr, old_key);
  if (k == 0 || static_cast<std::int64_t>(old_key) != key) return std::nullopt;
  const std::size_t l = fast_varint(d + ptr + k, USABLE_SIZE - ptr - k, old_len);
  if (l == 0 || old_len != value.size()) return std::nullopt;
  const std::size_t payload = ptr + k + l;
  if (payload + value.size() > USABLE_SIZE) return std::nullopt;
  return payload;
}

// `value` written over the payload at `payload` of the leaf at `d`, with
// the header bytes and the tail that rebuild_leaf clears cleared.
void overwrite_at(std::uint8_t* d, std::size_t payload, std::span<const std::uint8_t> value) {
  if (!value.empty()) std::memcpy(d + payload, value.data(), value.size());
  d[1] = d[2] = d[7] = 0;
  std::memset(d + USABLE_SIZE, 0, PAGE_SIZE - USABLE_SIZE);
}

// The same as a new image.
std::shared_ptr<PageData> overwrite_copy(page::Image src, std::size_t payload,
                                         std::span<const std::uint8_t> value) {
  auto out = new_page_image();
  std::memcpy(out->data(), src.data(), USABLE_SIZE);
  overwrite_at(out->data(), payload, value);
  return out;
}

// Writes the inline cell (key, value) at `out`; its length.
std::size_t put_inline_cell(std::uint8_t* out, std::int64_t key, std::span<const std::uint8_t> value) {
  std::size_t n = codec::put_varint(static_cast<std::uint64_t>(key), out);
  n += codec::put_varint(value.size(), out + n);
  if (!value.empty()) std::memcpy(out + n, value.data(), value.size());
  return n + value.size();
}

// Appends the inline cell (key, value) past the last of the `count` cells
// of the packed leaf at `d` whose content starts at `top`, when it fits:
// the image pack_contiguous would lay out. The cells before it keep their
// place, and the free gap, zero already, only shrinks, so nothing else is
// written but the header and the trailer (set_leaf_header).
bool append_packed(std::uint8_t* d, std::size_t count, std::size_t top, std::int64_t key,
                   std::span<const std::uint8_t> value) {
  const std::size_t len = page::cell_size(key, value.size());
  const std::size_t floor = page::kHeaderSize + 2 * (count + 1);
  if (top > USABLE_SIZE || floor > top || len > top - floor) return false;
  const std::size_t at = top - len;
  put_inline_cell(d + at, key, value);
  set_cell_ptr(d, count, at);
  std::uint8_t next[4];
  std::memcpy(next, d + 8, 4);
  set_leaf_header(d, count + 1, at, next);
  return true;
}

}  // namespace

StorageResult<bool> BTreeCursor::insert(std::int64_t key, std::span<const std::uint8_t> value, bool vouched) {
  // The leaf's second read, for the write, is the descent's image (see get).
  path_.reserve(4);
  auto s = descend(key, true);
  if (!s) return fail(s.error());
  pager_.add_reads(1);
  return insert_landed(std::move(*s), key, value, vouched);
}

StorageResult<bool> BTreeCursor::insert_along(const RowTrail& trail, std::int64_t key,
                                              std::span<const std::uint8_t> value, bool vouched) {
  if (trail.mark.transaction == 0 || trail.root != root_ || trail.key != key || trail.depth > RowTrail::kMaxDepth)
    return insert(key, value, vouched);
  // The descent's reads: the interior pages above, the leaf, and the
  // leaf's second read for the write.
  auto image = pager_.read_page(trail.leaf);
  if (!image) return fail(image.error());
  auto type = type_of(*image);
  bool holds = type && *type == page::PageType::Leaf && trail.index < cell_count(*image);
  if (holds) {
    auto held = page::leaf_key(bytes_of(*image), trail.index);
    holds = held && *held == key;
  }
  // Tree::insert_along hands over only a trail with no page written since
  // its lookup, so the leaf holds the key there; should it not, the insert
  // goes down from the root, the leaf's read above counted once more.
  if (!holds) return insert(key, value, vouched);
  pager_.add_reads(trail.depth + 1);
  // The path is made only for a split, the one step that climbs it.
  path_.clear();
  along_ = &trail;
  right_edge_ = trail.right_edge;
  return insert_landed(Landing{trail.leaf, trail.index, std::move(*image)}, key, value, vouched);
}

StorageResult<bool> BTreeCursor::insert_landed(Landing land, std::int64_t key, std::span<const std::uint8_t> value,
                                               bool vouched) {
  Landing* s = &land;
  PageRef* leaf = &s->image;
  page::Image image = bytes_of(*leaf);
  // The leaf rewritten whole, its cells those of the image read but the
  // new one.
  auto rewrite = [&](std::shared_ptr<PageData> next) {
    return vouched && value.size() <= MAX_INLINE_PAYLOAD
               ? pager_.write_page_keeping_mark(s->leaf, std::move(next), *leaf)
               : pager_.write_page(s->leaf, std::move(next));
  };
  // An UPDATE that keeps every field's width: nothing else on the page moves.
  // A leaf that no one else holds takes the bytes where it is, whether this
  // transaction wrote it already or writes it first now: copying the page
  // for every row written to it cost more than the write.
  const bool keep_mark = vouched && value.size() <= MAX_INLINE_PAYLOAD;
  if (auto payload = same_size_payload(image, s->index, key, value)) {
    auto edited = pager_.edit_in_place_first(s->leaf, *leaf, keep_mark,
                                             [&](std::uint8_t* d) { overwrite_at(d, *payload, value); });
    if (!edited) return fail(edited.error());
    if (*edited) return false;
    if (auto w = rewrite(overwrite_copy(image, *payload, value)); !w) return fail(w.error());
    return false;
  }
  // A key past the last cell of a leaf that the last insert here laid out
  // packed (an INSERT of ascending keys, statement after statement): its
  // cells were read and found sound then, so the new cell goes below them
  // as the packing would put it, without reading every cell again.
  const auto [count, top] = page::cell_count_and_content_start(image);
  // A new key past the last cell of the last leaf, reached down the right
  // pointers, is the tree's largest once the leaf is written without a
  // split: max_key then reads the same pages down to it.
  const std::size_t depth = along_ != nullptr ? along_->depth : path_.size();
  const std::size_t appended_reads = s->index >= count && right_edge_ ? depth + 1 : 0;
  right_edge_reads_ = 0;
  if (s->index >= count && value.size() <= MAX_INLINE_PAYLOAD && count < cursor::leaf_max_cells()) {
    if (pager_.edit_packed_in_place(s->leaf, *leaf, keep_mark, [&](std::uint8_t* d) {
          return append_packed(d, count, top, key, value);
        })) {
      right_edge_reads_ = appended_reads;
      return true;
    }
  }
  LeafCells cells;
  if (auto r = cells.scan(image); !r) return fail(r.error());
  // The new cell; a small one is built on the stack.
  std::uint8_t small[256];
  Bytes large;
  std::span<const std::uint8_t> cell;
  auto make_cell = [&]() -> StorageStatus {
    if (value.size() + 18 <= sizeof small) {
      cell = std::span<const std::uint8_t>(small, put_inline_cell(small, key, value));
      return {};
    }
    auto made = new_cell(key, value);
    if (!made) return fail(made.error());
    large = std::move(*made);
    cell = large;
    return {};
  };
  std::size_t n = cells.size();
  std::size_t i = std::min(s->index, n);
  bool present = i < n && cells[i].key == key;
  // The leaf with `cell` at position i: packed where it lies when the cache
  // alone holds its image (an INSERT of ascending keys lands on one leaf
  // statement after statement, and rebuilding it into a new page for each
  // cost more than the insert; a REPLACE of a row lands on a leaf not yet
  // written, most of it out of cache), else rebuilt.
  auto repack = [&](bool replace) -> StorageStatus {
    if (cells.contiguous()) {
      if (auto plan = plan_contiguous(cells, i, replace, cell)) {
        auto edited = pager_.edit_in_place_first(
            s->leaf, *leaf, keep_mark, [&](std::uint8_t* d) { pack_contiguous(d, d, cells, i, *plan, cell); },
            true);
        if (!edited) return fail(edited.error());
        if (*edited) return {};
      }
    }
    auto rebuilt = rebuild_leaf(image, cells, i, replace, cell);
    if (!rebuilt) return fail(rebuilt.error());
    return rewrite(std::move(*rebuilt));
  };
  std::size_t new_size = page::cell_size(key, value.size());
  std::size_t others = cells.packed_size();
  if (present) others -= page::cell_size(cells[i].key, cells[i].payload_len);
  if (present) {
    if (cells[i].payload_len > MAX_INLINE_PAYLOAD) {
      auto first = page::read_u32_at(image, cells[i].start + cells[i].len - 4);
      if (!first) return fail(first.error());
      if (auto r = overflow::free_chain(pager_, *first); !r) return fail(r.error());
    }
    if (page::kHeaderSize + 2 * n + others + new_size <= USABLE_SIZE) {
      if (auto c = make_cell(); !c) return fail(c.error());
      if (auto w = repack(true); !w) return fail(w.error());
      return false;
    }
    auto rebuilt = rebuild_leaf(image, cells, i, true, {});
    if (!rebuilt) return fail(rebuilt.error());
    if (auto w = pager_.write_page(s->leaf, std::move(*rebuilt)); !w) return fail(w.error());
    if (auto r = split::split_leaf(pager_, path_of_landing(), s->leaf, key, value); !r) return fail(r.error());
    return false;
  }
  bool fits = page::kHeaderSize + 2 * (n + 1) + others + new_size <= USABLE_SIZE;
  if (fits && n < cursor::leaf_max_cells()) {
    if (auto c = make_cell(); !c) return fail(c.error());
    if (auto w = repack(false); !w) return fail(w.error());
    if (i == n) right_edge_reads_ = appended_reads;
    return true;
  }
  if (auto r = split::split_leaf(pager_, path_of_landing(), s->leaf, key, value); !r) return fail(r.error());
  return true;
}

StorageResult<bool> BTreeCursor::remove(std::int64_t key) {
  auto s = seek(key);
  if (!s) return fail(s.error());
  auto removed = btree_delete::remove_from_leaf(pager_, s->leaf, key);
  if (!removed) return fail(removed.error());
  if (!*removed) return false;
  bool emptied = false;
  if (!path_.empty()) {
    auto leaf = pager_.read_page(s->leaf);
    if (!leaf) return fail(leaf.error());
    emptied = cell_count(*leaf) == 0;
    auto underfull = btree_delete::leaf_underfull(pager_, s->leaf);
    if (!underfull) return fail(underfull.error());
    if (*underfull) {
      if (auto r = btree_delete::rebalance_leaf(pager_, path_, s->leaf); !r) return fail(r.error());
    }
  }
  if (auto r = page::shrink_root(pager_, root_); !r) return fail(r.error());
  // Only a delete that empties its leaf can have taken the tree's last key.
  if (emptied) {
    if (auto r = btree_delete::release_empty_tree(pager_, root_); !r) return fail(r.error());
  }
  return true;
}

StorageStatus BTreeCursor::visit_leaf(const PageRef& leaf, std::size_t from, std::optional<std::int64_t> lo,
                                      std::optional<std::int64_t> hi, const Visitor& visit, bool& stop) {
  page::Image image = bytes_of(leaf);
  std::size_t n = cell_count(leaf);
  for (std::size_t i = from; i < n; ++i) {
    page::prefetch_leaf_cell(image, i + 6);
    StorageResult<page::LeafCell> cell{page::LeafCell{}};
    if (!page::leaf_cell_quick(image, i, *cell)) cell = page::leaf_cell(image, i);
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

StorageStatus BTreeCursor::walk_leaf_pages(std::uint32_t start, const LeafVisitor& visit) {
  auto db_size = pager_.header_u32(HDR_PAGE_COUNT);
  if (!db_size) return fail(db_size.error());
  std::uint64_t steps = 0;
  for (std::uint32_t p = start; p != 0;) {
    if (++steps > *db_size) return integrity_fail("leaf chain from page " + std::to_string(start) + " loops");
    auto leaf = pager_.read_page_marked(p, true);
    if (!leaf) return fail(leaf.error());
    auto type = type_of(leaf->image);
    if (!type) return fail(type.error());
    if (*type != page::PageType::Leaf) {
      return integrity_fail("leaf chain reaches non-leaf page " + std::to_string(p));
    }
    auto go_on = visit(p, *leaf);
    if (!go_on) return fail(go_on.error());
    if (!*go_on) return {};
    p = page::right_pointer(bytes_of(leaf->image));
  }
  return {};
}

StorageStatus BTreeCursor::full_scan_leaves(const LeafVisitor& visit) {
  pager_.add_full_scan();
  auto leaf = first_leaf();
  if (!leaf) return fail(leaf.error());
  return walk_leaf_pages(*leaf, visit);
}

StorageResult<std::int64_t> BTreeCursor::leaf_record(Pager& pager, page::Image image, std::size_t index,
                                                     Bytes& spill, std::span<const std::uint8_t>& record,
                                                     bool& overflow) {
  StorageResult<page::LeafCell> cell{page::LeafCell{}};
  if (!page::leaf_cell_quick(image, index, *cell)) cell = page::leaf_cell(image, index);
  if (!cell) return fail(cell.error());
  overflow = cell->overflow;
  if (cell->overflow) {
    auto value = read_payload(pager, image, *cell);
    if (!value) return fail(value.error());
    spill = std::move(*value);
    record = spill;
  } else {
    auto value = inline_payload(image, *cell, index);
    if (!value) return fail(value.error());
    record = *value;
  }
  return cell->key;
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
  auto st = get_many_each(keys, [&out](std::int64_t k, std::span<const std::uint8_t> v) {
    out.push_back(Entry{k, Bytes(v.begin(), v.end())});
  });
  if (!st) return fail(st.error());
  return out;
}

StorageStatus BTreeCursor::get_many_each(const std::vector<std::int64_t>& keys, const EntryVisitor& visit) {
  if (keys.empty()) return {};
  // Keys out of order would be missed by the chain walk; sort a copy of
  // keys not already in order (a caller's keys usually are).
  std::vector<std::int64_t> copy;
  if (!std::is_sorted(keys.begin(), keys.end())) {
    copy = keys;
    std::sort(copy.begin(), copy.end());
  }
  const std::vector<std::int64_t>& sorted = copy.empty() ? keys : copy;
  auto s = seek(sorted.front());
  if (!s) return fail(s.error());
  std::size_t next = 0;
  std::uint64_t budget = 3 * sorted.size() + 4;
  // The next leaf of the chain, read one leaf early (its outcome is looked
  // at only when the walk gets there) so that the lines its first probes
  // read are on their way while this leaf's keys are found: a few rows a
  // leaf leave little else to overlap the misses with.
  std::optional<StorageResult<PageRef>> early;
  std::uint32_t early_page = 0;
  for (std::uint32_t p = s->leaf; next < sorted.size() && p != 0 && budget > 0; --budget) {
    auto leaf = early && early_page == p ? std::move(*early) : pager_.read_page_uncounted(p);
    early.reset();
    if (!leaf) return fail(leaf.error());
    auto type = type_of(*leaf);
    if (!type) return fail(type.error());
    if (*type != page::PageType::Leaf) return integrity_fail("leaf chain reaches non-leaf page " + std::to_string(p));
    page::Image image = bytes_of(*leaf);
    std::size_t n = cell_count(*leaf);
    if (n > 0) {
      // Each key read is a cache miss on a leaf the caches do not hold, so
      // the leaf's first key anchors the walk and its last is read only for
      // a key that may lie beyond it: rows are appended under the largest
      // key plus one, so a wanted key usually sits where the distance from
      // the anchor says.
      auto first = page::leaf_key(image, 0);
      if (!first) return fail(first.error());
      // Only when the last wanted key lies past where this leaf's keys end
      // if they run on by one: a lookup of a few rows of one leaf reads no
      // leaf more than before.
      const std::uint32_t following = page::right_pointer(image);
      if (following != 0 && budget > 1 && sorted.back() > *first &&
          static_cast<std::uint64_t>(sorted.back()) - static_cast<std::uint64_t>(*first) >= n) {
        early = pager_.read_page_uncounted(following);
        early_page = following;
        if (*early) {
          const auto* ahead = reinterpret_cast<const char*>((**early)->data());
          __builtin_prefetch(ahead);
          __builtin_prefetch(ahead + 64);
        }
      }
      std::size_t pos = 0;
      std::int64_t pos_key = *first;     // the key at `pos`
      std::optional<std::int64_t> last;  // the leaf's last key, once read
      while (next < sorted.size()) {
        const std::int64_t want = sorted[next];
        std::size_t lo = pos;
        std::int64_t lo_key = pos_key;
        if (want > pos_key) {
          // Keys ascend by at least one from cell to cell, so the cell `d`
          // places on from `pos` holds a key of at least `want`.
          const std::uint64_t d = static_cast<std::uint64_t>(want) - static_cast<std::uint64_t>(pos_key);
          std::size_t hi;
          std::int64_t hi_key;
          if (d < n - pos) {
            hi = pos + static_cast<std::size_t>(d);
            auto k = page::leaf_key(image, hi);
            if (!k) return fail(k.error());
            hi_key = *k;
          } else {
            if (!last) {
              auto k = page::leaf_key(image, n - 1);
              if (!k) return fail(k.error());
              last = *k;
            }
            if (want > *last) break;  // in a later leaf, if anywhere
            hi = n - 1;
            hi_key = *last;
          }
          // The first key of (pos, hi] that is not below `want`.
          lo = pos + 1;
          std::size_t top = hi;
          while (lo < top) {
            std::size_t mid = lo + (top - lo) / 2;
            auto k = page::leaf_key(image, mid);
            if (!k) return fail(k.error());
            if (*k < want) lo = mid + 1;
            else top = mid;
          }
          if (lo == hi) {
            lo_key = hi_key;
          } else {
            auto k = page::leaf_key(image, lo);
            if (!k) return fail(k.error());
            lo_key = *k;
          }
        }
        pos = lo;
        pos_key = lo_key;
        // The cell the next wanted key likely sits in (keys mostly run on
        // by one), fetched while this row is visited: a leaf holding a few
        // wanted rows would otherwise wait for each one's lines in turn.
        if (std::size_t after = next + 1; after < sorted.size()) {
          while (after < sorted.size() && sorted[after] == want) ++after;
          if (after < sorted.size() && sorted[after] > pos_key &&
              static_cast<std::uint64_t>(sorted[after]) - static_cast<std::uint64_t>(pos_key) < n - pos) {
            const std::size_t i =
                pos + static_cast<std::size_t>(static_cast<std::uint64_t>(sorted[after]) - static_cast<std::uint64_t>(pos_key));
            if (auto at = page::leaf_cell_pointer(image, i)) {
              __builtin_prefetch(image.data() + *at);
              if (*at + 64 < image.size()) __builtin_prefetch(image.data() + *at + 64);
            }
          }
        }
        if (lo_key == want) {
          // read_leaf_entry's checks and errors, without the copy of an
          // inline payload.
          auto cell = page::leaf_cell(image, lo);
          if (!cell) return fail(cell.error());
          if (cell->overflow) {
            auto value = read_payload(pager_, image, *cell);
            if (!value) return fail(value.error());
            visit(cell->key, *value);
          } else {
            std::uint64_t end = cell->payload_offset + cell->payload_len;
            if (end > image.size()) {
              return integrity_fail("leaf cell payload spans [" + std::to_string(cell->payload_offset) + ", " +
                                    std::to_string(end) + ") past the page");
            }
            visit(cell->key, image.subspan(cell->payload_offset, static_cast<std::size_t>(cell->payload_len)));
          }
        }
        while (next < sorted.size() && sorted[next] == want) ++next;
      }
      // The next leaf's first lines are in by now: fetch the cell its first
      // key is read from, and the cell the next wanted key likely sits in
      // (keys run on by one from this leaf's last, as rows are appended).
      if (early && *early && next < sorted.size()) {
        page::Image ahead = bytes_of(**early);
        const std::size_t count = page::cell_count_and_content_start(ahead).cell_count;
        auto fetch = [&](std::uint64_t i) {
          if (i >= count) return;
          if (auto at = page::leaf_cell_pointer(ahead, static_cast<std::size_t>(i))) {
            __builtin_prefetch(ahead.data() + *at);
          }
        };
        fetch(0);
        const auto step = static_cast<std::int64_t>(n - pos);
        if (pos_key <= INT64_MAX - step && sorted[next] > pos_key + step) {
          fetch(static_cast<std::uint64_t>(sorted[next]) - static_cast<std::uint64_t>(pos_key + step));
        }
      }
    }
    p = page::right_pointer(image);
  }
  while (next < sorted.size()) {
    std::int64_t want = sorted[next];
    auto v = get(want);
    if (!v) return fail(v.error());
    if (*v) visit(want, **v);
    while (next < sorted.size() && sorted[next] == want) ++next;
  }
  return {};
}

}  // namespace vmn::store
