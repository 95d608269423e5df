"""Graph kernels side by side with igraph, rustworkx and NetworkX.

Runs every kernel of vorn_mcp_native.graph on the same three graphs as the
peers that have an equivalent, and prints for each peer how many times
faster or slower ours is. A peer that is not installed is skipped. NetworkX
is too slow for all-sources work on these sizes; its betweenness and exact
path length are timed over a subset of sources and scaled up ("est.").

Then the targets: average clustering and connected components at least as
fast as igraph on BA(5000, 3) and G(5000, 15000), judged at 1 thread and at
every CPU available, each in a process pinned to that many CPUs (both
kernels run on the calling thread; so does igraph). Ours and igraph take
turns within each round, the first to go alternating from round to round,
and each side's best round counts, so a shared machine's load hits both
alike. igraph keeps a graph's connectedness once it has found it, and on a
connected graph (BA(5000, 3) here, and G(5000, 25000) above) its later
connected_components calls put every node in one component without a
search: measured on BA(5000, 3), 0.42 ms for the first call on a fresh
graph, 0.16 ms for each call after. Ours searches on every call.

Usage: python3 bench/bench_graph.py [--quick] [--targets-only]

(VMN_MODULE_DIR=build/<dir>/extension runs a build tree's module.)
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

import harness  # noqa: E402
from harness import best_of  # noqa: E402
import vorn_mcp_native  # noqa: E402

G = vorn_mcp_native.graph

try:
    import igraph
except ImportError:
    igraph = None
try:
    import rustworkx
except ImportError:
    rustworkx = None
try:
    import networkx
except ImportError:
    networkx = None


class Graph:
    def __init__(self, name, n, edges):
        self.name, self.n = name, n
        self.edges = [(int(u), int(v)) for u, v in edges]
        rows = [[] for _ in range(n)]
        for u, v in self.edges:
            rows[u].append(v)
            rows[v].append(u)
        self.indptr = np.zeros(n + 1, dtype=np.int64)
        self.indptr[1:] = np.cumsum([len(r) for r in rows])
        self.indices = np.array([x for r in rows for x in sorted(r)], dtype=np.int64)
        self.csr = (self.indptr, self.indices, n)
        comps = G.connected_components(*self.csr)
        self.largest = max(comps, key=len)

    def peer(self, kind):
        if kind == "igraph" and igraph:
            return igraph.Graph(n=self.n, edges=self.edges)
        if kind == "rustworkx" and rustworkx:
            g = rustworkx.PyGraph()
            g.add_nodes_from(range(self.n))
            g.add_edges_from_no_data(self.edges)
            return g
        if kind == "networkx" and networkx:
            g = networkx.Graph()
            g.add_nodes_from(range(self.n))
            g.add_edges_from(self.edges)
            return g
        return None

    def largest_peer(self, kind):
        keep = set(self.largest)
        sub = Graph.__new__(Graph)
        index = {u: i for i, u in enumerate(sorted(keep))}
        sub.n = len(keep)
        sub.edges = [(index[u], index[v]) for u, v in self.edges if u in keep]
        return Graph.peer(sub, kind)


def make_graphs(quick):
    n = 1500 if quick else 5000
    u, v = G.gnm_random_graph(n, 5 * n, 7)
    graphs = [Graph(f"G({n},{5 * n})", n, zip(u, v))]
    if networkx:
        ba = networkx.barabasi_albert_graph(n, 3, seed=1)
        graphs.append(Graph(f"BA({n},3)", n, ba.edges()))
    sn = 4 * n
    u, v = G.gnm_random_graph(sn, int(0.45 * sn), 3)
    graphs.append(Graph(f"sparse G({sn},{int(0.45 * sn)})", sn, zip(u, v)))
    return graphs


def report(label, ours, peers):
    cells = [f"{label:<28} ours {ours * 1e3:9.2f} ms"]
    for name, t, note in peers:
        if t is None:
            cells.append(f"{name} {'-':>7}")
        else:
            cells.append(f"{name}: ours {harness.compare(ours, t):>13}{note}")
    print("  ".join(cells), flush=True)


def nx_scaled(fn_subset, k, total):
    t = best_of(fn_subset, 1)
    return t * total / k, " est."


def bench_graph(g, repeat):
    print(f"\n== {g.name}: {g.n} nodes, {len(g.edges)} edges, largest component {len(g.largest)}")
    ig, rx, nxg = g.peer("igraph"), g.peer("rustworkx"), g.peer("networkx")

    # Betweenness (normalised), all sources.
    ours = best_of(lambda: G.betweenness_centrality(*g.csr), repeat)
    peers = [
        ("igraph", best_of(lambda: ig.betweenness(directed=False), repeat) if ig else None, ""),
        ("rustworkx", best_of(lambda: rustworkx.betweenness_centrality(rx, normalized=True), repeat)
         if rx else None, ""),
    ]
    if nxg:
        k = min(60, g.n)
        t, note = nx_scaled(lambda: networkx.betweenness_centrality(nxg, k=k, seed=1), k, g.n)
        peers.append(("networkx", t, note))
    report("betweenness", ours, peers)

    ours = best_of(lambda: G.connected_components(*g.csr), repeat)
    report("connected_components", ours, [
        ("igraph", best_of(lambda: ig.connected_components(), repeat) if ig else None, ""),
        ("rustworkx", best_of(lambda: rustworkx.connected_components(rx), repeat) if rx else None, ""),
        ("networkx", best_of(lambda: list(networkx.connected_components(nxg)), repeat) if nxg else None, ""),
    ])

    ours = best_of(lambda: G.average_clustering(*g.csr), repeat)
    report("average_clustering", ours, [
        ("igraph", best_of(lambda: ig.transitivity_avglocal_undirected(mode="zero"), repeat) if ig else None, ""),
        ("networkx", best_of(lambda: networkx.average_clustering(nxg), 1) if nxg else None, ""),
    ])

    # Ours finds the largest component itself; the peers are timed on it too.
    ours = best_of(lambda: G.average_shortest_path_length(*g.csr), repeat)
    lig, lrx, lnx = g.largest_peer("igraph"), g.largest_peer("rustworkx"), g.largest_peer("networkx")

    def rx_aspl():
        comp = max(rustworkx.connected_components(rx), key=len)
        return rustworkx.unweighted_average_shortest_path_length(rx.subgraph(sorted(comp)))

    peers = [
        ("igraph", best_of(lambda: ig.connected_components().giant().average_path_length(directed=False),
                           repeat) if ig else None, ""),
        ("rustworkx", best_of(rx_aspl, repeat) if rx else None, ""),
    ]
    if lnx:
        k = min(40, lnx.number_of_nodes())
        srcs = list(lnx.nodes())[:k]
        t, note = nx_scaled(lambda: [sum(networkx.single_source_shortest_path_length(lnx, s).values())
                                     for s in srcs], k, lnx.number_of_nodes())
        peers.append(("networkx", t, note))
    report("avg shortest path (exact)", ours, peers)

    k = 64
    ours = best_of(lambda: G.average_shortest_path_length_sampled(*g.csr, k), repeat)
    w = len(g.largest)
    landmarks = [w * s // min(w, k) for s in range(min(w, k))]
    peers = [("igraph", best_of(lambda: ig.connected_components().giant().distances(source=landmarks), repeat)
              if ig else None, "")]
    if lnx:
        peers.append(("networkx", best_of(lambda: [networkx.single_source_shortest_path_length(lnx, s)
                                                    for s in landmarks], 1), ""))
    report(f"avg shortest path ({k} src)", ours, peers)


def single_thread_child():
    """Betweenness with one thread each: ours pinned to one CPU, rustworkx with
    one rayon thread, igraph (always serial)."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    os.environ["RAYON_NUM_THREADS"] = "1"
    quick = "--quick" in sys.argv
    for g in make_graphs(quick)[:2]:
        ours = best_of(lambda: G.betweenness_centrality(*g.csr), 2)
        ig, rx = g.peer("igraph"), g.peer("rustworkx")
        report(f"betweenness 1 thread {g.name}", ours, [
            ("igraph", best_of(lambda: ig.betweenness(directed=False), 2) if ig else None, ""),
            ("rustworkx", best_of(lambda: rustworkx.betweenness_centrality(rx), 2) if rx else None, ""),
        ])


