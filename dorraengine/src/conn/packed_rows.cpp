/*
 * Stores result rows as packed bytes in a list of growing chunks and reads them back as Value
 * rows. room hands out write space, next_row_held lends a row that keeps its chunk alive, unpack
 * and unpack_all decode fields in order, and drop_before releases chunks that lie before a given
 * place.
 */
#include "vmn/engine/conn/packed_rows.hpp"

#include <algorithm>

namespace vmn::engine {

using vmn::store::Value;

uint8_t* PackedRows::room(size_t n, bool fresh) {
  if (chunks_.empty() || fresh || chunks_.back().capacity - chunks_.back().used < n) {
    // A small result takes little; a large one soon takes whole chunks. A
    // chunk closed for its keepers was filled only that far: the next one
    // is sized on what it took.
    size_t next = kFirstChunkBytes;
    if (!chunks_.empty()) {
      // For example, after a chunk of capacity C runs out the next asks for 2C, capped at
      // kChunkBytes; a fresh chunk after one that used 100 bytes asks for max(kFirstChunkBytes,
      // 200).
      next = fresh ? std::max(kFirstChunkBytes, 2 * chunks_.back().used) : 2 * chunks_.back().capacity;
      next = std::min(kChunkBytes, next);
    }
    // A request larger than the cap still gets a single chunk big enough to hold it whole.
    const size_t capacity = std::max(next, n);
    chunks_.emplace_back(capacity);
  }
  Chunk& c = chunks_.back();
  uint8_t* p = c.bytes + c.used;
  c.used += n;
  return p;
}

std::shared_ptr<const uint8_t> PackedRows::next_row_held(Place& at) const {
  std::span<const uint8_t> row = next_row(at);
  if (row.empty()) return {};
  // The pointer is the row but the ownership is the chunk's block, so the row stays readable after
  // drop_before frees that chunk here.
  return std::shared_ptr<const uint8_t>(chunks_[at.chunk].block, row.data());
}

// Each call to field returns where the next field starts; a Null field leaves its slot
// default-constructed.
std::vector<Value> PackedRows::unpack(const uint8_t* row, size_t width) {
  std::vector<Value> out(width);
  const uint8_t* p = row;
  for (size_t i = 0; i < width; ++i) {
    Field f;
    p = field(p, f);
    switch (f.kind) {
      case Value::Kind::Null:
        break;
      case Value::Kind::Int:
        out[i] = Value::integer(f.i);
        break;
      case Value::Kind::Float:
        out[i] = Value::real(f.f);
        break;
      case Value::Kind::Text:
        out[i] = Value::text(std::string(reinterpret_cast<const char*>(f.bytes), f.length));
        break;
      case Value::Kind::Blob:
        out[i] = Value::blob(vmn::store::Bytes(f.bytes, f.bytes + f.length));
        break;
    }
  }
  return out;
}

std::vector<std::vector<Value>> PackedRows::unpack_all() const {
  std::vector<std::vector<Value>> out;
  out.reserve(rows_);
  Place at;
  for (size_t r = 0; r < rows_; ++r) out.push_back(unpack_row(at));
  return out;
}

void PackedRows::drop_before(const Place& at) {
  // Chunks stay in the vector so chunk numbers in a Place remain valid; only their memory goes,
  // and dropped_ records how far this reached so repeat calls skip done chunks.
  for (; dropped_ < at.chunk && dropped_ < chunks_.size(); ++dropped_) {
    chunks_[dropped_].block.reset();
    chunks_[dropped_].bytes = nullptr;
    chunks_[dropped_].capacity = 0;
  }
}

}  // namespace vmn::engine
