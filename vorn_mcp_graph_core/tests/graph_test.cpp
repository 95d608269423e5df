// Kernel-level checks that the Python tests cannot reach: serial against
// parallel Brandes, the two summation paths of the exact shortest-path mean,
// and the limits of the 64-bit arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "vmn/graph/graph.hpp"

namespace vmn::graph {
namespace {

// A symmetric CSR from an edge list, with some parallel edges and self-loops
// when `messy` (the kernels must treat them as documented).
Csr symmetric(uint64_t n, const std::vector<std::pair<uint32_t, uint32_t>>& edges) {
  std::vector<std::vector<int64_t>> rows(n);
  for (auto [u, v] : edges) {
    rows[u].push_back(v);
    if (u != v) rows[v].push_back(u);
  }
  Csr g;
  g.n_nodes = n;
  g.indptr.push_back(0);
  for (auto& r : rows) {
    std::sort(r.begin(), r.end());
    g.indices.insert(g.indices.end(), r.begin(), r.end());
    g.indptr.push_back(static_cast<int64_t>(g.indices.size()));
  }
  return g;
}

Csr random_graph(uint64_t n, uint64_t m, uint64_t seed, bool messy) {
  auto [us, vs] = *gnm_random_graph(n, m, seed);
  std::vector<std::pair<uint32_t, uint32_t>> edges;
  for (size_t i = 0; i < us.size(); ++i) edges.emplace_back(us[i], vs[i]);
  if (messy)
    for (size_t i = 0; i < us.size(); i += 7) {
      edges.emplace_back(us[i], vs[i]);  // parallel edge
      edges.emplace_back(us[i], us[i]);  // self-loop
    }
  return symmetric(n, edges);
}

TEST(GraphBetweenness, ParallelAgreesWithSerial) {
  for (uint64_t seed = 1; seed <= 6; ++seed)
    for (bool normalized : {false, true}) {
      Csr g = random_graph(120 + seed * 13, 300 + seed * 40, seed, seed % 2 == 0);
      auto serial = betweenness(g, normalized, UINT64_MAX);
      auto parallel = betweenness(g, normalized, 0);
      ASSERT_TRUE(serial && parallel);
      ASSERT_EQ(serial->size(), parallel->size());
      for (size_t i = 0; i < serial->size(); ++i)
        EXPECT_NEAR((*serial)[i], (*parallel)[i], 1e-12 * std::max(1.0, std::fabs((*serial)[i])));
    }
}

TEST(GraphBetweenness, DoubledEdgeCountsTwice) {
  Csr g{{0, 3, 6, 8, 10}, {1, 1, 2, 0, 0, 3, 0, 3, 1, 2}, 4};
  auto r = betweenness(g, false, UINT64_MAX);
  ASSERT_TRUE(r);
  const std::vector<double> want = {2.0 / 3, 2.0 / 3, 1.0 / 3, 1.0 / 3};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR((*r)[i], want[i], 1e-15);
}

TEST(GraphBetweenness, RowPastIndicesIsAnError) {
  Csr g{{0, 3}, {0, 0}, 1};
  auto r = betweenness(g, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid node id: indices[2] out of range");
  // Negative start and end: a huge unsigned range that starts past the end.
  Csr h{{-5, -1}, {}, 1};
  EXPECT_EQ(betweenness(h, true).error().text(), "invalid node id: indices[18446744073709551611] out of range");
}

TEST(GraphShortestPath, OrderedSumEqualsRowSums) {
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    Csr g = random_graph(80 + seed * 17, 150 + seed * 30, seed, true);
    ASSERT_TRUE(validate_csr(g));
    auto fast = average_shortest_path_length(g);
    auto ordered = average_shortest_path_length(g, 0);
    ASSERT_TRUE(fast && ordered);
    EXPECT_EQ(*fast, *ordered);
    auto sampled = average_shortest_path_length_sampled(g, 1000);
    ASSERT_TRUE(sampled);
    EXPECT_EQ(*fast, *sampled);
  }
}

TEST(GraphShortestPath, OrderedSumAcrossBatches) {
  // Above 4096 nodes the ordered summation takes its rows in several batches.
  Csr g = random_graph(4500, 9000, 11, false);
  auto fast = average_shortest_path_length(g);
  auto ordered = average_shortest_path_length(g, 0);
  ASSERT_TRUE(fast && ordered);
  EXPECT_EQ(*fast, *ordered);
}

TEST(GraphCsr, LengthNeverWraps) {
  EXPECT_EQ(n_plus_one_text(UINT64_MAX), "18446744073709551616");
  EXPECT_FALSE(length_matches(0, UINT64_MAX));
  Csr g{{}, {}, UINT64_MAX};
  EXPECT_EQ(validate_csr(g).error().text(),
            "invalid node id: indptr length 0 != n_nodes + 1 = 18446744073709551616");
  EXPECT_EQ(connected_components(g).error().text(),
            "invalid node id: indptr length 0 != n_nodes + 1 (18446744073709551616)");
  EXPECT_EQ(selfloop_nodes(g).error().text(),
            "invalid node id: indptr length 0 != n_nodes + 1 (18446744073709551616)");
  EXPECT_EQ(betweenness(g, true).error().text(), "indptr length 0 does not match n_nodes + 1 = 18446744073709551616");
  EXPECT_EQ(check_node_range(uint64_t{1} << 32).error().kind, GraphError::Kind::TooLarge);
  EXPECT_TRUE(check_node_range(kMaxNodes));
}

TEST(GraphGnm, ExamplesAndDistinctPairs) {
  auto a = *gnm_random_graph(5, 4, 0);
  EXPECT_EQ(a.first, (std::vector<uint32_t>{4, 0, 1, 0}));
  EXPECT_EQ(a.second, (std::vector<uint32_t>{0, 3, 3, 1}));
  auto b = *gnm_random_graph(10, 3, 42);
  EXPECT_EQ(b.first, (std::vector<uint32_t>{6, 6, 2}));
  EXPECT_EQ(b.second, (std::vector<uint32_t>{1, 8, 5}));
  // Nearly complete: every pair but a few, each once.
  auto c = *gnm_random_graph(60, 60 * 59 / 2 - 3, 7);
  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (size_t i = 0; i < c.first.size(); ++i) {
    ASSERT_NE(c.first[i], c.second[i]);
    ASSERT_TRUE(seen.insert(std::minmax(c.first[i], c.second[i])).second);
  }
  EXPECT_EQ(seen.size(), 60u * 59 / 2 - 3);
}

TEST(GraphGnm, LargestNAndHugeM) {
  // n = 2^32 is the largest n whose n(n-1) fits; its draws use the whole word.
  auto r = gnm_random_graph(uint64_t{1} << 32, 5, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.size(), 5u);
  auto too_big = gnm_random_graph((uint64_t{1} << 32) + 1, 0, 0);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, GraphError::Kind::BadArgument);
  EXPECT_EQ(too_big.error().text().rfind("n=4294967297", 0), 0u);
  // Storage for this many edges cannot exist: refused, not attempted.
  auto huge = gnm_random_graph(uint64_t{1} << 32, uint64_t{1} << 60, 0);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, GraphError::Kind::NoMemory);
}

}  // namespace
}  // namespace vmn::graph
