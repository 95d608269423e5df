// UPDATE: the rows by the id index for `WHERE id = 'text'`, else by a full
// scan; the assignments bound once, evaluated per selected row against the
// row as it was; affinity and NOT NULL for every new row before the first
// write; the rewrites in the statement's own transaction or the caller's; the
// in-memory indexes kept in step after the writes succeeded.
#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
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

bool assigns_any(const UpdateStmt& stmt, std::span<const std::string> columns) {
  for (const Assignment& a : stmt.assignments) {
    for (const std::string& c : columns) {
      if (a.column == c) return true;
    }
  }
  return false;
}

// The row `WHERE id = 'text'` names, through the id index: none when the
// index cannot answer (no index, id not declared TEXT, an id on several
// rows, or an entry naming a row gone or changed), so the caller scans; an
// empty list when no row holds the id. A row holding the very text is one
// for which that WHERE is True.
Result<std::optional<std::vector<StoredRow>>> rows_by_id_index(Store& store, uint32_t root,
                                                               const TableDef& table,
                                                               std::string_view id,
                                                               IdIndex* index,
                                                               vmn::store::RowTrail& trail) {
  using Found = std::optional<std::vector<StoredRow>>;
  if (index == nullptr || !id_declared_text(table)) return Found();
  if (!index->built) VMN_TRY(ensure_id_index(*index, store, root, column_names_of(table)));
  if (id_index_repeated(*index, id)) return Found();
  auto key = id_index_lookup(*index, id);
  if (!key) return Found(std::vector<StoredRow>());
  auto tree = store.tree(root);
  VMN_LET(found, kept_found_fetch(table.columns.size())(tree, *key, trail));
  if (!*found) return Found();
  const Value* held = nullptr;
  for (size_t j = 0; j < table.columns.size() && held == nullptr; ++j) {
    if (table.columns[j].name == "id") held = &(*found)->values[j];
  }
  if (held == nullptr || !held->is_text() || held->as_text() != id) return Found();
  std::vector<StoredRow> rows;
  rows.push_back(StoredRow{*key, std::move((*found)->values)});
  return Found(std::move(rows));
}

}  // namespace

