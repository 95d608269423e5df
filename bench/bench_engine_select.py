"""The engine's SELECT figures against Python's sqlite3, on the same rows, both
timed through Python in one process.

    python3 bench/bench_engine_select.py [--rows 1000000] [--seed 7] [--rounds 3]
        [--core build/dev/dorraengine/dorraengine_select_bench]

(VMN_MODULE_DIR=build/<dir>/extension runs a build tree's module.)

Data: t(id TEXT, kind TEXT with 100 values, n INTEGER, score REAL, payload
TEXT of 100 bytes), seeded, generated identically on both sides.

Engine: Connection.open, the rows loaded by executemany outside a
transaction (its bulk path), rollback journal. Peer: sqlite3 with page_size
8192, journal_mode DELETE (the store's rollback journal), synchronous FULL,
a page cache larger than the file, no indexes, filled with executemany
inside BEGIN/COMMIT.

Figures, each the best of --rounds rounds, the sides taking turns at going
first; every statement is execute + fetchall, so both sides build their
Python rows:
  count   SELECT COUNT(*) FROM t, the first statement after reopening
  filter  SELECT * FROM t WHERE kind = 'k7' AND score > 0.5
  top     SELECT * FROM t ORDER BY score DESC LIMIT 10
  group   SELECT kind, COUNT(*) FROM t GROUP BY kind
Printed as engine and sqlite3 seconds and the ratio sqlite3 / engine, so a
ratio >= 1.0 means the engine is at least as fast.

Beside them, when the C++ program dorraengine_select_bench is built (with the
tests; --core, default in $VMN_BUILD_DIR or build/dev), the engine's own
figures without Python: labelled "engine core, no Python rows", never the
ones compared.
"""

import argparse
import os
import sqlite3
import subprocess
import tempfile
import time

import harness  # noqa: F401  (picks the module, before the import below)
from vorn_mcp_native import engine

MASK = (1 << 64) - 1

FIGURES = [
    ("filter", "SELECT * FROM t WHERE kind = 'k7' AND score > 0.5"),
    ("top", "SELECT * FROM t ORDER BY score DESC LIMIT 10"),
    ("group", "SELECT kind, COUNT(*) FROM t GROUP BY kind"),
]
NAMES = ["count"] + [f[0] for f in FIGURES]
INSERT = "INSERT INTO t (id, kind, n, score, payload) VALUES (?, ?, ?, ?, ?)"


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


def load_sqlite(path, n, seed):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA page_size=8192")
    db.execute("PRAGMA journal_mode=DELETE")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE t (id TEXT, kind TEXT, n INTEGER, score REAL, payload TEXT)")
    db.execute("BEGIN")
    db.executemany(INSERT, rows(n, seed))
    db.execute("COMMIT")
    db.close()


def open_sqlite(path):
    c = sqlite3.connect(path, isolation_level=None)
    c.execute("PRAGMA cache_size=-4000000")  # KiB: larger than the file
    return c


def load_engine(path, n, seed):
    c = engine.Connection.open(path)
    c.execute("CREATE TABLE t (id TEXT, kind TEXT, n INTEGER, score REAL, payload TEXT)")
    c.executemany(INSERT, [list(r) for r in rows(n, seed)])
    c.close()


def timed(c, sql):
    t0 = time.perf_counter()
    got = c.execute(sql).fetchall()
    return time.perf_counter() - t0, len(got)


def one_round(opener, path, close):
    """{figure: (seconds, rows returned)} of one pass over the figures."""
    c = opener(path)
    out = {"count": timed(c, "SELECT COUNT(*) FROM t")}
    for name, sql in FIGURES:
        out[name] = timed(c, sql)
    close(c)
    return out


def core_figures(binary, directory, n, seed):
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
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--core", default=os.path.join(os.environ.get("VMN_BUILD_DIR", "build/dev"), "dorraengine",
                                                   "dorraengine_select_bench"))
    a = ap.parse_args()
    harness.print_module()
    print(f"sqlite3 {sqlite3.sqlite_version}; {a.rows} rows; seconds, best of {a.rounds} "
          "(sides alternate which goes first)")
    sides = {
        "engine": (engine.Connection.open, lambda c: c.close()),
        "sqlite3": (open_sqlite, lambda c: c.close()),
    }
    best = {"engine": {}, "sqlite3": {}}
    core = None
    with tempfile.TemporaryDirectory() as d:
        paths = {"engine": os.path.join(d, "engine.db"), "sqlite3": os.path.join(d, "peer.db")}
        load_engine(paths["engine"], a.rows, a.seed)
        load_sqlite(paths["sqlite3"], a.rows, a.seed)
        for rnd in range(a.rounds):
            order = ["engine", "sqlite3"] if rnd % 2 == 0 else ["sqlite3", "engine"]
            for side in order:
                for name, (secs, count) in one_round(sides[side][0], paths[side], sides[side][1]).items():
                    old = best[side].get(name)
                    best[side][name] = (secs, count) if old is None else (min(old[0], secs), count)
        if os.path.exists(a.core):
            print(f"engine core from {a.core}")
            core_dir = os.path.join(d, "core")
            os.mkdir(core_dir)
            core = core_figures(a.core, core_dir, a.rows, a.seed)
        else:
            print(f"no engine core program at {a.core} (built with VMN_BUILD_TESTS=ON): its column is left out")
    print("%-8s %10s %10s %8s %8s   %s" % ("figure", "engine", "sqlite3", "ratio", "rows",
                                         "engine core, no Python rows" if core else ""))
    for name in NAMES:
        e, s = best["engine"][name], best["sqlite3"][name]
        ratio = s[0] / e[0] if e[0] > 0 else float("inf")
        same = "" if e[1] == s[1] else "  (row counts differ: %d vs %d)" % (e[1], s[1])
        extra = "%10.4f" % core[name][0] if core and name in core else ""
        print("%-8s %10.4f %10.4f %7.2fx %8d   %s%s" % (name, e[0], s[0], ratio, e[1], extra, same))


if __name__ == "__main__":
    main()
