// The cells of a leaf located in one pass, and the packed layouts built
// from them: a leaf with one cell inserted, replaced or dropped, laid out as
// page::build_leaf lays out its cells. The insert and the delete share
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vmn/store/btree/page.hpp"
#include "vmn/store/error.hpp"
#include "vmn/store/pager.hpp"

namespace vmn::store::leaf_pack {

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
                                              std::span<const std::uint8_t> cell);

inline void set_cell_ptr(std::uint8_t* d, std::size_t slot, std::size_t at) {
  d[page::kHeaderSize + 2 * slot] = static_cast<std::uint8_t>(at >> 8);
  d[page::kHeaderSize + 2 * slot + 1] = static_cast<std::uint8_t>(at);
}

// The header of a leaf of `count` cells whose content starts at `top`, with
// next-leaf pointer `next` and its other fields zero; the trailer cleared.
void set_leaf_header(std::uint8_t* d, std::size_t count, std::size_t top, const std::uint8_t (&next)[4]);

// The header, free space and trailer of a packed leaf.
void finish_leaf(std::uint8_t* d, std::size_t count, std::size_t floor, std::size_t top,
                 const std::uint8_t (&next)[4]);

// Lays out a leaf of `n` cells in `d`, a page image of any content, as
// page::build_leaf lays out cells: cell i takes size(i) bytes, which
// put(i, at) writes at its place, and the rest of the page is cleared.
// Written straight into the image the pager takes, a rewritten leaf is not
// first built in a page on the stack and then copied. False when the cells
// do not fit, with `d` part written. With `first`, cells [0, first) lie
// in `d` already as this lays them out, down to `top`, and stay.
template <class Size, class Put>
bool lay_out_leaf(std::uint8_t* d, std::size_t n, std::uint32_t next, Size&& size, Put&& put,
                  std::size_t first = 0, std::size_t top = USABLE_SIZE) {
  const std::size_t floor = page::kHeaderSize + 2 * n;
  for (std::size_t i = first; i < n; ++i) {
    const std::size_t len = size(i);
    if (len > top || top - len < floor) return false;
    top -= len;
    put(i, d + top);
    set_cell_ptr(d, i, top);
  }
  const std::uint8_t next_bytes[4] = {static_cast<std::uint8_t>(next >> 24), static_cast<std::uint8_t>(next >> 16),
                                      static_cast<std::uint8_t>(next >> 8), static_cast<std::uint8_t>(next)};
  finish_leaf(d, n, floor, top, next_bytes);
  return true;
}

// Lays out the leaf of `plan` in `d` from the leaf `src`, which may be `d`
// itself: the moving block goes first (where the new cell goes may be
// where it lay), then the new cell. The cells' old places come from
// `cells`, never from the pointers being rewritten.
void pack_contiguous(const std::uint8_t* src, std::uint8_t* d, const LeafCells& cells, std::size_t index,
                     const ContiguousPlan& p, std::span<const std::uint8_t> cell);

// Packs the leaf's cells with `cell` inserted at (or, with `replace`,
// replacing) position `index`; with `replace` and an empty `cell`, the leaf
// without cell `index`. The image is the one page::build_leaf would give.
StorageResult<std::shared_ptr<PageData>> rebuild_leaf(page::Image src, const LeafCells& cells, std::size_t index,
                                                      bool replace, std::span<const std::uint8_t> cell);

}  // namespace vmn::store::leaf_pack
