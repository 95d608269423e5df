// DELETE: the rows the WHERE clause keeps, found by one full scan (or, for
// an equality a built index answers, by the index while that scan checks
// the table), deleted in ascending key order in the statement's own
// transaction or the caller's; the in-memory indexes drop them after the
// deletes succeeded.
#include <algorithm>
#include <string>
#include <vector>

#include "vmn/platform/code_path.hpp"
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

// The statement's WHERE, bound at its first need. `id = ?` is read where it
// stands (take_id_probe), as UPDATE reads it: a DELETE by id that the id
// index answers never makes the bound copy, whose making a run of writes
// had left to cold caches.
class DeleteWhere {
 public:
  DeleteWhere(const DeleteStmt& stmt, BindContext& ctx) : stmt_(stmt), ctx_(ctx) {
    if (stmt.where_clause) probe_ = take_id_probe(ctx, *stmt.where_clause);
  }
  // The id the WHERE compares with, read without binding; nullptr for any
  // other WHERE (id_equality may still find one once bound). It points into
  // the parameter, which binding takes: it is not to be read after bound().
  const std::string* probe() const { return probe_; }
  // The bound WHERE; nullptr when the statement has none. Binding again
  // from the first parameter takes the same ones the probe took.
  Result<const Expr*> bound() {
    if (!bound_) {
      probe_ = nullptr;
      ctx_.next_positional = 0;
      VMN_LET(where, bind_optional(ctx_, stmt_.where_clause));
      bound_ = std::move(*where);
    }
    return bound_->has_value() ? &**bound_ : nullptr;
  }

 private:
  const DeleteStmt& stmt_;
  BindContext& ctx_;
  const std::string* probe_ = nullptr;
  std::optional<std::optional<Expr>> bound_;
};

// The rows to delete, ascending by key: as the table's values where the id
// index gave them, else as working rows, on which their WHERE was tested.
struct DoomedRows {
  std::vector<StoredRow> stored;
  std::vector<KeyedRow> rows;

  size_t size() const { return stored.size() + rows.size(); }
  int64_t key(size_t i) const { return i < stored.size() ? stored[i].key : rows[i - stored.size()].key; }
};

// The table is still read whole, as DELETE must, by both paths below, but
// only to check its records; the rows come from their keys.

// The columns a deleted row's index upkeep reads (remove_row), with "id",
// which the row found by id is checked on: the others are not decoded.
VMN_DELETE_PATH
std::vector<bool> upkeep_columns(const std::vector<std::string>& names, TableCaches caches) {
  std::vector<bool> want(names.size(), false);
  auto take = [&](std::string_view column) {
    for (size_t i = 0; i < names.size(); ++i) want[i] = want[i] || names[i] == column;
  };
  take("id");
  if (caches.columns != nullptr) {
    for (const std::string& c : caches.columns->columns) take(c);
  }
  if (caches.ordered != nullptr) take(caches.ordered->column);
  if (caches.unique != nullptr) {
    for (const std::string& c : caches.unique->columns) take(c);
  }
  return want;
}

// `WHERE id = 'text'` through the id index when it knows the one row
// holding the id (column id declared TEXT, the id on at most one row). A
// row holding exactly that id is one the WHERE keeps, so it is kept without
// a working row to test the WHERE on. An entry naming a row that is gone
// or holds another id sends the rows to be taken from the table after all,
// in a second look that counts nothing, since the statement has read the
// table once already. False when the id index cannot answer; nothing is
// read then.
VMN_DELETE_PATH
Result<bool> rows_by_id_index(Store& store, uint32_t root, const std::vector<std::string>& names,
                              const TableDef& table, const std::string& id, DeleteWhere& where,
                              TableCaches caches, DoomedRows& out) {
  const IdIndex* index = caches.id;
  if (index == nullptr || !index->built || !id_declared_text(table) || id_index_repeated(*index, id)) return false;
  std::vector<int64_t> keys;
  if (auto k = id_index_lookup(*index, id)) keys.push_back(*k);
  std::vector<KeyedValues> found;
  uint32_t first_leaf = 0;
  const std::vector<bool> decode = upkeep_columns(names, caches);
  VMN_TRY(scan_for_keys(store, root, names, keys, found, first_leaf, caches.chain, &decode));
  bool stale = found.size() != keys.size();
  for (const KeyedValues& f : found) {
    const Value* held = RowView(table, f.values).find("id");
    stale = stale || held == nullptr || !held->is_text() || held->as_text() != id;
  }
  if (!stale) {
    for (KeyedValues& f : found) out.stored.push_back(StoredRow{f.key, std::move(f.values)});
    return true;
  }
  VMN_LET(w, where.bound());
  ScanSpec spec;
  spec.first.assign(names.size(), false);
  spec.rest.assign(names.size(), true);
  spec.where = *w;
  spec.rowkey = false;
  spec.again = first_leaf;
  const size_t before = out.rows.size();
  auto again = stream_rows(store, root, names, spec, [&](ScanRow& row) -> Result<bool> {
    auto values = row.take_values();
    if (!values) return std::unexpected(std::move(values).error());
    out.rows.push_back(KeyedRow{row.key(), row_of_values(names, std::move(*values))});
    return true;
  });
  if (!again) {
    out.rows.resize(before);
    return std::unexpected(std::move(again).error());
  }
  return true;
}

