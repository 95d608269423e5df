"""Index snapshots handed between connections of one store in one process:
export and adoption, the entries an adoption skips (open transaction, moved
write generation, other index columns, another store file), reads served by
adopted indexes without a scan, isolation of later writes, the argument and
closed checks, and the locking of the export (interpreter lock released
while waiting; the non-blocking variant gives None on a busy connection)."""
import sys
import threading

import pytest

from vorn_mcp_native import engine
from vorn_mcp.errors import ProgrammingError

Connection = engine.Connection
IndexSnapshot = engine.IndexSnapshot
# Groups every row of `big` apart: it holds the connection mutex for a good
# part of a second.
SLOW_SQL = "SELECT s, COUNT(*) FROM big GROUP BY s"


def make_store(path, n=200, wal=True):
    c = Connection.open(path)
    if wal:
        c.execute("PRAGMA journal_mode=WAL")
    c.execute("CREATE TABLE t (id TEXT, a INTEGER, b TEXT, c INTEGER)")
    c.execute("CREATE INDEX t_a ON t (a)")
    c.execute("CREATE INDEX t_c ON t (c)")
    c.executemany("INSERT INTO t (id, a, b, c) VALUES (?, ?, ?, ?)",
                  [["r%d" % i, i % 5, "x", 1000 - i] for i in range(n)])
    return c


@pytest.fixture
def writer(path):
    c = make_store(path)
    yield c
    c.close()


def rows(cur):
    return [tuple(r) for r in cur.fetchall()]


def ready(c, table="t"):
    return c.col_index_ready(table), c.id_index_ready(table)


def build(c):
    """Builds t's column, id and ordered indexes the way statements do."""
    c.execute("SELECT id FROM t WHERE a = 1")
    c.execute("SELECT id FROM t WHERE id = 'r1' LIMIT 1")
    c.execute("SELECT id FROM t ORDER BY c LIMIT 1")


def reads(c):
    """Answers of t's three indexed access paths, and the scans they took."""
    c.reset_full_scan_count()
    c.reset_cells_visited_count()
    out = (sorted(r[0] for r in rows(c.execute("SELECT id FROM t WHERE a = 3"))),
           rows(c.execute("SELECT a, c FROM t WHERE id = 'r42' LIMIT 1")),
           rows(c.execute("SELECT id FROM t ORDER BY c LIMIT 3")))
    return out, (c.full_scan_count(), c.cells_visited_count())


def from_table(c):
    """The answers of reads() worked out from every row of t, read without
    an index."""
    data = rows(c.execute("SELECT id, a, c FROM t"))
    return (sorted(i for i, a, _ in data if a == 3),
            [(a, v) for i, a, v in data if i == "r42"][:1],
            [(i,) for i, _, _ in sorted(data, key=lambda r: r[2])[:3]])


def handed_over(exporter, path):
    """A reader of `path` that adopted what `exporter` built and exported
    before it was closed."""
    build(exporter)
    snap = exporter.export_built_indexes()
    exporter.close()
    reader = Connection.open_read_only(path)
    reader.adopt_built_indexes(snap)
    return reader


def test_a_reader_that_adopts_reads_without_a_scan(writer, path):
    build(writer)
    snap = writer.export_built_indexes()
    assert type(snap) is IndexSnapshot

    reader = Connection.open_read_only(path)
    assert ready(reader) == (False, False)
    assert reader.adopt_built_indexes(snap) is None
    assert ready(reader) == (True, True)
    got, counters = reads(reader)
    assert counters == (0, 0)
    assert got == (sorted("r%d" % i for i in range(3, 200, 5)), [(2, 958)], [("r199",), ("r198",), ("r197",)])
    assert got == from_table(reader)


def test_export_is_empty_inside_begin(writer, path):
    build(writer)
    writer.execute("BEGIN")
    empty = writer.export_built_indexes()
    also_empty = writer.try_export_built_indexes()
    writer.execute("COMMIT")
    for snap in (empty, also_empty):
        assert type(snap) is IndexSnapshot
        reader = Connection.open_read_only(path)
        reader.adopt_built_indexes(snap)
        assert ready(reader) == (False, False)

    reader = Connection.open_read_only(path)
    reader.adopt_built_indexes(writer.export_built_indexes())
    assert ready(reader) == (True, True)


def test_an_exporter_without_built_indexes_gives_a_snapshot_that_adopts_nothing(writer, path):
    snap = writer.export_built_indexes()
    reader = Connection.open_read_only(path)
    reader.adopt_built_indexes(snap)
    assert ready(reader) == (False, False)


