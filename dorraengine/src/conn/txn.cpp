// The connection's own transaction calls: commit, rollback, executemany.
#include <algorithm>

#include "conn/text.hpp"
#include "vmn/engine/conn/conn.hpp"

namespace vmn::engine {

namespace {

std::unexpected<EngineError> storage_fail(vmn::store::StorageError&& err) {
  return std::unexpected(EngineError::from_storage(std::move(err)));
}

ExecResult counted(int64_t rowcount) {
  ExecResult r = ExecResult::empty();
  r.rowcount = rowcount;
  return r;
}

}  // namespace

Status BackingConnection::refuse_broken_commit() {
  (void)rollback();
  return op_error(
      "cannot commit - a statement failed after changing the transaction's data; "
      "the transaction was rolled back");
}

Status BackingConnection::commit() {
  if (in_transaction && txn_broken) return refuse_broken_commit();
  if (in_transaction) {
    if (auto ok = store->commit(); !ok) return storage_fail(std::move(ok.error()));
    in_transaction = false;
    txn_renames.clear();
  }
  if (txn_stale) {
    clear_table_caches();
  } else {
    publish_after_commit();
  }
  txn_stale = false;
  return {};
}

Status BackingConnection::rollback() {
  vmn::store::StorageStatus rolled;
  Status reloaded;
  const bool was_open = in_transaction;
  if (was_open) {
    rolled = store->rollback();
    in_transaction = false;
  }
  txn_stale = false;
  txn_broken = false;
  clear_table_caches();
  // Newest first, so a chain of renames hands its marks back to the first name.
  for (auto it = txn_renames.rbegin(); it != txn_renames.rend(); ++it) {
    auto to = meta_cache.hwm_value.find(it->second);
    if (to == meta_cache.hwm_value.end()) continue;
    int64_t& from = meta_cache.hwm_value[it->first];
    from = std::max(from, to->second);
  }
  txn_renames.clear();
  // The catalog, root-page map and meta cache may describe rolled-back DDL
  // and counter rows; they are read again from the file (label marks keep
  // the larger value).
  if (was_open) reloaded = reload_meta();
  if (!rolled) return storage_fail(std::move(rolled.error()));
  return reloaded;
}

Result<ExecResult> BackingConnection::executemany(std::string_view sql,
                                                  std::vector<std::vector<Value>> rows) {
  if (rows.empty()) return ExecResult::empty();
  if (meta_reload_pending) {
    if (auto ok = reload_meta(); !ok) return std::unexpected(std::move(ok.error()));
  }
  const std::string_view text = conn::trim(sql);
  const std::string upper = conn::ascii_upper(text);
  if (query_only && conn::is_write_statement(upper))
    return op_error(std::string(conn::kReadonlyMessage));

  if (upper.starts_with("INSERT") && !in_transaction) {
    auto st = prepare(text);
    if (!st) return std::unexpected(std::move(st.error()));
    // The text test alone would let a comment-led write past query_only.
    if (query_only) return op_error(std::string(conn::kReadonlyMessage));
    const auto* ins = st->as<InsertStmt>();
    if (!ins) return op_error("executemany: expected an INSERT statement");
    const std::string& table = ins->table;
    id_indexes.erase(table);
    col_indexes.erase(table);
    ordered_indexes.erase(table);
    row_counts.erase(table);
    std::erase_if(filtered_counts, [&](const auto& e) { return e.first.table == table; });
    TableCaches caches;
    if (!scans_only()) caches.unique = &unique_keys_for(table);
    auto out = exec::execute_insert_many(*ins, *store, meta_cache, catalog, table_roots,
                                         std::move(rows), caches);
    if (!out) return std::unexpected(std::move(out.error()));
    return ExecResult::from_write(*out);
  }

  const bool own = !in_transaction;
  if (own) {
    if (auto ok = store->begin_write(); !ok) return storage_fail(std::move(ok.error()));
    in_transaction = true;
    txn_broken = false;
  }
  int64_t total = 0;
  for (auto& row : rows) {
    const uint64_t writes = store->page_writes();
    auto r = execute(text, std::move(row));
    if (!r) {
      if (!own) {
        txn_stale = true;
        if (store->page_writes() != writes) txn_broken = true;
        return std::unexpected(std::move(r.error()));
      }
      // The statement's error is the one reported; the rollback's own
      // failure (flags and caches are reset whatever it gives) is dropped.
      (void)rollback();
      return std::unexpected(std::move(r.error()));
    }
    if (r->rowcount > 0) total += r->rowcount;
  }
  if (own) {
    if (auto ok = store->commit(); !ok) return storage_fail(std::move(ok.error()));
    in_transaction = false;
    txn_renames.clear();
    if (txn_stale) clear_table_caches();
    txn_stale = false;
  }
  return counted(total);
}

}  // namespace vmn::engine
