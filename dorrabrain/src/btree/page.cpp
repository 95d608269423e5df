// B-tree pages: header, cell pointer array and cells as docs/formats.md
// describes ("B-tree pages"). A key k lies under child j = number of
// separators <= k.
#include "vmn/store/btree/page.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "be.hpp"
#include "vmn/platform/code_path.hpp"
#include "vmn/store/codec.hpp"
#include "vmn/store/freelist.hpp"

namespace vmn::store::page {

namespace {

std::string out_of_bounds(std::size_t width, std::size_t offset) {
  return "page read of " + std::to_string(width) + " bytes at " + std::to_string(offset) + " is out of bounds";
}

StorageResult<std::uint16_t> read_u16_at(Image image, std::size_t offset) {
  if (offset > image.size() || image.size() - offset < 2) return integrity_fail(out_of_bounds(2, offset));
  return be::get16(image.data() + offset);
}

char hex_digit(unsigned v) { return "0123456789abcdef"[v & 15]; }

template <class Cell>
StorageResult<PageData> pack(const std::vector<Cell>& cells, std::uint8_t type, std::uint32_t right,
                             const char* overflow_msg) {
  PageData out{};
  std::size_t start = USABLE_SIZE;
  std::size_t floor = kHeaderSize + 2 * cells.size();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::size_t len = cells[i].size();
    if (len > start || start - len < floor) return integrity_fail(overflow_msg);
    start -= len;
    std::memcpy(out.data() + start, cells[i].data(), len);
    be::put16(out.data() + kHeaderSize + 2 * i, static_cast<std::uint16_t>(start));
  }
  out[0] = type;
  be::put16(out.data() + 3, static_cast<std::uint16_t>(cells.size()));
  be::put16(out.data() + 5, static_cast<std::uint16_t>(start));
  be::put32(out.data() + 8, right);
  return out;
}

}  // namespace

StorageResult<PageType> page_type(Image image) {
  std::uint8_t b = image.empty() ? 0 : image[0];
  if (b == kLeaf) return PageType::Leaf;
  if (b == kInterior) return PageType::Interior;
  std::string msg = "unknown page-type byte 0x";
  msg += hex_digit(b >> 4);
  msg += hex_digit(b);
  return integrity_fail(msg);
}

CountAndStart cell_count_and_content_start(Image image) {
  return {be::get16(image.data() + 3), be::get16(image.data() + 5)};
}

std::uint32_t right_pointer(Image image) { return be::get32(image.data() + 8); }

StorageResult<std::uint32_t> read_u32_at(Image image, std::size_t offset) {
  if (offset > image.size() || image.size() - offset < 4) return integrity_fail(out_of_bounds(4, offset));
  return be::get32(image.data() + offset);
}

StorageResult<std::size_t> leaf_cell_pointer(Image image, std::size_t index) {
  if (index > (SIZE_MAX - kHeaderSize) / 2)
    return integrity_fail("leaf cell index " + std::to_string(index) + " pointer offset overflow");
  std::size_t at = kHeaderSize + 2 * index;
  auto ptr = read_u16_at(image, at);
  if (!ptr) return fail(ptr.error());
  if (*ptr < kHeaderSize || *ptr >= USABLE_SIZE) {
    return integrity_fail("leaf cell " + std::to_string(index) + " pointer " + std::to_string(*ptr) +
                          " outside usable area");
  }
  return std::size_t{*ptr};
}

StorageResult<LeafCell> leaf_cell(Image image, std::size_t index, std::size_t inline_limit) {
  auto ptr = leaf_cell_pointer(image, index);
  if (!ptr) return fail(ptr.error());
  auto key = codec::read_varint(image, *ptr);
  if (!key) return fail(key.error());
  auto len = codec::read_varint(image, *ptr + key->length);
  if (!len) return fail(len.error());
  return LeafCell{static_cast<std::int64_t>(key->value), len->value, *ptr + key->length + len->length,
                  len->value > inline_limit};
}

