// Building, lookups and upkeep of the in-memory index records of
// index_records.hpp, and the key texts they use.
//
// Builders scan the table's leaf chain (cells-visited counted, leaf reads
// not counted as page reads) decoding only the columns the index needs; a
// failed build keeps the record's old map and leaves it unbuilt. Upkeep
// leaves an unbuilt record untouched and takes a private copy of a shared
// map before changing it.
//
// Rows handed to upkeep are rows as stored (after defaults and affinity);
// a column absent from the row counts as Null.
//
// Thread-safety: everything runs under the owning connection's mutex.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vmn/engine/eval/eval.hpp"
#include "vmn/engine/index/index_records.hpp"
#include "vmn/store/store.hpp"

namespace vmn::engine::exec {

// A row as upkeep and the key texts read it, borrowed: a working row, or the
// values of a table's columns in declared order, which holds every column
// of the table (Null past the end of the values) and no other name. A
// statement that has its rows as values need not build working rows of
// them, copying every value, for its index entries.
class RowView {
 public:
  // Implicit: a working row is handed in as it is.
  RowView(const RowMap& row) : map_(&row) {}  // NOLINT(google-explicit-constructor)
  RowView(const TableDef& table, std::span<const Value> values) : table_(&table), values_(values) {}
  // The row's value of `column`; nullptr when the row has no such column.
  const Value* find(std::string_view column) const {
    return map_ != nullptr ? map_->find(column) : find_value(column);
  }
  // The same, Null when absent.
  const Value& get(std::string_view column) const;

 private:
  const Value* find_value(std::string_view column) const;

