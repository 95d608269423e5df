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

class DisjointSets {
 public:
  explicit DisjointSets(uint32_t n) : parent_(n) {
    for (uint32_t i = 0; i < n; ++i) parent_[i] = i;
  }
  uint32_t find(uint32_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];  // path halving
      x = parent_[x];
    }
    return x;
  }
  // Links the larger root under the smaller, so each root is its set's
  // smallest member.
  void unite(uint32_t a, uint32_t b) {
    a = find(a);
    b = find(b);
    if (a < b) parent_[b] = a;
    else if (b < a) parent_[a] = b;
  }

 private:
  std::vector<uint32_t> parent_;
};

GraphResult<DisjointSets> components_of(const Csr& g) {
  if (auto r = check_length(g.indptr.size(), g.n_nodes, LengthRule::Builder); !r) return std::unexpected(r.error());
  if (auto r = check_node_range(g.n_nodes); !r) return std::unexpected(r.error());
  DisjointSets sets(static_cast<uint32_t>(g.n_nodes));
  auto walked = for_each_upper_edge(g, [&](uint32_t u, uint32_t v) { sets.unite(u, v); });
  if (!walked) return std::unexpected(walked.error());
  return sets;
}

GraphError out_of_memory(const char* what) { return GraphError::no_memory(std::string(what) + ": out of memory"); }

}  // namespace

GraphResult<Components> connected_components(const Csr& g) try {
  GraphResult<DisjointSets> sets = components_of(g);
  if (!sets) return std::unexpected(sets.error());
  const auto n = static_cast<uint32_t>(g.n_nodes);
  // Roots are the smallest members, so a root is met before the rest of its
  // set and numbering on first sight orders the components by smallest id.
  std::vector<uint32_t> comp(n);
  Components out;
  out.offsets.push_back(0);
  for (uint32_t u = 0; u < n; ++u) {
    const uint32_t r = sets->find(u);
    if (r == u) {
      comp[u] = static_cast<uint32_t>(out.offsets.size() - 1);
      out.offsets.push_back(0);
    } else {
      comp[u] = comp[r];
    }
    ++out.offsets[comp[u] + 1];
  }
  for (size_t c = 1; c < out.offsets.size(); ++c) out.offsets[c] += out.offsets[c - 1];
  // Placing nodes in ascending order keeps each component's members sorted.
  std::vector<uint64_t> cursor(out.offsets.begin(), out.offsets.end() - 1);
  out.members.resize(n);
  for (uint32_t u = 0; u < n; ++u) out.members[cursor[comp[u]]++] = u;
  return out;
} catch (const std::bad_alloc&) {
  return std::unexpected(out_of_memory("connected_components"));
}

GraphResult<bool> is_connected(const Csr& g) try {
  GraphResult<DisjointSets> sets = components_of(g);
  if (!sets) return std::unexpected(sets.error());
  uint64_t roots = 0;
  for (uint32_t u = 0; u < static_cast<uint32_t>(g.n_nodes); ++u) roots += sets->find(u) == u;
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