StorageResult<std::int64_t> leaf_key(Image image, std::size_t index) {
  auto ptr = leaf_cell_pointer(image, index);
  if (!ptr) return fail(ptr.error());
  auto key = codec::read_varint(image, *ptr);
  if (!key) return fail(key.error());
  return static_cast<std::int64_t>(key->value);
}

StorageResult<Image> leaf_cell_bytes(Image image, std::size_t index) {
  auto cell = leaf_cell(image, index);
  if (!cell) return fail(cell.error());
  return leaf_cell_bytes(image, index, *cell);
}

StorageResult<Image> leaf_cell_bytes(Image image, std::size_t index, const LeafCell& cell) {
  auto ptr = leaf_cell_pointer(image, index);
  if (!ptr) return fail(ptr.error());
  const std::size_t start = *ptr;
  std::uint64_t body = cell.overflow ? 4 : cell.payload_len;
  std::uint64_t end = cell.payload_offset + body;
  if (end > image.size()) {
    return integrity_fail("leaf cell " + std::to_string(index) + " spans [" + std::to_string(start) + ", " +
                          std::to_string(end) + ") past the page");
  }
  return image.subspan(start, static_cast<std::size_t>(end) - start);
}

StorageResult<std::vector<std::int64_t>> parse_leaf(Image image) {
  std::size_t n = cell_count_and_content_start(image).cell_count;
  std::vector<std::int64_t> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto k = leaf_key(image, i);
    if (!k) return fail(k.error());
    keys.push_back(*k);
  }
  return keys;
}

namespace {

// The key varint at p, `avail` bytes readable; false when it runs past them.
inline bool key_in_place(const std::uint8_t* p, std::size_t avail, std::int64_t& out) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (i == avail) return false;
    const std::uint8_t b = p[i];
    if (i == 8) {
      out = static_cast<std::int64_t>((v << 8) | b);
      return true;
    }
    v = (v << 7) | (b & 0x7f);
    if ((b & 0x80) == 0) {
      out = static_cast<std::int64_t>(v);
      return true;
    }
  }
  return false;
}

// The binary searches of a seek (one per level, each statement by key)
// probe the page in place while every probe is sound: a pointer in its
// range and a whole key. At the first that is not, the caller runs its
// checked search from the start, which takes the same probes and reports
// the fault as it always has. `ptr_max` is the largest sound pointer,
// `key_skip` the bytes before a cell's key. None means: check.
template <std::size_t ptr_max, std::size_t key_skip>
std::optional<std::size_t> bisect_in_place(Image image, std::int64_t key, bool upper) {
  const std::size_t n = cell_count_and_content_start(image).cell_count;
  if (kHeaderSize + 2 * n > image.size()) return std::nullopt;
  const std::uint8_t* d = image.data();
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::size_t ptr = be::get16(d + kHeaderSize + 2 * mid);
    if (ptr < kHeaderSize || ptr > ptr_max || ptr + key_skip >= image.size()) return std::nullopt;
    std::int64_t k;
    if (!key_in_place(d + ptr + key_skip, image.size() - ptr - key_skip, k)) return std::nullopt;
    if (upper ? k <= key : k < key) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

}  // namespace

