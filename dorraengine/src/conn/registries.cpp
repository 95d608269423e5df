// The process-wide registries and the two publication settings.
//
// Each registry is a function-local static (created once, at first use, even
// when several threads reach it together) holding a hash map with its own
// seed behind its own mutex. A critical section that throws (an allocation
// failure) may leave its map half changed; the registry is then marked
// unusable and skipped for the rest of the process rather than trusted.
#include "vmn/engine/conn/registries.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "conn/hash_mix.hpp"

namespace vmn::engine::conn {

namespace {

using Clock = RegistryClock;

// ---- Keys ----

struct TableKey {
  std::string store;
  std::string table;
  bool operator==(const TableKey&) const = default;
};

// A generation counts writes within one history of the store: the path
// alone names every copy restored to it, so the key names the epoch too.
struct GenerationKey {
  std::string store;
  std::string table;
  int64_t generation = 0;
  // An empty epoch never finds or stores an entry in the registries that use this key.
  std::string epoch;
  bool operator==(const GenerationKey&) const = default;
};

struct KeyHash {
  // Each KeyHash is seeded when constructed, so every registry map hashes with its own seed.
  uint64_t seed = fresh_hash_seed();
  size_t operator()(const TableKey& k) const noexcept {
    uint64_t h = mix_hash_bits(std::hash<std::string_view>{}(k.store) ^ seed);
    // The store hash is mixed before the table hash is added, so swapping the two strings gives a
    // different hash.
    return mix_hash_bits(h + std::hash<std::string_view>{}(k.table));
  }
  size_t operator()(const GenerationKey& k) const noexcept {
    uint64_t h = mix_hash_bits(std::hash<std::string_view>{}(k.store) ^ seed);
    h = mix_hash_bits(h + std::hash<std::string_view>{}(k.table));
    h = mix_hash_bits(h + std::hash<std::string_view>{}(k.epoch));
    // A negative generation enters as its unsigned bit pattern.
    return mix_hash_bits(h + static_cast<uint64_t>(k.generation));
  }
  // Used for the sidecar registry, which is keyed by path alone.
  size_t operator()(const std::string& k) const noexcept {
    return mix_hash_bits(std::hash<std::string_view>{}(k) ^ seed);
  }
};

// ---- The registry shell ----

template <class Map>
class Registry {
 public:
  // Runs f(map) with the lock held. False when the registry is unusable or
  // f threw (which makes it unusable).
  template <class F>
  bool with(F&& f) {
    // The lock is held through f and the catch, so the unusable mark is set before any other
    // thread can enter.
    std::lock_guard hold(mu_);
    if (unusable_) return false;
    try {
      std::forward<F>(f)(map_);
      return true;
    } catch (...) {
      // The exception is swallowed; callers see only the false return.
      unusable_ = true;
      return false;
    }
  }

  // Clears the map and makes the registry usable again, undoing a poisoning.
  void test_reset() {
    std::lock_guard hold(mu_);
    map_.clear();
    unusable_ = false;
  }
  void test_poison() {
    std::lock_guard hold(mu_);
    unusable_ = true;
  }
  size_t test_size() {
    std::lock_guard hold(mu_);
    return map_.size();
  }

