"""The record store side by side with sqlite3, in one process, on the same data.

    python3 bench/bench_store.py [--mode wal|journal|both] [--bulk 1000000] [--commits 1000] [--rounds 5]

(VMN_MODULE_DIR=build/<dir>/extension runs a build tree's module.)

Peer: Python's built-in sqlite3 with an equivalent rowid table
(`k INTEGER PRIMARY KEY, v BLOB`, page size 8192, synchronous FULL), in the
journal mode that matches: DELETE for the rollback journal, WAL for the
write-ahead log. Like for like:
  - sqlite gets a page cache of 1 GiB, more than either file grows to; the
    store's cache has no budget unless one is set, so neither side evicts;
  - sqlite's bulk insert is one executemany, its fastest path from Python;
    the store has no batch call and inserts row by row;
  - one warm-up round first, then --rounds rounds, each on fresh files; every
    figure is the median of the rounds, and the side that runs first
    alternates from one round to the next, so neither always meets a cold
    or a warm machine;
  - both files lie in the same temporary directory (BENCH_DIR, if set).

Figures:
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
import itertools
import os
import random
import sqlite3
import tempfile
import time

import harness
from vorn_mcp_native.store import Store

SQLITE_CACHE_KIB = 1 << 20  # 1 GiB
VALUE = bytes(range(100))


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def open_sqlite(path, wal):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA page_size=8192")
    db.execute("PRAGMA journal_mode=%s" % ("WAL" if wal else "DELETE"))
    db.execute("PRAGMA synchronous=FULL")
    db.execute("PRAGMA cache_size=-%d" % SQLITE_CACHE_KIB)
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


def one_round(mode, keys, probes, commits, tmp, store_first):
    """Times every figure once on fresh files; returns {figure: (store, sqlite)}."""
    wal = mode == "wal"
    s, root = open_store(os.path.join(tmp, "r.store"), wal)
    db = open_sqlite(os.path.join(tmp, "r.sqlite"), wal)
    cut = None
    out = {}

    def pair(name, store_fn, sqlite_fn):
        if store_first:
            a = timed(store_fn)
            b = timed(sqlite_fn)
        else:
            b = timed(sqlite_fn)
            a = timed(store_fn)
        out[name] = (a, b)

    def store_bulk():
        s.begin_write()
        for k in keys:
            s.insert(root, k, VALUE)
        s.commit()

    def sqlite_bulk():
        db.execute("BEGIN")
        db.executemany("INSERT INTO t VALUES (?, ?)", zip(keys, itertools.repeat(VALUE)))
        db.execute("COMMIT")

    pair("bulk", store_bulk, sqlite_bulk)

    def store_gets():
        for k in probes:
            s.get(root, k)

    def sqlite_gets():
        for k in probes:
            db.execute("SELECT v FROM t WHERE k = ?", (k,)).fetchone()

    pair("gets", store_gets, sqlite_gets)
    pair("scan", lambda: s.full_scan(root), lambda: db.execute("SELECT k, v FROM t").fetchall())

    first = len(keys) + 1

    def store_commits():
        for k in range(first, first + commits):
            s.insert(root, k, VALUE)  # commits by itself

    def sqlite_commits():
        for k in range(first, first + commits):
            db.execute("INSERT INTO t VALUES (?, ?)", (k, VALUE))  # autocommit

    pair("commits", store_commits, sqlite_commits)

    if wal:
        # The store's log shrinks to its header at every checkpoint, so each
        # commit grows the file and its sync must also make the new length
        # durable; sqlite reuses its log file in place. For comparison, the
        # same commits against sqlite told to cut its log at checkpoints too.
        cut = open_sqlite(os.path.join(tmp, "cut.sqlite"), wal)
        cut.execute("PRAGMA journal_size_limit=0")

        def cut_commits():
            for k in range(first, first + commits):
                cut.execute("INSERT INTO t VALUES (?, ?)", (k, VALUE))

        out["commits_cut"] = (out["commits"][0], timed(cut_commits))
        pair("checkpoint", s.checkpoint, lambda: db.execute("PRAGMA wal_checkpoint(TRUNCATE)"))
        cut.close()
    assert s.get(root, keys[0]) == VALUE
    assert db.execute("SELECT count(*) FROM t").fetchone()[0] == len(keys) + commits
    db.close()
    del s
    for name in os.listdir(tmp):
        os.remove(os.path.join(tmp, name))
    return out


def run(mode, args):
    rng = random.Random(7)
    keys = list(range(args.bulk))
    if args.order == "random":
        rng.shuffle(keys)
    probes = [rng.randrange(args.bulk) for _ in range(100_000)]
    rounds = []
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as tmp:
        for r in range(args.rounds + 1):
            res = one_round(mode, keys, probes, args.commits, tmp, store_first=r % 2 == 0)
            if r > 0:  # round 0 warms up
                rounds.append(res)
    return {name: (harness.median([x[name][0] for x in rounds]), harness.median([x[name][1] for x in rounds]))
            for name in rounds[0]}


def report(mode, args, med):
    print("\n[%s mode] median of %d rounds (seconds; rates per second)" % (mode, args.rounds))
    print("%-34s %12s %12s   %s" % ("", "store", "sqlite3", ""))

    def line(name, a, b):
        print("%-34s %11.3fs %11.3fs   %s" % (name, a, b, harness.compare(a, b, "store")))

    def rate(name, a, b):
        print("%-34s %12.0f %12.0f   %s" % (name, args.commits / a, args.commits / b, harness.compare(a, b, "store")))

    line("bulk insert %d (%s)" % (args.bulk, args.order), *med["bulk"])
    line("100000 point gets", *med["gets"])
    line("full scan", *med["scan"])
    line("%d single-insert commits" % args.commits, *med["commits"])
    rate("  commits per second", *med["commits"])
    if "commits_cut" in med:
        rate("  vs sqlite cutting its log", *med["commits_cut"])
        line("checkpoint", *med["checkpoint"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["wal", "journal", "both"], default="wal")
    ap.add_argument("--bulk", type=int, default=1_000_000)
    ap.add_argument("--commits", type=int, default=1000)
    ap.add_argument("--order", choices=["ascending", "random"], default="ascending")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    modes = ["journal", "wal"] if args.mode == "both" else [args.mode]
    harness.print_module()
    print("sqlite3 %s: page_size 8192, synchronous FULL, cache_size %d MiB, wal_autocheckpoint 1000, "
          "bulk insert by executemany" % (sqlite3.sqlite_version, SQLITE_CACHE_KIB >> 10))
    print("store: page cache without budget, DORRA_FSYNC_MODE=%s" % os.environ.get("DORRA_FSYNC_MODE", "(unset)"))
    print("one warm-up round, then %d rounds on fresh files; the side that runs first alternates" % args.rounds)
    for mode in modes:
        report(mode, args, run(mode, args))


if __name__ == "__main__":
    main()
