// The ordered index's map: IndexKey -> RowList in the executor's sort order
// (sort class, then compare_for_sort; a strict weak order, NaN below every
// other number), each key held once per class of equivalent keys.
//
// A red-black tree of such keys spends an UPDATE-free write mostly waiting
// on memory: a 100,000-key tree is some 17 nodes deep, each node a cache
// miss and a call into the comparator. Here the order lives in blocks of
// packed 64-bit prefixes, one per key, that order keys as the comparator
// does except where two keys share a prefix (then the keys themselves are
// compared). The blocks are found by a search over the first prefix of each
// block, an array small enough to stay in cache; a lookup touches the fence
// array, one block and the entry it ends on.
//
// The entries themselves stay where they were made until erased: pointers
// and references to entries stay valid across inserts and erases of other
// entries, as with std::map. Iterators are positions and are invalidated by
// any insert or erase.
//
// Thread-safety: none of its own; one owner changes it (index_records.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "vmn/engine/eval/eval.hpp"
#include "vmn/engine/index/row_list.hpp"

namespace vmn::engine {

// The 64-bit prefix of a key: two bits of sort class above an order-keeping
// digest of the value (a number as its nearest double, a text or blob as
// its first bytes). Keys that compare Less have prefixes in the same order
// or equal; keys that compare Equal have equal prefixes.
uint64_t index_key_prefix(const IndexKey& key);

class OrderedKeyMap {
 public:
  using key_type = IndexKey;
  using mapped_type = RowList;
  using value_type = std::pair<IndexKey, RowList>;
  // Entries per block at most; a full block splits in two halves.
  static constexpr size_t kBlockMax = 128;

  template <bool Const>
  class basic_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = OrderedKeyMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using Map = std::conditional_t<Const, const OrderedKeyMap, OrderedKeyMap>;

    basic_iterator() = default;
    // iterator -> const_iterator.
    template <bool C = Const, class = std::enable_if_t<C>>
    basic_iterator(const basic_iterator<false>& o) : map_(o.map_), block_(o.block_), pos_(o.pos_) {}

    // The key must not be changed through it: its prefix is kept apart.
    reference operator*() const { return map_->entry_at(block_, pos_); }
    pointer operator->() const { return &**this; }
    basic_iterator& operator++() {
      if (++pos_ == map_->blocks_[block_]->n) {
        ++block_;
        pos_ = 0;
      }
      return *this;
    }
    basic_iterator operator++(int) {
      basic_iterator old = *this;
      ++*this;
      return old;
    }
    basic_iterator& operator--() {
      if (pos_ == 0) {
        --block_;
        pos_ = map_->blocks_[block_]->n - 1;
      } else {
        --pos_;
      }
      return *this;
    }
    basic_iterator operator--(int) {
      basic_iterator old = *this;
      --*this;
      return old;
    }
    friend bool operator==(const basic_iterator& a, const basic_iterator& b) {
      return a.block_ == b.block_ && a.pos_ == b.pos_;
    }

   private:
    friend class OrderedKeyMap;
    friend class basic_iterator<true>;
    basic_iterator(Map* map, size_t block, size_t pos) : map_(map), block_(block), pos_(pos) {}

    Map* map_ = nullptr;
    size_t block_ = 0;  // blocks_.size() at the end
    size_t pos_ = 0;
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  OrderedKeyMap() = default;
  OrderedKeyMap(const OrderedKeyMap& o);
  OrderedKeyMap& operator=(const OrderedKeyMap& o);
  OrderedKeyMap(OrderedKeyMap&&) noexcept = default;
  OrderedKeyMap& operator=(OrderedKeyMap&&) noexcept = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();

  iterator begin() { return {this, 0, 0}; }
  iterator end() { return {this, blocks_.size(), 0}; }
  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, blocks_.size(), 0}; }

  // The first entry whose key is not below `key`.
  iterator lower_bound(const IndexKey& key);
  const_iterator lower_bound(const IndexKey& key) const;
  // The entry whose key is equivalent to `key`, or end().
  iterator find(const IndexKey& key);
  const_iterator find(const IndexKey& key) const;

  // The rows of the entry equivalent to `key`, made empty when there is none
  // (the held key stays when there is one).
  RowList& operator[](IndexKey key) { return emplace_key(std::move(key)).first->second; }
  // Asks for the lines that finding or entering `key` will search (the
  // prefixes of its block), ahead of the call. Changes nothing.
  void prefetch(const IndexKey& key) const;
  // Sets the rows of the entry equivalent to `key`, made when there is none;
  // true when it was made.
  bool insert_or_assign(IndexKey key, RowList rows);
  // Makes an entry for `key` holding `rows` unless one is held; true when
  // it was made.
  bool emplace(IndexKey key, RowList rows);
  void erase(const_iterator it);

  // For builds, where keys arrive ascending: an entry for `key`, which must
  // be above every key held, with no rows.
  RowList& append(IndexKey key);
  // The greatest entry; the map must not be empty.
  value_type& back() { return entry_at(blocks_.size() - 1, blocks_.back()->n - 1); }

 private:
  struct Block {
    size_t n = 0;
    uint64_t prefix[kBlockMax];
    uint32_t slot[kBlockMax];
  };
  // Entries live in chunks of kChunk, addressed by slot number.
  static constexpr size_t kChunkBits = 8;
  static constexpr size_t kChunk = size_t{1} << kChunkBits;

  value_type& entry(uint32_t slot) const { return chunks_[slot >> kChunkBits][slot & (kChunk - 1)]; }
  value_type& entry_at(size_t block, size_t pos) const { return entry(blocks_[block]->slot[pos]); }
  // The block that holds `key` if any entry does (the last whose first key
  // is not above it; 0 when every key is above it).
  size_t block_for(const IndexKey& key, uint64_t prefix) const;
  // The position in `b` of the first key not below `key`.
  size_t position_in(const Block& b, const IndexKey& key, uint64_t prefix) const;
  std::pair<size_t, size_t> lower_bound_at(const IndexKey& key, uint64_t prefix) const;
  // The entry for `key`, and whether it was made.
  std::pair<value_type*, bool> emplace_key(IndexKey&& key);
  uint32_t new_slot(IndexKey&& key, RowList&& rows);
  // Puts (prefix, slot) at `pos` of block `bi`, splitting a full block.
  void insert_at(size_t bi, size_t pos, uint64_t prefix, uint32_t slot);
  // Folds block `bi` into a neighbour when both fit in half a block.
  void merge_small(size_t bi);

  // fences_[i] is blocks_[i]->prefix[0]; no block is empty.
  std::vector<uint64_t> fences_;
  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<std::unique_ptr<value_type[]>> chunks_;
  // Slots never used start at `used_`; erased ones wait in `free_`.
  uint32_t used_ = 0;
  std::vector<uint32_t> free_;
  size_t size_ = 0;
};

}  // namespace vmn::engine