@pytest.mark.parametrize("change", [
    "INSERT INTO t (id, a, b, c) VALUES ('late', 3, 'y', 1)",
    "DELETE FROM t WHERE id = 'r3'",
    "UPDATE t SET a = 3 WHERE id = 'r4'",
    "CREATE INDEX t_b ON t (b)",
])
def test_a_snapshot_of_another_state_adopts_nothing(writer, path, change):
    # A committed write moves the write generation; a new index changes the
    # in-memory index columns. Either way the adopter builds its own.
    build(writer)
    snap = writer.export_built_indexes()
    writer.execute(change)
    reader = Connection.open_read_only(path)
    reader.adopt_built_indexes(snap)
    assert ready(reader) == (False, False)
    assert reads(reader)[0] == from_table(reader)


def test_a_snapshot_of_another_store_file_adopts_nothing(writer, path, tmp_path):
    # The same schema and the same writes give the same write generation,
    # but the row keys name rows of the other file.
    reader = handed_over(make_store(str(tmp_path / "other.db"), n=150), path)
    assert ready(reader) == (False, False)
    assert len(rows(reader.execute("SELECT id FROM t WHERE a = 3"))) == 40


def test_one_snapshot_adopted_twice_and_into_two_connections(writer, path):
    build(writer)
    snap = writer.export_built_indexes()
    first = Connection.open_read_only(path)
    second = Connection.open_read_only(path)
    first.adopt_built_indexes(snapshot=snap)
    first.adopt_built_indexes(snap)  # already built: skipped
    second.adopt_built_indexes(snap)
    for reader in (first, second):
        assert ready(reader) == (True, True)
        got, counters = reads(reader)
        assert (got, counters) == (from_table(reader), (0, 0))


def test_the_snapshot_outlives_its_exporter(path):
    reader = handed_over(make_store(path), path)
    assert ready(reader) == (True, True)
    got, counters = reads(reader)
    assert counters == (0, 0)
    assert got == from_table(reader)


def test_after_adoption_neither_side_sees_the_others_writes(writer, path):
    # A reader builds and exports, the writer (which built nothing) adopts:
    # the writer's writes go to its own copies of the maps, and the reader
    # (and the snapshot) keep the state they had.
    reader = Connection.open_read_only(path)
    build(reader)
    snap = reader.export_built_indexes()
    before = reads(reader)[0]

    assert ready(writer) == (False, False)
    writer.adopt_built_indexes(snap)
    assert ready(writer) == (True, True)
    writer.execute("INSERT INTO t (id, a, b, c) VALUES ('late', 3, 'y', 1)")
    writer.execute("DELETE FROM t WHERE id = 'r3'")
    writer.execute("UPDATE t SET id = 'r42', c = 5 WHERE id = 'r43'")
    writer.execute("DELETE FROM t WHERE id = 'r42' AND c = 958")
    after, _ = reads(writer)
    assert after == (sorted(["late", "r42"] + ["r%d" % i for i in range(8, 200, 5) if i != 43]),
                     [(3, 5)], [("late",), ("r42",), ("r199",)])
    assert after == from_table(writer)

    assert reads(reader)[0] == before == from_table(reader)
    # A connection of the new state adopting the snapshot takes nothing: the
    # writes moved the generation.
    late = Connection.open_read_only(path)
    late.adopt_built_indexes(snap)
    assert ready(late) == (False, False)
    assert reads(late)[0] == after


@pytest.mark.parametrize("wal", [True, False], ids=["wal", "journal"])
def test_readers_adopt_one_snapshot_on_threads_while_the_exporter_writes(path, wal):
    # A rollback-journal commit rewrites the store file in place, so there a
    # reader's statement after it is fenced (and counted) instead of reading
    # a state that is gone; each reader reads once before the writer starts.
    writer = make_store(path, wal=wal)
    build(writer)
    snap = writer.export_built_indexes()
    readers = [Connection.open_read_only(path) for _ in range(4)]
    expected = from_table(readers[0])
    errors, fenced, go = [], [], threading.Barrier(len(readers) + 1)

    def adopt_and_read(reader):
        try:
            reader.adopt_built_indexes(snap)
            assert ready(reader) == (True, True)
            assert reads(reader)[0] == expected
            go.wait(60)
            for _ in range(20):
                try:
                    got = reads(reader)[0]
                except engine.SnapshotFenceError:
                    assert not wal
                    fenced.append(reader)
                    break
                assert got == expected
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)
            go.abort()

    threads = [threading.Thread(target=adopt_and_read, args=(r,)) for r in readers]
    for t in threads:
        t.start()
    try:
        go.wait(60)
        for i in range(20):
            writer.execute("INSERT INTO t (id, a, b, c) VALUES (?, 3, 'w', ?)", ["w%d" % i, -i])
            writer.execute("UPDATE t SET a = 3 WHERE id = ?", ["r%d" % (i + 1)])
    finally:
        for t in threads:
            t.join(120)
    assert not any(t.is_alive() for t in threads) and not errors, errors
    assert reads(writer)[0] == from_table(writer)
    writer.close()