def alternating_best(fns, rounds, calls):
    """Best seconds per call of each of `fns` (a dict), over `rounds` rounds
    of `calls` calls each, every function once per round, the order reversed
    in every other round."""
    best = {name: float("inf") for name in fns}
    for r in range(rounds):
        for name in (list(fns) if r % 2 == 0 else list(reversed(fns))):
            t = time.perf_counter()
            for _ in range(calls):
                fns[name]()
            best[name] = min(best[name], (time.perf_counter() - t) / calls)
    return best


def targets_child(threads, quick):
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cpus[:threads])
    threads = len(os.sched_getaffinity(0))
    n = 1500 if quick else 5000
    graphs = [Graph(f"G({n},{3 * n})", n, zip(*G.gnm_random_graph(n, 3 * n, 7)))]
    if networkx:
        graphs.insert(0, Graph(f"BA({n},3)", n, networkx.barabasi_albert_graph(n, 3, seed=1).edges()))
    for g in graphs:
        ig = g.peer("igraph")
        for label, ours, theirs in (
                ("average_clustering", lambda: G.average_clustering(*g.csr),
                 lambda: ig.transitivity_avglocal_undirected(mode="zero")),
                ("connected_components", lambda: G.connected_components(*g.csr),
                 lambda: ig.connected_components())):
            t = alternating_best({"ours": ours, "igraph": theirs}, 5 if quick else 15, 20)
            got = t["igraph"] / t["ours"]
            print(f"{g.name:<14} {label:<21} ours {t['ours'] * 1e3:7.3f} ms  igraph {t['igraph'] * 1e3:7.3f} ms"
                  f"  ours {harness.compare(t['ours'], t['igraph']):>13}  target at {threads} thread"
                  f"{'s' if threads > 1 else ''}: at least 1.00x faster ({'met' if got >= 1.0 else 'NOT met'})",
                  flush=True)