StorageResult<std::size_t> leaf_lower_bound(Image image, std::int64_t key) {
  if (auto at = bisect_in_place<USABLE_SIZE - 1, 0>(image, key, false)) return *at;
  std::size_t lo = 0, hi = cell_count_and_content_start(image).cell_count;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    auto k = leaf_key(image, mid);
    if (!k) return fail(k.error());
    if (*k < key) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

Bytes make_inline_cell(std::int64_t key, std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(payload.size() + 18);
  codec::write_varint(static_cast<std::uint64_t>(key), out);
  codec::write_varint(payload.size(), out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes make_overflow_cell(std::int64_t key, std::uint64_t payload_len, std::uint32_t first_overflow) {
  Bytes out;
  codec::write_varint(static_cast<std::uint64_t>(key), out);
  codec::write_varint(payload_len, out);
  std::uint8_t p[4];
  be::put32(p, first_overflow);
  out.insert(out.end(), p, p + 4);
  return out;
}

StorageResult<PageData> build_leaf(const std::vector<Bytes>& cells, std::uint32_t next_leaf) {
  return pack(cells, kLeaf, next_leaf, "leaf page overflow while packing cells");
}

StorageResult<PageData> build_leaf(const std::vector<Image>& cells, std::uint32_t next_leaf) {
  return pack(cells, kLeaf, next_leaf, "leaf page overflow while packing cells");
}

namespace {

// The common case of parse_interior: every cell pointer in the page and in
// the usable area, every key's varint whole before the trailer. A page a
// split or delete rewrites is parsed whole each time (a full parent holds
// some 700 keys), so each cell costs a few loads here instead of three
// checked reads; false leaves the page to the checked loop, which reports
// its first fault.
template <class Put>
bool read_interior_fast(Image image, std::size_t n, Put&& put) {
  if (image.size() < USABLE_SIZE || kHeaderSize + 2 * n > image.size()) return false;
  const std::uint8_t* base = image.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t ptr = be::get16(base + kHeaderSize + 2 * i);
    if (ptr < kHeaderSize || ptr > USABLE_SIZE - 4) return false;
    const std::uint8_t* v = base + ptr + 4;
    const std::size_t room = image.size() - ptr - 4;
    std::uint64_t key = 0;
    std::size_t len = 0;
    for (;;) {
      if (len == room) return false;
      const std::uint8_t b = v[len];
      if (len == 8) {
        key = (key << 8) | b;
        break;
      }
      key = (key << 7) | (b & 0x7f);
      ++len;
      if ((b & 0x80) == 0) break;
    }
    put(i, base + ptr, static_cast<std::int64_t>(key));
  }
  return true;
}

bool parse_interior_unchecked(Image image, std::size_t n, InteriorNode& node) {
  node.keys.resize(n);
  node.children.resize(n + 1);
  std::int64_t* keys = node.keys.data();
  std::uint32_t* children = node.children.data();
  if (!read_interior_fast(image, n, [&](std::size_t i, const std::uint8_t* cell, std::int64_t key) {
        children[i] = be::get32(cell);
        keys[i] = key;
      })) {
    return false;
  }
  children[n] = right_pointer(image);
  return true;
}

}  // namespace

StorageResult<InteriorNode> parse_interior(Image image) {
  std::size_t n = cell_count_and_content_start(image).cell_count;
  InteriorNode node;
  if (parse_interior_unchecked(image, n, node)) return node;
  node.keys.clear();
  node.children.clear();
  node.keys.reserve(n);
  node.children.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    auto ptr = read_u16_at(image, kHeaderSize + 2 * i);
    if (!ptr) return fail(ptr.error());
    if (*ptr < kHeaderSize || *ptr > USABLE_SIZE - 4) {
      return integrity_fail("interior cell " + std::to_string(i) + " pointer " + std::to_string(*ptr) +
                            " outside usable area");
    }
    auto child = read_u32_at(image, *ptr);
    if (!child) return fail(child.error());
    auto key = codec::read_varint(image, *ptr + 4);
    if (!key) return fail(key.error());
    node.children.push_back(*child);
    node.keys.push_back(static_cast<std::int64_t>(key->value));
  }
  node.children.push_back(right_pointer(image));
  return node;
}

StorageResult<std::uint32_t> interior_child(Image image, std::size_t j) {
  std::size_t n = cell_count_and_content_start(image).cell_count;
  if (j >= n) return right_pointer(image);
  auto ptr = read_u16_at(image, kHeaderSize + 2 * j);
  if (!ptr) return fail(ptr.error());
  if (*ptr < kHeaderSize || *ptr > USABLE_SIZE - 4) {
    return integrity_fail("interior cell " + std::to_string(j) + " pointer " + std::to_string(*ptr) +
                          " outside usable area");
  }
  return read_u32_at(image, *ptr);
}

StorageResult<std::size_t> interior_child_index(Image image, std::int64_t key) {
  // Binary search for the number of separators <= key, reading cells in place.
  if (auto at = bisect_in_place<USABLE_SIZE - 4, 4>(image, key, true)) return *at;
  std::size_t lo = 0, hi = cell_count_and_content_start(image).cell_count;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    auto ptr = read_u16_at(image, kHeaderSize + 2 * mid);
    if (!ptr) return fail(ptr.error());
    if (*ptr < kHeaderSize || *ptr > USABLE_SIZE - 4) {
      return integrity_fail("interior cell " + std::to_string(mid) + " pointer " + std::to_string(*ptr) +
                            " outside usable area");
    }
    auto k = codec::read_varint(image, *ptr + 4);
    if (!k) return fail(k.error());
    if (static_cast<std::int64_t>(k->value) <= key) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

StorageResult<ChildAt> interior_child_for(Image image, std::int64_t key) {
  // A descent takes this step at every interior level of every seek: on a
  // sound page the child's pointer is read where the search left off.
  if (auto at = bisect_in_place<USABLE_SIZE - 4, 4>(image, key, true)) {
    const std::size_t n = cell_count_and_content_start(image).cell_count;
    if (*at >= n) return ChildAt{*at, right_pointer(image)};
    const std::size_t ptr = be::get16(image.data() + kHeaderSize + 2 * *at);
    if (ptr >= kHeaderSize && ptr <= USABLE_SIZE - 4 && ptr + 4 <= image.size()) {
      return ChildAt{*at, be::get32(image.data() + ptr)};
    }
  }
  auto j = interior_child_index(image, key);
  if (!j) return fail(j.error());
  auto child = interior_child(image, *j);
  if (!child) return fail(child.error());
  return ChildAt{*j, *child};
}

StorageResult<PageData> build_interior(const std::vector<std::int64_t>& keys,
                                       const std::vector<std::uint32_t>& children) {
  return build_interior(std::span<const std::int64_t>(keys), std::span<const std::uint32_t>(children));
}

StorageResult<PageData> build_interior(std::span<const std::int64_t> keys,
                                       std::span<const std::uint32_t> children) {
  if (children.size() != keys.size() + 1) {
    return integrity_fail("interior node: " + std::to_string(children.size()) + " children for " +
                          std::to_string(keys.size()) + " keys");
  }
  // Packed in place (a root can hold hundreds of keys and is rebuilt at
  // every split below it), exactly as pack() packs cell lists.
  PageData out{};
  std::size_t start = USABLE_SIZE;
  std::size_t floor = kHeaderSize + 2 * keys.size();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::uint64_t k = static_cast<std::uint64_t>(keys[i]);
    std::size_t len = 4 + codec::varint_length(k);
    if (len > start || start - len < floor) return integrity_fail("interior page overflow while packing cells");
    start -= len;
    be::put32(out.data() + start, children[i]);
    codec::put_varint(k, out.data() + start + 4);
    be::put16(out.data() + kHeaderSize + 2 * i, static_cast<std::uint16_t>(start));
  }
  out[0] = kInterior;
  be::put16(out.data() + 3, static_cast<std::uint16_t>(keys.size()));
  be::put16(out.data() + 5, static_cast<std::uint16_t>(start));
  be::put32(out.data() + 8, children.back());
  return out;
}

std::size_t interior_size(const std::vector<std::int64_t>& keys) {
  std::size_t n = kHeaderSize + 2 * keys.size();
  for (std::int64_t k : keys) n += 4 + codec::varint_length(static_cast<std::uint64_t>(k));
  return n;
}

bool interior_fits(const std::vector<std::int64_t>& keys) { return interior_size(keys) <= USABLE_SIZE; }

namespace {

// Whether the `len` bytes at v (len from 1 to 9) are one key varint in its
// shortest form: continuation bits on all but the last of up to eight
// bytes, a ninth byte taken whole, and no leading 0x80 unless nine bytes
// are needed (bit 56 set). Eight bytes at v must be readable.
inline bool is_shortest_key(const std::uint8_t* v, std::size_t len) {
  // Continuation bits of bytes 0..len-1, and those that must be set.
  static constexpr std::uint64_t kHigh[10] = {0,
                                              0x80,
                                              0x8080,
                                              0x808080,
                                              0x80808080,
                                              0x8080808080,
                                              0x808080808080,
                                              0x80808080808080,
                                              0x8080808080808080,
                                              0x8080808080808080};
  std::uint64_t w;
  std::memcpy(&w, v, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  if ((w & kHigh[len]) != kHigh[len - 1 + (len == 9)]) return false;
  return (w & 0xff) != 0x80 || len == 1 || (len == 9 && (w & 0x4000) != 0);
}

// The same one byte at a time, for a key near the end of the page.
bool is_shortest_key_near_end(const std::uint8_t* v, std::size_t len) {
  for (std::size_t i = 0; i + 1 < len; ++i) {
    if ((v[i] & 0x80) == 0) return false;
  }
  if (len < 9 && (v[len - 1] & 0x80) != 0) return false;
  return v[0] != 0x80 || len == 1 || (len == 9 && (v[1] & 0x40) != 0);
}

}  // namespace

std::optional<PackedInterior> packed_interior(Image image, std::uint32_t child) {
  if (image.size() < PAGE_SIZE || image[0] != kInterior) return std::nullopt;
  const std::uint8_t* d = image.data();
  PackedInterior p;
  p.count = be::get16(d + 3);
  const std::size_t floor = kHeaderSize + 2 * p.count;
  if (floor > USABLE_SIZE) return std::nullopt;
  p.at = p.count;
  std::size_t end = USABLE_SIZE;  // where cell j must end
  // Cell j in place: it starts past the cell pointers and ends where cell
  // j - 1 starts.
  auto step = [&](std::size_t j) {
    const std::size_t ptr = be::get16(d + kHeaderSize + 2 * j);
    // The key is what lies between the child and the end: 1 to 9 bytes.
    const std::size_t len = end - ptr - 4;
    if (ptr < floor || end < ptr + 5 || len > 9) return false;
    if (!(ptr + 12 <= PAGE_SIZE ? is_shortest_key(d + ptr + 4, len) : is_shortest_key_near_end(d + ptr + 4, len))) {
      return false;
    }
    end = ptr;
    return true;
  };
  std::size_t j = 0;
  for (; j < p.count; ++j) {
    if (!step(j)) return std::nullopt;
    if (be::get32(d + end) == child) break;
  }
  if (j < p.count) {
    p.at = j;
    for (++j; j < p.count; ++j) {
      if (!step(j)) return std::nullopt;
    }
  } else if (right_pointer(image) != child) {
    return std::nullopt;
  }
  p.content = end;
  p.used = floor + (USABLE_SIZE - end);
  return p;
}

std::optional<PackedInterior> packed_interior_known(Image image) {
  if (image.size() < PAGE_SIZE || image[0] != kInterior) return std::nullopt;
  const std::uint8_t* d = image.data();
  PackedInterior p;
  p.count = be::get16(d + 3);
  p.at = p.count;
  p.content = p.count > 0 ? be::get16(d + kHeaderSize + 2 * (p.count - 1)) : USABLE_SIZE;
  p.used = kHeaderSize + 2 * p.count + (USABLE_SIZE - p.content);
  return p;
}

std::optional<PackedInterior> packed_interior_known(Image image, std::uint32_t child) {
  auto p = packed_interior_known(image);
  if (!p) return std::nullopt;
  const std::uint8_t* d = image.data();
  const std::uint8_t* slots = d + kHeaderSize;
  std::size_t j = 0;
  while (j < p->count && be::get32(d + be::get16(slots + 2 * j)) != child) ++j;
  if (j == p->count && right_pointer(image) != child) return std::nullopt;
  p->at = j;
  return p;
}

std::size_t interior_cells_size(std::span<const std::int64_t> seps) {
  std::size_t n = 0;
  for (std::int64_t k : seps) n += 2 + 4 + codec::varint_length(static_cast<std::uint64_t>(k));
  return n;
}

void insert_into_packed_interior(std::uint8_t* d, const PackedInterior& p, std::span<const std::int64_t> seps,
                                 std::span<const std::uint32_t> pages) {
  const std::size_t k = seps.size();
  const std::size_t n = p.count;
  const std::size_t add = interior_cells_size(seps) - 2 * k;
  // Cells before `at` stay; the block of the others moves down by the new
  // cells' bytes, which go right below the cells that stay.
  const std::size_t above = p.at > 0 ? be::get16(d + kHeaderSize + 2 * (p.at - 1)) : USABLE_SIZE;
  const std::size_t top = p.content - add;
  std::memmove(d + top, d + p.content, above - p.content);
  std::uint8_t* slots = d + kHeaderSize;
  std::memmove(slots + 2 * (p.at + k), slots + 2 * p.at, 2 * (n - p.at));
  for (std::size_t j = p.at + k; j < n + k; ++j) be::put16(slots + 2 * j, static_cast<std::uint16_t>(be::get16(slots + 2 * j) - add));
  std::size_t at = above;
  for (std::size_t j = 0; j < k; ++j) {
    const std::uint64_t key = static_cast<std::uint64_t>(seps[j]);
    at -= 4 + codec::varint_length(key);
    be::put32(d + at, pages[j]);
    codec::put_varint(key, d + at + 4);
    be::put16(slots + 2 * (p.at + j), static_cast<std::uint16_t>(at));
  }
  // The cell (or right pointer) that led to the split child now leads to
  // the last page of the split.
  if (p.at < n) be::put32(d + be::get16(slots + 2 * (p.at + k)), pages[k]);
  else be::put32(d + 8, pages[k]);
  const std::size_t floor = kHeaderSize + 2 * (n + k);
  std::memset(d + floor, 0, top - floor);
  std::memset(d + USABLE_SIZE, 0, PAGE_SIZE - USABLE_SIZE);
  d[0] = kInterior;
  d[1] = d[2] = d[7] = 0;
  be::put16(d + 3, static_cast<std::uint16_t>(n + k));
  be::put16(d + 5, static_cast<std::uint16_t>(top));
}

bool packed_interior_key_fits(const std::uint8_t* d, std::size_t j, std::int64_t key) {
  const std::size_t start = be::get16(d + kHeaderSize + 2 * j);
  const std::size_t end = j > 0 ? be::get16(d + kHeaderSize + 2 * (j - 1)) : USABLE_SIZE;
  return end - start - 4 == codec::varint_length(static_cast<std::uint64_t>(key));
}

bool replace_packed_interior_key(std::uint8_t* d, const PackedInterior& p, std::size_t j, std::int64_t key) {
  if (!packed_interior_key_fits(d, j, key)) return false;
  const std::size_t start = be::get16(d + kHeaderSize + 2 * j);
  codec::put_varint(static_cast<std::uint64_t>(key), d + start + 4);
  // What build_interior leaves zero, as insert_into_packed_interior does.
  const std::size_t floor = kHeaderSize + 2 * p.count;
  std::memset(d + floor, 0, p.content - floor);
  std::memset(d + USABLE_SIZE, 0, PAGE_SIZE - USABLE_SIZE);
  d[1] = d[2] = d[7] = 0;
  be::put16(d + 5, static_cast<std::uint16_t>(p.content));
  return true;
}

// One pass from the page read to the page written: copying the page and
// then moving half of it within the copy read and wrote each byte twice, on
// a parent no statement had touched lately.
VMN_REBALANCE_PATH
std::size_t remove_from_packed_interior(std::uint8_t* out, Image from, const PackedInterior& p,
                                        std::size_t key_index, std::size_t child_index) {
  const std::uint8_t* d = from.data();
  const std::size_t n = p.count;
  const std::uint8_t* slots = d + kHeaderSize;
  std::uint8_t* out_slots = out + kHeaderSize;
  // Cell j holds child j and separator j; the right pointer the last child.
  // Without separator i and child i, cell i goes; without separator i and
  // child i + 1, cell i goes too, its child taking the place of child i + 1
  // (in cell i + 1, or the right pointer).
  const std::size_t i = key_index;
  const std::size_t start = be::get16(slots + 2 * i);
  const std::uint32_t kept_child = be::get32(d + start);
  const std::size_t end = i > 0 ? be::get16(slots + 2 * (i - 1)) : USABLE_SIZE;
  const std::size_t len = end - start;
  const bool in_place = out == d;
  if (!in_place) {
    std::memcpy(out, d, kHeaderSize);
    std::memcpy(out_slots, slots, 2 * i);
  }
  // Each pointer is read before the one below it is written over.
  for (std::size_t j = i; j + 1 < n; ++j) be::put16(out_slots + 2 * j, static_cast<std::uint16_t>(be::get16(slots + 2 * (j + 1)) + len));
  const std::size_t content = p.content + len;
  const std::size_t floor = kHeaderSize + 2 * (n - 1);
  // The cells after i lie below it: they move up into its place; those
  // before it stay. Moved first, as in place they start where the zeros go.
  std::memmove(out + content, d + p.content, start - p.content);
  std::memset(out + floor, 0, content - floor);
  if (!in_place) std::memcpy(out + end, d + end, USABLE_SIZE - end);
  std::memset(out + USABLE_SIZE, 0, PAGE_SIZE - USABLE_SIZE);
  if (child_index == i + 1) {
    if (i + 1 < n) be::put32(out + be::get16(out_slots + 2 * i), kept_child);
    else be::put32(out + 8, kept_child);
  }
  out[0] = kInterior;
  out[1] = out[2] = out[7] = 0;
  be::put16(out + 3, static_cast<std::uint16_t>(n - 1));
  be::put16(out + 5, static_cast<std::uint16_t>(content));
  return len + 2;
}

GrownInterior::GrownInterior(Image image, const PackedInterior& p, std::span<const std::int64_t> seps,
                             std::span<const std::uint32_t> pages)
    : src_(image.data()), p_(p), seps_(seps), pages_(pages), size_(p.count + seps.size()),
      add_(interior_cells_size(seps) - 2 * seps.size()) {}

std::size_t GrownInterior::start(std::size_t j) const { return be::get16(src_ + kHeaderSize + 2 * j); }

std::size_t GrownInterior::prefix(std::size_t v) const {
  const std::size_t k = seps_.size();
  if (v <= p_.at) return USABLE_SIZE - end_of(v);
  if (v >= p_.at + k) return USABLE_SIZE - end_of(v - k) + add_;
  std::size_t n = USABLE_SIZE - end_of(p_.at);
  for (std::size_t i = 0; i < v - p_.at; ++i) n += 4 + codec::varint_length(static_cast<std::uint64_t>(seps_[i]));
  return n;
}

std::int64_t GrownInterior::key(std::size_t v) const {
  const std::size_t k = seps_.size();
  if (v >= p_.at && v < p_.at + k) return seps_[v - p_.at];
  const std::size_t j = v < p_.at ? v : v - k;
  const std::uint8_t* q = src_ + start(j) + 4;
  const std::size_t len = end_of(j) - start(j) - 4;  // checked by packed_interior
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < len; ++i) key = i == 8 ? (key << 8) | q[i] : (key << 7) | (q[i] & 0x7f);
  return static_cast<std::int64_t>(key);
}

std::uint32_t GrownInterior::child(std::size_t v) const {
  const std::size_t k = seps_.size();
  if (v >= p_.at && v < p_.at + k) return pages_[v - p_.at];
  if (v == p_.at + k) return pages_[k];  // the split child's cell, or the right pointer
  if (v == size_) return be::get32(src_ + 8);
  return be::get32(src_ + start(v < p_.at ? v : v - k));
}

void GrownInterior::copy_old(std::size_t a, std::size_t b, std::uint8_t* d, std::size_t& top,
                             std::size_t& slot) const {
  if (a >= b) return;
  const std::size_t lo = start(b - 1), hi = end_of(a);
  const std::size_t to = top - (hi - lo);
  std::memcpy(d + to, src_ + lo, hi - lo);
  for (std::size_t j = a; j < b; ++j) be::put16(d + kHeaderSize + 2 * slot++, static_cast<std::uint16_t>(start(j) - lo + to));
  // The split child's cell now leads to the last page of the split.
  if (p_.at >= a && p_.at < b) be::put32(d + start(p_.at) - lo + to, pages_[seps_.size()]);
  top = to;
}

void GrownInterior::build(std::size_t first, std::size_t end, std::uint8_t* d) const {
  const std::size_t k = seps_.size();
  std::size_t top = USABLE_SIZE, slot = 0;
  copy_old(first, std::min(end, p_.at), d, top, slot);
  for (std::size_t v = std::max(first, p_.at); v < std::min(end, p_.at + k); ++v) {
    const std::uint64_t key = static_cast<std::uint64_t>(seps_[v - p_.at]);
    top -= 4 + codec::varint_length(key);
    be::put32(d + top, pages_[v - p_.at]);
    codec::put_varint(key, d + top + 4);
    be::put16(d + kHeaderSize + 2 * slot++, static_cast<std::uint16_t>(top));
  }
  if (end > p_.at + k) copy_old(std::max(first, p_.at + k) - k, end - k, d, top, slot);
  const std::size_t floor = kHeaderSize + 2 * slot;
  std::memset(d + floor, 0, top - floor);
  std::memset(d + USABLE_SIZE, 0, PAGE_SIZE - USABLE_SIZE);
  d[0] = kInterior;
  d[1] = d[2] = d[7] = 0;
  be::put16(d + 3, static_cast<std::uint16_t>(slot));
  be::put16(d + 5, static_cast<std::uint16_t>(top));
  be::put32(d + 8, child(end));
}

StorageStatus init_empty_leaf(Pager& pager, std::uint32_t page_no) {
  auto image = build_leaf(std::vector<Bytes>{}, 0);
  return pager.write_page(page_no, *image);
}

StorageStatus set_right_pointer(Pager& pager, std::uint32_t page_no, std::uint32_t value) {
  auto cur = pager.read_page(page_no);
  if (!cur) return fail(cur.error());
  PageData image = **cur;
  be::put32(image.data() + 8, value);
  return pager.write_page(page_no, image);
}

namespace {

// Whether `image`, a root page read by shrink_root, stays as it is: a leaf,
// or an interior page with keys whose cells read as parse_interior reads
// them without a fault. Every DELETE comes here, and building the lists of
// a root of hundreds of keys cost more than the rest of a DELETE on a small
// leaf; a fault is reported by parse_interior, as it was.
VMN_DELETE_PATH
bool root_stays(Image image) {
  auto type = page_type(image);
  if (type && *type == PageType::Leaf) return true;
  const std::size_t n = cell_count_and_content_start(image).cell_count;
  return type && n > 0 && read_interior_fast(image, n, [](std::size_t, const std::uint8_t*, std::int64_t) {});
}

// The rest of shrink_root from its first read of the root, `first`: kept
// out of the DELETE's code path (code_path.hpp), which asks for all of it
// at once, as a DELETE seldom needs it.
[[gnu::noinline]] StorageStatus collapse_root(Pager& pager, std::uint32_t root, std::uint64_t pages,
                                              StorageResult<PageRef> first);

}  // namespace

VMN_DELETE_PATH
StorageStatus shrink_root(Pager& pager, std::uint32_t root) {
  // Each round removes one level, so a sound tree needs fewer rounds than
  // the file has pages; more means the child pointers loop.
  auto pages = pager.header_u32(HDR_PAGE_COUNT);
  if (!pages) return fail(pages.error());
  auto image = pager.read_page(root);
  if (image && root_stays(bytes_of(*image))) return {};
  return collapse_root(pager, root, *pages, std::move(image));
}

namespace {

StorageStatus collapse_root(Pager& pager, std::uint32_t root, std::uint64_t pages,
                            StorageResult<PageRef> first) {
  for (std::uint64_t round = 0; round <= pages; ++round) {
    auto image = round == 0 ? std::move(first) : pager.read_page(root);
    if (!image) return fail(image.error());
    auto type = page_type(bytes_of(*image));
    if (!type) return fail(type.error());
    if (root_stays(bytes_of(*image))) return {};
    auto node = parse_interior(bytes_of(*image));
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

}  // namespace

}  // namespace vmn::store::page
