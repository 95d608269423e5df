// Upkeep of the in-memory index records on writes, and their lookups.
//
// Row lists are RowLists: entering or removing one row costs the same on a
// list of a few rows as on one holding most of the table.
#include <algorithm>
#include <array>
#include <cmath>

#include "vmn/engine/index/index.hpp"
#include "vmn/platform/code_path.hpp"

namespace vmn::engine::exec {

namespace {

const RowList& no_rows() {
  static const RowList empty;
  return empty;
}

// Keeps the derived column sets attached across a private copy. A change
// enters every column's deferred keys at once (on two threads), where
// column by column they would go in one after another.
ColumnIndexMap& private_map(ColumnIndex& index) {
  const bool tagged = !index.vague_of.expired() && index.vague_of.lock() == index.map;
  ColumnIndexMap& m = index.make_private();
  if (tagged) index.vague_of = index.map;
  m.enter_deferred();
  return m;
}

// Enters `column`'s key `text` for row `key`, noting the column as holding
// vague or float keys while the index's derived sets are attached.
void add_column_key(ColumnIndex& index, ColumnIndexMap& m, bool tagged, const std::string& column,
                    const std::string& text, int64_t key) {
  if (tagged && key_text_is_vague(text)) index.vague_columns.insert(column);
  if (tagged && text.front() == 'f') index.float_columns.insert(column);
  m.add(column, text, key);
}

}  // namespace

const Value* RowView::find_value(std::string_view column) const {
  static const Value kNull;
  const std::vector<ColumnDef>& columns = table_->columns;
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == column) return i < values_.size() ? &values_[i] : &kNull;
  return nullptr;
}

const Value& RowView::get(std::string_view column) const {
  static const Value kNull;
  const Value* v = find(column);
  return v != nullptr ? *v : kNull;
}

const std::unordered_set<std::string>& vague_columns_of(ColumnIndex& index) {
  if (index.map && index.vague_of.lock() == index.map) return index.vague_columns;
  index.vague_columns.clear();
  index.float_columns.clear();
  if (index.map) {
    index.map->for_each_column([&](std::string_view column, const ColumnKeyTable& keys) {
      bool vague = false, floats = false;
      keys.for_each([&](std::string_view key, const RowList&) {
        if (key.empty()) return;
        if (key.front() == 'f') floats = true;
        if (!vague && key_text_is_vague(key)) vague = true;
      });
      if (vague) index.vague_columns.emplace(column);
      if (floats) index.float_columns.emplace(column);
    });
  }
  index.vague_of = index.map;
  return index.vague_columns;
}

std::optional<int64_t> id_index_lookup(const IdIndex& index, std::string_view id) {
  if (!index.map) return std::nullopt;
  if (id_index_repeated(index, id)) return std::nullopt;
  const auto* e = index.map->lookup(id);
  if (e == nullptr) return std::nullopt;
  return e->row;
}

bool id_index_repeated(const IdIndex& index, std::string_view id) {
  // Mostly empty: then not even hashed.
  return index.repeated && !index.repeated->empty() && index.repeated->contains(id);
}

const RowList& col_index_lookup(const ColumnIndexMap& map, const std::string& column,
                                             const std::string& key_text) {
  const RowList* rows = map.find(column, key_text);
  return rows == nullptr ? no_rows() : *rows;
}

std::optional<int64_t> unique_key_lookup(const UniqueKeyMap& keys, std::string_view key) {
  const auto* e = keys.map.lookup(key);
  if (e == nullptr) return std::nullopt;
  return e->row;
}

void id_index_insert(IdIndex& index, const Value& id, int64_t row) {
  if (!index.built || !id.is_text()) return;
  IdIndexMap& m = index.make_private();
  auto [it, fresh] = m.try_emplace(id.as_text(), row);
  if (!fresh && it->row != row) {
    index.repeated->insert(id.as_text());
    it->row = row;
  }
}