def run_targets(quick):
    if igraph is None:
        print("\n== targets: igraph is not installed, nothing to compare")
        return
    for t in sorted({1, len(os.sched_getaffinity(0))}):
        print(f"\n== targets at {t} thread{'s' if t > 1 else ''}", flush=True)
        cmd = [sys.executable, __file__, "--targets-child", str(t)] + (["--quick"] if quick else [])
        subprocess.run(cmd, check=False)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller graphs")
    ap.add_argument("--targets-only", action="store_true", help="only the clustering and components targets")
    ap.add_argument("--single-thread-child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--targets-child", type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.single_thread_child:
        single_thread_child()
        return
    if args.targets_child:
        targets_child(args.targets_child, args.quick)
        return
    if args.targets_only:
        run_targets(args.quick)
        return
    missing = [n for n, m in (("igraph", igraph), ("rustworkx", rustworkx), ("networkx", networkx)) if m is None]
    print(f"threads: {len(os.sched_getaffinity(0))}; peers missing: {', '.join(missing) or 'none'}")
    harness.print_module()
    print("each peer column: how many times faster or slower ours is than that peer")
    for g in make_graphs(args.quick):
        bench_graph(g, 1 if args.quick else 3)
    print("\n== one thread each")
    env = dict(os.environ, RAYON_NUM_THREADS="1")
    cmd = [sys.executable, __file__, "--single-thread-child"] + (["--quick"] if args.quick else [])
    subprocess.run(cmd, env=env, check=False)
    run_targets(args.quick)


if __name__ == "__main__":
    main()