  const RowMap* map_ = nullptr;
  const TableDef* table_ = nullptr;
  std::span<const Value> values_;
};

// ---- Key texts ----
std::string hex_lower(std::span<const uint8_t> bytes);
// "i<decimal>", "f<IEEE bits as unsigned decimal>", "t<text>", "b<hex>";
// none for Null.
std::optional<std::string> index_key_text(const Value& v);
// The key texts of every stored value that `=` finds equal to `v` in
// `column` of a built index; none when no finite set of keys covers `=` (a
// NaN on either side, or a number probed against a column holding texts
// that read as numbers): the lookup does not apply and the caller scans.
std::optional<std::vector<std::string>> equal_key_texts(ColumnIndex& index,
                                                        const std::string& column,
                                                        const Value& v);
// The key text of a field as stored, for a field checked as its decode
// would check it: appended to `out` as index_key_text gives it for the
// decoded value. False (nothing appended) for a Null.
bool append_stored_key_text(std::string& out, int64_t serial, std::span<const uint8_t> body);
// Whether `text` (a text key without its tag) reads as a number.
bool key_text_reads_as_number(std::string_view text);
// Whether `t` starts as a number does: both parsers take an optional sign,
// then a digit, a point, or the first letter of INF, INFINITY or NAN, and
// any other text is not a number.
inline bool text_may_read_as_number(std::string_view t) {
  const size_t lead = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (lead == t.size()) return false;
  const char c = t[lead];
  return (c >= '0' && c <= '9') || c == '.' || c == 'i' || c == 'I' || c == 'n' || c == 'N';
}
// key_text_reads_as_number, inline: most texts are passed over on their
// first character.
inline bool text_reads_as_number(std::string_view t) {
  return text_may_read_as_number(t) && key_text_reads_as_number(t);
}
// Whether the Float key `key` is a NaN's.
bool float_key_is_nan(std::string_view key);
// A NaN Float key or a text key reading as a number. Inline, as a build
// asks it of every text key it makes.
inline bool key_text_is_vague(std::string_view key) {
  if (key.empty()) return false;
  if (key[0] == 'f') return float_key_is_nan(key);
  return key[0] == 't' && text_reads_as_number(key.substr(1));
}
// The columns of `index` holding such keys, recomputed from the map's keys
// (with `float_columns`) when the map was replaced since the last call.
const std::unordered_set<std::string>& vague_columns_of(ColumnIndex& index);
// The UNIQUE key of a tuple: each value's key text with numbers in one
// canonical form (an integral Float as Int, -0.0 as 0), each part of a key
// of several prefixed by its length so texts holding NUL bytes stay
// unambiguous. A key of one part is that part alone: nothing follows it, and
// so an id's key fits in its entry of the map (KeyRowTable). None when a
// column is missing or Null.
std::optional<std::string> composite_key_text(const std::vector<std::string>& columns,
                                              const std::map<std::string, Value>& values);
std::optional<std::string> composite_key_of_row(const std::vector<std::string>& columns,
                                                RowView row);
// The same key of the values themselves, in column order.
std::optional<std::string> composite_key_of_values(std::span<const Value* const> values);
// One part of that key from a field as stored (`present` false when the
// record has no such field), for a field that passed the whole-record
// check: appended to `out` as composite_key_of_values appends the decoded
// value's part (nothing appended when `out` is null), and the value's kind
// noted in `kinds` as note_unique_value notes it. Null: nothing appended
// (the row has no key); Other: a serial type the caller must decode instead.
enum class StoredKeyPart : uint8_t { Added, Null, Other };
StoredKeyPart append_stored_key_part(std::string* out, UniqueKeyMap& kinds, bool present,
                                     int64_t serial, std::span<const uint8_t> body);
// The key of `parts` parts appended one by one, as the functions above
// give it: one part loses the length the append put before it.
void finish_composite_key(std::string& key, size_t parts);

// ---- Builds (leaf-chain scans of the table at `root`) ----
// `table_columns`: the table's columns in declared order.
Status ensure_id_index(IdIndex& index, vmn::store::Store& store, uint32_t root,
                       const std::vector<std::string>& table_columns);
// With `group`, the table's GROUP BY memo learns what each leaf the walk
// leaves marked holds of the groups of an indexed column; with `run`, a
// lookup's run that no longer holds is charted from the walk's leaves.
Status ensure_col_index(ColumnIndex& index, vmn::store::Store& store, uint32_t root,
                        const std::vector<std::string>& table_columns, GroupMemo* group = nullptr,
                        SoundRun* run = nullptr);
// Whether ensure_unique_keys(keys, ..., unique_columns) has nothing to do:
// the map is built for those columns and owes no walk.
inline bool unique_keys_current(const UniqueKeyMap& keys,
                                const std::vector<std::string>& unique_columns) {
  return keys.built && !keys.walk_due && keys.columns == unique_columns;
}
// Builds when unbuilt or built for another column list; with `walk_due`,
// reads the table as a build would and keeps the keys.
Status ensure_unique_keys(UniqueKeyMap& keys, vmn::store::Store& store, uint32_t root,
                          const std::vector<std::string>& table_columns,
                          const std::vector<std::string>& unique_columns);
// Builds for `index.column` when unbuilt.
Status ensure_ordered_index(OrderedIndex& index, vmn::store::Store& store, uint32_t root,
                            const std::vector<std::string>& table_columns);

// ---- Lookups (callers ensure first) ----
// The one row holding the id text; none when no row holds it or when
// several rows do (see id_index_repeated).
std::optional<int64_t> id_index_lookup(const IdIndex& index, std::string_view id);
// True when several rows were seen with this id: answer by scanning.
bool id_index_repeated(const IdIndex& index, std::string_view id);
// The rows of one entry, ascending; empty when none.
const RowList& col_index_lookup(const ColumnIndexMap& map, const std::string& column,
                                             const std::string& key_text);
std::optional<int64_t> unique_key_lookup(const UniqueKeyMap& keys, std::string_view key);
// Notes the kind of one key value in the map's holds_* flags.
void note_unique_value(UniqueKeyMap& keys, const Value& v);
// Whether the map alone answers which row holds the key of `row`'s values
// in `columns` as `=` does: false when a NaN or a text reading as a number
// meets a number on either side, and the caller scans.
bool unique_lookup_applies(const UniqueKeyMap& keys, const std::vector<std::string>& columns,
                           RowView row);

// ---- Upkeep, one record at a time ----
// The id value as stored: only a Text is entered.
void id_index_insert(IdIndex& index, const Value& id, int64_t row);
// Removes the mapping only when it names `row`.
void id_index_remove(IdIndex& index, const Value& id, int64_t row);
void id_index_reset(IdIndex& index);
void col_index_insert_row(ColumnIndex& index, RowView row, int64_t key);
void col_index_remove_row(ColumnIndex& index, RowView row, int64_t key);
// One column of a row whose value changed: the key texts, as
// index_key_text gives them, of the value it held and of the one it holds
// (none: no value, or one the index does not key).
struct ColumnChange {
  const std::string* column = nullptr;
  std::optional<std::string> gone_key, came_key;
};
// Moves row `key` between the entries of the changed columns (in the order
// of the index's columns), as col_index_remove_row of the old values and
// then col_index_insert_row of the new ones would.
void col_index_change_row(ColumnIndex& index, std::span<const ColumnChange> changes, int64_t key);
void ordered_index_insert(OrderedIndex& index, RowView row, int64_t key);
void ordered_index_remove(OrderedIndex& index, RowView row, int64_t key);
// The same, given the row's value of the ordered column.
void ordered_index_insert(OrderedIndex& index, const Value& value, int64_t key);
void ordered_index_remove(OrderedIndex& index, const Value& value, int64_t key);
void unique_key_insert(UniqueKeyMap& keys, RowView row, int64_t key);
// Removes the row's key only when it maps to `key`.
void unique_key_remove(UniqueKeyMap& keys, RowView row, int64_t key);

// ---- Upkeep over every record a statement was handed ----
// Null pointers and unbuilt records are skipped.
void enter_row(TableCaches caches, RowView row, int64_t key);
// The key texts of a new row that prefetch_row_entries works out to find
// their slots, kept for enter_new_row so that it does not make them again.
// Each is kept only where it is the text entering would make.
struct NewRowKeys {
  // The UNIQUE-key map's composite key, when unique_made.
  bool unique_made = false;
  std::optional<std::string> unique;
  // Per column of the column index, in its order, when columns_made (for
  // an index of up to kColumns columns; kept in place, as a statement's
  // allocation would cost what a text saves).
  static constexpr size_t kColumns = 8;
  bool columns_made = false;
  std::array<std::optional<std::string>, kColumns> columns;
};
// Asks for the hash-table slots and the ordered-index block that entering
// the new row `row` (the table's values in the order of `table`'s columns)
// will search, so that their cache misses overlap the record's write into
// the tree, ahead of enter_row. Changes no index; with `keys`, keeps the key
// texts it made there.
void prefetch_row_entries(TableCaches caches, const TableDef& table, std::span<const Value> row,
                          NewRowKeys* keys = nullptr);
// enter_row of the row whose values `row` holds in the order of `table`'s
// columns (NULL past its end), without a working row built of them, taking
// the key texts `keys` kept from prefetch_row_entries of the same row.
void enter_new_row(TableCaches caches, const TableDef& table, std::span<const Value> row, int64_t key,
                   const NewRowKeys& keys);
void remove_row(TableCaches caches, RowView row, int64_t key);
// The row at `key` changes from `before` to `after` (same row key).
void change_row(TableCaches caches, RowView before, RowView after, int64_t key);

}  // namespace vmn::engine::exec
