"""Read models shared between a writer and readers of one store file in one
process: publication after commit and on request, adoption by readers at
open (no scan needed), generations that do not match, throttling and its
retry under the environment settings, the refusals, and readers adopting on
threads while the writer commits."""
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from vorn_mcp_native import engine
from vorn_mcp.errors import OperationalError, ProgrammingError

Connection = engine.Connection
HOST = os.path.join(os.path.dirname(__file__), "host")


@pytest.fixture
def writer(writer):
    writer.execute("PRAGMA journal_mode=WAL")
    writer.execute("CREATE TABLE t (id TEXT, a INTEGER, b TEXT)")
    writer.execute("CREATE INDEX t_a ON t (a)")
    writer.executemany("INSERT INTO t (id, a, b) VALUES (?, ?, ?)", [["r%d" % i, i % 5, "x"] for i in range(200)])
    return writer


def rows(cur):
    return [tuple(r) for r in cur.fetchall()]


def ready(c, table="t"):
    return c.col_index_ready(table), c.id_index_ready(table)


def indexed_reads(c):
    """Rows read through the column and id indexes, and the scans they took."""
    c.reset_full_scan_count()
    c.reset_cells_visited_count()
    ids = sorted(r[0] for r in rows(c.execute("SELECT id FROM t WHERE a = 3")))
    one = rows(c.execute("SELECT a FROM t WHERE id = 'r42' LIMIT 1"))
    return ids, one, c.full_scan_count(), c.cells_visited_count()


def test_reader_adopts_after_the_writers_commit(writer, path):
    first = Connection.open_read_only(path)  # finds nothing, leaves its demand
    assert ready(first) == (False, False)
    del first  # close() on a read-only connection raises

    writer.execute("BEGIN")
    writer.execute("INSERT INTO t (id, a, b) VALUES ('new', 3, 'y')")
    writer.execute("COMMIT")

    reader = Connection.open_read_only(path)
    assert ready(reader) == (True, True)
    ids, one, scans, cells = indexed_reads(reader)
    assert ids == sorted(["r%d" % i for i in range(3, 200, 5)] + ["new"])
    assert one == [(2,)]
    assert (scans, cells) == (0, 0)
    # The committed row count came with the model.
    assert rows(reader.execute("SELECT COUNT(*) FROM t")) == [(201,)]
    assert reader.full_scan_count() == 0


def test_commit_method_publishes_and_explicit_publication(writer, path):
    Connection.open_read_only(path)  # leaves its demand
    writer.execute("INSERT INTO t (id, a, b) VALUES ('c', 3, 'y')")  # no publication here
    assert ready(Connection.open_read_only(path)) == (False, False)
    writer.commit()  # no open transaction: still publishes
    assert ready(Connection.open_read_only(path)) == (True, True)

    writer.execute("INSERT INTO t (id, a, b) VALUES ('d', 3, 'y')")
    assert writer.publish_read_models() is None
    assert ready(Connection.open_read_only(path)) == (True, True)


def test_reader_of_another_generation_adopts_nothing(writer, path):
    writer.publish_read_models()
    # A write raises the generation; the model stays at the old one.
    writer.execute("DELETE FROM t WHERE id = 'r3'")
    reader = Connection.open_read_only(path)
    assert ready(reader) == (False, False)
    ids, _, _, cells = indexed_reads(reader)
    assert "r3" not in ids and len(ids) == 39
    assert cells >= 199  # built by reading the table

    # An older reader keeps its rows while the writer moves on.
    writer.publish_read_models()
    older = Connection.open_read_only(path)
    assert ready(older) == (True, True)
    writer.execute("UPDATE t SET a = 3 WHERE id = 'r0'")
    writer.execute("DELETE FROM t WHERE id = 'r8'")
    writer.publish_read_models()
    ids, _, _, _ = indexed_reads(older)
    assert "r8" in ids and "r0" not in ids and len(ids) == 39
    newer = Connection.open_read_only(path)
    ids, _, scans, cells = indexed_reads(newer)
    assert "r8" not in ids and "r0" in ids and (scans, cells) == (0, 0)


def test_partial_index_tables_are_not_published(writer, path):
    writer.execute("CREATE TABLE p (id TEXT, c INTEGER)")
    writer.execute("CREATE INDEX p_c ON p (c) WHERE c > 0")
    writer.execute("INSERT INTO p (id, c) VALUES ('a', 1)")
    writer.publish_read_models()
    reader = Connection.open_read_only(path)
    assert ready(reader, "p") == (False, False)
    assert ready(reader, "t") == (True, True)


def test_publish_refusals(writer, path):
    reader = Connection.open_read_only(path)
    with pytest.raises(OperationalError) as e:
        reader.publish_read_models()
    assert str(e.value) == "publish_read_models: connection is not read-write"
    writer.execute("BEGIN")
    with pytest.raises(OperationalError) as e:
        writer.publish_read_models()
    assert str(e.value) == "publish_read_models: cannot run inside an open transaction"
    writer.execute("ROLLBACK")
    writer.publish_read_models()
    writer.close()
    with pytest.raises(ProgrammingError, match="Cannot operate on a closed database."):
        writer.publish_read_models()


