"""A store takes over only the persisted indexes written for itself and
undamaged. Neighbouring stores made by the same statements have the same
write generations and row counts, so a file of theirs would match every
stamp while its rows differ: whether the file is theirs by sharing a
directory, by a link, or because the store was made again under the same
path, every answer that an index gives equals the answer of a plain scan on
the same connection. A store copied with its file still takes it over. And
no single flipped bit of a persisted file makes an index answer wrongly."""
import os
import random
import shutil
import time

import pytest

from vorn_mcp_native import engine

Connection = engine.Connection
ROWS = 300


def make(path, differing=()):
    """A table t (id, c) of 300 rows with an index on c, by the same
    statements whatever `differing` says: the rows it names hold other ids
    and values, at both ends of c's range."""
    c = Connection.open(str(path))
    c.execute("CREATE TABLE t (id TEXT, c INTEGER)")
    c.execute("CREATE INDEX t_c ON t (c)")
    rows = []
    for i in range(ROWS):
        if i in differing:
            j = differing.index(i)
            rows.append(["s%d" % i, -5 - j if j % 2 == 0 else 1000 + j])
        else:
            rows.append(["r%d" % i, i % 10])
    c.executemany("INSERT INTO t (id, c) VALUES (?, ?)", rows)
    return c


def persist(c):
    c.execute("SELECT MIN(c) FROM t").fetchall()  # builds the ordered index, which goes into the file too
    c.persist_col_indexes()
    c.close()


def fetch(c, sql, params=()):
    return [tuple(r) for r in c.execute(sql, list(params)).fetchall()]


def check_against_scan(c):
    """Every indexed answer of `c` against what a scan of the same
    connection reads (NOT (x <> ?) takes no index)."""
    c.reset_cells_visited_count()
    table = fetch(c, "SELECT id, c FROM t WHERE NOT (c <> c)")
    assert c.cells_visited_count() == ROWS
    assert len(table) == ROWS
    values = sorted({v for _, v in table} | {-5, 1000, 1001, 3})
    for v in values:
        want = sorted(i for i, x in table if x == v)
        assert sorted(fetch(c, "SELECT id FROM t WHERE c = ?", [v])) == [(i,) for i in want], v
        assert sorted(fetch(c, "SELECT id FROM t WHERE NOT (c <> ?)", [v])) == [(i,) for i in want], v
    for a, b in [(3, -5), (0, 1001), (-6, 9)]:
        want = sorted((i,) for i, x in table if x in (a, b))
        assert sorted(fetch(c, "SELECT id FROM t WHERE c IN (?, ?)", [a, b])) == want, (a, b)
    column = sorted(x for _, x in table)
    assert fetch(c, "SELECT c FROM t ORDER BY c LIMIT 12") == [(x,) for x in column[:12]]
    assert fetch(c, "SELECT c FROM t ORDER BY c DESC LIMIT 12") == [(x,) for x in column[::-1][:12]]
    assert fetch(c, "SELECT MIN(c) FROM t") == [(column[0],)]
    assert fetch(c, "SELECT MAX(c) FROM t") == [(column[-1],)]
    for i in (0, 7, 150, 299):
        for name in ("r%d" % i, "s%d" % i):
            want = [(x,) for n, x in table if n == name]
            assert fetch(c, "SELECT c FROM t WHERE id = ?", [name]) == want, name


def ready(c):
    return c.col_index_ready("t"), c.id_index_ready("t")


def same_directory(tmp_path, differing):
    persist(make(tmp_path / "a.db"))
    make(tmp_path / "b.db", differing).close()
    return tmp_path / "b.db"


def linked_sidecar(tmp_path, differing):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    persist(make(tmp_path / "a" / "x.db"))
    make(tmp_path / "b" / "x.db", differing).close()
    os.symlink(tmp_path / "a" / "records.colindex", tmp_path / "b" / "records.colindex")
    return tmp_path / "b" / "x.db"


def made_again(tmp_path, differing):
    persist(make(tmp_path / "x.db"))
    os.remove(tmp_path / "x.db")
    make(tmp_path / "x.db", differing).close()
    # As from a backup: the old file now looks newer than the new store.
    later = time.time() + 60
    os.utime(tmp_path / "records.colindex", (later, later))
    return tmp_path / "x.db"


def copied(tmp_path, differing):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    persist(make(tmp_path / "a" / "x.db"))
    for name in ("x.db", "records.colindex"):
        shutil.copy2(tmp_path / "a" / name, tmp_path / "b" / name)
    return tmp_path / "b" / "x.db"


LAYOUTS = [(layout, k) for layout in (same_directory, linked_sidecar, made_again) for k in (1, 3, 30)]


@pytest.mark.parametrize("layout,k", LAYOUTS + [(copied, 0)],
                         ids=["%s-%d" % (f.__name__, k) for f, k in LAYOUTS] + ["copied"])
def test_indexed_answers_equal_the_scan_whichever_store_wrote_the_file(tmp_path, layout, k):
    differing = tuple(range(7, ROWS, ROWS // k))[:k] if k else ()
    path = layout(tmp_path, differing)
    c = Connection.open(str(path))
    # A copy keeps its file; any other store builds its own indexes.
    assert ready(c) == ((True, True) if layout is copied else (False, False))
    check_against_scan(c)
    c.close()
    # (A read-only connection may also take what one of the process
    # published; the answers are what matters.)
    check_against_scan(Connection.open_read_only(str(path)))


def test_no_flipped_bit_of_the_file_is_answered_from(tmp_path):
    path = str(tmp_path / "x.db")
    persist(make(path))
    sidecar = tmp_path / "records.colindex"
    good = sidecar.read_bytes()
    c = Connection.open(path)
    assert ready(c) == (True, True)
    c.close()
    rng = random.Random(28)
    adopted = 0
    for _ in range(150):
        at = rng.randrange(len(good) * 8)
        bad = bytearray(good)
        bad[at // 8] ^= 1 << (at % 8)
        # A new file each time, so that no decode of an earlier one is reused.
        (tmp_path / "next").write_bytes(bytes(bad))
        os.replace(tmp_path / "next", sidecar)
        c = Connection.open(path)
        if any(ready(c)):
            adopted += 1
        check_against_scan(c)
        c.close()
    assert adopted == 0
