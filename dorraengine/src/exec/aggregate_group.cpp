// GROUP BY and HAVING.
//
// The table is streamed once through the store's full scan; each row's
// group column is rendered into a key text (group_key_of_value). Only the
// first row of each group is kept.
#include <cstring>
#include <unordered_map>

#include "exec/aggregate.hpp"
#include "exec/full_walk.hpp"
#include "exec/scan_record.hpp"
#include "exec/sort.hpp"
#include "vmn/engine/exec/group_memo.hpp"
#include "vmn/platform/try.hpp"

namespace vmn::engine::exec {

namespace {

struct Group {
  IndexKey key;
  std::vector<Value> first_values;  // the first row's columns
  int64_t first_rowkey = 0;
  int64_t count = 0;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A key text is a kind tag and bytes; both hashing and comparing take the
// two apart, so that a stored text or blob is looked up in place.
uint64_t key_hash(char tag, const char* p, size_t n) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ n ^ (uint64_t{static_cast<uint8_t>(tag)} << 56);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
  }
  uint64_t tail = 0;
  for (size_t k = 0; i + k < n; ++k) tail |= uint64_t{static_cast<uint8_t>(p[i + k])} << (8 * k);
  h = (h ^ tail) * 0x94d049bb133111ebull;
  return h ^ (h >> 29);
}

bool same_key(const std::string& key, char tag, const char* p, size_t n) {
  if (key.size() != n + 1 || key[0] != tag) return false;
  const char* q = key.data() + 1;
  if (n > 16) return std::memcmp(q, p, n) == 0;
  for (size_t i = 0; i < n; ++i) {
    if (q[i] != p[i]) return false;
  }
  return true;
}

// The groups by key text, open addressing: the probe compares hashes, and
// key texts only where they agree.
class GroupIndex {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  size_t find(char tag, const char* p, size_t n, uint64_t hash) const {
    if (slots_.empty()) return kNone;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.group == kNone) return kNone;
      if (s.hash == hash && same_key(keys_[s.group], tag, p, n)) return s.group;
    }
  }
  // `group` is the number of groups so far.
  void add(std::string key, uint64_t hash, size_t group) {
    if (2 * (keys_.size() + 1) > slots_.size()) grow();
    keys_.push_back(std::move(key));
    place(hash, group);
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    size_t group = kNone;
  };
  void place(uint64_t hash, size_t group) {
    size_t i = hash & mask_;
    while (slots_[i].group != kNone) i = (i + 1) & mask_;
    slots_[i] = {hash, group};
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.group != kNone) place(s.hash, s.group);
    }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::vector<std::string> keys_;
};

// GROUP BY a column with no WHERE, over the full scan: on a leaf whose
// records were all found sound before, each record's group field is found
// from its header alone; elsewhere each record is checked whole first, as
// the scan of the working rows would. A record of a new group is decoded
// whole. Leaves found sound are marked for later scans, and what they hold
// of each group is remembered in the table's memo, when there is one; a
// leaf the memo knows by its mark, whose groups all have their first rows
// already, is counted from the memo without being read.
class GroupTally : public MarkingVisitor<GroupTally> {
 public:
  GroupTally(size_t columns, size_t field, std::vector<Group>& groups, GroupMemo* memo)
      : columns_(columns), field_(field), groups_(groups), memo_(memo) {
    check_ = FieldPlan::of({}, 0, nullptr, true);
    decode_ = FieldPlan::of(std::vector<bool>(columns, true), columns, nullptr, true);
  }

  // Asked by the walk before it reads a leaf: the leaves from it on, at
  // most `most`, that the memo knows by the marks they still carry and
  // every group of which has its first row already, and the leaf after
  // them; their reads are counted and their counts added, and the walk
  // goes on without reading them.
  vs::BTreeCursor::Passed pass(vs::Pager& pager, uint32_t page_no, uint64_t most) {
    if (memo_ == nullptr) return {};
    // Taken a batch at a time: each leaf passed is looked up in the page
    // cache, at a line of its own that the first GROUP BY after a load
    // finds cold, and a batch's misses overlap under one hold of the cache.
    batch_.clear();
    known_.clear();
    for (uint32_t p = page_no; p != 0 && batch_.size() < std::min<uint64_t>(most, kBatch);) {
      const GroupMemo::Leaf* known = memo_->at(p, near_);
      if (known == nullptr || !groups_known(*known)) break;
      batch_.push_back({p, known->serial});
      known_.push_back(known);
      p = known->next;
    }
    if (batch_.empty()) return {};
    const size_t counted = pager.count_marked_reads(batch_, memo_->page_after(near_, 1));
    if (counted == 0) return {};
    settle();
    for (size_t i = 0; i < counted; ++i) {
      for (const GroupMemo::Tally& t : memo_->tallies(*known_[i])) {
        const uint32_t g = group_of_key_[t.key];
        groups_[g].count += t.count;
        before_[g] = groups_[g].count;
      }
    }
    return {counted, known_[counted - 1]->next};
  }

