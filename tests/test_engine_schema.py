"""PRAGMAs, schema statements and the connection's own transaction calls."""
import pytest

from vorn_mcp_native import engine
from vorn_mcp.errors import OperationalError, ProgrammingError

Connection = engine.Connection


def one(conn, sql):
    return [tuple(r) for r in conn.execute(sql).fetchall()]


PRAGMA_CASES = [
    ("PRAGMA journal_mode", [("wal",)], ("journal_mode",)),
    ("PRAGMA journal_mode=delete", [("wal",)], ("journal_mode",)),
    ("PRAGMA foreign_keys", [(1,)], ("foreign_keys",)),
    ("PRAGMA foreign_keys=ON", [], ()),
    ("PRAGMA foreign_keys;", [], ()),
    ("PRAGMA busy_timeout", [(0,)], ("busy_timeout",)),
    ("PRAGMA  journal_mode", [], ()),
    ("PRAGMA cache_siz", [], ()),
    ("PRAGMA cache_size=-2000", [], ()),
    ("PRAGMA cache_size=-9223372036854775808", [], ()),
    ("PRAGMA cache_size=9223372036854775807", [], ()),
    ("PRAGMA cache_size=abc", [], ()),
    ("PRAGMA whatever", [], ()),
]


@pytest.mark.parametrize("sql, rows, cols", PRAGMA_CASES)
def test_pragma_answers(conn, sql, rows, cols):
    cur = conn.execute(sql)
    assert [tuple(r) for r in cur.fetchall()] == rows
    assert tuple(d[0] for d in cur.description) == cols


def test_pragma_settings(conn, path):
    assert one(conn, "PRAGMA busy_timeout=5000") == [(5000,)]
    assert one(conn, "PRAGMA busy_timeout=x") == [(5000,)]
    assert one(conn, "PRAGMA busy_timeout=-3") == [(-3,)]
    conn.execute("PRAGMA query_only=On")
    assert one(conn, "PRAGMA query_only") == [(1,)]
    with pytest.raises(OperationalError, match="attempt to write a readonly database"):
        conn.execute("CREATE TABLE t (a INTEGER)")
    conn.execute("PRAGMA query_only=yes")
    assert one(conn, "PRAGMA query_only") == [(0,)]
    conn.execute("pragma journal_mode = wal;")
    conn.execute("CREATE TABLE t (a INTEGER)")
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def test_index_list_and_table_info(conn):
    conn.execute("CREATE TABLE Items (a INTEGER NOT NULL DEFAULT 3, b TEXT)")
    conn.execute("CREATE INDEX ia ON Items (a)")
    conn.execute("CREATE UNIQUE INDEX ib ON Items (b)")
    assert one(conn, 'PRAGMA index_list("Items")') == [(0, "ib", 1, "c", 0), (1, "ia", 0, "c", 0)]
    assert one(conn, "PRAGMA table_info([Items])") == [
        (0, "a", "INTEGER", 1, 3, 0), (1, "b", "TEXT", 0, None, 0)]
    assert one(conn, "PRAGMA table_info(items)") == []
    assert one(conn, "PRAGMA index_list(nothing)") == []


def test_create_index_rules(conn):
    conn.execute("CREATE TABLE t (a INTEGER, b INTEGER)")
    conn.execute("CREATE TABLE u (a INTEGER)")
    conn.execute("CREATE INDEX ix ON t (a)")
    with pytest.raises(OperationalError, match="^index ix already exists$"):
        conn.execute("CREATE INDEX ix ON t (a)")
    conn.execute("CREATE INDEX IF NOT EXISTS ix ON t (a)")
    with pytest.raises(OperationalError, match="already exists"):
        conn.execute("CREATE INDEX IX ON t (b)")
    conn.execute("CREATE INDEX ix ON u (a)")


def reopen(path):
    return Connection.open(path)


@pytest.mark.parametrize("rename", [
    "ALTER TABLE [t] RENAME TO [u];",
    "-- a comment first\nALTER TABLE t RENAME TO u",
])
def test_rename_survives_reopen_and_keeps_labels(path, rename):
    c = Connection.open(path)
    c.execute("CREATE TABLE t (vec_label INTEGER PRIMARY KEY AUTOINCREMENT, x INTEGER)")
    assert c.execute("INSERT INTO t (x) VALUES (1)").lastrowid == 1
    c.execute(rename)
    with pytest.raises(OperationalError):
        c.execute("SELECT x FROM t")
    assert c.execute("INSERT INTO u (x) VALUES (2)").lastrowid == 2
    c.close()
    c = reopen(path)
    assert sorted(tuple(r) for r in c.execute("SELECT vec_label, x FROM u").fetchall()) == [(1, 1), (2, 2)]
    assert c.execute("INSERT INTO u (x) VALUES (3)").lastrowid == 3
    c.close()


