"""vorn_mcp_native.graph: CSR validation, the kernels against NetworkX, G(n, m)."""

import gc
import random
import re
import threading

import networkx as nx
import numpy as np
import pytest

import vorn_mcp_native

g = vorn_mcp_native.graph

I64 = np.int64
U64_MAX = 2**64 - 1


def arr(values):
    return np.array(values, dtype=I64)


def csr_of(n, edges, sort_rows=True):
    """Symmetric CSR (each edge in both rows; a self-loop once)."""
    rows = [[] for _ in range(n)]
    for u, v in edges:
        rows[u].append(v)
        if u != v:
            rows[v].append(u)
    indptr, indices = [0], []
    for r in rows:
        indices.extend(sorted(r) if sort_rows else r)
        indptr.append(len(indices))
    return arr(indptr), arr(indices), n


def nx_graph(n, edges):
    G = nx.Graph()
    G.add_nodes_from(range(n))
    G.add_edges_from(edges)
    return G


# ---------------------------------------------------------------------------
# Module surface and argument conversion


def test_answer_and_registration():
    assert g.answer() == 42
    with pytest.raises(TypeError):
        g.answer(1)
    assert g.__all__ == [
        "answer", "betweenness_centrality", "average_clustering", "connected_components",
        "is_connected", "selfloop_edges", "gnm_random_graph", "average_shortest_path_length",
        "average_shortest_path_length_sampled",
    ]
    assert g.betweenness_centrality.__text_signature__ == "(indptr, indices, n_nodes, normalized=True)"
    assert g.average_shortest_path_length_sampled.__text_signature__ == (
        "(indptr, indices, n_nodes, n_sources)")


def test_keyword_and_count_errors():
    ip, ix, n = csr_of(3, [(0, 1), (1, 2)])
    c, nodes = g.betweenness_centrality(indices=ix, indptr=ip, n_nodes=n)
    assert list(c) == [0.0, 1.0, 0.0] and list(nodes) == [0, 1, 2]
    with pytest.raises(TypeError, match=r"^betweenness_centrality\(\) missing 1 required positional "
                                        r"argument: 'n_nodes'$"):
        g.betweenness_centrality(ip, ix)
    with pytest.raises(TypeError, match=r"^average_clustering\(\) takes 3 positional arguments but 4 were given$"):
        g.average_clustering(ip, ix, n, 1)
    with pytest.raises(TypeError, match=r"^is_connected\(\) got an unexpected keyword argument 'x'$"):
        g.is_connected(ip, ix, n, x=1)
    with pytest.raises(TypeError, match=r"^gnm_random_graph\(\) got multiple values for argument 'n'$"):
        g.gnm_random_graph(3, 1, 0, n=3)


CSR_FUNCS = {
    "betweenness": lambda ip, ix, n: g.betweenness_centrality(ip, ix, n),
    "clustering": g.average_clustering,
    "components": g.connected_components,
    "is_connected": g.is_connected,
    "selfloops": g.selfloop_edges,
    "aspl": g.average_shortest_path_length,
    "aspl_sampled": lambda ip, ix, n: g.average_shortest_path_length_sampled(ip, ix, n, 3),
}


@pytest.mark.parametrize("name", sorted(CSR_FUNCS))
def test_argument_types(name):
    f = CSR_FUNCS[name]
    ip, ix, n = csr_of(2, [(0, 1)])
    for bad in (ip.astype(np.int32), list(ip), ip.reshape(1, -1), ip.astype(np.float64)):
        with pytest.raises(TypeError, match=r"^argument 'indptr': "):
            f(bad, ix, n)
        with pytest.raises(TypeError, match=r"^argument 'indices': "):
            f(ip, bad, n)
    with pytest.raises(TypeError, match=r"^argument 'n_nodes': "):
        f(ip, ix, "2")
    for bad_n in (-1, 2**64):
        with pytest.raises(OverflowError):
            f(ip, ix, bad_n)
    strided = arr([0, 9, 1, 9, 2, 9])[::2]
    with pytest.raises(TypeError, match=r"^The given array is not contiguous$"):
        f(strided, ix, n)
    with pytest.raises(TypeError, match=r"^The given array is not contiguous$"):
        f(ip, arr([1, 0, 1, 0])[::2], n)
    with pytest.raises(TypeError, match=r"^The given array is not contiguous$"):
        f(strided, arr([1, 0, 1, 0])[::-1], n)  # both bad: indptr is checked first