  // Called by the walk before it reads a leaf.
  void leaf_begins(const vs::Pager::MarkedPage& leaf) {
    settle();
    serial_ = leaf.serial;
    remember_ = memo_ != nullptr && groups_.size() <= kMaxGroups;
  }

  bool page(bool marked, page::Image image) {
    reading_ = true;
    return LeafMark::page(marked, image);
  }

  template <class Pager>
  void page_end(Pager& pager, uint32_t page_no, const vs::PageRef& image) {
    LeafMark::page_end(pager, page_no, image);
    reading_ = false;
    if (remember_) {
      remember(pager, page_no, image);
    } else {
      take_tallies();
    }
  }

 private:
  friend class MarkingVisitor<GroupTally>;
  static constexpr uint32_t kNoGroup = UINT32_MAX;
  static constexpr size_t kBatch = 32;  // leaves
  // Past so many groups the leaves are no longer remembered: taking a
  // leaf's counts looks at every group.
  static constexpr size_t kMaxGroups = 256;

  // Whether every group of a remembered leaf has its first row already.
  bool groups_known(const GroupMemo::Leaf& known) const {
    for (const GroupMemo::Tally& t : memo_->tallies(known)) {
      if (t.key >= group_of_key_.size() || group_of_key_[t.key] == kNoGroup) return false;
    }
    return true;
  }

  // A leaf read without an end (its keys out of order) is not remembered:
  // its counts are taken and dropped.
  void settle() {
    if (reading_) take_tallies();
    reading_ = false;
  }

  // Out of line, as it is per leaf: the walk's loop over the cells stays as
  // small as it was without the memo.
  [[gnu::noinline]] void remember(vs::Pager& pager, uint32_t page_no, const vs::PageRef& image) {
    // A leaf holding a record on overflow pages is remembered with the mark
    // that watches their chains: passing it counts their reads too.
    if (!take_tallies()) return;
    // Remembered only as the mark the leaf carries now: a leaf left
    // unmarked, or one whose image was replaced meanwhile, is not.
    // A leaf marked as the walk came to it keeps that serial: its image
    // is the one read, held by the walk.
    if (const uint64_t serial = serial_ != 0 ? serial_ : pager.mark_serial(page_no, image); serial != 0) {
      memo_->put(page_no, serial, page::right_pointer(vs::bytes_of(image)), tallies_);
    }
  }

  // One more record of a known group; the first of the group on this leaf
  // is noted for the memo.
  void add_one(size_t g) {
    if (groups_[g].count++ == before_[g]) grown_.push_back(static_cast<uint32_t>(g));
  }

  // What the leaf just read holds of each group, as the memo keeps it: the
  // counts that grew since the leaf began. False when a group of the leaf
  // has no number in the memo.
  bool take_tallies() {
    bool numbered = true;
    tallies_.clear();
    for (uint32_t g : grown_) {
      if (key_of_group_[g] == kNoGroup) numbered = false;
      tallies_.push_back({key_of_group_[g], static_cast<uint32_t>(groups_[g].count - before_[g])});
      before_[g] = groups_[g].count;
    }
    grown_.clear();
    return numbered;
  }

  // A group was added for key_: its number in the memo, both ways.
  void number_new_group() {
    before_.push_back(0);
    grown_.push_back(static_cast<uint32_t>(groups_.size() - 1));
    const std::optional<uint32_t> key = memo_ != nullptr ? memo_->key_number(key_) : std::nullopt;
    key_of_group_.push_back(key.value_or(kNoGroup));
    if (!key) return;
    if (*key >= group_of_key_.size()) group_of_key_.resize(*key + 1, kNoGroup);
    group_of_key_[*key] = static_cast<uint32_t>(groups_.size() - 1);
  }

