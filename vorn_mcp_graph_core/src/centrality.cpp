// Betweenness centrality by Brandes' algorithm (2001) on the unweighted,
// undirected multigraph of the smaller-end rule.
//
// One BFS per source counts shortest paths (sigma, as doubles: parallel
// edges each count) and records, per node, its arcs into the next level.
// The dependency sweep then runs in reverse BFS order in "pull" form:
// delta(v) = sigma(v) * sum over those arcs (v, w) of (1 + delta(w)) /
// sigma(w), the same sum as pushing sigma(v) * c(w) along each predecessor
// arc, grouped per node. Sources run in parallel on the shared pool from
// `parallel_threshold` nodes on, each worker adding into its own
// accumulator; the accumulators are summed at the end.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "adjacency.hpp"
#include "vmn/platform/thread_pool.hpp"
#include "vmn/graph/graph.hpp"

namespace vmn::graph {

namespace {

// Per-thread scratch of one BFS plus the thread's running totals.
constexpr uint32_t kUnseen = UINT32_MAX;  // distances stay below: n <= 2^32 - 1

struct Workspace {
  // Each edge yields at most one arc into the next level (from its end
  // nearer the source), so half the adjacency entries bound `succ`; it is
  // left uninitialised so that only the part a BFS reaches is ever touched.
  Workspace(uint32_t n, uint64_t arcs)
      : dist(n, kUnseen), sigma(n, 0.0), coef(n, 0.0), order(n),
        succ(std::make_unique_for_overwrite<uint32_t[]>(arcs / 2 + 1)), succ_end(n), total(n, 0.0) {}
  std::vector<uint32_t> dist;  // kUnseen: not reached from the current source
  std::vector<double> sigma;
  std::vector<double> coef;  // (1 + delta(w)) / sigma(w), once w is final
  std::vector<uint32_t> order;  // BFS order; doubles as the queue
  std::unique_ptr<uint32_t[]> succ;  // arcs to the next level, grouped by tail in BFS order
  std::vector<uint64_t> succ_end;  // end of each BFS-order node's group in succ
  std::vector<double> total;
};

void accumulate_source(const Adjacency& a, uint32_t s, Workspace& ws) {
  uint32_t* dist = ws.dist.data();
  double* sigma = ws.sigma.data();
  uint32_t* order = ws.order.data();
  uint32_t* succ = ws.succ.get();
  uint64_t* succ_end = ws.succ_end.data();
  dist[s] = 0;
  sigma[s] = 1.0;
  order[0] = s;
  size_t tail = 1;
  uint64_t arcs = 0;
  for (size_t head = 0; head < tail; ++head) {
    const uint32_t v = order[head];
    const uint32_t next = dist[v] + 1;
    const double sv = sigma[v];
    for (uint32_t w : a.neighbours(v)) {
      const uint32_t d = dist[w];
      if (d == kUnseen) {
        dist[w] = next;
        sigma[w] = sv;
        order[tail++] = w;
        succ[arcs++] = w;
      } else if (d == next) {
        sigma[w] += sv;
        succ[arcs++] = w;
      }
    }
    succ_end[head] = arcs;
  }
  // The arcs into the next level, recorded per node in BFS order, are the
  // predecessor relation read backwards: no second scan of the adjacency.
  double* coef = ws.coef.data();
  double* total = ws.total.data();
  for (size_t i = tail; i-- > 0;) {
    const uint32_t v = order[i];
    double acc = 0.0;
    for (uint64_t j = i == 0 ? 0 : succ_end[i - 1]; j < succ_end[i]; ++j) acc += coef[succ[j]];
    const double delta = sigma[v] * acc;
    coef[v] = (1.0 + delta) / sigma[v];
    if (v != s) total[v] += delta;
  }
  for (size_t i = 0; i < tail; ++i) dist[order[i]] = kUnseen;
}

// Hands out workspaces to pool chunks; each is used by one chunk at a time.
class WorkspacePool {
 public:
  explicit WorkspacePool(const Adjacency& a) : n_(a.n), arcs_(a.targets.size()) {}
  Workspace* take() {
    std::lock_guard<std::mutex> l(mu_);
    if (!free_.empty()) {
      Workspace* w = free_.back();
      free_.pop_back();
      return w;
    }
    all_.push_back(std::make_unique<Workspace>(n_, arcs_));
    return all_.back().get();
  }
  void give(Workspace* w) {
    std::lock_guard<std::mutex> l(mu_);
    free_.push_back(w);
  }
  const std::vector<std::unique_ptr<Workspace>>& all() const { return all_; }

 private:
  uint32_t n_;
  uint64_t arcs_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Workspace>> all_;
  std::vector<Workspace*> free_;
};

std::vector<double> brandes_parallel(const Adjacency& a, bool& out_of_memory) {
  WorkspacePool pool(a);
  std::atomic<bool> failed{false};
  ThreadPool& tp = ThreadPool::global();
  // A source's BFS covers only its component, so the graph's size says little
  // about the work per source: split evenly instead.
  const size_t grain = std::clamp<size_t>(a.n / ((tp.size() + 1) * 16), 1, 64);
  tp.parallel_for(a.n, grain, [&](size_t begin, size_t end) {
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      Workspace* ws = pool.take();
      for (size_t s = begin; s < end; ++s) accumulate_source(a, static_cast<uint32_t>(s), *ws);
      pool.give(ws);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  });
  out_of_memory = failed.load();
  std::vector<double> bc(a.n, 0.0);
  if (out_of_memory) return bc;
  for (const auto& ws : pool.all())
    for (uint32_t v = 0; v < a.n; ++v) bc[v] += ws->total[v];
  return bc;
}

void rescale(std::vector<double>& bc, bool normalized) {
  const uint64_t n = bc.size();
  if (normalized) {
    if (n <= 2) return;
    const double r = 1.0 / static_cast<double>((n - 1) * (n - 2));
    for (double& x : bc) x *= r;
  } else {
    for (double& x : bc) x *= 0.5;  // every pair was counted from both ends
  }
}

}  // namespace

GraphResult<std::vector<double>> betweenness(const Csr& g, bool normalized, uint64_t parallel_threshold) {
  if (auto r = check_length(g.indptr.size(), g.n_nodes, LengthRule::Betweenness); !r)
    return std::unexpected(r.error());
  try {
    GraphResult<Adjacency> built = build_upper_multigraph(g);
    if (!built) return std::unexpected(built.error());
    const Adjacency& a = *built;
    std::vector<double> bc;
    if (a.n < parallel_threshold) {
      Workspace ws(a.n, a.targets.size());
      for (uint32_t s = 0; s < a.n; ++s) accumulate_source(a, s, ws);
      bc = std::move(ws.total);
    } else {
      bool oom = false;
      bc = brandes_parallel(a, oom);
      if (oom) return std::unexpected(GraphError::no_memory("betweenness_centrality: out of memory"));
    }
    rescale(bc, normalized);
    return bc;
  } catch (const std::bad_alloc&) {
    return std::unexpected(GraphError::no_memory("betweenness_centrality: out of memory"));
  }
}

}  // namespace vmn::graph