def test_other_argument_rules():
    ip, ix, n = csr_of(3, [(0, 1), (1, 2)])
    for flag in (None, 1, "yes"):
        with pytest.raises(TypeError, match=r"^argument 'normalized': "):
            g.betweenness_centrality(ip, ix, n, flag)
    c, _ = g.betweenness_centrality(ip, ix, n, np.bool_(False))
    assert list(c) == [0.0, 1.0, 0.0]
    with pytest.raises(TypeError, match=r"^argument 'n_sources': "):
        g.average_shortest_path_length_sampled(ip, ix, n, 1.5)
    with pytest.raises(OverflowError):
        g.average_shortest_path_length_sampled(ip, ix, n, -1)
    # The null-graph refusal comes before the contiguity check.
    with pytest.raises(ValueError, match=r"^Connectivity is undefined for the null graph\.$"):
        g.is_connected(arr([0, 0])[::2], arr([0, 0])[::2], 0)
    # Read-only, unaligned and Fortran-ordered arrays are fine: only copied.
    buf = bytearray(8 * 8 + 1)
    un = np.frombuffer(buf, dtype=I64, offset=1, count=8)
    assert not un.flags.aligned
    un[:4] = ip
    un[4:] = ix
    ro = ix.copy()
    ro.flags.writeable = False
    for f in CSR_FUNCS.values():
        f(un[:4], un[4:], n)
    assert g.connected_components(un[:4], un[4:], n) == [[0, 1, 2]]
    assert g.average_clustering(un[:4], ro, n) == 0.0
    assert g.average_shortest_path_length(np.asfortranarray(ip), ro, n) == pytest.approx(8 / 6)


# ---------------------------------------------------------------------------
# Every bad CSR against every function. Each case maps the functions (by
# group) to the exact ValueError message, or to the value they return.

VALIDATED = ("clustering", "aspl", "aspl_sampled")
BUILDERS = ("betweenness", "components", "is_connected")