  Status on_record(int64_t key, std::span<const uint8_t> record, bool /*overflow*/) {
    bool present = false;
    int64_t serial = 0;
    std::span<const uint8_t> body;
    bool parsed = false;
    const bool located = marked() && locate_field(record, field_, present, serial, body);
    if (located && present && serial >= 12) {
      // A text or a blob of a leaf marked sound: looked up by its bytes in place.
      const char tag = (serial & 1) ? 'b' : 't';
      const auto* p = reinterpret_cast<const char*>(body.data());
      const uint64_t hash = key_hash(tag, p, body.size());
      if (size_t g = index_.find(tag, p, body.size(), hash); g != GroupIndex::kNone) {
        add_one(g);
        return {};
      }
    }
    if (!located || !group_key_of_stored(present, serial, body, key_)) {
      if (auto r = fields_.parse(record); !r) return std::unexpected(row_decode_error(r.error()));
      if (!marked()) {
        if (auto r = fields_.run(check_, nullptr); !r) return std::unexpected(row_decode_error(r.error()));
      }
      present = fields_.raw(field_, serial, body);
      if (!group_key_of_stored(present, serial, body, key_)) {
        auto v = fields_.decode(field_);
        group_key_of_value(v ? *v : Value(), key_);
      }
      parsed = true;
    }
    const uint64_t hash = key_hash(key_[0], key_.data() + 1, key_.size() - 1);
    if (size_t g = index_.find(key_[0], key_.data() + 1, key_.size() - 1, hash); g != GroupIndex::kNone) {
      add_one(g);
      return {};
    }
    if (!parsed) {
      if (auto r = fields_.parse(record); !r) return std::unexpected(row_decode_error(r.error()));
    }
    std::vector<Value> values(columns_);
    if (auto r = fields_.run(decode_, &values); !r) return std::unexpected(row_decode_error(r.error()));
    IndexKey sort = sort_key_of(values[field_]);
    index_.add(key_, hash, groups_.size());
    groups_.push_back({std::move(sort), std::move(values), key, 1});
    number_new_group();
    return {};
  }

  size_t columns_;
  size_t field_;
  std::vector<Group>& groups_;
  GroupIndex index_;
  FieldPlan check_;   // every field checked, none decoded
  FieldPlan decode_;  // every column decoded
  RecordFields fields_;
  std::string key_;

  GroupMemo* memo_;
  size_t near_ = 0;  // where the memo found the last leaf
  // The leaves of the batch being passed, and what the memo holds of each.
  std::vector<vs::Pager::MarkedRead> batch_;
  std::vector<const GroupMemo::Leaf*> known_;
  // Group numbers of this statement by the memo's key numbers, and back.
  std::vector<uint32_t> group_of_key_;
  std::vector<uint32_t> key_of_group_;
  // Each group's count as the leaf being read began, and what it holds.
  std::vector<int64_t> before_;
  std::vector<uint32_t> grown_;  // the groups whose counts grew on it
  uint64_t serial_ = 0;          // the leaf's mark serial as the walk came to it
  std::vector<GroupMemo::Tally> tallies_;
  bool reading_ = false;  // the walk is in the cells of a leaf
  bool remember_ = false;
};

EngineError ungroupable() {
  return EngineError::operational(
      "GROUP BY supports only plain columns and COUNT(*) in the select list");
}

}  // namespace

Result<std::vector<GroupedItem>> grouped_items(const Plan& plan, const Columns& columns) {
  if (!plan.grouped_items.empty()) return plan.grouped_items;
  std::vector<GroupedItem> items;
  if (plan.aggregate_func) {
    if (*plan.aggregate_func != "count") return std::unexpected(ungroupable());
    items.push_back({"count", plan.aggregate_alias.value_or("COUNT(*)"), ""});
    return items;
  }
  if (!plan.projections.empty()) {
    for (const Projection& p : plan.projections) {
      const auto* col = p.expr.as<ColumnExpr>();
      if (!col) return std::unexpected(ungroupable());
      items.push_back({"col", p.output_name, col->name});
    }
    return items;
  }
  const std::vector<std::string>& names = selects_all(plan.columns) ? columns : plan.columns;
  for (const std::string& name : names) items.push_back({"col", name, name});
  return items;
}

