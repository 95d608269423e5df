"""Threads on the engine's objects: statements on one connection and on
separate ones, the interpreter lock released during statements, borrow
conflicts between threads, and error mapping that must not deadlock."""
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from vorn_mcp_native import engine

Connection = engine.Connection
HOST = os.path.join(os.path.dirname(__file__), "host")
SLOW_SQL = "SELECT COUNT(*) FROM big WHERE s LIKE '%a%b%c%d%e%f%g%'"
SLOW_SQL_FROM = "SELECT COUNT(*) FROM big WHERE a >= ? AND s LIKE '%a%b%c%d%e%f%g%'"
# Tens of milliseconds in one statement (SLOW_SQL takes a few): long enough
# that a loaded machine gives the other thread a core within it.
LONG_SQL = "SELECT COUNT(*) FROM big WHERE " + " OR ".join("s LIKE '%%%s%%z%%'" % c for c in "abcdef" * 4)


@pytest.fixture
def big(path):
    """A connection whose table `big` makes SLOW_SQL scan for a while."""
    c = Connection.open(path)
    c.execute("CREATE TABLE big (a INTEGER, s TEXT)")
    c.executemany("INSERT INTO big (a, s) VALUES (?, ?)", [[i, "abcdefabcdef%d" % i] for i in range(30000)])
    yield c
    c.close()


def run_threads(target, args_list, timeout=120):
    errors = []

    def guarded(*args):
        try:
            target(*args)
        except BaseException as e:  # noqa: B902 - reported by the test
            errors.append(e)

    ts = [threading.Thread(target=guarded, args=args) for args in args_list]
    for t in ts:
        t.start()
    for t in ts:
        t.join(timeout)
    assert not any(t.is_alive() for t in ts), "a thread hangs"
    assert not errors, errors


def test_threads_on_separate_connections(tmp_path):
    def work(k):
        c = Connection.open(str(tmp_path / f"{k}.db"))
        c.execute("CREATE TABLE t (a INTEGER, b TEXT)")
        for i in range(20):
            c.executemany("INSERT INTO t (a, b) VALUES (?, ?)", [[i * 10 + j, str(k)] for j in range(10)])
            n = (i + 1) * 10
            assert c.execute("SELECT COUNT(*) FROM t").fetchone()[0] == n
            assert c.execute("SELECT SUM(a) FROM t").fetchone()[0] == n * (n - 1) // 2
        c.close()

    run_threads(work, [(k,) for k in range(4)])


def test_threads_on_shares_and_cursors_of_one_connection(path):
    c = Connection.open(path)
    c.execute("CREATE TABLE t (k INTEGER, i INTEGER)")
    c.execute("CREATE INDEX t_k ON t (k)")

    def work(k):
        # Half the threads work through a share, half through cursors of
        # the first connection; each checks its own rows through the index.
        own = c.share() if k % 2 else None
        cur = (own or c).cursor()
        for i in range(40):
            cur.execute("INSERT INTO t (k, i) VALUES (?, ?)", [k, i])
            got = [r[0] for r in cur.execute("SELECT i FROM t WHERE k = ?", [k]).fetchall()]
            assert sorted(got) == list(range(i + 1))
        cur.close()
        if own is not None:
            own.close()

    run_threads(work, [(k,) for k in range(6)])
    assert c.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 240
    c.close()


def test_python_thread_keeps_running_during_a_long_execute(big):
    count = 0
    stop = threading.Event()

    def counter():
        nonlocal count
        while not stop.is_set():
            count += 1

    # A short switch interval keeps what the counter gets while this thread
    # holds the interpreter to a fraction of a millisecond.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0001)
    t = threading.Thread(target=counter)
    t.start()
    try:
        time.sleep(0.05)
        start = time.perf_counter()
        seen = count
        big.execute(LONG_SQL)
        during = count - seen
        elapsed = time.perf_counter() - start
        seen = count
        time.sleep(elapsed)
        idle = count - seen
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(interval)
    # Released, the counter runs about as far as in a sleep as long (a tenth
    # of that on a machine short of cores, under a sanitizer); held, it would
    # get a few thousandths.
    assert during > idle / 40, (during, idle, elapsed)


def test_borrow_conflicts_between_threads(big):
    # Thread A is inside a call (its parameter's conversion waits there)
    # while thread B uses the same object: refused at once where the borrows
    # clash, served where they do not.
    cur = big.cursor()
    raw = big.raw_conn()

    def del_row_factory():
        try:
            del raw.row_factory
        except AttributeError as e:  # refused before any borrow
            return str(e)

    rounds = [
        (cur.execute, {"rowcount": lambda: cur.rowcount, "description": lambda: cur.description,
                       "fetchone": cur.fetchone, "close": cur.close, "iter": lambda: iter(cur)},
         {"rowcount": "Already mutably borrowed", "description": "Already mutably borrowed",
          "fetchone": "Already borrowed", "close": "Already borrowed", "iter": "Already mutably borrowed"}),
        (big.execute, {"close": big.close, "set row_factory": lambda: setattr(big, "row_factory", len),
                       "row_factory": lambda: big.row_factory,
                       "execute": lambda: big.execute("SELECT a FROM big WHERE a = 7").fetchone()[0]},
         {"close": "Already borrowed", "set row_factory": "Already borrowed", "row_factory": None,
          "execute": 7}),
        (raw.execute, {"execute": lambda: raw.execute("SELECT 1"), "close": raw.close,
                       "set row_factory": lambda: setattr(raw, "row_factory", len),
                       "del row_factory": del_row_factory, "row_factory": lambda: raw.row_factory,
                       "commit": raw.commit, "col_index_ready": lambda: raw.col_index_ready("big"),
                       "cells_visited_count": raw.cells_visited_count},
         {"execute": "Already borrowed", "close": "Already borrowed", "set row_factory": "Already borrowed",
          "del row_factory": "can't delete attribute", "row_factory": "Already mutably borrowed",
          "commit": "Already mutably borrowed", "col_index_ready": "Already mutably borrowed",
          "cells_visited_count": "Already mutably borrowed"}),
    ]
    for execute, probes, expected in rounds:
        inside, done = threading.Event(), threading.Event()
        seen = {}

        class Waits:
            def __index__(self):
                inside.set()
                assert done.wait(60)
                return 1

        def other():
            try:
                assert inside.wait(60)
                for name, probe in probes.items():
                    try:
                        seen[name] = probe()
                    except RuntimeError as e:
                        seen[name] = str(e)
            finally:
                done.set()

        b = threading.Thread(target=other)
        b.start()
        assert execute("SELECT a FROM big WHERE a = ?", [Waits()]).fetchone()[0] == 1
        b.join(60)
        assert seen == expected
    assert big.is_closed is False and cur.execute("SELECT a FROM big WHERE a = 2").fetchone()[0] == 2
    assert raw.execute("SELECT a FROM big WHERE a = 3").fetchone()[0] == 3 and raw.row_factory is None


