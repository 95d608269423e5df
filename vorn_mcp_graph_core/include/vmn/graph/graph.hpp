// The graph kernels. Each works on an owned CSR copy, touches no Python
// object and runs with the interpreter lock released; parallel kernels use
// the shared pool (vmn::ThreadPool::global()).
//
// How rows become edges differs between kernels and is part of each result:
//  - betweenness, components: edge {u, v} comes only from the row of its
//    smaller end (v >= u in row u); repeats in that row are parallel edges.
//  - shortest paths: every entry is an edge, repeats merge.
//  - clustering: no graph; the rows are searched as stored.
//
// Thread-safety: every function is reentrant.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "vmn/graph/csr.hpp"
#include "vmn/graph/error.hpp"

namespace vmn::graph {

// ---- centrality -------------------------------------------------------------

// Node count from which Brandes' sources are spread over the shared pool.
inline constexpr uint64_t kParallelThreshold = 50;

// Betweenness of every node (path ends excluded). Rows are read with
// unsigned positions: a row whose start lies above its end is empty; a row
// reaching past `indices` is an InvalidNode error. `parallel_threshold`
// exists for tests that compare serial and parallel runs.
GraphResult<std::vector<double>> betweenness(const Csr& g, bool normalized,
                                             uint64_t parallel_threshold = kParallelThreshold);

// ---- connectivity -----------------------------------------------------------

// Components laid out flat: component c holds members[offsets[c] ..
// offsets[c+1]), in ascending id order; components ordered by smallest id.
struct Components {
  std::vector<uint32_t> members;
  std::vector<uint64_t> offsets;  // count + 1
  size_t count() const { return offsets.size() - 1; }
};

// Fails with InvalidNode on a bad length, a row past `indices` or an entry
// out of range (the first bad entry in row order decides the message).
GraphResult<Components> connected_components(const Csr& g);
GraphResult<bool> is_connected(const Csr& g);

// Nodes u whose row lists u (once per row). Checks only the length of
// `indptr`; positions past `indices` and out-of-range entries are ignored.
GraphResult<std::vector<uint64_t>> selfloop_nodes(const Csr& g);

// ---- clustering -------------------------------------------------------------

// Mean local clustering over all nodes, by binary search in the rows as
// stored (rows are expected sorted). `g` must have passed validate_csr.
double average_clustering(const Csr& g);

// ---- shortest paths ---------------------------------------------------------

// Exact mean hop distance over ordered pairs of the largest component
// (ties: the one holding the smallest id). Streams one BFS row at a time.
// `exact_sum_limit` is the distance total below which the integer total is
// the ordered double sum exactly; tests lower it to exercise the ordered
// summation that larger totals take. `g` must have passed validate_csr.
GraphResult<double> average_shortest_path_length(const Csr& g, uint64_t exact_sum_limit = 1ull << 53);

// Estimate from min(n_sources, w) evenly strided landmarks of the largest
// component; exact when n_sources >= w. `g` must have passed validate_csr.
GraphResult<double> average_shortest_path_length_sampled(const Csr& g, uint64_t n_sources);

// ---- generators -------------------------------------------------------------

// Seeded G(n, m): m distinct edges (u_list[i], v_list[i]) in drawing order.
// BadArgument for n = 0, n(n-1) overflowing 64 bits, or m above n(n-1)/2;
// NoMemory when the storage for m edges cannot be had.
GraphResult<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> gnm_random_graph(uint64_t n, uint64_t m,
                                                                                        uint64_t seed);

}  // namespace vmn::graph