VMN_DELETE_PATH
void id_index_remove(IdIndex& index, const Value& id, int64_t row) {
  if (!index.built || !id.is_text()) return;
  const auto* e = index.map->lookup(id.as_text());
  if (e == nullptr || e->row != row) return;
  IdIndexMap& m = index.make_private();
  m.erase(m.find(id.as_text()));
}

void id_index_reset(IdIndex& index) { index.reset(); }

void col_index_insert_row(ColumnIndex& index, RowView row, int64_t key) {
  if (!index.built) return;
  ColumnIndexMap& m = private_map(index);
  const bool tagged = index.vague_of.lock() == index.map;
  for (const auto& c : index.columns) {
    const Value* v = row.find(c);
    if (v == nullptr) continue;
    auto text = index_key_text(*v);
    if (!text) continue;
    add_column_key(index, m, tagged, c, *text, key);
  }
}

VMN_DELETE_PATH
void col_index_remove_row(ColumnIndex& index, RowView row, int64_t key) {
  if (!index.built) return;
  ColumnIndexMap& m = private_map(index);
  for (const auto& c : index.columns) {
    const Value* v = row.find(c);
    if (v == nullptr) continue;
    auto text = index_key_text(*v);
    if (!text) continue;
    m.remove(c, *text, key);
  }
}

void col_index_change_row(ColumnIndex& index, std::span<const ColumnChange> changes, int64_t key) {
  if (!index.built || changes.empty()) return;
  ColumnIndexMap& m = private_map(index);
  for (const ColumnChange& c : changes) {
    if (c.gone_key) m.remove(*c.column, *c.gone_key, key);
  }
  const bool tagged = index.vague_of.lock() == index.map;
  for (const ColumnChange& c : changes) {
    const std::optional<std::string>& text = c.came_key;
    if (!text) continue;
    add_column_key(index, m, tagged, *c.column, *text, key);
  }
}

void ordered_index_insert(OrderedIndex& index, const Value& value, int64_t key) {
  if (!index.built) return;
  index.make_private()[sort_key_of(value)].insert(key);
}

VMN_DELETE_PATH
void ordered_index_remove(OrderedIndex& index, const Value& value, int64_t key) {
  if (!index.built) return;
  OrderedIndexMap& map = index.make_private();
  auto it = map.find(sort_key_of(value));
  if (it == map.end()) return;
  it->second.erase(key);
  if (it->second.empty()) map.erase(it);
}

void ordered_index_insert(OrderedIndex& index, RowView row, int64_t key) {
  if (!index.built) return;
  ordered_index_insert(index, row.get(index.column), key);
}

VMN_DELETE_PATH
void ordered_index_remove(OrderedIndex& index, RowView row, int64_t key) {
  if (!index.built) return;
  ordered_index_remove(index, row.get(index.column), key);
}

void unique_key_insert(UniqueKeyMap& keys, RowView row, int64_t key) {
  if (!keys.built) return;
  // A key already held stays with its row: rows are entered in ascending key
  // order, and the first row holding a key is the one a scan finds.
  auto text = composite_key_of_row(keys.columns, row);
  if (!text) return;
  for (const auto& c : keys.columns) note_unique_value(keys, row.get(c));
  keys.map.try_emplace(*text, key);
}

void note_unique_value(UniqueKeyMap& keys, const Value& v) {
  if (v.is_float() && std::isnan(v.as_float())) keys.holds_nan = true;
  if (v.is_int() || v.is_float()) keys.holds_number = true;
  if (v.is_text() && text_reads_as_number(v.as_text())) keys.holds_numeric_text = true;
}

bool unique_lookup_applies(const UniqueKeyMap& keys, const std::vector<std::string>& columns,
                           RowView row) {
  for (const auto& c : columns) {
    const Value& v = row.get(c);
    if (v.is_float() && std::isnan(v.as_float())) return false;
    if ((v.is_int() || v.is_float()) && (keys.holds_nan || keys.holds_numeric_text)) return false;
    if (v.is_text() && keys.holds_number && text_reads_as_number(v.as_text())) return false;
  }
  return true;
}

