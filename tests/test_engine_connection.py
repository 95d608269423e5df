"""The engine's Python classes: opening, statements, results, rows, errors, lifecycle."""
import datetime
import decimal
import gc
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from vorn_mcp_native import engine
from vorn_mcp.errors import DatabaseError, OperationalError, ProgrammingError

Connection = engine.Connection
HOST = os.path.join(os.path.dirname(__file__), "host")


def rows(cur):
    return [tuple(r) for r in cur.fetchall()]


def test_round_trip_and_cursor_shapes(conn):
    c = conn.execute("CREATE TABLE t (a INTEGER, b TEXT, c REAL, d BLOB)")
    assert c.description == () and c.rowcount == -1 and c.lastrowid is None
    c = conn.execute("INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)", (1, "x", 1.5, b"\x00\x01"))
    assert c.rowcount == 1 and c.description == ()
    conn.execute("INSERT INTO t (a, b, c, d) VALUES (:a, :b, :c, :d)", {"a": 2, "b": None, "c": 2.0, "d": None})
    c = conn.execute("SELECT a, b, c, d FROM t ORDER BY a")
    assert c.description == tuple((n, None, None, None, None, None, None) for n in "abcd")
    assert c.rowcount == -1
    got = rows(c)
    assert got == [(1, "x", 1.5, b"\x00\x01"), (2, None, 2.0, None)]
    assert [type(v) for v in got[0]] == [int, str, float, bytes]


