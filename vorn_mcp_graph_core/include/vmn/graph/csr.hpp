// CSR input of the graph functions and its validation.
//
// A CSR graph is `indptr` (n_nodes + 1 row offsets) and `indices` (node ids);
// row u is indices[indptr[u] .. indptr[u+1]). The kernels take owned copies
// (`Csr`), made while the caller's arrays cannot change, so that no value is
// read twice from memory another thread could write.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vmn/graph/error.hpp"

namespace vmn::graph {

struct Csr {
  std::vector<int64_t> indptr;
  std::vector<int64_t> indices;
  uint64_t n_nodes = 0;
};

// The largest node count (and edge count) the kernels index with 32 bits.
inline constexpr uint64_t kMaxNodes = 0xFFFFFFFFull;

// n_nodes + 1 as decimal text, without wrapping at 2^64.
std::string n_plus_one_text(uint64_t n_nodes);
// True when `len` equals n_nodes + 1 (never true when that would wrap).
bool length_matches(uint64_t len, uint64_t n_nodes);

// The functions word a wrong `indptr` length in three ways, which callers
// match; the check needs only the length, so the binding makes it before
// copying the arrays.
enum class LengthRule {
  Validate,     // InvalidNode "indptr length L != n_nodes + 1 = N"
  Builder,      // InvalidNode "indptr length L != n_nodes + 1 (N)"
  Betweenness,  // BadArgument "indptr length L does not match n_nodes + 1 = N"
};
GraphResult<void> check_length(uint64_t indptr_len, uint64_t n_nodes, LengthRule rule);

// The full check used by clustering and the shortest-path functions:
// length, monotonic offsets from 0, tail equal to the entry count, and every
// entry in [0, n_nodes). Afterwards every row lies inside `indices`.
GraphResult<void> validate_csr(const Csr& g);

// Refuses node counts beyond the 32-bit index range of the working graphs.
GraphResult<void> check_node_range(uint64_t n_nodes);

}  // namespace vmn::graph
