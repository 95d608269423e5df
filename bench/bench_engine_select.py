"""The engine's SELECT figures against Python's sqlite3, on the same rows.

    python3 bench/bench_engine_select.py [--rows 1000000] [--seed 7]
        [--bench build/t/dorraengine/dorraengine_select_bench]

Data: t(id TEXT, kind TEXT with 100 values, n INTEGER, score REAL, payload
TEXT of 100 bytes), seeded, generated identically on both sides.

Peer: sqlite3 with page_size 8192, journal_mode DELETE (the store's rollback
journal), synchronous FULL, a page cache larger than the file, no indexes,
filled with executemany inside BEGIN/COMMIT.

Figures (each the best of three; the engine side runs in the C++ bench
program, without Python's per-row conversion, until the engine has its
Python layer):
  count   SELECT COUNT(*) FROM t, the first statement after reopening
  filter  SELECT * FROM t WHERE kind = 'k7' AND score > 0.5
  top     SELECT * FROM t ORDER BY score DESC LIMIT 10
  group   SELECT kind, COUNT(*) FROM t GROUP BY kind
Printed as engine and sqlite3 seconds and the ratio sqlite3 / engine, so a
ratio >= 1.0 means the engine is at least as fast.
"""

import argparse
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

MASK = (1 << 64) - 1

FIGURES = [
    ("filter", "SELECT * FROM t WHERE kind = 'k7' AND score > 0.5"),
    ("top", "SELECT * FROM t ORDER BY score DESC LIMIT 10"),
    ("group", "SELECT kind, COUNT(*) FROM t GROUP BY kind"),
]


def rows(n, seed):
    state = seed

    def splitmix():
        nonlocal state
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    for i in range(1, n + 1):
        a, b, c = splitmix(), splitmix(), splitmix()
        payload = "".join(chr(97 + ((c >> (j % 60)) % 26)) for j in range(100))
        yield ("id-%010d" % i, "k%d" % (a % 100), b % 1000000, (c >> 11) * 2.0 ** -53, payload)


def sqlite_figures(path, n, seed):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA page_size=8192")
    db.execute("PRAGMA journal_mode=DELETE")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE t (id TEXT, kind TEXT, n INTEGER, score REAL, payload TEXT)")
    db.execute("BEGIN")
    db.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", rows(n, seed))
    db.execute("COMMIT")
    db.close()
    out = {}

    def connect():
        c = sqlite3.connect(path, isolation_level=None)
        c.execute("PRAGMA cache_size=-4000000")  # KiB: larger than the file
        return c

    best = None
    for _ in range(3):
        c = connect()
        t0 = time.perf_counter()
        got = c.execute("SELECT COUNT(*) FROM t").fetchall()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
        c.close()
    out["count"] = (best, len(got))
    c = connect()
    for name, sql in FIGURES:
        best = None
        for _ in range(3):
            t0 = time.perf_counter()
            got = c.execute(sql).fetchall()
            dt = time.perf_counter() - t0
            best = dt if best is None else min(best, dt)
        out[name] = (best, len(got))
    c.close()
    return out


def engine_figures(binary, directory, n, seed):
    text = subprocess.run([binary, directory, str(n), str(seed)], check=True,
                          capture_output=True, text=True).stdout
    out = {}
    for line in text.splitlines():
        name, secs, count = line.split()
        out[name] = (float(secs), int(count))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--bench", default=os.path.join("build", "t", "dorraengine",
                                                    "dorraengine_select_bench"))
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        eng = engine_figures(args.bench, d, args.rows, args.seed)
        sql = sqlite_figures(os.path.join(d, "peer.db"), args.rows, args.seed)
    print("%d rows; seconds, best of three" % args.rows)
    print("%-8s %10s %10s %8s %s" % ("figure", "engine", "sqlite3", "ratio", "rows"))
    worst = None
    for name in ["count"] + [f[0] for f in FIGURES]:
        e, s = eng[name], sql[name]
        ratio = s[0] / e[0] if e[0] > 0 else float("inf")
        worst = ratio if worst is None else min(worst, ratio)
        same = "" if e[1] == s[1] else "  (row counts differ: %d vs %d)" % (e[1], s[1])
        print("%-8s %10.4f %10.4f %7.2fx %d%s" % (name, e[0], s[0], ratio, e[1], same))
    return 0 if worst is not None else 1


if __name__ == "__main__":
    sys.exit(main())
