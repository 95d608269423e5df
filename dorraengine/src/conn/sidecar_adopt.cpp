// Taking over the indexes that an earlier connection persisted in the
// sidecar file, when a connection opens.
//
// A table's persisted indexes are adopted only while they still describe the
// table exactly: from a file written for this very store (it names the
// store's identity) in its present history (it names the store's write
// epoch, see catalog/meta.hpp) and undamaged (its checksum matches), and
// only with the same in-memory index columns, the same write generation and
// the same committed row count of this file as the file recorded. Whatever
// is not adopted is built by scan on first use, so nothing here may fail an
// open: every failure (no file, unreadable, undecodable, damaged, another
// version, another store's or another history's, a stale entry, no memory)
// leaves the caches without that table. A file whose indexes no table could
// have (the decoder's checks, and an ordered index naming rows the table
// lacks) is ignored whole.
//
// One decode of an unchanged file serves every open in the process
// (SidecarCache); the adopted column, id and ordered maps stay shared with
// the cached decode and are copied by the first write that changes them.
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <new>
#include <stdexcept>

#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/conn/registries.hpp"
#include "vmn/engine/conn/sidecar.hpp"
#include "vmn/platform/aside_thread.hpp"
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

// The bytes of `file` into `all`, which holds as many. A large file (as its
// decode counts them) is read in two halves at once: the buffer is memory
// the process never touched, and the kernel's copy and the faults of its
// pages went one after another on the opening thread (93 MB: 43-52 ms).
bool read_whole(const vmn::store::File& file, std::span<uint8_t> all) {
  namespace pos_io = vmn::store::pos_io;
  if (all.size() < conn::kSidecarMapAsideFrom) return pos_io::read_exact_at(file, all, 0).has_value();
  const size_t half = (all.size() / 2) & ~size_t{4095};
  bool second = false;
  vmn::AsideThread aside;
  if (!aside.start([&] { second = pos_io::read_exact_at(file, all.subspan(half), half).has_value(); }))
    return pos_io::read_exact_at(file, all, 0).has_value();
  const bool first = pos_io::read_exact_at(file, all.first(half), 0).has_value();
  aside.join();
  aside.rethrow_failure();
  return first && second;
}

// The decoded sidecar at `path`, through the cache; none when there is no
// usable file. `before_decode` runs once the file was found and must be
// read and decoded, with its length.
template <class BeforeDecode>
std::optional<Decoded> load_sidecar(const std::string& path, BeforeDecode&& before_decode) {
  // Opened without blocking and only as a regular file: a FIFO or a
  // directory put in its place must not hang or fail the open.
  auto file = vmn::store::File::open_regular(vmn::store::real_file_system(), path, O_RDONLY);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return std::nullopt;
  const SidecarStamp stamp = stamp_of(st);

  if (auto cached = conn::cached_sidecar(path); cached && cached->stamp == stamp && cached->records)
    return cached->records;

  before_decode(stamp.length);
  // Not zeroed first: the read fills every byte, and a large file's
  // buffer is new memory that zeroing would walk once more. Once decoded,
  // the buffer is given to page images: the first statements after an open
  // read many pages, and memory faulted in by the read costs them nothing.
  const auto length = static_cast<size_t>(stamp.length);
  auto bytes = vmn::store::PageMemory::map(length);
  if (!bytes && length != 0) throw std::bad_alloc();
  const std::span<uint8_t> all(bytes.data(), length);
  if (!read_whole(*file, all)) return std::nullopt;
  auto decoded = conn::decode_sidecar(all);
  vmn::store::give_to_page_images(std::move(bytes));
  if (!decoded) return std::nullopt;
  Decoded shared = std::make_shared<const PersistedColIndexes>(std::move(*decoded));
  conn::cache_sidecar(path, CachedSidecar{shared, stamp});
  return shared;
}

// The committed row count of a table at `generation` of history `epoch`,
// through the process-wide memo: opening several connections on one store
// counts each table once per generation. A file restored under the same
// path at the same generation is another history, and is counted afresh.
std::optional<uint64_t> committed_row_count(Store& store, const std::string& store_key,
                                            const std::string& epoch, const std::string& table,
                                            int64_t generation, uint32_t root) {
  if (auto memo = conn::memoised_row_count(store_key, table, generation, epoch)) return memo;
  auto counted = store.tree_row_count(store.tree(root));
  if (!counted) return std::nullopt;
  conn::memoise_row_count(store_key, table, generation, epoch, *counted);
  return *counted;
}

