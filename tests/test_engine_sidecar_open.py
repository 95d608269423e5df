"""Indexes persisted beside the store and taken over by the next connection
opened on it: ready at once and answering without reading the table, with the
answers a connection without the file gives; a table written after the file
was saved, or a damaged file, is built by reading the table instead."""
import os

import pytest

from vorn_mcp_native import engine

Connection = engine.Connection

QUERIES = [
    "SELECT id FROM t WHERE a = 3 ORDER BY id",
    "SELECT a, b FROM t WHERE id = 'r42' LIMIT 1",
    "SELECT id FROM t WHERE id IN ('r1', 'r77', 'nope') ORDER BY id",
    "SELECT k FROM u WHERE k = 7",
    "SELECT COUNT(*) FROM u WHERE m = 'even'",
    "SELECT id, a FROM t ORDER BY a DESC LIMIT 3",
]


@pytest.fixture
def sidecar(tmp_path):
    return str(tmp_path / "records.colindex")


def fill(path):
    c = Connection.open(path)
    c.execute("CREATE TABLE t (id TEXT, a INTEGER, b TEXT)")
    c.execute("CREATE INDEX t_a ON t (a)")
    c.execute("CREATE TABLE u (k INTEGER, m TEXT)")
    c.execute("CREATE INDEX u_k ON u (k)")
    c.execute("CREATE INDEX u_m ON u (m)")
    c.executemany("INSERT INTO t (id, a, b) VALUES (?, ?, ?)", [["r%d" % i, i % 5, "x%d" % i] for i in range(200)])
    c.executemany("INSERT INTO u (k, m) VALUES (?, ?)", [[i, "even" if i % 2 == 0 else "odd"] for i in range(50)])
    c.execute(QUERIES[-1]).fetchall()  # builds the ordered index of a
    return c


def persisted(path, *after):
    """A filled store whose indexes were persisted, then the statements
    `after`, run by the writer before it closes."""
    c = fill(path)
    c.persist_col_indexes()
    for sql in after:
        c.execute(sql)
    c.close()


def answers(c):
    return [[tuple(r) for r in c.execute(sql).fetchall()] for sql in QUERIES]


def ready(c, table):
    return c.col_index_ready(table), c.id_index_ready(table)


def answers_without_scan(c):
    """The answers, checking that no query read the whole table."""
    c.reset_full_scan_count()
    out = answers(c)
    assert c.full_scan_count() == 0
    return out


def reference(path, sidecar):
    """The answers of a connection that has no file to take over."""
    os.rename(sidecar, sidecar + ".away")
    try:
        c = Connection.open(path)
        assert ready(c, "t") == (False, False)
        out = answers(c)
        c.close()
        return out
    finally:
        os.rename(sidecar + ".away", sidecar)


@pytest.mark.parametrize("read_only", [False, True])
def test_next_connection_takes_over_the_persisted_indexes(path, sidecar, read_only):
    persisted(path)
    want = reference(path, sidecar)
    c = Connection.open_read_only(path) if read_only else Connection.open(path)
    assert ready(c, "t") == (True, True)
    assert c.col_index_ready("u")
    assert answers_without_scan(c) == want


def test_a_table_written_after_the_persist_is_built_again(path, sidecar):
    persisted(path, "INSERT INTO t (id, a, b) VALUES ('late', 3, 'y')")
    want = reference(path, sidecar)
    assert ["late"] in [list(r) for r in want[0]]

    c = Connection.open(path)
    assert ready(c, "t") == (False, False)
    assert c.col_index_ready("u")
    assert answers(c) == want
    # Persisted again, the next connection takes the table as well.
    c.persist_col_indexes()
    c.close()
    again = Connection.open(path)
    assert ready(again, "t") == (True, True)
    assert answers_without_scan(again) == want


