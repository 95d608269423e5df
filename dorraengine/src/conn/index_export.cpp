// Index snapshots: a connection hands its built indexes to another
// connection of the process by an explicit export and adoption, beside the
// read models that writers publish on their own (publish.cpp).
//
// An entry is taken only where it describes exactly the rows the adopter
// reads: the same store file, the same in-memory index columns, the same
// write epoch (the same history of the file) and the same committed write
// generation, which every committed row change of such a table raises. The column and id maps travel by reference count and are
// never changed while shared (index_records.hpp), so neither side sees the
// other's later writes.
#include <utility>

#include "adoption.hpp"
#include "vmn/engine/conn/conn.hpp"

namespace vmn::engine {

namespace {

// The exported form of an ordered index: its column, entries and flag, not
// the entries an UPDATE parked for its next build.
OrderedIndex ordered_copy(const OrderedIndex* source) {
  OrderedIndex out;
  if (source == nullptr) return out;
  out.column = source->column;
  if (source->built) {
    out.map = source->map;
    out.built = true;
  }
  return out;
}

}  // namespace

std::vector<BuiltIndexPair> BackingConnection::export_built_indexes() {
  std::vector<BuiltIndexPair> out;
  // Inside a transaction the indexes may hold rows no one has committed;
  // with a reload pending the catalog may describe another state than the
  // file.
  if (in_transaction || meta_reload_pending) return out;
  for (const auto& [table, columns] : col_indexes) {
    if (!columns.built) continue;
    auto generation = meta::colgen(meta_cache, *store, table);
    if (!generation) continue;
    BuiltIndexPair pair{table,     columns,    IdIndex{},       *generation, ordered_copy(ordered_index_if_any(table)),
                        store_key, store_file, meta_cache.epoch};
    if (auto ids = id_indexes.find(table); ids != id_indexes.end()) pair.ids = ids->second;
    out.push_back(std::move(pair));
  }
  return out;
}

void BackingConnection::adopt_built_indexes(std::vector<BuiltIndexPair>& pairs) {
  if (meta_reload_pending) return;
  for (BuiltIndexPair& pair : pairs) {
    if (conn::built_in(col_indexes, pair.table)) continue;
    // Row keys of another file name other rows (or none): taking them would
    // answer reads, and steer UPDATEs, with rows this store does not hold.
    const bool same_store = pair.store_file && store_file ? *pair.store_file == *store_file
                                                          : pair.store_key == store_key;
    if (!same_store) continue;
    // A file copied in place keeps its inode: only the epoch tells another
    // history at an equal generation.
    if (pair.epoch.empty() || pair.epoch != meta_cache.epoch) continue;
    const auto columns = conn::memory_index_columns(catalog, pair.table);
    if (columns.empty() || !conn::same_column_set(pair.columns.columns, columns)) continue;
    auto generation = meta::colgen(meta_cache, *store, pair.table);
    if (!generation || *generation != pair.generation) continue;

    col_indexes.insert_or_assign(pair.table, std::move(pair.columns));
    if (pair.ids.built && !conn::built_in(id_indexes, pair.table))
      id_indexes.insert_or_assign(pair.table, std::move(pair.ids));
    if (pair.ordered.built && !conn::built_in(ordered_indexes, pair.table))
      ordered_indexes.insert_or_assign(pair.table, std::move(pair.ordered));
  }
}

}  // namespace vmn::engine