BAD_CSR = [
    # (indptr, indices, n_nodes, {function group: message or result})
    ([0, 0, 0], [], 3, {
        "betweenness": "indptr length 3 does not match n_nodes + 1 = 4",
        VALIDATED: "invalid node id: indptr length 3 != n_nodes + 1 = 4",
        ("components", "is_connected", "selfloops"): "invalid node id: indptr length 3 != n_nodes + 1 (4)",
    }),
    ([0], [], U64_MAX, {
        "betweenness": "indptr length 1 does not match n_nodes + 1 = 18446744073709551616",
        VALIDATED: "invalid node id: indptr length 1 != n_nodes + 1 = 18446744073709551616",
        ("components", "is_connected", "selfloops"):
            "invalid node id: indptr length 1 != n_nodes + 1 (18446744073709551616)",
    }),
    ([0, 2, 1], [0], 2, {
        VALIDATED: "invalid node id: indptr not monotonic at 2: 1 < 2",
        BUILDERS: "invalid node id: indices[1] out of range",
        "selfloops": [(0, 0)],
    }),
    ([-1, 0], [], 1, {
        VALIDATED: "invalid node id: indptr not monotonic at 0: -1 < 0",
        "components": [[0]], "is_connected": True, "selfloops": [], "betweenness": [0.0],
    }),
    ([-5, -1], [], 1, {
        VALIDATED: "invalid node id: indptr not monotonic at 0: -5 < 0",
        BUILDERS: "invalid node id: indices[18446744073709551611] out of range",
        "selfloops": [],
    }),
    ([0, 1, 2], [0, 1, 0], 2, {
        VALIDATED: "invalid node id: indptr tail 2 != indices length 3",
        "components": [[0], [1]], "is_connected": False, "selfloops": [(0, 0), (1, 1)],
        "betweenness": [0.0, 0.0],
    }),
    ([0, 1, 2], [0, -5], 2, {
        VALIDATED: "invalid node id: indices[1] = -5 out of range [0, 2)",
        BUILDERS: "invalid node id: indices[1] = -5 is negative",
        "selfloops": [(0, 0)],
    }),
    ([0, 1, 2], [0, 7], 2, {
        VALIDATED: "invalid node id: indices[1] = 7 out of range [0, 2)",
        BUILDERS: "invalid node id: indices[1] = 7 >= n_nodes (2)",
        "selfloops": [(0, 0)],
    }),
    # An entry equal to n_nodes, in rows the fast path reads (indptr inside
    # indices): one past the union-find's last node.
    ([0, 1], [1], 1, {
        VALIDATED: "invalid node id: indices[0] = 1 out of range [0, 1)",
        BUILDERS: "invalid node id: indices[0] = 1 >= n_nodes (1)",
        "selfloops": [],
    }),
    ([0, 1, 2, 3], [1, 0, 3], 3, {
        VALIDATED: "invalid node id: indices[2] = 3 out of range [0, 3)",
        BUILDERS: "invalid node id: indices[2] = 3 >= n_nodes (3)",
        "selfloops": [],
    }),
    ([0, 1, 2], [5, -1], 2, {
        VALIDATED: "invalid node id: indices[0] = 5 out of range [0, 2)",
        BUILDERS: "invalid node id: indices[0] = 5 >= n_nodes (2)",
        "selfloops": [],
    }),
    ([0, 3], [0, 0], 1, {
        VALIDATED: "invalid node id: indptr tail 3 != indices length 2",
        BUILDERS: "invalid node id: indices[2] out of range",
        "selfloops": [(0, 0)],
    }),
    ([0, 5], [1, 0], 1, {
        VALIDATED: "invalid node id: indptr tail 5 != indices length 2",
        BUILDERS: "invalid node id: indices[0] = 1 >= n_nodes (1)",
        "selfloops": [(0, 0)],
    }),
    ([3], [0, 0, 0], 0, {
        VALIDATED: "invalid node id: indices[0] = 0 out of range [0, 0)",
        "is_connected": "Connectivity is undefined for the null graph.",
        "components": [], "selfloops": [], "betweenness": [],
    }),
    ([0, 2, 1, 3], [1, 0, 2], 3, {
        VALIDATED: "invalid node id: indptr not monotonic at 2: 1 < 2",
        "components": [[0, 1], [2]], "is_connected": False, "selfloops": [(0, 0), (2, 2)],
        "betweenness": [0.0, 0.0, 0.0],
    }),
]


def _expand(table):
    out = {}
    for key, want in table.items():
        for name in (key,) if isinstance(key, str) else key:
            out[name] = want
    assert set(out) == set(CSR_FUNCS), sorted(set(CSR_FUNCS) - set(out))
    return out


@pytest.mark.parametrize("case", range(len(BAD_CSR)))
def test_bad_csr_table(case):
    indptr, indices, n, table = BAD_CSR[case]
    for name, want in _expand(table).items():
        f = CSR_FUNCS[name]
        if isinstance(want, str):
            with pytest.raises(ValueError) as info:
                f(arr(indptr), arr(indices), n)
            assert type(info.value) is ValueError
            assert info.value.args == (want,), name
        else:
            got = f(arr(indptr), arr(indices), n)
            if name == "betweenness":
                assert list(got[0]) == want and list(got[1]) == list(range(len(want)))
                assert got[0].dtype == np.float64 and got[1].dtype == np.int64
            else:
                assert got == want, name


def test_graphs_beyond_32_bit_nodes_are_refused_before_copying(tmp_path):
    # A sparse file of 2^32 + 1 zero offsets: a well-formed CSR of 2^32 nodes
    # and no edges whose copy alone would take 32 GiB. The kernels that index
    # nodes with 32 bits refuse it from its length, without reading it.
    path = tmp_path / "indptr.bin"
    with open(path, "wb") as f:
        f.truncate(8 * (2**32 + 1))
    indptr = np.memmap(path, dtype=I64, mode="r", shape=(2**32 + 1,))
    msg = "graph too large: n_nodes = 4294967296 exceeds the 32-bit node limit 4294967295"
    for name in ("betweenness", "components", "is_connected", "aspl", "aspl_sampled"):
        with pytest.raises(ValueError) as info:
            CSR_FUNCS[name](indptr, arr([]), 2**32)
        assert info.value.args == (msg,), name
    # A length mismatch is still reported as such, in each function's words.
    with pytest.raises(ValueError, match=r"^indptr length 4294967297 does not match n_nodes \+ 1 = 4294967298$"):
        g.betweenness_centrality(indptr, arr([]), 2**32 + 1)
    del indptr


