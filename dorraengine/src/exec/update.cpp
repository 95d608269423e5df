// UPDATE: the assignments bound once, evaluated per selected row against the
// row as it was; affinity and NOT NULL for every new row before the first
// write; the rewrites in the statement's own transaction or the caller's; the
// in-memory indexes kept in step after the writes succeeded.
#include <string>
#include <vector>

#include "try.hpp"
#include "vmn/engine/affinity.hpp"
#include "vmn/engine/bind.hpp"
#include "vmn/store/codec.hpp"
#include "vmn/engine/index.hpp"
#include "write_rows.hpp"

namespace vmn::engine::exec {

namespace {

const ColumnDef* column_named(const TableDef& table, std::string_view name) {
  for (const ColumnDef& c : table.columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

Result<WriteOutcome> execute_update(const UpdateStmt& stmt, Store& store, MetaCache& meta,
                                    const Catalog& catalog, const RootPageMap& table_roots,
                                    std::vector<Value> params, NamedParams named,
                                    bool in_transaction, TableCaches caches) {
  auto root = table_roots.find(stmt.table);
  if (root == table_roots.end()) return op_error("update: unknown table " + stmt.table);
  DE_LET(names, catalog.column_names(stmt.table));

  // Bound once; a column reference in an assignment reads the row being
  // updated, as it stood before the statement.
  BindContext ctx(std::move(params), std::move(named));
  std::vector<Expr> assigned;
  assigned.reserve(stmt.assignments.size());
  for (const Assignment& a : stmt.assignments) {
    DE_LET(bound, bind_parameters(ctx, a.value));
    assigned.push_back(std::move(*bound));
  }
  DE_LET(where, bind_optional(ctx, stmt.where_clause));
  DE_TRY(check_surplus(ctx));

  std::vector<KeyedRow> selected;
  DE_TRY(scan_selected_rows(store, root->second, *names, where->has_value() ? &**where : nullptr,
                            selected));
  if (selected.empty()) return WriteOutcome{std::nullopt, 0};

  const TableDef* table = catalog.find_table(stmt.table);
  if (table == nullptr) return op_error("catalog: unknown table " + stmt.table);
  std::vector<std::string> types;
  types.reserve(stmt.assignments.size());
  for (const Assignment& a : stmt.assignments) {
    const ColumnDef* c = column_named(*table, a.column);
    types.push_back(c != nullptr ? c->decl_type : std::string("TEXT"));
  }

  // Every new row is worked out and checked before anything is written, so a
  // NOT NULL failure leaves the table as it was.
  std::vector<RowMap> updated;
  std::vector<std::vector<Value>> records;
  updated.reserve(selected.size());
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
    DE_TRY(check_not_null(table->columns, stored, stmt.table));
    updated.push_back(row_of_values(*names, stored));
    records.push_back(std::move(stored));
  }

  DE_LET(guard, begin_autocommit(store, meta, in_transaction));
  DE_TRY(raise_generation_before_write(*guard, meta, store, stmt.table, caches));
  auto tree = store.tree(root->second);
  vmn::store::Bytes record;
  for (size_t i = 0; i < selected.size(); ++i) {
    record.clear();
    vmn::store::codec::encode_record(records[i], record);
    if (auto w = tree.insert(selected[i].key, record); !w) {
      abandon_autocommit(*guard);
      return storage_error(std::move(w).error());
    }
  }
  DE_TRY(end_autocommit(*guard));

  // An UPDATE may leave two rows with one UNIQUE key, which the map cannot
  // hold; its next user rebuilds it by a scan.
  if (caches.unique != nullptr) caches.unique->reset();
  TableCaches kept = caches;
  kept.unique = nullptr;
  for (size_t i = 0; i < selected.size(); ++i) {
    change_row(kept, selected[i].row, updated[i], selected[i].key);
  }
  return WriteOutcome{std::nullopt, static_cast<int64_t>(selected.size())};
}

}  // namespace vmn::engine::exec
