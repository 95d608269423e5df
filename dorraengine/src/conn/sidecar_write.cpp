// Persisting the column indexes: every table with in-memory index columns
// gets its column index (and id index, where it has an "id" column) built
// and written to the sidecar with the table's committed write generation and
// row count, beside whatever ordered index the connection holds built.
//
// The file names the store it was written for and the store's write epoch
// (its history) at the time, and is sealed with a checksum. It is replaced whole through its temporary file, and not flushed
// to disk: it only saves the scans that rebuild the indexes, and an opener
// refuses a damaged or foreign file and drops an entry whose stamp no longer
// matches.
#include <algorithm>

#include "vmn/platform/try.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/index/index.hpp"
#include "vmn/engine/conn/sidecar.hpp"
#include "vmn/platform/replace_file.hpp"

namespace vmn::engine {

namespace {

constexpr const char* kInTransaction = "persist_col_indexes: cannot persist while a transaction is open";
constexpr const char* kWriteError = "persist_col_indexes: write error: ";
constexpr const char* kRenameError = "persist_col_indexes: rename error: ";

// The id index as the file should carry it. An index that has seen an id
// on more than one row cannot say so in the file (the map names one row per
// id), and an opener would take it for complete and miss the other rows:
// it goes as not built, and the opener builds its own.
IdIndex persisted_ids(const IdIndex& ids) {
  if (ids.repeated && !ids.repeated->empty()) return IdIndex{};
  return ids;
}

}  // namespace

Status BackingConnection::write_sidecar() {
  if (in_transaction) return op_error(kInTransaction);
  if (read_only) return {};
  // A catalog that a failed reload left ahead of the file would describe
  // tables the file does not hold.
  if (meta_reload_pending) VMN_TRY(reload_meta());

  if (meta_cache.store_id.empty() || meta_cache.epoch.empty()) VMN_TRY(meta::write_identity(meta_cache, *store));

  PersistedColIndexes file;
  file.format_version = conn::kSidecarFormatVersion;
  file.store_id = meta_cache.store_id;
  file.epoch = meta_cache.epoch;
  for (const auto& [table, root] : table_roots) {
    auto columns = conn::memory_index_columns(catalog, table);
    if (columns.empty()) continue;
    auto names = catalog.column_names(table);
    if (!names) continue;
    PersistedTableIndex entry;
    entry.table = table;
    entry.columns = columns;

    ColumnIndex& index = column_index(table, std::move(columns));
    VMN_TRY(exec::ensure_col_index(index, *store, root, *names));
    entry.index = index;
    if (std::ranges::find(*names, "id") != names->end()) {
      IdIndex& ids = id_index(table);
      VMN_TRY(exec::ensure_id_index(ids, *store, root, *names));
      entry.id_index = persisted_ids(ids);
    }
    if (auto it = ordered_indexes.find(table); it != ordered_indexes.end() && it->second.built) {
      entry.ordered_index.column = it->second.column;
      entry.ordered_index.map = it->second.map;
      entry.ordered_index.built = true;
    }

    VMN_LET(generation, meta::colgen(meta_cache, *store, table));
    entry.generation = *generation;
    auto rows = store->tree_row_count(store->tree(root));
    if (!rows) return std::unexpected(EngineError::from_storage(std::move(rows.error())));
    entry.row_count = *rows;
    file.tables.push_back(std::move(entry));
  }

  const std::vector<uint8_t> bytes = conn::encode_sidecar(file);
  const std::string& path = store->pager().path();
  auto done = platform::replace_file(conn::sidecar_path(path), conn::sidecar_temp_path(path), {bytes},
                                     platform::Durability::Unsynced);
  if (!done) {
    const bool renaming = done.error().step == platform::ReplaceError::Step::Rename;
    return op_error((renaming ? kRenameError : kWriteError) + done.error().error.text());
  }
  return {};
}

}  // namespace vmn::engine