# ---------------------------------------------------------------------------
# Against NetworkX on random simple graphs


def random_cases(count, max_n, seed):
    rnd = random.Random(seed)
    for i in range(count):
        n = rnd.randint(1, max_n)
        max_m = n * (n - 1) // 2
        m = rnd.randint(0, min(max_m, 3 * n))
        u, v = g.gnm_random_graph(n, m, rnd.getrandbits(64))
        yield n, list(zip(u, v))


def test_against_networkx_structure():
    rnd = random.Random(5)
    for n, edges in random_cases(300, 70, 1):
        loops = [(u, u) for u in range(n) if rnd.random() < 0.05]
        ip, ix, _ = csr_of(n, edges + loops)
        G = nx_graph(n, edges + loops)
        want = sorted(sorted(c) for c in nx.connected_components(G))
        assert g.connected_components(ip, ix, n) == want
        assert g.is_connected(ip, ix, n) is nx.is_connected(G)
        assert g.selfloop_edges(ip, ix, n) == sorted(nx.selfloop_edges(G))


def test_against_networkx_betweenness():
    # Sizes on both sides of the 50-node threshold: serial and pool paths.
    for n, edges in random_cases(200, 120, 2):
        ip, ix, _ = csr_of(n, edges)
        G = nx_graph(n, edges)
        for normalized in (True, False):
            got, nodes = g.betweenness_centrality(ip, ix, n, normalized)
            want = nx.betweenness_centrality(G, normalized=normalized)
            assert list(nodes) == list(range(n))
            for u in range(n):
                assert got[u] == pytest.approx(want[u], rel=1e-12, abs=1e-12)


def test_betweenness_parallel_run_repeats():
    n, edges = 400, list(zip(*g.gnm_random_graph(400, 1600, 9)))
    ip, ix, _ = csr_of(n, edges)
    first, _ = g.betweenness_centrality(ip, ix, n, False)
    want = nx.betweenness_centrality(nx_graph(n, edges), normalized=False)
    np.testing.assert_allclose(first, [want[u] for u in range(n)], rtol=1e-12)
    # Calls from several threads at once share the pool.
    results = [None] * 4

    def run(i):
        results[i] = g.betweenness_centrality(ip, ix, n, False)[0]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for again in results:
        np.testing.assert_allclose(again, first, rtol=1e-12)


def largest_cc(G):
    best = max(nx.connected_components(G), key=lambda c: (len(c), -min(c)))
    return G.subgraph(best)


def test_against_networkx_paths_and_clustering():
    for n, edges in random_cases(300, 80, 3):
        ip, ix, _ = csr_of(n, edges)
        G = nx_graph(n, edges)
        H = largest_cc(G)
        want = nx.average_shortest_path_length(H) if len(H) > 1 else 0.0
        assert g.average_shortest_path_length(ip, ix, n) == want
        assert g.average_shortest_path_length_sampled(ip, ix, n, n) == want
        assert g.average_clustering(ip, ix, n) == nx.average_clustering(G)


def ba_with_hub():
    """A preferential-attachment graph grown from a star of 1,201 nodes, so
    its centre keeps gaining edges: one hub of degree well above 1,000."""
    G = nx.barabasi_albert_graph(3000, 3, seed=2, initial_graph=nx.star_graph(1200))
    assert max(d for _, d in G.degree()) > 1000
    return G


