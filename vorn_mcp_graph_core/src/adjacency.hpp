// Internal working graphs of the kernels: symmetric adjacency lists with
// 32-bit node indices in one flat array (CSR), and the row walker that the
// validating builders share.
//
// Thread-safety: immutable once built; read concurrently by pool workers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vmn/graph/csr.hpp"
#include "vmn/graph/error.hpp"

namespace vmn::graph {

struct Adjacency {
  uint32_t n = 0;
  std::vector<uint64_t> offsets;  // n + 1
  std::vector<uint32_t> targets;  // both directions of every edge

  std::span<const uint32_t> neighbours(uint32_t u) const {
    return {targets.data() + offsets[u], targets.data() + offsets[u + 1]};
  }
};

// Rows (BFS sources) per pool chunk: enough work per chunk to pay for waking
// a worker (about 2^16 node and arc visits), yet at least four chunks per
// thread on large graphs so that uneven rows even out.
inline size_t pool_grain(size_t rows, const Adjacency& a, size_t threads) {
  const uint64_t per_row = uint64_t{a.n} + a.targets.size() + 1;
  const uint64_t by_work = (uint64_t{1} << 16) / per_row + 1;
  const uint64_t by_balance = rows / (threads * 4) + 1;
  return static_cast<size_t>(std::min(by_work, by_balance));
}

// Walks every row u in ascending order and every position k from indptr[u]
// while k < indptr[u+1] (unsigned), checking each entry as it is reached:
// k past `indices`, a negative entry, an entry >= n_nodes. Entries v >= u
// are handed to edge(u, v); smaller ones are skipped, so an undirected edge
// counts from the row of its smaller end only. The caller has checked the
// length of `indptr`. Fails with TooLarge past 2^32 - 1 edges.
template <class F>
GraphResult<void> for_each_upper_edge(const Csr& g, F&& edge) {
  const uint64_t len = g.indices.size();
  uint64_t edges = 0;
  for (uint64_t u = 0; u < g.n_nodes; ++u) {
    const uint64_t end = static_cast<uint64_t>(g.indptr[u + 1]);
    for (uint64_t k = static_cast<uint64_t>(g.indptr[u]); k < end; ++k) {
      if (k >= len)
        return std::unexpected(GraphError::invalid_node("indices[" + std::to_string(k) + "] out of range"));
      const int64_t v = g.indices[k];
      if (v < 0)
        return std::unexpected(GraphError::invalid_node("indices[" + std::to_string(k) + "] = " +
                                                        std::to_string(v) + " is negative"));
      if (static_cast<uint64_t>(v) >= g.n_nodes)
        return std::unexpected(GraphError::invalid_node("indices[" + std::to_string(k) + "] = " +
                                                        std::to_string(v) + " >= n_nodes (" +
                                                        std::to_string(g.n_nodes) + ")"));
      if (static_cast<uint64_t>(v) < u) continue;
      if (++edges > kMaxNodes)
        return std::unexpected(GraphError::too_large("graph too large: more than " + std::to_string(kMaxNodes) +
                                                     " edges"));
      edge(static_cast<uint32_t>(u), static_cast<uint32_t>(v));
    }
  }
  return {};
}

// The multigraph of the smaller-end rule: parallel edges kept (each appears
// in both lists), self-loops dropped (no shortest path uses them).
GraphResult<Adjacency> build_upper_multigraph(const Csr& g);

// The simple graph in which every entry is an edge: both directions, repeats
// merged, self-loops dropped, each list sorted. `g` must be validated.
Adjacency build_merged_graph(const Csr& g);

// Largest component (most nodes; ties: the smallest smallest id), relabelled
// 0..w-1 in ascending node-id order. Empty when the graph has no nodes.
Adjacency largest_component(Adjacency a);

}  // namespace vmn::graph
