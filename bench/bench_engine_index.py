"""Indexed reads and writes through the engine's Python layer against Python's
sqlite3, same data and the same statements, in one process.

sqlite3: page_size 8192, write-ahead log on both sides, synchronous FULL, a
page cache of 1 GiB (the store's is unbounded), isolation_level None.
Table t(id TEXT, kind TEXT, n INTEGER, score REAL, embedding_pending INTEGER,
body TEXT) with CREATE UNIQUE INDEX on id and CREATE INDEX on kind, n and
embedding_pending on both sides, filled by executemany (not timed).

The engine builds its in-memory indexes at their first use; each is built
once before the timed phases (the build times are a figure of their own,
below), so the phases measure the use of a built index.

Figures (ratio = sqlite3 time / engine time, >= 1.0 meets the target):
  point n       SELECT * FROM t WHERE n = ?            (--ops statements)
  point id      SELECT * FROM t WHERE id = ?           (--ops statements)
  order asc     SELECT * FROM t ORDER BY n LIMIT 10    (--reads statements)
  order desc    SELECT * FROM t ORDER BY n DESC LIMIT 10
  min/max       SELECT MIN(n) FROM t, then SELECT MAX(n) FROM t (--reads pairs)
  update by id  UPDATE t SET score = ?, embedding_pending = ? WHERE id = ?
  update+order  UPDATE t SET n = ?, score = ? WHERE id = ?, then
                SELECT * FROM t ORDER BY n LIMIT 10, alternating (--mixed pairs)
  update+min    the same UPDATE, then SELECT MIN(n) FROM t (--mixed pairs)
  replace       INSERT OR REPLACE INTO t ... (half of the ids new)
  delete by id  DELETE FROM t WHERE id = ?             (--deletes statements;
                printed without a target: every DELETE reads the table)
Writes run in one BEGIN ... COMMIT per 10,000 statements on both sides. The
alternating phases time an index kept up to date by the writes between its
reads, where the read-only phases time an index that is built once.

With --build: each index's first-use build over --build-rows rows (default
1,000,000) on the engine, beside sqlite3's CREATE INDEX of the same column on
the same loaded table.

  python3 bench/bench_engine_index.py [--rows N] [--ops N] [--rounds R] [--build]
                                      [--only point_n,order_asc,...]
"""
import argparse
import os
import random
import sqlite3
import tempfile
import time

import harness  # noqa: F401  (picks the module, before the import below)
from vorn_mcp_native import engine

CREATE_TABLE = ("CREATE TABLE t (id TEXT, kind TEXT, n INTEGER, score REAL, "
                "embedding_pending INTEGER, body TEXT)")
CREATE_INDEXES = (
    "CREATE UNIQUE INDEX t_id ON t (id)",
    "CREATE INDEX t_kind ON t (kind)",
    "CREATE INDEX t_n ON t (n)",
    "CREATE INDEX t_pending ON t (embedding_pending)",
)
INSERT = "INSERT INTO t (id, kind, n, score, embedding_pending, body) VALUES (?, ?, ?, ?, ?, ?)"
REPLACE = "INSERT OR REPLACE INTO t (id, kind, n, score, embedding_pending, body) VALUES (?, ?, ?, ?, ?, ?)"
UPDATE = "UPDATE t SET score = ?, embedding_pending = ? WHERE id = ?"
DELETE = "DELETE FROM t WHERE id = ?"
UPDATE_N = "UPDATE t SET n = ?, score = ? WHERE id = ?"
BATCH = 10_000  # write statements per transaction


def make_row(rnd, i):
    return (f"doc-{i:09d}", f"kind{rnd.randrange(100)}", rnd.randrange(1 << 40), rnd.random(),
            1 if rnd.random() < 0.1 else 0, "b" * rnd.randrange(40, 160))


def data(n, seed=17):
    rnd = random.Random(seed)
    return [make_row(rnd, i) for i in range(n)]


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def in_batches(c, sql, params):
    for start in range(0, len(params), BATCH):
        c.execute("BEGIN")
        for p in params[start:start + BATCH]:
            c.execute(sql, p)
        c.execute("COMMIT")


