// Helpers shared by the vector-index tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "vmn/vec/exact_index.hpp"

namespace vmn::vec::testing {

inline uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Fills count × dim floats, row-major, from a seeded standard normal, so a given seed repeats its
// rows.
inline std::vector<float> random_rows(size_t count, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(count * dim);
  for (float& x : v) x = dist(rng);
  return v;
}

inline ExactIndexCore make_core(uint64_t dim, uint64_t max_elements) {
  auto c = ExactIndexCore::create(dim, max_elements);
  // Aborts when creation fails, since no test can go on without a core.
  if (!c) std::abort();
  return std::move(*c);
}

// Adds rows[i] under label first_label + i.
inline void add_rows(ExactIndexCore& core, const std::vector<float>& rows, size_t dim, int64_t first_label = 0) {
  // With dim zero nothing is added instead of dividing by zero; a trailing partial row is ignored.
  const size_t n = dim ? rows.size() / dim : 0;
  for (size_t i = 0; i < n; ++i) {
    auto r = core.add_item(std::span<const float>(rows.data() + i * dim, dim), first_label + int64_t(i));
    if (!r) std::abort();
  }
}

}  // namespace vmn::vec::testing
