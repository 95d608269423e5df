"""Seeded random scripts run on the engine and on Python's sqlite3, statement by
statement, over the shapes where the two are meant to agree: columns holding
their declared kinds, ASCII text, finite floats, ints within 2**53.

Compared after each statement: the rows (in order under ORDER BY, else as
multisets), the Python type of every value, the rowcount of writes, the column
names of SELECTs, whether a transaction is open, and that a statement fails on
both sides or on neither.
Not compared: lastrowid, rowids, error texts, and the rowcount of INSERTs with
a conflict clause (OR REPLACE keeps the row's key here and reports 0; sqlite3
deletes and inserts and reports 1).

The first column, "id", is declared UNIQUE: plain INSERTs give it fresh
values, and the conflict clauses (OR IGNORE, OR REPLACE, ON CONFLICT (id) DO
NOTHING / DO UPDATE) meet ids that exist, existed or are new.

Statement kinds the engine does not run yet are found by a probe and left out
of the scripts until the probe stops answering "not supported yet", so the
scripts grow as the engine does.
"""
import math
import random
import sqlite3

import pytest

import scriptcases
from vorn_mcp_native import engine
from vorn_mcp.errors import Error

Connection = engine.Connection

KINDS = ("INTEGER", "REAL", "TEXT", "BLOB")
# The letters at both ends of A-Z and a-z and their neighbours, which ASCII
# case folding must leave alone: LIKE meets every edge of the fold.
FOLD_EDGES = "aAzZ@[`{"
TEXT_CHARS = "abcAB_%x15zZ@[`{"
LIKE_CHARS = "aAbxzZ@[`{%_%"
BLOB_BYTES = b"\x00\x01a\xff"
CMP_OPS = ("=", "<>", "<", "<=", ">", ">=")


def _runs(path, sql, unsupported="not supported yet"):
    """Whether the engine runs `sql` on a scratch table, i.e. does not answer
    with the `unsupported` text; any other outcome counts as supported, so a
    statement kind that lands broken shows up as a disagreement rather than a
    skip."""
    c = Connection.open(path)
    try:
        c.execute("CREATE TABLE s (a INTEGER, b TEXT)")
        c.execute("INSERT INTO s (a, b) VALUES (1, 'x')")
        try:
            c.execute(sql)
        except Error as e:
            return unsupported not in str(e)
        return True
    finally:
        c.close()


@pytest.fixture(scope="module")
def features(tmp_path_factory):
    d = tmp_path_factory.mktemp("probe")
    probes = {
        "update": "UPDATE s SET a = 2 WHERE b = 'x'",
        "delete": "DELETE FROM s WHERE a = 1",
        "index": "CREATE INDEX s_a ON s (a)",
        "unique_index": "CREATE UNIQUE INDEX s_b ON s (b)",
        "conflict": "INSERT INTO s (a, b) VALUES (1, 'y') ON CONFLICT (a) DO UPDATE SET b = excluded.b",
    }
    found = {name: _runs(str(d / f"{name}.db"), sql) for name, sql in probes.items()}
    found["excluded_inside"] = _runs(
        str(d / "excluded_inside.db"),
        "INSERT INTO s (a, b) VALUES (1, 'y') ON CONFLICT (a) DO UPDATE SET b = COALESCE(excluded.b, 'z')",
        "unexpected keyword EXCLUDED")
    return found


class Step:
    """One statement of a script and what to compare after it."""

    def __init__(self, kind, sql=None, params=None, *, select=False, ordered=False,
                 approx=(), write=False, both=True, counted=True):
        self.kind = kind          # "sql", "many", "commit", "rollback"
        self.sql = sql
        self.params = params
        self.select = select
        self.ordered = ordered
        self.approx = set(approx)  # output columns holding a float SUM
        self.write = write
        self.both = both          # False: engine-only (indexes must not change answers)
        self.counted = counted    # False: rowcount not compared

    def __repr__(self):
        return f"{self.kind} {self.sql!r} {self.params!r}"


