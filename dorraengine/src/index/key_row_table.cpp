// Probing, growth, back-shifting removal and the key blocks of KeyRowTable.
#include "vmn/engine/index/key_row_table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include "conn/hash_mix.hpp"

namespace vmn::engine {

namespace {

// Grown past 7 keys in 10 index slots: linear probing's runs stay short
// below that.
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
  if (capacity() < n) {
    if (entries_.empty()) {
      // Straight to the final size: each size on the way would be a fresh
      // allocation, and a large one is new memory the kernel must clear.
      size_t slots = std::max(slots_.size(), kFirstSlots);
      while (slots / kLoadDen * kLoadNum < n) slots *= 2;
      rehash(slots);
    } else {
      // Held keys land where doubling after doubling puts them, as growth
      // by entries would.
      while (capacity() < n) grow();
    }
  }
  entries_.reserve(n);
}

KeyRowTable::KeyRowTable(const KeyRowTable& o)
    : slots_(o.slots_), shift_(o.shift_), entries_(o.entries_), seed_(o.seed_) {
  // The copy's long keys in blocks of its own.
  for (Entry& e : entries_) {
    if (e.in_blocks()) e = make_entry(e.key(), e.row);
  }
  key_bytes_ = o.key_bytes_;
}

void KeyRowTable::clear(uint64_t seed) {
  for (Slot& s : slots_) s.entry = kEmpty;
  entries_.clear();
  seed_ = seed;
  block_ = 0;
  used_ = 0;
  key_bytes_ = 0;
  written_bytes_ = 0;
}

void KeyRowTable::swap(KeyRowTable& o) noexcept {
  slots_.swap(o.slots_);
  std::swap(shift_, o.shift_);
  entries_.swap(o.entries_);
  std::swap(seed_, o.seed_);
  blocks_.swap(o.blocks_);
  std::swap(block_, o.block_);
  std::swap(used_, o.used_);
  std::swap(key_bytes_, o.key_bytes_);
  std::swap(written_bytes_, o.written_bytes_);
}

KeyRowTable::Entry KeyRowTable::make_entry(std::string_view key, int64_t row) {
  if (key.size() <= Entry::kInline) return Entry(key, row);
  return Entry(keep(key), static_cast<uint32_t>(key.size()), row);
}

const char* KeyRowTable::keep(std::string_view key) {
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
  return at;
}

void KeyRowTable::compact() {
  std::vector<Block> old = std::exchange(blocks_, {});
  block_ = 0;
  used_ = 0;
  written_bytes_ = 0;
  for (Entry& e : entries_) {
    if (e.in_blocks()) e = make_entry(e.key(), e.row);
  }
}

void KeyRowTable::grow() { rehash(slots_.empty() ? kFirstSlots : slots_.size() * 2); }

void KeyRowTable::rehash(size_t n) {
  Slots old = std::exchange(slots_, Slots(n, Slot{kEmpty, 0}));
  shift_ = 64 - std::countr_zero(n);
  const size_t mask = n - 1;
  for (const Slot& s : old) {
    if (s.entry == kEmpty) continue;
    size_t i = home(s.hash_high);
    while (slots_[i].entry != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

size_t KeyRowTable::slot_of(std::string_view key) const {
  if (entries_.empty()) return slots_.size();
  const uint32_t hh = high(hash_of(key));
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(hh);; i = (i + 1) & mask) {
    const Slot s = slots_[i];
    if (s.entry == kEmpty) return slots_.size();
    if (s.hash_high == hh && entries_[s.entry].key() == key) return i;
  }
}

size_t KeyRowTable::slot_naming(uint32_t e) const {
  const size_t mask = slots_.size() - 1;
  size_t i = home(high(hash_of(entries_[e].key())));
  while (slots_[i].entry != e) i = (i + 1) & mask;
  return i;
}

KeyRowTable::iterator KeyRowTable::find(std::string_view key) {
  const size_t i = slot_of(key);
  return {entries_.data(), i == slots_.size() ? entries_.size() : slots_[i].entry};
}

const KeyRowTable::Entry* KeyRowTable::lookup(std::string_view key) const {
  const size_t i = slot_of(key);
  return i == slots_.size() ? nullptr : &entries_[slots_[i].entry];
}

std::pair<KeyRowTable::iterator, bool> KeyRowTable::try_emplace(std::string_view key, int64_t row) {
  return try_emplace_hashed(key, hash_of(key), row);
}

std::pair<KeyRowTable::iterator, bool> KeyRowTable::try_emplace_hashed(std::string_view key, uint64_t h,
                                                                        int64_t row) {
  if (entries_.size() + 1 > capacity()) grow();
  const uint32_t hh = high(h);
  const size_t mask = slots_.size() - 1;
  size_t i = home(hh);
  for (;; i = (i + 1) & mask) {
    const Slot s = slots_[i];
    if (s.entry == kEmpty) break;
    if (s.hash_high == hh && entries_[s.entry].key() == key) return {{entries_.data(), s.entry}, false};
  }
  entries_.push_back(make_entry(key, row));
  const auto e = static_cast<uint32_t>(entries_.size() - 1);
  slots_[i] = {e, hh};
  if (entries_.back().in_blocks()) {
    key_bytes_ += key.size();
    if (written_bytes_ - key_bytes_ > std::max(kDeadSlack, key_bytes_)) compact();
  }
  return {{entries_.data(), e}, true};
}

void KeyRowTable::erase(iterator it) {
  const size_t mask = slots_.size() - 1;
  const auto gone = static_cast<uint32_t>(it.i_);
  size_t hole = slot_naming(gone);
  if (entries_[gone].in_blocks()) key_bytes_ -= entries_[gone].key().size();
  // The last entry moves into the freed one; the slot naming it is renamed.
  const auto last = static_cast<uint32_t>(entries_.size() - 1);
  if (gone != last) {
    slots_[slot_naming(last)].entry = gone;
    entries_[gone] = entries_[last];
  }
  entries_.pop_back();
  // Each later slot of the run moves into the hole unless the hole lies
  // before its home (then it would no longer be found from there).
  for (size_t j = (hole + 1) & mask; slots_[j].entry != kEmpty; j = (j + 1) & mask) {
    const size_t from_home = (j - home(slots_[j].hash_high)) & mask;
    if (from_home >= ((j - hole) & mask)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole].entry = kEmpty;
}

bool operator==(const KeyRowTable& a, const KeyRowTable& b) {
  if (a.size() != b.size()) return false;
  for (const KeyRowTable::Entry& x : a) {
    const auto* e = b.lookup(x.key());
    if (e == nullptr || e->row != x.row) return false;
  }
  return true;
}

}  // namespace vmn::engine
