// Probing, growth, back-shifting removal and copies of the column index's
// per-column tables.
#include "vmn/engine/index/column_index_map.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "conn/hash_mix.hpp"
#include "vmn/platform/aside_thread.hpp"
#include "vmn/platform/code_path.hpp"

namespace vmn::engine {

namespace {

// Grown past 7 keys in 8 index slots. Linear probing's runs grow long that
// full, but a probe walks them on the slots, eight to a line, and reads an
// entry only where the hash matches; a fuller index is half the memory.
constexpr size_t kLoadNum = 7;
constexpr size_t kLoadDen = 8;
constexpr size_t kFirstSlots = 16;

}  // namespace

void ColumnKeyTable::Key::set(std::string_view text) {
  if (text.size() < sizeof bytes_) {
    std::memcpy(bytes_, text.data(), text.size());
    bytes_[15] = static_cast<char>(text.size());
    return;
  }
  char* p = new char[text.size()];
  std::memcpy(p, text.data(), text.size());
  const auto n = static_cast<uint32_t>(text.size());
  std::memcpy(bytes_, &p, sizeof p);
  std::memcpy(bytes_ + sizeof p, &n, sizeof n);
  bytes_[15] = static_cast<char>(kHeap);
}

void ColumnKeyTable::allocate(size_t n) {
  slots_ = Slots(n, Slot{kEmpty, 0});
  slot_count_ = n;
  shift_ = 64 - std::countr_zero(n);
}

ColumnKeyTable::ColumnKeyTable(const ColumnKeyTable& o)
    : slots_(o.slots_), slot_count_(o.slot_count_), shift_(o.shift_), entries_(o.entries_), seed_(o.seed_) {}

ColumnKeyTable& ColumnKeyTable::operator=(const ColumnKeyTable& o) {
  if (this != &o) ColumnKeyTable(o).swap(*this);
  return *this;
}

void ColumnKeyTable::swap(ColumnKeyTable& o) noexcept {
  std::swap(slots_, o.slots_);
  std::swap(slot_count_, o.slot_count_);
  std::swap(shift_, o.shift_);
  entries_.swap(o.entries_);
  std::swap(seed_, o.seed_);
}

namespace {

inline uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Up to 7 bytes as one word, different for different bytes of one length
// (some bytes are read twice).
inline uint64_t load_short(const char* p, size_t n) {
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return (uint64_t{a} << 32) | b;
  }
  if (n == 0) return 0;
  return (uint64_t{static_cast<uint8_t>(p[0])} << 16) | (uint64_t{static_cast<uint8_t>(p[n / 2])} << 8) |
         static_cast<uint8_t>(p[n - 1]);
}

}  // namespace

uint64_t ColumnKeyTable::hash_of(std::string_view key) const {
  // Eight bytes at a time, each word folded in by a multiply (a last
  // partial word read overlapping the one before it), the length and the
  // seed first; the finaliser then spreads every input bit over the hash,
  // the tag's low bits and the home's high bits alike.
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = seed_ ^ (n * 0x9e3779b97f4a7c15ULL);
  if (n < 8) return mix_hash_bits(h ^ load_short(p, n));
  const char* last = p + n - 8;
  for (; p < last; p += 8) {
    h = (h ^ load64(p)) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 29;
  }
  return mix_hash_bits(h ^ load64(last));
}

size_t ColumnKeyTable::capacity() const { return slot_count_ / kLoadDen * kLoadNum; }

void ColumnKeyTable::reserve(size_t n) {
  if (n > capacity()) {
    size_t slots = std::max(slot_count_, kFirstSlots);
    while (slots / kLoadDen * kLoadNum < n) slots *= 2;
    rehash(slots);
  }
  entries_.reserve(n);
}

void ColumnKeyTable::rehash(size_t n) {
  const Slots old = std::exchange(slots_, {});
  const size_t old_count = slot_count_;
  allocate(n);
  const size_t mask = n - 1;
  for (size_t j = 0; j < old_count; ++j) {
    if (old[j].entry == kEmpty) continue;
    size_t i = home(old[j].hash_high);
    while (slots_[i].entry != kEmpty) i = (i + 1) & mask;
    slots_[i] = old[j];
  }
}