void unique_key_remove(UniqueKeyMap& keys, RowView row, int64_t key) {
  if (!keys.built) return;
  auto text = composite_key_of_row(keys.columns, row);
  if (!text) return;
  auto it = keys.map.find(*text);
  if (it != keys.map.end() && it->row == key) keys.map.erase(it);
}

void enter_row(TableCaches caches, RowView row, int64_t key) {
  if (caches.id != nullptr) id_index_insert(*caches.id, row.get("id"), key);
  if (caches.unique != nullptr) unique_key_insert(*caches.unique, row, key);
  if (caches.columns != nullptr) col_index_insert_row(*caches.columns, row, key);
  if (caches.ordered != nullptr) ordered_index_insert(*caches.ordered, row, key);
}

void prefetch_row_entries(TableCaches caches, const TableDef& table, std::span<const Value> row,
                          NewRowKeys* keys) {
  auto value_of = [&](std::string_view column) -> const Value* {
    for (size_t i = 0; i < table.columns.size() && i < row.size(); ++i)
      if (table.columns[i].name == column) return &row[i];
    return nullptr;
  };
  // A column past the end of a short row is NULL to the entry but absent
  // here: the texts of such a row are made again when it is entered.
  if (keys != nullptr && row.size() < table.columns.size()) keys = nullptr;
  if (caches.id != nullptr && caches.id->built && caches.id->map) {
    const Value* v = value_of("id");
    if (v != nullptr && v->is_text()) caches.id->map->prefetch(caches.id->map->hash_of(v->as_text()));
  }
  if (caches.unique != nullptr && caches.unique->built && caches.unique->columns.size() <= 4) {
    std::array<const Value*, 4> parts{};
    bool whole = !caches.unique->columns.empty();
    for (size_t i = 0; whole && i < caches.unique->columns.size(); ++i)
      whole = (parts[i] = value_of(caches.unique->columns[i])) != nullptr;
    if (whole) {
      auto text = composite_key_of_values(std::span(parts.data(), caches.unique->columns.size()));
      if (text) caches.unique->map.prefetch(caches.unique->map.hash_of(*text));
      if (keys != nullptr) {
        keys->unique = std::move(text);
        keys->unique_made = true;
      }
    }
  }
  if (caches.columns != nullptr && caches.columns->built && caches.columns->map) {
    caches.columns->map->enter_deferred();
    const std::vector<std::string>& columns = caches.columns->columns;
    NewRowKeys* kept = columns.size() <= NewRowKeys::kColumns ? keys : nullptr;
    for (size_t i = 0; i < columns.size(); ++i) {
      const Value* v = value_of(columns[i]);
      std::optional<std::string> text;
      if (v != nullptr) text = index_key_text(*v);
      const ColumnKeyTable* table_keys = caches.columns->map->table_of(columns[i]);
      if (table_keys != nullptr && text) table_keys->prefetch(table_keys->hash_of(*text));
      if (kept != nullptr) kept->columns[i] = std::move(text);
    }
    if (kept != nullptr) kept->columns_made = true;
  }
  if (caches.ordered != nullptr && caches.ordered->built) {
    if (const Value* v = value_of(caches.ordered->column)) caches.ordered->map->prefetch(sort_key_of(*v));
  }
}