Result<QueryResult> group_rows(const Plan& plan, const std::vector<GroupedItem>& items,
                               Store& store, uint32_t root, const Columns& columns,
                               const Expr* where, std::optional<int64_t> limit,
                               std::optional<int64_t> offset, GroupMemo* memo) {
  FieldRef group_ref = resolve_field(columns, plan.group_by.value_or(""));
  ScanSpec spec;
  spec.full = true;
  spec.first.assign(columns.size(), false);
  spec.rest.assign(columns.size(), true);
  spec.where = where;

  std::vector<Group> groups;
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> index;
  std::string key_text;
  if (!where && group_ref.kind == FieldRef::Kind::Field) {
    if (memo != nullptr) memo->use(group_ref.index, columns.size());
    GroupTally tally(columns.size(), group_ref.index, groups, memo);
    FullWalk<GroupTally> walk(store.pager(), tally, nullptr);
    VMN_TRY(walk.finish(store.tree(root).full_scan_leaves(
        [&](uint32_t page_no, const vs::Pager::MarkedPage& leaf) {
          tally.leaf_begins(leaf);
          return walk.leaf(page_no, leaf);
        },
        [&](uint32_t page_no, uint64_t most) { return tally.pass(store.pager(), page_no, most); })));
  } else if (auto scanned = stream_rows(store, root, columns, spec, [&](ScanRow& row) -> Result<bool> {
    // Texts and blobs are keyed by their stored bytes, so a row of a known
    // group costs no decoded value; numbers go by their decoded value,
    // which one number stored in several widths shares.
    int64_t serial = 0;
    std::span<const uint8_t> body;
    const bool field = group_ref.kind == FieldRef::Kind::Field;
    if (field && row.raw(group_ref.index, serial, body) && serial >= 12) {
      key_text.assign(1, (serial & 1) ? 'b' : 't');
      key_text.append(reinterpret_cast<const char*>(body.data()), body.size());
    } else {
      group_key_of_value(field ? row.decoded(group_ref.index) : row.get(group_ref), key_text);
    }
    if (auto it = index.find(std::string_view(key_text)); it != index.end()) {
      ++groups[it->second].count;
      return true;
    }
    auto whole = row.take_values();
    if (!whole) return std::unexpected(std::move(whole).error());
    Value v = field ? (*whole)[group_ref.index] : row.get(group_ref);
    index.emplace(key_text, groups.size());
    groups.push_back({sort_key_of(v), std::move(*whole), row.key(), 1});
    return true;
  }); !scanned) {
    return std::unexpected(std::move(scanned).error());
  }

  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    return compare_index_keys(a.key, b.key) == Ordering::Less;
  });

  QueryResult result;
  for (const GroupedItem& item : items) result.columns.push_back(item.output_name);
  std::vector<FieldRef> sources;
  for (const GroupedItem& item : items) sources.push_back(resolve_field(columns, item.column));
  std::vector<std::pair<NamedRow, int64_t>> out;
  out.reserve(groups.size());
  for (const Group& g : groups) {
    NamedRow row;
    row.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      Value v;
      if (items[i].role == "count") {
        v = Value::integer(g.count);
      } else if (sources[i].kind == FieldRef::Kind::Field) {
        v = g.first_values[sources[i].index];
      } else if (sources[i].kind == FieldRef::Kind::RowKey) {
        v = Value::integer(g.first_rowkey);
      }
      row.emplace_back(items[i].output_name, std::move(v));
    }
    out.emplace_back(std::move(row), g.count);
  }
  if (plan.having_op && plan.having_count) retain_having(out, *plan.having_op, *plan.having_count);

  std::vector<NamedRow> rows;
  rows.reserve(out.size());
  for (auto& [row, count] : out) rows.push_back(std::move(row));
  if (plan.order_first) sort_named_rows(rows, *plan.order_first, plan.order_second);
  if (limit && *limit == 0) return result;
  slice_rows(rows, offset, limit);
  result.rows = std::move(rows);
  return result;
}

}  // namespace vmn::engine::exec