SETTINGS_SCRIPT = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, %(host)r)
    from vorn_mcp_native import engine
    C = engine.Connection
    path = %(path)r
    w = C.open(path)
    w.execute("PRAGMA journal_mode=WAL")
    w.execute("CREATE TABLE t (id TEXT, a INTEGER)")
    w.execute("CREATE INDEX t_a ON t (a)")
    w.execute("INSERT INTO t (id, a) VALUES ('x', 1)")
    def ready():
        r = C.open_read_only(path)
        out = r.col_index_ready("t")
        del r
        return out
    def commit():
        w.execute("BEGIN")
        w.execute("INSERT INTO t (id, a) VALUES ('y', 2)")
        w.execute("COMMIT")
    out = []
    ready()                        # demand
    commit(); out.append(ready())  # published at once
    commit(); out.append(ready())  # throttled: queued
    time.sleep(%(wait)s)
    w.execute("SELECT COUNT(*) FROM t WHERE a = 9")  # the retry publishes
    out.append(ready())
    print(",".join("1" if x else "0" for x in out))
""")


@pytest.mark.parametrize("interval, ttl, wait, want", [
    ("1500", None, 1.6, "1,0,1"),
    ("+1500", None, 1.6, "1,0,1"),
    ("0", None, 0, "1,1,1"),
    # Garbage falls back to 250 ms.
    (" 1500", None, 0.3, "1,0,1"),
    ("18446744073709551616", None, 0.3, "1,0,1"),
    # A demand lifetime of zero: no commit publishes.
    ("0", "0", 0, "0,0,0"),
])
def test_throttle_and_retry_follow_the_environment(tmp_path, interval, ttl, wait, want):
    env = dict(os.environ, DORRA_INDEX_PUBLISH_MIN_INTERVAL_MS=interval)
    env.pop("DORRA_INDEX_DEMAND_TTL_SEC", None)
    if ttl is not None:
        env["DORRA_INDEX_DEMAND_TTL_SEC"] = ttl
    script = SETTINGS_SCRIPT % {"host": HOST, "path": str(tmp_path / "records.db"), "wait": wait}
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == want


@pytest.fixture(params=[True, False], ids=["wal", "journal"])
def writer_of_either_mode(request, path):
    from vorn_mcp_native.engine import Connection as C
    w = C.open(path)
    if request.param:
        w.execute("PRAGMA journal_mode=WAL")
    w.execute("CREATE TABLE t (id TEXT, a INTEGER, b TEXT)")
    w.execute("CREATE INDEX t_a ON t (a)")
    w.executemany("INSERT INTO t (id, a, b) VALUES (?, ?, ?)", [["r%d" % i, i % 5, "x"] for i in range(200)])
    yield w
    w.close()


def test_readers_adopt_on_threads_while_the_writer_commits(writer_of_either_mode, path):
    writer = writer_of_either_mode
    # A round fenced by a checkpoint checks nothing, so rounds that got
    # through are counted: the writer goes on until every reader has some,
    # and some of them must have opened on a published model.
    readers = 3
    stop = threading.Event()
    errors = []
    checked = [0] * readers
    adopted = [0] * readers

    def read(n):
        try:
            while not stop.is_set():
                try:
                    r = Connection.open_read_only(path)
                    took = ready(r) == (True, True)
                    by_index = rows(r.execute("SELECT COUNT(*) FROM t WHERE a = 3"))
                    by_scan = rows(r.execute("SELECT COUNT(*) FROM t WHERE a >= 3 AND a <= 3"))
                    ids = rows(r.execute("SELECT id FROM t WHERE id = 'r42' LIMIT 1"))
                    del r
                except Exception as e:  # a checkpoint may fence a reader
                    if "snapshot" not in str(e):
                        raise
                    continue
                assert by_index == by_scan, (by_index, by_scan)
                assert ids == [("r42",)]
                checked[n] += 1
                adopted[n] += took
        except BaseException as e:  # noqa: B902 - reported by the test
            errors.append(e)

    threads = [threading.Thread(target=read, args=(n,)) for n in range(readers)]
    for t in threads:
        t.start()
    try:
        i = 0
        while i < 40 or (min(checked) < 3 or not sum(adopted)) and i < 4000 and not errors:
            writer.execute("BEGIN")
            writer.execute("INSERT INTO t (id, a, b) VALUES (?, 3, 'z')", ("w%d" % i,))
            if i % 6 == 5:
                writer.execute("DELETE FROM t WHERE id = 'r42'")
                writer.execute("INSERT INTO t (id, a, b) VALUES ('r42', 2, 'z')")
            writer.execute("COMMIT")
            if i % 4 == 0:
                writer.publish_read_models()
            i += 1
    finally:
        stop.set()
        for t in threads:
            t.join(60)
    assert not errors, errors
    assert min(checked) >= 1, checked
    assert sum(adopted) >= 1, (checked, adopted)
