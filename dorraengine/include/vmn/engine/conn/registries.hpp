// The process-wide registries through which connections of one process that
// open the same store file share index work, and the two settings that time
// the publication of read models.
//
// Registries: published read models by (store, table, write generation,
// write epoch);
// readers' latest demand, the latest publication after a commit and the
// latest retried publication by (store, table); the set of (store, table)
// pairs whose publication was throttled; committed row counts by (store,
// table, generation, epoch); decoded sidecars by sidecar path. A generation
// counts writes within one history of a store, and the path names whatever
// file is restored to it: the epoch (catalog/meta.hpp) names the history,
// and nothing is memoised or found without one. Each registry is
// cleared whole under its capacity rule, never trimmed entry by entry.
//
// A store is named by the path the connection was opened with, compared
// component by component without asking the file system: "a//b/", "a/b" and
// "a/./b" are one store, "x.db" and "/abs/x.db" are two (see store_path_key).
//
// Thread-safety: every function here is safe to call from any thread. Each
// registry has its own mutex, held only inside one call, so a caller never
// holds two registry locks at once; callers hold their connection's mutex
// around these calls (connection first, then one registry). A registry whose
// critical section failed part-way (an allocation failure) is left unusable
// and skipped from then on: lookups find nothing, writes are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmn/engine/index/index_records.hpp"

namespace vmn::engine {

struct PersistedColIndexes;  // the decoded sidecar (sidecar.hpp)

// Which file a store path named when a connection opened it: the path alone
// names another file once the store was deleted and made again, or once a
// relative path is opened from another directory, and generations restart
// with the file. The birth time tells apart a new file that got the old
// one's inode number.
struct StoreFileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t born_ns = 0;  // 0 where the file system keeps no birth time
  bool operator==(const StoreFileId&) const = default;
};

// The published state of one table at one write generation. The maps are
// shared with the publisher and never changed while shared, so whoever holds
// a copy reads them without a lock.
struct ReadModel {
  ColumnIndex columns;            // always built
  IdIndex ids;                    // built or not
  std::optional<uint64_t> row_count;  // committed rows, when known
  std::optional<StoreFileId> file;    // the publisher's store file
};

// The length and modification time of a sidecar file when it was decoded,
// and the file they were read from: a relative store path names another
// sidecar under another working directory, and the key alone would not tell.
struct SidecarStamp {
  uint64_t length = 0;
  int64_t modified_ns = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const SidecarStamp&) const = default;
};

struct CachedSidecar {
  std::shared_ptr<const PersistedColIndexes> records;
  SidecarStamp stamp;
};

namespace conn {

using RegistryClock = std::chrono::steady_clock;

// The registry key of a store path: its components joined by "/", with a
// leading "/" when the path is absolute. Empty and "." components are
// dropped, except a "." that starts a relative path.
std::string store_path_key(std::string_view path);

// The identity of the file at `path`, or none when it cannot be read.
std::optional<StoreFileId> store_file_id(const std::string& path);

// The settings, read from the environment once per process at first use.
// DORRA_INDEX_PUBLISH_MIN_INTERVAL_MS (default 250 ms; 0: no throttling).
std::chrono::nanoseconds publish_min_interval();
// DORRA_INDEX_DEMAND_TTL_SEC (default 900 s; 0: a demand is never live).
std::chrono::nanoseconds demand_ttl();
// A setting's value: an optional "+" and one or more decimal digits, at most
// 2^64-1; anything else (null included) is none and gives the default.
std::optional<uint64_t> parse_setting(const char* text);

// The registries' clock (monotonic). Tests may replace it.
RegistryClock::time_point registry_now();

// ---- Published read models ----
// The model stored under the key, or none (always none without an epoch).
std::optional<ReadModel> find_read_model(const std::string& store, const std::string& table,
                                         int64_t generation, const std::string& epoch);
// Stores `model` under the key. An existing entry of the same file is
// replaced only when the new model improves it (a built id index where it
// had none, or a row count where it had none); one of another file always.
// Without an epoch nothing is stored.
void offer_read_model(const std::string& store, const std::string& table, int64_t generation,
                      const std::string& epoch, ReadModel model);

// ---- Demand ----
void record_index_demand(const std::string& store, const std::string& table,
                         RegistryClock::time_point now);
// True while a demand for the pair is younger than demand_ttl().
bool index_demanded_recently(const std::string& store, const std::string& table);

// ---- Throttling ----
// Publication after a commit: whether it is due (no stamp, or one at least
// publish_min_interval() old); the stamp becomes `now` either way.
bool claim_publish_after_commit(const std::string& store, const std::string& table,
                                RegistryClock::time_point now);
// A retried publication: when due the stamp becomes `now`; when not, nothing
// is written.
bool claim_retry_publish(const std::string& store, const std::string& table,
                         RegistryClock::time_point now);

// ---- Pending publications ----
void pending_publish_add(const std::string& store, const std::string& table);
void pending_publish_remove(const std::string& store, const std::string& table);
// The tables of `store` waiting for a retry, in the set's own order.
std::vector<std::string> pending_publish_tables(const std::string& store);

// ---- Open-time caches ----
std::optional<uint64_t> memoised_row_count(const std::string& store, const std::string& table,
                                           int64_t generation, const std::string& epoch);
void memoise_row_count(const std::string& store, const std::string& table, int64_t generation,
                       const std::string& epoch, uint64_t count);
std::optional<CachedSidecar> cached_sidecar(const std::string& sidecar_path);
void cache_sidecar(const std::string& sidecar_path, CachedSidecar entry);

// For tests, in every build (so that no test branch needs a build of its
// own): a replacement clock (nullptr restores the monotonic one), the two
// settings as if read from the environment, every registry emptied and made
// usable again, sizes of the registries, and a registry left unusable.
void test_set_clock(RegistryClock::time_point (*now)());
void test_set_settings(std::chrono::nanoseconds interval, std::chrono::nanoseconds ttl);
void test_reset_registries();
enum class RegistryId { ReadModels, Demand, LastPublish, LastRetry, Pending, RowCounts, Sidecars };
size_t test_registry_size(RegistryId id);
void test_poison_registry(RegistryId id);

}  // namespace conn
}  // namespace vmn::engine
