// The column index's map: for each indexed column, the rows holding each of
// its key texts.
//
// One hash table per column. Its entries (the key text, inline up to 15
// bytes, which every number and most ids fit, and the row list, which keeps
// one row inline) lie packed in one array in the order they were entered; an
// open-addressed index of 8-byte slots (linear probing), each the entry's
// number and the high half of its key's hash, finds them. A probe walks the
// slots, eight to a cache line, and reads an entry only where the hash
// matches. The index is held about half empty, but at 8 bytes a slot where
// the entries are 32: a table of a million unique keys takes some 48 MB
// where 64-byte slots probed in place took 136. Removal moves the last
// entry into the freed one and shifts the following index slots back, so no
// tombstones build up under churn.
//
// A build may hand a column its keys as the walk met them instead of
// entering them (ColumnIndexMap::defer): they go in at the first use of the
// column, so a statement that reads one column of three pays for entering
// that one alone.
//
// Thread-safety: none of its own. A map is changed by one owner; a map
// shared through a handle is never changed while shared (index_records.hpp),
// and its const members only read, so any number of threads may read it.
// The one exception, entering a column's deferred keys from a const member,
// happens once per column under a once-flag: readers wait for it.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vmn/engine/index/mapped_allocator.hpp"
#include "vmn/engine/index/row_list.hpp"
#include "vmn/platform/prefetch.hpp"

namespace vmn::engine {

// A fresh seed per map: a key set that collides under one map's hashing
// does not under the next one's.
uint64_t fresh_hash_seed();

// Keys of one column in row order, as a build's walk meets them. Hashed
// only when they enter a table: the keys of a column no statement looks up
// are never hashed.
struct ColumnKeyBatch {
  struct Item {
    int64_t row;
    // The end of the key's text in `texts`, which starts where the last
    // text ended; kAgain for the key of the item before, its text not kept
    // once more.
    size_t end;
  };
  static constexpr size_t kAgain = SIZE_MAX;
  std::string texts;
  std::vector<Item> items;

  void add(int64_t row, std::string_view text) {
    texts.append(text);
    items.push_back({row, texts.size()});
  }
  // Takes the key made at the end of `texts` since the last item.
  void add_made(int64_t row) { items.push_back({row, texts.size()}); }
  // Another row of the last item's key, which the batch must hold: a
  // decoded file lists each key's rows together, and a key over a twentieth
  // of a million rows kept its text for every one of them.
  void add_again(int64_t row) { items.push_back({row, kAgain}); }
};

// The number of distinct values among `n` hashes (`hash_at(i)` for each i
// below n), within a few percent and never above n: by linear counting,
// the share of bits a bitmap leaves unset once each hash set one, for a
// pass over the hashes and a bitmap of a byte per key.
template <class HashAt>
size_t estimate_distinct_keys(size_t n, HashAt&& hash_at) {
  if (n < 64) return n;
  const size_t bits = std::min<size_t>(std::bit_ceil(n * 8), size_t{1} << 30);
  const int shift = 64 - std::countr_zero(bits);
  std::vector<uint64_t> words(bits / 64);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t b = static_cast<uint64_t>(hash_at(i)) >> shift;
    words[b >> 6] |= uint64_t{1} << (b & 63);
  }
  size_t set = 0;
  for (uint64_t w : words) set += static_cast<size_t>(std::popcount(w));
  if (set == bits) return n;
  const double estimate = -static_cast<double>(bits) * std::log(static_cast<double>(bits - set) / bits);
  return std::min(n, static_cast<size_t>(estimate) + 1);
}

// One column's key texts and their row lists. No list is empty: removing a
// key's last row removes the key.
class ColumnKeyTable {
 public:
  explicit ColumnKeyTable(uint64_t seed = 0) : seed_(seed) {}
  ColumnKeyTable(const ColumnKeyTable& o);
  ColumnKeyTable& operator=(const ColumnKeyTable& o);
  // The moved-from table is left empty, without slots.
  ColumnKeyTable(ColumnKeyTable&& o) noexcept { swap(o); }
  ColumnKeyTable& operator=(ColumnKeyTable&& o) noexcept {
    ColumnKeyTable(std::move(o)).swap(*this);
    return *this;
  }
  ~ColumnKeyTable() = default;
  void swap(ColumnKeyTable& o) noexcept;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The keys the table holds without growing.
  size_t capacity() const;
  void reserve(size_t n);

  // The rows holding `key`, or nullptr.
  const RowList* find(std::string_view key) const { return find_hashed(key, hash_of(key)); }
  // The list of `key`, entered empty when the table has none: the caller
  // puts a row in it before the table is read again.
  RowList& entry(std::string_view key) { return entry_hashed(key, hash_of(key)); }
  // Takes `row` out of the list of `key`, and the key out when that was its
  // last row. False when the key did not hold the row.
  bool remove(std::string_view key, int64_t row);
  // Takes `key` out with all its rows. False when it was not held.
  bool erase(std::string_view key);

