// Builds of the in-memory index records by one leaf-chain walk of the
// table, decoding only the columns each index needs. A build fills a new
// map and swaps it in only when the walk succeeded.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <exception>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "exec/leaf_walk.hpp"
#include "exec/lookup.hpp"
#include "exec/scan.hpp"
#include "exec/scan_record.hpp"
#include "vmn/engine/exec/group_memo.hpp"
#include "vmn/engine/index/index.hpp"
#include "vmn/platform/try.hpp"

namespace vmn::engine::exec {

namespace {

std::optional<size_t> position_of(const std::vector<std::string>& columns, std::string_view name) {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return i;
  return std::nullopt;
}

using KeyBatch = ColumnKeyBatch;

// The id index's keys as its build's walk met them (in row order), with
// their hashes.
struct IdBatch {
  struct Item {
    uint64_t hash;
    int64_t row;
    size_t end;  // of the id's text in `texts`, which starts where the last ended
  };
  std::string texts;
  std::vector<Item> items;

  void add(uint64_t hash, int64_t row, std::string_view text) {
    texts.append(text);
    items.push_back({hash, row, texts.size()});
  }
};

size_t distinct_keys(const IdBatch& batch) {
  return estimate_distinct_keys(batch.items.size(), [&](size_t i) { return batch.items[i].hash; });
}

// What a column-index build's walk finds, leaf by leaf, of the groups of
// the indexed columns GROUP BY could be asked for, for GROUP BY's memo:
// each leaf's count of records in each group, its key made as GROUP BY
// makes it from the same stored bytes. A column that shows more groups
// than GROUP BY remembers leaves for is let go; a leaf holding a field
// whose key GROUP BY would make from the decoded value is not kept.
class GroupSeed {
 public:
  struct Leaf {
    uint32_t page = 0;
    uint32_t next = 0;
    vs::PageRef image;  // as read: the memo takes the leaf only while marked on it
    uint32_t begin = 0;  // of its counts in counts_
    uint32_t size = 0;
    bool whole = true;  // every key of it made from the stored bytes
  };
  struct Count {
    uint32_t column = 0;  // in the walk's positions
    uint32_t key = 0;     // in the column's keys
    uint32_t count = 0;
  };
  static constexpr size_t kMaxGroups = 256;

  void want(size_t columns) { columns_.assign(columns, Column{}); }
  void let_go(size_t i) {
    columns_[i].alive = false;
    columns_[i].numbers.clear();
  }
  bool wanted() const {
    for (const Column& c : columns_) {
      if (c.alive) return true;
    }
    return false;
  }

  void leaf_begins() {
    current_.clear();
    whole_ = true;
  }
  // The record's field of column `i`, as the walk found it.
  void add(size_t i, bool present, int64_t serial, std::span<const uint8_t> body) {
    Column& c = columns_[i];
    if (!c.alive) return;
    if (!group_key_of_stored(present, serial, body, text_)) {
      whole_ = false;
      return;
    }
    auto [it, added] = c.numbers.try_emplace(text_, static_cast<uint32_t>(c.keys.size()));
    if (added) {
      if (c.keys.size() >= kMaxGroups) {
        let_go(i);
        return;
      }
      c.keys.push_back(text_);
    }
    const auto column = static_cast<uint32_t>(i);
    for (Count& n : current_) {
      if (n.column == column && n.key == it->second) {
        ++n.count;
        return;
      }
    }
    current_.push_back({column, it->second, 1});
  }
  void leaf_ends(uint32_t page_no, uint32_t next, const vs::PageRef& image) {
    leaves_.push_back({page_no, next, image, static_cast<uint32_t>(counts_.size()),
                       static_cast<uint32_t>(current_.size()), whole_});
    counts_.insert(counts_.end(), current_.begin(), current_.end());
  }

  bool alive(size_t i) const { return columns_[i].alive; }

