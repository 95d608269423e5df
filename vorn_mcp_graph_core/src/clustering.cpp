// Average local clustering coefficient on the rows as stored.
//
// For node i with row R of length d (self entries and repeats included), t
// counts the position pairs p < q whose entries a = R[p], x = R[q] are both
// not i and where x is found in a's row by the binary search below. The
// search assumes sorted rows; on unsorted rows its answer is what counts.
//
// Searching pair by pair costs d^2/2 searches at a node of degree d, which a
// hub pays in full. When the rows form a simple graph (every row strictly
// ascending and every entry mirrored in the other end's row), t is exactly
// the number of triangles through i, and those are counted once each by
// orienting every edge from the end of smaller degree to the larger and
// meeting two such out-lists (each at most about sqrt(2m) long) in a
// stamped array. A self entry may stay: it counts in d, is its own mirror,
// takes part in no pair and closes no triangle. Any other input keeps the
// search pair by pair, whose answer on such rows is the definition.
#include <new>
#include <optional>
#include <vector>

#include "vmn/graph/graph.hpp"

namespace vmn::graph {

namespace {

// Lower-bound style search without early exit; found exactly when the
// element it settles on equals x.
bool row_contains(const int64_t* row, uint64_t len, int64_t x) {
  if (len == 0) return false;
  uint64_t base = 0, size = len;
  while (size > 1) {
    const uint64_t half = size / 2;
    if (!(row[base + half] > x)) base += half;
    size -= half;
  }
  return row[base] == x;
}

uint64_t pairs_found(const Csr& g, uint64_t i) {
  const int64_t* idx = g.indices.data();
  const auto begin = static_cast<uint64_t>(g.indptr[i]);
  const uint64_t d = static_cast<uint64_t>(g.indptr[i + 1]) - begin;
  const int64_t self = static_cast<int64_t>(i);
  uint64_t t = 0;
  for (uint64_t p = 0; p < d; ++p) {
    const int64_t a = idx[begin + p];
    if (a == self) continue;
    const int64_t* row = idx + g.indptr[a];
    const auto len = static_cast<uint64_t>(g.indptr[a + 1] - g.indptr[a]);
    for (uint64_t q = p + 1; q < d; ++q) {
      const int64_t x = idx[begin + q];
      if (x != self && row_contains(row, len, x)) ++t;
    }
  }
  return t;
}

double local_value(uint64_t t, uint64_t d) {
  if (d < 2) return 0.0;
  return 2.0 * static_cast<double>(t) / static_cast<double>(d * (d - 1));
}

// Every edge {u, v} (u != v) of a simple graph once, as an arc from the end
// that comes first in (degree, id) order; a node's out-list keeps row order.
struct Oriented {
  std::vector<uint32_t> degree;
  std::vector<uint32_t> offsets;  // n + 1
  std::vector<uint32_t> targets;
};

// The orientation of the rows when they form a simple graph (see the top of
// the file), checked in the same pass; nothing otherwise. Mirroring is
// checked without a transpose: rows are visited in ascending order, so the
// entries u that row v must hold arrive in ascending order too, and each
// must sit at v's cursor. Every entry thus claims one position of its
// mirror's row, and the rows hold as many positions as entries, so when no
// claim fails every position has been claimed exactly once.
std::optional<Oriented> orient_simple_graph(const Csr& g) {
  const uint64_t n = g.n_nodes, entries = g.indices.size();
  if (n >= kMaxNodes || entries >= kMaxNodes) return std::nullopt;
  const int64_t* idx = g.indices.data();
  const int64_t* ptr = g.indptr.data();
  Oriented o;
  o.degree.resize(n);
  for (uint64_t u = 0; u < n; ++u) o.degree[u] = static_cast<uint32_t>(ptr[u + 1] - ptr[u]);
  std::vector<uint64_t> cursor(ptr, ptr + n);
  o.offsets.resize(n + 1);
  o.targets.resize(entries);
  uint64_t out = 0;
  for (uint64_t u = 0; u < n; ++u) {
    o.offsets[u] = static_cast<uint32_t>(out);
    const auto end = static_cast<uint64_t>(ptr[u + 1]);
    const uint32_t du = o.degree[u];
    int64_t prev = -1;
    for (auto k = static_cast<uint64_t>(ptr[u]); k < end; ++k) {
      const int64_t v = idx[k];
      if (v <= prev) return std::nullopt;
      prev = v;
      const uint64_t c = cursor[v];
      if (c >= static_cast<uint64_t>(ptr[v + 1]) || idx[c] != static_cast<int64_t>(u)) return std::nullopt;
      cursor[v] = c + 1;
      // Written always, kept when v comes later: which end comes first
      // is a coin toss to the branch predictor.
      const uint32_t dv = o.degree[v];
      o.targets[out] = static_cast<uint32_t>(v);
      out += dv > du || (dv == du && static_cast<uint64_t>(v) > u);
    }
  }
  o.offsets[n] = static_cast<uint32_t>(out);
  o.targets.resize(out);
  return o;
}

// Triangles through each node: every triangle u -> v -> w (with u -> w) is
// met once, from its first node u, with u's out-list stamped.
std::vector<uint64_t> triangles(const Oriented& o) {
  const auto n = static_cast<uint32_t>(o.degree.size());
  std::vector<uint64_t> tri(n, 0);
  std::vector<uint32_t> stamp(n, 0);
  const uint32_t* targets = o.targets.data();
  for (uint32_t u = 0; u < n; ++u) {
    const uint32_t* first = targets + o.offsets[u];
    const uint32_t* last = targets + o.offsets[u + 1];
    if (last - first < 2) continue;
    for (const uint32_t* p = first; p != last; ++p) stamp[*p] = u + 1;
    uint64_t at_u = 0;
    for (const uint32_t* p = first; p != last; ++p) {
      const uint32_t v = *p;
      uint64_t at_v = 0;
      for (uint32_t k = o.offsets[v]; k < o.offsets[v + 1]; ++k) {
        const uint32_t w = targets[k];
        const uint64_t hit = stamp[w] == u + 1;  // no branch: hits are unpredictable
        tri[w] += hit;
        at_v += hit;
      }
      tri[v] += at_v;
      at_u += at_v;
    }
    tri[u] += at_u;
  }
  return tri;
}

}  // namespace

double average_clustering(const Csr& g) {
  if (g.n_nodes == 0) return 0.0;
  double total = 0.0;
  std::optional<std::vector<uint64_t>> tri;
  try {
    if (std::optional<Oriented> o = orient_simple_graph(g)) tri = triangles(*o);
  } catch (const std::bad_alloc&) {
    // The pair-by-pair search below needs no memory.
  }
  for (uint64_t i = 0; i < g.n_nodes; ++i) {
    const auto d = static_cast<uint64_t>(g.indptr[i + 1] - g.indptr[i]);
    total += local_value(tri ? (*tri)[i] : d < 2 ? 0 : pairs_found(g, i), d);
  }
  return total / static_cast<double>(g.n_nodes);
}

}  // namespace vmn::graph
