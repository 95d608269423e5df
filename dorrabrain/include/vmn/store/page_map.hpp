// The page cache's map from page number to entry.
//
// Every page read looks its page up here, some three times per level of a
// descent. A node-based hash map costs a cache miss for the bucket, one for
// the node before the bucket's first and one for the node itself; here the
// entry lies in the slot its number hashes to (or a few slots on), so a
// lookup of a page the cache holds costs the one miss on its slot.
//
// Open addressing with linear probing over a power-of-two table; an erased
// slot becomes a tombstone until the table is rebuilt. Any insertion may
// move every entry: references and iterators are good only until the next
// insertion (erasing keeps the others where they are). Iteration order is
// the table's, which callers must not rely on.
//
// Thread-safety: none; the pager guards it with its cache lock.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace vmn::store {

template <class V>
class PageMap {
 public:
  using value_type = std::pair<std::uint32_t, V>;

 private:
  // Any 32-bit page number is a key: the tag of a slot holds it widened,
  // and the two states that are not a key lie above every key.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::uint64_t kErased = kEmpty - 1;
  struct SlotFields {
    std::uint64_t tag = kEmpty;
    value_type kv{};
  };
  // A slot's size and alignment are its fields' size raised to a power of
  // two, at most a cache line, so that no slot straddles two lines: the
  // cache's 64-byte slots in a table that malloc placed 16 bytes past a line
  // boundary cost two misses per lookup, the tag in one line and the
  // entry's mark in the next.
  static constexpr std::size_t kSlotAlign = std::min<std::size_t>(64, std::bit_ceil(sizeof(SlotFields)));
  struct alignas(kSlotAlign) Slot : SlotFields {};

 public:
  template <bool Const>
  class basic_iterator {
   public:
    using Map = std::conditional_t<Const, const PageMap, PageMap>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    basic_iterator() = default;
    reference operator*() const { return map_->slots_[i_].kv; }
    pointer operator->() const { return &map_->slots_[i_].kv; }
    basic_iterator& operator++() {
      i_ = map_->next_full(i_ + 1);
      return *this;
    }
    friend bool operator==(const basic_iterator& a, const basic_iterator& b) { return a.i_ == b.i_; }

   private:
    friend class PageMap;
    basic_iterator(Map* map, std::size_t i) : map_(map), i_(i) {}
    Map* map_ = nullptr;
    std::size_t i_ = 0;  // slots_.size() at the end
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator begin() { return {this, next_full(0)}; }
  iterator end() { return {this, slots_.size()}; }
  const_iterator begin() const { return {this, next_full(0)}; }
  const_iterator end() const { return {this, slots_.size()}; }

  iterator find(std::uint32_t key) { return {this, find_slot(key)}; }
  const_iterator find(std::uint32_t key) const { return {this, find_slot(key)}; }
  bool contains(std::uint32_t key) const { return find_slot(key) != slots_.size(); }
  // Asks for the line of the slot `key` hashes to, for a find that follows.
  void prefetch(std::uint32_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(key, slots_.size() - 1)]);
  }

  // The entry of `key`, which must be held.
  V& at(std::uint32_t key) { return slots_[find_slot(key)].kv.second; }

  // Inserts (key, value) unless `key` is held; the entry of `key` and
  // whether it was inserted.
  std::pair<iterator, bool> emplace(std::uint32_t key, V&& value) {
    if (std::size_t i = find_slot(key); i != slots_.size()) return {iterator(this, i), false};
    const std::size_t i = claim(key);
    slots_[i].kv.second = std::move(value);
    return {iterator(this, i), true};
  }

  V& operator[](std::uint32_t key) {
    if (std::size_t i = find_slot(key); i != slots_.size()) return slots_[i].kv.second;
    return slots_[claim(key)].kv.second;
  }

  void erase(iterator it) { erase_slot(it.i_); }
  std::size_t erase(std::uint32_t key) {
    const std::size_t i = find_slot(key);
    if (i == slots_.size()) return 0;
    erase_slot(i);
    return 1;
  }

  void clear() {
    slots_.clear();
    size_ = erased_ = 0;
  }

 private:
  static std::size_t home(std::uint32_t key, std::size_t mask) {
    return static_cast<std::size_t>((std::uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }

  std::size_t find_slot(std::uint32_t key) const {
    if (slots_.empty()) return 0;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(key, mask);; i = (i + 1) & mask) {
      const std::uint64_t tag = slots_[i].tag;
      if (tag == key) return i;
      if (tag == kEmpty) return slots_.size();
    }
  }

  std::size_t next_full(std::size_t i) const {
    while (i < slots_.size() && slots_[i].tag >= kErased) ++i;
    return i;
  }

  // A slot for `key`, which is not held, tagged with it; the table grows
  // (or sheds its tombstones) first when it would be more than 3/4 used.
  std::size_t claim(std::uint32_t key) {
    if ((size_ + erased_ + 1) * 4 > slots_.size() * 3) {
      rebuild(size_ * 2 + 2 > slots_.size() / 2 ? std::max<std::size_t>(16, slots_.size() * 2)
                                                 : slots_.size());
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(key, mask);
    while (slots_[i].tag < kErased) i = (i + 1) & mask;
    if (slots_[i].tag == kErased) --erased_;
    slots_[i].tag = key;
    slots_[i].kv.first = key;
    ++size_;
    return i;
  }

  void erase_slot(std::size_t i) {
    slots_[i].tag = kErased;
    slots_[i].kv = value_type{};  // lets go of what the entry holds now
    --size_;
    ++erased_;
  }

  void rebuild(std::size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::bit_ceil(capacity)));
    size_ = erased_ = 0;
    for (Slot& s : old) {
      if (s.tag >= kErased) continue;
      const std::size_t i = claim_fresh(static_cast<std::uint32_t>(s.tag));
      slots_[i].kv.second = std::move(s.kv.second);
    }
  }

  // claim without the growth test, for a rebuild.
  std::size_t claim_fresh(std::uint32_t key) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(key, mask);
    while (slots_[i].tag != kEmpty) i = (i + 1) & mask;
    slots_[i].tag = key;
    slots_[i].kv.first = key;
    ++size_;
    return i;
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::size_t erased_ = 0;
};

}  // namespace vmn::store