def test_an_index_added_after_the_persist_skips_that_table(path, sidecar):
    persisted(path, "CREATE INDEX t_b ON t (b)")
    c = Connection.open(path)
    assert ready(c, "t") == (False, False)
    assert c.col_index_ready("u")
    assert [tuple(r) for r in c.execute("SELECT id FROM t WHERE b = 'x9'").fetchall()] == [("r9",)]


@pytest.mark.parametrize("damage", ["truncated", "empty", "garbage", "flipped"])
def test_a_damaged_file_is_ignored(path, sidecar, damage):
    persisted(path)
    want = reference(path, sidecar)
    data = open(sidecar, "rb").read()
    damaged = {
        "truncated": data[: len(data) // 2],
        "empty": b"",
        "garbage": b"not a sidecar" + data,
        # The top map's head made an array's: no longer a record.
        "flipped": bytes([0x82]) + data[1:],
    }[damage]
    with open(sidecar, "wb") as f:
        f.write(damaged)

    c = Connection.open(path)
    assert ready(c, "t") == (False, False)
    assert not c.col_index_ready("u")
    assert answers(c) == want


def test_a_bare_file_name_finds_the_file_in_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    persisted("records.db")
    assert os.path.exists(tmp_path / "records.colindex")
    c = Connection.open("records.db")
    assert ready(c, "t") == (True, True)
    assert answers_without_scan(c)[1] == [(2, "x42")]


# Values of one indexed column where `=` against a number cannot be answered
# from the key texts alone: texts that read as numbers, a NaN, Floats beside
# Ints. Each column holds one kind of them, so a taken-over index must know,
# column by column, where the lookup does not apply or must probe the Float
# keys too.
MIXED_ROWS = [
    (1, "5", 5, 2.0),
    (2, 5, "x", 2),
    (3, " 5", float("nan"), 7),
    (4, "abc", 5.0, 2.5),
    (5, None, 6, None),
]
MIXED_QUERIES = [
    "SELECT k FROM m WHERE t = 5 ORDER BY k",
    "SELECT k FROM m WHERE t = '5' ORDER BY k",
    "SELECT k FROM m WHERE n = 5 ORDER BY k",
    "SELECT k FROM m WHERE n = 5.0 ORDER BY k",
    "SELECT k FROM m WHERE f = 2 ORDER BY k",
    "SELECT k FROM m WHERE f = 2.0 ORDER BY k",
    "SELECT k FROM m WHERE f = 7.0 ORDER BY k",
]


def test_numbers_against_mixed_columns_answer_as_without_the_file(path, sidecar):
    c = Connection.open(path)
    c.execute("CREATE TABLE m (k INTEGER, t BLOB, n BLOB, f BLOB)")
    for col in "tnf":
        c.execute(f"CREATE INDEX m_{col} ON m ({col})")
    c.executemany("INSERT INTO m (k, t, n, f) VALUES (?, ?, ?, ?)", [list(r) for r in MIXED_ROWS])
    for sql in MIXED_QUERIES:
        c.execute(sql).fetchall()
    c.persist_col_indexes()
    c.close()

    def run(c):
        return [[tuple(r) for r in c.execute(sql).fetchall()] for sql in MIXED_QUERIES]

    os.rename(sidecar, sidecar + ".away")
    bare = Connection.open(path)
    want = run(bare)
    bare.close()
    os.rename(sidecar + ".away", sidecar)
    assert want[0] and want[4]

    adopted = Connection.open(path)
    assert adopted.col_index_ready("m")
    assert run(adopted) == want


# What may happen between an open that took the file over and the first use
# of each column it took, whose keys are entered only then: writes, which
# copy the map shared with the process's decode of the file, and a reader
# that takes the same decode and refreshes past a commit. Each connection
# then answers as one opened without the file, after the same steps.
def _writes(path, sidecar, c):
    c.execute("INSERT INTO t (id, a, b) VALUES ('late', 3, 'y')")
    c.execute("UPDATE t SET a = 3 WHERE id = 'r1'")
    c.execute("DELETE FROM t WHERE id = 'r8'")
    c.execute("UPDATE u SET k = 7 WHERE k = 8")
    c.execute("DELETE FROM u WHERE m = 'odd' AND k < 20")
    return c


def _reader_after_a_commit(path, sidecar, c):
    reader = Connection.open_read_only(path)
    _writes(path, sidecar, c)
    c.commit()
    reader.raw_conn().refresh()
    answers(reader)  # the reader's first uses, after the writer's
    return reader


def _second_connection_after_writes(path, sidecar, c):
    _writes(path, sidecar, c)
    c.close()
    return Connection.open(path)


def _open_beside_a_write_not_committed(path, sidecar, c):
    # The writer's maps, the ordered one too, are shared with the process's
    # decode of the file, which the next open takes over: the writer's
    # change must stay its own.
    c.execute("BEGIN")
    c.execute("UPDATE t SET a = 9 WHERE id = 'r3'")
    c.execute("DELETE FROM t WHERE id = 'r4'")
    c.execute("INSERT INTO t (id, a, b) VALUES ('new', 8, 'z')")
    return Connection.open_read_only(path)


BEFORE_FIRST_USE = [_writes, _reader_after_a_commit, _second_connection_after_writes,
                    _open_beside_a_write_not_committed]


@pytest.mark.parametrize("step", BEFORE_FIRST_USE, ids=lambda f: f.__name__.strip("_"))
def test_what_happens_before_the_first_use_answers_as_without_the_file(tmp_path, step):
    got = {}
    for side in ("bare", "file"):
        os.mkdir(tmp_path / side)
        path = str(tmp_path / side / "records.db")
        sidecar = str(tmp_path / side / "records.colindex")
        persisted(path)
        if side == "bare":
            os.remove(sidecar)
        c = Connection.open(path)
        assert c.col_index_ready("t") == (side == "file")
        got[side] = answers(step(path, sidecar, c))
    assert got["file"] == got["bare"]


def test_pages_read_after_taking_over_a_large_file_hold_the_table(path, sidecar):
    """A file large enough that the open hands its buffer, once decoded, to
    the images of the pages read next (the table's are more than the
    recycled images kept): those pages, read and rewritten, hold what the
    table holds, in this connection and the next."""
    c = Connection.open(path)
    c.execute("CREATE TABLE t (id TEXT, a INTEGER, b TEXT)")
    c.execute("CREATE INDEX t_a ON t (a)")
    c.executemany("INSERT INTO t (id, a, b) VALUES (?, ?, ?)",
                  [["r%d" % i, i % 7, "b%d." % i * (1 + i % 200)] for i in range(10000)])
    c.execute("SELECT id FROM t WHERE a = 1").fetchall()
    c.persist_col_indexes()
    c.close()
    assert os.path.getsize(sidecar) >= 64 << 10
    everything = "SELECT * FROM t ORDER BY id"
    os.rename(sidecar, sidecar + ".away")
    bare = Connection.open(path)
    want = [tuple(r) for r in bare.execute(everything).fetchall()]
    bare.close()
    os.rename(sidecar + ".away", sidecar)

    c = Connection.open(path)
    assert c.col_index_ready("t")
    assert [tuple(r) for r in c.execute(everything).fetchall()] == want
    assert sorted(r[0] for r in c.execute("SELECT id FROM t WHERE a = 3").fetchall()) == \
        [r[0] for r in want if r[1] == 3]
    c.execute("UPDATE t SET b = 'changed' WHERE a = 2")
    c.execute("DELETE FROM t WHERE a = 5")
    changed = sorted((i, a, "changed" if a == 2 else b) for i, a, b in want if a != 5)
    assert [tuple(r) for r in c.execute(everything).fetchall()] == changed
    c.close()
    again = Connection.open(path)
    assert [tuple(r) for r in again.execute(everything).fetchall()] == changed
    again.close()
