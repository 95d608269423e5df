// Block upkeep of OrderedKeyMap: prefix searches, splits of full blocks and
// merges of nearly empty ones, and the slot pool the entries live in.
#include "vmn/engine/index/ordered_key_map.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace vmn::engine {

namespace {

// An order-keeping image of a double: NaN lowest (as the sort order puts
// it), then -inf .. +inf; -0.0 and 0.0 compare equal and share one image.
uint64_t number_image(double d) {
  if (std::isnan(d)) return 0;
  if (d == 0) d = 0.0;
  const auto u = std::bit_cast<uint64_t>(d);
  return (u >> 63) != 0 ? ~u : u | (uint64_t{1} << 63);
}

// The first eight bytes, big-endian, zero-padded: memcmp order, with ties
// left to the full comparison.
template <class Bytes>
uint64_t bytes_image(const Bytes& b) {
  uint64_t out = 0;
  const size_t n = std::min<size_t>(b.size(), 8);
  for (size_t i = 0; i < n; ++i) out |= uint64_t{static_cast<uint8_t>(b[i])} << (56 - 8 * i);
  return out;
}

bool key_less(const IndexKey& a, const IndexKey& b) { return exec::compare_index_keys(a, b) == Ordering::Less; }

}  // namespace

uint64_t index_key_prefix(const IndexKey& key) {
  uint64_t body = 0;
  switch (key.key.kind()) {
    case Value::Kind::Int:
      // Rounding to the nearest double keeps order (not strictly), and an
      // Int equal to a Float rounds to that Float.
      body = number_image(static_cast<double>(key.key.as_int()));
      break;
    case Value::Kind::Float:
      body = number_image(key.key.as_float());
      break;
    case Value::Kind::Text:
      body = bytes_image(key.key.as_text());
      break;
    case Value::Kind::Blob:
      body = bytes_image(key.key.as_blob());
      break;
    case Value::Kind::Null:
      break;
  }
  const uint64_t cls = std::min<uint64_t>(key.sort_class, 3);
  return (cls << 62) | (body >> 2);
}

OrderedKeyMap::OrderedKeyMap(const OrderedKeyMap& o) { *this = o; }

OrderedKeyMap& OrderedKeyMap::operator=(const OrderedKeyMap& o) {
  if (this == &o) return *this;
  clear();
  // Copied packed, in order: the copy's blocks are as full as appends make them.
  for (const auto& [key, rows] : o) append(key) = rows;
  return *this;
}

void OrderedKeyMap::clear() {
  fences_.clear();
  blocks_.clear();
  chunks_.clear();
  free_.clear();
  used_ = 0;
  size_ = 0;
}

size_t OrderedKeyMap::block_for(const IndexKey& key, uint64_t prefix) const {
  // The first block whose first key is above `key`, then the one before it.
  size_t lo = 0, hi = blocks_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint64_t f = fences_[mid];
    const bool above = f != prefix ? prefix < f : key_less(key, entry_at(mid, 0).first);
    if (above) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo == 0 ? 0 : lo - 1;
}

void OrderedKeyMap::prefetch(const IndexKey& key) const {
  if (blocks_.empty()) return;
  // The whole prefix array: reading the block's count first would be a
  // miss of its own, waited for.
  const Block* b = blocks_[block_for(key, index_key_prefix(key))].get();
  const char* p = reinterpret_cast<const char*>(b);
  const char* end = reinterpret_cast<const char*>(b->prefix + kBlockMax);
  for (; p < end; p += 64) __builtin_prefetch(p);
}

size_t OrderedKeyMap::position_in(const Block& b, const IndexKey& key, uint64_t prefix) const {
  size_t lo = 0, hi = b.n;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint64_t p = b.prefix[mid];
    const bool below = p != prefix ? p < prefix : key_less(entry(b.slot[mid]).first, key);
    if (below) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::pair<size_t, size_t> OrderedKeyMap::lower_bound_at(const IndexKey& key, uint64_t prefix) const {
  if (blocks_.empty()) return {0, 0};
  const size_t bi = block_for(key, prefix);
  const size_t pos = position_in(*blocks_[bi], key, prefix);
  if (pos == blocks_[bi]->n) return {bi + 1, 0};
  return {bi, pos};
}

OrderedKeyMap::iterator OrderedKeyMap::lower_bound(const IndexKey& key) {
  auto [b, p] = lower_bound_at(key, index_key_prefix(key));
  return {this, b, p};
}

OrderedKeyMap::const_iterator OrderedKeyMap::lower_bound(const IndexKey& key) const {
  auto [b, p] = lower_bound_at(key, index_key_prefix(key));
  return {this, b, p};
}

OrderedKeyMap::iterator OrderedKeyMap::find(const IndexKey& key) {
  auto it = lower_bound(key);
  return it == end() || key_less(key, it->first) ? end() : it;
}

OrderedKeyMap::const_iterator OrderedKeyMap::find(const IndexKey& key) const {
  auto it = lower_bound(key);
  return it == end() || key_less(key, it->first) ? end() : it;
}

uint32_t OrderedKeyMap::new_slot(IndexKey&& key, RowList&& rows) {
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    if (used_ % kChunk == 0) chunks_.push_back(std::make_unique<value_type[]>(kChunk));
    slot = used_++;
  }
  value_type& e = entry(slot);
  e.first = std::move(key);
  e.second = std::move(rows);
  return slot;
}

