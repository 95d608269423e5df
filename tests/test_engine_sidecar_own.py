"""A store takes over only the persisted indexes written for itself, in its
present history, and undamaged. Neighbouring stores made by the same
statements have the same write generations and row counts, so a file of
theirs would match every stamp while its rows differ: whether the file is
theirs by sharing a directory, by a link, or because the store was made
again under the same path, or whether the store is a copy (beside the
original, or elsewhere with its file) or a backup put back, each side then
written as often as the other, every answer that an index gives equals the
answer of a plain scan on the same connection. A store copied with its file
still takes it over. No single flipped bit of a persisted file makes an
index answer wrongly, and neither does a file edited by hand and sealed
again into indexes that no table could have."""
import os
import random
import shutil
import time
import zlib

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


def check_against_scan(c, rows=ROWS):
    """Every indexed answer of `c` against what a scan of the same
    connection reads (NOT (x <> ?) takes no index)."""
    c.reset_cells_visited_count()
    table = fetch(c, "SELECT id, c FROM t WHERE NOT (c <> c)")
    assert c.cells_visited_count() == rows
    assert len(table) == rows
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
    names = {"s%d" % i for i in (0, 7, 150, 299)} | {"r%d" % i for i in range(ROWS)} | {n for n, _ in table}
    for name in sorted(names):
        want = [(x,) for n, x in table if n == name]
        assert fetch(c, "SELECT c FROM t WHERE id = ?", [name]) == want, name


