// UPDATE: the rows by the id index for `WHERE id = 'text'`, else by a full
// scan; the assignments bound once, evaluated per selected row against the
// row as it was; affinity and NOT NULL for every new row before the first
// write; the rewrites in the statement's own transaction or the caller's; the
// in-memory indexes kept in step after the writes succeeded.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "exec/scan_record.hpp"
#include "vmn/platform/try.hpp"
#include "vmn/engine/catalog/affinity.hpp"
#include "vmn/engine/bind.hpp"
#include "vmn/store/codec.hpp"
#include "vmn/engine/index.hpp"
#include "exec/select.hpp"
#include "insert_rows.hpp"
#include "write_rows.hpp"

namespace vmn::engine::exec {

namespace {

bool assigns_id(const UpdateStmt& stmt) {
  for (const Assignment& a : stmt.assignments) {
    if (a.column.size() == 2 && (a.column[0] | 0x20) == 'i' && (a.column[1] | 0x20) == 'd')
      return true;
  }
  return false;
}

bool assigns_any(const UpdateStmt& stmt, const std::vector<std::string>& columns) {
  for (const Assignment& a : stmt.assignments) {
    for (const std::string& c : columns) {
      if (a.column == c) return true;
    }
  }
  return false;
}

// The row `WHERE id = 'text'` names, through the id index: none when the
// index cannot answer (no index, no such WHERE, id not declared TEXT, an id
// on several rows, or an entry naming a row gone or changed), so the caller
// scans; an empty list when no row holds the id.
Result<std::optional<std::vector<KeyedRow>>> rows_by_id_index(
    Store& store, uint32_t root, const std::vector<std::string>& names, const Catalog& catalog,
    const std::string& table, const Expr* where, IdIndex* index) {
  using Found = std::optional<std::vector<KeyedRow>>;
  if (where == nullptr || index == nullptr) return Found();
  auto id = id_equality(*where);
  if (!id || !id_declared_text(catalog, table)) return Found();
  VMN_TRY(ensure_id_index(*index, store, root, names));
  if (id_index_repeated(*index, *id)) return Found();
  auto key = id_index_lookup(*index, *id);
  if (!key) return Found(std::vector<KeyedRow>());
  auto bytes = store.tree(root).get(*key);
  if (!bytes) return storage_error(std::move(bytes).error());
  if (!*bytes) return Found();
  VMN_LET(row, decode_row(**bytes, names));
  const Value* held = eval::row_lookup(*row, "id");
  if (held == nullptr || !held->is_text() || held->as_text() != *id) return Found();
  std::vector<KeyedRow> rows;
  if (row_matches(*where, *row) == Truth::True) rows.push_back(KeyedRow{*key, std::move(*row)});
  return Found(std::move(rows));
}

}  // namespace

Result<WriteOutcome> execute_update(const UpdateStmt& stmt, Store& store, MetaCache& meta,
                                    const Catalog& catalog, const RootPageMap& table_roots,
                                    std::vector<Value> params, NamedParams named,
                                    bool in_transaction, TableCaches caches) {
  auto root = table_roots.find(stmt.table);
  if (root == table_roots.end()) return op_error("update: unknown table " + stmt.table);
  VMN_LET(names, catalog.column_names(stmt.table));

  // Bound once; a column reference in an assignment reads the row being
  // updated, as it stood before the statement.
  BindContext ctx(std::move(params), std::move(named));
  std::vector<Expr> assigned;
  assigned.reserve(stmt.assignments.size());
  for (const Assignment& a : stmt.assignments) {
    VMN_LET(bound, bind_parameters(ctx, a.value));
    assigned.push_back(std::move(*bound));
  }
  VMN_LET(where, bind_optional(ctx, stmt.where_clause));
  VMN_TRY(check_surplus(ctx));

  const Expr* w = where->has_value() ? &**where : nullptr;
  VMN_LET(by_id, rows_by_id_index(store, root->second, *names, catalog, stmt.table, w, caches.id));
  const bool by_scan = !*by_id;
  std::vector<KeyedRow> selected;
  if (by_scan) {
    VMN_TRY(scan_selected_rows(store, root->second, *names, w, selected));
  } else {
    selected = std::move(**by_id);
  }
  if (selected.empty()) return WriteOutcome{std::nullopt, 0};

  const TableDef* table = catalog.find_table(stmt.table);
  if (table == nullptr) return op_error("catalog: unknown table " + stmt.table);
  std::vector<std::string_view> types;
  types.reserve(stmt.assignments.size());
  for (const Assignment& a : stmt.assignments) types.push_back(assigned_type(*table, a.column));

  // Only a changed indexed column moves a row between entries; leaving the
  // map alone otherwise also spares copying a map shared with readers.
  TableCaches kept;
  if (caches.columns != nullptr && caches.columns->built &&
      assigns_any(stmt, caches.columns->columns))
    kept.columns = caches.columns;
  // The ordered index follows the rows whose ordered value this statement
  // assigns; every other row stays where it is. A column the table lacks is
  // never stored, so its (empty) index has nothing to follow.
  if (caches.ordered != nullptr && caches.ordered->built &&
      assigns_any(stmt, {caches.ordered->column}) &&
      std::ranges::find(*names, caches.ordered->column) != names->end())
    kept.ordered = caches.ordered;

  // Every new row is worked out and checked before anything is written, so a
  // NOT NULL failure leaves the table as it was. The new rows are kept as
  // working rows only for the column index, which reads the table's columns
  // alone: there they hold the values that are stored.
  std::vector<RowMap> updated;
  std::vector<std::vector<Value>> records;
  // Whether every row keeps its UNIQUE key (or keeps having none).
  const UniqueKeyMap* keys = caches.unique != nullptr && caches.unique->built ? caches.unique : nullptr;
  bool keys_kept = keys != nullptr;
  // A key is made of its columns' values alone: a statement that assigns
  // none of them keeps every row's key, with nothing to compare.
  const bool keys_assigned = keys_kept && assigns_any(stmt, keys->columns);
  const bool keep_rows = kept.columns != nullptr || kept.ordered != nullptr;
  if (keep_rows) updated.reserve(selected.size());
  records.reserve(selected.size());
  for (const KeyedRow& old : selected) {
    std::vector<Value> values;
    values.reserve(assigned.size());
    for (const Expr& e : assigned) values.push_back(eval::evaluate(e, old.row).into_value());
    RowMap row = old.row;
    for (size_t i = 0; i < assigned.size(); ++i) {
      eval::row_set(row, std::string_view(stmt.assignments[i].column),
                    catalog::apply_affinity(std::move(values[i]), types[i]));
    }
    std::vector<Value> stored = values_of_row(table->columns, row);
    VMN_TRY(check_not_null(table->columns, stored, stmt.table));
    if (keys_kept && keys_assigned &&
        composite_key_of_row(keys->columns, old.row) != composite_key_of_row(keys->columns, row))
      keys_kept = false;
    if (keep_rows) updated.push_back(std::move(row));
    records.push_back(std::move(stored));
  }

  // A statement of a row or two (by id, as a rule) finds the index entries
  // it moves while its record is written: each is a miss in a large map.
  // What each row moves is found once, for the prefetch and the change.
  std::optional<IndexedChange> moves[4];
  const bool planned = keep_rows && selected.size() <= std::size(moves);
  if (planned) {
    for (size_t i = 0; i < selected.size(); ++i) {
      moves[i].emplace(kept, selected[i].row, updated[i]);
      moves[i]->prefetch();
    }
  }
  vmn::store::Bytes record;
  VMN_TRY(write_rows_in_statement(store, meta, root->second, stmt.table, in_transaction, caches,
                                 selected.size(), [&](vmn::store::Tree& tree, size_t i) {
                                   record.clear();
                                   vmn::store::codec::encode_record(records[i], record);
                                   return tree.insert(selected[i].key, record, record_vouched(record));
                                 }));

  // An UPDATE may leave two rows with one UNIQUE key, which the map cannot
  // hold; its next user rebuilds it by a scan. When every row kept its key,
  // that build would enter the keys the map holds: the next user makes the
  // same scan, and keeps them.
  if (caches.unique != nullptr) {
    if (keys_kept) {
      caches.unique->walk_due = true;
    } else {
      caches.unique->reset();
    }
  }
  // The id index is dropped after a scan-selected UPDATE or one assigning
  // the id; a row found through it keeps its id, so the index stays true.
  if (caches.id != nullptr && (by_scan || assigns_id(stmt))) id_index_reset(*caches.id);
  if (keep_rows) {
    for (size_t i = 0; i < selected.size(); ++i) {
      if (planned) {
        moves[i]->apply(selected[i].key);
      } else {
        change_indexed_row(kept, selected[i].row, updated[i], selected[i].key);
      }
    }
  }
  return WriteOutcome{std::nullopt, static_cast<int64_t>(selected.size())};
}

}  // namespace vmn::engine::exec