 private:
  std::mutex mu_;
  Map map_{0, KeyHash{}};  // guarded by mu_
  bool unusable_ = false;  // guarded by mu_
};

using ReadModels = Registry<std::unordered_map<GenerationKey, ReadModel, KeyHash>>;
using Stamps = Registry<std::unordered_map<TableKey, Clock::time_point, KeyHash>>;
using PendingSet = Registry<std::unordered_set<TableKey, KeyHash>>;
using RowCounts = Registry<std::unordered_map<GenerationKey, uint64_t, KeyHash>>;
using Sidecars = Registry<std::unordered_map<std::string, CachedSidecar, KeyHash>>;

// Each accessor returns the single process-wide instance of its registry.
ReadModels& read_models() {
  static ReadModels r;
  return r;
}
Stamps& demand() {
  static Stamps r;
  return r;
}
Stamps& last_publish() {
  static Stamps r;
  return r;
}
Stamps& last_retry() {
  static Stamps r;
  return r;
}
PendingSet& pending() {
  static PendingSet r;
  return r;
}
RowCounts& row_count_memo() {
  static RowCounts r;
  return r;
}
Sidecars& sidecars() {
  static Sidecars r;
  return r;
}

// Pairs in the pending set, mirrored outside its lock: the retry runs before
// every statement of every writer, and most of the time nothing is pending.
std::atomic<size_t> pending_size{0};

// ---- Settings ----

std::chrono::nanoseconds saturated(uint64_t count, uint64_t ns_per_unit) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Checks before multiplying. With ns_per_unit 1'000'000, any count above kMax / 1'000'000
  // milliseconds saturates at kMax nanoseconds instead of overflowing.
  if (count > kMax / ns_per_unit) return std::chrono::nanoseconds(static_cast<int64_t>(kMax));
  return std::chrono::nanoseconds(static_cast<int64_t>(count * ns_per_unit));
}

// An unset or unparsable environment variable uses the fallback, given in the setting's own unit.
std::chrono::nanoseconds read_setting(const char* name, uint64_t fallback, uint64_t ns_per_unit) {
  return saturated(parse_setting(std::getenv(name)).value_or(fallback), ns_per_unit);
}

std::atomic<Clock::time_point (*)()> test_clock{nullptr};
// A value of -1 or any negative value means no test override; see the checks for t >= 0 below.
std::atomic<int64_t> test_interval_ns{-1};
std::atomic<int64_t> test_ttl_ns{-1};

// Elapsed time since `stamp`; a stamp from the future (only a replaced test
// clock can make one) counts as just now.
std::chrono::nanoseconds since(Clock::time_point stamp, Clock::time_point now) {
  // This also covers equal stamps: no time has passed.
  if (now <= stamp) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - stamp);
}

}  // namespace

// Normalises path text without touching the file system. Repeated slashes collapse, and "." parts
// are dropped except a leading one in a relative path. ".." and symbolic links are kept as
// written. For example, "./a//./b/" gives "./a/b", and "/./x" gives "/x".
std::string store_path_key(std::string_view path) {
  std::string key;
  if (path.starts_with('/')) key.push_back('/');
  bool first = true;
  size_t pos = 0;
  // Using <= lets the last part be read when the path has no trailing slash. An empty path gives
  // an empty key.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    // A leading "." names the directory a relative path starts from; any
    // later "." adds nothing.
    const bool keep = !part.empty() && (part != "." || (first && key.empty()));
    if (part.empty()) continue;
    first = false;
    if (!keep) continue;
    if (!key.empty() && key.back() != '/') key += '/';
    key += part;
  }
  return key;
}

// Identifies the file by device, inode and, where the file system reports it, birth time;
// otherwise born_ns keeps its default. Any statx failure, such as a missing file, gives nullopt.
std::optional<StoreFileId> store_file_id(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  StoreFileId id;
  id.device = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  id.inode = st.stx_ino;
  if (st.stx_mask & STATX_BTIME)
    id.born_ns = st.stx_btime.tv_sec * 1'000'000'000LL + st.stx_btime.tv_nsec;
  return id;
}

