"""The statements the host package runs, through the engine's Python layer
against Python's sqlite3, same data and the same statements, in one process.

Table t(id TEXT, k INTEGER, kind TEXT, n INTEGER, score REAL, body TEXT),
CREATE UNIQUE INDEX on id and CREATE INDEX on kind and on n on both sides.
sqlite3: page_size 8192, write-ahead log on both sides, synchronous FULL, a
page cache of 1 GiB (the store's is unbounded), isolation_level None.

Figures (ratio = sqlite3 time / engine time, >= 1.0 meets the target):
  load          CREATE TABLE and indexes, executemany of --rows rows (the
                engine's bulk path outside a transaction, sqlite3 inside
                BEGIN ... COMMIT), then on the engine the first-use builds
                of its id, column and ordered indexes, which sqlite3 pays
                for during its load
  point id      SELECT * FROM t WHERE id = ?, fetchall     (--ops statements)
  fetchall      SELECT * FROM t, fetchall
  iterate       for row in SELECT * FROM t: every column read
  top score     SELECT * FROM t ORDER BY score DESC LIMIT 10 (no index)
  filter        SELECT * FROM t WHERE kind = ? AND score > 0.5 (--reads kinds)
  kind limit    SELECT * FROM t WHERE kind = ? LIMIT 5 (the same kinds; each
                kind is held by 1 row in 20)
  delete after inserts, after updates, first
                one DELETE FROM t WHERE id = ? timed alone (--firsts times,
                summed; target 0.5): after 100 single-row INSERTs in its
                transaction; after 1,000 UPDATEs by id in its transaction;
                as the first statement of a freshly opened connection (run
                near the end: the reopen drops the engine's in-memory
                indexes)
  filter fresh  the same after closing and opening both stores again (run
                last)
  kind limit fresh
                kind = ? LIMIT 5 on that reopened connection, after the
                filter (answers compared by their row counts: OR REPLACE
                gave sqlite3's replaced rows new rowids, so the first five
                rows of a kind differ between the sides)
  group         SELECT kind, COUNT(*) FROM t GROUP BY kind (target 0.7)
  group again   the same GROUP BY timed the second time it runs on a
                connection, with nothing written between
  insert        single-row INSERTs in one BEGIN ... COMMIT  (--ops statements)
  update by id  UPDATE t SET score = ?, n = ? ... WHERE id = ?, in one
                transaction (the engine's id index was built in the load)
  replace       INSERT OR REPLACE, half of the ids new, in one transaction
  delete by id  DELETE FROM t WHERE id = ?, in one transaction (--deletes;
                target 0.5: every DELETE reads the whole table)
  update+delete UPDATE t SET score = ?, n = ? WHERE id = ?, then DELETE FROM
                t WHERE id = ? of another row, alternating (--deletes pairs)
                in one transaction (target 0.5)
  mixed         UPDATE t SET score = ? WHERE id = ?, then
                SELECT * FROM t ORDER BY n LIMIT 10, repeated (--mixed pairs)
                in one transaction, then once more with the UPDATE changing n
Every read's answer is compared between the sides; a difference stops the run.
Each timed phase starts after a full garbage collection, and each phase that
writes after a checkpoint that empties the write-ahead log (untimed).

  python3 bench/bench_engine_host.py [--rows N] [--ops N] [--rounds R] [--only load,group,...]

bench_engine_docs.py runs the same phases over rows whose bodies spill to
overflow pages (make_row and the sizes are what a shape changes).
"""
import argparse
import gc
import os
import random
import sqlite3
import tempfile
import time

import harness  # noqa: F401  (picks the module, before the import below)
from vorn_mcp_native import engine

