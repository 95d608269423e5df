// Statement transactions and the meta-cache reload that follows a rollback.
#include "vmn/engine/exec/autocommit.hpp"

#include <algorithm>

namespace vmn::engine::exec {

Result<AutocommitGuard> begin_autocommit(Store& store, MetaCache& meta, bool in_transaction) {
  if (in_transaction) return AutocommitGuard{&store, &meta, true, true};
  if (auto b = store.begin_write(); !b) {
    return std::unexpected(EngineError::from_storage(std::move(b).error()));
  }
  return AutocommitGuard{&store, &meta, false, false};
}

Status end_autocommit(AutocommitGuard& guard) {
  if (guard.outer) {
    guard.finished = true;
    return {};
  }
  if (auto c = guard.store->commit(); !c) {
    EngineError err = EngineError::from_storage(std::move(c).error());
    if (!guard.finished) {
      rollback_and_reload(*guard.store, *guard.meta);
      guard.finished = true;
    }
    return std::unexpected(std::move(err));
  }
  guard.finished = true;
  return {};
}

void abandon_autocommit(AutocommitGuard& guard) {
  if (guard.finished) return;
  rollback_and_reload(*guard.store, *guard.meta);
  guard.finished = true;
}

void rollback_and_reload(Store& store, MetaCache& meta) {
  (void)store.rollback();
  reload_meta_cache(meta, store);
}

void reload_meta_cache(MetaCache& meta, Store& store) {
  // The catalog and root pages are replayed into scratch copies: a statement
  // transaction holds no DDL, so the connection's own stay as they are.
  MetaCache fresh;
  Catalog scratch_catalog;
  RootPageMap scratch_roots;
  if (!meta::load_catalog(fresh, store, scratch_catalog, scratch_roots)) {
    meta.hwm_key.clear();
    meta.colgen_value.clear();
    meta.colgen_key.clear();
    // The rolled-back transaction may have held this open's epoch, in a row
    // whose key another row may take next.
    meta.epoch_renewed = false;
    meta.epoch_key = 0;
    return;
  }
  for (const auto& [table, mark] : meta.hwm_value) {
    auto [it, inserted] = fresh.hwm_value.try_emplace(table, mark);
    if (!inserted) it->second = std::max(it->second, mark);
  }
  meta = std::move(fresh);
}

}  // namespace vmn::engine::exec