size_t ColumnKeyTable::slot_of(std::string_view key, uint64_t h) const {
  if (entries_.empty()) return slot_count_;
  const uint32_t hh = high(h);
  const size_t mask = slot_count_ - 1;
  for (size_t i = home(hh);; i = (i + 1) & mask) {
    const Slot s = slots_[i];
    if (s.entry == kEmpty) return slot_count_;
    if (s.hash_high == hh && entries_[s.entry].key.view() == key) return i;
  }
}

const RowList* ColumnKeyTable::find_hashed(std::string_view key, uint64_t h) const {
  const size_t i = slot_of(key, h);
  return i == slot_count_ ? nullptr : &entries_[slots_[i].entry].rows;
}

// Inlined into its callers: the build enters each key through it.
[[gnu::always_inline]] inline ColumnKeyTable::Place ColumnKeyTable::place_of(std::string_view key, uint64_t h) {
  if (entries_.size() + 1 > capacity()) rehash(std::max(slot_count_ * 2, kFirstSlots));
  const uint32_t hh = high(h);
  const size_t mask = slot_count_ - 1;
  size_t i = home(hh);
  for (;; i = (i + 1) & mask) {
    const Slot s = slots_[i];
    if (s.entry == kEmpty) return {i, false};
    if (s.hash_high == hh && entries_[s.entry].key.view() == key) return {i, true};
  }
}

RowList& ColumnKeyTable::entry_hashed(std::string_view key, uint64_t h) {
  const Place at = place_of(key, h);
  if (at.found) return entries_[slots_[at.slot].entry].rows;
  Entry& e = entries_.emplace_back(Key(key), RowList());
  occupy(at.slot, h);
  return e.rows;
}

size_t ColumnKeyTable::push_back_hashed(std::string_view key, uint64_t h, int64_t row) {
  const Place at = place_of(key, h);
  if (at.found) {
    const size_t e = slots_[at.slot].entry;
    entries_[e].rows.push_back(row);
    return e;
  }
  entries_.emplace_back(Key(key), RowList::one(row));
  occupy(at.slot, h);
  return entries_.size() - 1;
}

namespace {

// Calls f(key, row, again) for the items of `parts` in order; `again`: the
// key is the item before's, marked so or with the same text.
template <class F>
void each_item(std::span<const ColumnKeyBatch* const> parts, F&& f) {
  std::string_view last;
  bool started = false;
  for (const ColumnKeyBatch* part : parts) {
    const std::string_view texts = part->texts;
    size_t start = 0;
    for (const auto& item : part->items) {
      if (item.end == ColumnKeyBatch::kAgain && started) {
        f(last, item.row, true);
        continue;
      }
      // A first item marked kAgain has no key before it: the empty text.
      const size_t end = item.end == ColumnKeyBatch::kAgain ? start : item.end;
      const std::string_view key = texts.substr(start, end - start);
      start = end;
      const bool again = started && key == last;
      last = key;
      started = true;
      f(key, item.row, again);
    }
  }
}

}  // namespace

// Every key hashed first, for the estimate that sizes the table once, for
// the keys and an eighth more: no entry moves while they go in, and the
// writes that follow a build do not move them all again at once (a quarter
// more would double the slots of a table of 200,000 keys). Each slot is
// then fetched some keys ahead of its entry, so that the misses of a table
// far larger than the caches overlap.
void ColumnKeyTable::enter(std::span<const ColumnKeyBatch* const> parts) {
  size_t n = 0;
  for (const ColumnKeyBatch* part : parts) n += part->items.size();
  // A hash for each key as it first comes, with room for one per item: a
  // list grown by doubling touched half as much memory again, and the room
  // a run's items leave is never touched.
  std::vector<uint64_t> hashes;
  hashes.reserve(n);
  each_item(parts, [&](std::string_view key, int64_t, bool again) {
    if (!again) hashes.push_back(hash_of(key));
  });
  const size_t distinct = estimate_distinct_keys(hashes.size(), [&](size_t i) { return hashes[i]; });
  reserve(entries_.size() + distinct + distinct / 8);
  constexpr size_t kAhead = 8;
  size_t h = 0;
  size_t last_entry = 0;
  each_item(parts, [&](std::string_view key, int64_t row, bool again) {
    if (again) {
      entries_[last_entry].rows.push_back(row);
      return;
    }
    if (h + kAhead < hashes.size()) prefetch(hashes[h + kAhead]);
    last_entry = push_back_hashed(key, hashes[h], row);
    ++h;
  });
}

