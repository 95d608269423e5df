// GROUP BY's memo of a table's marked leaves.
#include "vmn/engine/exec/group_memo.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace vmn::engine {

namespace {

// Appends the 8 bytes of `bits` as they lie in memory (host byte order), with no length prefix.
void append_raw(std::string& out, uint64_t bits) {
  char raw[8];
  std::memcpy(raw, &bits, 8);
  out.append(raw, 8);
}

}  // namespace

// Builds a value's grouping key as one tag letter and then its payload, so kinds never collide;
// every NaN is written as one bit pattern, so all NaNs fall in one group.
void group_key_of_value(const vmn::store::Value& v, std::string& out) {
  using vmn::store::Value;
  out.clear();
  switch (v.kind()) {
    case Value::Kind::Null:
      out.push_back('n');
      break;
    case Value::Kind::Int:
      out.push_back('i');
      append_raw(out, static_cast<uint64_t>(v.as_int()));
      break;
    case Value::Kind::Float: {
      double d = v.as_float();
      out.push_back('f');
      append_raw(out, std::isnan(d) ? 0x7ff8000000000000ull : std::bit_cast<uint64_t>(d));
      break;
    }
    case Value::Kind::Text:
      out.push_back('t');
      out.append(v.as_text());
      break;
    case Value::Kind::Blob:
      out.push_back('b');
      out.append(reinterpret_cast<const char*>(v.as_blob().data()), v.as_blob().size());
      break;
  }
}

// Builds the same form of key straight from a stored field's serial and body, without decoding a
// Value; returns false, with `out` cleared, for a serial it has no case for.
bool group_key_of_stored(bool present, int64_t serial, std::span<const uint8_t> body, std::string& out) {
  out.clear();
  if (!present || serial == 0) {
    out.push_back('n');
    return true;
  }
  // From 12 up, an odd serial is a blob and an even one is text, and the whole body is copied.
  if (serial >= 12) {
    out.push_back((serial & 1) ? 'b' : 't');
    out.append(reinterpret_cast<const char*>(body.data()), body.size());
    return true;
  }
  uint64_t raw = 0;
  for (uint8_t b : body) raw = (raw << 8) | b;
  switch (serial) {
    case 8: case 9:
      // Serials 8 and 9 have no body and stand for 0 and 1.
      raw = static_cast<uint64_t>(serial - 8);
      [[fallthrough]];
    case 1: case 2: case 4: case 6: {
      // Sign-extends from the body's top byte: a 1-byte body 0xFF gives shift 56, and 0xFF<<56
      // then an arithmetic >>56 gives -1. An empty body skips the shift, which would be 64.
      unsigned shift = static_cast<unsigned>(64 - 8 * body.size());
      int64_t v = body.empty() ? static_cast<int64_t>(raw) : static_cast<int64_t>(raw << shift) >> shift;
      out.push_back('i');
      append_raw(out, static_cast<uint64_t>(v));
      return true;
    }
    case 7: {
      double d = std::bit_cast<double>(raw);
      out.push_back('f');
      // NaNs take the same single pattern as in group_key_of_value.
      append_raw(out, std::isnan(d) ? 0x7ff8000000000000ull : raw);
      return true;
    }
    default:
      return false;
  }
}


// Keeps the memo while the same field and column count are asked for; any other pair empties it
// first.
void GroupMemo::use(size_t field, size_t columns) {
  if (field == field_ && columns == columns_) return;
  clear();
  field_ = field;
  columns_ = columns;
}

void GroupMemo::clear() {
  field_ = SIZE_MAX;
  columns_ = 0;
  keys_.clear();
  numbers_.clear();
  leaves_.clear();
  positions_.clear();
  unused_ = 0;
  tallies_.clear();
  dropped_ = 0;
}

// A known key returns its number, and a new key gets the next one; once kMaxKeys keys are held,
// new keys get nullopt and are not stored.
std::optional<uint32_t> GroupMemo::key_number(const std::string& key) {
  if (auto it = numbers_.find(key); it != numbers_.end()) return it->second;
  if (keys_.size() >= kMaxKeys) return std::nullopt;
  const auto n = static_cast<uint32_t>(keys_.size());
  keys_.push_back(key);
  numbers_.emplace(key, n);
  return n;
}

// positions_ maps a page to its entry in leaves_. A page put again gets a new range at the end of
// tallies_, and its old range counts as dead in dropped_.
void GroupMemo::put(uint32_t page, uint64_t serial, uint32_t next, std::span<const Tally> tallies) {
  Leaf* leaf = nullptr;
  auto [at, added] = positions_.emplace(page, static_cast<uint32_t>(leaves_.size()));
  if (!added) {
    leaf = &leaves_[at->second];
    dropped_ += leaf->size;
  }
  // The tallies of leaves remembered again are let go once they are half.
  if (dropped_ > 4096 && 2 * dropped_ > tallies_.size()) {
    std::vector<Tally> kept;
    kept.reserve(tallies_.size() - dropped_ + tallies.size());
    for (Leaf& l : leaves_) {
      const auto begin = static_cast<uint32_t>(kept.size());
      if (l.page != page) kept.insert(kept.end(), tallies_.begin() + l.begin, tallies_.begin() + l.begin + l.size);
      l.begin = begin;
      if (l.page == page) l.size = 0;
    }
    tallies_ = std::move(kept);
    dropped_ = 0;
  }
  // The entry stays in leaves_ with page 0 so that the indices of the other entries still hold.
  if (tallies_.size() + tallies.size() > kMaxTallies) {
    // No room: the leaf is forgotten, its entry kept unused.
    positions_.erase(at);
    if (leaf != nullptr) {
      leaf->page = 0;
      leaf->size = 0;
      ++unused_;
    }
    return;
  }
  Leaf entry{page, next, serial, static_cast<uint32_t>(tallies_.size()), static_cast<uint32_t>(tallies.size())};
  tallies_.insert(tallies_.end(), tallies.begin(), tallies.end());
  if (leaf != nullptr) {
    *leaf = entry;
  } else {
    leaves_.push_back(entry);
  }
}

}  // namespace vmn::engine