CREATE_TABLE = "CREATE TABLE t (id TEXT, k INTEGER, kind TEXT, n INTEGER, score REAL, body TEXT)"
CREATE_INDEXES = (
    "CREATE UNIQUE INDEX t_id ON t (id)",
    "CREATE INDEX t_kind ON t (kind)",
    "CREATE INDEX t_n ON t (n)",
)
INSERT = "INSERT INTO t (id, k, kind, n, score, body) VALUES (?, ?, ?, ?, ?, ?)"
REPLACE = "INSERT OR REPLACE INTO t (id, k, kind, n, score, body) VALUES (?, ?, ?, ?, ?, ?)"
UPDATE = "UPDATE t SET score = ?, n = ? WHERE id = ?"
DELETE = "DELETE FROM t WHERE id = ?"
MIXED_UPDATE = "UPDATE t SET score = ? WHERE id = ?"
MIXED_UPDATE_N = "UPDATE t SET n = ? WHERE id = ?"
MIXED_READ = "SELECT * FROM t ORDER BY n LIMIT 10"
GROUP = "SELECT kind, COUNT(*) FROM t GROUP BY kind"
# One statement per in-memory index of the engine, the one that builds it at
# its first use (the id index is built by a point read with a LIMIT; the
# first point read, without one, warms what the point-read figure would
# otherwise pay for; the column index enters each column's keys at the first
# lookup by that column, so kind and n each have one, as sqlite3 fills both
# of its indexes during the load; the UNIQUE-key map, sqlite3's UNIQUE index
# on id, by a conflict clause that finds its row and writes nothing).
FIRST_USE = (
    ("SELECT * FROM t WHERE id = ?", ("doc-000000001",)),
    ("SELECT * FROM t WHERE id = ? LIMIT 1", ("doc-000000001",)),
    ("SELECT * FROM t WHERE kind = ?", ("kind3",)),
    ("SELECT * FROM t WHERE n = ?", (0,)),
    ("SELECT * FROM t ORDER BY n LIMIT 10", ()),
    ("INSERT OR IGNORE INTO t (id) VALUES (?)", ("doc-000000001",)),
)


def make_row(rnd, i):
    return (f"doc-{i:09d}", i, f"kind{rnd.randrange(20)}", rnd.randrange(1 << 40), rnd.random(),
            "b" * rnd.randrange(40, 200))


def data(n, seed=17, make_row=make_row):
    rnd = random.Random(seed)
    return [make_row(rnd, i) for i in range(n)]


def workload(rows, ops, reads, deletes, mixed, firsts, seed=5, make_row=make_row):
    """The statements' parameters, the same for both sides."""
    rnd = random.Random(seed)
    pick = lambda n: rnd.sample(rows, min(n, len(rows)))  # noqa: E731
    # The rows the DELETE phases remove are each deleted once, so that every
    # timed DELETE finds its row.
    doomed = iter(pick(deletes * 2 + firsts * 3))
    take = lambda n: [(next(doomed, rows[0])[0],) for _ in range(n)]  # noqa: E731
    w = {
        "point_id": [(r[0],) for r in pick(ops)],
        "filter": [(f"kind{rnd.randrange(20)}",) for _ in range(reads)],
        "insert": [make_row(rnd, len(rows) + 1_000_000 + i) for i in range(ops)],
        "update": [(rnd.random(), rnd.randrange(1 << 40), r[0]) for r in pick(ops)],
        "delete": take(deletes),
        "update_delete": [((rnd.random(), rnd.randrange(1 << 40), r[0]), d)
                          for r, d in zip(pick(deletes), take(deletes))],
        "delete_after_insert": [([make_row(rnd, len(rows) + 3_000_000 + 100 * j + i) for i in range(100)], d)
                                for j, d in enumerate(take(firsts))],
        "delete_after_update": [([(rnd.random(), rnd.randrange(1 << 40), r[0]) for r in pick(1000)], d)
                                for d in take(firsts)],
        "delete_first": take(firsts),
        "mixed": [(rnd.random(), r[0]) for r in pick(mixed)],
        "mixed_n": [(rnd.randrange(1 << 40), r[0]) for r in pick(mixed)],
    }
    replace = []
    fresh = len(rows) + 2_000_000
    for i, r in enumerate(pick(ops)):
        if i % 2:
            fresh += 1
            replace.append(make_row(rnd, fresh))
        else:
            replace.append((r[0],) + make_row(rnd, 0)[1:])
    w["replace"] = replace
    return w


def open_engine(path):
    c = engine.Connection.open(path)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute("PRAGMA synchronous=FULL")
    return c


def open_sqlite(path):
    c = sqlite3.connect(path, isolation_level=None)
    for p in ("page_size=8192", "journal_mode=WAL", "synchronous=FULL", "cache_size=-1048576"):
        c.execute("PRAGMA " + p)
    return c


def timed(f):
    # Each figure pays for the collections its own garbage causes, not for a
    # full collection owed to what earlier phases (of either side) left
    # behind, which otherwise lands in whichever phase crosses the threshold.
    gc.collect()
    t = time.perf_counter()
    out = f()
    return time.perf_counter() - t, out


def timed_part(f):
    """(seconds, answer) of f() alone, for a figure that times one statement
    among others it needs run first."""
    t = time.perf_counter()
    out = f()
    return time.perf_counter() - t, out


def tuples(rows):
    return [tuple(r) for r in rows]