class Script:
    def __init__(self, seed, features, length):
        self.rng = random.Random(seed)
        self.f = features
        self.steps = []
        self.tables = {}  # name -> [(column, kind)], first column "id" unique, never NULL
        self.next_id = 0
        self.in_tx = False
        for i in range(self.rng.randint(1, 2)):
            self._create(f"t{i}")
        for _ in range(length):
            self._statement()
        if self.in_tx:
            self.steps.append(Step("sql", "COMMIT"))

    # ---- values
    def value(self, kind, null_p=0.15):
        r = self.rng
        if r.random() < null_p:
            return None
        if kind == "INTEGER":
            return r.choice([r.randint(-3, 5), r.randint(-2**53, 2**53)]) if r.random() < 0.2 \
                else r.randint(-3, 5)
        if kind == "REAL":
            return r.choice([-2.5, 0.5, 1.25, 3.0, 1e-5]) if r.random() < 0.7 \
                else round(r.uniform(-1e6, 1e6), r.randint(0, 6))
        if kind == "TEXT":
            return "".join(r.choice(TEXT_CHARS) for _ in range(r.randint(0, 3)))
        return bytes(r.choice(BLOB_BYTES) for _ in range(r.randint(0, 2)))

    def fresh_id(self, kind):
        self.next_id += 1
        return self.next_id if kind == "INTEGER" else f"r{self.next_id:05d}"

    # ---- statements
    def _create(self, name):
        r = self.rng
        cols = [("id", r.choice(["INTEGER", "TEXT"]))]
        kinds = list(KINDS)
        r.shuffle(kinds)
        for j, k in enumerate(kinds[:r.randint(2, 4)]):
            cols.append((f"c{j}", k))
        self.tables[name] = cols
        body = ", ".join(f"{c} {k}" + (" UNIQUE" if c == "id" else "") for c, k in cols)
        self.steps.append(Step("sql", f"CREATE TABLE {name} ({body})"))
        if self.f["index"] or self.f["unique_index"]:
            # Engine-only: the same script must answer the same with these.
            if self.f["unique_index"]:
                self.steps.append(Step("sql", f"CREATE UNIQUE INDEX {name}_id ON {name} (id)", both=False))
            if self.f["index"]:
                for c, _ in cols[1:]:
                    if r.random() < 0.6:
                        self.steps.append(Step("sql", f"CREATE INDEX {name}_{c} ON {name} ({c})", both=False))

    def _statement(self):
        r = self.rng
        choices = [("insert", 5), ("many", 1), ("select", 6), ("agg", 2), ("group", 2), ("tx", 1)]
        if self.f["update"]:
            choices.append(("update", 2))
        if self.f["delete"]:
            choices.append(("delete", 1))
        if self.f["update"] and self.f["delete"]:
            choices.append(("many_write", 1))
        if self.f["conflict"]:
            choices.append(("upsert", 3))
        kind = r.choices([c for c, _ in choices], [w for _, w in choices])[0]
        table = r.choice(sorted(self.tables))
        getattr(self, "_" + kind)(table)

    def _row(self, table, named):
        cols = self.tables[table]
        use = [cols[0]] + [c for c in cols[1:] if self.rng.random() < 0.8]
        vals = [self.fresh_id(use[0][1])] + [self.value(k) for _, k in use[1:]]
        names = ", ".join(c for c, _ in use)
        if named:
            sql = f"INSERT INTO {table} ({names}) VALUES ({', '.join(':' + c for c, _ in use)})"
            return sql, {c: v for (c, _), v in zip(use, vals)}
        return f"INSERT INTO {table} ({names}) VALUES ({', '.join('?' * len(use))})", vals

    def _insert(self, table):
        sql, params = self._row(table, self.rng.random() < 0.5)
        self.steps.append(Step("sql", sql, params, write=True))

    def _known_id(self, kind):
        """An id that exists or existed, or now and then a fresh one."""
        if not self.next_id or self.rng.random() < 0.25:
            return self.fresh_id(kind)
        n = self.rng.randint(1, self.next_id)
        return n if kind == "INTEGER" else f"r{n:05d}"

    def _upsert(self, table):
        r = self.rng
        cols = self.tables[table]
        use = [cols[0]] + [c for c in cols[1:] if r.random() < 0.8]
        params = [self._known_id(use[0][1])] + [self.value(k) for _, k in use[1:]]
        names = ", ".join(c for c, _ in use)
        sql = f"INSERT{{}} INTO {table} ({names}) VALUES ({', '.join('?' * len(use))})"
        action = r.randrange(4)
        if action == 0:
            sql = sql.format(" OR IGNORE")
        elif action == 1:
            sql = sql.format(" OR REPLACE")
        elif action == 2 or len(cols) == 1:
            sql = sql.format("") + " ON CONFLICT (id) DO NOTHING"
        else:
            sets = []
            for c, k in r.sample(cols[1:], r.randint(1, len(cols) - 1)):
                roll = r.random()
                if roll < 0.4:
                    sets.append(f"{c} = excluded.{c}")
                elif roll < 0.7 or not self.f["excluded_inside"]:
                    sets.append(f"{c} = ?")
                    params.append(self.value(k))
                else:
                    fill = self._literal_or_param(k, self.value(k, 0), params)
                    sets.append(f"{c} = COALESCE(excluded.{c}, {fill})")
            sql = sql.format("") + " ON CONFLICT (id) DO UPDATE SET " + ", ".join(sets)
        self.steps.append(Step("sql", sql, params, write=True, counted=False))

    def _many(self, table):
        cols = self.tables[table]
        sql = f"INSERT INTO {table} ({', '.join(c for c, _ in cols)}) VALUES ({', '.join('?' * len(cols))})"
        rows = [[self.fresh_id(cols[0][1])] + [self.value(k) for _, k in cols[1:]]
                for _ in range(self.rng.randint(1, 4))]  # an empty batch differs: see below
        self.steps.append(Step("many", sql, rows, write=True))

    def _tx(self, table):
        r = self.rng
        if r.random() < 0.05:  # out of place: must fail on both
            self.steps.append(Step("sql", "COMMIT" if not self.in_tx else "BEGIN"))
            return
        if not self.in_tx:
            self.steps.append(Step("sql", "BEGIN"))
            self.in_tx = True
            return
        self.in_tx = False
        end = r.choice(["COMMIT", "ROLLBACK", "commit", "rollback"])
        if end.isupper():
            self.steps.append(Step("sql", end))
        else:
            self.steps.append(Step(end))

    # ---- WHERE
    def _literal_or_param(self, kind, value, params):
        # The dialect has no unary minus: a negative int goes in as a parameter.
        if value is not None and (kind == "TEXT" or kind == "INTEGER" and value >= 0) and self.rng.random() < 0.5:
            return str(value) if kind == "INTEGER" else "'" + value + "'"
        params.append(value)
        return "?"

    def _atom(self, table, params):
        r = self.rng
        col, kind = r.choice(self.tables[table])
        roll = r.random()
        if roll < 0.45:
            v = self.value(kind, 0)
            if col == "id" and self.next_id and r.random() < 0.6:  # ids that exist (or did)
                v = r.randint(1, self.next_id) if kind == "INTEGER" else f"r{r.randint(1, self.next_id):05d}"
            return f"{col} {r.choice(CMP_OPS)} {self._literal_or_param(kind, v, params)}"
        if roll < 0.5:
            return f"{col} IS {r.choice(['', 'NOT '])}NULL"
        if roll < 0.55:
            fill = self._literal_or_param(kind, self.value(kind, 0), params)
            return f"COALESCE({col}, {fill}) {r.choice(CMP_OPS)} {self._literal_or_param(kind, self.value(kind, 0), params)}"
        if roll < 0.6:
            # A TEXT column against a number literal compares it as text on both sides.
            text_cols = [c for c, k in self.tables[table] if k == "TEXT"]
            if text_cols:
                return f"{r.choice(text_cols)} {r.choice(CMP_OPS)} {r.randint(0, 20)}"
            return f"{col} IS NULL"
        if roll < 0.8:
            items = [self._literal_or_param(kind, self.value(kind, 0), params) for _ in range(r.randint(1, 3))]
            if r.random() < 0.25:
                items.append("NULL")
            return f"{col} {r.choice(['', 'NOT '])}IN ({', '.join(items)})"
        text_cols = [c for c, k in self.tables[table] if k == "TEXT"]
        if text_cols:
            if r.random() < 0.5:  # any row holding the character in either case
                pat = "%" + r.choice(FOLD_EDGES) + "%"
            else:
                pat = "".join(r.choice(LIKE_CHARS) for _ in range(r.randint(0, 3)))
            return f"{r.choice(text_cols)} {r.choice(['', 'NOT '])}LIKE '{pat}'"
        return f"{col} IS NOT NULL"

    def _cond(self, table, params, depth=0):
        r = self.rng
        roll = r.random()
        if depth < 2 and roll < 0.25:
            op = r.choice(["AND", "OR"])
            return f"({self._cond(table, params, depth + 1)} {op} {self._cond(table, params, depth + 1)})"
        if depth < 2 and roll < 0.32:
            return f"NOT ({self._cond(table, params, depth + 1)})"
        return self._atom(table, params)

    def _where(self, table, params, p=0.7):
        return " WHERE " + self._cond(table, params) if self.rng.random() < p else ""

    # ---- SELECT
    def _select(self, table):
        r = self.rng
        cols = self.tables[table]
        params = []
        if r.random() < 0.3:
            what = "*"
        else:
            what = ", ".join(c for c, _ in r.sample(cols, r.randint(1, len(cols))))
        sql = f"SELECT {what} FROM {table}" + self._where(table, params)
        ordered = r.random() < 0.6
        if ordered:
            keys = []
            if r.random() < 0.6:
                keys.append(r.choice(cols[1:])[0] + r.choice(["", " ASC", " DESC"]))
            keys.append("id" + r.choice(["", " ASC", " DESC"]))  # unique: the order is total
            sql += " ORDER BY " + ", ".join(keys)
            if r.random() < 0.5:
                sql += f" LIMIT {r.randint(0, 6)}"
                if r.random() < 0.5:
                    sql += f" OFFSET {r.randint(0, 4)}"
        self.steps.append(Step("sql", sql, params, select=True, ordered=ordered))

    def _agg(self, table):
        # One aggregate per SELECT, as the dialect has it; AS names only on COUNT(*).
        r = self.rng
        cols = self.tables[table]
        numeric = [c for c, k in cols if k in ("INTEGER", "REAL")]
        roll = r.random()
        approx = ()
        if roll < 0.3 or (roll < 0.5 and not numeric):
            what = "COUNT(*)" + r.choice(["", " AS n"])
        elif roll < 0.5:
            col = r.choice(numeric)
            approx = (0,) if dict(cols)[col] == "REAL" else ()
            what = f"SUM({col})"
        else:
            what = f"{r.choice(['MIN', 'MAX'])}({r.choice(cols)[0]})"
        params = []
        sql = f"SELECT {what} FROM {table}" + self._where(table, params)
        self.steps.append(Step("sql", sql, params, select=True, approx=approx))

    def _group(self, table):
        r = self.rng
        col = r.choice(self.tables[table][1:])[0]
        params = []
        sql = f"SELECT {col}, COUNT(*){r.choice(['', ' AS n'])} FROM {table}" + self._where(table, params, 0.4)
        sql += f" GROUP BY {col}"
        if r.random() < 0.5:
            sql += f" HAVING COUNT(*) {r.choice(CMP_OPS)} {r.randint(0, 3)}"
        self.steps.append(Step("sql", sql, params, select=True))

    # ---- UPDATE, DELETE
    def _update(self, table):
        col, kind = self.rng.choice(self.tables[table][1:])  # id stays unique
        # Another column of the same kind (or an INTEGER into REAL), whose
        # value is read from each row as it was before the UPDATE.
        sources = [c for c, k in self.tables[table][1:] if c != col and (k == kind or (k, kind) == ("INTEGER", "REAL"))]
        if sources and self.rng.random() < 0.4:
            params = []
            sql = f"UPDATE {table} SET {col} = {self.rng.choice(sources)}"
        else:
            params = [self.value(kind)]
            sql = f"UPDATE {table} SET {col} = ?"
        sql += self._where(table, params, 0.8)
        self.steps.append(Step("sql", sql, params, write=True))

    def _many_write(self, table):
        # Each statement matches every row holding a value of a column; the
        # small value sets make that a few rows, now and then none.
        r = self.rng
        key, key_kind = r.choice(self.tables[table][1:])
        keys = [self.value(key_kind, 0) for _ in range(r.randint(1, 3))]
        if r.random() < 0.5:
            col, kind = r.choice(self.tables[table][1:])
            sql = f"UPDATE {table} SET {col} = ? WHERE {key} = ?"
            params = [[self.value(kind), k] for k in keys]
        else:
            sql = f"DELETE FROM {table} WHERE {key} = ?"
            params = [[k] for k in keys]
        self.steps.append(Step("many", sql, params, write=True))

    def _delete(self, table):
        params = []
        sql = f"DELETE FROM {table}" + self._where(table, params, 0.9)
        self.steps.append(Step("sql", sql, params, write=True))