  // For fills of many keys: `hash_of` a key ahead of its entry, `prefetch`
  // its slot, and enter it some keys later with the hash, so that the slot
  // is in cache by then. A hash holds while the table lives.
  uint64_t hash_of(std::string_view key) const;
  void prefetch(uint64_t hash) const {
    if (slot_count_ != 0) platform::prefetch_for_write(&slots_[home(high(hash))]);
  }
  const RowList* find_hashed(std::string_view key, uint64_t hash) const;
  RowList& entry_hashed(std::string_view key, uint64_t hash);
  // entry_hashed(key, hash).push_back(row), where a new key's list is made
  // holding the row: the slot is only written, so its miss holds up
  // nothing while the next keys go in. The number of the entry.
  size_t push_back_hashed(std::string_view key, uint64_t hash, int64_t row);
  // Enters the keys of `parts` in order (each key's rows must come
  // ascending, as a row list's push_back asks). The table is sized once,
  // for about the distinct keys and an eighth more. A key that comes again
  // at once (marked kAgain, or the same text) goes to the entry the last
  // one went to, neither hashed nor looked for again: a decoded file lists
  // each key's rows together.
  void enter(std::span<const ColumnKeyBatch* const> parts);

  uint64_t seed() const { return seed_; }

  // f(key, rows) for every key, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const Entry& e : entries_) f(e.key.view(), e.rows);
  }

 private:
  // A key text: inline when it fits in 15 bytes, else its own buffer,
  // which the key owns.
  class Key {
   public:
    Key() { bytes_[15] = 0; }
    explicit Key(std::string_view text) { set(text); }
    Key(const Key& o) { set(o.view()); }
    Key& operator=(const Key& o) = delete;
    Key(Key&& o) noexcept {
      std::memcpy(bytes_, o.bytes_, sizeof bytes_);
      o.bytes_[15] = 0;
    }
    Key& operator=(Key&& o) noexcept {
      if (this != &o) {
        release();
        std::memcpy(bytes_, o.bytes_, sizeof bytes_);
        o.bytes_[15] = 0;
      }
      return *this;
    }
    ~Key() { release(); }
    std::string_view view() const {
      const unsigned char t = tag();
      if (t != kHeap) return {bytes_, t};
      uint32_t n;
      std::memcpy(&n, bytes_ + sizeof(char*), sizeof n);
      return {heap_data(), n};
    }

   private:
    static constexpr unsigned char kHeap = 0xFF;
    void set(std::string_view text);
    void release() {
      if (tag() == kHeap) delete[] heap_data();
    }
    unsigned char tag() const { return static_cast<unsigned char>(bytes_[15]); }
    char* heap_data() const {
      char* p;
      std::memcpy(&p, bytes_, sizeof p);
      return p;
    }
    // Inline: the text, and its length in the last byte. Else the buffer's
    // address and the text's length (32 bits), and kHeap in the last byte.
    alignas(8) char bytes_[16];
  };
  static_assert(sizeof(Key) == 16);

  struct Entry {
    Key key;
    RowList rows;
  };
  // An index slot: the entry's number (kEmpty: none) and the high half of
  // its key's hash, from which its home is taken.
  struct Slot {
    uint32_t entry;
    uint32_t hash_high;
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static_assert(sizeof(Slot) == 8);

  size_t home(uint32_t hash_high) const { return static_cast<size_t>(hash_high) >> (shift_ - 32); }
  static uint32_t high(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }
  // The index slot naming `key` (of hash `h`), or slot_count_.
  size_t slot_of(std::string_view key, uint64_t h) const;
  // Where `key` (of hash `h`) is, or else the empty slot that ends its run,
  // the index grown first if one more key would pass its load limit.
  struct Place {
    size_t slot;
    bool found;
  };
  Place place_of(std::string_view key, uint64_t h);
  // Names the entry just appended in the empty slot `i`.
  void occupy(size_t i, uint64_t h) {
    slots_[i] = {static_cast<uint32_t>(entries_.size() - 1), high(h)};
  }
  // Takes out the entry of index slot `hole` and closes the gaps.
  void vacate(size_t hole);
  // An index of `n` empty slots.
  void allocate(size_t n);
  // Enters every entry again into an index of `n` slots.
  void rehash(size_t n);

  using Slots = std::vector<Slot, MappedAllocator<Slot>>;
  Slots slots_;  // a power of two of them, or none
  size_t slot_count_ = 0;
  int shift_ = 64;  // 64 - log2(slot_count_)
  std::vector<Entry, MappedAllocator<Entry>> entries_;
  uint64_t seed_ = 0;
};

