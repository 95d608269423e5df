// Probing, growth, back-shifting removal and the key blocks of KeyRowTable.
#include "vmn/engine/index/key_row_table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include "conn/hash_mix.hpp"

namespace vmn::engine {

namespace {

// Grown past 7 keys in 10 slots: linear probing's runs stay short below that.
constexpr size_t kLoadNum = 7;
constexpr size_t kLoadDen = 10;
constexpr size_t kFirstSlots = 16;
// Key bytes per block: large enough that a fill allocates rarely, small
// enough that a table of a few keys stays small.
constexpr size_t kBlockBytes = size_t{1} << 16;
// Dead bytes beyond which an entry compacts the blocks.
constexpr size_t kDeadSlack = size_t{1} << 20;

}  // namespace

uint64_t KeyRowTable::hash_of(std::string_view key) const {
  const uint64_t h = mix_hash_bits(std::hash<std::string_view>{}(key) ^ seed_);
  return h != 0 ? h : 1;
}

size_t KeyRowTable::capacity() const { return slots_.size() / kLoadDen * kLoadNum; }

void KeyRowTable::reserve(size_t n) {
  if (capacity() >= n) return;
  if (size_ == 0) {
    // Straight to the final size: each size on the way would be a fresh
    // allocation, and a large one is new memory the kernel must clear.
    size_t slots = std::max(slots_.size(), kFirstSlots);
    while (slots / kLoadDen * kLoadNum < n) slots *= 2;
    rehash(slots);
    return;
  }
  // Held keys land where doubling after doubling puts them, as growth by
  // entries would.
  while (capacity() < n) grow();
}

KeyRowTable::KeyRowTable(const KeyRowTable& o)
    : slots_(o.slots_), shift_(o.shift_), size_(o.size_), seed_(o.seed_) {
  for (Slot& s : slots_) {
    if (s.hash != 0) s.entry.first = keep(s.entry.first);
  }
  key_bytes_ = o.key_bytes_;
}

void KeyRowTable::clear(uint64_t seed) {
  for (Slot& s : slots_) s.hash = 0;
  size_ = 0;
  seed_ = seed;
  block_ = 0;
  used_ = 0;
  key_bytes_ = 0;
  written_bytes_ = 0;
}

void KeyRowTable::swap(KeyRowTable& o) noexcept {
  slots_.swap(o.slots_);
  std::swap(shift_, o.shift_);
  std::swap(size_, o.size_);
  std::swap(seed_, o.seed_);
  blocks_.swap(o.blocks_);
  std::swap(block_, o.block_);
  std::swap(used_, o.used_);
  std::swap(key_bytes_, o.key_bytes_);
  std::swap(written_bytes_, o.written_bytes_);
}

std::string_view KeyRowTable::keep(std::string_view key) {
  if (key.empty()) return {};
  if (blocks_.empty() || key.size() > blocks_[block_].size - used_) {
    // Blocks past the one being filled are free (a clear left them): the
    // first with room is taken, else a new one, and moved up behind the
    // filled ones.
    const size_t next = blocks_.empty() ? 0 : block_ + 1;
    size_t fit = next;
    while (fit < blocks_.size() && blocks_[fit].size < key.size()) ++fit;
    if (fit == blocks_.size()) {
      const size_t size = std::max(kBlockBytes, key.size());
      blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(size), size});
    }
    std::swap(blocks_[fit], blocks_[next]);
    block_ = next;
    used_ = 0;
  }
  char* at = blocks_[block_].bytes.get() + used_;
  std::memcpy(at, key.data(), key.size());
  used_ += key.size();
  written_bytes_ += key.size();
  return {at, key.size()};
}

void KeyRowTable::compact() {
  std::vector<Block> old = std::exchange(blocks_, {});
  block_ = 0;
  used_ = 0;
  written_bytes_ = 0;
  for (Slot& s : slots_) {
    if (s.hash != 0) s.entry.first = keep(s.entry.first);
  }
}

void KeyRowTable::grow() { rehash(slots_.empty() ? kFirstSlots : slots_.size() * 2); }

void KeyRowTable::rehash(size_t n) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(n));
  shift_ = 64 - std::countr_zero(n);
  const size_t mask = n - 1;
  for (Slot& s : old) {
    if (s.hash == 0) continue;
    size_t i = home(s.hash);
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

size_t KeyRowTable::slot_of(std::string_view key) const {
  if (size_ == 0) return slots_.size();
  const uint64_t h = hash_of(key);
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(h);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == 0) return slots_.size();
    if (s.hash == h && s.entry.first == key) return i;
  }
}

KeyRowTable::iterator KeyRowTable::find(std::string_view key) {
  return {slots_.data(), slot_of(key), slots_.size()};
}

const KeyRowTable::value_type* KeyRowTable::lookup(std::string_view key) const {
  const size_t i = slot_of(key);
  return i == slots_.size() ? nullptr : &slots_[i].entry;
}

std::pair<KeyRowTable::iterator, bool> KeyRowTable::try_emplace(std::string_view key, int64_t row) {
  return try_emplace_hashed(key, hash_of(key), row);
}

std::pair<KeyRowTable::iterator, bool> KeyRowTable::try_emplace_hashed(std::string_view key, uint64_t h,
                                                                        int64_t row) {
  if (size_ + 1 > capacity()) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = home(h);
  for (;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == 0) break;
    if (s.hash == h && s.entry.first == key) return {{slots_.data(), i, slots_.size()}, false};
  }
  Slot& s = slots_[i];
  s.hash = h;
  s.entry.first = keep(key);
  s.entry.second = row;
  key_bytes_ += key.size();
  ++size_;
  if (written_bytes_ - key_bytes_ > std::max(kDeadSlack, key_bytes_)) compact();
  return {{slots_.data(), i, slots_.size()}, true};
}

void KeyRowTable::erase(iterator it) {
  const size_t mask = slots_.size() - 1;
  size_t hole = it.i_;
  // Each later slot of the run moves into the hole unless the hole lies
  // before its home (then it would no longer be found from there).
  key_bytes_ -= slots_[hole].entry.first.size();
  for (size_t j = (hole + 1) & mask; slots_[j].hash != 0; j = (j + 1) & mask) {
    const size_t from_home = (j - home(slots_[j].hash)) & mask;
    if (from_home >= ((j - hole) & mask)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole].hash = 0;
  --size_;
}

bool operator==(const KeyRowTable& a, const KeyRowTable& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, row] : a) {
    const auto* e = b.lookup(key);
    if (e == nullptr || e->second != row) return false;
  }
  return true;
}

}  // namespace vmn::engine