// Sorts `keys`, which the decoder found distinct. Row keys mostly lie in a
// range not much wider than their count: set a bit for each and read them
// back in order, where a sort of a million took a tenth of what adopting
// the ordered index costs.
void sort_distinct(std::vector<int64_t>& keys) {
  if (keys.size() < 2) return;
  const auto [lo, hi] = std::minmax_element(keys.begin(), keys.end());
  const uint64_t base = static_cast<uint64_t>(*lo);
  const uint64_t span = static_cast<uint64_t>(*hi) - base;
  if (span / 16 >= keys.size()) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  std::vector<uint64_t> bits(static_cast<size_t>(span / 64 + 1));
  for (int64_t k : keys) {
    const uint64_t b = static_cast<uint64_t>(k) - base;
    bits[b >> 6] |= uint64_t{1} << (b & 63);
  }
  size_t n = 0;
  for (size_t w = 0; w < bits.size(); ++w)
    for (uint64_t word = bits[w]; word != 0; word &= word - 1)
      keys[n++] = static_cast<int64_t>(base + (uint64_t{w} << 6) + static_cast<uint64_t>(std::countr_zero(word)));
  // Fewer than were handed in: some were not distinct after all.
  if (n != keys.size()) keys.resize(n);
}

// The row keys `ordered` names.
std::vector<int64_t> ordered_rows(const OrderedIndex& ordered) {
  std::vector<int64_t> keys;
  for (const auto& [key, rows] : *ordered.map) keys.insert(keys.end(), rows.begin(), rows.end());
  return keys;
}

// Whether every row `ordered` names is one of `table_keys`, which ascend
// strictly. Where the decode laid the rows out as bits (`bits`, else null)
// and names as many as there are keys, that is whether each key is among
// them: the rows are distinct. Else they mostly lie in a range not much
// wider than their count: a bit each for the keys, looked up for each row,
// where the rows were sorted and merged with them.
bool all_among(const OrderedIndex& ordered, const RowBits* bits, const std::vector<int64_t>& table_keys) {
  if (bits != nullptr && bits->count == table_keys.size()) {
    for (int64_t k : table_keys)
      if (!bits->has(k)) return false;
    return true;
  }
  if (table_keys.empty()) return ordered_rows(ordered).empty();
  const uint64_t base = static_cast<uint64_t>(table_keys.front());
  const uint64_t span = static_cast<uint64_t>(table_keys.back()) - base;
  if (span / 16 >= table_keys.size()) {
    std::vector<int64_t> keys = ordered_rows(ordered);
    sort_distinct(keys);
    return std::includes(table_keys.begin(), table_keys.end(), keys.begin(), keys.end());
  }
  std::vector<uint64_t> bits_of_keys(static_cast<size_t>(span / 64 + 1));
  for (int64_t k : table_keys) {
    const uint64_t b = static_cast<uint64_t>(k) - base;
    bits_of_keys[b >> 6] |= uint64_t{1} << (b & 63);
  }
  for (const auto& [key, rows] : *ordered.map) {
    for (int64_t k : rows) {
      const uint64_t b = static_cast<uint64_t>(k) - base;
      if (b > span || (bits_of_keys[b >> 6] >> (b & 63) & 1) == 0) return false;
    }
  }
  return true;
}

