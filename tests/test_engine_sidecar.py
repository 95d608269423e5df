"""Connection.persist_col_indexes: the sidecar file it writes beside the
store, read back by an independent CBOR decoder (field order, types and
values as the engine's indexes hold them), its refusals and failures, and
a store reopened on what it wrote."""
import os
import zlib

import pytest

from vorn_mcp_native import engine
from vorn_mcp.errors import OperationalError, ProgrammingError

Connection = engine.Connection

TABLE_KEYS = ["table", "columns", "generation", "row_count", "index", "id_index", "ordered_index"]


@pytest.fixture
def writer(writer):
    writer.execute("CREATE TABLE t (id TEXT, a INTEGER, b TEXT, c BLOB)")
    writer.execute("CREATE INDEX t_a ON t (a)")
    writer.execute("CREATE INDEX t_b ON t (b)")
    writer.executemany("INSERT INTO t (id, a, b, c) VALUES (?, ?, ?, ?)",
                       [["r%d" % i, i % 3 if i % 5 else 1.5, "x%d" % (i % 2) if i != 7 else None, b"\x00\xff"]
                        for i in range(1, 13)])
    return writer


def sidecar_of(path):
    return os.path.join(os.path.dirname(path), "records.colindex")


def load(path):
    """The sidecar as an independent decoder reads it (tools/deps.sh installs
    cbor2; without it only the tests that decode the file are skipped)."""
    cbor2 = pytest.importorskip("cbor2")
    with open(sidecar_of(path), "rb") as f:
        return cbor2.loads(f.read())


def rows(cur):
    return [tuple(r) for r in cur.fetchall()]


def ordered_keys(ordered):
    """The ordered index's keys as (sort class, variant, payload), in file
    order; a bare "Null" has no payload."""
    out = []
    for cls, key in ordered["map"]:
        if isinstance(key, str):
            out.append((cls, key, None))
        else:
            [(variant, payload)] = key.items()
            out.append((cls, variant, payload))
    return out


def test_persist_writes_the_indexes_in_the_fixed_layout(writer, path):
    assert writer.persist_col_indexes() is None
    assert not os.path.exists(sidecar_of(path) + ".tmp")
    assert writer.col_index_ready("t") and writer.id_index_ready("t")
    top = load(path)
    assert list(top) == ["format_version", "tables", "store_id", "epoch", "checksum"]
    assert top["format_version"] == 3
    [t] = top["tables"]
    assert list(t) == TABLE_KEYS
    assert t["table"] == "t"
    assert t["columns"] == ["a", "b"]
    assert t["row_count"] == 12
    assert isinstance(t["generation"], int)

    index = t["index"]
    assert list(index) == ["columns", "map", "built"]
    assert index["built"] is True
    assert sorted(index["columns"]) == ["a", "b"]
    entries = {tuple(k): v for k, v in index["map"].items()}
    # Key texts: i and the integer, f and the float's bit pattern, t and the
    # text; NULL gives none. Row lists as the index holds them.
    assert entries[("a", "i0")] == [3, 6, 9, 12]
    assert entries[("a", "i1")] == [1, 4, 7]
    assert entries[("a", "i2")] == [2, 8, 11]
    assert entries[("a", "f4609434218613702656")] == [5, 10]
    assert entries[("b", "tx0")] == [2, 4, 6, 8, 10, 12]
    assert entries[("b", "tx1")] == [1, 3, 5, 9, 11]
    assert len(entries) == 6

    ids = t["id_index"]
    assert list(ids) == ["map", "built"]
    assert ids["built"] is True
    assert ids["map"] == {"r%d" % i: i for i in range(1, 13)}

    ordered = t["ordered_index"]
    assert list(ordered) == ["column", "map", "built"]


def test_ordered_index_keys_are_tagged_sort_keys(writer, path):
    # Whatever ordered read the engine planned, a built ordered index goes
    # into the file ascending, each key as [sort class, tagged value].
    writer.execute("SELECT a FROM t ORDER BY a LIMIT 2").fetchall()
    writer.persist_col_indexes()
    ordered = load(path)["tables"][0]["ordered_index"]
    assert ordered["built"] is True
    assert ordered["column"] == "a"
    assert ordered_keys(ordered) == [(1, "Int", 0), (1, "Int", 1), (1, "Float", 1.5), (1, "Int", 2)]
    assert list(ordered["map"].values()) == [[3, 6, 9, 12], [1, 4, 7], [5, 10], [2, 8, 11]]


def test_ordered_index_of_every_kind(path):
    c = Connection.open(path)
    c.execute("CREATE TABLE k (v BLOB)")  # no affinity: every kind stays itself
    c.execute("CREATE INDEX k_v ON k (v)")
    c.executemany("INSERT INTO k (v) VALUES (?)", [[None], [-7], ["ab"], [b"\x00\xff"], [0.1], ["a"]])
    c.execute("SELECT v FROM k ORDER BY v LIMIT 1").fetchall()
    c.persist_col_indexes()
    c.close()
    ordered = load(path)["tables"][0]["ordered_index"]
    assert ordered_keys(ordered) == [(0, "Null", None), (1, "Int", -7), (1, "Float", 0.1), (2, "Text", "a"),
                                     (2, "Text", "ab"), (3, "Blob", (0, 255))]  # arrays inside keys come back as tuples


def test_a_table_without_an_id_column_or_ordered_index(path):
    c = Connection.open(path)
    c.execute("CREATE TABLE u (k TEXT, v INTEGER)")
    c.execute("CREATE INDEX u_v ON u (v)")
    c.execute("CREATE TABLE plain (x INTEGER)")
    c.execute("INSERT INTO u (k, v) VALUES ('a', 7)")
    c.persist_col_indexes()
    c.close()
    [u] = load(path)["tables"]
    assert u["table"] == "u"
    assert u["id_index"] == {"map": {}, "built": False}
    assert u["ordered_index"] == {"column": "", "map": {}, "built": False}
    assert u["index"]["map"] == {("v", "i7"): [1]}