def phases(opener, path, rows, w, only):
    """{figure: (seconds, answer)} for one side on a fresh file."""
    out = {}
    c = opener(path)

    def phase(key, f, writes=False):
        if not only or key in only or key == "load":
            if writes:
                # Both sides checkpoint at 1,000 frames in the log; emptying
                # the log first makes a write phase pay for the checkpoints
                # its own frames bring due, not for one that the frames of
                # earlier phases left due on one side and not the other.
                c.execute("PRAGMA wal_checkpoint").fetchall()
            out[key] = timed(f)

    def parts(key, f, params):
        # f(p) gives (seconds, answer) of the one statement it times.
        if not only or key in only:
            gc.collect()
            times, answers = zip(*(f(p) for p in params)) if params else ((), ())
            out[key] = (sum(times), list(answers))

    def load():
        c.execute(CREATE_TABLE)
        for sql in CREATE_INDEXES:
            c.execute(sql)
        if isinstance(c, sqlite3.Connection):
            c.execute("BEGIN")
            c.executemany(INSERT, rows)
            c.execute("COMMIT")
        else:
            c.executemany(INSERT, rows)
            for sql, params in FIRST_USE:
                c.execute(sql, params).fetchall()

    def reads(sql, params):
        return [tuples(c.execute(sql, p).fetchall()) for p in params]

    def iterate():
        total = 0
        for r in c.execute("SELECT * FROM t"):
            total += len(r[0]) + r[1] + len(r[2]) + r[3] + len(r[5])
            total += r[4] > 0.5
        return total

    def in_txn(sql, params):
        c.execute("BEGIN")
        for p in params:
            c.execute(sql, p)
        c.execute("COMMIT")

    def update_delete(params):
        c.execute("BEGIN")
        for update, delete in params:
            c.execute(UPDATE, update)
            c.execute(DELETE, delete)
        c.execute("COMMIT")

    def delete_after(sql, p):
        before, victim = p
        c.execute("BEGIN")
        for q in before:
            c.execute(sql, q)
        t = timed_part(lambda: c.execute(DELETE, victim).rowcount)
        c.execute("COMMIT")
        return t

    def delete_first(victim):
        nonlocal c
        c.close()
        c = opener(path)
        c.execute("BEGIN")
        t = timed_part(lambda: c.execute(DELETE, victim).rowcount)
        c.execute("COMMIT")
        return t

    def mixed(update, params):
        answers = []
        c.execute("BEGIN")
        for p in params:
            c.execute(update, p)
            answers.append(tuples(c.execute(MIXED_READ).fetchall()))
        c.execute("COMMIT")
        return answers

    phase("load", load)
    phase("point_id", lambda: reads("SELECT * FROM t WHERE id = ?", w["point_id"]))
    phase("fetchall", lambda: tuples(c.execute("SELECT * FROM t").fetchall()))
    phase("iterate", iterate)
    phase("top", lambda: tuples(c.execute("SELECT * FROM t ORDER BY score DESC LIMIT 10").fetchall()))
    phase("filter", lambda: reads("SELECT * FROM t WHERE kind = ? AND score > 0.5", w["filter"]))
    # Before the writes: OR REPLACE gives sqlite3's replaced rows new rowids,
    # so after it the first five rows of a kind differ between the sides.
    phase("kind_limit", lambda: reads("SELECT * FROM t WHERE kind = ? LIMIT 5", w["filter"]))
    phase("group", lambda: tuples(c.execute(GROUP).fetchall()))

    def group_again(_):
        c.execute(GROUP).fetchall()
        return timed_part(lambda: tuples(c.execute(GROUP).fetchall()))

    parts("group_again", group_again, [None])
    phase("insert", lambda: in_txn(INSERT, w["insert"]), writes=True)
    phase("update", lambda: in_txn(UPDATE, w["update"]), writes=True)
    phase("replace", lambda: in_txn(REPLACE, w["replace"]), writes=True)
    phase("delete", lambda: in_txn(DELETE, w["delete"]), writes=True)
    phase("update_delete", lambda: update_delete(w["update_delete"]), writes=True)
    phase("mixed", lambda: mixed(MIXED_UPDATE, w["mixed"]), writes=True)
    phase("mixed_n", lambda: mixed(MIXED_UPDATE_N, w["mixed_n"]), writes=True)
    phase("final", lambda: sorted(tuples(c.execute("SELECT * FROM t").fetchall())))
    parts("delete_after_insert", lambda p: delete_after(INSERT, p), w["delete_after_insert"])
    parts("delete_after_update", lambda p: delete_after(UPDATE, p), w["delete_after_update"])
    # Last, as a reopen drops the engine's in-memory indexes.
    parts("delete_first", delete_first, w["delete_first"])
    if not only or {"filter_fresh", "kind_limit_fresh"} & only:
        c.close()
        c = opener(path)
    # Compared as sets of rows: OR REPLACE gave sqlite3's replaced rows new
    # rowids (so another order), the engine's kept theirs.
    phase("filter_fresh", lambda: [sorted(r) for r in reads("SELECT * FROM t WHERE kind = ? AND score > 0.5",
                                                            w["filter"])])
    phase("kind_limit_fresh", lambda: [len(r) for r in reads("SELECT * FROM t WHERE kind = ? LIMIT 5", w["filter"])])
    c.close()
    return out


