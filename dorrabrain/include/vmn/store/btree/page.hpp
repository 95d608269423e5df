// B-tree page layout: reading cells out of a page image with full bound
// checks, packing cells into fresh page images, and the two small writers
// that act on stored pages. The byte layout: docs/formats.md.
//
// Thread-safety: the readers and packers are pure functions; the writers go
// through the pager.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vmn/platform/prefetch.hpp"
#include "vmn/store/codec.hpp"
#include "vmn/store/error.hpp"
#include "vmn/store/pager.hpp"
#include "vmn/store/value.hpp"

namespace vmn::store::page {

using Image = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kLeaf = 13;
inline constexpr std::uint8_t kInterior = 5;
inline constexpr std::size_t kHeaderSize = 12;

enum class PageType { Leaf, Interior };

struct LeafCell {
  std::int64_t key;
  std::uint64_t payload_len;
  std::size_t payload_offset;  // first byte after the two varints
  bool overflow;               // payload_len > inline limit
};

struct InteriorNode {
  std::vector<std::int64_t> keys;
  std::vector<std::uint32_t> children;  // keys.size() + 1, right pointer last
};

StorageResult<PageType> page_type(Image image);
struct CountAndStart {
  std::uint16_t cell_count;
  std::uint16_t content_start;
};
CountAndStart cell_count_and_content_start(Image image);
std::uint32_t right_pointer(Image image);
StorageResult<std::uint32_t> read_u32_at(Image image, std::size_t offset);

StorageResult<std::size_t> leaf_cell_pointer(Image image, std::size_t index);
StorageResult<LeafCell> leaf_cell(Image image, std::size_t index, std::size_t inline_limit = MAX_INLINE_PAYLOAD);
// The common case of leaf_cell, inline, for walks over many cells: true,
// with `out` as leaf_cell would give it, when the cell pointer lies in the
// usable area and the cell's two varints lie whole inside the page; false
// when leaf_cell must decide (it gives the error of a damaged cell).
inline bool leaf_cell_quick(Image image, std::size_t index, LeafCell& out,
                            std::size_t inline_limit = MAX_INLINE_PAYLOAD) {
  std::size_t at = kHeaderSize + 2 * index;
  if (image.size() < at + 2) return false;
  std::size_t ptr = (std::size_t{image[at]} << 8) | image[at + 1];
  if (ptr < kHeaderSize || ptr >= USABLE_SIZE || image.size() - ptr < 18) return false;
  const std::uint8_t* p = image.data() + ptr;
  auto varint = [](const std::uint8_t* q, std::size_t& len) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      v = (v << 7) | (q[i] & 0x7f);
      if ((q[i] & 0x80) == 0) {
        len = i + 1;
        return v;
      }
    }
    len = 9;
    return (v << 8) | q[8];
  };
  std::size_t key_len, len_len;
  std::uint64_t key = varint(p, key_len);
  std::uint64_t payload_len = varint(p + key_len, len_len);
  out = LeafCell{static_cast<std::int64_t>(key), payload_len, ptr + key_len + len_len,
                 payload_len > inline_limit};
  return true;
}

// Where cell `index` of `image` begins, or null when its pointer lies
// outside the image: for the prefetch hints below, which read no further.
inline const std::uint8_t* cell_start_hint(Image image, std::size_t index) {
  const std::size_t at = kHeaderSize + 2 * index;
  if (at + 2 > image.size()) return nullptr;
  const std::size_t ptr = (std::size_t{image[at]} << 8) | image[at + 1];
  return ptr < image.size() ? image.data() + ptr : nullptr;
}

// A hint for walks over a leaf's cells in order: starts loading the first
// bytes of cell `index` (nothing when it is out of range), so they are in
// the cache by the time the walk reaches it.
inline void prefetch_leaf_cell(Image image, std::size_t index) {
  const std::uint8_t* p = cell_start_hint(image, index);
  if (p == nullptr) return;
  const std::uint8_t* end = image.data() + image.size();
  platform::prefetch(p);
  if (end - p > 64) platform::prefetch(p + 64);
  if (end - p > 128) platform::prefetch(p + 128);
}
// A hint for a lookup about to search a leaf of a few large records: starts
// loading the first line of each cell, which its search reads for the key
// and which lies anywhere in the page. A leaf of more cells is searched by
// halves, of which a few lines serve.
inline void prefetch_few_cells(Image image) {
  constexpr std::size_t kFew = 4;
  const std::size_t n = cell_count_and_content_start(image).cell_count;
  if (n > kFew) return;
  for (std::size_t i = 0; i < n; ++i) {
    if (const std::uint8_t* p = cell_start_hint(image, i)) platform::prefetch(p);
  }
}