def workload(rows, ops, reads, deletes, mixed, seed=5):
    """The statements' parameters, the same for both sides."""
    rnd = random.Random(seed)
    picked = rnd.sample(rows, min(ops, len(rows)))
    w = {
        "point_n": [(r[2],) for r in picked],
        "point_id": [(r[0],) for r in rnd.sample(rows, min(ops, len(rows)))],
        "update": [(rnd.random(), rnd.randrange(2), r[0]) for r in rnd.sample(rows, min(ops, len(rows)))],
    }
    replace = []
    fresh = len(rows)
    for i, r in enumerate(rnd.sample(rows, min(ops, len(rows)))):
        if i % 2:
            fresh += 1
            replace.append(make_row(rnd, fresh))
        else:
            new = make_row(rnd, 0)
            replace.append((r[0],) + new[1:])
    w["replace"] = replace
    w["delete"] = [(r[0],) for r in rnd.sample(rows, min(deletes, len(rows)))]
    w["reads"] = reads
    w["mixed"] = [(rnd.randrange(1 << 40), rnd.random(), r[0]) for r in rnd.sample(rows, min(mixed, len(rows)))]
    return w


def phases(c, w, only=None):
    """The timed phases; with `only`, just those named (the others read 0)."""
    out = {}

    def phase(key, f):
        out[key] = timed(f) if not only or key in only else 0.0

    def run(sql, params):
        for p in params:
            c.execute(sql, p).fetchall()
    phase("point_n", lambda: run("SELECT * FROM t WHERE n = ?", w["point_n"]))
    phase("point_id", lambda: run("SELECT * FROM t WHERE id = ?", w["point_id"]))
    none = [()] * w["reads"]
    phase("order_asc", lambda: run("SELECT * FROM t ORDER BY n LIMIT 10", none))
    phase("order_desc", lambda: run("SELECT * FROM t ORDER BY n DESC LIMIT 10", none))

    def minmax():
        for _ in range(w["reads"]):
            c.execute("SELECT MIN(n) FROM t").fetchall()
            c.execute("SELECT MAX(n) FROM t").fetchall()
    phase("minmax", minmax)
    phase("update", lambda: in_batches(c, UPDATE, w["update"]))

    def alternate(read):
        def go():
            # The same transaction shape as the other writes.
            for start in range(0, len(w["mixed"]), BATCH):
                c.execute("BEGIN")
                for p in w["mixed"][start:start + BATCH]:
                    c.execute(UPDATE_N, p)
                    c.execute(read).fetchall()
                c.execute("COMMIT")
        return go
    phase("update_order", alternate("SELECT * FROM t ORDER BY n LIMIT 10"))
    phase("update_min", alternate("SELECT MIN(n) FROM t"))
    phase("replace", lambda: in_batches(c, REPLACE, w["replace"]))
    phase("delete", lambda: in_batches(c, DELETE, w["delete"]))
    return out


# One statement per in-memory index of the engine, the one that builds it at
# its first use, with the sqlite3 index that serves it.
FIRST_USE = (
    ("id", "SELECT * FROM t WHERE id = ? LIMIT 1", ("doc-000000001",), "CREATE UNIQUE INDEX t_id ON t (id)"),
    ("column (id, kind, n, embedding_pending)", "SELECT * FROM t WHERE kind = ?", ("kind3",),
     "CREATE INDEX t_kind ON t (kind)"),
    ("ordered n", "SELECT * FROM t ORDER BY n LIMIT 10", (), "CREATE INDEX t_n ON t (n)"),
    ("unique id (OR REPLACE)", REPLACE, ("doc-000000002", "kind1", 1, 0.5, 0, "b"), None),
)


def open_engine(path):
    c = engine.Connection.open(path)
    c.execute("PRAGMA journal_mode=WAL")
    return c


def open_sqlite(path):
    c = sqlite3.connect(path, isolation_level=None)
    for p in ("page_size=8192", "journal_mode=WAL", "synchronous=FULL", "cache_size=-1048576"):
        c.execute("PRAGMA " + p)
    return c


def load(c, rows, indexes=True):
    c.execute(CREATE_TABLE)
    if indexes:
        for sql in CREATE_INDEXES:
            c.execute(sql)
    if isinstance(c, sqlite3.Connection):
        c.execute("BEGIN")
        c.executemany(INSERT, rows)
        c.execute("COMMIT")
    else:
        c.executemany(INSERT, rows)  # outside a transaction: the engine's bulk path