bool ColumnKeyTable::remove(std::string_view key, int64_t row) {
  const size_t i = slot_of(key, hash_of(key));
  if (i == slot_count_) return false;
  RowList& rows = entries_[slots_[i].entry].rows;
  if (!rows.erase(row)) return false;
  if (rows.empty()) vacate(i);
  return true;
}

bool ColumnKeyTable::erase(std::string_view key) {
  const size_t i = slot_of(key, hash_of(key));
  if (i == slot_count_) return false;
  vacate(i);
  return true;
}

void ColumnKeyTable::vacate(size_t hole) {
  const size_t mask = slot_count_ - 1;
  // The last entry moves into the freed one, and the slot naming it is
  // found from its key's home and renamed.
  const uint32_t gone = slots_[hole].entry;
  const auto last = static_cast<uint32_t>(entries_.size() - 1);
  if (gone != last) {
    Entry& moved = entries_[last];
    size_t i = home(high(hash_of(moved.key.view())));
    while (slots_[i].entry != last) i = (i + 1) & mask;
    slots_[i].entry = gone;
    entries_[gone] = std::move(moved);
  }
  entries_.pop_back();
  slots_[hole].entry = kEmpty;
  // Each later slot of the run moves into the hole unless the hole lies
  // before its home (then it would no longer be found from there).
  for (size_t j = (hole + 1) & mask; slots_[j].entry != kEmpty; j = (j + 1) & mask) {
    const size_t from_home = (j - home(slots_[j].hash_high)) & mask;
    if (from_home >= ((j - hole) & mask)) {
      slots_[hole] = slots_[j];
      slots_[j].entry = kEmpty;
      hole = j;
    }
  }
}

// ---- ColumnIndexMap ----

uint64_t ColumnIndexMap::fresh_stamp() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

ColumnIndexMap::ColumnIndexMap() : seed_(fresh_hash_seed()) {}

ColumnIndexMap::~ColumnIndexMap() = default;

ColumnIndexMap::ColumnIndexMap(const ColumnIndexMap& o) : seed_(o.seed_) {
  o.enter_deferred();
  columns_.reserve(o.columns_.size());
  for (const Column& c : o.columns_) columns_.push_back(Column{c.name, c.table, nullptr});
}

ColumnIndexMap& ColumnIndexMap::operator=(const ColumnIndexMap& o) {
  if (this != &o) *this = ColumnIndexMap(o);
  return *this;
}

void ColumnIndexMap::enter_column(const Column& c) {
  Deferred& d = *c.deferred;
  std::call_once(d.entered, [&] {
    std::vector<const ColumnKeyBatch*> parts;
    for (const ColumnKeyBatch& p : d.parts) parts.push_back(&p);
    // Entered aside: memory running out part way leaves the table empty
    // and the keys deferred, not some of them entered.
    ColumnKeyTable fresh(c.table.seed());
    fresh.enter(parts);
    c.table.swap(fresh);
    std::vector<ColumnKeyBatch>().swap(d.parts);
    d.done.store(true, std::memory_order_release);
  });
}

void ColumnIndexMap::defer(std::string_view column, std::vector<ColumnKeyBatch> parts) {
  stamp_ = fresh_stamp();
  Column* c = column_of(column);
  if (c == nullptr) {
    table(column);
    c = &columns_.back();
  }
  auto d = std::make_unique<Deferred>();
  for (const ColumnKeyBatch& p : parts) d->keys += p.items.size();
  d->parts = std::move(parts);
  c->deferred = std::move(d);
}

