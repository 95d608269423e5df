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
#include "btree/leaf_pack.hpp"
#include "btree/split.hpp"
#include "vmn/store/btree/overflow.hpp"

namespace vmn::store {

using cursor::cell_count;
using cursor::type_of;
using leaf_pack::fast_varint;
using leaf_pack::LeafCells;
using leaf_pack::pack_contiguous;
using leaf_pack::plan_contiguous;
using leaf_pack::rebuild_leaf;
using leaf_pack::set_cell_ptr;
using leaf_pack::set_leaf_header;

StorageResult<Bytes> BTreeCursor::new_cell(std::int64_t key, std::span<const std::uint8_t> value) {
  if (value.size() <= MAX_INLINE_PAYLOAD) return page::make_inline_cell(key, value);
  auto first = overflow::write_chain(pager_, value);
  if (!first) return fail(first.error());
  return page::make_overflow_cell(key, value.size(), *first);
}

namespace {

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

void BTreeCursor::mark_with_chains(std::uint32_t leaf, std::uint64_t since) {
  auto now = pager_.read_page_marked(leaf, false);
  if (!now || now->marked) return;
  std::vector<Pager::Chain> chains;
  if (!overflow::leaf_chains(bytes_of(now->image), chains)) return;
  pager_.mark_page(leaf, now->image, chains, since);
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
      if (cells[i].payload_len <= MAX_INLINE_PAYLOAD && value.size() <= MAX_INLINE_PAYLOAD) return keys_kept();
      // A record on overflow pages, before or after: the leaf's mark
      // goes, as it counts its chains' reads, but the memo of the chain
      // may learn the new chain from the cache instead of reading the
      // leaf whole again.
      if (vouched) pager_.note_keys_kept(s->leaf, Pager::kChainsMoved);
      return false;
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
    // A vouched record that spills, joining a marked leaf: the leaf keeps
    // a mark, now with the chains of its records, as a scan that read them
    // would leave it (the rewrite itself drops the mark, which counts its
    // chains' reads). A row of documents past 8 KB otherwise left its leaf
    // to be read whole, chain and all, by the next scan.
    const bool remark = vouched && value.size() > MAX_INLINE_PAYLOAD && pager_.mark_serial(s->leaf, *leaf) != 0;
    if (auto c = make_cell(); !c) return fail(c.error());
    const std::uint64_t since = remark ? pager_.change_mark() : 0;
    if (auto w = repack(false); !w) return fail(w.error());
    if (i == n) right_edge_reads_ = appended_reads;
    if (remark) mark_with_chains(s->leaf, since);
    return true;
  }
  if (auto r = split::split_leaf(pager_, path_of_landing(), s->leaf, key, value, vouched); !r) return fail(r.error());
  return true;
}

}  // namespace vmn::store