LABELS = {
    "load": "bulk load + index builds",
    "point_id": "point SELECT by id",
    "fetchall": "fetchall",
    "iterate": "cursor iteration",
    "top": "ORDER BY score DESC LIMIT 10",
    "filter": "kind = ? AND score > 0.5",
    "kind_limit": "kind = ? LIMIT 5",
    "filter_fresh": "  the same, freshly opened",
    "kind_limit_fresh": "  kind = ? LIMIT 5 after it",
    "group": "GROUP BY kind (target 0.7)",
    "group_again": "  the same, once more",
    "insert": "single-row INSERTs",
    "update": "UPDATE by id",
    "replace": "INSERT OR REPLACE (half new)",
    "delete": "DELETE by id (target 0.5)",
    "update_delete": "UPDATE then DELETE (target 0.5)",
    "mixed": "UPDATE score + ORDER BY n LIMIT",
    "mixed_n": "UPDATE n + ORDER BY n LIMIT",
    "delete_after_insert": "DELETE after 100 INSERTs (0.5)",
    "delete_after_update": "DELETE after 1,000 UPDATEs (0.5)",
    "delete_first": "first DELETE of a connection (0.5)",
}


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return a == b or abs(a - b) <= 1e-9 * max(abs(a), abs(b))
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def main(make_row=make_row, rows=200_000, ops=10_000, what="rows of the host's shape"):
    """Runs the bench over rows made by make_row(rnd, i); the defaults are
    the shape's own sizes."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=rows)
    ap.add_argument("--ops", type=int, default=ops, help="point reads and writes of each kind")
    ap.add_argument("--reads", type=int, default=20, help="filter statements per phase")
    ap.add_argument("--deletes", type=int, default=200)
    ap.add_argument("--firsts", type=int, default=3, help="timed DELETEs of each single-DELETE figure")
    ap.add_argument("--mixed", type=int, default=200, help="UPDATE + ORDER BY pairs per mixed phase")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", help="comma-separated figures to time (" + ", ".join(LABELS) + ")")
    a = ap.parse_args()
    only = set(a.only.split(",")) if a.only else None
    if only and not only <= set(LABELS):
        ap.error("unknown figure in --only: " + ", ".join(sorted(only - set(LABELS))))
    harness.print_module()
    print(f"{what}: rows {a.rows}, ops {a.ops}, reads {a.reads}, deletes {a.deletes}, firsts {a.firsts}, "
          f"mixed {a.mixed}, rounds {a.rounds} (median; sides alternate which runs first)")
    print("sqlite3: page_size 8192, WAL, synchronous FULL, cache 1 GiB, isolation_level None; "
          f"load average {os.getloadavg()[0]:.2f}")
    rows = data(a.rows, make_row=make_row)
    w = workload(rows, a.ops, a.reads, a.deletes, a.mixed, a.firsts, make_row=make_row)
    small = data(2000, make_row=make_row)
    for opener in (open_engine, open_sqlite):  # warm-up
        with tempfile.TemporaryDirectory() as d:
            phases(opener, os.path.join(d, "x.db"), small, workload(small, 100, 2, 10, 10, 1, make_row=make_row),
                   None)
    results = {"engine": [], "sqlite3": []}
    for rnd in range(a.rounds):
        order = [("engine", open_engine), ("sqlite3", open_sqlite)]
        if rnd % 2:
            order.reverse()
        for name, opener in order:
            with tempfile.TemporaryDirectory() as d:
                results[name].append(phases(opener, os.path.join(d, "x.db"), rows, w, only))
        mine, ref = results["engine"][-1], results["sqlite3"][-1]
        for key in mine:
            if not same(mine[key][1], ref[key][1]):
                raise SystemExit(f"answers differ in {key}")
        # Compared, the answers go: kept, a round's (the rows of fetchall and
        # of the final read among them, hundreds of megabytes for documents)
        # pushed the next round's loads into memory fresh from the kernel.
        for r in (mine, ref):
            for key in r:
                r[key] = (r[key][0], None)
    for key, label in LABELS.items():
        if only and key not in only:
            continue
        ours = harness.median([r[key][0] for r in results["engine"]])
        theirs = harness.median([r[key][0] for r in results["sqlite3"]])
        print(f"{label:35s} engine {ours:8.4f} s  sqlite3 {theirs:8.4f} s  ratio {theirs / ours:6.2f}")
    print(f"load average at the end {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
