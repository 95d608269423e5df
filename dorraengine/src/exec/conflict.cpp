#include "conflict.hpp"

#include "insert_rows.hpp"
#include "exec/scan_record.hpp"
#include "vmn/platform/try.hpp"
#include "vmn/engine/catalog/affinity.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/exec/bind.hpp"
#include "vmn/engine/index/index.hpp"
#include "vmn/store/codec.hpp"

namespace vmn::engine::exec {

namespace {

bool starts_with_excluded(std::string_view name) {
  static constexpr std::string_view kPrefix = "excluded.";
  if (name.size() <= kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

// EXCLUDED.c names the new row's value wherever it stands in a DO UPDATE
// expression. Walked with an explicit stack: a parenthesised AND chain may
// be arbitrarily long.
void substitute_excluded(Expr& root, const RowMap& new_row) {
  std::vector<Expr*> stack{&root};
  auto push = [&](ExprBox& box) {
    if (box) stack.push_back(box.get());
  };
  while (!stack.empty()) {
    Expr* e = stack.back();
    stack.pop_back();
    if (auto* x = e->as<ExcludedExpr>()) {
      *e = Expr::literal(eval::row_get(new_row, x->column));
    } else if (auto* c = e->as<ColumnExpr>(); c && starts_with_excluded(c->name)) {
      *e = Expr::literal(eval::row_get(new_row, std::string_view(c->name).substr(9)));
    } else if (auto* b = e->as<BinaryExpr>()) {
      push(b->left);
      push(b->right);
    } else if (auto* u = e->as<UnaryExpr>()) {
      push(u->operand);
    } else if (auto* n = e->as<IsNullExpr>()) {
      push(n->expr);
    } else if (auto* in = e->as<InListExpr>()) {
      push(in->expr);
      for (Expr& item : in->list) stack.push_back(&item);
    } else if (auto* co = e->as<CoalesceExpr>()) {
      for (Expr& a : co->args) stack.push_back(&a);
    } else if (auto* f = e->as<FunctionExpr>()) {
      for (Expr& a : f->args) stack.push_back(&a);
    }
  }
}

std::vector<std::string> conflict_columns_of(const InsertStmt& stmt, const TableDef& table) {
  if (!stmt.conflict_columns.empty()) return stmt.conflict_columns;
  if (!stmt.or_ignore && !stmt.or_replace) return {};
  std::vector<std::string> out;
  for (const ColumnDef& c : table.columns) {
    if (c.primary_key) out.push_back(c.name);
  }
  if (out.empty() && !table.columns.empty()) out.push_back(table.columns.front().name);
  return out;
}

// The existing row that holds the new row's key, through the UNIQUE-key map
// (rebuilt when built for other columns) or by a scan. `by_map` is set when
// the map named the row: the map's entry for the key is then the row's.
Result<std::optional<FoundRow>> existing_row(Store& store, uint32_t root, const TableDef& table,
                                             const std::vector<std::string>& conflict,
                                             RowView new_row, TableCaches caches, bool& by_map,
                                             vmn::store::RowTrail& trail) {
  if (caches.unique == nullptr) return find_conflicting_row(store, root, conflict, new_row, table);
  // The table's names are made only for a build or a walk.
  if (!unique_keys_current(*caches.unique, conflict))
    VMN_TRY(ensure_unique_keys(*caches.unique, store, root, column_names_of(table), conflict));
  if (!unique_lookup_applies(*caches.unique, conflict, new_row))
    return find_conflicting_row(store, root, conflict, new_row, table);
  auto key_text = composite_key_of_row(conflict, new_row);
  if (!key_text) return std::optional<FoundRow>{};
  auto k = unique_key_lookup(*caches.unique, *key_text);
  if (!k) return std::optional<FoundRow>{};
  // Read where the tree holds it: neither the record nor a working row is
  // copied out of it.
  auto tree = store.tree(root);
  VMN_LET(held, kept_found_fetch(table.columns.size())(tree, *k, trail));
  // A row that no longer holds the key is not taken on the map's word.
  if (*held && composite_key_of_row(conflict, RowView(table, (*held)->values)) == key_text) {
    by_map = true;
    return held;
  }
  return find_conflicting_row(store, root, conflict, new_row, table);
}

// The row other than `own` that holds `key_text`, when there is one.
Result<std::optional<int64_t>> find_row_by_key_text(Store& store, uint32_t root,
                                                    const UniqueKeyMap* keys,
                                                    const std::vector<std::string>& conflict,
                                                    const TableDef& table,
                                                    const std::string& key_text) {
  if (keys != nullptr && keys->built && !keys->walk_due && keys->columns == conflict) {
    return unique_key_lookup(*keys, key_text);
  }
  auto tree = store.tree(root);
  auto entries = tree.full_scan();
  if (!entries) return storage_error(std::move(entries).error());
  for (auto& entry : *entries) {
    VMN_LET(values, meta::decode_row(entry.value));
    if (composite_key_of_row(conflict, RowView(table, *values)) == key_text)
      return std::optional<int64_t>{entry.key};
  }
  return std::optional<int64_t>{};
}

// Writes `values` under `key` in the statement's own transaction or the
// caller's, raising the write generation first when the table has a column
// index.
Status write_row(Store& store, MetaCache& meta, uint32_t root, const std::string& table,
                 int64_t key, const std::vector<Value>& values, bool in_transaction,
                 TableCaches caches, vmn::store::RowTrail* trail = nullptr) {
  vmn::store::Bytes record;
  vmn::store::codec::encode_record(values, record);
  const bool vouched = record_vouched(record);
  // The writer holds one reference, so that the function object keeps it in
  // its own room instead of an allocation per statement.
  struct Write {
    int64_t key;
    const vmn::store::Bytes& record;
    bool vouched;
    vmn::store::RowTrail* trail;
  } write{key, record, vouched, trail};
  return write_rows_in_statement(
      store, meta, root, table, in_transaction, caches, 1,
      [&write](vmn::store::Tree& tree, size_t) {
        return write.trail != nullptr ? tree.insert_along(*write.trail, write.key, write.record, write.vouched)
                                      : tree.insert(write.key, write.record, write.vouched);
      },
      trail);
}

}  // namespace

bool conflict_clause_applies(const InsertStmt& stmt) {
  return stmt.conflict_action.has_value() || stmt.or_ignore || stmt.or_replace;
}

std::vector<std::string> qualified_column_names(const std::string& table,
                                                const std::vector<std::string>& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const std::string& c : columns) out.push_back(table + "." + c);
  return out;
}

std::unexpected<EngineError> unique_violation(const std::string& table,
                                              const std::vector<std::string>& columns) {
  std::string message = "UNIQUE constraint failed: ";
  const auto names = qualified_column_names(table, columns);
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) message += ", ";
    message += names[i];
  }
  return op_error(std::move(message));
}

