// Average local clustering coefficient on the rows as stored.
//
// For node i with row R of length d (self entries and repeats included), t
// counts the position pairs p < q whose entries a = R[p], x = R[q] are both
// not i and where x is found in a's row by the binary search below. The
// search assumes sorted rows; on unsorted rows its answer is what counts.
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

double local_clustering(const Csr& g, uint64_t i) {
  const int64_t* idx = g.indices.data();
  const auto begin = static_cast<uint64_t>(g.indptr[i]);
  const uint64_t d = static_cast<uint64_t>(g.indptr[i + 1]) - begin;
  if (d < 2) return 0.0;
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
  return 2.0 * static_cast<double>(t) / static_cast<double>(d * (d - 1));
}

}  // namespace

double average_clustering(const Csr& g) {
  if (g.n_nodes == 0) return 0.0;
  double total = 0.0;
  for (uint64_t i = 0; i < g.n_nodes; ++i) total += local_clustering(g, i);
  return total / static_cast<double>(g.n_nodes);
}

}  // namespace vmn::graph
