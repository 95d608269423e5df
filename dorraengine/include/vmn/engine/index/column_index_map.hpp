// The column index's map: for each indexed column, the rows holding each of
// its key texts.
//
// One hash table per column, open addressing with linear probing over an
// array of one-byte tags (eight bits of each key's hash; 0 marks an empty
// slot) beside an array of 64-byte slots, each holding the key's hash, the
// key text (inline up to 31 bytes, which every number and most texts fit)
// and the row list (which keeps one row inline). A probe walks the tags,
// small enough to stay in cache where the slots are not, and reads a slot
// only where its tag matches: entering a new key reads no slot at all, and
// writes one with no allocation. The node-based map it replaces allocated a
// node per key that also carried a copy of the column name, and found it
// through a bucket array and a chain of nodes. Removal shifts the following
// slots back, so no tombstones build up under churn.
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
    size_t end;  // of the key's text in `texts`, which starts where the last ended
  };
  std::string texts;
  std::vector<Item> items;

  void add(int64_t row, std::string_view text) {
    texts.append(text);
    items.push_back({row, texts.size()});
  }
  // Takes the key made at the end of `texts` since the last item.
  void add_made(int64_t row) { items.push_back({row, texts.size()}); }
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
  ~ColumnKeyTable();
  void swap(ColumnKeyTable& o) noexcept;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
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
    if (slots_ == nullptr) return;
    platform::prefetch(&tags_[home(hash)]);
    platform::prefetch_for_write(&slots_[home(hash)]);
  }
  const RowList* find_hashed(std::string_view key, uint64_t hash) const;
  RowList& entry_hashed(std::string_view key, uint64_t hash);
  // entry_hashed(key, hash).push_back(row), where a new key's list is made
  // holding the row: the slot is only written, so its miss holds up
  // nothing while the next keys go in.
  void push_back_hashed(std::string_view key, uint64_t hash, int64_t row);
  // Enters the keys of `parts` in order (each key's rows must come
  // ascending, as a row list's push_back asks). The table is sized once,
  // for about the distinct keys and an eighth more.
  void enter(std::span<const ColumnKeyBatch* const> parts);

  uint64_t seed() const { return seed_; }

  // f(key, rows) for every key, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < slot_count_; ++i)
      if (tags_[i] != 0) f(slots_[i].key.view(), slots_[i].rows());
  }

 private:
  // A key text: inline when it fits in 31 bytes, else its own buffer. Plain
  // bytes; the slot that holds it frees the buffer.
  class Key {
   public:
    void set(std::string_view text);
    void release() {
      if (tag() == kHeap) delete[] heap_data();
    }
    std::string_view view() const {
      const unsigned char t = tag();
      if (t != kHeap) return {bytes_, t};
      size_t n;
      std::memcpy(&n, bytes_ + sizeof(char*), sizeof n);
      return {heap_data(), n};
    }

   private:
    static constexpr unsigned char kHeap = 0xFF;
    unsigned char tag() const { return static_cast<unsigned char>(bytes_[31]); }
    char* heap_data() const {
      char* p;
      std::memcpy(&p, bytes_, sizeof p);
      return p;
    }
    // Inline: the text, and its length in the last byte. Else the buffer's
    // address and the text's length, and kHeap in the last byte.
    alignas(8) char bytes_[32];
  };
  static_assert(sizeof(Key) == 32);

  // The key and list of a slot whose tag is 0 are not constructed.
  struct alignas(64) Slot {
    uint64_t hash;
    Key key;
    alignas(RowList) unsigned char list[sizeof(RowList)];
    RowList& rows() { return *std::launder(reinterpret_cast<RowList*>(list)); }
    const RowList& rows() const { return *std::launder(reinterpret_cast<const RowList*>(list)); }
  };
  static_assert(sizeof(Slot) == 64);

  size_t home(uint64_t hash) const { return static_cast<size_t>(hash >> shift_); }
  // The low bits, where home() takes the high ones.
  static uint8_t tag_of(uint64_t hash) {
    const auto t = static_cast<uint8_t>(hash);
    return t != 0 ? t : 1;
  }
  // Constructs the slot `to` from `from`, whose key and list are left
  // unconstructed (the tags are the caller's).
  static void move_slot(Slot& to, Slot& from);
  // The slot holding `key` (of hash `h`), or slot_count_.
  size_t slot_of(std::string_view key, uint64_t h) const;
  // Where `key` (of hash `h`) is, or else the empty slot that ends its run,
  // the table grown first if one more key would pass its load limit.
  struct Place {
    size_t slot;
    bool found;
  };
  Place place_of(std::string_view key, uint64_t h);
  // Counts the empty slot `i` in for a key of hash `h`, once the caller has
  // made its key and list (they may throw; the slot stays empty then).
  void occupy(size_t i, uint64_t h);
  // Empties the slot at `hole` and closes the gap in its run.
  void vacate(size_t hole);
  void destroy_all();
  // Slots and zeroed tags for `n` slots.
  void allocate(size_t n);
  void deallocate();
  // Enters every key again into `n` slots.
  void rehash(size_t n);

  Slot* slots_ = nullptr;   // a power of two of them, or none
  uint8_t* tags_ = nullptr;  // one per slot
  size_t slot_count_ = 0;
  int shift_ = 64;  // 64 - log2(slot_count_)
  size_t size_ = 0;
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

  uint64_t seed_;
  // Few columns: found by a walk over their names.
  std::vector<Column> columns_;
};

}  // namespace vmn::engine
