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
#include "vmn/engine/exec/bind.hpp"
#include "vmn/store/codec.hpp"
#include "vmn/engine/index/index.hpp"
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

// The table's column names, made on first use: only a scan, a build or an
// assignment reading columns needs them.
class NamesOnce {
 public:
  explicit NamesOnce(const TableDef& table) : table_(table) {}
  const std::vector<std::string>& get() {
    if (names_.size() != table_.columns.size()) names_ = column_names_of(table_);
    return names_;
  }

 private:
  const TableDef& table_;
  std::vector<std::string> names_;
};

// The statement's values, bound once; a column reference in an assignment
// reads the row being updated, as it stood before the statement. `id = ?`
// is read where it stands (`probe`): the bound copy of the WHERE is made
// only when the id index cannot answer and a scan is to test it
// (bind_where_again).
struct BoundUpdate {
  BindContext ctx;
  std::vector<Expr> assigned;
  size_t where_params = 0;
  const std::string* probe = nullptr;
  std::optional<Expr> where;
};

Result<BoundUpdate> bind_update(const UpdateStmt& stmt, std::vector<Value> params, NamedParams named) {
  BoundUpdate b{BindContext(std::move(params), std::move(named)), {}, 0, nullptr, std::nullopt};
  b.assigned.reserve(stmt.assignments.size());
  for (const Assignment& a : stmt.assignments) {
    VMN_LET(bound, bind_parameters(b.ctx, a.value));
    b.assigned.push_back(std::move(*bound));
  }
  b.where_params = b.ctx.next_positional;
  if (stmt.where_clause) b.probe = take_id_probe(b.ctx, *stmt.where_clause);
  if (b.probe == nullptr) {
    VMN_LET(bound, bind_optional(b.ctx, stmt.where_clause));
    b.where = std::move(*bound);
  }
  VMN_TRY(check_surplus(b.ctx));
  return b;
}

// The rows the statement changes: through the id index when it can answer
// (`trail`: where the row lies, for its write to land without a second
// descent), else by a scan. True when they came from the scan.
Result<bool> select_rows(const UpdateStmt& stmt, Store& store, uint32_t root, const TableDef& table,
                         BoundUpdate& bound, IdIndex* id_index, NamesOnce& names, vmn::store::RowTrail& trail,
                         std::vector<StoredRow>& selected) {
  std::optional<std::string> id;
  if (bound.probe == nullptr && bound.where) id = id_equality(*bound.where);
  if (bound.probe != nullptr || id) {
    VMN_LET(found, rows_by_id_index(store, root, table, bound.probe != nullptr ? *bound.probe : *id, id_index,
                                    trail));
    if (*found) {
      selected = std::move(**found);
      return false;
    }
  }
  if (bound.probe != nullptr) {
    bound.ctx.next_positional = bound.where_params;
    VMN_LET(where, bind_optional(bound.ctx, stmt.where_clause));
    bound.where = std::move(*where);
  }
  VMN_TRY(scan_selected_values(store, root, names.get(), bound.where ? &*bound.where : nullptr, selected));
  return true;
}

// Where each assignment goes (kNowhere: a name the table does not declare,
// which a working row would hold but no record stores), and the type its
// value converts to.
struct AssignPlan {
  static constexpr size_t kNowhere = static_cast<size_t>(-1);
  std::vector<size_t> targets;
  std::vector<std::string_view> types;
  bool elsewhere = false;      // some assignment goes nowhere
  bool reads_columns = false;  // some assigned value is not a literal

  AssignPlan(const UpdateStmt& stmt, const TableDef& table, const std::vector<Expr>& assigned) {
    targets.reserve(stmt.assignments.size());
    types.reserve(stmt.assignments.size());
    for (const Assignment& a : stmt.assignments) {
      size_t at = kNowhere;
      for (size_t j = 0; j < table.columns.size() && at == kNowhere; ++j) {
        if (table.columns[j].name == a.column) at = j;
      }
      targets.push_back(at);
      types.push_back(assigned_type(table, a.column));
      elsewhere = elsewhere || at == kNowhere;
    }
    for (const Expr& e : assigned) reads_columns = reads_columns || e.as<LiteralExpr>() == nullptr;
  }
};