// Loads a whole page image into the cache a share at a time: a leaf walk
// starts it on the next leaf (at an address from Pager::cached_address)
// and takes one step per cell of the leaf it is visiting, so the next leaf
// is in the cache when the walk gets there. Each cell's first bytes stall
// the walk otherwise: the next one is found only by parsing this one, and
// all of a leaf's lines asked for at once queue up behind each other.
// Only prefetches; the address is never read.
class ImagePrefetch {
 public:
  void start(const void* image, std::size_t steps) {
    at_ = static_cast<const char*>(image);
    steps_ = steps;
    line_ = 0;
  }
  void step(std::size_t i) {
    if (at_ == nullptr) return;
    std::size_t upto = i + 1 >= steps_ ? kLines : (i + 1) * kLines / steps_;
    upto = std::min(upto, line_ + kMaxLinesPerStep);
    for (; line_ < upto; ++line_) __builtin_prefetch(at_ + 64 * line_);
  }

 private:
  static constexpr std::size_t kLines = PAGE_SIZE / 64;
  static constexpr std::size_t kMaxLinesPerStep = 8;
  const char* at_ = nullptr;
  std::size_t steps_ = 1;
  std::size_t line_ = 0;
};
StorageResult<Image> leaf_cell_bytes(Image image, std::size_t index);
// The same for cell `index` as leaf_cell has already read it from `image`
// (with the default inline limit), without reading its varints again.
StorageResult<Image> leaf_cell_bytes(Image image, std::size_t index, const LeafCell& cell);
// The key of cell i (cheaper than leaf_cell: reads one varint).
StorageResult<std::int64_t> leaf_key(Image image, std::size_t index);
StorageResult<std::vector<std::int64_t>> parse_leaf(Image image);
// Index of the first cell whose key is >= key (binary search in place).
StorageResult<std::size_t> leaf_lower_bound(Image image, std::int64_t key);

inline std::size_t cell_size(std::int64_t key, std::uint64_t payload_len,
                             std::size_t inline_limit = MAX_INLINE_PAYLOAD) {
  std::size_t n = codec::varint_length(static_cast<std::uint64_t>(key)) + codec::varint_length(payload_len);
  return n + (payload_len <= inline_limit ? static_cast<std::size_t>(payload_len) : 4);
}
Bytes make_inline_cell(std::int64_t key, std::span<const std::uint8_t> payload);
Bytes make_overflow_cell(std::int64_t key, std::uint64_t payload_len, std::uint32_t first_overflow);

// Packs cells (in key order) into a leaf image; the trailer stays zero.
StorageResult<PageData> build_leaf(const std::vector<Bytes>& cells, std::uint32_t next_leaf);
StorageResult<PageData> build_leaf(const std::vector<Image>& cells, std::uint32_t next_leaf);

StorageResult<InteriorNode> parse_interior(Image image);
// Child j of an interior page (j == cell count gives the right pointer).
StorageResult<std::uint32_t> interior_child(Image image, std::size_t j);
// Child index for `key`: the number of separators <= key.
StorageResult<std::size_t> interior_child_index(Image image, std::int64_t key);
// interior_child_index and then interior_child of it, with their errors.
struct ChildAt {
  std::size_t index;
  std::uint32_t child;
};
StorageResult<ChildAt> interior_child_for(Image image, std::int64_t key);
StorageResult<PageData> build_interior(const std::vector<std::int64_t>& keys,
                                       const std::vector<std::uint32_t>& children);
// The same from parts of longer lists (a split builds each node of a level
// from its run of the whole list).
StorageResult<PageData> build_interior(std::span<const std::int64_t> keys,
                                       std::span<const std::uint32_t> children);
std::size_t interior_size(const std::vector<std::int64_t>& keys);