@pytest.mark.parametrize("value, stored", [
    (True, 1), (False, 0), (1.0, 1.0), (2**63, float(2**63)), (-2**63, -2**63),
    (decimal.Decimal("1.5"), 1.5), ("é", "é"), (b"ab", b"ab"), (None, None),
    (datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02 03:04:05"),
    (datetime.date(2024, 1, 2), "2024-01-02"),
])
def test_bind_values(conn, value, stored):
    conn.execute("CREATE TABLE t (v BLOB)")
    conn.execute("INSERT INTO t (v) VALUES (?)", [value])
    got = conn.execute("SELECT v FROM t").fetchone()[0]
    assert got == stored and type(got) is type(stored)


def test_texts_come_back_whole_at_every_length_and_with_any_character_anywhere(conn):
    # Long texts that are all ASCII are made by a path of their own, which
    # goes 64 bytes at a time and gives up at the first block that is not.
    cases = []
    for n in (0, 1, 63, 64, 65, 127, 128, 129, 200, 20_000):
        base = "".join(chr(32 + (i * 7) % 95) for i in range(n))
        cases.append(base)
        if n:
            cases.append(base[:-1] + "\x7f")
            cases.append(base[:-1] + "\x00")
            for at in {0, n // 2, max(0, n - 65), n - 1}:
                cases.append(base[:at] + "é" + base[at + 1:])
                cases.append(base[:at] + "\U0001f600" + base[at + 1:])
    conn.execute("CREATE TABLE t (i INTEGER, v TEXT)")
    conn.executemany("INSERT INTO t (i, v) VALUES (?, ?)", list(enumerate(cases)))
    got = conn.execute("SELECT i, v FROM t ORDER BY i").fetchall()
    assert [r[1] for r in got] == cases
    assert [r[1].isascii() for r in got] == [c.isascii() for c in cases]
    for i, text in enumerate(cases):
        assert conn.execute("SELECT v FROM t WHERE i = ?", (i,)).fetchone()["v"] == text


@pytest.mark.parametrize("value, name", [
    (10**400, "int"), (bytearray(b"a"), "bytearray"), ([1], "list"), (datetime.time(1, 2), "time"),
])
def test_unsupported_bind_values(conn, value, name):
    conn.execute("CREATE TABLE t (v BLOB)")
    with pytest.raises(RuntimeError) as e:
        conn.execute("INSERT INTO t (v) VALUES (?)", [value])
    assert str(e.value) == "unsupported bind parameter type: " + name
    assert conn.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 0


def test_params_shapes(conn):
    conn.execute("CREATE TABLE t (a, b)")
    conn.execute("INSERT INTO t (a, b) VALUES (?, ?)", "ab")  # a str binds one text per character
    assert rows(conn.execute("SELECT a, b FROM t")) == [("a", "b")]
    assert conn.execute("SELECT COUNT(*) FROM t", None).fetchone()[0] == 1
    with pytest.raises(TypeError):
        conn.execute("INSERT INTO t (a, b) VALUES (:a, :b)", {1: 2, "b": 3})
    with pytest.raises(TypeError):
        conn.execute("SELECT a FROM t", 5)


def test_errors_in_bind_conversions_propagate_when_not_about_the_value(conn):
    conn.execute("CREATE TABLE t (v BLOB)")

    class Interrupting:
        def __index__(self):
            raise KeyboardInterrupt

    class NoMemory:
        def __float__(self):
            raise MemoryError

    with pytest.raises(KeyboardInterrupt):
        conn.execute("INSERT INTO t (v) VALUES (?)", [Interrupting()])
    with pytest.raises(MemoryError):
        conn.execute("INSERT INTO t (v) VALUES (?)", [NoMemory()])
    assert conn.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 0


def test_dict_changed_while_binding_is_a_runtime_error(conn):
    conn.execute("CREATE TABLE t (a, b)")
    params = {}

    class Grows:
        def __index__(self):
            params["z"] = 1
            return 1

    params.update(a=Grows(), b=2)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        conn.execute("INSERT INTO t (a, b) VALUES (:a, :b)", params)


@pytest.mark.parametrize("through", ["connection", "cursor"])
def test_statement_text_made_for_the_call_outlives_binding_code(conn, through):
    # The text is read where the str keeps it: one made for this call alone
    # (not interned, not ASCII, a subclass) must hold while parameter code
    # runs, allocates and collects, and while the statement runs.
    import gc

    class Sql(str):
        pass

    conn.execute("CREATE TABLE t (a INTEGER, b TEXT)")
    run = conn.execute if through == "connection" else conn.cursor().execute

    class Churning:
        def __index__(self):
            junk = [str(i) * 50 for i in range(2000)]
            del junk
            gc.collect()
            return 7

    for make in (lambda: "".join(["INSERT INTO t (a, b) VALUES (?, ", "'é')"]),
                 lambda: Sql("INSERT INTO t (a, b) VALUES (?, 'ü')")):
        for _ in range(3):
            run(make(), [Churning()])
    rows = conn.execute("SELECT a, b FROM t").fetchall()
    assert [tuple(r) for r in rows] == [(7, "é")] * 3 + [(7, "ü")] * 3


def test_executemany_binds_every_row_first(conn):
    conn.execute("CREATE TABLE t (a INTEGER)")
    with pytest.raises(RuntimeError):
        conn.executemany("INSERT INTO t (a) VALUES (?)", [[1], [2], [[3]]])
    assert conn.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 0
    c = conn.executemany("INSERT INTO t (a) VALUES (?)", [[1], [2], [3]])
    assert c.rowcount == 3
    assert conn.executemany("INSERT INTO t (a) VALUES (?)", []).rowcount == -1


@pytest.mark.parametrize("in_tx", [False, True])
def test_executemany_rowcount_adds_every_statements_rows(conn, in_tx):
    # Groups of 3, 2 and 1 rows and an absent one: each statement's own count
    # is added, a statement that changes nothing adds nothing.
    conn.execute("CREATE TABLE t (g INTEGER, v INTEGER)")
    conn.executemany("INSERT INTO t (g, v) VALUES (?, ?)", [[1, 0], [1, 0], [1, 0], [2, 0], [2, 0], [3, 0]])
    if in_tx:
        conn.execute("BEGIN")
    assert conn.executemany("UPDATE t SET v = ? WHERE g = ?", [[7, 1], [8, 2], [9, 4]]).rowcount == 5
    assert conn.executemany("UPDATE t SET v = ? WHERE g >= ?", [[5, 2], [6, 3]]).rowcount == 4
    assert conn.executemany("DELETE FROM t WHERE g = ?", [[2], [9], [1]]).rowcount == 5
    if in_tx:
        conn.execute("COMMIT")
    assert rows(conn.execute("SELECT g, v FROM t")) == [(3, 6)]


def test_fetch_positions(conn):
    conn.execute("CREATE TABLE t (a INTEGER)")
    conn.executemany("INSERT INTO t (a) VALUES (?)", [[i] for i in range(1, 6)])
    c = conn.execute("SELECT a FROM t ORDER BY a")
    assert c.fetchone()[0] == 1
    assert [r[0] for r in c.fetchmany(2)] == [2, 3]
    assert [r[0] for r in c.fetchall()] == [4, 5]
    assert c.fetchall() == [] and c.fetchone() is None
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(c)
    c = conn.execute("SELECT a FROM t ORDER BY a")
    assert c.fetchmany(0) == []
    c.fetchone()
    assert [r[0] for r in c.fetchmany(2**64 - 1)] == [2, 3, 4, 5]
    with pytest.raises(OverflowError):
        c.fetchmany(-1)
    with pytest.raises(TypeError, match="size"):
        c.fetchmany(1.0)
    with pytest.raises(TypeError):
        c.fetchmany()
    c = conn.execute("SELECT a FROM t ORDER BY a")
    c.fetchone()
    assert [r[0] for r in c] == [2, 3, 4, 5]


LONG_ROWS = [(i, "s%d" % i * (i % 90), bytes([i % 256]) * (i % 40), i / 3, None) for i in range(3000)]


@pytest.mark.parametrize("sql", ["SELECT * FROM t", "SELECT * FROM t ORDER BY i"])
def test_fetches_mixed_over_a_long_result_give_each_row_once(conn, sql):
    # About 600 KB of rows: a result held in blocks spans several, read
    # partly by each kind of fetch in turn, by position and by name.
    conn.execute("CREATE TABLE t (i INTEGER, s TEXT, b BLOB, f REAL, z)")
    conn.executemany("INSERT INTO t (i, s, b, f, z) VALUES (?, ?, ?, ?, ?)", LONG_ROWS)
    c = conn.execute(sql)
    got = [c.fetchone()] + c.fetchmany(1000) + [next(c)] + c.fetchmany(1)
    got += [r for _, r in zip(range(700), c)] + c.fetchmany(3) + c.fetchall()
    assert [tuple(r) for r in got] == LONG_ROWS
    assert [(r["i"], r["s"], r[-3], r[3], r["z"]) for r in got] == [(i, s, b, f, z) for i, s, b, f, z in LONG_ROWS]
    assert (c.fetchone(), c.fetchall(), c.fetchmany(5)) == (None, [], [])
    # Read partly, then run again or closed: a new result, or the rest.
    c = conn.execute(sql)
    assert len(c.fetchmany(1500)) == 1500
    assert [tuple(r) for r in c.execute(sql + " LIMIT 2")] == LONG_ROWS[:2]
    c = conn.execute(sql)
    first = c.fetchmany(2999)
    c.close()
    assert [tuple(r) for r in first + c.fetchall()] == LONG_ROWS
    # Rows stay whole once their cursor and connection are gone.
    del c
    assert [tuple(r) for r in first[-2:]] == LONG_ROWS[-3:-1]


def test_cursor_from_connection_and_failed_execute_keeps_state(conn):
    c = conn.cursor()
    assert (c.fetchone(), c.fetchall(), c.fetchmany(5), c.description, c.rowcount, c.lastrowid) == \
        (None, [], [], (), -1, None)
    conn.execute("CREATE TABLE t (a INTEGER)")
    conn.executemany("INSERT INTO t (a) VALUES (?)", [[1], [2]])
    assert c.execute("SELECT a FROM t ORDER BY a") is c
    assert c.fetchone()[0] == 1
    with pytest.raises(OperationalError):
        c.execute("SELECT a FROM missing")
    assert c.description[0][0] == "a" and c.fetchone()[0] == 2




def test_row_by_position_and_name(conn):
    conn.execute("CREATE TABLE t (id INTEGER, name TEXT, x)")
    conn.execute("INSERT INTO t (id, name, x) VALUES (10, 'n', NULL)")
    r = conn.execute("SELECT id, name, x FROM t").fetchone()
    assert (r[0], r[-1], r[-3], r[True], r[False]) == (10, None, 10, "n", 10)
    assert len(r) == 3 and list(r) == [10, "n", None] and r.keys() == ["id", "name", "x"]
    assert r["name"] == "n" and dict(zip(r.keys(), r)) == {"id": 10, "name": "n", "x": None}
    for bad in (3, -4):
        with pytest.raises(IndexError, match="row index out of range"):
            r[bad]
    for bad in ("Name", " name"):
        with pytest.raises(KeyError) as e:
            r[bad]
        assert e.value.args == (bad,)
    for bad in (1.0, b"id", slice(0, 1), None, 2**63, -2**63 - 1):
        with pytest.raises(TypeError, match="row index must be an int or a column name"):
            r[bad]
    dup = conn.execute("SELECT id, id FROM t").fetchone()
    assert dup.keys() == ["id", "id"]


ERROR_CASES = [
    ("SELECT * FROM missing", OperationalError, "catalog: unknown table missing"),
    ("SELECT a FROM t WHERE a = ?", ProgrammingError, None),
    ("COMMIT", OperationalError, "cannot commit - no transaction is active"),
    ("NOT SQL AT ALL", OperationalError, None),
]


@pytest.mark.parametrize("sql, cls, message", ERROR_CASES)
def test_engine_errors_map_to_host_classes(conn, sql, cls, message):
    conn.execute("CREATE TABLE t (a INTEGER)")
    with pytest.raises(cls) as e:
        conn.execute(sql)
    assert type(e.value) is cls
    if message is not None:
        assert str(e.value) == message


def test_closed_connection(path):
    c = Connection.open(path)
    c.close()
    assert c.is_closed is True and c.in_transaction is False and c.close() is None
    assert c.__enter__() is c
    for call in (lambda: c.execute("SELECT 1"), c.cursor, c.share, c.raw_conn, c.commit, c.rollback,
                 lambda: c.executemany("SELECT 1", []), lambda: c.__exit__(None, None, None)):
        with pytest.raises(ProgrammingError) as e:
            call()
        assert str(e.value) == "Cannot operate on a closed database."
    with pytest.raises(TypeError, match="argument 'sql'"):
        c.execute(5)


def test_open_arguments(path):
    for dim in (384, -5):
        Connection.open(path, dim).close()
    Connection.open(path, embed_dim=7).close()
    with pytest.raises(TypeError, match="argument 'embed_dim'"):
        Connection.open(path, 1.5)
    with pytest.raises(TypeError, match="argument 'path'"):
        Connection.open(path.encode())
    with pytest.raises(TypeError):
        Connection()
    with pytest.raises(TypeError, match="argument 'read_only'"):
        Connection.open(path).raw_conn(1)


def test_lock_and_holders(path):
    a = Connection.open(path)
    with pytest.raises(OperationalError, match="store is locked: "):
        Connection.open(path)
    b = a.share()
    cur = a.cursor()
    a.close()
    b.execute("CREATE TABLE t (x INTEGER)")
    b.close()
    cur.execute("INSERT INTO t (x) VALUES (1)")  # the cursor still holds the connection
    with pytest.raises(OperationalError, match="store is locked: "):
        Connection.open(path)
    cur.close()
    assert rows(cur) == []
    with pytest.raises(ProgrammingError, match="Cannot operate on a closed cursor."):
        cur.execute("SELECT x FROM t", object())
    c = Connection.open(path)
    assert c.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 1
    c.close()


def test_last_holder_garbage_closes_the_store(path):
    c = Connection.open(path)
    cur = c.execute("CREATE TABLE t (x INTEGER)")
    del c
    del cur
    gc.collect()
    Connection.open(path).close()


def test_transactions_close_and_context_manager(path):
    c = Connection.open(path)
    c.execute("CREATE TABLE t (x INTEGER)")
    c.execute("BEGIN")
    assert c.in_transaction
    c.execute("INSERT INTO t (x) VALUES (1)")
    c.close()
    c = Connection.open(path)
    assert c.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 0
    with c:
        c.execute("BEGIN")
        c.execute("INSERT INTO t (x) VALUES (1)")
    assert not c.in_transaction
    with pytest.raises(ZeroDivisionError):
        with c:
            c.execute("BEGIN")
            c.execute("INSERT INTO t (x) VALUES (2)")
            1 / 0
    assert rows(c.execute("SELECT x FROM t")) == [(1,)]
    assert c.__exit__(None, None, None) is False
    with pytest.raises(TypeError):
        c.__exit__(None, None)
    c.commit()
    c.rollback()
    c.close()


def test_row_factory_attribute(conn):
    assert conn.row_factory is None
    f = lambda *a: a  # noqa: E731
    conn.row_factory = f
    assert conn.row_factory is f
    conn.execute("CREATE TABLE t (a INTEGER)")
    conn.execute("INSERT INTO t (a) VALUES (1)")
    assert type(conn.execute("SELECT a FROM t").fetchone()) is engine.Row
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del conn.row_factory
    assert conn.share().row_factory is None


def test_read_only_connection(path):
    w = Connection.open(path)
    w.execute("CREATE TABLE t (a INTEGER)")
    w.execute("INSERT INTO t (a) VALUES (1)")
    r = Connection.open_read_only(path)
    assert r.execute("SELECT a FROM t").fetchone()[0] == 1
    with pytest.raises(OperationalError, match="attempt to write a readonly database"):
        r.execute("INSERT INTO t (a) VALUES (2)")
    with pytest.raises(DatabaseError) as e:
        r.close()
    assert type(e.value) is DatabaseError and r.is_closed
    w.close()


def test_refcounts_of_bound_objects_unchanged(conn):
    conn.execute("CREATE TABLE t (a INTEGER)")
    text = "some text value"
    before = sys.getrefcount(text)
    for _ in range(50):
        conn.execute("INSERT INTO t (a) VALUES (?)", [text])
        with pytest.raises(RuntimeError):
            conn.execute("INSERT INTO t (a) VALUES (?)", [text, []])
    assert sys.getrefcount(text) == before


def test_row_iteration_hands_each_value_out_once(conn):
    # Values no cache of the interpreter shares, so a reference kept by the
    # row or its iterator shows in the count.
    conn.execute("CREATE TABLE t (i INTEGER, f REAL, s TEXT, b BLOB, z)")
    stored = (2**40 + 7, 2.5e300, "text long enough to be its own object", b"\x00\xffblob", None)
    conn.execute("INSERT INTO t (i, f, s, b, z) VALUES (?, ?, ?, ?, ?)", stored)
    for sql in ("SELECT i, f, s, b, z FROM t", "SELECT i, f, s, b, z FROM t ORDER BY i"):
        r = conn.execute(sql).fetchone()
        reads = []
        for read in (tuple, list, lambda row: [v for v in row], lambda row: list(iter(row))):
            got = read(r)
            assert tuple(got) == stored and [type(v) for v in got] == [type(v) for v in stored]
            assert tuple(got) == tuple(r[k] for k in range(len(r)))
            reads.append(got)
        it = iter(r)
        assert [next(it), next(it)] == list(stored[:2])
        del it
        assert tuple(r) == stored
        # A row may keep its values; once it is gone, only the containers
        # read from it hold them.
        del r
        for got in reads:
            for k in range(4):
                # The container, `v` and the call's argument.
                v = got[k]
                assert sys.getrefcount(v) == 3 + sum(g[k] is v for g in reads if g is not got), (sql, v)


def run_python(code):
    env = dict(os.environ)
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p and p != HOST]
    env["PYTHONPATH"] = os.pathsep.join([HOST] + paths)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=60)