def test_quoted_name_with_a_blank(path):
    c = Connection.open(path)
    c.execute("CREATE TABLE [my t] (x INTEGER)")
    c.execute("INSERT INTO [my t] (x) VALUES (5)")
    c.execute("ALTER TABLE [my t] RENAME TO u")
    assert [tuple(r) for r in c.execute("SELECT x FROM u").fetchall()] == [(5,)]
    c.close()
    c = reopen(path)
    assert [tuple(r) for r in c.execute("SELECT x FROM u").fetchall()] == [(5,)]
    c.close()


def test_drop_table_and_recreate(path):
    c = Connection.open(path)
    c.execute("CREATE TABLE t (x INTEGER)")
    c.execute("INSERT INTO t (x) VALUES (1)")
    c.execute("DROP TABLE t")
    with pytest.raises(OperationalError):
        c.execute("SELECT x FROM t")
    c.execute("CREATE TABLE t (x INTEGER)")
    assert c.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 0
    c.close()
    c = reopen(path)
    assert c.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 0
    c.close()


def test_drop_column_rewrites_rows(path):
    c = Connection.open(path)
    c.execute("CREATE TABLE t (a INTEGER, b INTEGER, c INTEGER)")
    c.execute("INSERT INTO t (a, b, c) VALUES (1, 2, 3)")
    c.execute("ALTER TABLE t DROP COLUMN b")
    assert [tuple(r) for r in c.execute("SELECT * FROM t").fetchall()] == [(1, 3)]
    c.close()
    c = reopen(path)
    assert [tuple(r) for r in c.execute("SELECT a, c FROM t").fetchall()] == [(1, 3)]
    c.close()


def test_rolled_back_schema_is_gone(path):
    c = Connection.open(path)
    c.execute("BEGIN")
    c.execute("CREATE TABLE x (a INTEGER)")
    c.execute("INSERT INTO x (a) VALUES (1)")
    c.execute("ROLLBACK")
    c.execute("CREATE TABLE y (a INTEGER)")
    c.execute("INSERT INTO y (a) VALUES (2)")
    c.execute("BEGIN")
    c.execute("ALTER TABLE y RENAME TO z")
    c.rollback()
    assert [tuple(r) for r in c.execute("SELECT a FROM y").fetchall()] == [(2,)]
    c.close()
    c = reopen(path)
    with pytest.raises(OperationalError):
        c.execute("SELECT a FROM x")
    assert [tuple(r) for r in c.execute("SELECT a FROM y").fetchall()] == [(2,)]
    c.close()


def test_executemany_paths(conn):
    conn.execute("CREATE TABLE t (a INTEGER)")
    assert conn.executemany("insert into t (a) values (?)", [[1], [2]]).rowcount == 2
    with pytest.raises(OperationalError):
        conn.executemany("INSERTX INTO t (a) VALUES (?)", [[1]])
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO t (a) VALUES (?)", [[3], [4]])
    conn.rollback()
    assert conn.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 2
    assert conn.executemany("SELECT a FROM t", [[], []]).rowcount == 0
    conn.execute("PRAGMA query_only=1")
    with pytest.raises(OperationalError, match="attempt to write a readonly database"):
        conn.executemany("-- c\nINSERT INTO t (a) VALUES (?)", [[5]])
    assert conn.executemany("INSERT INTO t (a) VALUES (?)", []).rowcount == -1


def test_commit_after_a_half_done_statement_is_refused(path):
    # A statement that failed inside BEGIN after it had changed pages (here
    # the label mark was raised before NOT NULL refused the row) must not be
    # committed in part; one that failed before changing anything may be.
    c = Connection.open(path)
    c.execute("CREATE TABLE t (vec_label INTEGER PRIMARY KEY AUTOINCREMENT, x INTEGER NOT NULL)")
    c.execute("BEGIN")
    c.execute("INSERT INTO t (x) VALUES (1)")
    with pytest.raises(OperationalError):
        c.execute("INSERT INTO t (x) VALUES (NULL)")
    with pytest.raises(OperationalError, match="rolled back"):
        c.execute("COMMIT")
    assert not c.in_transaction
    assert c.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 0
    c.execute("BEGIN")
    c.execute("INSERT INTO t (x) VALUES (2)")
    with pytest.raises(OperationalError):
        c.execute("SELECT x FROM missing")  # fails before changing anything
    c.commit()
    assert c.execute("SELECT x FROM t").fetchone()[0] == 2
    c.close()