@pytest.mark.parametrize("make", [
    pytest.param(ba_with_hub, id="BA with a hub"),
    pytest.param(lambda: nx.barabasi_albert_graph(2000, 4, seed=3), id="BA"),
    pytest.param(lambda: nx.connected_caveman_graph(40, 12), id="cliques in a ring"),
    pytest.param(lambda: nx.wheel_graph(1500), id="wheel"),
    pytest.param(lambda: nx.disjoint_union(nx.complete_graph(60), nx.empty_graph(50)), id="clique and isolated nodes"),
])
def test_clustering_and_components_on_larger_graphs(make):
    G = make()
    n, edges = G.number_of_nodes(), list(G.edges())
    ip, ix, _ = csr_of(n, edges)
    assert g.average_clustering(ip, ix, n) == nx.average_clustering(G)
    assert g.connected_components(ip, ix, n) == sorted(sorted(c) for c in nx.connected_components(G))


def test_sampled_landmarks_are_strided_over_sorted_ids():
    # Component {3..12} (w = 10) as a path in scrambled id order; 3 landmarks
    # at sorted positions 0, 3, 6 are nodes 3, 6 and 9.
    order = [7, 3, 12, 5, 9, 4, 11, 6, 10, 8]
    edges = list(zip(order, order[1:])) + [(0, 1)]
    ip, ix, n = csr_of(13, edges)
    G = nx_graph(13, edges)
    dists = [d for s in (3, 6, 9) for t, d in nx.single_source_shortest_path_length(G, s).items() if t != s]
    assert g.average_shortest_path_length_sampled(ip, ix, n, 3) == sum(dists) / len(dists)
    assert g.average_shortest_path_length_sampled(ip, ix, n, 0) == 0.0


# ---------------------------------------------------------------------------
# How each function reads rows


def test_betweenness_examples():
    def bc(ip, ix, n, normalized=True):
        return list(g.betweenness_centrality(arr(ip), arr(ix), n, normalized)[0])

    assert bc([0], [], 0) == [] and bc([0], [5, -3], 0) == []
    assert bc([0, 1, 2], [1, 0], 2) == [0.0, 0.0]
    star = csr_of(4, [(0, 1), (0, 2), (0, 3)])
    assert list(g.betweenness_centrality(*star)[0]) == [1.0, 0.0, 0.0, 0.0]
    assert list(g.betweenness_centrality(*star, False)[0]) == [3.0, 0.0, 0.0, 0.0]
    # Edges count from the row of the smaller end only.
    assert bc([0, 1, 2, 2], [1, 2], 3, False) == [0.0, 1.0, 0.0]
    assert bc([0, 0, 1, 2], [0, 1], 3, False) == [0.0, 0.0, 0.0]
    # A repeated entry is a parallel edge: two shortest paths.
    cycle = ([0, 3, 6, 8, 10], [1, 1, 2, 0, 0, 3, 0, 3, 1, 2], 4)
    assert bc(*cycle, False) == pytest.approx([2 / 3, 2 / 3, 1 / 3, 1 / 3], rel=1e-15)
    assert bc(*cycle) == pytest.approx([2 / 9, 2 / 9, 1 / 9, 1 / 9], rel=1e-15)
    assert bc([0, 2, 4, 6, 8], [1, 2, 0, 3, 0, 3, 1, 2], 4, False) == [0.5] * 4
    # Self-loops change nothing.
    assert bc([0, 2, 5, 6], [0, 1, 0, 1, 2, 1], 3, False) == [0.0, 1.0, 0.0]


def test_components_examples():
    cc = lambda ip, ix, n: g.connected_components(arr(ip), arr(ix), n)  # noqa: E731
    assert cc([0], [1, 2], 0) == []
    assert cc([0, 0], [], 1) == [[0]] and g.is_connected(arr([0, 0]), arr([]), 1) is True
    assert cc([0, 0, 0, 0], [], 3) == [[0], [1], [2]]
    assert cc([0, 0, 1], [0], 2) == [[0], [1]]  # larger end only: lost
    assert cc([0, 1, 1], [1], 2) == [[0, 1]]
    assert cc([0, 1, 1], [0], 2) == [[0], [1]]  # a self-loop alone
    assert cc([0, 1, 2, 3, 4], [3, 2, 1, 0], 4) == [[0, 3], [1, 2]]