bool ColumnIndexMap::deferred(std::string_view column) const {
  const Column* c = column_of(column);
  return c != nullptr && c->deferred && !c->deferred->done.load(std::memory_order_acquire);
}

// The tables share nothing, so where there are several and the largest is
// large, that one goes in on a thread of its own while this one enters the
// others: a big column's entry is a miss on a slot far out of cache for each
// key, and two columns of 200,000 keys took as long as the walk that made
// them. A failure (only memory running out) reaches the caller as it did
// from one thread, after the other thread ended; a thread that cannot be
// started leaves every column to this one.
void ColumnIndexMap::enter_deferred() const {
  constexpr size_t kApartFrom = size_t{1} << 15;  // keys of the largest column
  std::vector<const Column*> due;
  for (const Column& c : columns_)
    if (c.deferred && !c.deferred->done.load(std::memory_order_acquire)) due.push_back(&c);
  if (due.empty()) return;
  size_t largest = 0;
  for (size_t i = 1; i < due.size(); ++i)
    if (due[i]->deferred->keys > due[largest]->deferred->keys) largest = i;
  vmn::AsideThread apart;
  const bool aside = due.size() > 1 && due[largest]->deferred->keys >= kApartFrom &&
                     apart.start([&due, largest] { enter_column(*due[largest]); });
  for (size_t i = 0; i < due.size(); ++i)
    if (!(aside && i == largest)) enter_column(*due[i]);
  apart.join();
  apart.rethrow_failure();
}

ColumnIndexMap::Column* ColumnIndexMap::column_of(std::string_view name) {
  for (Column& c : columns_)
    if (c.name == name) return &c;
  return nullptr;
}

const ColumnIndexMap::Column* ColumnIndexMap::column_of(std::string_view name) const {
  for (const Column& c : columns_)
    if (c.name == name) return &c;
  return nullptr;
}

const ColumnKeyTable* ColumnIndexMap::table_of(std::string_view column) const {
  const Column* c = column_of(column);
  return c == nullptr ? nullptr : &ready(*c);
}

ColumnKeyTable& ColumnIndexMap::table(std::string_view column) {
  // The caller may change the table through what it gets.
  stamp_ = fresh_stamp();
  if (Column* c = column_of(column)) return ready(*c);
  // Each column's table gets a seed of its own, drawn from the map's.
  return columns_
      .emplace_back(Column{std::string(column), ColumnKeyTable(mix_hash_bits(seed_ + columns_.size() + 1)), nullptr})
      .table;
}

const RowList* ColumnIndexMap::find(std::string_view column, std::string_view key) const {
  const ColumnKeyTable* t = table_of(column);
  return t == nullptr ? nullptr : t->find(key);
}

bool ColumnIndexMap::add(std::string_view column, std::string_view key, int64_t row) {
  return table(column).entry(key).insert(row);
}

VMN_DELETE_PATH
bool ColumnIndexMap::remove(std::string_view column, std::string_view key, int64_t row) {
  stamp_ = fresh_stamp();
  Column* c = column_of(column);
  return c != nullptr && ready(*c).remove(key, row);
}

void ColumnIndexMap::assign(std::string_view column, std::string_view key, RowList rows) {
  ColumnKeyTable& t = table(column);
  if (rows.empty()) {
    t.erase(key);
  } else {
    t.entry(key) = std::move(rows);
  }
}

size_t ColumnIndexMap::size() const {
  enter_deferred();
  size_t n = 0;
  for (const Column& c : columns_) n += c.table.size();
  return n;
}

bool operator==(const ColumnIndexMap& a, const ColumnIndexMap& b) {
  if (a.size() != b.size()) return false;
  bool same = true;
  a.for_each([&](std::string_view column, std::string_view key, const RowList& rows) {
    if (!same) return;
    const RowList* other = b.find(column, key);
    same = other != nullptr && *other == rows;
  });
  return same;
}

}  // namespace vmn::engine
