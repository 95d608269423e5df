#include "write_rows.hpp"

#include <bit>
#include <optional>
#include <utility>

#include "exec/scan.hpp"

#include "vmn/platform/try.hpp"
#include "vmn/engine/index.hpp"
#include "vmn/engine/catalog/meta.hpp"

namespace vmn::engine::exec {

std::unexpected<EngineError> storage_error(vmn::store::StorageError&& e) {
  return std::unexpected(EngineError::from_storage(std::move(e)));
}

Status scan_selected_rows(Store& store, uint32_t root, const std::vector<std::string>& columns,
                          const Expr* where, std::vector<KeyedRow>& out) {
  // Every field of every row is checked (a damaged record fails the
  // statement whatever its WHERE says), but only WHERE's columns are built,
  // and a row's other columns only when it matches. The working row holds
  // the table's columns alone: "_rowkey" is no name of it.
  ScanSpec spec;
  spec.full = true;
  spec.first.assign(columns.size(), false);
  spec.rest.assign(columns.size(), true);
  spec.where = where;
  spec.rowkey = false;
  const size_t before = out.size();
  auto scanned = stream_rows(store, root, columns, spec, [&](ScanRow& row) -> Result<bool> {
    auto values = row.take_values();
    if (!values) return std::unexpected(std::move(values).error());
    out.push_back(KeyedRow{row.key(), row_of_values(columns, std::move(*values))});
    return true;
  });
  if (!scanned) out.resize(before);
  return scanned;
}

// `columns` are a table's, which the catalog keeps distinct, so each is
// added without a search of those before it: every statement that writes
// builds a row or two this way, and the searches were most of the cost.
RowMap row_of_values(const std::vector<std::string>& columns, const std::vector<Value>& values) {
  RowMap row;
  row.reserve(columns.size());
  for (size_t j = 0; j < columns.size(); ++j) {
    row.add_new(std::string_view(columns[j]), j < values.size() ? values[j] : Value());
  }
  return row;
}

RowMap row_of_values(const std::vector<std::string>& columns, std::vector<Value>&& values) {
  RowMap row;
  row.reserve(columns.size());
  for (size_t j = 0; j < columns.size(); ++j) {
    row.add_new(std::string_view(columns[j]), j < values.size() ? std::move(values[j]) : Value());
  }
  return row;
}

std::vector<Value> values_of_row(const std::vector<ColumnDef>& columns, const RowMap& row) {
  std::vector<Value> out;
  out.reserve(columns.size());
  // A row made from a stored record holds the table's columns in declared
  // order, and an assignment keeps a column where it is: each column is
  // looked for where it would lie first (a row names a column once), and
  // searched for by name only when another name lies there.
  const std::vector<RowMap::Entry>& entries = row.entries();
  for (size_t j = 0; j < columns.size(); ++j) {
    const ColumnDef& c = columns[j];
    if (j < entries.size() && entries[j].first == c.name) {
      out.push_back(entries[j].second);
    } else {
      out.push_back(eval::row_get(row, c.name));
    }
  }
  return out;
}

Status raise_generation_before_write(AutocommitGuard& guard, MetaCache& meta, Store& store,
                                     const std::string& table, TableCaches caches) {
  if (caches.columns == nullptr) return {};
  if (auto g = meta::bump_colgen(meta, store, table); !g) {
    abandon_autocommit(guard);
    return std::unexpected(std::move(g).error());
  }
  return {};
}

Status write_rows_in_statement(
    Store& store, MetaCache& meta, uint32_t root, const std::string& table, bool in_transaction,
    TableCaches caches, size_t count,
    const std::function<vmn::store::StorageStatus(vmn::store::Tree&, size_t)>& write_one) {
  VMN_LET(guard, begin_autocommit(store, meta, in_transaction));
  VMN_TRY(raise_generation_before_write(*guard, meta, store, table, caches));
  auto tree = store.tree(root);
  for (size_t i = 0; i < count; ++i) {
    if (auto w = write_one(tree, i); !w) {
      abandon_autocommit(*guard);
      return storage_error(std::move(w).error());
    }
  }
  return end_autocommit(*guard);
}

void unbuild_ordered(OrderedIndex& index) {
  if (!index.map.empty()) index.retired = std::exchange(index.map, OrderedIndexMap{});
  index.built = false;
}

namespace {

// Whether two stored values (nullptr: absent) give the same index key text.
// Floats go by their bits, as their key texts do (0.0 and -0.0 differ).
bool same_key(const Value* a, const Value* b) {
  const bool a_none = a == nullptr || a->is_null();
  const bool b_none = b == nullptr || b->is_null();
  if (a_none || b_none) return a_none && b_none;
  if (a->is_float() && b->is_float())
    return std::bit_cast<uint64_t>(a->as_float()) == std::bit_cast<uint64_t>(b->as_float());
  return *a == *b;
}

}  // namespace

IndexedChange::IndexedChange(TableCaches caches, RowView before, RowView after)
    : caches_(caches), before_(before), after_(after) {
  if (const OrderedIndex* ordered = caches.ordered; ordered != nullptr && ordered->built) {
    ordered_gone_ = before.find(ordered->column);
    ordered_came_ = after.find(ordered->column);
    ordered_moves_ = !same_key(ordered_gone_, ordered_came_);
  }
  const ColumnIndex* index = caches.columns;
  if (index == nullptr || !index->built) return;
  if (index->columns.size() > kFew) many_.resize(index->columns.size());
  ColumnChange* changes = many_.empty() ? few_ : many_.data();
  for (const std::string& c : index->columns) {
    const Value* a = before.find(c);
    const Value* b = after.find(c);
    if (same_key(a, b)) continue;
    ColumnChange& change = changes[count_++];
    change.column = &c;
    if (a != nullptr) change.gone_key = index_key_text(*a);
    if (b != nullptr) change.came_key = index_key_text(*b);
  }
}

void IndexedChange::prefetch() const {
  if (ordered_moves_) {
    const OrderedIndex* ordered = caches_.ordered;
    ordered->map.prefetch(sort_key_of(ordered_gone_ != nullptr ? *ordered_gone_ : Value()));
    ordered->map.prefetch(sort_key_of(ordered_came_ != nullptr ? *ordered_came_ : Value()));
  }
  const ColumnIndex* index = caches_.columns;
  if (count_ == 0 || !index->map) return;
  // A change enters every column's keys still deferred: on two threads
  // at once here, where column by column they would go in one by one.
  index->map->enter_deferred();
  for (const ColumnChange& c : columns()) {
    const ColumnKeyTable* keys = index->map->table_of(*c.column);
    if (keys == nullptr) continue;
    for (const std::optional<std::string>* text : {&c.gone_key, &c.came_key}) {
      if (*text) keys->prefetch(keys->hash_of(**text));
    }
  }
}

void IndexedChange::apply(int64_t key) const {
  TableCaches rest = caches_;
  ColumnIndex* index = std::exchange(rest.columns, nullptr);
  if (OrderedIndex* ordered = std::exchange(rest.ordered, nullptr); ordered_moves_) {
    ordered_index_remove(*ordered, ordered_gone_ != nullptr ? *ordered_gone_ : Value(), key);
    ordered_index_insert(*ordered, ordered_came_ != nullptr ? *ordered_came_ : Value(), key);
  }
  change_row(rest, before_, after_, key);
  if (index == nullptr || !index->built) return;
  col_index_change_row(*index, columns(), key);
}

void prefetch_indexed_change(TableCaches caches, RowView before, RowView after) {
  IndexedChange(caches, before, after).prefetch();
}

void change_indexed_row(TableCaches caches, RowView before, RowView after, int64_t key) {
  IndexedChange(caches, before, after).apply(key);
}

}  // namespace vmn::engine::exec