def check_update_by_id(c):
    """UPDATE ... WHERE id = ? changes the rows that a scan finds under the
    id, and only those."""
    table = fetch(c, "SELECT id, c FROM t WHERE NOT (c <> c)")
    names = sorted({n for n, _ in table if not n.startswith("r")}) + ["r%d" % (ROWS // 2)]
    for j, name in enumerate(names):
        want = sum(1 for n, _ in table if n == name)
        assert c.execute("UPDATE t SET c = ? WHERE id = ?", [5000 + j, name]).rowcount == want, name
        assert fetch(c, "SELECT id FROM t WHERE NOT (c <> ?)", [5000 + j]) == [(name,)] * want, name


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


def update(path, rows, side):
    """One UPDATE a row: each row named gets an id and a value of this side
    (at the top of c's range, so that ORDER BY, MIN and MAX meet them)."""
    c = Connection.open(str(path))
    for j, i in enumerate(rows):
        c.execute("UPDATE t SET id = ?, c = ? WHERE id = ?",
                  ["%s%d" % (side, i), (2200 if side == "a" else 3300) + j, "r%d" % i])
    return c


def other_rows(differing):
    return [i + 1 for i in differing]


def diverged_copy(tmp_path, differing):
    make(tmp_path / "a.db").close()
    shutil.copy2(tmp_path / "a.db", tmp_path / "b.db")
    persist(update(tmp_path / "a.db", other_rows(differing), "a"))
    update(tmp_path / "b.db", differing, "b").close()
    return tmp_path / "b.db"


def diverged_copy_elsewhere(tmp_path, differing):
    copied(tmp_path, ())
    persist(update(tmp_path / "a" / "x.db", other_rows(differing), "a"))
    update(tmp_path / "b" / "x.db", differing, "b").close()
    # The file goes along again, as a later copy of the folder brings it.
    shutil.copy2(tmp_path / "a" / "records.colindex", tmp_path / "b" / "records.colindex")
    return tmp_path / "b" / "x.db"


def restored_from_backup(tmp_path, differing):
    (tmp_path / "backup").mkdir()
    make(tmp_path / "x.db").close()
    shutil.copy2(tmp_path / "x.db", tmp_path / "backup" / "x.db")
    persist(update(tmp_path / "x.db", other_rows(differing), "a"))
    # Put back in place; the directory's file stays.
    shutil.copyfile(tmp_path / "backup" / "x.db", tmp_path / "x.db")
    update(tmp_path / "x.db", differing, "b").close()
    return tmp_path / "x.db"


def copied(tmp_path, differing):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    persist(make(tmp_path / "a" / "x.db"))
    for name in ("x.db", "records.colindex"):
        shutil.copy2(tmp_path / "a" / name, tmp_path / "b" / name)
    return tmp_path / "b" / "x.db"


LAYOUTS = ([(layout, k) for layout in (same_directory, linked_sidecar, made_again) for k in (1, 3, 30)] +
           [(layout, k) for layout in (diverged_copy, diverged_copy_elsewhere, restored_from_backup)
            for k in (1, 3, 10)])


@pytest.mark.parametrize("layout,k", LAYOUTS + [(copied, 0)],
                         ids=["%s-%d" % (f.__name__, k) for f, k in LAYOUTS] + ["copied"])
def test_indexed_answers_equal_the_scan_whichever_store_wrote_the_file(tmp_path, layout, k):
    differing = tuple(range(7, ROWS, ROWS // k))[:k] if k else ()
    path = layout(tmp_path, differing)
    c = Connection.open(str(path))
    # A copy keeps its file; any other store builds its own indexes.
    assert ready(c) == ((True, True) if layout is copied else (False, False))
    check_against_scan(c)
    check_update_by_id(c)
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


def test_a_store_restored_in_place_answers_from_its_own_rows_in_the_same_process(tmp_path):
    """A backup copied over the store file (same path, same inode) while the
    process holds published read models, a COUNT(*) memo and a reader of
    the old file: the backup took as many writes, so every generation is
    the same, and it holds one row more."""
    path = tmp_path / "x.db"
    backup = tmp_path / "backup" / "x.db"
    backup.parent.mkdir()
    make(path).close()
    shutil.copy2(path, backup)
    b = Connection.open(str(backup))
    b.execute("UPDATE t SET id = 'b7', c = 3300 WHERE id = 'r7'")
    b.execute("INSERT INTO t (id, c) VALUES ('b300', 3301)")
    # One commit more than the live file, which raises no generation: the
    # open reader's snapshot tells the files apart by their commit counts.
    b.execute("CREATE TABLE other (x INTEGER)")
    b.close()

    w = update(path, [8, 9], "a")
    reader = Connection.open_read_only(str(path))
    assert fetch(reader, "SELECT COUNT(*) FROM t") == [(ROWS,)]
    check_against_scan(reader)  # builds the reader's own indexes
    w.publish_read_models()
    snapshot = w.export_built_indexes()
    w.persist_col_indexes()
    w.close()
    assert fetch(Connection.open_read_only(str(path)), "SELECT COUNT(*) FROM t") == [(ROWS,)]

    shutil.copyfile(backup, path)
    assert reader.raw_conn().refresh() is True
    adopter = Connection.open_read_only(str(path))
    adopter.adopt_built_indexes(snapshot)
    for c in (reader, adopter, Connection.open_read_only(str(path)), Connection.open(str(path))):
        assert fetch(c, "SELECT COUNT(*) FROM t") == [(ROWS + 1,)]
        check_against_scan(c, ROWS + 1)


def reseal(top):
    """The file of `top` sealed as the writer seals it: the CRC-32 of the
    item with its own four bytes zero, in a four-byte head."""
    cbor2 = pytest.importorskip("cbor2")
    top = dict(top)
    top["checksum"] = 0xFFFFFFFF
    raw = bytearray(cbor2.dumps(top))
    assert raw[-5:] == b"\x1a\xff\xff\xff\xff"
    raw[-4:] = bytes(4)
    raw[-4:] = zlib.crc32(bytes(raw)).to_bytes(4, "big")
    return bytes(raw)


def keys_of(index):
    return sorted(index["map"])


def row_in_two_lists(top):
    m = top["tables"][0]["index"]["map"]
    a, b = keys_of(top["tables"][0]["index"])[:2]
    m[a] = sorted(set(m[a]) | {m[b][0]})


def more_rows_than_the_table(top):
    m = top["tables"][0]["index"]["map"]
    k = keys_of(top["tables"][0]["index"])[0]
    m[k] = m[k] + [10 ** 6]


def two_entries_for_the_table(top):
    top["tables"].append(top["tables"][0])  # encoded twice


def row_under_two_ids(top):
    ids = top["tables"][0]["id_index"]["map"]
    ids["r0"] = ids["r1"]


def ordered_row_twice(top):
    m = top["tables"][0]["ordered_index"]["map"]
    a, b = list(m)[:2]
    m[a] = sorted(set(m[a]) | {m[b][0]})


def ordered_row_left_out(top):
    m = top["tables"][0]["ordered_index"]["map"]
    k = list(m)[0]
    m[k] = m[k][:-1]


def ordered_row_the_table_lacks(top):
    m = top["tables"][0]["ordered_index"]["map"]
    k = list(m)[-1]
    m[k] = m[k][:-1] + [10 ** 6]


@pytest.mark.parametrize("edit,adopted", [
    (lambda top: None, True),
    (row_in_two_lists, False),
    (more_rows_than_the_table, False),
    (two_entries_for_the_table, False),
    (row_under_two_ids, False),
    (ordered_row_twice, False),
    (ordered_row_left_out, False),
    (ordered_row_the_table_lacks, False),
], ids=["resealed as written", "a row in two of a column's lists", "more rows than the table holds",
        "two entries for one table", "a row under two ids", "an ordered row twice",
        "an ordered row left out", "an ordered row the table lacks"])
def test_a_resealed_file_that_no_table_could_have_is_ignored_whole(tmp_path, edit, adopted):
    cbor2 = pytest.importorskip("cbor2")
    path = tmp_path / "x.db"
    persist(make(path))
    sidecar = tmp_path / "records.colindex"
    top = cbor2.loads(sidecar.read_bytes())
    edit(top)
    (tmp_path / "next").write_bytes(reseal(top))
    os.replace(tmp_path / "next", sidecar)
    c = Connection.open(str(path))
    assert ready(c) == (adopted, adopted)
    check_against_scan(c)
    c.close()
