// INSERT of one row: binding, label, DEFAULTs, affinity, NOT NULL, the next
// row key, and the write in the statement's own transaction or the caller's.
#include "conflict.hpp"
#include "insert_plan.hpp"
#include "insert_rows.hpp"
#include "exec/scan_record.hpp"
#include "vmn/platform/try.hpp"
#include "write_rows.hpp"
#include "vmn/engine/exec/autocommit.hpp"
#include "vmn/engine/exec/bind.hpp"
#include "vmn/engine/exec/last_row_key.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/eval/eval.hpp"
#include "vmn/engine/index/index.hpp"
#include "vmn/engine/exec/insert.hpp"
#include "vmn/store/codec.hpp"

namespace vmn::engine::exec {

namespace {

bool is_label_name(std::string_view name) {
  static constexpr std::string_view kLabel = "vec_label";
  if (name.size() != kLabel.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLabel[i]) return false;
  }
  return true;
}

// The largest row key `memo` holds for the tree at `root`, its walk's page
// reads counted, when nothing can have changed the tree since: the same
// transaction is open and no page was written.
std::optional<int64_t> remembered_row_key(const LastRowKey& memo, Store& store, uint32_t root) {
  if (memo.reads == 0 || memo.root != root || !store.pager().unchanged_since(memo.mark)) return std::nullopt;
  store.pager().add_reads(memo.reads);
  return memo.key;
}

}  // namespace

Result<InsertPlan> plan_insert(const InsertStmt& stmt, const Catalog& catalog,
                               const RootPageMap& table_roots, bool has_column_index) {
  auto root = table_roots.find(stmt.table);
  if (root == table_roots.end()) return op_error("insert: unknown table " + stmt.table);
  const TableDef* table = catalog.find_table(stmt.table);
  if (table == nullptr) return op_error("catalog: unknown table " + stmt.table);

  InsertPlan plan;
  plan.stmt = &stmt;
  plan.table = table;
  plan.root = root->second;

  bool label_listed = false;
  for (const std::string& c : stmt.columns) label_listed = label_listed || is_label_name(c);
  if (!label_listed) {
    for (size_t j = 0; j < table->columns.size(); ++j) {
      const ColumnDef& c = table->columns[j];
      if (is_label_name(c.name) && c.primary_key && c.decl_type == "INTEGER") {
        plan.label_column = j;
        break;
      }
    }
  }

  // Names pair with values by position; a later repeat of a name wins, and a
  // name past the last value supplies NULL (so the column takes its DEFAULT).
  plan.source.assign(table->columns.size(), std::nullopt);
  for (size_t j = 0; j < table->columns.size(); ++j) {
    const std::string& name = table->columns[j].name;
    for (size_t i = stmt.columns.size(); i-- > 0;) {
      if (stmt.columns[i] != name) continue;
      if (i < stmt.values.size()) plan.source[j] = i;
      break;
    }
  }

  plan.kept_kinds.reserve(table->columns.size());
  for (const ColumnDef& c : table->columns) plan.kept_kinds.push_back(kinds_kept_by_affinity(c.decl_type));

  plan.simple_values = true;
  for (const Expr& e : stmt.values) {
    if (!e.as<LiteralExpr>() && !e.as<PlaceholderExpr>()) plan.simple_values = false;
  }
  plan.raise_generation = has_column_index || conn::has_memory_index_columns(catalog, stmt.table);
  return plan;
}

Result<std::vector<Value>> statement_values(const InsertPlan& plan, std::vector<Value> params,
                                            NamedParams named) {
  const std::vector<Expr>& exprs = plan.stmt->values;
  if (plan.simple_values) {
    size_t wanted = 0;
    for (const Expr& e : exprs) wanted += e.as<PlaceholderExpr>() != nullptr ? 1 : 0;
    if (params.size() > wanted) return std::unexpected(ast::surplus_bindings_error(params.size() - wanted));
    if (params.size() == wanted) {
      if (wanted == exprs.size()) return params;
      std::vector<Value> out;
      out.reserve(exprs.size());
      size_t next = 0;
      for (const Expr& e : exprs) {
        const auto* lit = e.as<LiteralExpr>();
        out.push_back(lit != nullptr ? lit->value : std::move(params[next++]));
      }
      return out;
    }
    // Too few: the binder below reports it, as for any other statement.
  }
  BindContext ctx(std::move(params), std::move(named));
  const RowMap empty;
  std::vector<Value> out;
  out.reserve(exprs.size());
  for (const Expr& e : exprs) {
    VMN_LET(bound, bind_parameters(ctx, e));
    out.push_back(eval::evaluate(*bound, empty).into_value());
  }
  VMN_TRY(check_surplus(ctx));
  return out;
}