def _outcome(conn, step, errors):
    """(failed, names, rows, rowcount, in_transaction) of one step on one side."""
    return _result(conn, step, errors) + (conn.in_transaction,)


def _result(conn, step, errors):
    try:
        if step.kind == "commit":
            conn.commit()
            return (False, None, None, None)
        if step.kind == "rollback":
            conn.rollback()
            return (False, None, None, None)
        if step.kind == "many":
            cur = conn.executemany(step.sql, step.params)
        else:
            cur = conn.execute(step.sql, step.params if step.params is not None else ())
        rows = [tuple(r) for r in cur.fetchall()] if step.select else None
        names = [d[0] for d in cur.description] if step.select else None
        return (False, names, rows, cur.rowcount if step.write else None)
    except errors as e:
        return (True, type(e).__name__, str(e), None)


def _sort_key(row):
    return tuple((v is not None, type(v).__name__, v if v is not None else 0) for v in row)


def _same_value(a, b, approx):
    if type(a) is not type(b):
        return False
    if approx and isinstance(a, float):
        return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)
    return a == b


def _compare(step, mine, ref, where):
    assert mine[0] == ref[0], f"{where}: fails on one side only: engine {mine}, sqlite3 {ref}"
    assert mine[4] == ref[4], f"{where}: in_transaction engine {mine[4]} sqlite3 {ref[4]}"
    if ref[0]:
        return
    assert mine[1] == ref[1], f"{where}: column names"
    if step.counted:
        assert mine[3] == ref[3], f"{where}: rowcount engine {mine[3]} sqlite3 {ref[3]}"
    if not step.select:
        return
    got, want = mine[2], ref[2]
    if not step.ordered:
        got, want = sorted(got, key=_sort_key), sorted(want, key=_sort_key)
    ok = len(got) == len(want) and all(
        len(g) == len(w) and all(_same_value(a, b, i in step.approx) for i, (a, b) in enumerate(zip(g, w)))
        for g, w in zip(got, want))
    assert ok, f"{where}: rows\n engine  {got}\n sqlite3 {want}"


