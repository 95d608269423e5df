// The ascending set of row keys that one entry of a column index or an
// ordered index holds.
//
// Most entries hold a row or a handful (a key per id or per number), and stay
// one flat vector. A few hold a large share of the table (a pending flag has
// two values over every row), and there a sorted vector would move its tail
// on every change. Past `kFlatMax` keys a list becomes a chain of chunks of
// at most `kChunkMax` keys, each found by its fence (no key of the chunk is
// below it, every key of the next chunk is at or above the next fence), so
// entering or removing one row costs a search of the chain and a move within
// one chunk, whatever the list's length.
//
// Thread-safety: none of its own; a list is changed only by its map's
// single owner (see index_records.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

namespace vmn::engine {

class RowList {
  // (fence, keys), ascending by fence. A vector, not a tree: a change of one
  // row finds its chunk by a binary search over a few cache lines instead
  // of a descent through as many nodes, each a miss once other work has
  // passed through the caches; chunks come and go only on splits and
  // merges, which move the (small) chunk records, not their keys.
  using Chunk = std::pair<int64_t, std::vector<int64_t>>;
  using Chunks = std::vector<Chunk>;

 public:
  // A chunk is a kilobyte at most. A removal searches its chunk and moves
  // half of it on average, and after other writes every line of that is a
  // miss: with chunks of 512 keys a DELETE's removal from a column of twenty
  // values missed the caches some forty times.
  static constexpr size_t kFlatMax = 96;
  static constexpr size_t kChunkMax = 128;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = int64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const int64_t*;
    using reference = const int64_t&;

    const_iterator() = default;
    reference operator*() const { return *p_; }
    const_iterator& operator++() {
      if (++p_ == end_) step_chunk();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return p_ == o.p_; }

   private:
    friend class RowList;
    void step_chunk();

    // Null at the end.
    const int64_t* p_ = nullptr;
    const int64_t* end_ = nullptr;
    // Set only while walking a chunked list.
    Chunks::const_iterator chunk_{};
    const Chunks* chunks_ = nullptr;
  };

  RowList() = default;
  // The list holding `key` alone.
  static RowList one(int64_t key) {
    RowList r;
    r.flat_.set_one(key);
    return r;
  }
  // Keys in any order; duplicates collapse.
  RowList(std::initializer_list<int64_t> keys);
  RowList(const RowList& o);
  RowList& operator=(const RowList& o);
  RowList(RowList&&) noexcept = default;
  RowList& operator=(RowList&&) noexcept = default;

  // False when the key was already held.
  bool insert(int64_t key);
  // False when the key was not held.
  bool erase(int64_t key);
  // For builds, where rows arrive ascending: `key` must be above every key
  // held.
  void push_back(int64_t key);

  bool empty() const { return size() == 0; }
  size_t size() const { return big() != nullptr ? big()->size : flat_.size(); }
  bool contains(int64_t key) const;

  const_iterator begin() const;
  const_iterator end() const { return {}; }
  std::vector<int64_t> to_vector() const { return {begin(), end()}; }
  // Appends the keys to `out`, ascending, a chunk at a time.
  void append_to(std::vector<int64_t>& out) const;
  // The largest key; the list must not be empty.
  int64_t back() const;
  // The first key above `key`, or end().
  const_iterator upper_bound(int64_t key) const;
  // How many keys lie above `key`; the chunks below it are counted, so a
  // key near the front costs least.
  size_t count_above(int64_t key) const;
  // Calls f(std::span<const int64_t>) with the keys above `key`, ascending,
  // a chunk at a time: a loop over a span keeps its position in registers,
  // where one stepping an iterator kept it in memory.
  // Each chunk is fetched while the one before it is looked at: they lie
  // apart in memory, and a list nobody read lately is a miss on every line.
  template <class F>
  void for_each_span_above(int64_t key, F&& f) const {
    for (const_iterator it = upper_bound(key); it.p_ != nullptr; it.step_chunk()) {
      if (it.chunks_ != nullptr && std::next(it.chunk_) != it.chunks_->end()) {
        const std::vector<int64_t>& next = std::next(it.chunk_)->second;
        const auto* line = reinterpret_cast<const char*>(next.data());
        for (size_t b = 0; b < next.size() * sizeof(int64_t); b += 64) __builtin_prefetch(line + b);
      }
      f(std::span<const int64_t>(it.p_, it.end_));
    }
  }
  // The same with the keys not above `key`.
  template <class F>
  void for_each_span_upto(int64_t key, F&& f) const {
    for (const_iterator it = begin(); it.p_ != nullptr; it.step_chunk()) {
      const int64_t* const end = std::upper_bound(it.p_, it.end_, key);
      if (end != it.p_) f(std::span<const int64_t>(it.p_, end));
      if (end != it.end_) return;
    }
  }