Result<WriteOutcome> insert_row(const InsertPlan& plan, Store& store, MetaCache& meta,
                                std::vector<Value> values, bool in_transaction,
                                bool raise_generation, RowScratch& scratch,
                                const TableCaches* entries, NewRowKeys* keys) {
  const std::string& name = plan.stmt->table;
  VMN_LET(label, take_label(plan, store, meta, in_transaction));
  auto tree = store.tree(plan.root);
  LastRowKey* memo = entries != nullptr ? entries->last_row_key : nullptr;
  std::optional<int64_t> last = scratch.last_key;
  if (!last && memo != nullptr) last = remembered_row_key(*memo, store, plan.root);
  VMN_LET(key, next_row_key(tree, last, name));
  std::vector<Value>& row = scratch.row;
  build_new_row(plan, values, *label, row);
  VMN_TRY(check_not_null(plan.table->columns, row, name));
  if (entries != nullptr) prefetch_row_entries(*entries, *plan.table, row, keys);

  VMN_LET(guard, begin_autocommit(store, meta, in_transaction));
  scratch.record.clear();
  vmn::store::codec::encode_record(row, scratch.record);
  size_t right_edge_reads = 0;
  if (auto w = tree.insert(*key, scratch.record, record_vouched(scratch.record),
                           memo != nullptr ? &right_edge_reads : nullptr);
      !w) {
    abandon_autocommit(*guard);
    return storage_error(std::move(w).error());
  }
  scratch.last_key = *key;
  if (raise_generation) {
    if (auto g = meta::bump_colgen(meta, store, name); !g) {
      abandon_autocommit(*guard);
      return std::unexpected(std::move(g).error());
    }
  }
  VMN_TRY(end_autocommit(*guard));
  if (memo != nullptr) {
    // Only inside the caller's transaction (unchanged_since).
    const vmn::store::WriteMark mark = store.pager().write_mark();
    *memo = LastRowKey{plan.root, *key, mark.transaction != 0 ? right_edge_reads : 0, mark};
  }
  return WriteOutcome{*label, 1};
}

void unbuild_indexes(TableCaches caches) {
  if (caches.id != nullptr && caches.id->built) caches.id->reset();
  if (caches.columns != nullptr && caches.columns->built) caches.columns->reset();
  if (caches.ordered != nullptr && caches.ordered->built) unbuild_ordered(*caches.ordered);
}

Result<WriteOutcome> execute_insert(const InsertStmt& stmt, Store& store, MetaCache& meta,
                                    const Catalog& catalog, const RootPageMap& table_roots,
                                    std::vector<Value> params, NamedParams named,
                                    bool in_transaction, TableCaches caches) {
  VMN_LET(plan, plan_insert(stmt, catalog, table_roots, caches.columns != nullptr));
  if (conflict_clause_applies(stmt)) {
    return insert_with_conflict(*plan, store, meta, std::move(params), std::move(named),
                                in_transaction, caches);
  }
  VMN_LET(values, statement_values(*plan, std::move(params), std::move(named)));
  RowScratch scratch;
  NewRowKeys keys;
  VMN_LET(outcome, insert_row(*plan, store, meta, std::move(*values), in_transaction,
                             plan->raise_generation, scratch, &caches, &keys));
  // Built indexes take the row as stored, so they stay current. With none
  // built there is nothing to enter. The row is entered from its values as
  // stored, with the key texts the slot prefetch made: a working row of
  // named values and a second making of each text cost as much as the
  // entries themselves.
  auto built = [](const auto* record) { return record != nullptr && record->built; };
  if (!built(caches.id) && !built(caches.unique) && !built(caches.columns) && !built(caches.ordered))
    return *outcome;
  enter_new_row(caches, *plan->table, scratch.row, *scratch.last_key, keys);
  return *outcome;
}

}  // namespace vmn::engine::exec