def test_error_mapping_without_the_host_module(tmp_path):
    r = run_python(f"""
        import sys
        from vorn_mcp_native import engine
        c = engine.Connection.open({str(tmp_path / 'db')!r})
        import vorn_mcp.errors as errors
        errors.DatabaseError = 5  # not callable
        sys.modules['vorn_mcp.errors'] = None  # unimportable
        try:
            c.execute('SELECT * FROM missing')
        except RuntimeError as e:
            print(type(e).__name__, e)
    """)
    assert r.stdout.strip() == "RuntimeError catalog: unknown table missing", r.stderr


def test_threads_share_one_connection(conn):
    conn.execute("CREATE TABLE t (a INTEGER)")
    errors = []

    def work(k):
        try:
            for i in range(50):
                conn.execute("INSERT INTO t (a) VALUES (?)", [k * 1000 + i])
                conn.execute("SELECT COUNT(*) FROM t").fetchone()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    ts = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(60)
    assert not errors
    assert conn.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 200


@pytest.mark.test_hooks
def test_commit_failure_mapping_does_not_deadlock(tmp_path):
    # The host class's constructor hands the interpreter to another thread
    # that reads in_transaction (which waits for the connection mutex): the
    # error must be built only after the mutex is released.
    r = run_python(f"""
        import os, threading, time
        import vorn_mcp.errors as errors
        from vorn_mcp_native import engine
        class Slow(errors.OperationalError):
            def __init__(self, m):
                time.sleep(0.05)
                super().__init__(m)
        c = engine.Connection.open({str(tmp_path / 'db')!r})
        c.execute('CREATE TABLE t (a INTEGER)')
        errors.OperationalError = Slow
        stop = False
        def reader():
            while not stop:
                c.in_transaction
        t = threading.Thread(target=reader); t.start()
        for _ in range(3):
            c.execute('BEGIN')
            c.execute('INSERT INTO t (a) VALUES (1)')
            os.environ['DORRA_FAIL_POINT'] = 'commit.after_first_page'
            try:
                c.commit()
            except Slow as e:
                assert str(e).startswith('storage io error: '), e
            del os.environ['DORRA_FAIL_POINT']
            c.rollback()
        stop = True; t.join()
        print('done', c.execute('SELECT COUNT(*) FROM t').fetchone()[0])
    """)
    assert r.stdout.strip() == "done 0", r.stderr


