"""The raw adapter: its own query-only flag, the writes it refuses, what it
passes on to the shared connection, and its members on a closed adapter."""
import pytest

from vorn_mcp_native import engine
from vorn_mcp.errors import DatabaseError, OperationalError, ProgrammingError

Connection = engine.Connection
READONLY = "attempt to write a readonly database"
FLAG_COLUMN = (("query_only",) + (None,) * 6,)


@pytest.fixture
def conn(conn):
    conn.execute("CREATE TABLE t (a INTEGER, b TEXT)")
    conn.execute("INSERT INTO t (a, b) VALUES (1, 'x')")
    return conn


def rows(cur):
    return [tuple(r) for r in cur.fetchall()]


def flag_of(raw):
    cur = raw.execute("PRAGMA query_only")
    assert cur.description == FLAG_COLUMN and cur.rowcount == -1
    (value,), = rows(cur)
    return value


def count(conn):
    return conn.execute("SELECT COUNT(*) FROM t").fetchone()[0]


def test_read_only_adapter_round_trip(conn):
    raw = conn.raw_conn(read_only=True)
    with pytest.raises(OperationalError) as e:
        raw.execute("INSERT INTO t (a, b) VALUES (2, 'y')")
    assert str(e.value) == READONLY
    cur = raw.execute("SELECT a, b FROM t")
    assert type(cur) is engine.Cursor and rows(cur) == [(1, "x")]
    assert flag_of(raw) == 1

    cur = raw.execute("PRAGMA query_only = 0")
    assert cur.description == () and cur.fetchall() == [] and cur.rowcount == -1
    cur = raw.execute("INSERT INTO t (a, b) VALUES (?, ?)", [2, "y"])
    assert cur.rowcount == 1 and cur.lastrowid is None
    assert flag_of(raw) == 0
    # Every statement comes back on a cursor of its own, which runs further
    # statements on the same shared connection.
    assert rows(cur.execute("SELECT a FROM t ORDER BY a")) == [(1,), (2,)]
    assert raw.execute("SELECT a FROM t") is not raw.execute("SELECT a FROM t")


# (statement, flag after it, whichever the flag was before)
FLAG_SETTERS = [
    ("PRAGMA query_only=1", 1),
    ("pragma query_only = on", 1),
    ("PRAGMA QUERY_ONLY=True", 1),
    ("PRAGMA query_only =  ON ;", 1),
    ("PRAGMA query_only=tRuE;;", 1),
    ("\n\t PRAGMA query_only=1 \n", 1),
    ("\u2003PRAGMA query_only=on\u00a0", 1),  # Unicode white space is trimmed too
    ("PRAGMA query_only=0", 0),
    ("PRAGMA query_only=off", 0),
    ("PRAGMA query_only=false", 0),
    ("PRAGMA query_only=yes", 0),
    ("PRAGMA query_only=", 0),
    ("PRAGMA query_only=;", 0),
    ("PRAGMA query_only='on'", 0),
    ("PRAGMA query_only=\"1\"", 0),
    ("PRAGMA query_only=2", 0),
    ("PRAGMA query_only=1 1", 0),
    # Anything may follow the 17 characters of the name.
    ("PRAGMA query_onlyish=1", 1),
    ("PRAGMA query_only(x)=on", 1),
]


@pytest.mark.parametrize("start", [False, True])
@pytest.mark.parametrize("sql, after", FLAG_SETTERS)
def test_setting_the_flag(conn, sql, after, start):
    raw = conn.raw_conn(read_only=start)
    cur = raw.execute(sql)
    assert cur.description == () and cur.fetchall() == []
    assert flag_of(raw) == after


@pytest.mark.parametrize("sql", [
    "PRAGMA query_only", "pragma Query_Only", "  PRAGMA query_only ;  ", "PRAGMA query_only;;",
    "PRAGMA query_only(t)", "PRAGMA query_onlyX",
])
def test_reading_the_flag(conn, sql):
    for flag in (False, True):
        cur = conn.raw_conn(read_only=flag).execute(sql)
        assert cur.description == FLAG_COLUMN and rows(cur) == [(int(flag),)]


@pytest.mark.parametrize("sql", [
    "PRAGMA  query_only", "PRAGMA  query_only = 1", "PRAGMA\tquery_only=1", "PRAGMA query_onl",
])
def test_other_spellings_go_to_the_connection(conn, sql):
    # The connection answers them as unknown PRAGMAs: nothing changes, on
    # the adapter or on the connection.
    raw = conn.raw_conn(read_only=True)
    cur = raw.execute(sql)
    assert cur.description == () and cur.fetchall() == []
    assert flag_of(raw) == 1
    assert rows(conn.execute("PRAGMA query_only")) == [(0,)]


