// DELETE: the rows the WHERE clause keeps, found by one full scan, deleted in
// ascending key order in the statement's own transaction or the caller's;
// the in-memory indexes drop them after the deletes succeeded.
#include <string>
#include <vector>

#include "vmn/platform/try.hpp"
#include "vmn/engine/bind.hpp"
#include "vmn/engine/index.hpp"
#include "write_rows.hpp"

namespace vmn::engine::exec {

Result<WriteOutcome> execute_delete(const DeleteStmt& stmt, Store& store, MetaCache& meta,
                                    const Catalog& catalog, const RootPageMap& table_roots,
                                    std::vector<Value> params, NamedParams named,
                                    bool in_transaction, TableCaches caches) {
  auto root = table_roots.find(stmt.table);
  if (root == table_roots.end()) return op_error("delete: unknown table " + stmt.table);
  VMN_LET(names, catalog.column_names(stmt.table));

  BindContext ctx(std::move(params), std::move(named));
  VMN_LET(where, bind_optional(ctx, stmt.where_clause));
  VMN_TRY(check_surplus(ctx));

  std::vector<KeyedRow> kept;
  VMN_TRY(scan_selected_rows(store, root->second, *names, where->has_value() ? &**where : nullptr,
                            kept));
  if (kept.empty()) return WriteOutcome{std::nullopt, 0};

  VMN_TRY(write_rows_in_statement(
      store, meta, root->second, stmt.table, in_transaction, caches, kept.size(),
      [&](vmn::store::Tree& tree, size_t i) { return tree.remove(kept[i].key); }));

  // The UNIQUE-key map holds one row per key; another row holding a deleted
  // row's key would be missed, so the map is rebuilt by its next user.
  if (caches.unique != nullptr) caches.unique->reset();
  TableCaches rest = caches;
  rest.unique = nullptr;
  // Ids held by other rows stay mapped: an entry goes only when it names
  // the deleted row.
  for (const KeyedRow& r : kept) remove_row(rest, r.row, r.key);
  return WriteOutcome{std::nullopt, static_cast<int64_t>(kept.size())};
}

}  // namespace vmn::engine::exec
