"""Every exception the engine's classes raise: class, exact type and text,
the host's classes looked up afresh, and the RuntimeError fallbacks."""
import os
import subprocess
import sys
import textwrap

import pytest

from vorn_mcp_native import engine
import vorn_mcp.errors as errors
from vorn_mcp.errors import DatabaseError, OperationalError, ProgrammingError

Connection = engine.Connection
HOST = os.path.join(os.path.dirname(__file__), "host")
PAGE = 8192


@pytest.fixture
def conn(conn):
    conn.execute("CREATE TABLE t (a INTEGER, b TEXT)")
    conn.executemany("INSERT INTO t (a, b) VALUES (?, ?)", [[i, "x" * 50] for i in range(300)])
    return conn


def corrupted(path):
    """A closed store whose last page (a leaf of t) has one bit flipped."""
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.seek(size - PAGE + 100)
        b = f.read(1)
        f.seek(size - PAGE + 100)
        f.write(bytes([b[0] ^ 0x40]))
    return path


def raised(call):
    try:
        call()
    except BaseException as e:  # noqa: B902 - the table checks the exact class
        return e
    pytest.fail("no exception")


# Each case: a function of (conn, path) that raises, the exact class, and the
# exact text or, ending in "...", its beginning.
def _closed_db(c, p):
    c.close()
    c.execute("SELECT 1")


def _closed_cursor(c, p):
    cur = c.cursor()
    cur.close()
    cur.executemany("INSERT INTO t (a) VALUES (?)", [[object()]])  # not examined


def _corrupt_page(c, p):
    c.close()
    Connection.open(corrupted(p)).execute("SELECT * FROM t")


def _read_only_write(c, p):
    Connection.open_read_only(p).execute("INSERT INTO t (a) VALUES (1)")


def _read_only_close(c, p):
    Connection.open_read_only(p).close()


def _store_locked(c, p):
    Connection.open(p)


def _snapshot_fence(c, p):
    r = Connection.open_read_only(p)
    r.execute("SELECT COUNT(*) FROM t")
    c.executemany("INSERT INTO t (a, b) VALUES (?, ?)", [[i, "y" * 200] for i in range(500)])
    r.execute("SELECT COUNT(*) FROM t")


def _dict_grows(c, p):
    params = {}

    class Grows:
        def __index__(self):
            params["z"] = 1
            return 1

    params.update(a=Grows(), b=2)
    c.execute("INSERT INTO t (a, b) VALUES (:a, :b)", params)


def _exclusive_borrow(c, p):
    class Closes:
        def __index__(self):
            seen.append(raised(c.close))
            return 1

    seen = []
    c.execute("SELECT a FROM t WHERE a = ?", [Closes()])
    raise seen[0]


def _shared_borrow(c, p):
    cur = c.cursor()

    class Reads:
        def __index__(self):
            seen.append(raised(lambda: cur.rowcount))
            return 1

    seen = []
    cur.execute("SELECT a FROM t WHERE a = ?", [Reads()])
    raise seen[0]


def _row(c):
    return c.execute("SELECT a, b FROM t WHERE a = 1").fetchone()


def _delete_row_factory(c, p):
    del c.row_factory


def _end_of_rows(c, p):
    next(c.cursor())


ERRORS = [
    ("closed database", _closed_db, ProgrammingError, "Cannot operate on a closed database."),
    ("closed cursor", _closed_cursor, ProgrammingError, "Cannot operate on a closed cursor."),
    ("engine programming", lambda c, p: c.execute("SELECT a FROM t WHERE a = ?"), ProgrammingError,
     "Incorrect number of bindings supplied: too few parameters for '?' placeholders"),
    ("engine operational", lambda c, p: c.execute("SELECT * FROM missing"), OperationalError,
     "catalog: unknown table missing"),
    ("no transaction to commit", lambda c, p: c.execute("COMMIT"), OperationalError,
     "cannot commit - no transaction is active"),
    ("corrupt page", _corrupt_page, DatabaseError, "storage corruption: checksum mismatch on page ..."),
    ("read-only write", _read_only_write, OperationalError, "attempt to write a readonly database"),
    ("read-only close", _read_only_close, DatabaseError,
     "storage corruption: integrity violation: begin_write: pager is read-only"),
    ("store locked", _store_locked, OperationalError, "storage io error: io error: store is locked: ..."),
    ("snapshot fence", _snapshot_fence, engine.SnapshotFenceError, "read-only snapshot invalidated: ..."),
    ("unsupported bind value", lambda c, p: c.execute("SELECT a FROM t WHERE a = ?", [[1]]), RuntimeError,
     "unsupported bind parameter type: list"),
    ("dict changed while binding", _dict_grows, RuntimeError, "dictionary changed size during iteration"),
    ("exclusive borrow", _exclusive_borrow, RuntimeError, "Already borrowed"),
    ("shared borrow", _shared_borrow, RuntimeError, "Already mutably borrowed"),
    ("row index", lambda c, p: _row(c)[2], IndexError, "row index out of range"),
    ("row name", lambda c, p: _row(c)["B"], KeyError, "'B'"),
    ("row key type", lambda c, p: _row(c)[1.0], TypeError, "row index must be an int or a column name"),
    ("delete row_factory", _delete_row_factory, AttributeError, "can't delete attribute"),
    ("end of rows", _end_of_rows, StopIteration, ""),
    ("no constructor", lambda c, p: engine.Cursor(), TypeError, "No constructor defined for Cursor"),
]