Result<WriteOutcome> execute_update(const UpdateStmt& stmt, Store& store, MetaCache& meta,
                                    const Catalog& catalog, const RootPageMap& table_roots,
                                    std::vector<Value> params, NamedParams named,
                                    bool in_transaction, TableCaches caches) {
  auto root = table_roots.find(stmt.table);
  if (root == table_roots.end()) return op_error("update: unknown table " + stmt.table);
  const TableDef* table = catalog.find_table(stmt.table);
  if (table == nullptr) return op_error("catalog: unknown table " + stmt.table);
  const std::vector<ColumnDef>& columns = table->columns;
  // The names only a scan, a build or an assignment reading columns needs.
  std::vector<std::string> names;
  auto names_made = [&]() -> const std::vector<std::string>& {
    if (names.size() != columns.size()) names = column_names_of(*table);
    return names;
  };

  // Bound once; a column reference in an assignment reads the row being
  // updated, as it stood before the statement.
  BindContext ctx(std::move(params), std::move(named));
  std::vector<Expr> assigned;
  assigned.reserve(stmt.assignments.size());
  for (const Assignment& a : stmt.assignments) {
    VMN_LET(bound, bind_parameters(ctx, a.value));
    assigned.push_back(std::move(*bound));
  }
  // `id = ?` is read where it stands: the bound copy of the WHERE is made
  // only when the id index cannot answer and a scan is to test it.
  const size_t where_params = ctx.next_positional;
  const std::string* probe = nullptr;
  std::optional<Expr> where;
  if (stmt.where_clause) probe = take_id_probe(ctx, *stmt.where_clause);
  if (probe == nullptr) {
    VMN_LET(bound, bind_optional(ctx, stmt.where_clause));
    where = std::move(*bound);
  }
  VMN_TRY(check_surplus(ctx));

  std::optional<std::string> id;
  if (probe == nullptr && where) id = id_equality(*where);
  std::optional<std::vector<StoredRow>> by_id;
  // Where the row by id lies, for its write to land without a second
  // descent.
  vmn::store::RowTrail trail;
  if (probe != nullptr || id) {
    VMN_LET(found, rows_by_id_index(store, root->second, *table, probe != nullptr ? *probe : *id,
                                    caches.id, trail));
    by_id = std::move(*found);
  }
  const bool by_scan = !by_id;
  std::vector<StoredRow> selected;
  if (by_scan) {
    if (probe != nullptr) {
      ctx.next_positional = where_params;
      VMN_LET(bound, bind_optional(ctx, stmt.where_clause));
      where = std::move(*bound);
    }
    VMN_TRY(scan_selected_values(store, root->second, names_made(), where ? &*where : nullptr,
                             selected));
  } else {
    selected = std::move(*by_id);
  }
  if (selected.empty()) return WriteOutcome{std::nullopt, 0};

  // Where each assignment goes (none: a name the table does not declare,
  // which a working row would hold but no record stores), and the type its
  // value converts to.
  constexpr size_t kNowhere = static_cast<size_t>(-1);
  std::vector<size_t> targets;
  std::vector<std::string_view> types;
  targets.reserve(stmt.assignments.size());
  types.reserve(stmt.assignments.size());
  bool assigns_elsewhere = false;
  for (const Assignment& a : stmt.assignments) {
    size_t at = kNowhere;
    for (size_t j = 0; j < columns.size() && at == kNowhere; ++j) {
      if (columns[j].name == a.column) at = j;
    }
    targets.push_back(at);
    types.push_back(assigned_type(*table, a.column));
    assigns_elsewhere = assigns_elsewhere || at == kNowhere;
  }
  bool reads_columns = false;
  for (const Expr& e : assigned) reads_columns = reads_columns || e.as<LiteralExpr>() == nullptr;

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
      assigns_any(stmt, std::span<const std::string>(&caches.ordered->column, 1)) &&
      std::ranges::any_of(columns, [&](const ColumnDef& c) { return c.name == caches.ordered->column; }))
    kept.ordered = caches.ordered;

  // Every new row is worked out and checked before anything is written, so a
  // NOT NULL failure leaves the table as it was. A row's values by column
  // name, old and new, are those a working row of it would hold: the
  // table's columns, and after the change any name assigned (the last
  // assignment of a name wins).
  std::vector<std::vector<Value>> records;
  // Per row, the value of each assignment to a name the table lacks.
  std::vector<std::vector<Value>> elsewhere;
  auto old_value = [&](size_t i, std::string_view column) -> const Value* {
    return RowView(*table, selected[i].values).find(column);
  };
  auto new_value = [&](size_t i, std::string_view column) -> const Value* {
    if (const Value* v = RowView(*table, records[i]).find(column)) return v;
    if (!assigns_elsewhere) return nullptr;
    for (size_t a = stmt.assignments.size(); a-- > 0;) {
      if (targets[a] == kNowhere && stmt.assignments[a].column == column) return &elsewhere[i][a];
    }
    return nullptr;
  };
  // Whether every row keeps its UNIQUE key (or keeps having none).
  const UniqueKeyMap* keys = caches.unique != nullptr && caches.unique->built ? caches.unique : nullptr;
  bool keys_kept = keys != nullptr;
  // A key is made of its columns' values alone: a statement that assigns
  // none of them keeps every row's key, with nothing to compare.
  const bool keys_assigned = keys_kept && assigns_any(stmt, keys->columns);
  auto key_of = [&](auto&& value_of) -> std::optional<std::string> {
    std::vector<const Value*> parts;
    parts.reserve(keys->columns.size());
    for (const std::string& c : keys->columns) {
      const Value* v = value_of(c);
      if (v == nullptr) return std::nullopt;
      parts.push_back(v);
    }
    return composite_key_of_values(parts);
  };
  const bool keep_rows = kept.columns != nullptr || kept.ordered != nullptr;
  records.resize(selected.size());
  if (assigns_elsewhere) elsewhere.resize(selected.size());
  std::vector<Value> values(assigned.size());
  for (size_t i = 0; i < selected.size(); ++i) {
    const std::vector<Value>& old = selected[i].values;
    std::optional<RowMap> working;
    if (reads_columns) working.emplace(row_of_values(names_made(), old));
    for (size_t a = 0; a < assigned.size(); ++a) {
      const auto* lit = assigned[a].as<LiteralExpr>();
      values[a] = catalog::apply_affinity(
          lit != nullptr ? lit->value : eval::evaluate(assigned[a], *working).into_value(),
          types[a]);
    }
    std::vector<Value>& stored = records[i];
    stored = old;
    for (size_t a = 0; a < assigned.size(); ++a) {
      if (targets[a] != kNowhere) stored[targets[a]] = values[a];
    }
    if (assigns_elsewhere) elsewhere[i] = values;
    VMN_TRY(check_not_null(columns, stored, stmt.table));
    if (keys_kept && keys_assigned &&
        key_of([&](std::string_view c) { return old_value(i, c); }) !=
            key_of([&](std::string_view c) { return new_value(i, c); }))
      keys_kept = false;
  }

  // A statement of a row or two (by id, as a rule) finds the index entries
  // it moves while its record is written: each is a miss in a large map.
  // What each row moves is found once, for the prefetch and the change.
  auto change_of = [&](size_t i, std::optional<IndexedChange>& into) {
    into.emplace(kept, [&, i](std::string_view c) { return old_value(i, c); },
                 [&, i](std::string_view c) { return new_value(i, c); });
  };
  std::optional<IndexedChange> moves[4];
  const bool planned = keep_rows && selected.size() <= std::size(moves);
  if (planned) {
    for (size_t i = 0; i < selected.size(); ++i) {
      change_of(i, moves[i]);
      moves[i]->prefetch();
    }
  }
  // The writer holds one reference, so that the function object keeps it in
  // its own room instead of an allocation per statement.
  struct Writes {
    const std::vector<std::vector<Value>>& records;
    const std::vector<StoredRow>& selected;
    vmn::store::RowTrail* trail;
    vmn::store::Bytes record;
  } writes{records, selected, by_scan ? nullptr : &trail, {}};
  VMN_TRY(write_rows_in_statement(store, meta, root->second, stmt.table, in_transaction, caches,
                                 selected.size(), [&writes](vmn::store::Tree& tree, size_t i) {
                                   vmn::store::Bytes& record = writes.record;
                                   record.clear();
                                   vmn::store::codec::encode_record(writes.records[i], record);
                                   const int64_t key = writes.selected[i].key;
                                   if (writes.trail != nullptr)
                                     return tree.insert_along(*writes.trail, key, record,
                                                              record_vouched(record));
                                   return tree.insert(key, record, record_vouched(record));
                                 },
                                 writes.trail));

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
      if (!planned) change_of(i, moves[0]);
      moves[planned ? i : 0]->apply(selected[i].key);
    }
  }
  return WriteOutcome{std::nullopt, static_cast<int64_t>(selected.size())};
}

}  // namespace vmn::engine::exec
