// Kernel-level checks that the Python tests cannot reach: serial against
// parallel Brandes, the two summation paths of the exact shortest-path mean,
// clustering and components against their definitions, and the limits of
// the 64-bit arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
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

// Rows as lists, for building irregular CSRs; `lead` unused entries (valid
// ids) come before the first row.
using Rows = std::vector<std::vector<int64_t>>;

Rows rows_of(const Csr& g) {
  Rows rows(g.n_nodes);
  for (uint64_t u = 0; u < g.n_nodes; ++u) rows[u].assign(g.indices.begin() + g.indptr[u], g.indices.begin() + g.indptr[u + 1]);
  return rows;
}

Csr csr_of(const Rows& rows, size_t lead = 0) {
  Csr g;
  g.n_nodes = rows.size();
  g.indices.assign(lead, 0);
  g.indptr.push_back(static_cast<int64_t>(lead));
  for (const auto& r : rows) {
    g.indices.insert(g.indices.end(), r.begin(), r.end());
    g.indptr.push_back(static_cast<int64_t>(g.indices.size()));
  }
  return g;
}

// Average clustering as defined: every pair of positions p < q of a row whose
// entries are not the row's node, the later entry searched for in the
// earlier entry's row by the binary search that settles on the last element
// not above it.
double clustering_by_definition(const Csr& g) {
  if (g.n_nodes == 0) return 0.0;
  double total = 0.0;
  for (uint64_t i = 0; i < g.n_nodes; ++i) {
    const uint64_t b = g.indptr[i], d = g.indptr[i + 1] - b;
    if (d < 2) continue;
    uint64_t t = 0;
    for (uint64_t p = b; p < b + d; ++p) {
      const int64_t a = g.indices[p];
      if (a == static_cast<int64_t>(i)) continue;
      const int64_t* row = g.indices.data() + g.indptr[a];
      const uint64_t len = g.indptr[a + 1] - g.indptr[a];
      for (uint64_t q = p + 1; q < b + d; ++q) {
        const int64_t x = g.indices[q];
        if (x == static_cast<int64_t>(i) || len == 0) continue;
        uint64_t base = 0, size = len;
        while (size > 1) {
          const uint64_t half = size / 2;
          if (row[base + half] <= x) base += half;
          size -= half;
        }
        t += row[base] == x;
      }
    }
    total += 2.0 * static_cast<double>(t) / static_cast<double>(d * (d - 1));
  }
  return total / static_cast<double>(g.n_nodes);
}

TEST(GraphClustering, EqualsTheDefinitionOnSimpleAndIrregularRows) {
  // A random graph with node 7 joined to every other node: a hub of degree
  // 1,499 among rows of degree about 4, and many triangles through it.
  Csr hubbed;
  {
    auto [us, vs] = *gnm_random_graph(1500, 3000, 5);
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    for (size_t i = 0; i < us.size(); ++i)
      if (us[i] != 7 && vs[i] != 7) edges.emplace_back(us[i], vs[i]);
    for (uint32_t v = 0; v < 1500; ++v)
      if (v != 7) edges.emplace_back(7, v);
    hubbed = symmetric(1500, edges);
  }
  const Rows simple = rows_of(hubbed);
  auto changed = [&](auto&& change) {
    Rows r = simple;
    change(r);
    return csr_of(r);
  };
  struct Case {
    const char* name;
    Csr g;
  };
  const Case cases[] = {
      {"random graph", random_graph(300, 1200, 3, false)},
      {"hub", hubbed},
      {"rows after unused leading entries", csr_of(simple, 3)},
      {"parallel edges and self-loops", random_graph(300, 1200, 4, true)},
      // Each of these breaks one property the triangle count relies on; the
      // answer is still the definition's.
      {"an edge listed in one row only", changed([](Rows& r) { r[7].erase(r[7].begin() + 5); })},
      {"an edge listed twice in both rows", changed([](Rows& r) {
         const int64_t v = r[7][5];
         r[7].insert(r[7].begin() + 5, v);
         r[v].insert(std::find(r[v].begin(), r[v].end(), 7), 7);
       })},
      {"a self entry", changed([](Rows& r) { r[9].insert(std::upper_bound(r[9].begin(), r[9].end(), 9), 9); })},
      {"an unsorted row", changed([](Rows& r) { std::reverse(r[7].begin(), r[7].end()); })},
      {"an edge added to one row only", changed([](Rows& r) {
         auto at = std::lower_bound(r[3].begin(), r[3].end(), 1000);
         if (at == r[3].end() || *at != 1000) r[3].insert(at, 1000);
         r[1000].erase(std::remove(r[1000].begin(), r[1000].end(), 3), r[1000].end());
       })},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(validate_csr(c.g)) << c.name;
    EXPECT_EQ(average_clustering(c.g), clustering_by_definition(c.g)) << c.name;
  }
}

