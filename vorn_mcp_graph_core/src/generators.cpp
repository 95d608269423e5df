// Seeded G(n, m) random graphs.
//
// The generator is PCG64 (XSL-RR 128/64). A 64-bit seed is expanded to 32
// bytes with eight PCG32 steps (state 128 bits = bytes 0..15, increment =
// bytes 16..31, little-endian, increment made odd), the state is then
// advanced once past the increment, and each output steps first and then
// permutes. Draws in [0, n) use Lemire's multiply-and-reject on the low 32
// bits of an output. The same (n, m, seed) must always give the same edges,
// so none of these steps may change.
#include <sys/sysinfo.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "vmn/graph/graph.hpp"

namespace vmn::graph {

namespace {

using u128 = unsigned __int128;

class Pcg64 {
 public:
  explicit Pcg64(uint64_t seed) {
    uint8_t bytes[32];
    uint64_t s = seed;
    for (int i = 0; i < 8; ++i) {
      s = s * 0x5851f42d4c957f2dull + 0xa17654e46fbe17f3ull;
      const auto xorshifted = static_cast<uint32_t>((s >> 45) ^ (s >> 27));
      const auto rot = static_cast<uint32_t>(s >> 59);
      const uint32_t word = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
      for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(word >> (8 * b));
    }
    state_ = read_le128(bytes);
    inc_ = read_le128(bytes + 16) | 1;
    state_ += inc_;
    step();
  }

  uint64_t next_u64() {
    step();
    const auto x = static_cast<uint64_t>(state_ >> 64) ^ static_cast<uint64_t>(state_);
    const auto rot = static_cast<unsigned>(state_ >> 122);
    return (x >> rot) | (x << ((64 - rot) & 63));
  }

  // Uniform in [0, n) for 1 <= n <= 2^32.
  uint32_t below(uint64_t n) {
    if (n == (uint64_t{1} << 32)) return static_cast<uint32_t>(next_u64());
    const auto range = static_cast<uint32_t>(n);
    const uint32_t threshold = static_cast<uint32_t>(0u - range) % range;
    for (;;) {
      const uint64_t p = static_cast<uint64_t>(static_cast<uint32_t>(next_u64())) * range;
      if (static_cast<uint32_t>(p) >= threshold) return static_cast<uint32_t>(p >> 32);
    }
  }

 private:
  static constexpr u128 kMultiplier = (u128{0x2360ed051fc65da4ull} << 64) | 0x4385df649fccf645ull;
  static u128 read_le128(const uint8_t* p) {
    u128 v = 0;
    for (int i = 15; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }
  void step() { state_ = state_ * kMultiplier + inc_; }
  u128 state_, inc_;
};

// Open-addressing set of unordered pairs packed as (lo << 32 | hi); the empty
// marker is a pair no edge can be (lo == hi).
class PairSet {
 public:
  explicit PairSet(uint64_t expected) {
    uint64_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, kEmpty);
    mask_ = cap - 1;
  }
  // True when inserted, false when already present.
  bool insert(uint64_t key) {
    uint64_t i = mix(key) & mask_;
    while (slots_[i] != kEmpty) {
      if (slots_[i] == key) return false;
      i = (i + 1) & mask_;
    }
    slots_[i] = key;
    return true;
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  static uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return x;
  }
  std::vector<uint64_t> slots_;
  uint64_t mask_ = 0;
};

using EdgeLists = std::pair<std::vector<uint32_t>, std::vector<uint32_t>>;

// Refuses up front what the caller could never hold: the two lists, the seen
// set and the Python lists of ints built from them take about 128 bytes per
// edge. Past the machine's memory an allocation may "succeed" on overcommit
// and the process be killed later while filling it.
u128 usable_memory() {
  struct sysinfo si {};
  u128 ram = ~u128{0};
  if (sysinfo(&si) == 0) ram = static_cast<u128>(si.totalram) * si.mem_unit;
  // A container's own limit (cgroup v2), when it is lower.
  if (std::FILE* f = std::fopen("/sys/fs/cgroup/memory.max", "r")) {
    unsigned long long limit = 0;
    if (std::fscanf(f, "%llu", &limit) == 1 && limit < ram) ram = limit;
    std::fclose(f);
  }
  return ram;
}

GraphResult<void> check_memory(uint64_t m) {
  if (static_cast<u128>(m) * 128 <= usable_memory()) return {};
  return std::unexpected(GraphError::no_memory("gnm_random_graph: m=" + std::to_string(m) +
                                               " edges need more memory than this machine has"));
}

EdgeLists complete_graph(uint64_t n, uint64_t m) {
  EdgeLists e;
  e.first.reserve(m);
  e.second.reserve(m);
  for (uint64_t u = 0; u < n; ++u)
    for (uint64_t v = u + 1; v < n; ++v) {
      e.first.push_back(static_cast<uint32_t>(u));
      e.second.push_back(static_cast<uint32_t>(v));
    }
  return e;
}

EdgeLists random_edges(uint64_t n, uint64_t m, uint64_t seed) {
  EdgeLists e;
  e.first.reserve(m);
  e.second.reserve(m);
  PairSet seen(m);
  Pcg64 rng(seed);
  while (e.first.size() < m) {
    const uint32_t u = rng.below(n);
    const uint32_t v = rng.below(n);
    if (u == v) continue;
    const uint64_t key = u < v ? (uint64_t{u} << 32 | v) : (uint64_t{v} << 32 | u);
    if (!seen.insert(key)) continue;
    e.first.push_back(u);
    e.second.push_back(v);
  }
  return e;
}

}  // namespace

GraphResult<EdgeLists> gnm_random_graph(uint64_t n, uint64_t m, uint64_t seed) try {
  if (n == 0) return std::unexpected(GraphError::bad_argument("n must be >= 1 (G(n, m) is undefined for n=0)"));
  uint64_t max_edges = 0;
  if (n > 1) {
    if (n > (uint64_t{1} << 32))
      return std::unexpected(GraphError::bad_argument(
          "n=" + std::to_string(n) + " is too large: n*(n-1) overflows the 64-bit unsigned machine word"));
    max_edges = n * (n - 1) / 2;
  }
  if (m > max_edges)
    return std::unexpected(GraphError::bad_argument("m=" + std::to_string(m) + " exceeds n*(n-1)/2=" +
                                                    std::to_string(max_edges) +
                                                    " for undirected G(n, m) with n=" + std::to_string(n)));
  if (m == 0) return EdgeLists{};
  if (auto r = check_memory(m); !r) return std::unexpected(r.error());
  if (m == max_edges) return complete_graph(n, m);
  return random_edges(n, m, seed);
} catch (const std::bad_alloc&) {
  return std::unexpected(GraphError::no_memory("gnm_random_graph: out of memory"));
} catch (const std::length_error&) {
  return std::unexpected(GraphError::no_memory("gnm_random_graph: out of memory"));
}

}  // namespace vmn::graph
