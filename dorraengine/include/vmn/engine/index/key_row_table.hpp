// A hash table from key text to row key, for the UNIQUE key map.
//
// The entries (a view of the key's text and the row) lie packed in one array
// in the order they were entered; an open-addressed index of 8-byte slots
// (linear probing), each the entry's number and the high half of its key's
// hash, finds them. Entering, finding or removing a key reads a slot or a
// few of one cache line and one entry. The index is held about half empty,
// but at 8 bytes a slot where the entries are 24: a table of a million keys
// takes some 40 MB besides its texts, where 32-byte slots probed in place
// took 64. Removal moves the last entry into the freed one and shifts the
// following index slots back, so no tombstones build up.
//
// The key texts lie one after another in blocks the table owns, which never
// move: a build that enters a table's worth of keys writes them in order,
// where a text per slot (the slot's own string) cost a cache miss on its
// buffer for every key. A removed key's bytes stay until the blocks are
// compacted, once they hold as much again as the live keys. clear() keeps
// the slots and the blocks for the next fill.
//
// Thread-safety: none of its own; one owner changes it (index_records.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vmn/engine/index/mapped_allocator.hpp"
#include "vmn/platform/prefetch.hpp"

namespace vmn::engine {

class KeyRowTable {
 public:
  // The key views the table's own bytes: it holds until the key is removed
  // or the table is cleared, and must not be changed through an iterator.
  using value_type = std::pair<std::string_view, int64_t>;

  // Iterators are positions in the entries: any entry or removal may move
  // the entry one names.
  template <bool Const>
  class basic_iterator {
    using Entry = std::pair<std::string_view, int64_t>;
    using SlotT = std::conditional_t<Const, const Entry, Entry>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;

    basic_iterator() = default;
    reference operator*() const { return slots_[i_]; }
    pointer operator->() const { return &slots_[i_]; }
    basic_iterator& operator++() {
      ++i_;
      return *this;
    }
    basic_iterator operator++(int) {
      basic_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const basic_iterator& a, const basic_iterator& b) { return a.i_ == b.i_; }

   private:
    friend class KeyRowTable;
    basic_iterator(SlotT* entries, size_t i) : slots_(entries), i_(i) {}
    SlotT* slots_ = nullptr;  // the entries
    size_t i_ = 0;
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  // `seed` is mixed into every key's hash.
  explicit KeyRowTable(uint64_t seed = 0) : seed_(seed) {}
  // Room for `n` keys without growing, and seeded with `seed`.
  KeyRowTable(size_t n, uint64_t seed) : seed_(seed) { reserve(n); }
  KeyRowTable(const KeyRowTable& o);
  KeyRowTable& operator=(const KeyRowTable& o) {
    if (this != &o) KeyRowTable(o).swap(*this);
    return *this;
  }
  // The moved-from table is left empty, without slots.
  KeyRowTable(KeyRowTable&& o) noexcept { swap(o); }
  KeyRowTable& operator=(KeyRowTable&& o) noexcept {
    KeyRowTable(std::move(o)).swap(*this);
    return *this;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The keys the table holds without growing.
  size_t capacity() const;
  void reserve(size_t n);
  // Empties the table, keeping its slots and key blocks; the seed becomes
  // `seed`.
  void clear(uint64_t seed);
  void clear() { clear(seed_); }
  void swap(KeyRowTable& o) noexcept;

  iterator begin() { return {entries_.data(), 0}; }
  iterator end() { return {entries_.data(), entries_.size()}; }
  const_iterator begin() const { return {entries_.data(), 0}; }
  const_iterator end() const { return {entries_.data(), entries_.size()}; }

  iterator find(std::string_view key);
  // The entry for `key`, or nullptr.
  const value_type* lookup(std::string_view key) const;
  // Enters (key, row) unless the key is held; the entry, and whether it was
  // entered.
  std::pair<iterator, bool> try_emplace(std::string_view key, int64_t row);
  int64_t& operator[](std::string_view key) { return try_emplace(key, 0).first->second; }

  // For fills of many keys: `hash_of` a key ahead of its entry, `prefetch`
  // its slot, and enter it some keys later with the hash, so that the slot
  // is in cache by then. The hash holds until the next clear() or swap.
  uint64_t hash_of(std::string_view key) const;
  void prefetch(uint64_t hash) const {
    if (!slots_.empty()) platform::prefetch(&slots_[home(high(hash))]);
  }
  std::pair<iterator, bool> try_emplace_hashed(std::string_view key, uint64_t hash, int64_t row);
  void erase(iterator it);

  // The same entries, whatever the seeds and layouts.
  friend bool operator==(const KeyRowTable& a, const KeyRowTable& b);

 private:
  // An index slot: the entry's number (kEmpty: none) and the high half of
  // its key's hash, from which its home is taken.
  struct Slot {
    uint32_t entry;
    uint32_t hash_high;
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;

  static uint32_t high(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }
  size_t home(uint32_t hash_high) const { return static_cast<size_t>(hash_high) >> (shift_ - 32); }
  // The index slot naming `key`, or slots_.size().
  size_t slot_of(std::string_view key) const;
  // The index slot naming entry `e`.
  size_t slot_naming(uint32_t e) const;
  // Doubles the index (or makes the first one) and enters every key again.
  void grow();
  // An index of `n` slots, a power of two above the count held, every key
  // entered again.
  void rehash(size_t n);
  // A copy of `key` in the blocks.
  std::string_view keep(std::string_view key);
  // The live keys moved into fresh blocks, the old ones freed.
  void compact();

  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
  };

  using Slots = std::vector<Slot, MappedAllocator<Slot>>;
  Slots slots_;     // a power of two of them, or none
  int shift_ = 64;  // 64 - log2(slots_.size())
  std::vector<value_type, MappedAllocator<value_type>> entries_;
  uint64_t seed_ = 0;
  std::vector<Block> blocks_;
  size_t block_ = 0;          // the block being filled
  size_t used_ = 0;           // its bytes taken
  size_t key_bytes_ = 0;      // of the keys held
  size_t written_bytes_ = 0;  // since the last clear or compaction
};

}  // namespace vmn::engine