// Components as defined: an edge joins u and v when v > u is listed in u's
// row (an entry in the larger end's row alone joins nothing); each
// component's members ascending, the components by their smallest member.
std::vector<std::vector<uint32_t>> components_by_definition(const Csr& g) {
  std::vector<std::vector<uint32_t>> adj(g.n_nodes);
  for (uint64_t u = 0; u < g.n_nodes; ++u)
    for (int64_t k = g.indptr[u]; k < g.indptr[u + 1]; ++k) {
      const auto v = static_cast<uint32_t>(g.indices[k]);
      if (v > u) {
        adj[u].push_back(v);
        adj[v].push_back(static_cast<uint32_t>(u));
      }
    }
  std::vector<std::vector<uint32_t>> out;
  std::vector<bool> seen(g.n_nodes, false);
  for (uint32_t s = 0; s < g.n_nodes; ++s) {
    if (seen[s]) continue;
    std::vector<uint32_t> members{s}, todo{s};
    seen[s] = true;
    while (!todo.empty()) {
      const uint32_t u = todo.back();
      todo.pop_back();
      for (uint32_t v : adj[u])
        if (!seen[v]) {
          seen[v] = true;
          members.push_back(v);
          todo.push_back(v);
        }
    }
    std::sort(members.begin(), members.end());
    out.push_back(std::move(members));
  }
  return out;
}

TEST(GraphComponents, MembersEqualTheDefinition) {
  // Long chains of parents in the union-find: a path listed from its far
  // end, and one whose nodes alternate between two interleaved paths.
  std::vector<std::pair<uint32_t, uint32_t>> descending, interleaved, star;
  for (uint32_t v = 199; v > 0; --v) descending.emplace_back(v, v - 1);
  for (uint32_t v = 2; v < 200; ++v) interleaved.emplace_back(v - 2, v);
  for (uint32_t v = 0; v < 99; ++v) star.emplace_back(v, 99);
  Rows one_sided = rows_of(random_graph(300, 280, 8, false));
  for (uint64_t u = 0; u < one_sided.size(); ++u) {
    auto& r = one_sided[u];  // keep only the entries below u: nothing joins
    if (u % 3 == 0) r.erase(std::remove_if(r.begin(), r.end(), [&](int64_t v) { return v > static_cast<int64_t>(u); }), r.end());
  }
  struct Case {
    const char* name;
    Csr g;
  };
  const Case cases[] = {
      {"one node", csr_of({{}})},
      {"isolated nodes", csr_of({{}, {1}, {}, {}})},
      {"a path listed from its far end", symmetric(200, descending)},
      {"two interleaved paths", symmetric(200, interleaved)},
      {"a star centred on the last node", symmetric(100, star)},
      {"a sparse random graph of many pieces", random_graph(1000, 700, 6, false)},
      {"a denser random graph", random_graph(1000, 1200, 7, false)},
      {"parallel edges and self-loops", random_graph(400, 300, 9, true)},
      {"edges listed in the larger end's row only", csr_of(one_sided)},
      {"rows after unused leading entries", csr_of(rows_of(random_graph(300, 250, 10, false)), 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = components_by_definition(c.g);
    auto got = connected_components(c.g);
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::vector<uint32_t>> members;
    for (size_t i = 0; i < got->count(); ++i)
      members.emplace_back(got->members.begin() + got->offsets[i], got->members.begin() + got->offsets[i + 1]);
    EXPECT_EQ(members, want);
    auto connected = is_connected(c.g);
    ASSERT_TRUE(connected) << connected.error().text();
    EXPECT_EQ(*connected, want.size() == 1);
  }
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
