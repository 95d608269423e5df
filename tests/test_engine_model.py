"""The in-memory indexes against the table, through the Python layer: seeded
random scripts run on two stores with the same table, one with CREATE
[UNIQUE] INDEX on its columns and one without, so that the first answers
through the id, UNIQUE-key, column and ordered indexes and the second by
reading the table. Values mix kinds in one column (1, 1.0, '1', both zeros,
NaN, blobs), ids repeat, and writes use every conflict clause.

Compared after each statement: whether it fails and with which message,
rowcount, lastrowid, column names and rows: as multisets unless ORDER BY fixes
the order; under ORDER BY c the values of c position by position; under a
LIMIT, as many rows, each one of the unindexed store's unlimited answer.

VMN_MODEL_SEEDS=n runs n seeds instead of the few CI runs.
"""
import math
import os
import random
from collections import Counter

import pytest

from vorn_mcp_native import engine
from vorn_mcp.errors import Error

Connection = engine.Connection

COLUMNS = ("k", "id", "a", "b", "c", "e")
CREATE = "CREATE TABLE t (k TEXT, id TEXT, a INTEGER, b REAL, c, e TEXT NOT NULL DEFAULT 'd')"
VALUES = (None, None, -1, 0, 1, 2, 3, 2**53 + 1, 1.0, -0.0, 0.0, 2.5, float(2**53), -1.5, 3.0,
          "1", "1.0", "2.5", "-0", "a", "b", "c", "", b"\x00", b"")
IDS = ("a", "b", "c", "d", "e")
SEEDS = int(os.environ.get("VMN_MODEL_SEEDS", "3"))


def shown(v):
    """A value's text that tells kinds, both zeros and NaN apart."""
    return f"{type(v).__name__}:{v!r}"


def row_text(row):
    return tuple(shown(v) for v in row)


