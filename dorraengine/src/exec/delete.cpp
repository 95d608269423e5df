// DELETE: the rows the WHERE clause keeps, found by one full scan (or, for
// an equality a built index answers, by the index while that scan checks
// the table), deleted in ascending key order in the statement's own transaction or the caller's;
// the in-memory indexes drop them after the deletes succeeded.
#include <algorithm>
#include <string>
#include <vector>

#include "vmn/platform/try.hpp"
#include "vmn/engine/exec/bind.hpp"
#include "exec/lookup.hpp"
#include "exec/delete_chain.hpp"
#include "exec/scan.hpp"
#include "exec/select.hpp"
#include "vmn/engine/index/index.hpp"
#include "write_rows.hpp"

namespace vmn::engine::exec {

namespace {

// The rows an equality WHERE keeps, taken from a built index: the id index
// for `WHERE id = 'text'` when it knows the one row holding the id (column
// id declared TEXT, the id on at most one row), else the column index where
// it answers the WHERE (lookup.hpp). The id index comes first as an UPDATE
// by id takes it: after a run of those its code and its map's slots are
// what the caches still hold. The table is still read whole,
// as DELETE must, but only to check its records; the rows come from their
// keys. False when no built index answers; nothing is read then.
Result<bool> rows_by_built_index(Store& store, uint32_t root, const std::vector<std::string>& names,
                                 const Catalog& catalog, const std::string& table, const Expr* where,
                                 TableCaches caches, std::vector<KeyedRow>& out) {
  if (where == nullptr) return false;
  std::vector<int64_t> keys;
  std::optional<std::string> id;  // set when the id index gave the key
  bool answered = false;
  if (const IdIndex* index = caches.id; index != nullptr && index->built) {
    if (auto eq = id_equality(*where); eq && id_declared_text(catalog, table) && !id_index_repeated(*index, *eq)) {
      id = std::move(eq);
      answered = true;
      if (auto k = id_index_lookup(*index, *id)) keys.push_back(*k);
    }
  }
  if (!answered && caches.columns != nullptr && caches.columns->built) {
    if (auto terms = index_terms(*where, *caches.columns)) {
      answered = true;
      for (const auto& term : *terms) {
        auto texts = equal_key_texts(*caches.columns, term.column, term.value);
        if (!texts) {
          answered = false;
          break;
        }
        for (const auto& text : *texts) {
          for (int64_t k : col_index_lookup(*caches.columns->map, term.column, text)) keys.push_back(k);
        }
      }
    }
  }
  if (!answered) return false;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  std::vector<KeyedValues> found;
  uint32_t first_leaf = 0;
  VMN_TRY(scan_for_keys(store, root, names, keys, found, first_leaf, caches.chain));
  bool stale = id && found.size() != keys.size();
  std::vector<KeyedRow> rows;
  for (KeyedValues& f : found) {
    RowMap row = row_of_values(names, std::move(f.values));
    if (id) {
      const Value* held = eval::row_lookup(row, "id");
      stale = stale || held == nullptr || !held->is_text() || held->as_text() != *id;
    }
    if (row_matches(*where, row) == Truth::True) rows.push_back(KeyedRow{f.key, std::move(row)});
  }
  if (!stale) {
    for (KeyedRow& r : rows) out.push_back(std::move(r));
    return true;
  }
  // An id entry naming a row that is gone or holds another id: the rows
  // are taken from the table after all, in a second look that counts
  // nothing, since the statement has read the table once already.
  ScanSpec spec;
  spec.first.assign(names.size(), false);
  spec.rest.assign(names.size(), true);
  spec.where = where;
  spec.rowkey = false;
  spec.again = first_leaf;
  const size_t before = out.size();
  auto again = stream_rows(store, root, names, spec, [&](ScanRow& row) -> Result<bool> {
    auto values = row.take_values();
    if (!values) return std::unexpected(std::move(values).error());
    out.push_back(KeyedRow{row.key(), row_of_values(names, std::move(*values))});
    return true;
  });
  if (!again) {
    out.resize(before);
    return std::unexpected(std::move(again).error());
  }
  return true;
}

}  // namespace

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

  const Expr* w = where->has_value() ? &**where : nullptr;
  std::vector<KeyedRow> kept;
  VMN_LET(by_index, rows_by_built_index(store, root->second, *names, catalog, stmt.table, w,
                                       caches, kept));
  if (!*by_index) VMN_TRY(scan_selected_rows(store, root->second, *names, w, kept));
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
