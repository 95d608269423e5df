"""Who keeps the store open: holders of the shared connection in every order
of release, objects used after close, reference cycles, and the references
a call leaves behind."""
import datetime
import gc
import itertools
import os
import subprocess
import sys
import textwrap

import pytest

from vorn_mcp_native import engine
from vorn_mcp.errors import OperationalError, ProgrammingError

Connection = engine.Connection
HOST = os.path.join(os.path.dirname(__file__), "host")
HOLDERS = ("conn", "shared", "cursor", "raw")


def store_is_locked(path):
    """Whether a holder in this process still keeps the store open; when not,
    the store is opened, its rows counted and closed again."""
    try:
        c = Connection.open(path)
    except OperationalError as e:
        assert "store is locked: " in str(e)
        return True
    assert c.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 2
    c.close()
    return False


def store_is_locked_any(path):
    """Whether the store is held, for stores of any content."""
    try:
        Connection.open(path).close()
    except OperationalError:
        return True
    return False


def make_holders(path):
    c = Connection.open(path)
    c.execute("CREATE TABLE t (a INTEGER)")
    c.executemany("INSERT INTO t (a) VALUES (?)", [[1], [2]])
    raw = c.raw_conn(read_only=True)
    objs = {"conn": c, "shared": c.share(), "cursor": c.execute("SELECT a FROM t ORDER BY a"),
            "raw": raw, "raw cursor": raw.execute("SELECT a FROM t")}
    objs["row"] = objs["cursor"].fetchone()
    return objs


def release(objs, name, how):
    obj = objs.pop(name)
    if how == "close" and name != "row":
        obj.close()
        assert obj.close() is None


@pytest.mark.parametrize("how", ["del", "close"])
def test_the_last_holder_releases_the_store_in_any_order(tmp_path, how):
    # Every order of four holders; the raw adapter's cursor, a fifth, and
    # the row, which holds nothing, go at each place in turn.
    for i, holders in enumerate(itertools.permutations(HOLDERS)):
        order = list(holders)
        order.insert(i % 5, "raw cursor")
        order.insert(i % 6, "row")
        path = str(tmp_path / f"{i}.db")
        objs = make_holders(path)
        row = None
        for name in order:
            if name == "row":
                row = objs["row"]
            release(objs, name, how)
            left = [n for n in HOLDERS + ("raw cursor",) if n in objs]
            assert store_is_locked(path) == bool(left), (order, name, left)
        # The row copied its values; it outlives every holder.
        assert list(row) == [1] and row.keys() == ["a"] and row["a"] == 1, order
        del row


def test_cursor_and_rows_after_close(path):
    c = Connection.open(path)
    c.execute("CREATE TABLE t (a INTEGER, b TEXT)")
    c.executemany("INSERT INTO t (a, b) VALUES (?, ?)", [[i, str(i)] for i in range(5)])
    cur = c.execute("SELECT a, b FROM t ORDER BY a")
    first = cur.fetchone()
    cur.close()
    c.close()
    assert not store_is_locked_any(path)
    assert cur.description == (("a",) + (None,) * 6, ("b",) + (None,) * 6) and cur.rowcount == -1
    assert cur.lastrowid is None
    assert [tuple(r) for r in cur.fetchmany(2)] == [(1, "1"), (2, "2")]
    assert [tuple(r) for r in cur] == [(3, "3"), (4, "4")]
    assert cur.fetchall() == [] and cur.fetchone() is None
    for call in (lambda: cur.execute("SELECT 1"), lambda: cur.executemany("SELECT 1", [])):
        with pytest.raises(ProgrammingError, match="Cannot operate on a closed cursor."):
            call()
    del cur
    gc.collect()
    assert tuple(first) == (0, "0") and first["b"] == "0" and len(first) == 2


def test_long_values_outlive_the_store_they_were_read_from(path):
    # Texts and blobs of documents' lengths, a few spilling to overflow
    # pages, some texts with multi-byte characters: rows handed out before
    # and after the table is rewritten and the store closed read what the
    # SELECT read.
    def row(i):
        body = ("\u00e9t\u00e9 " if i % 4 == 0 else "abcd") * (250 + i * 37 % 2000)
        if i % 9 == 8:
            body *= 3
        return [i, body, bytes([i % 256]) * (1500 if i % 3 else 30)]

    rows = [row(i) for i in range(60)]
    c = Connection.open(path)
    c.execute("CREATE TABLE t (a INTEGER, body TEXT, raw BLOB)")
    c.executemany("INSERT INTO t (a, body, raw) VALUES (?, ?, ?)", rows)
    cur = c.execute("SELECT * FROM t")
    first = cur.fetchone()
    some = cur.fetchmany(20)
    for sql in ("UPDATE t SET body = 'x', raw = NULL", "DELETE FROM t WHERE a < 30",
                "INSERT INTO t (a, body) VALUES (99, 'late')"):
        c.execute(sql)
    c.close()
    cur.close()
    assert not store_is_locked_any(path)
    rest = [tuple(r) for r in cur]
    del cur
    gc.collect()
    expected = [tuple(r) for r in rows]
    assert tuple(first) == expected[0] and first["body"] == rows[0][1]
    assert [tuple(r) for r in some] == expected[1:21]
    assert rest == expected[21:]