  // Hands to `memo` what the leaves still marked as they were read hold of
  // the groups of column `i` (alive), numbering its keys there.
  void hand_to(GroupMemo& memo, vs::Pager& pager, size_t i) const {
    const Column& c = columns_[i];
    std::vector<std::optional<uint32_t>> numbers;
    numbers.reserve(c.keys.size());
    for (const std::string& key : c.keys) numbers.push_back(memo.key_number(key));
    std::vector<GroupMemo::Tally> tallies;
    for (const Leaf& leaf : leaves_) {
      if (!leaf.whole) continue;
      tallies.clear();
      bool numbered = true;
      for (uint32_t k = leaf.begin; k < leaf.begin + leaf.size; ++k) {
        const Count& n = counts_[k];
        if (n.column != i) continue;
        if (!numbers[n.key]) numbered = false;
        tallies.push_back({numbers[n.key].value_or(0), n.count});
      }
      if (!numbered) continue;
      if (const uint64_t serial = pager.mark_serial(leaf.page, leaf.image); serial != 0)
        memo.put(leaf.page, serial, leaf.next, tallies);
    }
  }

 private:
  struct Column {
    bool alive = true;
    std::vector<std::string> keys;
    std::unordered_map<std::string, uint32_t> numbers;
  };
  std::vector<Column> columns_;
  std::vector<Leaf> leaves_;
  std::vector<Count> counts_;
  std::vector<Count> current_;  // the leaf being read
  bool whole_ = true;
  std::string text_;
};

// The column-index build's walk of the leaf chain: each record read as a
// projected decode of the indexed columns reads it (its header, then those
// fields checked as their decode checks them; the other fields checked only
// to learn whether the leaf can be marked), and each field's key text made
// from its stored bytes, with no value built in between.
class ColumnKeyScan : public MarkingVisitor<ColumnKeyScan> {
 public:
  ColumnKeyScan(size_t columns, const std::vector<size_t>& positions, std::vector<KeyBatch>& batches,
                GroupSeed* seed)
      : positions_(positions), batches_(batches), seed_(seed),
        vague_(positions.size(), 0), floats_(positions.size(), 0) {
    std::vector<bool> mask(columns, false);
    for (size_t pos : positions) mask[pos] = true;
    check_ = FieldPlan::of(mask, columns, nullptr, false).checks_only();
  }

  // Batches sized, once the first leaf is read, for about `leaves` leaves
  // like it: grown step by step, a table's keys were copied again at every
  // step, into memory touched for the first time.
  void expect_leaves(double leaves) { expected_leaves_ = leaves; }

  bool page(bool marked, page::Image image) {
    if (expected_leaves_ > 0 && ++pages_ == 2) {
      for (KeyBatch& b : batches_) {
        b.items.reserve(static_cast<size_t>(static_cast<double>(b.items.size()) * expected_leaves_ * 1.1));
        b.texts.reserve(static_cast<size_t>(static_cast<double>(b.texts.size()) * expected_leaves_ * 1.1));
      }
    }
    if (seed_ != nullptr) seed_->leaf_begins();
    return LeafMark::page(marked, image);
  }

  template <class Pager>
  void page_end(Pager& pager, uint32_t page_no, const vs::PageRef& image) {
    LeafMark::page_end(pager, page_no, image);
    if (seed_ != nullptr) seed_->leaf_ends(page_no, page::right_pointer(vs::bytes_of(image)), image);
  }