// The in-memory indexes whose entries the statement moves. Only a changed
// indexed column moves a row between entries; leaving the map alone
// otherwise also spares copying a map shared with readers.
TableCaches indexes_moved(const UpdateStmt& stmt, const TableDef& table, const TableCaches& caches) {
  TableCaches moved;
  if (caches.columns != nullptr && caches.columns->built && assigns_any(stmt, caches.columns->columns))
    moved.columns = caches.columns;
  // The ordered index follows the rows whose ordered value this statement
  // assigns; every other row stays where it is. A column the table lacks is
  // never stored, so its (empty) index has nothing to follow.
  if (caches.ordered != nullptr && caches.ordered->built &&
      assigns_any(stmt, std::span<const std::string>(&caches.ordered->column, 1)) &&
      std::ranges::any_of(table.columns, [&](const ColumnDef& c) { return c.name == caches.ordered->column; }))
    moved.ordered = caches.ordered;
  return moved;
}

// The selected rows before and after the statement. A row's values by
// column name, old and new, are those a working row of it would hold: the
// table's columns, and after the change any name assigned (the last
// assignment of a name wins).
struct UpdatedRows {
  const UpdateStmt& stmt;
  const TableDef& table;
  const AssignPlan& plan;
  const std::vector<StoredRow>& selected;
  std::vector<std::vector<Value>> records;
  // Per row, the value of each assignment to a name the table lacks.
  std::vector<std::vector<Value>> elsewhere;

  const Value* old_value(size_t i, std::string_view column) const {
    return RowView(table, selected[i].values).find(column);
  }
  const Value* new_value(size_t i, std::string_view column) const {
    if (const Value* v = RowView(table, records[i]).find(column)) return v;
    if (!plan.elsewhere) return nullptr;
    for (size_t a = stmt.assignments.size(); a-- > 0;) {
      if (plan.targets[a] == AssignPlan::kNowhere && stmt.assignments[a].column == column) return &elsewhere[i][a];
    }
    return nullptr;
  }
};

// Every new row worked out and checked before anything is written, so a
// NOT NULL failure leaves the table as it was.
Status work_out_rows(UpdatedRows& rows, const std::vector<Expr>& assigned, NamesOnce& names) {
  const AssignPlan& plan = rows.plan;
  const size_t count = rows.selected.size();
  rows.records.resize(count);
  if (plan.elsewhere) rows.elsewhere.resize(count);
  std::vector<Value> values(assigned.size());
  for (size_t i = 0; i < count; ++i) {
    const std::vector<Value>& old = rows.selected[i].values;
    std::optional<RowMap> working;
    if (plan.reads_columns) working.emplace(row_of_values(names.get(), old));
    for (size_t a = 0; a < assigned.size(); ++a) {
      const auto* lit = assigned[a].as<LiteralExpr>();
      values[a] = catalog::apply_affinity(
          lit != nullptr ? lit->value : eval::evaluate(assigned[a], *working).into_value(), plan.types[a]);
    }
    std::vector<Value>& stored = rows.records[i];
    stored = old;
    for (size_t a = 0; a < assigned.size(); ++a) {
      if (plan.targets[a] != AssignPlan::kNowhere) stored[plan.targets[a]] = values[a];
    }
    if (plan.elsewhere) rows.elsewhere[i] = values;
    VMN_TRY(check_not_null(rows.table.columns, stored, rows.stmt.table));
  }
  return {};
}

// Whether every row keeps its UNIQUE key of `keys` (or keeps having none).
// A key is made of its columns' values alone: a statement that assigns none
// of them keeps every row's key, with nothing to compare.
bool keys_kept(const UpdatedRows& rows, const UniqueKeyMap& keys) {
  if (!assigns_any(rows.stmt, keys.columns)) return true;
  auto key_of = [&](auto&& value_of) -> std::optional<std::string> {
    std::vector<const Value*> parts;
    parts.reserve(keys.columns.size());
    for (const std::string& c : keys.columns) {
      const Value* v = value_of(c);
      if (v == nullptr) return std::nullopt;
      parts.push_back(v);
    }
    return composite_key_of_values(parts);
  };
  for (size_t i = 0; i < rows.selected.size(); ++i) {
    if (key_of([&](std::string_view c) { return rows.old_value(i, c); }) !=
        key_of([&](std::string_view c) { return rows.new_value(i, c); }))
      return false;
  }
  return true;
}