class ColumnIndexMap {
 public:
  // Empty, with a fresh seed.
  ColumnIndexMap();
  explicit ColumnIndexMap(uint64_t seed) : seed_(seed) {}
  // A copy holds every key entered, its source's deferred ones included.
  ColumnIndexMap(const ColumnIndexMap& o);
  ColumnIndexMap& operator=(const ColumnIndexMap& o);
  ColumnIndexMap(ColumnIndexMap&&) noexcept = default;
  ColumnIndexMap& operator=(ColumnIndexMap&&) noexcept = default;
  ~ColumnIndexMap();

  // Gives `column`, whose table must be empty, the keys of `parts`, to
  // enter as ColumnKeyTable::enter does at the first use of the column: any
  // member that reads or changes its table, or every column's. Replaces
  // keys deferred before and not yet entered.
  void defer(std::string_view column, std::vector<ColumnKeyBatch> parts);
  // Enters every column's deferred keys now, the largest on a thread of its
  // own when there are several large enough to gain from it. Memory running
  // out leaves the column it struck with its keys deferred.
  void enter_deferred() const;
  // Whether `column` still holds keys not entered (for tests).
  bool deferred(std::string_view column) const;

  // The rows holding `key` in `column`, or nullptr.
  const RowList* find(std::string_view column, std::string_view key) const;
  // Enters `row` under (column, key). False when it was held already.
  bool add(std::string_view column, std::string_view key, int64_t row);
  // Takes `row` out from under (column, key), and the key out when that was
  // its last row. False when it was not held.
  bool remove(std::string_view column, std::string_view key, int64_t row);
  // Sets the rows of (column, key); an empty list takes the key out.
  void assign(std::string_view column, std::string_view key, RowList rows);

  // Names what the map holds: a new value, never the same for two maps of
  // the process, at each change through a member that can change it, so
  // that what a reader remembers of a list of the map holds while the
  // stamp it saw is still the map's. A moved map keeps its stamp, as it
  // keeps its lists where they were.
  uint64_t stamp() const { return stamp_; }

  // Entries (keys) over every column.
  size_t size() const;
  bool empty() const { return size() == 0; }
  // Room for `n` keys of `column` without growing.
  void reserve(std::string_view column, size_t n) { table(column).reserve(n); }
  // The table of `column`, made empty when the map has none (for builds;
  // making one may move the tables already made).
  ColumnKeyTable& table(std::string_view column);
  const ColumnKeyTable* table_of(std::string_view column) const;

  // f(column, key, rows) for every entry: column by column, keys in no
  // particular order.
  template <class F>
  void for_each(F&& f) const {
    enter_deferred();
    for (const Column& c : columns_)
      c.table.for_each([&](std::string_view key, const RowList& rows) { f(std::string_view(c.name), key, rows); });
  }

  // f(column, table) for every column that has a table.
  template <class F>
  void for_each_column(F&& f) const {
    enter_deferred();
    for (const Column& c : columns_) f(std::string_view(c.name), std::as_const(c.table));
  }

  // The same entries, whatever the seeds and layouts.
  friend bool operator==(const ColumnIndexMap& a, const ColumnIndexMap& b);

 private:
  // A column's keys not yet entered. The flag is set once they are in, so
  // readers of a shared map that meet them together enter them once.
  struct Deferred {
    std::once_flag entered;
    std::atomic<bool> done{false};      // set, last, under the flag
    size_t keys = 0;                    // the items of `parts` as deferred
    std::vector<ColumnKeyBatch> parts;  // emptied once entered
  };
  struct Column {
    std::string name;
    // Mutable for entering deferred keys from a const member (under the
    // column's once-flag); otherwise changed only through non-const ones.
    mutable ColumnKeyTable table;
    std::unique_ptr<Deferred> deferred;  // none once a non-const member saw it entered
  };

  // The column's table with its deferred keys entered.
  const ColumnKeyTable& ready(const Column& c) const {
    if (c.deferred && !c.deferred->done.load(std::memory_order_acquire)) enter_column(c);
    return c.table;
  }
  ColumnKeyTable& ready(Column& c) {
    if (c.deferred) {
      enter_column(c);
      c.deferred.reset();
    }
    return c.table;
  }
  static void enter_column(const Column& c);
  Column* column_of(std::string_view name);
  const Column* column_of(std::string_view name) const;

  static uint64_t fresh_stamp();

  uint64_t seed_;
  uint64_t stamp_ = fresh_stamp();
  // Few columns: found by a walk over their names.
  std::vector<Column> columns_;
};

}  // namespace vmn::engine