  Status on_record(int64_t key, std::span<const uint8_t> record, bool overflow) {
    // A record that passed the whole-record check, now or before its leaf
    // was marked, holds sound indexed fields; any other has them checked on
    // their own.
    bool whole = marked();
    if (deciding()) {
      auto r = fields_.parse_checked(record);
      if (!r) return std::unexpected(row_decode_error(r.error()));
      whole = *r;
      note_record(overflow, whole);
    } else if (auto r = fields_.parse(record); !r) {
      return std::unexpected(row_decode_error(r.error()));
    }
    if (!whole) {
      if (auto r = fields_.run(check_, nullptr); !r) return std::unexpected(row_decode_error(r.error()));
    }
    for (size_t i = 0; i < positions_.size(); ++i) {
      int64_t serial = 0;
      std::span<const uint8_t> body;
      // A record without the field holds Null there.
      if (!fields_.raw(positions_[i], serial, body)) continue;
      // The key is made where the batch keeps it, not made aside and copied.
      KeyBatch& batch = batches_[i];
      const size_t start = batch.texts.size();
      if (!append_stored_key_text(batch.texts, serial, body)) continue;
      const std::string_view made = std::string_view(batch.texts).substr(start);
      if (serial == 7) {
        floats_[i] = true;
        uint64_t raw = 0;
        for (uint8_t b : body) raw = (raw << 8) | b;
        if (std::isnan(std::bit_cast<double>(raw))) vague_[i] = true;
      } else if (!vague_[i] && made.front() == 't' && key_text_is_vague(made)) {
        vague_[i] = true;
      }
      batch.add_made(key);
    }
    if (seed_ != nullptr) {
      for (size_t i = 0; i < positions_.size(); ++i) {
        int64_t serial = 0;
        std::span<const uint8_t> body;
        const bool present = fields_.raw(positions_[i], serial, body);
        seed_->add(i, present, serial, body);
      }
    }
    return {};
  }

  bool vague(size_t i) const { return vague_[i] != 0; }
  bool floats(size_t i) const { return floats_[i] != 0; }

