// Probing, growth and back-shifting removal of KeyRowTable.
#include "vmn/engine/key_row_table.hpp"

#include <bit>
#include <functional>

#include "conn/hash_mix.hpp"

namespace vmn::engine {

namespace {

// Grown past 7 keys in 10 slots: linear probing's runs stay short below that.
constexpr size_t kLoadNum = 7;
constexpr size_t kLoadDen = 10;
constexpr size_t kFirstSlots = 16;

}  // namespace

uint64_t KeyRowTable::hash_of(std::string_view key) const {
  const uint64_t h = mix_hash_bits(std::hash<std::string_view>{}(key) ^ seed_);
  return h != 0 ? h : 1;
}

size_t KeyRowTable::capacity() const { return slots_.size() / kLoadDen * kLoadNum; }

void KeyRowTable::reserve(size_t n) {
  while (capacity() < n) grow();
}

void KeyRowTable::clear(uint64_t seed) {
  for (Slot& s : slots_) s.hash = 0;
  size_ = 0;
  seed_ = seed;
}

void KeyRowTable::swap(KeyRowTable& o) noexcept {
  slots_.swap(o.slots_);
  std::swap(shift_, o.shift_);
  std::swap(size_, o.size_);
  std::swap(seed_, o.seed_);
}

void KeyRowTable::grow() {
  const size_t n = slots_.empty() ? kFirstSlots : slots_.size() * 2;
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(n));
  shift_ = 64 - std::countr_zero(n);
  const size_t mask = n - 1;
  for (Slot& s : old) {
    if (s.hash == 0) continue;
    size_t i = home(s.hash);
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i].hash = s.hash;
    slots_[i].entry = std::move(s.entry);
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
  s.entry.first.assign(key);  // keeps the slot's buffer when it is large enough
  s.entry.second = row;
  ++size_;
  return {{slots_.data(), i, slots_.size()}, true};
}

void KeyRowTable::erase(iterator it) {
  const size_t mask = slots_.size() - 1;
  size_t hole = it.i_;
  // Each later slot of the run moves into the hole unless the hole lies
  // before its home (then it would no longer be found from there).
  for (size_t j = (hole + 1) & mask; slots_[j].hash != 0; j = (j + 1) & mask) {
    const size_t from_home = (j - home(slots_[j].hash)) & mask;
    if (from_home >= ((j - hole) & mask)) {
      slots_[hole].hash = slots_[j].hash;
      slots_[hole].entry.first.swap(slots_[j].entry.first);
      slots_[hole].entry.second = slots_[j].entry.second;
      hole = j;
    }
  }
  slots_[hole].hash = 0;
  --size_;
}

}  // namespace vmn::engine