def test_counters_readiness_and_label_mark(path):
    c = Connection.open(path)
    c.execute("CREATE TABLE t (vec_label INTEGER PRIMARY KEY AUTOINCREMENT, x INTEGER)")
    c.executemany("INSERT INTO t (x) VALUES (?)", [[i] for i in range(10)])
    c.reset_full_scan_count()
    c.reset_cells_visited_count()
    assert (c.full_scan_count(), c.cells_visited_count()) == (0, 0)
    c.execute("SELECT * FROM t").fetchall()
    shared = c.share()
    assert shared.full_scan_count() == 1
    assert c.col_index_ready("t") is False and c.id_index_ready("nope") is False
    with pytest.raises(TypeError, match="argument 'table'"):
        c.col_index_ready(5)
    c.set_vec_label_hwm("t", 100)
    c.set_vec_label_hwm("t", 50)  # never lowers
    assert c.execute("INSERT INTO t (x) VALUES (1)").lastrowid == 101
    c.execute("BEGIN")
    with pytest.raises(OperationalError, match="^meta-table storage error: "):
        c.set_vec_label_hwm("t", 500)
    c.rollback()
    with pytest.raises(OverflowError):
        c.set_vec_label_hwm("t", 2**63)
    shared.close()
    c.close()
    with pytest.raises(ProgrammingError):
        c.full_scan_count()