// Whether every row the ordered index names is a row of the table. The
// decoder saw them distinct and as many as the table's rows, so they are
// then exactly its rows; ordered reads pass over a row they do not find,
// and would leave out the one it stood in for. The keys are found along
// the leaf chain (the row count read it just before) without decoding a
// record, once per decode of the file in the process (ordered_rows_found).
// `table_keys`, the keys that count read along the chain when it gave
// them: looking there spares reading every leaf from the file again.
bool rows_exist(Store& store, uint32_t root, const OrderedIndex& ordered, const RowBits* bits,
                const std::vector<int64_t>* table_keys) {
  // A chain out of order is no sound tree's; the walk below reports it.
  if (table_keys != nullptr && std::adjacent_find(table_keys->begin(), table_keys->end(),
                                                  std::greater_equal<int64_t>()) == table_keys->end())
    return all_among(ordered, bits, *table_keys);
  std::vector<int64_t> keys = ordered_rows(ordered);
  sort_distinct(keys);
  size_t found = 0;
  auto st = store.tree(root).get_many_each(keys, [&found](int64_t, std::span<const uint8_t>) { ++found; });
  return st && found == keys.size();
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
  // A large file's decode takes about as long as counting the rows of the
  // tables it may hold, which the checks below need: they are counted
  // meanwhile on a thread of their own. The counts stay in the store (as
  // the checks would leave them), whatever the file turns out to hold; a
  // count that fails is made again below, and fails there as it would.
  // The keys each count read along its chain, by root (set on `counting`,
  // read once it is joined, which its destructor does on every path out).
  std::unordered_map<uint32_t, std::vector<int64_t>> chain_keys;
  vmn::AsideThread counting;
  auto count_while_decoding = [&](uint64_t length) {
    constexpr uint64_t kCountAsideFrom = uint64_t{1} << 20;
    if (length < kCountAsideFrom) return;
    std::vector<uint32_t> roots;
    for (const auto& [table, root] : table_roots)
      if (conn::has_memory_index_columns(catalog, table)) roots.push_back(root);
    if (roots.empty()) return;
    counting.start([this, &chain_keys, roots = std::move(roots)] {
      for (uint32_t root : roots) {
        std::optional<std::vector<int64_t>> keys;
        (void)store->tree_row_count(store->tree(root), keys);
        if (keys) chain_keys.insert_or_assign(root, std::move(*keys));
      }
    });
  };
  try {
    auto loaded = load_sidecar(conn::sidecar_path(store->pager().path()), count_while_decoding);
    counting.join();
    if (!loaded) return;
    const Decoded& records = *loaded;
    if (records->format_version != conn::kSidecarFormatVersion) return;
    // Stores in one directory share the file, a link may put another
    // store's file in its place, and a store made again under the same path
    // starts its generations and counts over: any of them may match the
    // file's stamps by chance while the rows differ. Only the store the file
    // names is its own; and damage that still decodes is caught by the
    // checksum, which a file without one cannot show.
    if (!records->checksummed || records->store_id.empty() || records->store_id != meta_cache.store_id) return;
    // Every copy of the store keeps its identity, and two copies that took
    // as many writes each have equal generations and counts with other
    // rows; a store restored from a backup likewise. Only a file of the
    // store's present history describes it. A file that names no epoch
    // (written before epochs were kept) is ignored: the next persist
    // replaces it.
    if (records->epoch.empty() || records->epoch != meta_cache.epoch) return;

    for (const PersistedTableIndex& e : records->tables) {
      auto root = table_roots.find(e.table);
      if (root == table_roots.end()) continue;
      if (!conn::same_column_set(conn::memory_index_columns(catalog, e.table), e.columns)) continue;
      auto generation = meta::colgen(meta_cache, *store, e.table);
      if (!generation || *generation != e.generation) continue;
      auto count = committed_row_count(*store, store_key, meta_cache.epoch, e.table, e.generation, root->second);
      if (!count || *count != e.row_count) continue;
      // The ordered index's rows are looked for in the table beside the
      // adoption below, which does not touch the store; a row not found
      // drops what was adopted, this table's too.
      constexpr size_t kLookAsideFrom = size_t{1} << 15;
      const bool look = e.ordered_index.built && !e.ordered_rows_found.is_set();
      bool found = true;
      vmn::AsideThread looking;
      const auto keys = chain_keys.find(root->second);
      const std::vector<int64_t>* table_keys = keys == chain_keys.end() ? nullptr : &keys->second;
      auto look_up = [&] {
        found = rows_exist(*store, root->second, e.ordered_index, e.ordered_row_bits.get(), table_keys);
      };
      if (look && (e.ordered_index.map->size() < kLookAsideFrom || !looking.start(look_up))) look_up();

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
      if (columns.map && e.index.vague_of.lock() == columns.map) {
        columns.vague_columns = e.index.vague_columns;
        columns.float_columns = e.index.float_columns;
        columns.vague_of = columns.map;
      }
      col_indexes.insert_or_assign(e.table, std::move(columns));
      looking.join();
      looking.rethrow_failure();
      if (!found) {
        drop_adopted();
        return;
      }
      if (look) e.ordered_rows_found.set();
    }
  } catch (const std::bad_alloc&) {
    drop_adopted();
  } catch (const std::length_error&) {  // a file longer than a buffer can be
    drop_adopted();
  }
}

}  // namespace vmn::engine