@pytest.mark.parametrize("make, cls, text", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_exception_classes_and_texts(conn, path, make, cls, text):
    e = raised(lambda: make(conn, path))
    assert type(e) is cls, repr(e)
    if text.endswith("..."):
        assert str(e).startswith(text[:-3]), str(e)
    else:
        assert str(e) == text
    assert e.__cause__ is None
    if cls is engine.SnapshotFenceError:
        assert isinstance(e, OperationalError)


def test_host_classes_are_looked_up_at_each_error(conn, monkeypatch):
    class Replaced(Exception):
        pass

    monkeypatch.setattr(errors, "OperationalError", Replaced)
    e = raised(lambda: conn.execute("SELECT * FROM missing"))
    assert type(e) is Replaced and e.args == ("catalog: unknown table missing",)
    monkeypatch.undo()
    assert type(raised(lambda: conn.execute("SELECT * FROM missing"))) is OperationalError


def _not_callable(monkeypatch):
    monkeypatch.setattr(errors, "DatabaseError", 5)
    monkeypatch.setattr(errors, "OperationalError", None)
    monkeypatch.setattr(errors, "ProgrammingError", "x")


def _missing(monkeypatch):
    for name in ("DatabaseError", "OperationalError", "ProgrammingError"):
        monkeypatch.delattr(errors, name)


def _raising(monkeypatch):
    def refuse(message):
        raise ValueError("not today")

    for name in ("DatabaseError", "OperationalError", "ProgrammingError"):
        monkeypatch.setattr(errors, name, refuse)


def _unimportable(monkeypatch):
    monkeypatch.setitem(sys.modules, "vorn_mcp.errors", None)


# Each statement fails with its engine class; the host side then breaks in
# one way or another, and the same text comes back as a plain RuntimeError.
FALLBACK_STATEMENTS = [
    ("SELECT * FROM missing", "catalog: unknown table missing"),
    ("SELECT a FROM t WHERE a = ?", "Incorrect number of bindings supplied: too few parameters for '?' placeholders"),
    (None, "storage corruption: integrity violation: begin_write: pager is read-only"),
]


@pytest.mark.parametrize("breakage", [_not_callable, _missing, _raising, _unimportable],
                         ids=["not callable", "missing", "raising", "unimportable"])
def test_runtime_error_fallback(conn, path, monkeypatch, breakage):
    reader = Connection.open_read_only(path)
    breakage(monkeypatch)
    for sql, text in FALLBACK_STATEMENTS:
        e = raised(reader.close if sql is None else lambda: conn.execute(sql))
        assert type(e) is RuntimeError and str(e) == text
        assert e.__cause__ is None and e.__context__ is None
    # The fence's class is the module's own and needs no lookup.
    conn.executemany("INSERT INTO t (a, b) VALUES (?, ?)", [[i, "y" * 200] for i in range(500)])
    fenced = Connection.open_read_only(path)
    conn.executemany("INSERT INTO t (a, b) VALUES (?, ?)", [[i, "y" * 200] for i in range(500)])
    e = raised(lambda: fenced.execute("SELECT COUNT(*) FROM t"))
    assert type(e) is engine.SnapshotFenceError
    monkeypatch.undo()
    assert type(raised(fenced.close)) is DatabaseError


def test_interrupt_while_building_the_host_exception_is_not_disguised(conn, monkeypatch):
    def interrupted(message):
        raise KeyboardInterrupt

    monkeypatch.setattr(errors, "OperationalError", interrupted)
    assert type(raised(lambda: conn.execute("SELECT * FROM missing"))) is KeyboardInterrupt


def test_host_class_returning_a_non_exception_raises_type_error(conn, monkeypatch):
    monkeypatch.setattr(errors, "OperationalError", lambda message: 5)
    assert type(raised(lambda: conn.execute("SELECT * FROM missing"))) is TypeError


def run_python(code, timeout=60):
    env = dict(os.environ)
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p and p != HOST]
    env["PYTHONPATH"] = os.pathsep.join([HOST] + paths)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=timeout)