// An interior page laid out as build_interior lays it out: cells back to
// back downward from the end of the usable area in cell order, each key in
// its shortest varint. On such a page cells can be entered where they lie
// (insert_into_packed_interior), giving the bytes a rebuild would give.
struct PackedInterior {
  std::size_t count = 0;    // cells
  std::size_t content = 0;  // first byte of the cells
  std::size_t at = 0;       // the first cell whose child is the one asked for; count for the right pointer
  std::size_t used = 0;     // bytes the header, cell pointers and cells take
};
// The layout of `image` and the place of `child` in it; none when the page
// is not packed so (damaged, or not an interior page) or has no such child,
// for the general path to parse it and report what it finds.
std::optional<PackedInterior> packed_interior(Image image, std::uint32_t child);
// The same for a page known to be packed so (packed_interior found it so,
// or it was built so): only the child is looked for, by its cell's child
// pointer, without checking every cell again.
std::optional<PackedInterior> packed_interior_known(Image image, std::uint32_t child);
// The layout alone of a page known to be packed so, `at` set to the count.
std::optional<PackedInterior> packed_interior_known(Image image);
// The bytes `seps` take as interior cells with their cell pointers.
std::size_t interior_cells_size(std::span<const std::int64_t> seps);
// Enters into the page at `d` (described by `p`) what a split of child
// `at` gives: the child kept on the left, `pages[j]` (j >= 1) new on its
// right, `seps[j]` the separator before `pages[j + 1]`; pages.size() ==
// seps.size() + 1, and the page must have room for the new cells
// (p.used + interior_cells_size(seps) <= USABLE_SIZE). The result is
// build_interior's image of the grown lists, trailer included.
void insert_into_packed_interior(std::uint8_t* d, const PackedInterior& p, std::span<const std::int64_t> seps,
                                 std::span<const std::uint32_t> pages);
// Puts `key` as separator `j` (j < p.count) of the packed page at `d`
// (described by `p`) when its shortest varint is as long as the one there:
// the result is build_interior's image of the lists with that key, trailer
// included. False, with nothing changed, for a key of another length.
bool replace_packed_interior_key(std::uint8_t* d, const PackedInterior& p, std::size_t j, std::int64_t key);
// Whether replace_packed_interior_key takes `key` as separator `j`.
bool packed_interior_key_fits(const std::uint8_t* d, std::size_t j, std::int64_t key);
// Writes to `out` the packed page `from` (described by `p`) without
// separator `key_index` and child `child_index`, the child being the one on
// either side of the separator (child_index is key_index or key_index + 1,
// at most p.count): build_interior's image of the shortened lists, trailer
// included. Returns the bytes the page's cells and cell pointers give up.
// `out` may be `from`'s own bytes: the page is then shortened in place.
std::size_t remove_from_packed_interior(std::uint8_t* out, Image from, const PackedInterior& p,
                                        std::size_t key_index, std::size_t child_index);
// The cell list of a packed page grown as insert_into_packed_interior
// grows it, read where the cells lie, for a page that has no room for it:
// runs of the list are built into pages of their own as build_interior
// builds them from the grown lists, without parsing the page.
class GrownInterior {
 public:
  // `image` must stay alive and unchanged while this is used.
  GrownInterior(Image image, const PackedInterior& p, std::span<const std::int64_t> seps,
                std::span<const std::uint32_t> pages);
  std::size_t size() const { return size_; }
  // The bytes cells [0, v) take, without their pointers.
  std::size_t prefix(std::size_t v) const;
  std::int64_t key(std::size_t v) const;
  // Child v; size() gives the right pointer.
  std::uint32_t child(std::size_t v) const;
  // Builds the page of cells [first, end) with right pointer child(end),
  // which must fit, into the whole page at `d`.
  void build(std::size_t first, std::size_t end, std::uint8_t* d) const;

 private:
  // Where old cell j starts, and where it ends (old cell j - 1 starts).
  std::size_t start(std::size_t j) const;
  std::size_t end_of(std::size_t j) const { return j == 0 ? USABLE_SIZE : start(j - 1); }
  // Lays old cells [a, b) below `top`, their pointers from slot `slot`.
  void copy_old(std::size_t a, std::size_t b, std::uint8_t* d, std::size_t& top, std::size_t& slot) const;

  const std::uint8_t* src_;
  PackedInterior p_;
  std::span<const std::int64_t> seps_;
  std::span<const std::uint32_t> pages_;
  std::size_t size_;
  std::size_t add_;  // the new cells' bytes
};
bool interior_fits(const std::vector<std::int64_t>& keys);

StorageStatus init_empty_leaf(Pager& pager, std::uint32_t page_no);
StorageStatus set_right_pointer(Pager& pager, std::uint32_t page_no, std::uint32_t value);
// While the root is an interior page without keys, copies its only child
// over it and frees the child: a tree loses levels, never its root page
// number.
StorageStatus shrink_root(Pager& pager, std::uint32_t root);

}  // namespace vmn::store::page