def side(opener, dirname, rows, w, only=None):
    c = opener(os.path.join(dirname, "x.db"))
    load(c, rows)
    for _, sql, params, _ in FIRST_USE:  # builds the engine's indexes
        c.execute(sql, params).fetchall()
    out = phases(c, w, only)
    c.close()
    return out


def build_figures(dirname, rows):
    """{index: (engine first use, sqlite3 CREATE INDEX)} over a loaded table."""
    e = open_engine(os.path.join(dirname, "b.db"))
    load(e, rows)
    s = open_sqlite(os.path.join(dirname, "b.sqlite"))
    load(s, rows, indexes=False)
    out = {}
    for name, sql, params, peer in FIRST_USE:
        ours = timed(lambda: e.execute(sql, params).fetchall())
        out[name] = (ours, timed(lambda: s.execute(peer)) if peer else None)
    out["(sqlite3 CREATE INDEX on embedding_pending)"] = (
        None, timed(lambda: s.execute("CREATE INDEX t_pending ON t (embedding_pending)")))
    e.close()
    s.close()
    return out


LABELS = {
    "point_n": "point SELECT WHERE n = ?",
    "point_id": "point SELECT WHERE id = ?",
    "order_asc": "ORDER BY n LIMIT 10",
    "order_desc": "ORDER BY n DESC LIMIT 10",
    "minmax": "MIN(n) + MAX(n)",
    "update": "UPDATE by id",
    "update_order": "UPDATE by id + ORDER BY n LIMIT 10",
    "update_min": "UPDATE by id + MIN(n)",
    "replace": "INSERT OR REPLACE (half new)",
    "delete": "DELETE by id (no target)",
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--ops", type=int, default=10_000, help="point lookups and writes of each kind")
    ap.add_argument("--reads", type=int, default=1_000, help="ORDER BY ... LIMIT and MIN/MAX statements")
    ap.add_argument("--deletes", type=int, default=1_000)
    ap.add_argument("--mixed", type=int, default=200, help="UPDATE + read pairs of each alternating phase")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--build", action="store_true", help="first-use build times over --build-rows rows")
    ap.add_argument("--build-rows", type=int, default=1_000_000)
    ap.add_argument("--only", help="comma-separated phases to time (" + ", ".join(LABELS) + ")")
    a = ap.parse_args()
    only = set(a.only.split(",")) if a.only else None
    if only and not only <= set(LABELS):
        ap.error("unknown phase in --only: " + ", ".join(sorted(only - set(LABELS))))
    harness.print_module()
    print(f"rows {a.rows}, ops {a.ops}, reads {a.reads}, deletes {a.deletes}, mixed {a.mixed}, rounds {a.rounds} "
          "(median after a warm-up; sides alternate which runs first)")
    print("sqlite3: page_size 8192, WAL, synchronous FULL, cache 1 GiB, isolation_level None; "
          f"load average {os.getloadavg()[0]:.2f}")
    rows = data(a.rows)
    w = workload(rows, a.ops, a.reads, a.deletes, a.mixed)
    small = data(1000)
    for opener in (open_engine, open_sqlite):
        with tempfile.TemporaryDirectory() as d:
            side(opener, d, small, workload(small, 100, 10, 10, 10))
    results = {"engine": [], "sqlite3": []}
    for rnd in range(a.rounds):
        order = [("engine", open_engine), ("sqlite3", open_sqlite)]
        if rnd % 2:
            order.reverse()
        for name, opener in order:
            with tempfile.TemporaryDirectory() as d:
                results[name].append(side(opener, d, rows, w, only))
    for key, label in LABELS.items():
        if only and key not in only:
            continue
        ours = harness.median([r[key] for r in results["engine"]])
        theirs = harness.median([r[key] for r in results["sqlite3"]])
        print(f"{label:36s} engine {ours:8.3f} s  sqlite3 {theirs:8.3f} s  ratio {theirs / ours:6.2f}  "
              f"({harness.compare(ours, theirs)})")
    if a.build:
        with tempfile.TemporaryDirectory() as d:
            figures = build_figures(d, data(a.build_rows, seed=23))
        print(f"first-use index builds over {a.build_rows} rows (engine) beside sqlite3 CREATE INDEX:")
        for name, (ours, theirs) in figures.items():
            o = f"{ours:8.3f} s" if ours is not None else " " * 10
            t = f"{theirs:8.3f} s" if theirs is not None else "-"
            print(f"  {name:44s} engine {o}  sqlite3 {t}")
    print(f"load average at the end {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