void enter_new_row(TableCaches caches, const TableDef& table, std::span<const Value> row, int64_t key,
                   const NewRowKeys& keys) {
  static const Value kNull = Value::null();
  // As the working row would hold it: every column of the table, NULL past
  // the end of `row`; none for a name that is not a column.
  auto value_of = [&](std::string_view column) -> const Value* {
    for (size_t i = 0; i < table.columns.size(); ++i)
      if (table.columns[i].name == column) return i < row.size() ? &row[i] : &kNull;
    return nullptr;
  };
  if (caches.id != nullptr) {
    const Value* v = value_of("id");
    id_index_insert(*caches.id, v != nullptr ? *v : kNull, key);
  }
  if (caches.unique != nullptr && caches.unique->built) {
    UniqueKeyMap& u = *caches.unique;
    std::optional<std::string> made;
    if (!keys.unique_made) {
      std::vector<const Value*> parts;
      parts.reserve(u.columns.size());
      bool whole = true;
      for (const auto& c : u.columns) {
        parts.push_back(value_of(c));
        whole = whole && parts.back() != nullptr;
      }
      if (whole) made = composite_key_of_values(parts);
    }
    const std::optional<std::string>& text = keys.unique_made ? keys.unique : made;
    if (text) {
      // A key already held stays with its row, as in unique_key_insert.
      for (const auto& c : u.columns) note_unique_value(u, *value_of(c));
      u.map.try_emplace(*text, key);
    }
  }
  if (caches.columns != nullptr && caches.columns->built) {
    ColumnIndex& index = *caches.columns;
    ColumnIndexMap& m = private_map(index);
    const bool tagged = index.vague_of.lock() == index.map;
    for (size_t i = 0; i < index.columns.size(); ++i) {
      const std::string& c = index.columns[i];
      std::optional<std::string> made;
      if (!keys.columns_made) {
        const Value* v = value_of(c);
        if (v == nullptr) continue;
        made = index_key_text(*v);
      }
      const std::optional<std::string>& text = keys.columns_made ? keys.columns[i] : made;
      if (!text) continue;
      add_column_key(index, m, tagged, c, *text, key);
    }
  }
  if (caches.ordered != nullptr && caches.ordered->built) {
    const Value* v = value_of(caches.ordered->column);
    ordered_index_insert(*caches.ordered, v != nullptr ? *v : kNull, key);
  }
}

VMN_DELETE_PATH
void remove_row(TableCaches caches, RowView row, int64_t key) {
  if (caches.id != nullptr) id_index_remove(*caches.id, row.get("id"), key);
  if (caches.unique != nullptr) unique_key_remove(*caches.unique, row, key);
  if (caches.columns != nullptr) col_index_remove_row(*caches.columns, row, key);
  if (caches.ordered != nullptr) ordered_index_remove(*caches.ordered, row, key);
}

namespace {

// Whether the id index already names row `key` for the id that both `before`
// and `after` hold: taking the entry out and entering it again would leave
// the map as it is, at the price of two lookups, a node freed and one made
// (and a private copy of a shared map).
bool id_entry_stays(const IdIndex& index, RowView before, RowView after, int64_t key) {
  if (!index.built || !index.map) return false;
  const Value* a = before.find("id");
  const Value* b = after.find("id");
  if (a == nullptr || b == nullptr || !a->is_text() || !b->is_text() ||
      a->as_text() != b->as_text())
    return false;
  const auto* e = index.map->lookup(a->as_text());
  return e != nullptr && e->row == key;
}

// The same for the UNIQUE-key map; the values of `after` are still noted,
// as entering the row would.
bool unique_entry_stays(UniqueKeyMap& keys, RowView before, RowView after, int64_t key) {
  if (!keys.built) return false;
  auto a = composite_key_of_row(keys.columns, before);
  if (!a) return false;
  auto b = composite_key_of_row(keys.columns, after);
  if (!b || *a != *b || unique_key_lookup(keys, *a) != key) return false;
  for (const auto& c : keys.columns) note_unique_value(keys, after.get(c));
  return true;
}

}  // namespace

void change_row(TableCaches caches, RowView before, RowView after, int64_t key) {
  if (caches.id != nullptr && id_entry_stays(*caches.id, before, after, key)) caches.id = nullptr;
  if (caches.unique != nullptr && unique_entry_stays(*caches.unique, before, after, key))
    caches.unique = nullptr;
  remove_row(caches, before, key);
  enter_row(caches, after, key);
}

}  // namespace vmn::engine::exec
