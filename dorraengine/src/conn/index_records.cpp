// The in-memory index records: seeded hashing, private copies of shared maps
// and the order of ordered-index keys.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string_view>

#include "vmn/engine/index_records.hpp"

namespace vmn::engine {

namespace {

// Runs the same shifts and multiplies as mix_hash_bits, so every input bit reaches every output
// bit and a seed xor-ed in beforehand changes the whole hash.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

// One process-wide counter, started from the steady clock, is advanced by a fixed step with an
// atomic add, so concurrent callers get distinct values, and mixing spreads those neighbouring
// values into unrelated seeds.
uint64_t fresh_hash_seed() {
  static std::atomic<uint64_t> counter{
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  return mix(counter.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed));
}

size_t SeededHash::operator()(const std::string& s) const noexcept {
  return mix(std::hash<std::string_view>{}(s) ^ seed);
}

// The column is seeded and mixed before the key is added, so one key under two columns hashes
// differently.
size_t ColumnKeyHash::operator()(const ColumnKey& k) const noexcept {
  uint64_t h = std::hash<std::string_view>{}(k.column);
  h = mix(h ^ seed) + std::hash<std::string_view>{}(k.key);
  return mix(h);
}

ColumnIndex ColumnIndex::make(std::vector<std::string> columns) {
  ColumnIndex ci;
  ci.columns = std::move(columns);
  ci.map = std::make_shared<ColumnIndexMap>(0, ColumnKeyHash{fresh_hash_seed()});
  return ci;
}

// Copies only while another holder shares the map, so a shared map is never changed in place; the
// copy keeps the shared map's seed.
ColumnIndexMap& ColumnIndex::make_private() {
  if (!map) {
    map = std::make_shared<ColumnIndexMap>(0, ColumnKeyHash{fresh_hash_seed()});
  } else if (map.use_count() > 1) {
    map = std::make_shared<ColumnIndexMap>(*map);
  }
  return *map;
}

// Replaces rather than clears the map, so other holders keep their entries.
void ColumnIndex::reset() {
  map = std::make_shared<ColumnIndexMap>(0, ColumnKeyHash{fresh_hash_seed()});
  built = false;
}

IdIndexMap& IdIndex::make_private() {
  if (!map) {
    map = std::make_shared<IdIndexMap>();
  } else if (map.use_count() > 1) {
    map = std::make_shared<IdIndexMap>(*map);
  }
  return *map;
}

void IdIndex::reset() {
  map = std::make_shared<IdIndexMap>();
  built = false;
}

}  // namespace vmn::engine