Result<std::optional<FoundRow>> find_conflicting_row(Store& store, uint32_t root,
                                                     const std::vector<std::string>& conflict,
                                                     RowView new_row, const TableDef& table) {
  auto tree = store.tree(root);
  auto entries = tree.full_scan();
  if (!entries) return storage_error(std::move(entries).error());
  for (auto& entry : *entries) {
    VMN_LET(values, meta::decode_row(entry.value));
    const RowView row(table, *values);
    bool all = true;
    for (const std::string& c : conflict) {
      if (eval::compare("=", row.get(c), new_row.get(c)) != Truth::True) {
        all = false;
        break;
      }
    }
    if (all) {
      values->resize(table.columns.size());
      return std::optional<FoundRow>{FoundRow{entry.key, std::move(*values)}};
    }
  }
  return std::optional<FoundRow>{};
}

Result<WriteOutcome> insert_with_conflict(const InsertPlan& plan, Store& store, MetaCache& meta,
                                          std::vector<Value> params, NamedParams named,
                                          bool in_transaction, TableCaches caches) {
  const InsertStmt& stmt = *plan.stmt;
  const TableDef& table = *plan.table;
  const std::string& name = stmt.table;

  const bool do_update = stmt.conflict_action && *stmt.conflict_action == "update";
  std::vector<Value> values;
  std::vector<Expr> assigned;
  if (!do_update) {
    // The VALUES alone take parameters: bound as a plain INSERT binds them
    // (placeholders and literals taken as they are, without an evaluation
    // each), with the same surplus check.
    VMN_LET(plain, statement_values(plan, std::move(params), std::move(named)));
    values = std::move(*plain);
  } else {
    // VALUES first, then the DO UPDATE assignments, then the surplus check.
    BindContext ctx(std::move(params), std::move(named));
    values.reserve(stmt.values.size());
    const RowMap empty;
    for (const Expr& e : stmt.values) {
      VMN_LET(bound, bind_parameters(ctx, e));
      values.push_back(eval::evaluate(*bound, empty).into_value());
    }
    for (const Assignment& a : stmt.conflict_assignments) {
      VMN_LET(bound, bind_parameters(ctx, a.value));
      assigned.push_back(std::move(*bound));
    }
    VMN_TRY(check_surplus(ctx));
  }

  VMN_LET(taken, take_label(plan, store, meta, in_transaction));
  const std::optional<int64_t> label = *taken;

  // The new row as it would be stored, read by position: the statement
  // builds no working row of it unless a DO UPDATE evaluates against it.
  std::vector<Value> stored;
  build_new_row(plan, values, label, stored);
  const RowView new_row(table, stored);

  const std::vector<std::string> conflict = conflict_columns_of(stmt, table);
  std::optional<FoundRow> found;
  bool found_by_map = false;
  // Where the row the map named lies, for its replacement to land without
  // a second descent.
  vmn::store::RowTrail trail;
  if (!conflict.empty()) {
    VMN_LET(e, existing_row(store, plan.root, table, conflict, new_row, caches, found_by_map, trail));
    found = std::move(*e);
  }

  if (!found) {
    auto tree = store.tree(plan.root);
    VMN_LET(key, next_row_key(tree, std::nullopt, name));
    VMN_TRY(check_not_null(table.columns, stored, name));
    // As a plain INSERT does: the index entries the row will take are
    // fetched while its record is written, and entered with the key texts
    // that fetch made.
    NewRowKeys keys;
    prefetch_row_entries(caches, table, stored, &keys);
    VMN_TRY(write_row(store, meta, plan.root, name, *key, stored, in_transaction, caches));
    enter_new_row(caches, table, stored, *key, keys);
    return WriteOutcome{label, 1};
  }

  const int64_t existing_key = found->key;
  if (do_update) {
    const std::vector<std::string> names = column_names_of(table);
    const RowMap new_row_map = row_of_values(names, stored);
    const RowMap old_row = row_of_values(names, std::move(found->values));
    // Every assignment reads the existing row as it was.
    RowMap updated = old_row;
    for (size_t i = 0; i < assigned.size(); ++i) {
      substitute_excluded(assigned[i], new_row_map);
      Value v = eval::evaluate(assigned[i], old_row).into_value();
      const std::string& col = stmt.conflict_assignments[i].column;
      eval::row_set(updated, std::string_view(col),
                    catalog::apply_affinity(std::move(v), assigned_type(table, col)));
    }
    std::vector<Value> row_values = values_of_row(table.columns, updated);
    const RowMap updated_row = row_of_values(names, row_values);
    auto old_text = composite_key_of_row(conflict, old_row);
    auto new_text = composite_key_of_row(conflict, updated_row);
    if (new_text && new_text != old_text) {
      VMN_LET(holder, find_row_by_key_text(store, plan.root, caches.unique, conflict, table,
                                          *new_text));
      if (*holder && **holder != existing_key) return unique_violation(name, conflict);
    }
    VMN_TRY(check_not_null(table.columns, row_values, name));
    VMN_TRY(write_row(store, meta, plan.root, name, existing_key, row_values, in_transaction,
                     caches));
    if (caches.unique != nullptr && old_text != new_text) {
      // Another row may hold the old key too (plain INSERTs store
      // duplicates); the map cannot name it, so it is rebuilt by its next user.
      caches.unique->reset();
    }
    change_indexed_row(caches, old_row, updated_row, existing_key);
    return WriteOutcome{label, 0};
  }
  if (stmt.or_replace) {
    // The replacement keeps the old row's key and takes none of its values.
    VMN_TRY(check_not_null(table.columns, stored, name));
    // As an UPDATE by id does: the entries the row leaves and takes are
    // fetched while its record is written.
    // A row the UNIQUE-key map named holds the new row's key under the
    // map's entry for it, which the replacement leaves as it is: the move
    // does not look the entry up again, and the new values' kinds are
    // noted as entering the row would note them.
    TableCaches moved = caches;
    if (found_by_map) moved.unique = nullptr;
    const IndexedChange moves(moved, RowView(table, found->values), new_row);
    moves.prefetch();
    VMN_TRY(write_row(store, meta, plan.root, name, existing_key, stored, in_transaction, caches,
                      found_by_map ? &trail : nullptr));
    if (found_by_map) {
      for (const std::string& c : caches.unique->columns)
        note_unique_value(*caches.unique, new_row.get(c));
    }
    moves.apply(existing_key);
    return WriteOutcome{label, 0};
  }
  return WriteOutcome{label, 0};
}

}  // namespace vmn::engine::exec