def test_components_leave_the_garbage_collector_as_they_found_it():
    # The result is built with the collector held off; whatever the caller
    # had set holds again afterwards.
    ip, ix, n = csr_of(2000, [(u, u + 1) for u in range(0, 2000, 2)])
    was = gc.isenabled()
    try:
        for enabled in (False, True):
            (gc.enable if enabled else gc.disable)()
            assert len(g.connected_components(ip, ix, n)) == 1000
            assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


def test_shortest_path_examples():
    path = ([0, 1, 3, 4], [1, 0, 2, 1], 3)
    aspl = lambda ip, ix, n: g.average_shortest_path_length(arr(ip), arr(ix), n)  # noqa: E731
    sampled = lambda ip, ix, n, k: g.average_shortest_path_length_sampled(arr(ip), arr(ix), n, k)  # noqa: E731
    assert aspl([0], [], 0) == 0.0 and sampled([0], [], 0, 5) == 0.0
    assert aspl([0, 0, 0], [], 2) == 0.0
    assert aspl(*path) == 8 / 6
    assert [sampled(*path, k) for k in (1, 2, 3, 99)] == [1.5, 1.25, 8 / 6, 8 / 6]
    assert aspl([0, 0, 1, 2], [0, 1], 3) == 8 / 6  # larger ends only: every entry is an edge
    assert aspl([0, 2, 5, 6], [1, 1, 0, 1, 2, 1], 3) == 8 / 6  # repeats and self-loops
    # Ties between equal components go to the smallest id; size wins over ids.
    assert aspl(*csr_of(6, [(0, 1), (1, 2), (3, 4), (4, 5), (3, 5)])) == 8 / 6
    assert aspl(*csr_of(6, [(1, 2), (2, 3), (0, 4), (4, 5), (0, 5)])) == 1.0
    assert aspl(*csr_of(5, [(0, 1), (2, 3), (3, 4)])) == 8 / 6


def test_clustering_examples():
    ac = lambda ip, ix, n: g.average_clustering(arr(ip), arr(ix), n)  # noqa: E731
    assert ac([0], [], 0) == 0.0
    assert ac([0, 2, 4, 6], [1, 2, 0, 2, 0, 1], 3) == 1.0
    assert g.average_clustering(*csr_of(3, [(0, 1), (1, 2)])) == 0.0
    assert g.average_clustering(*csr_of(4, [(0, 1), (0, 2), (0, 3)])) == 0.0
    assert ac([0, 0, 0], [], 2) == 0.0
    # Row 0 unsorted: the search misses node 1's pair.
    assert ac([0, 2, 4, 6], [2, 1, 0, 2, 0, 1], 3) == pytest.approx(2 / 3, rel=1e-15)
    # A self entry counts in the degree but in no pair: node 1 gets 1/3.
    ip, ix = [0, 2, 5, 7], [1, 2, 0, 1, 2, 0, 1]
    assert ac(ip, ix, 3) == pytest.approx((1 + 1 / 3 + 1) / 3, rel=1e-15)


def test_selfloop_examples():
    sl = lambda ip, ix, n: g.selfloop_edges(arr(ip), arr(ix), n)  # noqa: E731
    assert sl([0, 2, 3], [0, 0, 0], 2) == [(0, 0)]  # once per row, not per occurrence
    assert sl([0, 2, 4], [99, 0, -7, 1], 2) == [(0, 0), (1, 1)]  # entries out of range are no error
    assert sl([0], [5, 5], 0) == []


# ---------------------------------------------------------------------------
# G(n, m)


def test_gnm_examples_and_errors():
    assert g.gnm_random_graph(5, 4, 0) == ([4, 0, 1, 0], [0, 3, 3, 1])
    assert g.gnm_random_graph(10, 3, 42) == ([6, 6, 2], [1, 8, 5])
    for seed in (0, 1, 2**64 - 1):
        assert g.gnm_random_graph(4, 6, seed) == ([0, 0, 0, 1, 1, 2], [1, 2, 3, 2, 3, 3])
        assert g.gnm_random_graph(7, 0, seed) == ([], [])
    assert g.gnm_random_graph(1, 0, 3) == ([], [])
    cases = [
        ((0, 0, 0), "n must be >= 1 (G(n, m) is undefined for n=0)"),
        ((0, 5, 1), "n must be >= 1 (G(n, m) is undefined for n=0)"),
        ((1, 1, 0), "m=1 exceeds n*(n-1)/2=0 for undirected G(n, m) with n=1"),
        ((4, 7, 0), "m=7 exceeds n*(n-1)/2=6 for undirected G(n, m) with n=4"),
    ]
    for args, msg in cases:
        with pytest.raises(ValueError) as info:
            g.gnm_random_graph(*args)
        assert info.value.args == (msg,)
    with pytest.raises(ValueError, match=r"^n=4294967297\b"):
        g.gnm_random_graph(2**32 + 1, 0, 0)
    for bad in ((-1, 0, 0), (3, -1, 0), (3, 1, -1), (2**64, 0, 0)):
        with pytest.raises(OverflowError):
            g.gnm_random_graph(*bad)