@pytest.mark.parametrize("bad", [None, 42, "snapshot", object()])
def test_adopt_checks_its_snapshot_argument_first(writer, bad):
    with pytest.raises(TypeError, match=r"^argument 'snapshot': .*IndexSnapshot"):
        writer.adopt_built_indexes(bad)
    closed = writer.share()
    closed.close()
    with pytest.raises(TypeError, match=r"^argument 'snapshot': "):
        closed.adopt_built_indexes(bad)
    with pytest.raises(TypeError, match=r"^argument 'snapshot': "):
        closed.adopt_built_indexes(snapshot=bad)


def test_closed_connection(writer):
    snap = writer.export_built_indexes()
    closed = writer.share()
    closed.close()
    for call in (closed.export_built_indexes, closed.try_export_built_indexes,
                 lambda: closed.adopt_built_indexes(snap)):
        with pytest.raises(ProgrammingError, match=r"^Cannot operate on a closed database\.$"):
            call()
    with pytest.raises(TypeError):
        writer.adopt_built_indexes()
    with pytest.raises(TypeError):
        writer.export_built_indexes(snap)
    with pytest.raises(TypeError):
        IndexSnapshot()


@pytest.fixture
def busy(writer):
    """`writer` with a table that keeps SLOW_SQL inside the connection mutex
    for a while (the interpreter lock released)."""
    writer.execute("CREATE TABLE big (a INTEGER, s TEXT)")
    writer.executemany("INSERT INTO big (a, s) VALUES (?, ?)",
                       [[i, "abcdefabcdef%d" % (i * 7919 % 200000)] for i in range(200000)])
    build(writer)
    return writer


def start_long_statement(c):
    """Runs SLOW_SQL on `c` in a thread and returns once the statement holds
    the connection mutex, as seen by the one-attempt export; None means the
    statement ended before that was seen."""
    done = []
    t = threading.Thread(target=lambda: done.append(len(c.execute(SLOW_SQL).fetchall())))
    t.start()
    while t.is_alive():
        if c.try_export_built_indexes() is None:
            return t, done
    t.join()
    return None, done


def test_try_export_gives_none_while_another_thread_holds_the_connection(busy, path):
    for _ in range(5):  # the statement is long; a retry only guards a slow start
        t, done = start_long_statement(busy)
        if t is not None:
            break
    assert t is not None, "the long statement never held the mutex while watched"
    t.join(120)
    assert done == [200000]
    snap = busy.try_export_built_indexes()
    assert type(snap) is IndexSnapshot
    reader = Connection.open_read_only(path)
    reader.adopt_built_indexes(snap)
    assert ready(reader) == (True, True)


def test_export_waits_for_the_connection_with_the_interpreter_lock_released(busy, path):
    t, done = start_long_statement(busy)
    assert t is not None
    got, entered = [], threading.Event()

    def export():
        def watch(frame, event, arg):
            if event == "c_call" and getattr(arg, "__name__", "") == "export_built_indexes":
                entered.set()
        sys.setprofile(watch)
        try:
            got.append(busy.export_built_indexes())
        finally:
            sys.setprofile(None)

    waiter = threading.Thread(target=export)
    waiter.start()
    assert entered.wait(60)
    # The exporter is inside the call, waiting for the mutex the statement
    # holds. Had it kept the interpreter lock, this thread would run again
    # only once the statement and the export were over.
    still_busy = busy.try_export_built_indexes() is None
    alive = waiter.is_alive()
    t.join(120)
    waiter.join(120)
    assert still_busy and alive
    assert done == [200000] and len(got) == 1 and type(got[0]) is IndexSnapshot
    reader = Connection.open_read_only(path)
    reader.adopt_built_indexes(got[0])
    assert ready(reader) == (True, True)