def _run(script, path, reference=None, with_engine_only=False):
    """Runs the script on the engine, comparing with `reference` outcomes;
    returns sqlite3's outcomes when `reference` is None."""
    if reference is None:
        ref_conn = sqlite3.connect(":memory:", isolation_level=None)
        reference = [_outcome(ref_conn, s, sqlite3.Error) for s in script.steps if s.both]
        ref_conn.close()
    conn = Connection.open(path)
    try:
        k = 0
        for n, step in enumerate(script.steps):
            if not step.both:
                if with_engine_only:
                    conn.execute(step.sql)
                continue
            _compare(step, _outcome(conn, step, Error), reference[k], f"step {n} {step!r}")
            k += 1
    finally:
        conn.close()
    return reference


@pytest.mark.parametrize("seed", range(12))
def test_random_scripts_agree_with_sqlite3(tmp_path, features, seed):
    script = Script(seed, features, 60)
    reference = _run(script, str(tmp_path / "plain.db"))
    if any(not s.both for s in script.steps):
        # The same answers with indexes on the columns it filters and orders by.
        _run(script, str(tmp_path / "indexed.db"), reference, with_engine_only=True)


def test_like_agrees_with_sqlite3_on_every_printable_ascii_character(tmp_path):
    # Every character as text and as pattern, alone and inside wildcards: the
    # random scripts meet the edges of case folding only now and then.
    chars = [chr(i) for i in range(32, 127)]
    values = chars + [a + b for a in "aAzZ" for b in "@[`{zZ"]
    ref = sqlite3.connect(":memory:")
    c = Connection.open(str(tmp_path / "like.db"))
    try:
        for conn in (ref, c):
            conn.execute("CREATE TABLE t (a TEXT)")
            conn.executemany("INSERT INTO t (a) VALUES (?)", [[v] for v in values])
        for ch in chars:
            for pat in (ch, "%" + ch + "%", "_" + ch):
                want = sorted(r[0] for r in ref.execute("SELECT a FROM t WHERE a LIKE ?", [pat]))
                got = sorted(r[0] for r in c.execute("SELECT a FROM t WHERE a LIKE ?", [pat]).fetchall())
                assert got == want, f"LIKE {pat!r}"
    finally:
        c.close()
        ref.close()


