// PackedRows: a whole result's rows as bytes, for a reader that takes them
// in order, once. Each row is its values one after another (a kind byte,
// then eight bytes of integer or float, or a length and the text or blob
// bytes) in chunks of 4 KiB doubling to 64 KiB, a row never split between
// two. A result
// held this way costs no allocation per row or per text: what a scan decodes
// is copied in and its own buffers are used again for the next row, and
// chunks of that size are ones the C allocator keeps and hands out again
// from one statement to the next.
//
// A long text or blob that lies in memory nobody writes again (a cached
// page image) may go in as a pointer to its bytes instead, the chunk
// keeping a share of that memory for as long as any reader of the chunk
// holds it: a scan of long documents would otherwise copy every body into
// fresh memory, and the first touch of those pages cost more than the
// whole walk. A chunk keeps the memory of at most kKeepersPerChunk
// keepers, so that a row kept after its result is gone pins a few pages
// with it, not the hundreds a chunk of short packed rows would point into.
//
// Thread-safety: a plain value type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "vmn/store/value.hpp"

namespace vmn::engine {

class PackedRows {
 public:
  static constexpr size_t kFirstChunkBytes = size_t{4} << 10;
  static constexpr size_t kChunkBytes = size_t{64} << 10;
  static constexpr size_t kKeepersPerChunk = 16;

  // Where a reader stands: the next row's chunk and offset in it.
  struct Place {
    size_t chunk = 0;
    size_t offset = 0;
  };

  // One value as packed: its kind and the number, or the bytes, it holds.
  struct Field {
    vmn::store::Value::Kind kind = vmn::store::Value::Kind::Null;
    int64_t i = 0;
    double f = 0;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    // A text or blob whose bytes may be kept where they are, under the
    // keeper add_fields is given (readers see it set on what went in so).
    bool held = false;
  };
  // What keeps the memory of held bytes alive.
  using Keeper = std::shared_ptr<const void>;

  // A row of `count` values, `value(i)` giving the i-th (a pointer, or null
  // for Null).
  template <class ValueAt>
  void add_row(size_t count, ValueAt value);
  // The same with the values as Fields (below), whose bytes are copied in;
  // with a `keeper`, the bytes of a field marked `held` are not copied but
  // kept, with a share of `keeper`, which must own them.
  void add_fields(std::span<const Field> fields, const Keeper* keeper = nullptr);

  size_t size() const { return rows_; }
  size_t width() const { return width_; }

  // The bytes of the row at `at`, which moves past it. A row's bytes are
  // read by `field`, one value after another, each call returning where the
  // next value starts; they hold no pointer, so a copy reads the same.
  std::span<const uint8_t> next_row(Place& at) const;
  // The same as a share in the chunk that holds the row: its bytes stay for
  // as long as the share, whatever becomes of these rows (empty for a row
  // without values).
  std::shared_ptr<const uint8_t> next_row_held(Place& at) const;
  static const uint8_t* field(const uint8_t* p, Field& f);
  // The values of the row whose bytes start at `row` (`width` of them).
  static std::vector<vmn::store::Value> unpack(const uint8_t* row, size_t width);
  // The row at `at` as values; `at` moves past it.
  std::vector<vmn::store::Value> unpack_row(Place& at) const { return unpack(next_row(at).data(), width_); }
  // Every row, unpacked.
  std::vector<std::vector<vmn::store::Value>> unpack_all() const;

  // Gives back the chunks before `at`'s, which a reader that does not come
  // back has no more use for.
  void drop_before(const Place& at);

 private:
  // A chunk's bytes and the keepers of the held bytes its rows point to:
  // a share in the bytes keeps both.
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    std::vector<Keeper> keepers;
  };
  struct Chunk {
    std::shared_ptr<Block> block;
    uint8_t* bytes = nullptr;
    size_t used = 0;
    size_t capacity = 0;

    explicit Chunk(size_t c) : block(std::make_shared<Block>()), capacity(c) {
      block->bytes.reset(new uint8_t[c]);
      bytes = block->bytes.get();
    }
    Chunk(Chunk&&) noexcept = default;
    Chunk& operator=(Chunk&&) noexcept = default;
    // A copy holds what was written in bytes of its own, as the rows it may
    // add go after them (a dropped chunk stays dropped); held bytes are
    // shared, with their keepers.
    Chunk(const Chunk& o) : used(o.used), capacity(o.block ? o.used : 0) {
      if (o.block) {
        block = std::make_shared<Block>();
        block->bytes.reset(new uint8_t[o.used]);
        block->keepers = o.block->keepers;
        bytes = block->bytes.get();
        if (o.used) std::memcpy(bytes, o.bytes, o.used);
      }
    }
    Chunk& operator=(const Chunk& o) {
      if (this != &o) *this = Chunk(o);
      return *this;
    }
  };
  // Room for `n` bytes at the end of the last chunk, or of a new one (always
  // with `fresh`).
  uint8_t* room(size_t n, bool fresh = false);
  static uint8_t* put(uint8_t* p, const Field& f, bool hold);

  std::vector<Chunk> chunks_;
  size_t rows_ = 0;
  size_t width_ = 0;
  size_t dropped_ = 0;  // chunks [0, dropped_) are gone
};

