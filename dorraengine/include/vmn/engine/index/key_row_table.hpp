// A hash table from key text to row key, for the id index and the UNIQUE-key
// map.
//
// The entries (the key and the row) lie packed in one array in the order
// they were entered; an open-addressed index of 8-byte slots (linear
// probing), each the entry's number and the high half of its key's hash,
// finds them. Entering, finding or removing a key reads a slot or a few of
// one cache line and one entry. The index is held about half empty, but at
// 8 bytes a slot where the entries are 24: a table of a million keys takes
// some 40 MB, where 32-byte slots probed in place took 64. Removal moves the
// last entry into the freed one and shifts the following index slots back,
// so no tombstones build up.
//
// A key of up to 15 bytes (an id, a number's key text) lies in its entry
// itself: a lookup compares it where the slot led, and a million ids take
// no 13 MB of texts beside their entries. A longer key's text lies in
// blocks the table owns, one after another, which never move: a build that
// enters a table's worth of keys writes them in order, where a text per
// slot (the slot's own string) cost a cache miss on its buffer for every
// key. A removed key's bytes stay until the blocks are compacted, once they
// hold as much again as the live keys. clear() keeps the slots and the
// blocks for the next fill.
//
// Thread-safety: none of its own; one owner changes it (index_records.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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
  // A key and its row. The key views the entry or the table's blocks: it
  // holds while the entry stays where it is (until the next entry or
  // removal) and the table is not cleared.
  class Entry {
   public:
    std::string_view key() const {
      const auto n = static_cast<unsigned char>(bytes_[15]);
      if (n != kInBlocks) return {bytes_, n};
      const char* p;
      uint32_t len;
      std::memcpy(&p, bytes_, sizeof p);
      std::memcpy(&len, bytes_ + sizeof p, sizeof len);
      return {p, len};
    }
    int64_t row = 0;

   private:
    friend class KeyRowTable;
    static constexpr size_t kInline = 15;
    static constexpr unsigned char kInBlocks = 0xFF;
    Entry(std::string_view inline_key, int64_t r) : row(r) {
      std::memcpy(bytes_, inline_key.data(), inline_key.size());
      bytes_[15] = static_cast<char>(inline_key.size());
    }
    Entry(const char* kept, uint32_t len, int64_t r) : row(r) {
      std::memcpy(bytes_, &kept, sizeof kept);
      std::memcpy(bytes_ + sizeof kept, &len, sizeof len);
      bytes_[15] = static_cast<char>(kInBlocks);
    }
    bool in_blocks() const { return static_cast<unsigned char>(bytes_[15]) == kInBlocks; }
    // Inline: the key and its length in the last byte. Else the address and
    // the length (32 bits) of its copy in the blocks, and kInBlocks last.
    char bytes_[16];
  };
  static_assert(sizeof(Entry) == 24);
  using value_type = Entry;

  // Iterators are positions in the entries: any entry or removal may move
  // the entry one names.
  template <bool Const>
  class basic_iterator {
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
  const Entry* lookup(std::string_view key) const;
  // Enters (key, row) unless the key is held; the entry, and whether it was
  // entered.
  std::pair<iterator, bool> try_emplace(std::string_view key, int64_t row);
  int64_t& operator[](std::string_view key) { return try_emplace(key, 0).first->row; }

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
  // The entry of (key, row): the key inline when it fits, else a copy of
  // it in the blocks.
  Entry make_entry(std::string_view key, int64_t row);
  // A copy of `key` in the blocks.
  const char* keep(std::string_view key);
  // The live keys moved into fresh blocks, the old ones freed.
  void compact();

  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
  };

  using Slots = std::vector<Slot, MappedAllocator<Slot>>;
  Slots slots_;     // a power of two of them, or none
  int shift_ = 64;  // 64 - log2(slots_.size())
  std::vector<Entry, MappedAllocator<Entry>> entries_;
  uint64_t seed_ = 0;
  std::vector<Block> blocks_;
  size_t block_ = 0;          // the block being filled
  size_t used_ = 0;           // its bytes taken
  size_t key_bytes_ = 0;      // of the keys held in the blocks
  size_t written_bytes_ = 0;  // to the blocks since the last clear or compaction
};

}  // namespace vmn::engine
