"""The engine through its Python layer against Python's sqlite3, same data and
the same statements, in one process.

sqlite3: page_size 8192, write-ahead log on both sides, synchronous FULL, a
page cache as large as the store's (unbounded: 1 GiB), isolation_level None
(explicit BEGIN/COMMIT). Table t(id TEXT, n INTEGER, x REAL, s TEXT).

Figures (time per phase; ratio = sqlite3 time / engine time, >= 1.0 meets
the target):
  1. 100,000 single-row INSERTs by execute inside one BEGIN ... COMMIT
  2. executemany of 1,000,000 rows (outside a transaction on the engine: its
     bulk path; inside BEGIN ... COMMIT on sqlite3)
  3. 100,000 point SELECTs WHERE id = ? LIMIT 1 + fetchone, one SQL text
     (sqlite3 gets CREATE INDEX on id after the load; the engine builds its
     id index on first use, reported apart)
  4. execute + fetchall of 100,000 rows
  5. iterating a cursor over 100,000 rows, reading every column

  python3 bench/bench_engine.py [--rows N] [--rounds R]
"""
import argparse
import os
import random
import sqlite3
import tempfile
import time

import harness  # noqa: F401  (picks the module, before the import below)
from vorn_mcp_native import engine


def data(n, seed=7):
    rnd = random.Random(seed)
    return [(f"id{i:08d}", rnd.randrange(1 << 40), rnd.random(), "s" * rnd.randrange(10, 40))
            for i in range(n)]


def timed(f):
    t = time.perf_counter()
    out = f()
    return time.perf_counter() - t, out


def phases(c, rows, big, bulk, first_lookup):
    """The timed phases, the same statements on either side. `bulk` runs the
    executemany in one transaction; `first_lookup` is the engine's first id
    lookup (it builds its index) or sqlite3's CREATE INDEX."""
    out = {}

    def singles():
        c.execute("BEGIN")
        for r in rows:
            c.execute("INSERT INTO t (id, n, x, s) VALUES (?, ?, ?, ?)", r)
        c.execute("COMMIT")
    out["insert"], _ = timed(singles)
    out["executemany"], _ = timed(lambda: bulk(big))
    probe = [r[0] for r in random.Random(3).sample(rows, min(len(rows), 100_000))]
    out["first_lookup"], _ = timed(lambda: first_lookup(probe[0]))

    def points():
        for k in probe:
            c.execute("SELECT n FROM t WHERE id = ? LIMIT 1", [k]).fetchone()
    out["point"], _ = timed(points)
    out["fetchall"], _ = timed(lambda: c.execute("SELECT id, n, x, s FROM t").fetchall())

    def iterate():
        for r in c.execute("SELECT id, n, x, s FROM t"):
            r[0], r[1], r[2], r[3]
    out["iterate"], _ = timed(iterate)
    return out


CREATE = ("CREATE TABLE t (id TEXT, n INTEGER, x REAL, s TEXT)", "CREATE TABLE u (id TEXT, n INTEGER, x REAL, s TEXT)")
BULK = "INSERT INTO u (id, n, x, s) VALUES (?, ?, ?, ?)"


def engine_side(dirname, rows, big):
    c = engine.Connection.open(os.path.join(dirname, "e.db"))
    c.execute("PRAGMA journal_mode=WAL")
    for sql in CREATE:
        c.execute(sql)
    # Outside a transaction executemany of an INSERT is one store transaction.
    out = phases(c, rows, big, lambda b: c.executemany(BULK, b),
                 lambda k: c.execute("SELECT n FROM t WHERE id = ? LIMIT 1", [k]).fetchone())
    c.close()
    return out


def sqlite_side(dirname, rows, big):
    c = sqlite3.connect(os.path.join(dirname, "s.db"), isolation_level=None)
    for p in ("page_size=8192", "journal_mode=WAL", "synchronous=FULL", "cache_size=-1048576"):
        c.execute("PRAGMA " + p)
    for sql in CREATE:
        c.execute(sql)

    def bulk(b):
        c.execute("BEGIN")
        c.executemany(BULK, b)
        c.execute("COMMIT")
    out = phases(c, rows, big, bulk, lambda k: c.execute("CREATE INDEX t_id ON t (id)"))
    c.close()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--bulk", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    harness.print_module()
    print(f"rows {a.rows}, bulk {a.bulk}, rounds {a.rounds} (median after a warm-up; sides alternate which runs first)")
    print("sqlite3: page_size 8192, WAL, synchronous FULL, cache 1 GiB, isolation_level None")
    rows, big = data(a.rows), data(a.bulk, seed=11)
    # One small warm-up round per side, not counted.
    for side in (engine_side, sqlite_side):
        with tempfile.TemporaryDirectory() as d:
            side(d, rows[:1000], big[:1000])
    results = {"engine": [], "sqlite3": []}
    for rnd in range(a.rounds):
        order = [("engine", engine_side), ("sqlite3", sqlite_side)]
        if rnd % 2:
            order.reverse()
        for name, side in order:
            with tempfile.TemporaryDirectory() as d:
                results[name].append(side(d, rows, big))
    labels = {"insert": "single-row INSERTs in one transaction", "executemany": "executemany",
              "point": "point SELECT by id + fetchone", "fetchall": "fetchall", "iterate": "cursor iteration"}
    for key, label in labels.items():
        ours = harness.median([r[key] for r in results["engine"]])
        theirs = harness.median([r[key] for r in results["sqlite3"]])
        print(f"{label:40s} engine {ours:8.3f} s  sqlite3 {theirs:8.3f} s  ratio {theirs / ours:5.2f}  "
              f"({harness.compare(ours, theirs)})")
    print(f"{'first id lookup (engine builds its index)':40s} engine "
          f"{harness.median([r['first_lookup'] for r in results['engine']]):8.3f} s  "
          f"sqlite3 CREATE INDEX {harness.median([r['first_lookup'] for r in results['sqlite3']]):8.3f} s")


if __name__ == "__main__":
    main()