def sort_rank(v):
    """(class, number or text) in the engine's ORDER BY order."""
    if v is None:
        return (0, 0)
    if isinstance(v, (int, float)):
        # As doubles: a tie the engine may break either way is never told apart
        # here (2**53 + 1 against 2.0**53 is one, if the engine rounds).
        return (1, -math.inf if isinstance(v, float) and math.isnan(v) else float(v))
    if isinstance(v, str):
        return (2, v)
    return (3, v)


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def value(self, col):
        r = self.r
        if col == "id":
            if r.random() < 0.08:
                return r.choice([1, None])
            return r.choice(IDS)
        if r.random() < 0.02:
            return math.nan
        return r.choice(VALUES)

    def place(self, v, params):
        """A literal where the dialect has one, else a placeholder."""
        if self.r.random() < 0.5:
            if v is None:
                return "NULL"
            if type(v) is int and v >= 0:
                return str(v)
            if isinstance(v, str):
                return f"'{v}'"
        params.append(v)
        return "?"

    def atom(self, params):
        r = self.r
        col = r.choice(COLUMNS)
        roll = r.random()
        if roll < 0.45:
            return f"{col} = {self.place(self.value(col), params)}"
        if roll < 0.65:
            items = ", ".join(self.place(self.value(col), params) for _ in range(r.randint(1, 3)))
            return f"{col} IN ({items})"
        if roll < 0.75:
            return f"{col} IS {r.choice(['', 'NOT '])}NULL"
        return f"{col} {r.choice(['>', '<=', '<>'])} {self.place(self.value(col), params)}"

    def cond(self, params, depth=0):
        if depth < 2 and self.r.random() < 0.3:
            op = self.r.choice(["AND", "OR"])
            return f"({self.cond(params, depth + 1)} {op} {self.cond(params, depth + 1)})"
        return self.atom(params)

    def id_cond(self):
        r = self.r
        if r.random() < 0.5:
            return f"id = '{r.choice(IDS + ('f',))}'"
        return "id IN (" + ", ".join(f"'{r.choice(IDS + ('f',))}'" for _ in range(r.randint(1, 3))) + ")"

    def where(self, params, p=0.8):
        if self.r.random() >= p:
            return ""
        return " WHERE " + (self.id_cond() if self.r.random() < 0.25 else self.cond(params))

    def limit(self):
        out = f" LIMIT {self.r.randint(0, 4)}"
        if self.r.random() < 0.4:
            out += f" OFFSET {self.r.randint(0, 3)}"
        return out

    def select(self):
        """(base, order, limit, order column or None, exact, params)."""
        r = self.r
        params = []
        roll = r.randrange(7)
        if roll < 2:
            return (f"SELECT * FROM t{self.where(params)}", "", self.limit() if r.random() < 0.4 else "",
                    None, False, params)
        if roll < 4:
            col = r.choice(COLUMNS)
            base = f"SELECT * FROM t{self.where(params, 0.4)}"
            order = f" ORDER BY {col}{r.choice(['', ' DESC'])}"
            return base, order, self.limit() if r.random() < 0.75 else "", col, False, params
        if roll == 4:
            fn = r.choice(["MIN", "MAX"])
            return f"SELECT {fn}({r.choice(COLUMNS)}) FROM t{self.where(params, 0.4)}", "", "", None, True, params
        if roll == 5:
            return (f"SELECT COUNT(*){r.choice(['', ' AS n'])} FROM t{self.where(params, 0.7)}", "", "",
                    None, True, params)
        base = f"SELECT COALESCE(a, 0) AS x, id, c FROM t{self.where(params, 0.9)}"
        return base, "", self.limit() if r.random() < 0.5 else "", None, False, params

    def insert(self):
        r = self.r
        params = []
        cols = [c for c in COLUMNS if r.random() < (0.9 if c == "k" else 0.7)] or ["a"]
        action = r.randrange(9)
        head = {1: "INSERT OR IGNORE", 2: "INSERT OR REPLACE"}.get(action, "INSERT")
        vals = []
        for c in cols:
            v = self.value(c)
            if c == "e" and v is None and r.random() < 0.7:
                v = "x"
            vals.append(self.place(v, params))
        sql = f"{head} INTO t ({', '.join(cols)}) VALUES ({', '.join(vals)})"
        if action == 3:
            sql += " ON CONFLICT (k) DO NOTHING"
        elif action == 4:
            sql += " ON CONFLICT (k) DO UPDATE SET c = excluded.c, a = COALESCE(excluded.a, a)"
        elif action == 5:
            sql += f" ON CONFLICT (a) DO UPDATE SET b = {self.place(self.value('b'), params)}"
        elif action == 6:
            sql += " ON CONFLICT (a, b) DO UPDATE SET e = 'u', k = excluded.k, id = excluded.id"
        elif action == 7:
            sql += f" ON CONFLICT (c) DO UPDATE SET e = 'v', c = {self.place(self.value('c'), params)}"
        return sql, params

    def update(self):
        r = self.r
        params = []
        roll = r.randrange(6)
        if roll == 0:
            s = "a = b"
        elif roll == 1:
            s = "b = c, c = a"
        elif roll == 2:
            s = f"k = {self.place(self.value('k'), params)}, id = {self.place(self.value('id'), params)}"
        else:
            col = r.choice(COLUMNS)
            s = f"{col} = {self.place(self.value(col), params)}"
        return f"UPDATE t SET {s}{self.where(params, 0.85)}", params

    def many(self):
        """executemany: plain rows take the bulk path outside a transaction;
        a NULL e fails the whole batch."""
        r = self.r
        rows = [[None if c == "e" and r.random() < 0.08 else "m" if c == "e" else self.value(c)
                 for c in COLUMNS] for _ in range(r.randint(1, 3))]
        head = r.choice(["INSERT", "INSERT", "INSERT OR IGNORE", "INSERT OR REPLACE"])
        sql = f"{head} INTO t ({', '.join(COLUMNS)}) VALUES ({', '.join('?' * len(COLUMNS))})"
        if r.random() < 0.15:
            sql += " ON CONFLICT (a) DO NOTHING"
        return sql, rows

    def delete(self):
        params = []
        return f"DELETE FROM t{self.where(params, 0.95)}", params


