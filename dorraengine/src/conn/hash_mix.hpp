// The bit mixer behind the seeded hashes of the in-memory index maps and of
// the process-wide registries.
#pragma once

#include <cstdint>

namespace vmn::engine {

// The 64-bit finaliser of splitmix64: every input bit reaches every output
// bit, so a seed xor-ed into the input changes the whole hash.
inline uint64_t mix_hash_bits(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace vmn::engine