namespace packed_detail {
inline PackedRows::Field field_of(const vmn::store::Value* v) {
  using vmn::store::Value;
  PackedRows::Field f;
  if (v == nullptr) return f;
  f.kind = v->kind();
  switch (f.kind) {
    case Value::Kind::Null:
      break;
    case Value::Kind::Int:
      f.i = v->as_int();
      break;
    case Value::Kind::Float:
      f.f = v->as_float();
      break;
    case Value::Kind::Text:
      f.bytes = reinterpret_cast<const uint8_t*>(v->as_text().data());
      f.length = v->as_text().size();
      break;
    case Value::Kind::Blob:
      f.bytes = v->as_blob().data();
      f.length = v->as_blob().size();
      break;
  }
  return f;
}

// A held field: its kind byte with this bit, then the address and the
// length of its bytes.
inline constexpr uint8_t kHeldBit = 0x80;

inline size_t field_size(const PackedRows::Field& f, bool hold) {
  if (hold) return 17;
  switch (f.kind) {
    case vmn::store::Value::Kind::Null:
      return 1;
    case vmn::store::Value::Kind::Int:
    case vmn::store::Value::Kind::Float:
      return 9;
    case vmn::store::Value::Kind::Text:
    case vmn::store::Value::Kind::Blob:
      return 9 + f.length;
  }
  return 1;
}
}  // namespace packed_detail

inline uint8_t* PackedRows::put(uint8_t* p, const Field& f, bool hold) {
  using vmn::store::Value;
  if (hold) {
    *p++ = static_cast<uint8_t>(static_cast<uint8_t>(f.kind) | packed_detail::kHeldBit);
    const uint64_t n = f.length;
    std::memcpy(p, &f.bytes, sizeof(f.bytes));
    std::memcpy(p + 8, &n, 8);
    return p + 16;
  }
  *p++ = static_cast<uint8_t>(f.kind);
  switch (f.kind) {
    case Value::Kind::Null:
      break;
    case Value::Kind::Int:
      std::memcpy(p, &f.i, 8);
      p += 8;
      break;
    case Value::Kind::Float:
      std::memcpy(p, &f.f, 8);
      p += 8;
      break;
    case Value::Kind::Text:
    case Value::Kind::Blob: {
      const uint64_t n = f.length;
      std::memcpy(p, &n, 8);
      p += 8;
      if (n) std::memcpy(p, f.bytes, n);
      p += n;
      break;
    }
  }
  return p;
}

template <class ValueAt>
void PackedRows::add_row(size_t count, ValueAt value) {
  size_t need = 0;
  for (size_t i = 0; i < count; ++i) need += packed_detail::field_size(packed_detail::field_of(value(i)), false);
  width_ = count;
  ++rows_;
  if (need == 0) return;
  uint8_t* p = room(need);
  for (size_t i = 0; i < count; ++i) p = put(p, packed_detail::field_of(value(i)), false);
}

inline void PackedRows::add_fields(std::span<const Field> fields, const Keeper* keeper) {
  auto holds = [keeper](const Field& f) {
    return keeper != nullptr && f.held &&
           (f.kind == vmn::store::Value::Kind::Text || f.kind == vmn::store::Value::Kind::Blob);
  };
  size_t need = 0;
  bool held = false;
  for (const Field& f : fields) {
    const bool h = holds(f);
    held = held || h;
    need += packed_detail::field_size(f, h);
  }
  width_ = fields.size();
  ++rows_;
  if (need == 0) return;
  bool fresh = false;
  if (held && !chunks_.empty() && chunks_.back().block) {
    const std::vector<Keeper>& keepers = chunks_.back().block->keepers;
    fresh = keepers.size() >= kKeepersPerChunk && keepers.back() != *keeper;
  }
  uint8_t* p = room(need, fresh);
  if (held) {
    // Rows of one leaf follow each other: its keeper goes in once.
    std::vector<Keeper>& keepers = chunks_.back().block->keepers;
    if (keepers.empty() || keepers.back() != *keeper) keepers.push_back(*keeper);
  }
  for (const Field& f : fields) p = put(p, f, holds(f));
}

inline std::span<const uint8_t> PackedRows::next_row(Place& at) const {
  if (width_ == 0) return {};
  if (at.offset == chunks_[at.chunk].used) {
    ++at.chunk;
    at.offset = 0;
  }
  const uint8_t* start = chunks_[at.chunk].bytes + at.offset;
  const uint8_t* p = start;
  Field f;
  for (size_t i = 0; i < width_; ++i) p = field(p, f);
  at.offset += static_cast<size_t>(p - start);
  return {start, p};
}

inline const uint8_t* PackedRows::field(const uint8_t* p, Field& f) {
  using vmn::store::Value;
  const uint8_t tag = *p++;
  f.held = (tag & packed_detail::kHeldBit) != 0;
  f.kind = static_cast<Value::Kind>(tag & ~packed_detail::kHeldBit);
  if (f.held) {
    uint64_t n = 0;
    std::memcpy(&f.bytes, p, sizeof(f.bytes));
    std::memcpy(&n, p + 8, 8);
    f.length = static_cast<size_t>(n);
    return p + 16;
  }
  switch (f.kind) {
    case Value::Kind::Null:
      break;
    case Value::Kind::Int:
      std::memcpy(&f.i, p, 8);
      p += 8;
      break;
    case Value::Kind::Float:
      std::memcpy(&f.f, p, 8);
      p += 8;
      break;
    case Value::Kind::Text:
    case Value::Kind::Blob: {
      uint64_t n = 0;
      std::memcpy(&n, p, 8);
      p += 8;
      f.bytes = p;
      f.length = static_cast<size_t>(n);
      p += n;
      break;
    }
  }
  return p;
}

}  // namespace vmn::engine