def test_borrow_conflicts_during_a_statement_in_another_thread(big):
    # The exclusive borrow of Cursor.execute and the shared one of
    # Connection.execute last across the span with the interpreter lock
    # released: other threads fail at once instead of waiting, except for
    # statements on the connection, which queue on its mutex.
    cur = big.cursor()
    raw = big.raw_conn()
    rounds = [
        (cur.execute, {"rowcount": lambda: cur.rowcount, "fetchone": cur.fetchone},
         {"rowcount": "Already mutably borrowed", "fetchone": "Already borrowed"}),
        (raw.execute, {"commit": raw.commit, "close": raw.close,
                       "execute": lambda: big.execute("SELECT COUNT(*) FROM big").fetchone()[0]},
         {"commit": "Already mutably borrowed", "close": "Already borrowed", "execute": 30000}),
        (big.execute, {"close": big.close, "execute": lambda: big.execute("SELECT COUNT(*) FROM big").fetchone()[0]},
         {"close": "Already borrowed", "execute": 30000}),
    ]
    for execute, probes, expected in rounds:
        bound = threading.Event()

        class Signals:
            def __index__(self):
                bound.set()  # the borrow is held from here to the statement's end
                return 0

        out = []
        a = threading.Thread(target=lambda: out.append(execute(SLOW_SQL_FROM, [Signals()]).fetchone()[0]))
        a.start()
        assert bound.wait(60)
        seen = {}
        for name, probe in probes.items():
            try:
                seen[name] = probe()
            except RuntimeError as e:
                seen[name] = str(e)
        a.join(120)
        assert out == [0] and seen == expected
    assert big.is_closed is False


def run_python(code, timeout=120):
    env = dict(os.environ)
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p and p != HOST]
    env["PYTHONPATH"] = os.pathsep.join([HOST] + paths)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=timeout)


def test_error_mapping_with_a_thread_waiting_for_the_mutex_does_not_deadlock(tmp_path):
    # Building the host's exception runs Python code (here a constructor
    # that sleeps), which hands the interpreter to a thread that then waits
    # for the connection mutex with the interpreter held: the failing call
    # must have let go of the mutex by then. Commit, __exit__ and close.
    db = str(tmp_path / "db")
    r = run_python(f"""
        import os, resource, signal, threading, time
        import vorn_mcp.errors as errors
        from vorn_mcp_native import engine

        def slow(base):
            class Slow(base):
                def __init__(self, m):
                    time.sleep(0.05)
                    super().__init__(m)
            return Slow

        c = engine.Connection.open({db!r})
        c.execute('CREATE TABLE t (a INTEGER, b BLOB)')
        c.execute('INSERT INTO t (a, b) VALUES (0, NULL)')
        stop = False
        def reader(conn):
            while not stop:
                conn.in_transaction
                conn.is_closed
        watched = c.share()
        t = threading.Thread(target=reader, args=(watched,)); t.start()

        errors.OperationalError = slow(errors.OperationalError)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        def too_big():
            c.execute('BEGIN')
            c.executemany('INSERT INTO t (a, b) VALUES (?, ?)', [[i, b'z' * 1000] for i in range(50)])
            resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize({db!r}) + 4096, resource.RLIM_INFINITY))
        def lift():
            resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        for _ in range(3):
            too_big()
            try:
                c.commit()
            except errors.OperationalError as e:
                print('commit', str(e).startswith('storage io error: '))
            lift()
            c.rollback()
            too_big()
            try:
                with c:
                    pass
            except errors.OperationalError as e:
                print('exit', str(e).startswith('storage io error: '))
            lift()
            c.rollback()
        stop = True; t.join()

        errors.DatabaseError = slow(errors.DatabaseError)
        r = engine.Connection.open_read_only({db!r})
        stop = False
        t = threading.Thread(target=reader, args=(r.share(),)); t.start()
        try:
            r.close()
        except errors.DatabaseError as e:
            print('close', str(e))
        stop = True; t.join()
        print('rows', c.execute('SELECT COUNT(*) FROM t').fetchone()[0])
    """)
    assert r.stdout.splitlines() == ["commit True", "exit True"] * 3 + [
        "close storage corruption: integrity violation: begin_write: pager is read-only", "rows 1"], r.stderr