def test_gnm_boundaries():
    u, v = g.gnm_random_graph(2**32, 4, 11)  # the largest n: draws use the whole 32-bit word
    assert len(u) == len(v) == 4 and all(0 <= x < 2**32 for x in u + v)
    assert g.gnm_random_graph(2**32, 0, 0) == ([], [])
    with pytest.raises(MemoryError):
        g.gnm_random_graph(2**32, 2**62, 0)
    n = 30
    u, v = g.gnm_random_graph(n, n * (n - 1) // 2, 5)
    assert list(zip(u, v)) == [(a, b) for a in range(n) for b in range(a + 1, n)]
    u, v = g.gnm_random_graph(n, 400, 5)
    assert (u, v) == g.gnm_random_graph(n, 400, 5)
    pairs = {frozenset(p) for p in zip(u, v)}
    assert len(pairs) == 400 and all(len(p) == 2 for p in pairs)


# ---------------------------------------------------------------------------
# The interpreter lock is released during kernels; arrays changed meanwhile
# by another thread must never be read out of bounds.


# What each function may return for a graph of n nodes. The arrays are copied
# at the call, so any result is one of some consistent (if unknown) graph.
RESULT_SHAPE = {
    "betweenness": lambda r, n: (len(r) == 2 and r[0].dtype == np.float64 and len(r[0]) == n
                                 and list(r[1]) == list(range(n))),
    "clustering": lambda r, n: isinstance(r, float) and 0.0 <= r <= 1.0,
    "components": lambda r, n: sorted(v for c in r for v in c) == list(range(n)),
    "is_connected": lambda r, n: isinstance(r, bool),
    "selfloops": lambda r, n: all(u == v and 0 <= u < n for u, v in r),
    "aspl": lambda r, n: isinstance(r, float) and r >= 0.0,
    "aspl_sampled": lambda r, n: isinstance(r, float) and r >= 0.0,
}


@pytest.mark.timeout(300)
def test_arrays_changed_by_another_thread():
    n = 3000
    ip, ix, _ = csr_of(n, list(zip(*g.gnm_random_graph(n, 6000, 1))))
    stop = threading.Event()

    def scribble():
        rnd = random.Random(0)
        while not stop.is_set():
            k = rnd.randrange(len(ix))
            ix[k] = rnd.choice((0, 10**12, -10**12))
            ip[rnd.randrange(1, n)] = rnd.choice((0, 10**12, -1))

    t = threading.Thread(target=scribble)
    t.start()
    outcomes = {}
    try:
        for _ in range(15):
            for name, f in CSR_FUNCS.items():
                # Only values change, never lengths: a refusal can only be
                # about node ids; a graph that is valid when copied may be
                # disconnected, which the path lengths refuse.
                try:
                    r = f(ip, ix, n)
                except ValueError as e:
                    assert type(e) is ValueError and str(e).startswith("invalid node id: "), (name, e)
                    outcomes[name, "refused"] = True
                except RuntimeError as e:
                    assert name.startswith("aspl") and re.fullmatch(r"graph has \d+ disconnected components",
                                                                    str(e)), (name, e)
                else:
                    assert RESULT_SHAPE[name](r, n), (name, r)
                    outcomes[name, "answered"] = True
    finally:
        stop.set()
        t.join()
    # The kernels that validate every id refuse the scribbled arrays at once.
    assert all((name, "refused") in outcomes for name in ("clustering", "aspl", "aspl_sampled"))