def test_known_differences_follow_the_engine(tmp_path):
    """Where the engine answers otherwise than sqlite3 on purpose; the scripts
    above stay clear of these."""
    c = Connection.open(str(tmp_path / "db"))
    try:
        c.execute("CREATE TABLE t (a INTEGER, b TEXT)")
        # An empty executemany batch reports no rowcount (sqlite3: 0).
        assert c.executemany("INSERT INTO t (a, b) VALUES (?, ?)", []).rowcount == -1
        c.executemany("INSERT INTO t (a, b) VALUES (?, ?)", [(5, "x"), (6, "y")])
        # Numbers carry no sign of their own in the dialect.
        with pytest.raises(Error):
            c.execute("SELECT a FROM t WHERE a > -1")
        # COUNT(*) with LIMIT 0 still gives its row (sqlite3: none).
        assert [tuple(r) for r in c.execute("SELECT COUNT(*) FROM t LIMIT 0").fetchall()] == [(2,)]
    finally:
        c.close()


def _statement(conn, sql, params, errors):
    """(failed, names, rows, rowcount, in_transaction) of one statement; rows
    carry each value's type, and are sorted unless the statement orders them."""
    try:
        cur = conn.execute(sql, params)
        rows = [tuple(r) for r in cur.fetchall()] if cur.description else None
        names = [d[0] for d in cur.description] if cur.description else None
    except errors:
        return (True, conn.in_transaction)
    if rows is not None and "ORDER BY" not in sql.upper():
        rows.sort(key=_sort_key)
    typed = None if rows is None else [tuple((type(v).__name__, v) for v in r) for r in rows]
    return (False, names, typed, cur.rowcount if rows is None else None, conn.in_transaction)


@pytest.mark.parametrize("case", [c for c in scriptcases.cases() if "@sqlite3" in c.options],
                         ids=lambda c: f"{c.file}: {c.name}")
def test_script_cases_marked_for_sqlite3_agree_with_it(tmp_path, case):
    """The engine's script cases marked @sqlite3 (dorraengine/tests/scripts/),
    statement by statement on sqlite3: both fail or neither, with the same
    column names, rows and types (in order under ORDER BY), write rowcounts
    and transaction state."""
    steps = scriptcases.statements(case)
    assert steps, "a case marked @sqlite3 holds statements and parameters only"
    ref = sqlite3.connect(":memory:", isolation_level=None)
    conn = Connection.open(str(tmp_path / "records.db"))
    try:
        for n, (sql, params) in enumerate(steps):
            mine, want = _statement(conn, sql, params, Error), _statement(ref, sql, params, sqlite3.Error)
            assert mine == want, f"statement {n} {sql!r}: engine {mine}, sqlite3 {want}"
    finally:
        conn.close()
        ref.close()
