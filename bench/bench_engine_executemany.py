"""executemany through the engine's Python layer against Python's sqlite3
executemany, same statements, tables and indexes, in one process.

sqlite3: page_size 8192, write-ahead log on both sides, synchronous FULL, a
page cache of 1 GiB, isolation_level None. Both sides get the table and
indexes of bench_engine_index.py (UNIQUE on id; kind, n, embedding_pending).

Figures (ratio = sqlite3 time / engine time, >= 1.0 meets the target):
  insert   executemany of --rows INSERTs into the empty table; on the engine
           outside a transaction (its bulk path: one store transaction), on
           sqlite3 inside BEGIN ... COMMIT
  update   executemany of --updates UPDATEs by id over the loaded table, in
           one transaction (the engine's general path: executemany's own
           transaction; sqlite3 inside BEGIN ... COMMIT)

  python3 bench/bench_engine_executemany.py [--rows N] [--updates N] [--rounds R]
"""
import argparse
import os
import random
import sqlite3
import tempfile
import time

import harness
from bench_engine_index import CREATE_INDEXES, CREATE_TABLE, INSERT, UPDATE, data, open_engine, open_sqlite


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def setup(c):
    c.execute(CREATE_TABLE)
    for sql in CREATE_INDEXES:
        c.execute(sql)


def engine_side(dirname, rows, updates):
    c = open_engine(os.path.join(dirname, "e.db"))
    setup(c)
    out = {"insert": timed(lambda: c.executemany(INSERT, rows))}
    # The first lookup by id builds the engine's id index; not part of the figure.
    c.execute("SELECT * FROM t WHERE id = ?", (rows[0][0],)).fetchall()
    out["update"] = timed(lambda: c.executemany(UPDATE, updates))
    c.close()
    return out


def sqlite_side(dirname, rows, updates):
    c = open_sqlite(os.path.join(dirname, "s.db"))
    setup(c)

    def many(sql, params):
        c.execute("BEGIN")
        c.executemany(sql, params)
        c.execute("COMMIT")
    out = {"insert": timed(lambda: many(INSERT, rows))}
    c.execute("SELECT * FROM t WHERE id = ?", (rows[0][0],)).fetchall()
    out["update"] = timed(lambda: many(UPDATE, updates))
    c.close()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--updates", type=int, default=10_000)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    harness.print_module()
    print(f"rows {a.rows}, updates {a.updates}, rounds {a.rounds} (median after a warm-up; "
          "sides alternate which runs first)")
    print("sqlite3: page_size 8192, WAL, synchronous FULL, cache 1 GiB, isolation_level None; "
          f"load average {os.getloadavg()[0]:.2f}")
    rows = data(a.rows)
    rnd = random.Random(9)
    updates = [(rnd.random(), rnd.randrange(2), r[0]) for r in rnd.sample(rows, min(a.updates, len(rows)))]
    for side in (engine_side, sqlite_side):
        with tempfile.TemporaryDirectory() as d:
            side(d, rows[:1000], updates[:100])
    results = {"engine": [], "sqlite3": []}
    for rnd_no in range(a.rounds):
        order = [("engine", engine_side), ("sqlite3", sqlite_side)]
        if rnd_no % 2:
            order.reverse()
        for name, side in order:
            with tempfile.TemporaryDirectory() as d:
                results[name].append(side(d, rows, updates))
    for key, label in (("insert", f"executemany {a.rows} INSERTs"), ("update", f"executemany {a.updates} UPDATEs by id")):
        ours = harness.median([r[key] for r in results["engine"]])
        theirs = harness.median([r[key] for r in results["sqlite3"]])
        print(f"{label:36s} engine {ours:8.3f} s  sqlite3 {theirs:8.3f} s  ratio {theirs / ours:6.2f}  "
              f"({harness.compare(ours, theirs)})")
    print(f"load average at the end {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