def test_closed_error_before_the_host_module_was_ever_reached(tmp_path):
    # The ProgrammingError class is fetched at the first closed-object error;
    # when it cannot be had then, the same text comes as RuntimeError, and a
    # later error finds the class once it can be imported.
    r = run_python(f"""
        import sys
        from vorn_mcp_native import engine
        c = engine.Connection.open({str(tmp_path / 'db')!r})
        c.close()
        saved = sys.modules['vorn_mcp.errors']
        sys.modules['vorn_mcp.errors'] = None
        for _ in range(2):
            try:
                c.execute('SELECT 1')
            except Exception as e:
                print(type(e).__name__, e)
            sys.modules['vorn_mcp.errors'] = saved
    """)
    assert r.stdout.splitlines() == ["RuntimeError Cannot operate on a closed database.",
                                     "ProgrammingError Cannot operate on a closed database."], r.stderr


def test_failed_commit_is_a_storage_io_error(tmp_path):
    # The file may not grow past a page beyond its size: the commit's writes
    # fail with EFBIG, which must come back as an error, not a signal or a
    # success. The transaction stays open and its rollback leaves the store whole.
    db = str(tmp_path / "db")
    r = run_python(f"""
        import os, resource, signal
        from vorn_mcp_native import engine
        c = engine.Connection.open({db!r})
        c.execute('CREATE TABLE t (a INTEGER, b BLOB)')
        c.execute('INSERT INTO t (a, b) VALUES (1, ?)', [b'y' * 100])
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize({db!r}) + 4096, resource.RLIM_INFINITY))
        c.execute('BEGIN')
        c.executemany('INSERT INTO t (a, b) VALUES (?, ?)', [[i, b'z' * 1000] for i in range(100)])
        try:
            c.commit()
            print('committed')
        except Exception as e:
            print(type(e).__module__, type(e).__name__, e)
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(c.in_transaction)
        c.rollback()
        print(c.execute('SELECT COUNT(*) FROM t').fetchone()[0])
        c.close()
    """)
    out = r.stdout.splitlines()
    assert len(out) == 3, (r.stdout, r.stderr)
    assert out[0].startswith("vorn_mcp.errors OperationalError storage io error: "), out
    assert out[1:] == ["True", "1"]
    c = Connection.open(db)
    assert [tuple(x) for x in c.execute("SELECT a, b FROM t").fetchall()] == [(1, b"y" * 100)]
    c.close()


# A conflict clause without DO UPDATE binds its VALUES as a plain INSERT
# does: the same exception for too few or too many parameters, and the same
# row stored from placeholders and literals side by side.
BIND_CASES = [
    ("(?, ?)", [5, "x"]),
    ("(?, ?)", [5]),
    ("(?, ?)", [5, "x", 7]),
    ("(?, ?)", []),
    ("(?, 'lit')", [5]),
    ("(?, 'lit')", []),
    ("(?, 'lit')", [5, 6]),
    ("(7, ?)", ["y"]),
    ("(7, 'lit')", []),
    ("(7, 'lit')", [1]),
    ("(?, ?)", {"a": 1}),
]


def _outcome(conn, sql, params):
    try:
        conn.execute(sql, params)
    except BaseException as e:  # noqa: B902 - compared by exact class
        return type(e), str(e)
    return [tuple(r) for r in conn.execute("SELECT a, b FROM t").fetchall()]


@pytest.mark.parametrize("form", ["OR IGNORE", "OR REPLACE"])
@pytest.mark.parametrize("values,params", BIND_CASES)
def test_conflict_clause_binds_values_as_a_plain_insert(conn, form, values, params):
    conn.execute("DELETE FROM t")
    plain = _outcome(conn, "INSERT INTO t (a, b) VALUES " + values, params)
    conn.execute("DELETE FROM t")
    assert _outcome(conn, f"INSERT {form} INTO t (a, b) VALUES " + values, params) == plain