// The rows an equality WHERE keeps, taken from the column index where it
// answers the WHERE (lookup.hpp). False when it does not; nothing is read
// then.
Result<bool> rows_by_column_index(Store& store, uint32_t root, const std::vector<std::string>& names,
                                  const Expr& where, TableCaches caches, DoomedRows& out) {
  if (caches.columns == nullptr || !caches.columns->built) return false;
  auto terms = index_terms(where, *caches.columns);
  if (!terms) return false;
  std::vector<int64_t> keys;
  for (const auto& term : *terms) {
    auto texts = equal_key_texts(*caches.columns, term.column, term.value);
    if (!texts) return false;
    for (const auto& text : *texts) {
      for (int64_t k : col_index_lookup(*caches.columns->map, term.column, text)) keys.push_back(k);
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  std::vector<KeyedValues> found;
  uint32_t first_leaf = 0;
  VMN_TRY(scan_for_keys(store, root, names, keys, found, first_leaf, caches.chain));
  for (KeyedValues& f : found) {
    RowMap row = row_of_values(names, std::move(f.values));
    if (row_matches(where, row) == Truth::True) out.rows.push_back(KeyedRow{f.key, std::move(row)});
  }
  return true;
}

// The rows of a DELETE that the id index did not give (`probed`: it was
// asked for the id the WHERE compares with, as written): through the bound
// WHERE, which may still compare the id with a constant, from the column
// index where it answers, else from a scan. Out of line, as a DELETE by id
// seldom comes here and asks for all of its code path at once
// (code_path.hpp).
[[gnu::noinline]] Status rows_by_bound_where(Store& store, uint32_t root, const std::vector<std::string>& names,
                                             const TableDef& table, DeleteWhere& where, TableCaches caches,
                                             DoomedRows& doomed, bool probed) {
  VMN_LET(w, where.bound());
  if (!probed && *w != nullptr) {
    if (auto id = id_equality(**w)) {
      VMN_LET(by_id, rows_by_id_index(store, root, names, table, *id, where, caches, doomed));
      if (*by_id) return {};
    }
  }
  if (*w != nullptr) {
    VMN_LET(by_columns, rows_by_column_index(store, root, names, **w, caches, doomed));
    if (*by_columns) return {};
  }
  return scan_selected_rows(store, root, names, *w, doomed.rows);
}

[[gnu::noinline, gnu::cold]] EngineError unknown_table(const std::string& name) {
  return op_error("delete: unknown table " + name).error();
}

}  // namespace

VMN_DELETE_PATH
Result<WriteOutcome> execute_delete(const DeleteStmt& stmt, Store& store, MetaCache& meta,
                                    const Catalog& catalog, const RootPageMap& table_roots,
                                    std::vector<Value> params, NamedParams named,
                                    bool in_transaction, TableCaches caches) {
  // The code below, which a run of other statements pushes out of the
  // caches, asked for at once (code_path.hpp).
  vmn::platform::prefetch_delete_path();
  auto root = table_roots.find(stmt.table);
  const TableDef* table = catalog.find_table(stmt.table);
  if (root == table_roots.end() || table == nullptr) return std::unexpected(unknown_table(stmt.table));
  VMN_LET(names, catalog.column_names(stmt.table));

  BindContext ctx(std::move(params), std::move(named));
  DeleteWhere where(stmt, ctx);
  if (where.probe() == nullptr) VMN_TRY(where.bound());
  VMN_TRY(check_surplus(ctx));

  // A built index answers an equality WHERE: the id index for `id = 'text'`,
  // first, as an UPDATE by id takes it (after a run of those its code and
  // its map's slots are what the caches still hold), else the column index.
  DoomedRows doomed;
  const std::string* id = where.probe();
  bool answered = false;
  if (id != nullptr) {
    VMN_LET(by_id, rows_by_id_index(store, root->second, *names, *table, *id, where, caches, doomed));
    answered = *by_id;
  }
  if (!answered) {
    VMN_TRY(rows_by_bound_where(store, root->second, *names, *table, where, caches, doomed, id != nullptr));
  }
  if (doomed.size() == 0) return WriteOutcome{std::nullopt, 0};

  VMN_TRY(write_rows_in_statement(
      store, meta, root->second, stmt.table, in_transaction, caches, doomed.size(),
      [&](vmn::store::Tree& tree, size_t i) { return tree.remove(doomed.key(i)); }));

  // The UNIQUE-key map holds one row per key; another row holding a deleted
  // row's key would be missed, so the map is rebuilt by its next user.
  if (caches.unique != nullptr) caches.unique->reset();
  TableCaches rest = caches;
  rest.unique = nullptr;
  // Ids held by other rows stay mapped: an entry goes only when it names
  // the deleted row.
  for (const StoredRow& r : doomed.stored) remove_row(rest, RowView(*table, r.values), r.key);
  for (const KeyedRow& r : doomed.rows) remove_row(rest, r.row, r.key);
  return WriteOutcome{std::nullopt, static_cast<int64_t>(doomed.size())};
}

}  // namespace vmn::engine::exec
