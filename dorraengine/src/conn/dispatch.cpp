// BackingConnection::execute: routes one statement by its text, then by its
// parsed kind, keeping the transaction flags and the per-table caches.
#include <array>

#include "conn/memo.hpp"
#include "conn/text.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/exec/plan.hpp"

namespace vmn::engine {

namespace {

std::unexpected<EngineError> storage_fail(vmn::store::StorageError&& err) {
  return std::unexpected(EngineError::from_storage(std::move(err)));
}

std::unexpected<EngineError> readonly_fail() {
  return op_error(std::string(conn::kReadonlyMessage));
}



}  // namespace

Status BackingConnection::reload_meta() {
  auto ok = meta::reload(meta_cache, *store, catalog, table_roots);
  meta_reload_pending = !ok.has_value();
  return ok;
}

Result<ExecResult> BackingConnection::execute(std::string_view sql, std::vector<Value> params,
                                              NamedParams named) {
  // A rollback whose catalog reload failed left the in-memory schema ahead
  // of the file; nothing runs on it until the reload succeeds.
  if (meta_reload_pending) {
    if (auto ok = reload_meta(); !ok) return std::unexpected(std::move(ok.error()));
  }

  const std::string_view text = conn::trim(sql);
  if (!read_only && !in_transaction) retry_pending_publishes();
  // Every test below up to the parse looks at the text alone, and those that
  // look at the connection too refuse only on a read-only or query-only one:
  // a text that went past them all once on its way to the parser goes past
  // them again.
  if (!read_only && !query_only) {
    auto hit = statement_cache.entries.find(text);
    if (hit != statement_cache.entries.end() && hit->second.routed) {
      // Held for the run: a statement may empty the cache.
      const std::shared_ptr<const Statement> st = hit->second.statement;
      return run_parsed(*st, text, std::move(params), std::move(named));
    }
  }

  const std::string upper = conn::ascii_upper(text);
  if (read_only) {
    if (auto ok = store->check_snapshot_fence(); !ok) return storage_fail(std::move(ok.error()));
  }
  if ((read_only || query_only) && conn::is_write_statement(upper)) return readonly_fail();

  if (auto r = transaction_command(upper)) return std::move(*r);

  const std::string_view word = conn::first_word(upper);
  if (word == "VACUUM") {
    if (!read_only && !in_transaction) {
      if (auto n = meta::vacuum(*store); !n) return std::unexpected(std::move(n.error()));
    }
    return ExecResult::empty();
  }
  if (word == "ANALYZE" || word == "REINDEX") return ExecResult::empty();

  if (upper.size() >= 7) {
    std::string_view u(upper);
    if (u.starts_with("PRAGMA ")) return pragma(text, upper);
    if (u.starts_with("CREATE TABLE")) {
      if (auto ok = create_table(text); !ok) return std::unexpected(std::move(ok.error()));
      return ExecResult::empty();
    }
    static constexpr std::array<std::string_view, 4> ddl_prefixes = {
        "CREATE INDEX", "CREATE UNIQUE INDEX", "ALTER TABLE", "DROP TABLE"};
    for (auto p : ddl_prefixes) {
      if (!u.starts_with(p)) continue;
      if (read_only || query_only) return readonly_fail();
      if (auto ok = execute_ddl(text); !ok) return std::unexpected(std::move(ok.error()));
      return ExecResult::empty();
    }
  }

  auto prepared = prepare_shared(text, true);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const Statement* st = prepared->get();
  if ((read_only || query_only) && conn::writes(*st)) return readonly_fail();
  return run_parsed(*st, text, std::move(params), std::move(named));
}

Result<ExecResult> BackingConnection::run_parsed(const Statement& statement, std::string_view text,
                                                 std::vector<Value> params, NamedParams named) {
  const Statement* st = &statement;
  if (auto* ddl = st->as<DdlStmt>()) {
    if (ddl->kind == "pragma") return ExecResult::empty();
    // Applied to the catalog alone, a schema change would report success and
    // vanish at the next open; only the kinds that persist themselves run.
    if (ddl->kind == "create_table") {
      if (auto ok = create_table(ddl->sql); !ok) return std::unexpected(std::move(ok.error()));
      return ExecResult::empty();
    }
    if (auto ok = execute_ddl(ddl->sql); !ok) return std::unexpected(std::move(ok.error()));
    return ExecResult::empty();
  }
  if (auto* sel = st->as<SelectStmt>()) return run_select(*sel, text, std::move(params),
                                                          std::move(named));
  return run_write(*st, std::move(params), std::move(named));
}

std::optional<Result<ExecResult>> BackingConnection::transaction_command(
    const std::string& upper) {
  if (upper == "BEGIN" || upper == "BEGIN DEFERRED" || upper == "BEGIN IMMEDIATE" ||
      upper == "BEGIN EXCLUSIVE") {
    if (in_transaction) return op_error("cannot start a transaction within a transaction");
    if (auto ok = store->begin_write(); !ok) return storage_fail(std::move(ok.error()));
    in_transaction = true;
    txn_stale = false;
    txn_broken = false;
    txn_renames.clear();
    return ExecResult::empty();
  }
  if (upper == "COMMIT") {
    if (!in_transaction) return op_error("cannot commit - no transaction is active");
    if (auto ok = commit(); !ok) return std::unexpected(std::move(ok.error()));
    return ExecResult::empty();
  }
  if (upper == "ROLLBACK") {
    if (!in_transaction) return op_error("cannot rollback - no transaction is active");
    // The store is back at the last commit, but the catalog, the root-page
    // map and the meta cache still describe the rolled-back writes until
    // rollback() reads them again: a freed root page would be handed to the
    // next table while still mapped, and a cached counter-row key would
    // overwrite whatever row takes that key.
    if (auto ok = rollback(); !ok) return std::unexpected(std::move(ok.error()));
    return ExecResult::empty();
  }
  return std::nullopt;
}

Result<ExecResult> BackingConnection::run_write(const Statement& st, std::vector<Value> params,
                                                NamedParams named) {
  const bool outer = in_transaction;
  const std::string& table = st.as<InsertStmt>()   ? st.as<InsertStmt>()->table
                             : st.as<UpdateStmt>() ? st.as<UpdateStmt>()->table
                                                   : st.as<DeleteStmt>()->table;
  TableCaches caches;
  caches.id = &id_index(table);
  caches.unique = st.as<InsertStmt>() ? &unique_keys_for(table) : unique_keys_if_any(table);
  // The list of indexed columns is only needed to make the record; working
  // it out for every statement cost more than some of the writes.
  if (conn::has_memory_index_columns(catalog, table)) {
    auto it = col_indexes.find(table);
    caches.columns = it != col_indexes.end() ? &it->second
                                             : &column_index(table, conn::memory_index_columns(catalog, table));
  }
  caches.ordered = ordered_index_if_any(table);
  if (st.as<DeleteStmt>()) {
    if (auto root = table_roots.find(table); root != table_roots.end()) caches.chain = &leaf_chains[root->second];
  }
  if (st.as<InsertStmt>()) caches.last_row_key = &last_row_key;
  if (scans_only()) caches = TableCaches{};

  const uint64_t writes_before = store->page_writes();
  Result<WriteOutcome> out = [&] {
    if (auto* ins = st.as<InsertStmt>())
      return exec::execute_insert(*ins, *store, meta_cache, catalog, table_roots,
                                  std::move(params), std::move(named), outer, caches);
    if (auto* upd = st.as<UpdateStmt>())
      return exec::execute_update(*upd, *store, meta_cache, catalog, table_roots,
                                  std::move(params), std::move(named), outer, caches);
    return exec::execute_delete(*st.as<DeleteStmt>(), *store, meta_cache, catalog, table_roots,
                                std::move(params), std::move(named), outer, caches);
  }();
  if (!out) {
    if (outer) {
      txn_stale = true;
      if (store->page_writes() != writes_before) txn_broken = true;
    } else {
      // The statement's own transaction was rolled back; counter rows it
      // wrote may still be cached.
      (void)reload_meta();
    }
    return std::unexpected(std::move(out.error()));
  }
  // DELETE's memo follows each write as it lands, while the leaves it
  // changed are still at hand, so that a DELETE after many writes finds
  // only its own changes to follow.
  if (!scans_only()) {
    if (auto root = table_roots.find(table); root != table_roots.end()) {
      if (auto chain = leaf_chains.find(root->second); chain != leaf_chains.end()) {
        exec::catch_up(*store, chain->second);
      }
    }
  }
  return ExecResult::from_write(*out);
}

}  // namespace vmn::engine