def test_dropped_connection_leaves_its_transaction_to_the_cursor(path):
    c = Connection.open(path)
    c.execute("CREATE TABLE t (a INTEGER)")
    c.execute("BEGIN")
    c.execute("INSERT INTO t (a) VALUES (1)")
    cur = c.cursor()
    del c  # neither rolls back nor commits: the cursor's next statement is in the transaction
    cur.execute("INSERT INTO t (a) VALUES (2)")
    cur.execute("COMMIT")
    cur.close()
    c = Connection.open(path)
    assert [r[0] for r in c.execute("SELECT a FROM t ORDER BY a").fetchall()] == [1, 2]
    c.close()


@pytest.mark.parametrize("other_holder", [False, True])
def test_close_rolls_back_an_open_transaction(path, other_holder):
    c = Connection.open(path)
    c.execute("CREATE TABLE t (a INTEGER)")
    c.execute("INSERT INTO t (a) VALUES (1)")
    c.execute("BEGIN")
    c.execute("INSERT INTO t (a) VALUES (2)")
    other = c.share() if other_holder else None
    c.close()
    if other is not None:
        assert other.in_transaction is False
        assert other.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 1
        other.close()
    c = Connection.open(path)
    assert [r[0] for r in c.execute("SELECT a FROM t").fetchall()] == [1]
    c.close()


def test_close_undoes_index_entries_other_holders_would_see(path):
    # The handle that stays open built an index on b; the closing one
    # changed the table inside a transaction. Closing must undo the index
    # maps with the rows, or the other handle's indexed lookups answer from
    # statements that never happened.
    c = Connection.open(path)
    c.execute("CREATE TABLE t (a INTEGER, b TEXT)")
    c.execute("CREATE INDEX t_b ON t (b)")
    c.executemany("INSERT INTO t (a, b) VALUES (?, ?)", [[1, "x"], [2, "y"]])
    other = c.share()
    assert [r[0] for r in other.execute("SELECT a FROM t WHERE b = ?", ["y"]).fetchall()] == [2]
    assert other.col_index_ready("t")
    c.execute("BEGIN")
    c.execute("INSERT INTO t (a, b) VALUES (3, 'z')")
    c.execute("DELETE FROM t WHERE a = 2")
    c.execute("UPDATE t SET b = 'q' WHERE a = 1")
    assert [r[0] for r in other.execute("SELECT a FROM t WHERE b = 'z'").fetchall()] == [3]
    c.close()
    lookup = {k: [r[0] for r in other.execute("SELECT a FROM t WHERE b = ?", [k]).fetchall()] for k in "xyzq"}
    assert lookup == {"x": [1], "y": [2], "z": [], "q": []}
    assert other.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 2
    other.close()


def run_python(code):
    env = dict(os.environ)
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p and p != HOST]
    env["PYTHONPATH"] = os.pathsep.join([HOST] + paths)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=60)


def test_row_factory_self_cycle(path):
    # The classes are not tracked by the collector: a self-referring
    # connection is never freed by it (nor broken half-way), and close()
    # still lets go of the store.
    c = Connection.open(path)
    c.row_factory = c
    gc.collect()
    assert c.row_factory is c and store_is_locked_any(path)
    c.close()
    assert not store_is_locked_any(path)
    assert c.row_factory is c
    c.row_factory = None
    r = run_python(f"""
        import gc
        from vorn_mcp_native import engine
        from vorn_mcp.errors import OperationalError
        c = engine.Connection.open({path!r})
        c.row_factory = [c, c.cursor()]
        del c
        gc.collect()
        try:
            engine.Connection.open({path!r})
            print('released')
        except OperationalError:
            print('still held')
    """)
    assert r.stdout.strip() == "still held", r.stderr


class Text(str):
    pass


def test_calls_leave_the_references_they_found(path):
    c = Connection.open(path)
    c.execute("CREATE TABLE t (a, b, c, d)")
    text, blob, big, when = Text("some text"), b"some bytes", 2**70, datetime.datetime(2024, 1, 2, 3, 4, 5)
    key = "".join(["first", "_key"])  # not interned: its count is this test's alone
    sql, factory = "INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)", object()
    named = {key: text, "b": blob, "c": big, "d": when}
    named_sql = "INSERT INTO t (a, b, c, d) VALUES (:first_key, :b, :c, :d)"
    row = [text, blob, big, when]
    watched = [text, blob, big, when, key, sql, factory, named, row]
    before = [sys.getrefcount(o) for o in watched]
    cur = c.cursor()
    for _ in range(20):
        c.execute(sql, row)
        c.execute(named_sql, named)
        cur.execute(sql, row)
        c.executemany(sql, [row, row])
        cur.executemany(sql, [row])
        for bad in ([text, blob, big, [when]], [text, blob]):
            for call in (lambda: c.execute(sql, bad), lambda: c.executemany(sql, [row, bad]),
                         lambda: cur.execute(sql, bad)):
                with pytest.raises((RuntimeError, ProgrammingError)):
                    call()
        with pytest.raises(OperationalError):
            c.execute("INSERT INTO missing (a) VALUES (?)", row)
        with pytest.raises(TypeError):
            c.execute(named_sql, {**named, 5: text})
        c.row_factory = factory
        c.row_factory = factory
        c.row_factory = None
    bad = None
    closed = c.cursor()
    closed.close()
    with pytest.raises(ProgrammingError):
        closed.execute(sql, row)
    c.close()
    with pytest.raises(ProgrammingError):
        c.execute(sql, row)
    assert [sys.getrefcount(o) for o in watched] == before