REFUSED = [
    "INSERT INTO t (a, b) VALUES (2, 'y')",
    "insert into t (a) values (2)",
    "  Insert Into t (a) VALUES (2);",
    "UPDATE t SET a = 5",
    "update t set b = 'z'",
    "DELETE FROM t",
    "delete from t where a = 1",
    "CREATE TABLE u (a INTEGER)",
    "create index t_b on t (b)",
    "ALTER TABLE t ADD COLUMN c TEXT",
    "DROP TABLE t",
    "drop index t_a",
    "INSERT", "update", "Delete",
    # A keyword followed by a tab or a line break, or behind a comment, is
    # still a write: the adapter refuses it by the statement's parsed kind too.
    "INSERT\tINTO t (a) VALUES (2)",
    "DELETE\nFROM t",
    "UPDATE\r\nt SET a = 5",
    "-- note\nDELETE FROM t",
]


@pytest.mark.parametrize("sql", REFUSED)
def test_writes_refused_while_the_flag_is_on(conn, sql):
    raw = conn.raw_conn(read_only=True)
    with pytest.raises(OperationalError) as e:
        raw.execute(sql)
    assert str(e.value) == READONLY and type(e.value) is OperationalError
    assert count(conn) == 1 and rows(conn.execute("SELECT a, b FROM t")) == [(1, "x")]
    assert rows(conn.execute("PRAGMA table_info(t)"))[-1][1] == "b"
    # The same statement on an adapter whose flag is off reaches the engine
    # (most fail there for their own reasons, but none is the refusal).
    try:
        conn.raw_conn().execute(sql)
    except OperationalError as e:
        assert str(e) != READONLY


@pytest.mark.parametrize("sql, answer", [
    ("SELECT a, b FROM t", [(1, "x")]),
    ("select count(*) from t", [(1,)]),
    ("PRAGMA table_info(t)", None),
    ("BEGIN", []),
])
def test_reads_pass_while_the_flag_is_on(conn, sql, answer):
    raw = conn.raw_conn(read_only=True)
    got = rows(raw.execute(sql))
    if answer is not None:
        assert got == answer
    assert conn.in_transaction is (sql == "BEGIN")
    if sql == "BEGIN":
        raw.execute("ROLLBACK")
        assert conn.in_transaction is False


@pytest.mark.parametrize("sql", ["INSERTED INTO t (a) VALUES (2)", "DROPX TABLE t", "SELEC 1",
                                 "REPLACE INTO t (a) VALUES (2)"])
def test_other_keywords_reach_the_engine(conn, sql):
    # Not writes by any test: the engine sees them and reports its own error.
    with pytest.raises(OperationalError) as e:
        conn.raw_conn(read_only=True).execute(sql)
    assert str(e.value) != READONLY


@pytest.mark.parametrize("params", [[object()], 5, {"a": object()}, [1, 2, 3], {1: 2}])
def test_refusal_comes_before_the_parameters(conn, params):
    raw = conn.raw_conn(read_only=True)
    with pytest.raises(OperationalError) as e:
        raw.execute("INSERT INTO t (a) VALUES (?)", params)
    assert str(e.value) == READONLY
    # With the flag off the same parameters fail as parameters.
    raw.execute("PRAGMA query_only=0")
    with pytest.raises((TypeError, RuntimeError, ProgrammingError)):
        raw.execute("INSERT INTO t (a) VALUES (?)", params)
    assert count(conn) == 1


def test_the_flag_ignores_parameters_of_the_pragma(conn):
    raw = conn.raw_conn()
    assert raw.execute("PRAGMA query_only=1", object()).fetchall() == []
    assert rows(raw.execute("PRAGMA query_only", [object()])) == [(1,)]


