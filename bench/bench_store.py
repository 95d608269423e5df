"""The record store side by side with sqlite3, in one process, on the same data.

    python3 bench/bench_store.py [--mode wal|journal|both] [--bulk 1000000] [--commits 1000]

(VMN_MODULE_DIR=build/<dir>/extension runs a build tree's module.)

Peer: Python's built-in sqlite3 with an equivalent rowid table
(`k INTEGER PRIMARY KEY, v BLOB`, page size 8192, synchronous FULL), in the
journal mode that matches: DELETE for the rollback journal, WAL for the
write-ahead log. Both sides run through their Python API, one call per row,
on the same temporary directory's file system.

Figures (each printed as store time / sqlite time and as the ratio
sqlite / store, so a ratio >= 1.0 means the store is at least as fast):
  - bulk insert of --bulk keys with 100-byte values in one transaction, keys
    in ascending order (the engine's row keys: the largest key plus one) or,
    with --order random, shuffled;
  - 100,000 point gets of random keys;
  - one full scan of the whole tree;
  - --commits single-insert commits (each one durable when it returns); in
    write-ahead mode also against sqlite with journal_size_limit=0, which
    cuts its log at checkpoints as the store always does;
  - in write-ahead mode, the explicit checkpoint after the commits.
"""

import argparse
import os
import random
import sqlite3
import sys
import tempfile
import time

# The stand-in host package, when the real one is not installed.
sys.path.append(os.path.join(os.path.dirname(__file__), "..", "tests", "host"))
# VMN_MODULE_DIR picks a build tree's module over the editable install, as
# the tests do.
if os.environ.get("VMN_MODULE_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["VMN_MODULE_DIR"]))
    sys.meta_path[:] = [f for f in sys.meta_path if "editable" not in type(f).__module__.lower()
                        and "skbc" not in type(f).__module__.lower()]
from vorn_mcp_native.store import Store  # noqa: E402


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def open_sqlite(path, wal):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA page_size=8192")
    db.execute("PRAGMA journal_mode=%s" % ("WAL" if wal else "DELETE"))
    db.execute("PRAGMA synchronous=FULL")
    # Keep sqlite's own checkpoints in line with the store's (1000 frames).
    db.execute("PRAGMA wal_autocheckpoint=1000")
    db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)")
    return db


def open_store(path, wal):
    s = Store.open(path)
    root = s.create_tree()
    if wal:
        s.enable_wal_mode()
    return s, root


def run(mode, bulk, commits, tmp, order="ascending"):
    wal = mode == "wal"
    rng = random.Random(7)
    keys = list(range(bulk))
    if order == "random":
        rng.shuffle(keys)
    value = bytes(range(100))
    results = []

    s, root = open_store(os.path.join(tmp, "%s.store" % mode), wal)
    db = open_sqlite(os.path.join(tmp, "%s.sqlite" % mode), wal)

    def store_bulk():
        s.begin_write()
        for k in keys:
            s.insert(root, k, value)
        s.commit()

    def sqlite_bulk():
        db.execute("BEGIN")
        for k in keys:
            db.execute("INSERT INTO t VALUES (?, ?)", (k, value))
        db.execute("COMMIT")

    results.append(("bulk insert %d (%s)" % (bulk, order), timed(store_bulk), timed(sqlite_bulk)))

    probes = [rng.randrange(bulk) for _ in range(100_000)]

    def store_gets():
        for k in probes:
            s.get(root, k)

    def sqlite_gets():
        for k in probes:
            db.execute("SELECT v FROM t WHERE k = ?", (k,)).fetchone()

    results.append(("100000 point gets", timed(store_gets), timed(sqlite_gets)))
    results.append(("full scan", timed(lambda: s.full_scan(root)),
                    timed(lambda: db.execute("SELECT k, v FROM t").fetchall())))

    first = bulk + 1

    def store_commits():
        for k in range(first, first + commits):
            s.insert(root, k, value)  # commits by itself

    def sqlite_commits():
        for k in range(first, first + commits):
            db.execute("INSERT INTO t VALUES (?, ?)", (k, value))  # autocommit

    t_store, t_sqlite = timed(store_commits), timed(sqlite_commits)
    results.append(("%d single-insert commits" % commits, t_store, t_sqlite))
    results.append(("  commits per second", commits / t_store, commits / t_sqlite))

    if wal:
        # The store's log shrinks to its header at every checkpoint, so each
        # commit grows the file and its sync must also make the new length
        # durable; sqlite reuses its log file in place. For comparison, the
        # same commits against sqlite told to cut its log at checkpoints too.
        cut = open_sqlite(os.path.join(tmp, "cut.sqlite"), wal)
        cut.execute("PRAGMA journal_size_limit=0")

        def cut_commits():
            for k in range(first, first + commits):
                cut.execute("INSERT INTO t VALUES (?, ?)", (k, value))

        t_cut = timed(cut_commits)
        results.append(("  sqlite log cut, per second", commits / t_store, commits / t_cut))
        cut.close()

    if wal:
        results.append(("checkpoint", timed(s.checkpoint),
                        timed(lambda: db.execute("PRAGMA wal_checkpoint(TRUNCATE)"))))
    assert s.get(root, keys[0]) == value
    db.close()
    return results


def report(mode, results):
    print("\n[%s mode]" % mode)
    print("%-32s %12s %12s %8s" % ("", "store", "sqlite3", "ratio"))
    for name, a, b in results:
        if name.strip().endswith("per second"):
            print("%-32s %12.0f %12.0f %8.2f" % (name, a, b, a / b if b else float("inf")))
        else:
            print("%-32s %11.3fs %11.3fs %8.2f" % (name, a, b, b / a if a else float("inf")))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["wal", "journal", "both"], default="wal")
    ap.add_argument("--bulk", type=int, default=1_000_000)
    ap.add_argument("--commits", type=int, default=1000)
    ap.add_argument("--order", choices=["ascending", "random"], default="ascending")
    args = ap.parse_args()
    modes = ["journal", "wal"] if args.mode == "both" else [args.mode]
    print("sqlite3 %s, fsync mode %s" % (sqlite3.sqlite_version, os.environ.get("DORRA_FSYNC_MODE", "full")))
    for mode in modes:
        with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as tmp:
            report(mode, run(mode, args.bulk, args.commits, tmp, args.order))


if __name__ == "__main__":
    main()
