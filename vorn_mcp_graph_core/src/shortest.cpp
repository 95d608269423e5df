// Average shortest path length over the largest component.
//
// The exact mean is the sum of all w(w-1) pairwise hop distances, added as
// doubles row by row and within a row by column, divided by w(w-1). Rather
// than a w x w matrix, each source's BFS row is reduced to an integer sum as
// soon as it is computed. When the grand total is below `limit` (2^53),
// every partial sum of the ordered double summation is an integer that a
// double holds exactly, so that summation gives exactly this total; only
// above it are the rows computed again, a batch at a time, and their
// entries added one by one in row and column order.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <new>

#include "adjacency.hpp"
#include "vmn/platform/thread_pool.hpp"
#include "vmn/graph/graph.hpp"

namespace vmn::graph {

namespace {

constexpr uint32_t kUnseen = UINT32_MAX;
constexpr uint32_t kParallelRows = 50;

// BFS from `s`; fills dist (which must be all kUnseen on entry) and returns
// the number of nodes reached. `queue` needs room for a.n entries.
size_t bfs(const Adjacency& a, uint32_t s, uint32_t* dist, uint32_t* queue) {
  dist[s] = 0;
  queue[0] = s;
  size_t tail = 1;
  for (size_t head = 0; head < tail; ++head) {
    const uint32_t v = queue[head];
    const uint32_t next = dist[v] + 1;
    for (uint32_t w : a.neighbours(v))
      if (dist[w] == kUnseen) {
        dist[w] = next;
        queue[tail++] = w;
      }
  }
  return tail;
}

struct RowScratch {
  explicit RowScratch(uint32_t n) : dist(n, kUnseen), queue(n) {}
  std::vector<uint32_t> dist, queue;
};

// Runs body(scratch, row) for rows [0, rows) of `a`: on the shared pool when
// `parallel`, else in order on this thread. False when memory ran out.
template <class Body>
bool for_each_row(const Adjacency& a, size_t rows, bool parallel, Body&& body) {
  if (!parallel) {
    RowScratch ws(a.n);
    for (size_t r = 0; r < rows; ++r) body(ws, r);
    return true;
  }
  std::mutex mu;
  std::vector<std::unique_ptr<RowScratch>> free_list;
  std::atomic<bool> failed{false};
  ThreadPool& tp = ThreadPool::global();
  const size_t grain = pool_grain(rows, a, tp.size() + 1);
  tp.parallel_for(rows, grain, [&](size_t begin, size_t end) {
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      std::unique_ptr<RowScratch> ws;
      {
        std::lock_guard<std::mutex> l(mu);
        if (!free_list.empty()) {
          ws = std::move(free_list.back());
          free_list.pop_back();
        }
      }
      if (!ws) ws = std::make_unique<RowScratch>(a.n);
      for (size_t r = begin; r < end; ++r) body(*ws, r);
      std::lock_guard<std::mutex> l(mu);
      free_list.push_back(std::move(ws));
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  });
  return !failed.load();
}

// The exact integer total of all distances; nullopt when memory ran out.
std::optional<unsigned __int128> total_by_row_sums(const Adjacency& a) {
  std::vector<uint64_t> sums(a.n, 0);  // a row's sum is below w^2 <= 2^64
  bool ok = for_each_row(a, a.n, a.n >= kParallelRows, [&](RowScratch& ws, size_t r) {
    const size_t reached = bfs(a, static_cast<uint32_t>(r), ws.dist.data(), ws.queue.data());
    uint64_t s = 0;
    for (size_t i = 0; i < reached; ++i) {
      s += ws.dist[ws.queue[i]];
      ws.dist[ws.queue[i]] = kUnseen;
    }
    sums[r] = s;
  });
  if (!ok) return std::nullopt;
  unsigned __int128 total = 0;
  for (uint64_t s : sums) total += s;
  return total;
}

// Same total, entry by entry in row-major order, for totals a double cannot
// hold exactly. Rows are computed a batch at a time into full distance rows,
// at most 2^24 distances (64 MiB) per batch.
GraphResult<double> exact_in_order(const Adjacency& a) {
  const size_t batch = std::max<size_t>(1, std::min<size_t>(a.n, (size_t{1} << 24) / a.n));
  std::vector<uint32_t> rows(batch * a.n, kUnseen);
  double total = 0.0;
  for (size_t first = 0; first < a.n; first += batch) {
    const size_t count = std::min<size_t>(batch, a.n - first);
    bool ok = for_each_row(a, count, a.n >= kParallelRows, [&](RowScratch& ws, size_t r) {
      uint32_t* dist = rows.data() + r * a.n;
      std::fill(dist, dist + a.n, kUnseen);
      bfs(a, static_cast<uint32_t>(first + r), dist, ws.queue.data());
    });
    if (!ok) return std::unexpected(GraphError::no_memory("average_shortest_path_length: out of memory"));
    for (size_t r = 0; r < count; ++r) {
      const uint32_t* dist = rows.data() + r * a.n;
      for (size_t j = 0; j < a.n; ++j)
        if (j != first + r && dist[j] != kUnseen) total += static_cast<double>(dist[j]);
    }
  }
  return total;
}

}  // namespace

GraphResult<double> average_shortest_path_length(const Csr& g, uint64_t exact_sum_limit) try {
  if (auto r = check_node_range(g.n_nodes); !r) return std::unexpected(r.error());
  const Adjacency a = largest_component(build_merged_graph(g));
  const uint64_t w = a.n;
  if (w < 2) return 0.0;
  const std::optional<unsigned __int128> sum = total_by_row_sums(a);
  if (!sum) return std::unexpected(GraphError::no_memory("average_shortest_path_length: out of memory"));
  GraphResult<double> total = static_cast<double>(*sum);
  if (*sum >= exact_sum_limit) total = exact_in_order(a);
  if (!total) return total;
  return *total / static_cast<double>(w * (w - 1));
} catch (const std::bad_alloc&) {
  return std::unexpected(GraphError::no_memory("average_shortest_path_length: out of memory"));
}

GraphResult<double> average_shortest_path_length_sampled(const Csr& g, uint64_t n_sources) try {
  if (auto r = check_node_range(g.n_nodes); !r) return std::unexpected(r.error());
  const Adjacency a = largest_component(build_merged_graph(g));
  const uint64_t w = a.n;
  if (n_sources == 0 || w <= 1) return 0.0;
  // Local index = rank in ascending node-id order, so landmark positions
  // are local indices directly.
  const uint64_t k = std::min(w, n_sources);
  std::vector<uint32_t> dist(w, kUnseen), queue(w);
  double total = 0.0;
  uint64_t count = 0;
  for (uint64_t s = 0; s < k; ++s) {
    const auto landmark = static_cast<uint32_t>(static_cast<unsigned __int128>(w) * s / k);
    std::fill(dist.begin(), dist.end(), kUnseen);
    bfs(a, landmark, dist.data(), queue.data());
    for (uint64_t i = 0; i < w; ++i)
      if (i != landmark && dist[i] != kUnseen && dist[i] >= 1) {
        total += static_cast<double>(dist[i]);
        ++count;
      }
  }
  return count == 0 ? 0.0 : total / static_cast<double>(count);
} catch (const std::bad_alloc&) {
  return std::unexpected(GraphError::no_memory("average_shortest_path_length_sampled: out of memory"));
}

}  // namespace vmn::graph
