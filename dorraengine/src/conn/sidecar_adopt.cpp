// Taking over the indexes that an earlier connection persisted in the
// sidecar file, when a connection opens.
//
// A table's persisted indexes are adopted only while they still describe the
// table exactly: the same in-memory index columns, the same write generation
// and the same committed row count as the file recorded, and a few of the
// rows they name read back as they say (the file may be a neighbouring
// store's, see spot_check). Whatever is not
// adopted is built by scan on first use, so nothing here may fail an open:
// every failure (no file, unreadable, undecodable, another version, a stale
// or foreign entry, no memory) leaves the caches without that table.
//
// One decode of an unchanged file serves every open in the process
// (SidecarCache); the adopted column and id maps stay shared with the cached
// decode and are copied by the first write that changes them.
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <fcntl.h>
#include <new>
#include <stdexcept>

#include "vmn/engine/conn.hpp"
#include "vmn/engine/index.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/registries.hpp"
#include "vmn/engine/sidecar.hpp"
#include "vmn/store/pos_io.hpp"

namespace vmn::engine {

namespace {

using Decoded = std::shared_ptr<const PersistedColIndexes>;

SidecarStamp stamp_of(const struct stat& st) {
  SidecarStamp s;
  s.length = static_cast<uint64_t>(st.st_size);
  s.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  return s;
}

// The decoded sidecar at `path` with the stamp it was read under, through
// the cache; none when there is no usable file.
std::optional<std::pair<Decoded, SidecarStamp>> load_sidecar(const std::string& path) {
  // Opened without blocking and only as a regular file: a FIFO or a
  // directory put in its place must not hang or fail the open.
  auto file = vmn::store::File::open_regular(path, O_RDONLY);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return std::nullopt;
  const SidecarStamp stamp = stamp_of(st);

  if (auto cached = conn::cached_sidecar(path); cached && cached->stamp == stamp && cached->records)
    return std::pair{cached->records, stamp};

  std::vector<uint8_t> bytes(static_cast<size_t>(stamp.length));
  if (!vmn::store::pos_io::read_exact_at(*file, bytes, 0)) return std::nullopt;
  auto decoded = conn::decode_sidecar(bytes);
  if (!decoded) return std::nullopt;
  Decoded shared = std::make_shared<const PersistedColIndexes>(std::move(*decoded));
  conn::cache_sidecar(path, CachedSidecar{shared, stamp});
  return std::pair{std::move(shared), stamp};
}

// The committed row count of a table at `generation`, through the
// process-wide memo: opening several connections on one store counts each
// table once per generation.
std::optional<uint64_t> committed_row_count(Store& store, const std::string& store_key,
                                            const std::string& table, int64_t generation,
                                            uint32_t root) {
  if (auto memo = conn::memoised_row_count(store_key, table, generation)) return memo;
  auto counted = store.tree_row_count(store.tree(root));
  if (!counted) return std::nullopt;
  conn::memoise_row_count(store_key, table, generation, *counted);
  return *counted;
}

// How many entries of each index the spot check reads back.
constexpr size_t kSpotChecks = 4;

// Whether the rows that a few entries of `e` name hold what the entries
// say. Stores in one directory share the sidecar, and a neighbour made by
// the same statements has the same generations and counts with other rows:
// its entries would send reads to rows that do not hold their key, and,
// worse, leave out rows that do. One reading of a few rows tells such a
// file from the table's own; the table's own always passes.
bool spot_check(Store& store, uint32_t root, const std::vector<std::string>& table_columns,
                const PersistedTableIndex& e) {
  vmn::store::Tree tree = store.tree(root);
  // The value of `column` in row `key`; none when the row or the column is
  // missing or cannot be read.
  auto field = [&](int64_t key, const std::string& column) -> std::optional<Value> {
    auto pos = std::find(table_columns.begin(), table_columns.end(), column);
    if (pos == table_columns.end()) return std::nullopt;
    auto bytes = tree.get(key);
    if (!bytes || !*bytes) return std::nullopt;
    auto values = meta::decode_row(**bytes);
    if (!values) return std::nullopt;
    const size_t i = static_cast<size_t>(pos - table_columns.begin());
    return i < values->size() ? (*values)[i] : Value();
  };

  size_t n = 0;
  if (e.index.built && e.index.map) {
    for (const auto& [key, rows] : *e.index.map) {
      if (n++ == kSpotChecks) break;
      if (rows.empty()) continue;
      auto v = field(*rows.begin(), key.column);
      if (!v || exec::index_key_text(*v) != key.key) return false;
    }
  }
  n = 0;
  if (e.id_index.built && e.id_index.map) {
    for (const auto& [id, row] : *e.id_index.map) {
      if (n++ == kSpotChecks) break;
      auto v = field(row, "id");
      if (!v || !v->is_text() || v->as_text() != id) return false;
    }
  }
  if (e.ordered_index.built && !e.ordered_index.map.empty()) {
    // Its ends, which MIN and MAX read.
    for (auto it : {e.ordered_index.map.begin(), std::prev(e.ordered_index.map.end())}) {
      if (it->second.empty()) continue;
      auto v = field(*it->second.begin(), e.ordered_index.column);
      if (!v || exec::compare_index_keys(exec::sort_key_of(*v), it->first) != Ordering::Equal)
        return false;
    }
  }
  return true;
}

}  // namespace

namespace conn {

bool same_column_set(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

}  // namespace conn

void BackingConnection::adopt_sidecar() {
  // Out of memory part-way: the open goes on with nothing adopted.
  auto drop_adopted = [this] {
    col_indexes.clear();
    id_indexes.clear();
    ordered_indexes.clear();
  };
  try {
    auto loaded = load_sidecar(conn::sidecar_path(store->pager().path()));
    if (!loaded) return;
    const auto& [records, stamp] = *loaded;
    if (records->format_version != conn::kSidecarFormatVersion) return;
    // A sidecar last written before this store file came to be describes
    // another file that had this path: its generations and counts may
    // match by chance.
    if (store_file && store_file->born_ns != 0 && stamp.modified_ns < store_file->born_ns) return;

    for (const PersistedTableIndex& e : records->tables) {
      auto root = table_roots.find(e.table);
      if (root == table_roots.end()) continue;
      if (!conn::same_column_set(conn::memory_index_columns(catalog, e.table), e.columns)) continue;
      auto generation = meta::colgen(meta_cache, *store, e.table);
      if (!generation || *generation != e.generation) continue;
      auto count = committed_row_count(*store, store_key, e.table, e.generation, root->second);
      if (!count || *count != e.row_count) continue;
      auto table_columns = catalog.column_names(e.table);
      if (!table_columns || !spot_check(*store, root->second, *table_columns, e)) continue;

      // The file keeps one row per id text and cannot tell which ids more
      // than one row holds; such an index would answer one row where a scan
      // finds several. Only an index with an entry for every row (so no id
      // repeats) is taken.
      if (e.id_index.built && e.id_index.map && e.id_index.map->size() == e.row_count) {
        IdIndex ids;
        ids.map = e.id_index.map;
        ids.built = true;
        id_indexes.insert_or_assign(e.table, std::move(ids));
      }
      if (e.ordered_index.built) {
        OrderedIndex ordered;
        ordered.column = e.ordered_index.column;
        ordered.map = e.ordered_index.map;
        ordered.built = true;
        ordered_indexes.insert_or_assign(e.table, std::move(ordered));
      }
      ColumnIndex columns;
      columns.columns = e.index.columns;
      columns.map = e.index.map;
      columns.built = e.index.built;
      if (!columns.map) columns = ColumnIndex::make(e.index.columns);
      col_indexes.insert_or_assign(e.table, std::move(columns));
    }
  } catch (const std::bad_alloc&) {
    drop_adopted();
  } catch (const std::length_error&) {  // a file longer than a buffer can be
    drop_adopted();
  }
}

}  // namespace vmn::engine