// Accepts one optional '+' followed by decimal digits only. Null, "", "+", "-1" and values above
// uint64_t's range give nullopt.
std::optional<uint64_t> parse_setting(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // v * 10 + d fits exactly when v <= (max - d) / 10, so the test rejects overflow before it
    // happens.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A test override is consulted on every call. The environment is read once, at the first call
// without one, with a default of 250 ms.
std::chrono::nanoseconds publish_min_interval() {
  if (int64_t t = test_interval_ns.load(); t >= 0) return std::chrono::nanoseconds(t);
  static const auto value = read_setting("DORRA_INDEX_PUBLISH_MIN_INTERVAL_MS", 250, 1'000'000);
  return value;
}

std::chrono::nanoseconds demand_ttl() {
  if (int64_t t = test_ttl_ns.load(); t >= 0) return std::chrono::nanoseconds(t);
  // The default is 900 seconds.
  static const auto value = read_setting("DORRA_INDEX_DEMAND_TTL_SEC", 900, 1'000'000'000);
  return value;
}

Clock::time_point registry_now() {
  if (auto f = test_clock.load()) return f();
  return Clock::now();
}

std::optional<ReadModel> find_read_model(const std::string& store, const std::string& table,
                                         int64_t generation, const std::string& epoch) {
  std::optional<ReadModel> out;
  if (epoch.empty()) return out;
  // The model is copied out, so the lock is not held while the caller uses it.
  read_models().with([&](auto& map) {
    auto it = map.find(GenerationKey{store, table, generation, epoch});
    if (it != map.end()) out = it->second;
  });
  return out;
}

void offer_read_model(const std::string& store, const std::string& table, int64_t generation,
                      const std::string& epoch, ReadModel model) {
  if (epoch.empty()) return;
  read_models().with([&](auto& map) {
    GenerationKey key{store, table, generation, epoch};
    auto it = map.find(key);
    if (it != map.end()) {
      ReadModel& held = it->second;
      // A model for a different file replaces the held one outright. For the same file, a
      // replacement must add an id index or row count the held one lacks; otherwise the first
      // publication stays.
      if (held.file != model.file) {
        held = std::move(model);
        return;
      }
      const bool better_ids = model.ids.built && !held.ids.built;
      const bool better_count = model.row_count && !held.row_count;
      if (better_ids || better_count) held = std::move(model);
      return;
    }
    // Past 31 entries the whole map is cleared, keeping it at most 32.
    if (map.size() > 31) map.clear();
    map.emplace(std::move(key), std::move(model));
  });
}

void record_index_demand(const std::string& store, const std::string& table, Clock::time_point now) {
  demand().with([&](auto& map) {
    // At 32 entries the map is cleared even when the key is already present.
    if (map.size() >= 32) map.clear();
    map.insert_or_assign(TableKey{store, table}, now);
  });
}

bool index_demanded_recently(const std::string& store, const std::string& table) {
  std::optional<Clock::time_point> stamp;
  demand().with([&](auto& map) {
    auto it = map.find(TableKey{store, table});
    if (it != map.end()) stamp = it->second;
  });
  // If the registry is unusable, no stamp is found and the answer is false.
  return stamp && since(*stamp, registry_now()) < demand_ttl();
}

bool claim_publish_after_commit(const std::string& store, const std::string& table,
                                Clock::time_point now) {
  bool due = false;
  const bool ran = last_publish().with([&](auto& map) {
    TableKey key{store, table};
    auto it = map.find(key);
    due = it == map.end() || since(it->second, now) >= publish_min_interval();
    if (map.size() > 31) map.clear();
    // The stamp is updated even when the claim is not due. With a 250 ms interval, commits at 0,
    // 200 and 400 ms claim only at 0, because each later one is measured from the previous commit.
    map.insert_or_assign(std::move(key), now);
  });
  // An unusable registry never grants a claim.
  return ran && due;
}

bool claim_retry_publish(const std::string& store, const std::string& table, Clock::time_point now) {
  bool due = false;
  const bool ran = last_retry().with([&](auto& map) {
    TableKey key{store, table};
    auto it = map.find(key);
    due = it == map.end() || since(it->second, now) >= publish_min_interval();
    // Unlike the commit claim, a refused retry leaves the stamp alone. Retries at 0, 200 and 400
    // ms with a 250 ms interval claim at 0 and 400.
    if (!due) return;
    if (map.size() > 31) map.clear();
    map.insert_or_assign(std::move(key), now);
  });
  return ran && due;
}

void pending_publish_add(const std::string& store, const std::string& table) {
  pending().with([&](auto& set) {
    if (set.size() >= 32) set.clear();
    set.insert(TableKey{store, table});
    // The mirror is written under the set's lock after every change.
    pending_size.store(set.size());
  });
}

void pending_publish_remove(const std::string& store, const std::string& table) {
  // The unlocked mirror lets the common empty case skip the lock.
  if (pending_size.load() == 0) return;
  pending().with([&](auto& set) {
    set.erase(TableKey{store, table});
    pending_size.store(set.size());
  });
}

std::vector<std::string> pending_publish_tables(const std::string& store) {
  std::vector<std::string> out;
  if (pending_size.load() == 0) return out;
  const bool ran = pending().with([&](auto& set) {
    for (const TableKey& k : set)
      if (k.store == store) out.push_back(k.table);
  });
  // An unusable registry yields no tables rather than a partial list.
  if (!ran) out.clear();
  return out;
}

std::optional<uint64_t> memoised_row_count(const std::string& store, const std::string& table,
                                           int64_t generation, const std::string& epoch) {
  std::optional<uint64_t> out;
  if (epoch.empty()) return out;
  row_count_memo().with([&](auto& map) {
    auto it = map.find(GenerationKey{store, table, generation, epoch});
    if (it != map.end()) out = it->second;
  });
  return out;
}

void memoise_row_count(const std::string& store, const std::string& table, int64_t generation,
                       const std::string& epoch, uint64_t count) {
  if (epoch.empty()) return;
  row_count_memo().with([&](auto& map) {
    GenerationKey key{store, table, generation, epoch};
    // At 64 entries the map is cleared only when the key is new, so updating an existing count
    // never empties it.
    if (map.size() >= 64 && !map.contains(key)) map.clear();
    map.insert_or_assign(std::move(key), count);
  });
}

std::optional<CachedSidecar> cached_sidecar(const std::string& sidecar_path) {
  std::optional<CachedSidecar> out;
  sidecars().with([&](auto& map) {
    auto it = map.find(sidecar_path);
    if (it != map.end()) out = it->second;
  });
  return out;
}

void cache_sidecar(const std::string& sidecar_path, CachedSidecar entry) {
  sidecars().with([&](auto& map) {
    // The sidecar cache holds at most four paths; a new path at the limit clears it.
    if (map.size() >= 4 && !map.contains(sidecar_path)) map.clear();
    map.insert_or_assign(sidecar_path, std::move(entry));
  });
}

// Passing nullptr restores the real clock.
void test_set_clock(Clock::time_point (*now)()) { test_clock.store(now); }

void test_set_settings(std::chrono::nanoseconds interval, std::chrono::nanoseconds ttl) {
  // Negative durations switch both overrides off again, since only values >= 0 are honoured.
  test_interval_ns.store(interval.count());
  test_ttl_ns.store(ttl.count());
}

void test_reset_registries() {
  read_models().test_reset();
  demand().test_reset();
  last_publish().test_reset();
  last_retry().test_reset();
  pending().test_reset();
  // The mirror must be zeroed separately, because test_reset clears the set without touching it.
  pending_size.store(0);
  row_count_memo().test_reset();
  sidecars().test_reset();
}

size_t test_registry_size(RegistryId id) {
  switch (id) {
    case RegistryId::ReadModels: return read_models().test_size();
    case RegistryId::Demand: return demand().test_size();
    case RegistryId::LastPublish: return last_publish().test_size();
    case RegistryId::LastRetry: return last_retry().test_size();
    case RegistryId::Pending: return pending().test_size();
    case RegistryId::RowCounts: return row_count_memo().test_size();
    case RegistryId::Sidecars: return sidecars().test_size();
  }
  // Reached only for a value outside the named enumerators.
  return 0;
}

void test_poison_registry(RegistryId id) {
  switch (id) {
    case RegistryId::ReadModels: read_models().test_poison(); break;
    case RegistryId::Demand: demand().test_poison(); break;
    case RegistryId::LastPublish: last_publish().test_poison(); break;
    case RegistryId::LastRetry: last_retry().test_poison(); break;
    case RegistryId::Pending: pending().test_poison(); break;
    case RegistryId::RowCounts: row_count_memo().test_poison(); break;
    case RegistryId::Sidecars: sidecars().test_poison(); break;
  }
}

}  // namespace vmn::engine::conn