 private:
  const std::vector<size_t>& positions_;
  std::vector<KeyBatch>& batches_;
  GroupSeed* seed_;
  // Plain bytes, not packed bits: each is read or set for every key.
  std::vector<char> vague_;
  std::vector<char> floats_;
  FieldPlan check_;  // the indexed columns checked, none decoded
  RecordFields fields_;
  double expected_leaves_ = 0;
  size_t pages_ = 0;
};

// Below this many leaves a second thread costs more than it saves.
constexpr uint64_t kSplitFromLeaves = 64;

ScanSpec leaf_walk(const std::vector<bool>& mask) {
  ScanSpec spec;
  spec.first = mask;
  spec.rest.assign(mask.size(), false);
  return spec;
}

// Seeds GROUP BY's memo from a build's walk, for the first indexed column
// both halves of the walk kept (the memo holds one column at a time).
void seed_group_memo(GroupMemo& memo, vs::Pager& pager, const std::vector<size_t>& positions,
                     size_t columns, const GroupSeed& front, const GroupSeed* back) {
  for (size_t i = 0; i < positions.size(); ++i) {
    if (!front.alive(i) || (back != nullptr && !back->alive(i))) continue;
    memo.use(positions[i], columns);
    front.hand_to(memo, pager, i);
    if (back != nullptr) back->hand_to(memo, pager, i);
    return;
  }
}

}  // namespace

Status ensure_id_index(IdIndex& index, vmn::store::Store& store, uint32_t root,
                       const std::vector<std::string>& table_columns) {
  if (index.built) return {};
  auto pos = position_of(table_columns, "id");
  auto map = std::make_shared<IdIndexMap>(fresh_hash_seed());
  auto repeated = std::make_shared<IdRepeatSet>(0, SeededHash{fresh_hash_seed()});
  if (pos) {
    std::vector<bool> mask(table_columns.size(), false);
    mask[*pos] = true;
    auto spec = leaf_walk(mask);
    IdBatch batch;
    auto st = stream_rows(store, root, table_columns, spec, [&](ScanRow& row) -> Result<bool> {
      const Value& v = row.field(*pos);
      if (v.is_text()) batch.add(map->hash_of(v.as_text()), row.key(), v.as_text());
      return true;
    });
    if (!st) return st;
    // Sized once for the ids and a quarter more, so that no entry moves
    // while they go in and the INSERTs that follow a build do not move them
    // all again at once. Entered in row order, each slot fetched some ids
    // ahead: the last row holding an id is the one entered.
    const size_t distinct = distinct_keys(batch);
    map->reserve(distinct + distinct / 4);
    constexpr size_t kAhead = 8;
    const auto& items = batch.items;
    size_t start = 0;
    for (size_t j = 0; j < items.size(); ++j) {
      if (j + kAhead < items.size()) map->prefetch(items[j + kAhead].hash);
      const auto& item = items[j];
      auto [it, fresh] = map->try_emplace_hashed(
          std::string_view(batch.texts).substr(start, item.end - start), item.hash, item.row);
      if (!fresh) {
        repeated->emplace(it->key());
        it->row = item.row;
      }
      start = item.end;
    }
  }
  index.map = std::move(map);
  index.repeated = std::move(repeated);
  index.built = true;
  return {};
}

Status ensure_col_index(ColumnIndex& index, vmn::store::Store& store, uint32_t root,
                        const std::vector<std::string>& table_columns, GroupMemo* group, SoundRun* run) {
  if (index.built) return {};
  std::vector<size_t> positions;
  std::vector<const std::string*> names;
  for (const auto& c : index.columns) {
    if (auto pos = position_of(table_columns, c)) {
      positions.push_back(*pos);
      names.push_back(&c);
    }
  }
  auto map = std::make_shared<ColumnIndexMap>();
  std::unordered_set<std::string> vague, floats;
  if (!positions.empty()) {
    // The leaves before the reader's first go into `front`, the rest
    // into `back` (walked on a second thread, unless the tree is small).
    std::vector<KeyBatch> front(positions.size()), back(positions.size());
    // Each thread notes its leaves' groups apart; they are handed to the
    // memo here, on this thread, once the walk succeeded.
    GroupSeed front_seed, back_seed;
    bool seeding = false;
    if (group != nullptr) {
      front_seed.want(positions.size());
      for (size_t i = 0; i < positions.size(); ++i) {
        if (!group->keeps(positions[i], table_columns.size())) front_seed.let_go(i);
      }
      seeding = front_seed.wanted();
      back_seed = front_seed;
    }
    ColumnKeyScan front_scan(table_columns.size(), positions, front, seeding ? &front_seed : nullptr);
    ColumnKeyScan back_scan(table_columns.size(), positions, back, seeding ? &back_seed : nullptr);
    // The walk reads every leaf, as the chart of a lookup's run would after
    // it: after an open, that look cost the first lookup under a LIMIT more
    // than the twenty that followed it.
    std::optional<RunRecorder> chart;
    if (run != nullptr && run_wants_walk(store.pager(), *run))
      chart.emplace(store.pager(), *run, root, store.pager().change_mark());
    const bool both = VMN_TRY(walk_leaves_split(store, root, front_scan, back_scan, kSplitFromLeaves,
                                                chart ? &*chart : nullptr));
    if (seeding) seed_group_memo(*group, store.pager(), positions, table_columns.size(), front_seed,
                                 both ? &back_seed : nullptr);
    // Each column's keys go in at its first use: a statement mostly reads
    // one indexed column, and entering the keys of a column of 200,000 of
    // them costs about as much as the walk's half that made them.
    for (size_t i = 0; i < positions.size(); ++i) {
      if (front_scan.vague(i) || (both && back_scan.vague(i))) vague.insert(*names[i]);
      if (front_scan.floats(i) || (both && back_scan.floats(i))) floats.insert(*names[i]);
      std::vector<KeyBatch> parts;
      parts.push_back(std::move(front[i]));
      if (both) parts.push_back(std::move(back[i]));
      map->defer(*names[i], std::move(parts));
    }
  }
  index.map = std::move(map);
  index.vague_columns = std::move(vague);
  index.float_columns = std::move(floats);
  index.vague_of = index.map;
  index.built = true;
  return {};
}

namespace {

// The UNIQUE-key build's walk of the leaf chain: each record read as the
// scan of the working rows reads it for the build (its header, then the
// UNIQUE columns decoded; a leaf found sound throughout is marked), except
// on a leaf marked sound, where each UNIQUE field is found from the record
// header alone and its key part made from the stored bytes. Keys go into
// `map` a few rows after the prefetch of their slot, in row order: the
// first row holding a key is the one a scan finds. Without a map only the
// kinds of the values are noted, and with neither map nor kinds wanted the
// cells of a marked leaf are passed over (found sound, they could fail
// nothing).
class UniqueKeyScan : public MarkingVisitor<UniqueKeyScan> {
 public:
  UniqueKeyScan(size_t columns, const std::vector<size_t>& positions, UniqueKeyTable* map,
                UniqueKeyMap& kinds, bool kinds_wanted = true)
      : positions_(positions),
        map_(map),
        kinds_(kinds),
        kinds_wanted_(kinds_wanted),
        values_(columns),
        wanted_(positions.size()) {
    std::vector<bool> mask(columns, false);
    for (size_t pos : positions) mask[pos] = true;
    decode_ = FieldPlan::of(mask, columns, nullptr, false);
  }