def test_adapter_and_engine_flags_are_separate(path, conn):
    on, off = conn.raw_conn(read_only=True), conn.raw_conn()
    # The adapter's pragma never reaches the engine, nor the reverse.
    off.execute("PRAGMA query_only=1")
    assert rows(conn.execute("PRAGMA query_only")) == [(0,)]
    off.execute("PRAGMA query_only=0")
    conn.execute("PRAGMA query_only=1")
    assert (flag_of(on), flag_of(off)) == (1, 0)
    # The engine's flag still guards what the adapter passes on, with the
    # same message.
    with pytest.raises(OperationalError, match=f"^{READONLY}$"):
        off.execute("INSERT INTO t (a) VALUES (2)")
    conn.execute("PRAGMA query_only=0")
    assert off.execute("INSERT INTO t (a) VALUES (2)").rowcount == 1
    assert flag_of(on) == 1
    conn.execute("DELETE FROM t WHERE a = 2")

    # So does a read-only backing connection, whatever the adapter's flag.
    conn.close()
    reader = Connection.open_read_only(path)
    raw = reader.raw_conn()
    assert flag_of(raw) == 0 and rows(raw.execute("SELECT a FROM t")) == [(1,)]
    with pytest.raises(OperationalError, match=f"^{READONLY}$"):
        raw.execute("INSERT INTO t (a) VALUES (2)")
    raw.close()
    with pytest.raises(DatabaseError):
        reader.close()


def test_statements_pass_on_with_their_parameters(conn):
    raw = conn.raw_conn()
    raw.execute("  INSERT INTO t (a, b) VALUES (?, ?)  ", (2, "y"))
    raw.execute("INSERT INTO t (a, b) VALUES (:a, :b)", {"a": 3, "b": "z"})
    assert rows(raw.execute("SELECT b FROM t WHERE a >= ? ORDER BY a", [2])) == [("y",), ("z",)]
    with pytest.raises(OperationalError, match="unknown table"):
        raw.execute("INSERT INTO missing (a) VALUES (1)")
    with pytest.raises(TypeError, match="argument 'sql'"):
        raw.execute(b"SELECT 1")
    with pytest.raises(TypeError):
        raw.execute()


def test_commit_leaves_a_transaction_open(conn):
    raw = conn.raw_conn()
    raw.execute("BEGIN")
    raw.execute("INSERT INTO t (a) VALUES (2)")
    assert raw.commit() is None and conn.in_transaction is True
    raw.execute("ROLLBACK")
    assert conn.in_transaction is False and count(conn) == 1


def test_closed_adapter(conn):
    raw = conn.raw_conn(read_only=True)
    cur = raw.execute("SELECT a FROM t")
    raw.row_factory = len
    assert raw.close() is None and raw.close() is None
    for call in (lambda: raw.execute("SELECT 1"), lambda: raw.execute("INSERT INTO t (a) VALUES (?)", 5),
                 lambda: raw.execute("PRAGMA query_only"), raw.refresh,
                 lambda: raw.col_index_ready("t"), lambda: raw.id_index_ready("t"),
                 raw.cells_visited_count, raw.publish_read_models):
        with pytest.raises(ProgrammingError) as e:
            call()
        assert str(e.value) == "Cannot operate on a closed cursor."
    # Arguments are checked before the closed state.
    for call, name in ((lambda: raw.execute(5), "sql"), (lambda: raw.col_index_ready(None), "table"),
                       (lambda: raw.id_index_ready(b"t"), "table")):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            call()
    assert raw.commit() is None and raw.row_factory is len
    # Its cursors hold references of their own.
    assert rows(cur) == [(1,)] and rows(cur.execute("SELECT b FROM t")) == [("x",)]


def test_index_readiness_and_cells(conn):
    conn.execute("CREATE INDEX t_b ON t (b)")
    conn.executemany("INSERT INTO t (a, b) VALUES (?, ?)", [[i, str(i)] for i in range(2, 50)])
    raw = conn.raw_conn()
    assert raw.col_index_ready("t") is False
    assert rows(raw.execute("SELECT a FROM t WHERE b = ?", ["7"])) == [(7,)]
    assert [raw.col_index_ready(n) for n in ("t", "T", "t ", "missing", "")] == [True] + [False] * 4
    assert raw.col_index_ready(table="t") is conn.col_index_ready("t") is True

    conn.execute("CREATE TABLE d (id TEXT, n INTEGER)")
    conn.executemany("INSERT INTO d (id, n) VALUES (?, ?)", [[f"r{i}", i] for i in range(20)])
    assert raw.id_index_ready("d") is False
    assert rows(raw.execute("SELECT n FROM d WHERE id = 'r3' LIMIT 1")) == [(3,)]
    assert (raw.id_index_ready("d"), raw.id_index_ready("D"), raw.id_index_ready(table="t")) == (True, False, False)

    conn.reset_cells_visited_count()
    assert raw.cells_visited_count() == 0
    raw.execute("SELECT n FROM d WHERE n > 5").fetchall()
    seen = raw.cells_visited_count()
    assert seen == conn.cells_visited_count() == 20
    assert raw.cells_visited_count() == seen  # reading resets nothing