def outcome(conn, sql, params, many=False):
    try:
        cur = conn.executemany(sql, params) if many else conn.execute(sql, params)
    except Error as e:
        return ("error", type(e).__name__, str(e)), None
    names = [d[0] for d in cur.description] if cur.description else None
    rows = [tuple(r) for r in cur.fetchall()]
    return ("ok", cur.rowcount, cur.lastrowid, names), rows


class Pair:
    def __init__(self, tmp_path, seed):
        self.gen = Gen(seed)
        self.paths = (str(tmp_path / "indexed.db"), str(tmp_path / "plain.db"))
        self.conns = None
        self.log = []
        self.open()
        self.fast.execute(CREATE)
        self.ref.execute(CREATE)
        self.fast.execute("CREATE UNIQUE INDEX t_k ON t (k)")
        for c in ("id", "a", "b", "c", "e"):
            if self.gen.r.random() < 0.75:
                self.fast.execute(f"CREATE INDEX t_{c} ON t ({c})")

    def open(self):
        if self.conns:
            for c in self.conns:
                c.close()
        self.conns = tuple(Connection.open(p) for p in self.paths)
        self.fast, self.ref = self.conns

    def where(self):
        return "\n".join(self.log)

    def both(self, sql, params=(), many=False):
        self.log.append(f"{'many: ' if many else ''}{sql} {params!r}")
        mine, rows = outcome(self.fast, sql, params, many)
        theirs, want = outcome(self.ref, sql, params, many)
        assert mine == theirs, f"outcome {mine} vs {theirs}\n{self.where()}"
        assert self.fast.in_transaction == self.ref.in_transaction
        return rows, want

    def select(self):
        base, order, limit, col, exact, params = self.gen.select()
        got, want = self.both(base + order + limit, params)
        if got is None:
            return
        if exact:
            assert [row_text(r) for r in got] == [row_text(r) for r in want], self.where()
            return
        assert len(got) == len(want), self.where()
        if col is not None:
            at = COLUMNS.index(col)
            for g, w in zip(got, want):
                assert sort_rank(g[at]) == sort_rank(w[at]), f"{col}: {g[at]!r} vs {w[at]!r}\n{self.where()}"
        if not limit:
            assert Counter(map(row_text, got)) == Counter(map(row_text, want)), self.where()
            return
        pool = Counter(row_text(r) for r in self.ref.execute(base + order, params).fetchall())
        for r in got:
            assert pool[row_text(r)] > 0, f"row {r} not in the unlimited answer\n{self.where()}"
            pool[row_text(r)] -= 1

    def tables_agree(self):
        a = [row_text(r) for r in self.fast.execute("SELECT * FROM t").fetchall()]
        b = [row_text(r) for r in self.ref.execute("SELECT * FROM t").fetchall()]
        assert a == b, self.where()

    def step(self):
        roll = self.gen.r.randrange(100)
        if roll < 40:
            self.select()
            return
        if roll < 60:
            self.both(*self.gen.insert())
        elif roll < 65:
            self.both(*self.gen.many(), many=True)
        elif roll < 80:
            self.both(*self.gen.update())
        elif roll < 88:
            self.both(*self.gen.delete())
        elif roll < 96:
            if self.fast.in_transaction:
                self.both(self.gen.r.choice(["COMMIT", "ROLLBACK"]))
            else:
                self.both("BEGIN")
        else:
            if not self.fast.in_transaction:
                self.log.append(".reopen")
                self.open()
            return
        self.tables_agree()

    def close(self):
        for c in self.conns:
            c.close()


@pytest.mark.parametrize("seed", range(SEEDS))
def test_indexed_store_answers_as_the_plain_one(tmp_path, seed):
    p = Pair(tmp_path, seed)
    try:
        for _ in range(150):
            p.step()
        if p.fast.in_transaction:
            p.both("COMMIT")
        p.open()
        for _ in range(30):
            p.select()
    finally:
        p.close()