  Status on_record(int64_t key, std::span<const uint8_t> record, bool overflow) {
    bool keyed = false;
    if (!(marked() && stored_key(record, keyed))) keyed = VMN_TRY(decoded_key(record, overflow));
    if (!keyed || map_ == nullptr) return {};
    if (queued_ - entered_ == kAhead) enter_one();
    Pending& p = pending_[queued_++ % kAhead];
    p.text.swap(key_);
    p.hash = map_->hash_of(p.text);
    p.row = key;
    map_->prefetch(p.hash);
    return {};
  }

  bool passes_over_marked() const { return map_ == nullptr && !kinds_wanted_; }

  // Enters the keys still waiting.
  void finish() {
    while (entered_ < queued_) enter_one();
  }

 private:
  // The key of a record of a leaf marked sound into key_, from its header
  // and stored bytes (`keyed` false when the row has none); false when a
  // field must be decoded instead.
  bool stored_key(std::span<const uint8_t> record, bool& keyed) {
    key_.clear();
    bool null = false;
    for (size_t pos : positions_) {
      bool present = false;
      int64_t serial = 0;
      std::span<const uint8_t> body;
      if (!locate_field(record, pos, present, serial, body)) return false;
      switch (append_stored_key_part(map_ != nullptr ? &key_ : nullptr, kinds_, present, serial, body)) {
        case StoredKeyPart::Added: break;
        case StoredKeyPart::Null: null = true; break;
        case StoredKeyPart::Other: return false;
      }
    }
    // A row without a key still had its values noted.
    keyed = !null;
    if (keyed && map_ != nullptr) finish_composite_key(key_, positions_.size());
    return true;
  }

  // The key of a record read the checking way into key_ (when there is a
  // map); false when the row has none.
  Result<bool> decoded_key(std::span<const uint8_t> record, bool overflow) {
    // The other fields are checked only to learn whether the leaf can be
    // marked.
    if (deciding()) {
      auto r = fields_.parse_checked(record);
      if (!r) return std::unexpected(row_decode_error(r.error()));
      note_record(overflow, *r);
    } else if (auto r = fields_.parse(record); !r) {
      return std::unexpected(row_decode_error(r.error()));
    }
    for (size_t pos : positions_) values_[pos] = Value();
    if (auto r = fields_.run(decode_, &values_); !r) return std::unexpected(row_decode_error(r.error()));
    for (size_t i = 0; i < positions_.size(); ++i) {
      wanted_[i] = &values_[positions_[i]];
      note_unique_value(kinds_, *wanted_[i]);
    }
    if (map_ == nullptr) return false;
    auto text = composite_key_of_values(wanted_);
    if (!text) return false;
    key_.swap(*text);
    return true;
  }

  void enter_one() {
    Pending& p = pending_[entered_++ % kAhead];
    map_->try_emplace_hashed(p.text, p.hash, p.row);
  }

  struct Pending {
    std::string text;
    uint64_t hash = 0;
    int64_t row = 0;
  };
  static constexpr size_t kAhead = 16;

