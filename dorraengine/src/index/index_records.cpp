// The in-memory index records: seeded hashing, private copies of shared maps
// and the order of ordered-index keys.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string_view>

#include "vmn/engine/index/index_records.hpp"

#include "conn/hash_mix.hpp"
#include "vmn/platform/code_path.hpp"

namespace vmn::engine {

uint64_t fresh_hash_seed() {
  static std::atomic<uint64_t> counter{
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  return mix_hash_bits(counter.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed));
}

size_t SeededHash::operator()(std::string_view s) const {
  return mix_hash_bits(std::hash<std::string_view>{}(s) ^ seed);
}

ColumnIndex ColumnIndex::make(std::vector<std::string> columns) {
  ColumnIndex ci;
  ci.columns = std::move(columns);
  ci.map = std::make_shared<ColumnIndexMap>();
  return ci;
}

namespace {

// use_count() reads the count with relaxed ordering: when another holder
// has just dropped its handle, its last reads of the map must happen before
// our writes, which the acquire fence after seeing the count at one gives
// (the release half is the handle's own decrement).
template <class Ptr>
bool sole_holder(const Ptr& p) {
  if (p.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace

ColumnIndexMap& ColumnIndex::make_private() {
  if (!map) {
    map = std::make_shared<ColumnIndexMap>();
  } else if (!sole_holder(map)) {
    map = std::make_shared<ColumnIndexMap>(*map);
  }
  return *map;
}

void ColumnIndex::reset() {
  map = std::make_shared<ColumnIndexMap>();
  built = false;
}

OrderedIndexMap& OrderedIndex::make_private() {
  if (!sole_holder(map)) map = std::make_shared<OrderedIndexMap>(*map);
  return *map;
}

VMN_DELETE_PATH
IdIndexMap& IdIndex::make_private() {
  if (!map) {
    map = std::make_shared<IdIndexMap>(fresh_hash_seed());
  } else if (!sole_holder(map)) {
    map = std::make_shared<IdIndexMap>(*map);
  }
  if (!repeated) {
    repeated = std::make_shared<IdRepeatSet>(0, SeededHash{fresh_hash_seed()});
  } else if (!sole_holder(repeated)) {
    repeated = std::make_shared<IdRepeatSet>(*repeated);
  }
  return *map;
}

void IdIndex::reset() {
  map = std::make_shared<IdIndexMap>(fresh_hash_seed());
  repeated = std::make_shared<IdRepeatSet>(0, SeededHash{fresh_hash_seed()});
  built = false;
}

}  // namespace vmn::engine
