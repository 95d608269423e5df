"""ExactIndex side by side with its peers, on the same data.

    python3 bench/bench_vec.py [--n 100000] [--dim 384] [--queries 1000] [--threads N]

(VMN_MODULE_DIR=build/<dir>/extension runs a build tree's module.)

Peers: hnswlib's brute-force index (BFIndex, space 'cosine'), faiss
IndexFlatIP over the normalised rows, and a NumPy matrix-vector product with
argpartition. A peer that is not installed is skipped.

One table per thread count: without --threads, one for 1 thread and one for
every CPU available, each in a process of its own; with --threads N, only
that one. Within a table every library gets the same N threads: the process
is pinned to N CPUs before anything starts a thread (so ExactIndex's shared
pool has N workers), faiss is set with omp_set_num_threads, hnswlib gets
num_threads for searching (its brute-force index adds on one thread), and
NumPy's BLAS is limited through threadpoolctl. Within that, each library
decides how many threads one query uses: hnswlib splits a batch by query, so
a single query runs on one thread whatever it is given; faiss (1.16, measured
from each thread's CPU time in /proc) keeps all of its OpenMP threads busy on
a single query, and on a machine shared with other work that made it several
times slower with 8 threads than with 1. Queries run one at a time, as the
host calls it. Targets are judged in each table,
that is at equal threads; a ratio is printed as "N.NNx faster" or
"N.NNx slower", never as a fraction of "faster".

The floor beside the search times is one read of every row at the memory
read bandwidth that a NumPy pass over the rows reaches (on one thread and on
up to N threads): an exact scan cannot beat the true bandwidth. Python
threads are a rough probe; a scan reported faster than the N-thread floor
shows that the probe fell short of the machine's bandwidth, not the reverse.
Each search line also gives the rate at which it consumed the rows.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time


def _pin_threads(argv):
    """Applies --threads before any library below starts its threads."""
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--threads", type=int, default=0)
    n = ap.parse_known_args(argv)[0].threads
    cpus = sorted(os.sched_getaffinity(0))
    if 0 < n < len(cpus):
        os.sched_setaffinity(0, cpus[:n])
    n = len(os.sched_getaffinity(0))
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(n)


_pin_threads(sys.argv[1:])

import numpy as np  # noqa: E402

import harness  # noqa: E402
import vorn_mcp_native  # noqa: E402

try:
    import threadpoolctl
except ImportError:
    threadpoolctl = None

try:
    import hnswlib
except ImportError:
    hnswlib = None
try:
    import faiss
except ImportError:
    faiss = None


def timed(fn, repeat=1):
    best = float("inf")
    out = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def per_query(searches, queries, per_round=20):
    """Mean seconds per single-query call of each search, and its top-1 labels.

    The queries are dealt into rounds of about `per_round` queries; in each
    round every library runs that round's queries in turn, the order reversed
    in every other round, and a library's time is its best round. Short
    rounds taken in turn let a shared machine's load hit every library alike
    rather than whichever happened to run while it peaked.
    """
    for search in searches.values():
        search(queries[0])  # warm-up
    best = {name: float("inf") for name in searches}
    top = {name: np.empty(len(queries), dtype=np.int64) for name in searches}
    rounds = max(1, len(queries) // per_round)
    for r in range(rounds):
        idx = range(r, len(queries), rounds)
        for name in (list(searches) if r % 2 == 0 else list(reversed(searches))):
            search = searches[name]
            t0 = time.perf_counter()
            for i in idx:
                top[name][i] = search(queries[i])
            best[name] = min(best[name], (time.perf_counter() - t0) / len(idx))
    return {name: (best[name], top[name]) for name in searches}


def read_bandwidth(rows, threads):
    """Bytes per second of one pass that reads `rows`, on 1 and on up to `threads` threads.

    The pass is an integer OR-reduction over the rows' bits, which does almost
    no arithmetic per byte (a float sum is not always memory-bound on one
    core); NumPy releases the interpreter lock inside it, so Python threads
    read in parallel. Best of five, and for several threads the best of
    2, 4, ... `threads` of them, since fewer may already saturate memory.
    """
    words = rows.reshape(-1).view(np.uint32)

    def one_pass(parts):
        chunks = np.array_split(words, parts)
        ts = [threading.Thread(target=np.bitwise_or.reduce, args=(c,)) for c in chunks]
        t0 = time.perf_counter()
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        return time.perf_counter() - t0

    single = timed(lambda: np.bitwise_or.reduce(words), 5)[0]
    counts = sorted({min(threads, 1 << i) for i in range(1, threads.bit_length() + 1)} | {threads})
    multi = min(one_pass(p) for p in counts for _ in range(5)) if threads > 1 else single
    return rows.nbytes / single, rows.nbytes / multi


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--threads", type=int, default=0, help="CPUs to use (default: all available)")
    args = ap.parse_args()
    if args.threads <= 0:
        # One table per thread count, each in a fresh process pinned first.
        cpus = len(os.sched_getaffinity(0))
        for t in sorted({1, cpus}):
            print(f"\n===== {t} thread{'s' if t > 1 else ''} for every library =====", flush=True)
            subprocess.run([sys.executable, os.path.abspath(__file__), *sys.argv[1:], "--threads", str(t)],
                           check=True)
        return
    table(args)


def table(args):
    n, dim, k = args.n, args.dim, args.k
    threads = len(os.sched_getaffinity(0))
    if threads != args.threads:
        raise SystemExit(f"asked for {args.threads} threads, but only {threads} CPUs are available")
    blas = "threadpoolctl not installed: NumPy's BLAS threads set by environment only"
    if threadpoolctl is not None:
        threadpoolctl.threadpool_limits(threads)
        blas = ", ".join(f"{i['internal_api']} {i['num_threads']} threads"
                         for i in threadpoolctl.threadpool_info() if i["user_api"] == "blas") or "no BLAS found"

    rng = np.random.default_rng(0)
    rows = rng.standard_normal((n, dim), dtype=np.float32)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    queries = rng.standard_normal((args.queries, dim), dtype=np.float32)
    queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    labels = np.arange(n, dtype=np.int64)
    print(f"{n} x {dim} float32 rows ({rows.nbytes / 1e6:.1f} MB), k={k}, "
          f"{args.queries} single queries, {threads} thread{'s' if threads > 1 else ''} for every library")
    harness.print_module()
    print(f"NumPy BLAS: {blas}")

    # --- build: each library fills a new index of n rows, best of three ---
    def build_best(make, fill):
        best, index = float("inf"), None
        for _ in range(3):
            index = None  # the previous one is freed before the next is made
            index = make()
            best = min(best, timed(lambda: fill(index))[0])
        return best, index

    build = {}
    build["ExactIndex"], ours = build_best(lambda: vorn_mcp_native.vec.ExactIndex(dim, n),
                                           lambda ix: ix.add_items(rows, labels))
    bf = None
    if hnswlib is not None:
        def make_bf():
            ix = hnswlib.BFIndex(space="cosine", dim=dim)
            ix.init_index(max_elements=n)
            return ix

        build["hnswlib BFIndex"], bf = build_best(make_bf, lambda ix: ix.add_items(rows, labels))
    flat = None
    if faiss is not None:
        faiss.omp_set_num_threads(threads)
        build["faiss IndexFlatIP"], flat = build_best(lambda: faiss.IndexFlatIP(dim), lambda ix: ix.add(rows))

    print("\nadd_items throughput (rows/s):")
    for name, secs in build.items():
        ratio = "" if name == "ExactIndex" else "   " + harness.compare(build["ExactIndex"], secs, "ExactIndex")
        print(f"  {name:20s} {n / secs:14,.0f}{ratio}")

    # --- single-query search ---
    searches = {
        "ExactIndex": lambda q: ours.knn_query(q, k)[0][0, 0],
        "numpy matvec": lambda q: _numpy_top1(rows, q, k),
    }
    if bf is not None:
        searches["hnswlib BFIndex"] = lambda q: bf.knn_query(q, k=k, num_threads=threads)[0][0, 0]
    if flat is not None:
        searches["faiss IndexFlatIP"] = lambda q: flat.search(q[None, :], k)[1][0, 0]

    results = per_query(searches, queries)
    base, base_top = results["ExactIndex"]
    print("\nsingle-query knn latency:")
    for name, (secs, top) in results.items():
        agree = np.mean(top == base_top)
        ratio = "" if name == "ExactIndex" else "   " + harness.compare(base, secs, "ExactIndex")
        print(f"  {name:20s} {secs * 1e3:9.3f} ms   ({rows.nbytes / secs / 1e9:5.1f} GB/s of rows)   "
              f"top-1 agreement {agree:.4f}{ratio}")
    for peer, want in (("hnswlib BFIndex", 3.0), ("faiss IndexFlatIP", 1.0)):
        if peer in results:
            got = results[peer][0] / base
            print(f"  target vs {peer} at {threads} thread{'s' if threads > 1 else ''} each: at least "
                  f"{want:.0f}x faster; measured: {harness.compare(base, results[peer][0], 'ExactIndex')} "
                  f"({'met' if got >= want else 'NOT met'})")
    bw1, bwn = read_bandwidth(rows, threads)
    print(f"  {'floor (1 thread)':20s} {rows.nbytes / bw1 * 1e3:9.3f} ms   ({bw1 / 1e9:.1f} GB/s read)")
    print(f"  {'floor (<= ' + str(threads) + ' threads)':20s} {rows.nbytes / bwn * 1e3:9.3f} ms   ({bwn / 1e9:.1f} GB/s read)")

    # --- save and load ---
    with tempfile.TemporaryDirectory() as d:
        p = os.path.join(d, "idx.bin")
        save_s, _ = timed(lambda: ours.save_index(p), 3)
        load_s, _ = timed(lambda: vorn_mcp_native.vec.ExactIndex.load(p, 0), 3)
        print(f"\nExactIndex save {save_s * 1e3:.1f} ms, load {load_s * 1e3:.1f} ms "
              f"({os.path.getsize(p) / 1e6:.1f} MB, save includes fsync)")
        if bf is not None:
            hp = os.path.join(d, "bf.bin")
            hsave, _ = timed(lambda: bf.save_index(hp), 3)

            def hload():
                other = hnswlib.BFIndex(space="cosine", dim=dim)
                other.load_index(hp, max_elements=n)

            hload_s, _ = timed(hload, 3)
            print(f"hnswlib BFIndex save {hsave * 1e3:.1f} ms, load {hload_s * 1e3:.1f} ms (no fsync)")


def _numpy_top1(rows, q, k):
    scores = rows @ q
    part = np.argpartition(-scores, k)[:k]
    return int(part[np.argmax(scores[part])])


if __name__ == "__main__":
    main()