// The new records written over the old, along `trail` when the row came
// by id.
Status write_updates(Store& store, MetaCache& meta, uint32_t root, const std::string& table, bool in_transaction,
                     TableCaches caches, const UpdatedRows& rows, vmn::store::RowTrail* trail) {
  // The writer holds one reference, so that the function object keeps it in
  // its own room instead of an allocation per statement.
  struct Writes {
    const std::vector<std::vector<Value>>& records;
    const std::vector<StoredRow>& selected;
    vmn::store::RowTrail* trail;
    vmn::store::Bytes record;
  } writes{rows.records, rows.selected, trail, {}};
  return write_rows_in_statement(store, meta, root, table, in_transaction, caches, rows.selected.size(),
                                 [&writes](vmn::store::Tree& tree, size_t i) {
                                   vmn::store::Bytes& record = writes.record;
                                   record.clear();
                                   vmn::store::codec::encode_record(writes.records[i], record);
                                   const int64_t key = writes.selected[i].key;
                                   if (writes.trail != nullptr)
                                     return tree.insert_along(*writes.trail, key, record,
                                                              record_vouched(record));
                                   return tree.insert(key, record, record_vouched(record));
                                 },
                                 writes.trail);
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
  NamesOnce names(*table);
  VMN_LET(bound, bind_update(stmt, std::move(params), std::move(named)));
  vmn::store::RowTrail trail;
  std::vector<StoredRow> selected;
  VMN_LET(by_scan, select_rows(stmt, store, root->second, *table, *bound, caches.id, names, trail, selected));
  if (selected.empty()) return WriteOutcome{std::nullopt, 0};

  const AssignPlan plan(stmt, *table, bound->assigned);
  const TableCaches moved = indexes_moved(stmt, *table, caches);
  UpdatedRows rows{stmt, *table, plan, selected, {}, {}};
  VMN_TRY(work_out_rows(rows, bound->assigned, names));
  const UniqueKeyMap* keys = caches.unique != nullptr && caches.unique->built ? caches.unique : nullptr;
  const bool kept = keys != nullptr && keys_kept(rows, *keys);

  // A statement of a row or two (by id, as a rule) finds the index entries
  // it moves while its record is written: each is a miss in a large map.
  // What each row moves is found once, for the prefetch and the change.
  const bool moves_rows = moved.columns != nullptr || moved.ordered != nullptr;
  auto change_of = [&](size_t i, std::optional<IndexedChange>& into) {
    into.emplace(moved, [&, i](std::string_view c) { return rows.old_value(i, c); },
                 [&, i](std::string_view c) { return rows.new_value(i, c); });
  };
  std::optional<IndexedChange> moves[4];
  const bool planned = moves_rows && selected.size() <= std::size(moves);
  if (planned) {
    for (size_t i = 0; i < selected.size(); ++i) {
      change_of(i, moves[i]);
      moves[i]->prefetch();
    }
  }
  VMN_TRY(write_updates(store, meta, root->second, stmt.table, in_transaction, caches, rows,
                        *by_scan ? nullptr : &trail));

  // An UPDATE may leave two rows with one UNIQUE key, which the map cannot
  // hold; its next user rebuilds it by a scan. When every row kept its key,
  // that build would enter the keys the map holds: the next user makes the
  // same scan, and keeps them.
  if (caches.unique != nullptr) {
    if (kept) {
      caches.unique->walk_due = true;
    } else {
      caches.unique->reset();
    }
  }
  // The id index is dropped after a scan-selected UPDATE or one assigning
  // the id; a row found through it keeps its id, so the index stays true.
  if (caches.id != nullptr && (*by_scan || assigns_id(stmt))) id_index_reset(*caches.id);
  if (moves_rows) {
    for (size_t i = 0; i < selected.size(); ++i) {
      if (!planned) change_of(i, moves[0]);
      moves[planned ? i : 0]->apply(selected[i].key);
    }
  }
  return WriteOutcome{std::nullopt, static_cast<int64_t>(selected.size())};
}

}  // namespace vmn::engine::exec
