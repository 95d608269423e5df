// A read-only connection moved to the newest committed snapshot in place.
//
// A table's indexes survive the move only when its write generation is the
// same before and after, in the same history of the store (the same write
// epoch): every committed row change of a table with in-memory index columns
// raises it, so equal generations mean equal rows; a file put in the store's
// place (a backup, a copy) is another history, where they mean nothing.
// Tables without such columns have no generation that moves, so theirs
// never survive.
#include <unordered_map>

#include "vmn/platform/try.hpp"
#include "vmn/engine/conn/conn.hpp"

namespace vmn::engine {

Result<bool> BackingConnection::refresh_read_view() {
  if (!read_only) return op_error("refresh_read_view: connection is not read-only");

  std::unordered_map<std::string, int64_t> before;
  for (const auto& [table, root] : table_roots) {
    if (auto g = meta::colgen(meta_cache, *store, table)) before.emplace(table, *g);
  }

  const std::string epoch_before = meta_cache.epoch;

  auto moved = store->refresh_ro_snapshot();
  if (!moved) return std::unexpected(EngineError::from_storage(std::move(moved.error())));
  if (!*moved) return false;

  // From here on the store reads the new snapshot. Should the catalog not
  // load from it, the indexes, memos and root pages of the old one must not
  // answer a single further query: the indexes are dropped and the catalog
  // is read again before the next statement runs (which fails while the
  // load does).
  auto unloaded = [&](EngineError err) -> Result<bool> {
    col_indexes.clear();
    id_indexes.clear();
    ordered_indexes.clear();
    row_counts.clear();
    filtered_counts.clear();
    meta_reload_pending = true;
    return std::unexpected(std::move(err));
  };
  auto fresh_cache = meta::ensure_meta_tree(*store);
  if (!fresh_cache) return unloaded(std::move(fresh_cache.error()));
  meta_cache = std::move(*fresh_cache);
  Catalog fresh_catalog;
  RootPageMap fresh_roots;
  if (auto ok = meta::load_catalog(meta_cache, *store, fresh_catalog, fresh_roots); !ok)
    return unloaded(std::move(ok.error()));
  meta_reload_pending = false;
  catalog = std::move(fresh_catalog);
  table_roots = std::move(fresh_roots);
  row_counts.clear();
  filtered_counts.clear();

  const bool same_history = !epoch_before.empty() && epoch_before == meta_cache.epoch;
  auto unchanged = [&](const std::string& table) {
    if (!same_history || !table_roots.contains(table)) return false;
    if (conn::memory_index_columns(catalog, table).empty()) return false;
    auto was = before.find(table);
    if (was == before.end()) return false;
    auto now = meta::colgen(meta_cache, *store, table);
    return now && *now == was->second;
  };
  // Every cached table is judged, not only those in the new root map: a
  // table that vanished must lose its entries too.
  auto drop_changed = [&](auto& map) {
    std::erase_if(map, [&](const auto& entry) { return !unchanged(entry.first); });
  };
  drop_changed(col_indexes);
  drop_changed(id_indexes);
  drop_changed(ordered_indexes);

  adopt_or_build();
  return true;
}

}  // namespace vmn::engine