def test_row_factory(conn):
    raw = conn.raw_conn()
    assert raw.row_factory is None
    factory = lambda cur, row: row  # noqa: E731
    raw.row_factory = factory
    assert raw.row_factory is factory
    assert type(raw.execute("SELECT a FROM t").fetchone()) is engine.Row
    assert conn.raw_conn().row_factory is None and conn.row_factory is None
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del raw.row_factory
    assert raw.row_factory is factory
    raw.row_factory = None
    assert raw.row_factory is None


def test_members_and_docs():
    RawConn = engine.RawConn
    signatures = {
        "execute": "($self, sql, params=None)", "commit": "($self)", "refresh": "($self)",
        "col_index_ready": "($self, table)", "id_index_ready": "($self, table)",
        "cells_visited_count": "($self)", "publish_read_models": "($self)", "close": "($self)",
    }
    for name, sig in signatures.items():
        assert getattr(RawConn, name).__text_signature__ == sig, name
    docs = {
        "commit": "No-op: each execute already committed.",
        "col_index_ready": "Whether the backing connection holds a built column index for `table`.",
        "id_index_ready": "Whether the backing connection holds a built id index for `table`.",
        "cells_visited_count": "Leaf cells visited by this connection's store since the last reset.",
    }
    for name, doc in docs.items():
        assert getattr(RawConn, name).__doc__ == doc, name
    assert RawConn.row_factory.__doc__ is None
    assert "query_only" in RawConn.execute.__doc__ and "read-only" in RawConn.refresh.__doc__


@pytest.fixture
def wal_writer(writer):
    writer.execute("PRAGMA journal_mode=WAL")
    writer.execute("CREATE TABLE t (id TEXT, a INTEGER)")
    writer.execute("CREATE INDEX t_a ON t (a)")
    writer.executemany("INSERT INTO t (id, a) VALUES (?, ?)", [["r%d" % i, i % 4] for i in range(40)])
    return writer


def test_refresh_moves_a_reader_to_the_newest_commit(wal_writer, path):
    with pytest.raises(OperationalError) as e:
        wal_writer.raw_conn().refresh()
    assert str(e.value) == "refresh_read_view: connection is not read-only"

    reader = Connection.open_read_only(path)
    raw = reader.raw_conn()
    assert raw.refresh() is False
    wal_writer.execute("INSERT INTO t (id, a) VALUES ('new', 1)")
    # The reader sees the new row only once the adapter has refreshed it.
    assert rows(raw.execute("SELECT COUNT(*) FROM t")) == [(40,)]
    assert raw.refresh() is True and raw.refresh() is False
    assert rows(raw.execute("SELECT COUNT(*) FROM t")) == [(41,)]
    assert rows(reader.execute("SELECT id FROM t WHERE id = 'new'")) == [("new",)]
    raw.close()
    del reader  # close() on a read-only connection raises


def test_publication_through_the_adapter(wal_writer, path):
    writer_raw = wal_writer.raw_conn()
    reader = Connection.open_read_only(path).raw_conn()
    assert reader.col_index_ready("t") is False

    wal_writer.execute("INSERT INTO t (id, a) VALUES ('new', 3)")  # publishes nothing by itself
    assert Connection.open_read_only(path).col_index_ready("t") is False
    assert writer_raw.publish_read_models() is None
    assert wal_writer.col_index_ready("t") is True
    # The refreshed reader adopts the pair published at the new generation:
    # its indexed read visits no cell of the table.
    assert reader.refresh() is True and reader.col_index_ready("t") is True
    before = reader.cells_visited_count()
    got = sorted(r[0] for r in rows(reader.execute("SELECT id FROM t WHERE a = 3")))
    assert got == sorted(["r%d" % i for i in range(3, 40, 4)] + ["new"])
    assert reader.cells_visited_count() == before

    with pytest.raises(OperationalError) as e:
        reader.publish_read_models()
    assert str(e.value) == "publish_read_models: connection is not read-write"
    writer_raw.execute("BEGIN")
    with pytest.raises(OperationalError) as e:
        writer_raw.publish_read_models()
    assert str(e.value) == "publish_read_models: cannot run inside an open transaction"
    writer_raw.execute("ROLLBACK")