  // Same keys, whatever the layout.
  friend bool operator==(const RowList& a, const RowList& b);

 private:
  struct Big {
    Chunks chunks;
    size_t size = 0;
  };

  // The chunks of a chunked list, else nullptr.
  Big* big() const { return flat_.big(); }
  void to_chunks();
  void to_flat();
  // The chunk whose fence range holds `key` (the first chunk for keys below
  // every fence).
  Chunks::iterator chunk_for(int64_t key);

  // Ascending keys of an unchunked list, or the chunks of a chunked one.
  // Most lists of a column index hold one row (a key per id, per number):
  // that row lives in the list itself, so entering such a key allocates
  // nothing. A chunked list's chunks take the place of the keys' buffer, so
  // a list is 16 bytes whatever its layout: a map of a million one-row keys
  // holds a million of them.
  class Flat {
   public:
    Flat() = default;
    Flat(const Flat& o) { copy(o); }
    Flat& operator=(const Flat& o) {
      if (this != &o) {
        Flat fresh(o);
        *this = std::move(fresh);
      }
      return *this;
    }
    Flat(Flat&& o) noexcept { take(o); }
    Flat& operator=(Flat&& o) noexcept {
      if (this != &o) {
        release();
        take(o);
      }
      return *this;
    }
    ~Flat() { release(); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const int64_t* data() const { return cap_ == 1 ? &one_ : heap_; }
    int64_t* data() { return cap_ == 1 ? &one_ : heap_; }
    const int64_t* begin() const { return data(); }
    const int64_t* end() const { return data() + size_; }
    int64_t* begin() { return data(); }
    int64_t* end() { return data() + size_; }
    int64_t front() const { return data()[0]; }
    int64_t back() const { return data()[size_ - 1]; }
    void push_back(int64_t key) { insert_at(size_, key); }
    // Only on an empty list without a buffer of its own.
    void set_one(int64_t key) {
      one_ = key;
      size_ = 1;
    }
    void insert_at(size_t pos, int64_t key);
    void erase_at(size_t pos);
    void assign(const int64_t* keys, size_t n);
    void clear() {
      release();
      cap_ = 1;
      size_ = 0;
    }
    Big* big() const { return cap_ == kBig ? big_ : nullptr; }
    // Makes the list chunked, holding `big` (which it then owns).
    void set_big(Big* big) {
      release();
      big_ = big;
      cap_ = kBig;
      size_ = 0;
    }

   private:
    static constexpr uint32_t kBig = 0;  // cap_ of a chunked list
    void copy(const Flat& o) {
      if (o.cap_ == kBig) {
        big_ = new Big(*o.big_);
        cap_ = kBig;
      } else {
        assign(o.data(), o.size_);
      }
    }
    void take(Flat& o) {
      size_ = o.size_;
      cap_ = o.cap_;
      if (cap_ == 1) {
        one_ = o.one_;
      } else if (cap_ == kBig) {
        big_ = o.big_;
      } else {
        heap_ = o.heap_;
      }
      o.cap_ = 1;
      o.size_ = 0;
    }
    void release() {
      if (cap_ == kBig) {
        delete big_;
      } else if (cap_ != 1) {
        delete[] heap_;
      }
    }

    union {
      int64_t one_ = 0;  // while cap_ == 1
      int64_t* heap_;    // while cap_ > 1
      Big* big_;         // while cap_ == kBig
    };
    uint32_t size_ = 0;
    uint32_t cap_ = 1;
  };

  Flat flat_;
};
static_assert(sizeof(RowList) == 16);

}  // namespace vmn::engine