def test_no_indexed_table_gives_an_empty_list(path):
    c = Connection.open(path)
    c.execute("CREATE TABLE plain (x INTEGER)")
    c.persist_col_indexes()
    c.close()
    with open(sidecar_of(path), "rb") as f:
        raw = f.read()
    # The version and no tables, then the store's identity and its write
    # epoch (32 hexadecimal digits each) and the CRC-32 of the whole with its
    # own four bytes zero.
    head = b"\xa5\x6eformat_version\x03\x66tables\x80\x68store_id\x78\x20"
    assert raw[:len(head)] == head
    store_id = raw[len(head):len(head) + 32]
    assert all(ch in b"0123456789abcdef" for ch in store_id)
    rest = raw[len(head) + 32:]
    assert rest[:8] == b"\x65epoch\x78\x20"
    epoch = rest[8:40]
    assert all(ch in b"0123456789abcdef" for ch in epoch) and epoch != store_id
    tail = rest[40:]
    assert tail[:10] == b"\x68checksum\x1a" and len(tail) == 14
    assert int.from_bytes(tail[10:], "big") == zlib.crc32(raw[:-4] + bytes(4))


def test_a_second_persist_after_a_write_moves_the_stamp(writer, path):
    writer.persist_col_indexes()
    first = load(path)["tables"][0]
    writer.persist_col_indexes()
    assert load(path)["tables"][0] == first
    writer.execute("INSERT INTO t (id, a, b) VALUES ('r99', 0, 'x0')")
    writer.persist_col_indexes()
    third = load(path)["tables"][0]
    assert third["generation"] > first["generation"]
    assert third["row_count"] == 13
    assert third["index"]["map"][("a", "i0")][-1] == 13


def test_refused_inside_a_transaction(writer, path):
    writer.execute("BEGIN")
    with pytest.raises(OperationalError) as e:
        writer.persist_col_indexes()
    assert str(e.value) == "persist_col_indexes: cannot persist while a transaction is open"
    assert not os.path.exists(sidecar_of(path))
    writer.rollback()
    writer.persist_col_indexes()
    assert os.path.exists(sidecar_of(path))


def test_read_only_writes_nothing(writer, path):
    writer.commit()
    ro = Connection.open_read_only(path)
    assert ro.persist_col_indexes() is None
    del ro  # (its close() reports that a read-only store cannot settle)
    assert not os.path.exists(sidecar_of(path))
    assert not os.path.exists(sidecar_of(path) + ".tmp")


def test_closed_connection(path):
    c = Connection.open(path)
    c.close()
    with pytest.raises(ProgrammingError, match="Cannot operate on a closed database."):
        c.persist_col_indexes()


def test_failures_name_their_step_and_keep_the_old_file(writer, path):
    writer.persist_col_indexes()
    with open(sidecar_of(path), "rb") as f:
        old = f.read()
    writer.execute("INSERT INTO t (id, a, b) VALUES ('r99', 0, 'x0')")
    os.mkdir(sidecar_of(path) + ".tmp")
    with pytest.raises(OperationalError, match=r"^persist_col_indexes: write error: .*\(os error \d+\)$"):
        writer.persist_col_indexes()
    with open(sidecar_of(path), "rb") as f:
        assert f.read() == old
    os.rmdir(sidecar_of(path) + ".tmp")

    os.remove(sidecar_of(path))
    os.mkdir(sidecar_of(path))
    open(os.path.join(sidecar_of(path), "inside"), "w").close()
    with pytest.raises(OperationalError, match=r"^persist_col_indexes: rename error: .*\(os error \d+\)$"):
        writer.persist_col_indexes()
    assert not os.path.exists(sidecar_of(path) + ".tmp")


def test_a_bare_store_name_writes_in_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    c = Connection.open("bare.db")
    c.execute("CREATE TABLE u (v INTEGER)")
    c.execute("CREATE INDEX u_v ON u (v)")
    c.persist_col_indexes()
    c.close()
    assert [t["table"] for t in load(str(tmp_path / "bare.db"))["tables"]] == ["u"]


def test_a_reopened_store_takes_over_what_was_persisted(writer, path):
    writer.persist_col_indexes()
    want = {sql: rows(writer.execute(sql)) for sql in ("SELECT id FROM t WHERE a = 1",
                                                       "SELECT id FROM t WHERE b = 'x0'",
                                                       "SELECT id FROM t WHERE id IN ('r4', 'r9')")}
    writer.close()
    for opener in (Connection.open, Connection.open_read_only):
        c = opener(path)
        assert c.col_index_ready("t") and c.id_index_ready("t")
        c.reset_full_scan_count()
        assert {sql: rows(c.execute(sql)) for sql in want} == want
        assert c.full_scan_count() == 0
        del c


def test_repeated_ids_survive_a_persist_and_reopen(writer, path):
    # The file names one row per id: an id index that has seen an id twice
    # must not come back as if it named every row.
    writer.execute("INSERT INTO t (id, a, b) VALUES ('r3', 2, 'x9')")
    assert rows(writer.execute("SELECT a FROM t WHERE id IN ('r3') ORDER BY a")) == [(0,), (2,)]
    writer.persist_col_indexes()
    writer.close()
    c = Connection.open(path)
    assert not c.id_index_ready("t")
    assert rows(c.execute("SELECT a FROM t WHERE id IN ('r3') ORDER BY a")) == [(0,), (2,)]
    c.close()

