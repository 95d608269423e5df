// Builders of the kernels' working graphs.
#include "adjacency.hpp"

#include <algorithm>

namespace vmn::graph {

namespace {

// Prefix sums of `degree` into offsets (n + 1 entries); the degree array is
// reused as each node's fill cursor.
std::vector<uint64_t> offsets_from(std::vector<uint64_t>& degree) {
  std::vector<uint64_t> off(degree.size() + 1);
  uint64_t at = 0;
  for (size_t u = 0; u < degree.size(); ++u) {
    off[u] = at;
    at += degree[u];
    degree[u] = off[u];
  }
  off[degree.size()] = at;
  return off;
}

}  // namespace

GraphResult<Adjacency> build_upper_multigraph(const Csr& g) {
  if (auto r = check_node_range(g.n_nodes); !r) return std::unexpected(r.error());
  std::vector<uint64_t> degree(g.n_nodes, 0);
  auto counted = for_each_upper_edge(g, [&](uint32_t u, uint32_t v) {
    if (u == v) return;
    ++degree[u];
    ++degree[v];
  });
  if (!counted) return std::unexpected(counted.error());
  Adjacency a;
  a.n = static_cast<uint32_t>(g.n_nodes);
  a.offsets = offsets_from(degree);
  a.targets.resize(a.offsets.back());
  (void)for_each_upper_edge(g, [&](uint32_t u, uint32_t v) {
    if (u == v) return;
    a.targets[degree[u]++] = v;
    a.targets[degree[v]++] = u;
  });
  return a;
}

Adjacency build_merged_graph(const Csr& g) {
  const auto n = static_cast<uint32_t>(g.n_nodes);
  std::vector<uint64_t> degree(n, 0);
  for (uint32_t u = 0; u < n; ++u)
    for (auto k = static_cast<uint64_t>(g.indptr[u]); k < static_cast<uint64_t>(g.indptr[u + 1]); ++k) {
      const auto v = static_cast<uint32_t>(g.indices[k]);
      if (v == u) continue;
      ++degree[u];
      ++degree[v];
    }
  std::vector<uint64_t> off = offsets_from(degree);
  std::vector<uint32_t> all(off.back());
  for (uint32_t u = 0; u < n; ++u)
    for (auto k = static_cast<uint64_t>(g.indptr[u]); k < static_cast<uint64_t>(g.indptr[u + 1]); ++k) {
      const auto v = static_cast<uint32_t>(g.indices[k]);
      if (v == u) continue;
      all[degree[u]++] = v;
      all[degree[v]++] = u;
    }
  // Sort and merge each list in place, compacting the flat array as we go.
  Adjacency a;
  a.n = n;
  a.offsets.resize(static_cast<size_t>(n) + 1);
  uint64_t out = 0;
  for (uint32_t u = 0; u < n; ++u) {
    auto first = all.begin() + static_cast<ptrdiff_t>(off[u]);
    auto last = all.begin() + static_cast<ptrdiff_t>(off[u + 1]);
    if (last - first > 1) {
      std::sort(first, last);
      last = std::unique(first, last);
    }
    a.offsets[u] = out;
    out = static_cast<uint64_t>(std::move(first, last, all.begin() + static_cast<ptrdiff_t>(out)) - all.begin());
  }
  a.offsets[n] = out;
  all.resize(out);
  all.shrink_to_fit();
  a.targets = std::move(all);
  return a;
}

Adjacency largest_component(Adjacency a) {
  // Label components by BFS from each unlabelled node in ascending order, so
  // component c's smallest id is its seed and a later one of equal size never
  // replaces an earlier one.
  std::vector<uint32_t> comp(a.n, UINT32_MAX);
  std::vector<uint32_t> queue;
  queue.reserve(a.n);
  uint32_t best = UINT32_MAX, best_size = 0, next = 0;
  for (uint32_t s = 0; s < a.n; ++s) {
    if (comp[s] != UINT32_MAX) continue;
    queue.clear();
    queue.push_back(s);
    comp[s] = next;
    for (size_t head = 0; head < queue.size(); ++head)
      for (uint32_t w : a.neighbours(queue[head]))
        if (comp[w] == UINT32_MAX) {
          comp[w] = next;
          queue.push_back(w);
        }
    if (queue.size() > best_size) {
      best = next;
      best_size = static_cast<uint32_t>(queue.size());
    }
    ++next;
  }
  Adjacency sub;
  if (best == UINT32_MAX) return sub;
  if (best_size == a.n) return a;
  // New index = rank among the component's nodes in ascending id order.
  std::vector<uint32_t> local(a.n, UINT32_MAX);
  sub.n = best_size;
  sub.offsets.reserve(static_cast<size_t>(best_size) + 1);
  uint32_t idx = 0;
  uint64_t arcs = 0;
  for (uint32_t u = 0; u < a.n; ++u)
    if (comp[u] == best) {
      local[u] = idx++;
      arcs += a.offsets[u + 1] - a.offsets[u];
    }
  sub.targets.reserve(arcs);
  for (uint32_t u = 0; u < a.n; ++u) {
    if (comp[u] != best) continue;
    sub.offsets.push_back(sub.targets.size());
    for (uint32_t w : a.neighbours(u)) sub.targets.push_back(local[w]);
  }
  sub.offsets.push_back(sub.targets.size());
  return sub;
}

}  // namespace vmn::graph
