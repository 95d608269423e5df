// Connected components, connectivity and self-loops over CSR rows.
//
// Components need no adjacency lists: a union-find over the edges of the
// smaller-end rule gives them in one pass over the rows. Scanning the nodes
// in ascending order then yields each component's members in ascending
// order and the components by their smallest id.
#include <algorithm>
#include <new>

#include "adjacency.hpp"
#include "vmn/graph/graph.hpp"

namespace vmn::graph {

namespace {

// Union-find in the form of Rem's algorithm with splicing: every parent has
// a smaller index than its child (p[x] <= x), so each root is its set's
// smallest member, and a union walks both paths upwards together, hooking
// the side whose parent is larger under the other's parent as it goes. On
// a preferential-attachment graph it took about a third less time than
// path halving with the larger root linked under the smaller; on uniform
// random graphs the two were alike.
class DisjointSets {
 public:
  explicit DisjointSets(uint32_t n) : parent_(n) {
    for (uint32_t i = 0; i < n; ++i) parent_[i] = i;
  }
  void unite(uint32_t x, uint32_t y) {
    uint32_t* p = parent_.data();
    while (p[x] != p[y]) {
      if (p[x] < p[y]) std::swap(x, y);  // now p[x] > p[y]
      if (p[x] == x) {
        p[x] = p[y];
        return;
      }
      const uint32_t up = p[x];
      p[x] = p[y];
      x = up;
    }
  }
  // Points every node at its root; afterwards root(x) is one load. In
  // ascending order each parent (a smaller index) already points at the
  // root.
  void settle() {
    for (uint32_t& p : parent_) p = parent_[p];
  }
  uint32_t root(uint32_t x) const { return parent_[x]; }

 private:
  std::vector<uint32_t> parent_;
};

// Joins the ends of every edge of the smaller-end rule. Valid input takes a
// loop that checks each entry with one comparison; anything it cannot pass
// (a row past `indices`, an entry out of range, too many edges) starts
// over with the shared row walker, which finds the first fault in row order
// and words its message.
GraphResult<DisjointSets> components_of(const Csr& g) {
  if (auto r = check_length(g.indptr.size(), g.n_nodes, LengthRule::Builder); !r) return std::unexpected(r.error());
  if (auto r = check_node_range(g.n_nodes); !r) return std::unexpected(r.error());
  const uint64_t n = g.n_nodes, len = g.indices.size();
  const int64_t* idx = g.indices.data();
  DisjointSets sets(static_cast<uint32_t>(n));
  auto exact = [&]() -> GraphResult<DisjointSets> {
    DisjointSets again(static_cast<uint32_t>(n));
    auto walked = for_each_upper_edge(g, [&](uint32_t u, uint32_t v) { again.unite(u, v); });
    if (!walked) return std::unexpected(walked.error());
    again.settle();
    return again;
  };
  uint64_t edges = 0;
  for (uint64_t u = 0; u < n; ++u) {
    const auto begin = static_cast<uint64_t>(g.indptr[u]), end = static_cast<uint64_t>(g.indptr[u + 1]);
    if (begin >= end) continue;
    if (end > len) return exact();
    for (uint64_t k = begin; k < end; ++k) {
      const auto v = static_cast<uint64_t>(idx[k]);  // a negative entry turns huge
      if (v >= n) return exact();
      edges += v >= u;
      if (v > u) sets.unite(static_cast<uint32_t>(u), static_cast<uint32_t>(v));
    }
    if (edges > kMaxNodes) return exact();
  }
  sets.settle();
  return sets;
}

GraphError out_of_memory(const char* what) { return GraphError::no_memory(std::string(what) + ": out of memory"); }

}  // namespace

GraphResult<Components> connected_components(const Csr& g) try {
  GraphResult<DisjointSets> sets = components_of(g);
  if (!sets) return std::unexpected(sets.error());
  const auto n = static_cast<uint32_t>(g.n_nodes);
  // Roots are the smallest members, so the roots in ascending order are the
  // components in the order wanted; placing nodes in ascending order keeps
  // each component's members sorted.
  //
  // Both passes keep the counter of the latest root in a register: a graph
  // with a giant component would otherwise chain every step through a
  // store and a load of that one counter.
  Components out;
  out.offsets.push_back(0);
  if (n == 0) return out;
  std::vector<uint64_t> next(n, 0);  // per root: its size, then its next slot
  auto each_root_run = [&](auto&& step) {
    uint32_t run_root = 0;
    uint64_t counter = next[0];
    for (uint32_t u = 0; u < n; ++u) {
      const uint32_t r = sets->root(u);
      if (r != run_root) {
        next[run_root] = counter;
        run_root = r;
        counter = next[r];
      }
      step(u, counter);
    }
    next[run_root] = counter;
  };
  each_root_run([](uint32_t, uint64_t& size) { ++size; });
  uint64_t placed = 0;
  for (uint32_t r = 0; r < n; ++r) {
    if (sets->root(r) != r) continue;
    const uint64_t size = next[r];
    next[r] = placed;
    placed += size;
    out.offsets.push_back(placed);
  }
  out.members.resize(n);
  each_root_run([&](uint32_t u, uint64_t& slot) { out.members[slot++] = u; });
  return out;
} catch (const std::bad_alloc&) {
  return std::unexpected(out_of_memory("connected_components"));
}

GraphResult<bool> is_connected(const Csr& g) try {
  GraphResult<DisjointSets> sets = components_of(g);
  if (!sets) return std::unexpected(sets.error());
  uint64_t roots = 0;
  for (uint32_t u = 0; u < static_cast<uint32_t>(g.n_nodes); ++u) roots += sets->root(u) == u;
  return roots == 1;
} catch (const std::bad_alloc&) {
  return std::unexpected(out_of_memory("is_connected"));
}

GraphResult<std::vector<uint64_t>> selfloop_nodes(const Csr& g) try {
  if (auto r = check_length(g.indptr.size(), g.n_nodes, LengthRule::Builder); !r) return std::unexpected(r.error());
  const uint64_t len = g.indices.size();
  std::vector<uint64_t> out;
  for (uint64_t u = 0; u < g.n_nodes; ++u) {
    const uint64_t end = std::min(static_cast<uint64_t>(g.indptr[u + 1]), len);
    for (uint64_t k = static_cast<uint64_t>(g.indptr[u]); k < end; ++k)
      if (g.indices[k] == static_cast<int64_t>(u)) {
        out.push_back(u);
        break;
      }
  }
  return out;
} catch (const std::bad_alloc&) {
  return std::unexpected(out_of_memory("selfloop_edges"));
}

}  // namespace vmn::graph
