// B-tree cursor: insert or replace, by descent or along a row trail, and the
// packed append to a leaf.
#include "vmn/store/btree/cursor.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "btree/cursor_pages.hpp"
#include "btree/delete.hpp"
#include "btree/split.hpp"
#include "vmn/store/btree/overflow.hpp"

namespace vmn::store {

using cursor::cell_count;
using cursor::type_of;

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
  // Cleared below where the rewrite drops a record on overflow pages: the
  // mark counts their reads, and its chains must stay as they were.
  bool keep_mark = vouched && value.size() <= MAX_INLINE_PAYLOAD;
  // An inline record rewritten under its key with one the caller vouched
  // for: the leaf's other cells, keys and link are as they were.
  auto keys_kept = [&] {
    if (keep_mark) pager_.note_keys_kept(s->leaf);
    return false;
  };
  if (auto payload = same_size_payload(image, s->index, key, value)) {
    auto edited = pager_.edit_in_place_first(s->leaf, *leaf, keep_mark,
                                             [&](std::uint8_t* d) { overwrite_at(d, *payload, value); });
    if (!edited) return fail(edited.error());
    if (*edited) return keys_kept();
    if (auto w = rewrite(overwrite_copy(image, *payload, value)); !w) return fail(w.error());
    return keys_kept();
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
      keep_mark = false;
      auto first = page::read_u32_at(image, cells[i].start + cells[i].len - 4);
      if (!first) return fail(first.error());
      if (auto r = overflow::free_chain(pager_, *first); !r) return fail(r.error());
    }
    if (page::kHeaderSize + 2 * n + others + new_size <= USABLE_SIZE) {
      if (auto c = make_cell(); !c) return fail(c.error());
      if (auto w = repack(true); !w) return fail(w.error());
      // A record that was on overflow pages freed them: not a rewrite of
      // the leaf alone.
      return cells[i].payload_len <= MAX_INLINE_PAYLOAD ? keys_kept() : false;
    }
    // The leaf without the old cell keeps its mark as any rewrite of its
    // own cells does, and the split then marks the pages whose cells are
    // those and the vouched new one: a row that outgrew a full leaf would
    // otherwise leave both halves to be read whole by the next scan.
    auto rebuilt = rebuild_leaf(image, cells, i, true, {});
    if (!rebuilt) return fail(rebuilt.error());
    if (auto w = rewrite(std::move(*rebuilt)); !w) return fail(w.error());
    if (auto r = split::split_leaf(pager_, path_of_landing(), s->leaf, key, value, keep_mark); !r) {
      return fail(r.error());
    }
    return false;
  }
  bool fits = page::kHeaderSize + 2 * (n + 1) + others + new_size <= USABLE_SIZE;
  if (fits && n < cursor::leaf_max_cells()) {
    if (auto c = make_cell(); !c) return fail(c.error());
    if (auto w = repack(false); !w) return fail(w.error());
    if (i == n) right_edge_reads_ = appended_reads;
    return true;
  }
  if (auto r = split::split_leaf(pager_, path_of_landing(), s->leaf, key, value, vouched); !r) return fail(r.error());
  return true;
}

}  // namespace vmn::store
