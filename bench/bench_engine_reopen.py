"""Reopening a large store with its index sidecar against reopening it bare,
and what the engine's process holds in memory with its indexes built.

One store of --rows rows of the host bench's shape (bench_engine_host.py:
the same table, CREATE UNIQUE INDEX on id, CREATE INDEX on kind and on n,
WAL, synchronous FULL) is built once, its in-memory indexes built by their
first uses (the column index of kind and n, the id index, the ordered index
of n, the UNIQUE-key map) and persisted with persist_col_indexes.

Figures, each measured in a fresh process, so that no index survives in
the process-wide registries from an earlier open:
  reopen     Connection.open and the first queries that need the indexes:
             SELECT * FROM t WHERE id = ? LIMIT 1, SELECT * FROM t ORDER BY
             n LIMIT 10, SELECT * FROM t WHERE kind = ?; once with the
             sidecar (the open adopts it), once without it (moved aside, so
             each query builds what it needs). Ratio = bare / with sidecar;
             the target is >= 2 (with the sidecar at most half the time).
             --rounds of each, alternating which runs first, medians, the
             answers compared.
  memory     resident set size of the building process after the loads and
             builds, and after one iteration of SELECT * FROM t (every
             column read); the same for sqlite3 with a cache that holds the
             data, loaded and iterated alike, for reference. The rows are
             made as they are inserted, so the process holds only what the
             store and its indexes keep.

  python3 bench/bench_engine_reopen.py [--rows N] [--rounds R]
"""
import argparse
import json
import os
import random
import sqlite3
import subprocess
import sys
import tempfile
import time

import harness  # noqa: F401  (picks the module, before the import below)
import bench_engine_host as host
from vorn_mcp_native import engine

SIDECAR = "records.colindex"
CHUNK = 10_000
FIRST_QUERIES = (
    ("SELECT * FROM t WHERE id = ? LIMIT 1", ("doc-000000007",)),
    ("SELECT * FROM t ORDER BY n LIMIT 10", ()),
    ("SELECT * FROM t WHERE kind = ?", ("kind3",)),
)


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def chunks(n):
    rnd = random.Random(17)
    for start in range(0, n, CHUNK):
        yield [host.make_row(rnd, i) for i in range(start, min(n, start + CHUNK))]


def iterate(c):
    total = 0
    for r in c.execute("SELECT * FROM t"):
        total += len(r[0]) + r[1] + len(r[2]) + r[3] + len(r[5]) + (r[4] > 0.5)
    return total


def build_engine(path, rows):
    c = host.open_engine(path)
    c.execute(host.CREATE_TABLE)
    for sql in host.CREATE_INDEXES:
        c.execute(sql)
    for chunk in chunks(rows):
        c.executemany(host.INSERT, chunk)
    del chunk
    for sql, params in host.FIRST_USE:
        c.execute(sql, params).fetchall()
    built = rss_mb()
    total = iterate(c)
    iterated = rss_mb()
    c.persist_col_indexes()
    c.close()
    return {"built": built, "iterated": iterated, "total": total}


def build_sqlite(path, rows):
    c = host.open_sqlite(path)
    c.execute(host.CREATE_TABLE)
    for sql in host.CREATE_INDEXES:
        c.execute(sql)
    c.execute("BEGIN")
    for chunk in chunks(rows):
        c.executemany(host.INSERT, chunk)
    del chunk
    c.execute("COMMIT")
    built = rss_mb()
    total = iterate(c)
    iterated = rss_mb()
    c.close()
    return {"built": built, "iterated": iterated, "total": total}


def reopen(path):
    t = time.perf_counter()
    c = engine.Connection.open(path)
    opened = time.perf_counter() - t
    answers, times = [], []
    for sql, params in FIRST_QUERIES:
        q = time.perf_counter()
        answers.append([tuple(r) for r in c.execute(sql, params).fetchall()])
        times.append(time.perf_counter() - q)
    total = time.perf_counter() - t
    c.close()
    return {"open": opened, "queries": times, "total": total, "answers": answers}


def child(args):
    """Runs one step in this process and prints its figures as JSON."""
    step, path, rows = args.child, args.path, args.rows
    out = {"build_engine": lambda: build_engine(path, rows),
           "build_sqlite": lambda: build_sqlite(path, rows),
           "reopen": lambda: reopen(path)}[step]()
    print(json.dumps(out))


def run_child(step, path, rows):
    env = dict(os.environ)
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", step, "--path", path,
                           "--rows", str(rows)], env=env, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--path", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        child(a)
        return
    harness.print_module()
    print(f"rows {a.rows}, rounds {a.rounds} (median; the two opens alternate which runs first); "
          f"load average {os.getloadavg()[0]:.2f}")
    with tempfile.TemporaryDirectory() as d, tempfile.TemporaryDirectory() as ds:
        path = os.path.join(d, "x.db")
        t = time.perf_counter()
        mem = run_child("build_engine", path, a.rows)
        print(f"built in {time.perf_counter() - t:.1f} s")
        ref = run_child("build_sqlite", os.path.join(ds, "x.db"), a.rows)
        if mem["total"] != ref["total"]:
            raise SystemExit("answers differ in the iteration")
        sidecar = os.path.join(d, SIDECAR)
        aside = os.path.join(d, "colindex.aside")
        if not os.path.exists(sidecar):
            raise SystemExit("no sidecar was written")
        runs = {"sidecar": [], "bare": []}
        for rnd in range(a.rounds):
            order = ["sidecar", "bare"] if rnd % 2 == 0 else ["bare", "sidecar"]
            for kind in order:
                if kind == "bare":
                    os.rename(sidecar, aside)
                try:
                    runs[kind].append(run_child("reopen", path, a.rows))
                finally:
                    if kind == "bare":
                        os.rename(aside, sidecar)
            if runs["sidecar"][-1]["answers"] != runs["bare"][-1]["answers"]:
                raise SystemExit("answers differ between the opens")
    med = lambda kind, f: harness.median([f(r) for r in runs[kind]])  # noqa: E731
    for kind in ("sidecar", "bare"):
        qs = "  ".join(f"{med(kind, lambda r: r['queries'][i]):7.3f}" for i in range(len(FIRST_QUERIES)))
        print(f"open {kind:8s} open {med(kind, lambda r: r['open']):7.3f} s  queries (id, order, kind) {qs} s  "
              f"total {med(kind, lambda r: r['total']):7.3f} s")
    with_sidecar, bare = med("sidecar", lambda r: r["total"]), med("bare", lambda r: r["total"])
    print(f"reopen with sidecar + first queries against bare  ratio {bare / with_sidecar:6.2f} (target >= 2)")
    print(f"memory engine  after builds {mem['built']:7.0f} MB  after an iteration {mem['iterated']:7.0f} MB "
          f"(target <= 500)")
    print(f"memory sqlite3 after load   {ref['built']:7.0f} MB  after an iteration {ref['iterated']:7.0f} MB")
    print(f"load average at the end {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
