// Opening a connection: the store file, then the record built around it.
#include <algorithm>

#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/conn/registries.hpp"
#include "vmn/platform/file_path.hpp"

namespace vmn::engine {

namespace {

// A path the store would refuse (a NUL byte) is refused before anything is
// built, with the text the store gives it.
Status check_path(std::string_view path) {
  if (auto ok = vmn::platform::check_path(path); !ok)
    return std::unexpected(EngineError::storage_io("io error: " + ok.error().text()));
  return {};
}

}  // namespace

Result<BackingConnection> BackingConnection::open(std::string_view path, const ConnectionOptions& options) {
  if (auto ok = check_path(path); !ok) return std::unexpected(std::move(ok.error()));
  auto store = Store::open(std::string(path));
  if (!store) return std::unexpected(EngineError::from_storage(std::move(store.error())));
  return from_store(std::move(*store), false, options);
}

Result<BackingConnection> BackingConnection::open_read_only(std::string_view path,
                                                            const ConnectionOptions& options) {
  if (auto ok = check_path(path); !ok) return std::unexpected(std::move(ok.error()));
  // A writer that commits while the catalog loads moves the snapshot under
  // it. Nobody holds the half-opened connection yet, so it is opened again
  // on a new snapshot rather than failing; a writer that commits without
  // pause still gets the fence error after a few tries.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    auto store = Store::open_read_only(std::string(path));
    auto c = store ? from_store(std::move(*store), true, options)
                   : Result<BackingConnection>(std::unexpected(EngineError::from_storage(std::move(store.error()))));
    if (c || attempt == kAttempts || c.error().error_class() != ErrorClass::SnapshotFence) return c;
  }
}

Result<BackingConnection> BackingConnection::from_store(std::unique_ptr<Store> store, bool read_only,
                                                        const ConnectionOptions& options) {
  auto meta_cache = meta::ensure_meta_tree(*store);
  if (!meta_cache) return std::unexpected(std::move(meta_cache.error()));
  BackingConnection c;
  c.options_ = options;
  c.meta_cache = std::move(*meta_cache);
  if (auto ok = meta::load_catalog(c.meta_cache, *store, c.catalog, c.table_roots); !ok)
    return std::unexpected(std::move(ok.error()));
  // A new store, or one made before stores had identities or epochs, gets
  // them. Without them the store only adopts and shares nothing (and
  // persisting tries again), so a failure here does not fail the open.
  if (!read_only && (c.meta_cache.store_id.empty() || c.meta_cache.epoch.empty()))
    (void)meta::write_identity(c.meta_cache, *store);
  c.store_key = conn::store_path_key(store->pager().path());
  c.store_file = conn::store_file_id(store->pager().path());
  c.store = std::move(store);
  c.query_only = read_only;
  c.read_only = read_only;
  c.adopt_sidecar();
  if (read_only) c.adopt_or_build();
  return c;
}

BackingConnection::~BackingConnection() = default;

IdIndex& BackingConnection::id_index(const std::string& table) { return id_indexes[table]; }

UniqueKeyMap& BackingConnection::unique_keys_for(const std::string& table) {
  return unique_keys[table];
}

UniqueKeyMap* BackingConnection::unique_keys_if_any(const std::string& table) {
  auto it = unique_keys.find(table);
  return it == unique_keys.end() ? nullptr : &it->second;
}

ColumnIndex& BackingConnection::column_index(const std::string& table,
                                             std::vector<std::string> columns) {
  auto it = col_indexes.find(table);
  if (it != col_indexes.end()) return it->second;
  return col_indexes.emplace(table, ColumnIndex::make(std::move(columns))).first->second;
}

OrderedIndex* BackingConnection::ordered_index_if_any(const std::string& table) {
  auto it = ordered_indexes.find(table);
  return it == ordered_indexes.end() ? nullptr : &it->second;
}

OrderedIndex& BackingConnection::ordered_index_slot(const std::string& table, std::string column) {
  auto it = ordered_indexes.find(table);
  if (it == ordered_indexes.end()) {
    OrderedIndex fresh;
    fresh.column = std::move(column);
    return ordered_indexes.emplace(table, std::move(fresh)).first->second;
  }
  OrderedIndex& entry = it->second;
  if (entry.column != column) {
    entry.column = std::move(column);
    entry.map = std::make_shared<OrderedIndexMap>();
    entry.built = false;
  }
  return entry;
}

std::optional<CountMemo> BackingConnection::memoised_count(const std::string& table) const {
  auto it = row_counts.find(table);
  if (it == row_counts.end()) return std::nullopt;
  return it->second;
}

std::optional<CountMemo> BackingConnection::memoised_filtered_count(const std::string& table,
                                                                    const std::string& sql) const {
  auto it = filtered_counts.find(FilteredCountKey{table, sql});
  if (it == filtered_counts.end()) return std::nullopt;
  return it->second;
}

void BackingConnection::clear_table_caches() {
  unique_keys.clear();
  id_indexes.clear();
  col_indexes.clear();
  ordered_indexes.clear();
  leaf_chains.clear();
  sound_runs.clear();
  group_memos.clear();
  row_counts.clear();
  filtered_counts.clear();
}

Status BackingConnection::create_table(std::string_view sql) {
  const uint64_t writes_before = store->page_writes();
  auto root = meta::create_table(*store, catalog, table_roots, sql, in_transaction);
  if (!root) {
    if (in_transaction) abandon_caller_transaction(writes_before);
    return std::unexpected(std::move(root.error()));
  }
  return {};
}

namespace conn {

std::vector<std::string> memory_index_columns(const Catalog& catalog, std::string_view table) {
  std::vector<std::string> out;
  for (auto& [column, all_partial] : catalog.indexed_columns(table))
    if (!all_partial || column == "embedding_pending") out.push_back(column);
  return out;
}

// Both below read the declared indexes in place: every SELECT asks, and
// indexed_columns builds a map of all of them.
bool has_memory_index_columns(const Catalog& catalog, std::string_view table) {
  auto it = catalog.indexes.find(table);
  if (it == catalog.indexes.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [](const IndexDef& d) {
    return !d.partial || d.column == "embedding_pending";
  });
}

std::optional<std::string> ordered_index_column(const BackingConnection& conn,
                                                std::string_view table,
                                                const std::optional<std::string>& candidate) {
  if (!candidate) return std::nullopt;
  auto it = conn.catalog.indexes.find(table);
  if (it == conn.catalog.indexes.end()) return std::nullopt;
  for (const IndexDef& d : it->second)
    if (!d.partial && d.column == *candidate) return d.column;
  return std::nullopt;
}

}  // namespace conn
}  // namespace vmn::engine