def test_ordered_reads_on_an_indexed_column(path):
    import sqlite3

    rnd = __import__("random").Random(7)
    data = [(f"r{i}", rnd.choice([None, rnd.randrange(-50, 50)]), rnd.randrange(3)) for i in range(400)]
    ref = sqlite3.connect(":memory:")
    c = Connection.open(path)
    for db in (ref, c):
        db.execute("CREATE TABLE t (id TEXT, n INTEGER, k INTEGER)")
        db.execute("CREATE INDEX t_n ON t (n)")
        db.executemany("INSERT INTO t (id, n, k) VALUES (?, ?, ?)", data)
    # Ties broken by id on the reference side: the engine gives tied rows in
    # insertion order, which is id order here.
    queries = [
        ("SELECT n FROM t ORDER BY n DESC LIMIT 10", None),
        ("SELECT id, n FROM t WHERE k = 1 ORDER BY n DESC LIMIT 7", "SELECT id, n FROM t WHERE k = 1 ORDER BY n DESC, rowid LIMIT 7"),
        ("SELECT id, n FROM t WHERE n > 20 ORDER BY n LIMIT 5 OFFSET 2", "SELECT id, n FROM t WHERE n > 20 ORDER BY n, rowid LIMIT 5 OFFSET 2"),
        ("SELECT MIN(n) FROM t", None),
        ("SELECT MAX(n) FROM t WHERE k = 2", None),
        ("SELECT MIN(n) FROM t WHERE n > 45 AND k = 0", None),
    ]
    c.execute("SELECT MIN(n) FROM t").fetchall()  # builds the ordered index
    c.reset_full_scan_count()
    for sql, ref_sql in queries:
        assert rows(c.execute(sql)) == ref.execute(ref_sql or sql).fetchall(), sql
    assert c.full_scan_count() == 0
    c.execute("SELECT * FROM t").fetchall()
    assert c.full_scan_count() == 1
    c.close()