void OrderedKeyMap::insert_at(size_t bi, size_t pos, uint64_t prefix, uint32_t slot) {
  Block* b = blocks_[bi].get();
  if (b->n == kBlockMax) {
    // Split in halves; the upper half becomes the next block.
    auto upper = std::make_unique<Block>();
    const size_t half = kBlockMax / 2;
    upper->n = kBlockMax - half;
    std::memcpy(upper->prefix, b->prefix + half, upper->n * sizeof(uint64_t));
    std::memcpy(upper->slot, b->slot + half, upper->n * sizeof(uint32_t));
    b->n = half;
    fences_.insert(fences_.begin() + static_cast<std::ptrdiff_t>(bi + 1), upper->prefix[0]);
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(bi + 1), std::move(upper));
    if (pos > half) {
      ++bi;
      pos -= half;
      b = blocks_[bi].get();
    }
  }
  std::memmove(b->prefix + pos + 1, b->prefix + pos, (b->n - pos) * sizeof(uint64_t));
  std::memmove(b->slot + pos + 1, b->slot + pos, (b->n - pos) * sizeof(uint32_t));
  b->prefix[pos] = prefix;
  b->slot[pos] = slot;
  ++b->n;
  if (pos == 0) fences_[bi] = prefix;
  ++size_;
}

std::pair<OrderedKeyMap::value_type*, bool> OrderedKeyMap::emplace_key(IndexKey&& key) {
  const uint64_t prefix = index_key_prefix(key);
  if (blocks_.empty()) {
    blocks_.push_back(std::make_unique<Block>());
    fences_.push_back(prefix);
    const uint32_t slot = new_slot(std::move(key), RowList{});
    insert_at(0, 0, prefix, slot);
    return {&entry(slot), true};
  }
  const size_t bi = block_for(key, prefix);
  const Block& b = *blocks_[bi];
  const size_t pos = position_in(b, key, prefix);
  if (pos < b.n && b.prefix[pos] == prefix && !key_less(key, entry(b.slot[pos]).first)) {
    return {&entry(b.slot[pos]), false};
  }
  const uint32_t slot = new_slot(std::move(key), RowList{});
  insert_at(bi, pos, prefix, slot);
  return {&entry(slot), true};
}

bool OrderedKeyMap::insert_or_assign(IndexKey key, RowList rows) {
  auto [e, made] = emplace_key(std::move(key));
  e->second = std::move(rows);
  return made;
}

bool OrderedKeyMap::emplace(IndexKey key, RowList rows) {
  auto [e, made] = emplace_key(std::move(key));
  if (made) e->second = std::move(rows);
  return made;
}

RowList& OrderedKeyMap::append(IndexKey key) {
  const uint64_t prefix = index_key_prefix(key);
  // Appended blocks are left an eighth empty, so that the first inserts
  // among them do not split every one. Not more: at a million keys each
  // eighth left empty holds some 2 MB of blocks.
  if (blocks_.empty() || blocks_.back()->n >= kBlockMax * 7 / 8) {
    blocks_.push_back(std::make_unique<Block>());
    fences_.push_back(prefix);
  }
  const uint32_t slot = new_slot(std::move(key), RowList{});
  insert_at(blocks_.size() - 1, blocks_.back()->n, prefix, slot);
  return entry(slot).second;
}

void OrderedKeyMap::erase(const_iterator it) {
  const size_t bi = it.block_;
  const size_t pos = it.pos_;
  Block& b = *blocks_[bi];
  const uint32_t slot = b.slot[pos];
  // Frees the entry's key and rows now; the slot is reused.
  entry(slot) = value_type{};
  free_.push_back(slot);
  std::memmove(b.prefix + pos, b.prefix + pos + 1, (b.n - pos - 1) * sizeof(uint64_t));
  std::memmove(b.slot + pos, b.slot + pos + 1, (b.n - pos - 1) * sizeof(uint32_t));
  --b.n;
  --size_;
  if (b.n == 0) {
    fences_.erase(fences_.begin() + static_cast<std::ptrdiff_t>(bi));
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(bi));
    if (blocks_.empty()) clear();  // gives the pool back too
    return;
  }
  if (pos == 0) fences_[bi] = b.prefix[0];
  merge_small(bi);
}

void OrderedKeyMap::merge_small(size_t bi) {
  if (blocks_[bi]->n >= kBlockMax / 8) return;
  // Into the block before, else the next one takes this block's entries.
  size_t into = bi, from = bi + 1;
  if (bi > 0 && blocks_[bi - 1]->n + blocks_[bi]->n <= kBlockMax / 2) {
    into = bi - 1;
    from = bi;
  } else if (from >= blocks_.size() || blocks_[bi]->n + blocks_[from]->n > kBlockMax / 2) {
    return;
  }
  Block& a = *blocks_[into];
  const Block& b = *blocks_[from];
  std::memcpy(a.prefix + a.n, b.prefix, b.n * sizeof(uint64_t));
  std::memcpy(a.slot + a.n, b.slot, b.n * sizeof(uint32_t));
  a.n += b.n;
  fences_.erase(fences_.begin() + static_cast<std::ptrdiff_t>(from));
  blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(from));
}

}  // namespace vmn::engine