  const std::vector<size_t>& positions_;  // of the UNIQUE columns, in their order
  UniqueKeyTable* map_;
  UniqueKeyMap& kinds_;
  bool kinds_wanted_;
  std::vector<Value> values_;
  std::vector<const Value*> wanted_;
  FieldPlan decode_;  // the UNIQUE columns decoded, the others passed over
  RecordFields fields_;
  std::string key_;
  std::array<Pending, kAhead> pending_;
  size_t entered_ = 0;
  size_t queued_ = 0;
};

}  // namespace

Status ensure_unique_keys(UniqueKeyMap& keys, vmn::store::Store& store, uint32_t root,
                          const std::vector<std::string>& table_columns,
                          const std::vector<std::string>& unique_columns) {
  if (unique_keys_current(keys, unique_columns)) return {};
  const bool same = keys.built && keys.columns == unique_columns;
  std::vector<size_t> positions;
  for (const auto& c : unique_columns) {
    if (auto pos = position_of(table_columns, c)) positions.push_back(*pos);
  }
  const bool keyed = positions.size() == unique_columns.size() && !positions.empty();
  if (same) {
    // The keys held are those a build would enter; the walk is made for
    // what it counts and may meet, and for the kinds of the values. The
    // kind of a one-column key follows from its text, and every row's key
    // was noted when it came in (the last walk or build, an insert since,
    // or an UPDATE that kept its text), so the walk can only find fewer
    // kinds than are held: with none held, it need not look at the values.
    // (A walk notes the values of a row whose composite key has a NULL
    // part, an insert does not: those keys are always looked at.)
    UniqueKeyMap kinds;
    const bool kinds_wanted =
        positions.size() != 1 || keys.holds_nan || keys.holds_number || keys.holds_numeric_text;
    if (keyed) {
      UniqueKeyScan scan(table_columns.size(), positions, nullptr, kinds, kinds_wanted);
      VMN_TRY(walk_leaves(store, root, scan));
    }
    keys.walk_due = false;
    keys.holds_nan = kinds.holds_nan;
    keys.holds_number = kinds.holds_number;
    keys.holds_numeric_text = kinds.holds_numeric_text;
    return {};
  }
  // The table parked by the last reset lends its slots and key buffers;
  // sized as the map was before it was last emptied: growing to a table's
  // worth of keys enters every key held again at each step.
  UniqueKeyTable map = std::exchange(keys.retired, UniqueKeyTable{});
  map.clear(fresh_hash_seed());
  map.reserve(keys.map.capacity());
  UniqueKeyMap kinds;  // only its holds_* flags, taken over on success
  if (keyed) {
    UniqueKeyScan scan(table_columns.size(), positions, &map, kinds);
    VMN_TRY(walk_leaves(store, root, scan));
    scan.finish();
  }
  keys.map = std::move(map);
  keys.columns = unique_columns;
  keys.built = true;
  keys.walk_due = false;
  keys.holds_nan = kinds.holds_nan;
  keys.holds_number = kinds.holds_number;
  keys.holds_numeric_text = kinds.holds_numeric_text;
  return {};
}

Status ensure_ordered_index(OrderedIndex& index, vmn::store::Store& store, uint32_t root,
                            const std::vector<std::string>& table_columns) {
  if (index.built) return {};
  index.retired.reset();
  auto pos = position_of(table_columns, index.column);
  std::vector<bool> mask(table_columns.size(), false);
  if (pos) mask[*pos] = true;
  auto spec = leaf_walk(mask);
  // Sorting the pairs and appending them in order is several times faster
  // than entering each into the tree, whose inserts land at random.
  std::vector<std::pair<IndexKey, int64_t>> entries;
  auto st = stream_rows(store, root, table_columns, spec, [&](ScanRow& row) -> Result<bool> {
    entries.emplace_back(sort_key_of(pos ? row.field(*pos) : Value()), row.key());
    return true;
  });
  if (!st) return st;
  // Stable: rows arrive ascending, so each list stays ascending, and of keys
  // that compare equal (1 and 1.0) the first row's stands for the entry.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return exec::IndexKeyLess{}(a.first, b.first);
  });
  OrderedIndexMap map;
  for (auto& [key, row] : entries) {
    if (map.empty() || exec::IndexKeyLess{}(map.back().first, key)) {
      map.append(std::move(key)).push_back(row);
    } else {
      map.back().second.push_back(row);
    }
  }
  index.map = std::make_shared<OrderedIndexMap>(std::move(map));
  index.built = true;
  return {};
}

}  // namespace vmn::engine::exec
