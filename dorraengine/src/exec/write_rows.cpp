#include "write_rows.hpp"

#include <bit>
#include <optional>
#include <utility>

#include "exec/scan.hpp"

#include "vmn/platform/try.hpp"
#include "vmn/engine/index/index.hpp"
#include "vmn/engine/catalog/meta.hpp"

namespace vmn::engine::exec {

std::unexpected<EngineError> storage_error(vmn::store::StorageError&& e) {
  return std::unexpected(EngineError::from_storage(std::move(e)));
}

namespace {

// Every row of the table through the store's full scan, decoded whole;
// take(key, values) for each for which `where` (when given) is True.
template <class Take>
Status scan_matching(Store& store, uint32_t root, const std::vector<std::string>& columns,
                     const Expr* where, Take&& take) {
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
  return stream_rows(store, root, columns, spec, [&](ScanRow& row) -> Result<bool> {
    auto values = row.take_values();
    if (!values) return std::unexpected(std::move(values).error());
    take(row.key(), std::move(*values));
    return true;
  });
}

}  // namespace

Status scan_selected_rows(Store& store, uint32_t root, const std::vector<std::string>& columns,
                          const Expr* where, std::vector<KeyedRow>& out) {
  const size_t before = out.size();
  auto scanned = scan_matching(store, root, columns, where, [&](int64_t key, std::vector<Value>&& values) {
    out.push_back(KeyedRow{key, row_of_values(columns, std::move(values))});
  });
  if (!scanned) out.resize(before);
  return scanned;
}

Status scan_selected_values(Store& store, uint32_t root, const std::vector<std::string>& columns,
                            const Expr* where, std::vector<StoredRow>& out) {
  const size_t before = out.size();
  auto scanned = scan_matching(store, root, columns, where, [&](int64_t key, std::vector<Value>&& values) {
    // A working row holds every column, Null past the record's end.
    values.resize(columns.size());
    out.push_back(StoredRow{key, std::move(values)});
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
    const std::function<vmn::store::StorageStatus(vmn::store::Tree&, size_t)>& write_one,
    vmn::store::RowTrail* trail) {
  VMN_LET(guard, begin_autocommit(store, meta, in_transaction));
  const bool trail_current = trail != nullptr && trail->root == root && root != kMetaRoot &&
                             store.pager().unchanged_since(trail->mark);
  VMN_TRY(raise_generation_before_write(*guard, meta, store, table, caches));
  if (trail_current) trail->mark = store.pager().write_mark();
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
  if (!index.map->empty()) index.retired = std::exchange(index.map, std::make_shared<OrderedIndexMap>());
  index.built = false;
}

// Whether two stored values (nullptr: absent) give the same index key text.
bool same_index_key(const Value* a, const Value* b) {
  const bool a_none = a == nullptr || a->is_null();
  const bool b_none = b == nullptr || b->is_null();
  if (a_none || b_none) return a_none && b_none;
  if (a->is_float() && b->is_float())
    return std::bit_cast<uint64_t>(a->as_float()) == std::bit_cast<uint64_t>(b->as_float());
  return *a == *b;
}

IndexedChange::IndexedChange(TableCaches caches, RowView before, RowView after)
    : caches_(caches), before_(before), after_(after) {
  find_changes([&](std::string_view c) { return before.find(c); },
               [&](std::string_view c) { return after.find(c); });
}

void IndexedChange::prefetch() const {
  if (ordered_moves_) {
    const OrderedIndex* ordered = caches_.ordered;
    ordered->map->prefetch(sort_key_of(ordered_gone_ != nullptr ? *ordered_gone_ : Value()));
    ordered->map->prefetch(sort_key_of(ordered_came_ != nullptr ? *ordered_came_ : Value()));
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
  if (before_) change_row(rest, *before_, *after_, key);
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
