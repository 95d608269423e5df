"""Point reads and writes by id: one record read through the id index, the
scan's answer whatever the index holds."""
import pytest

from vorn_mcp_native import engine
from vorn_mcp.errors import ProgrammingError


@pytest.fixture
def conn(conn):
    conn.execute("CREATE TABLE t (id TEXT, kind TEXT, n INTEGER)")
    conn.executemany("INSERT INTO t (id, kind, n) VALUES (?, ?, ?)",
                     [[f"r{i}", "k", i] for i in range(200)] + [["dup", "k", 1], ["dup", "k", 2]])
    return conn


def reads(c, sql, params=()):
    c.reset_full_scan_count()
    c.reset_cells_visited_count()
    result = [tuple(r) for r in c.execute(sql, params).fetchall()]
    return result, c.full_scan_count(), c.cells_visited_count()


def test_point_select_by_id_reads_one_record(conn):
    sql = "SELECT id, n FROM t WHERE id = ? LIMIT 1"
    # The first one builds the index with one walk over the rows.
    assert reads(conn, sql, ["r7"]) == ([("r7", 7)], 0, 202)
    assert conn.id_index_ready("t") is True
    assert reads(conn, sql, ["r150"]) == ([("r150", 150)], 0, 0)
    assert reads(conn, sql, ["missing"]) == ([], 0, 0)
    assert reads(conn, "SELECT n FROM t WHERE id IN ('r3', 'r1', 'r3')") == ([(3,), (1,)], 0, 0)


def test_repeated_id_and_update_by_id(conn):
    # An id on two rows: both come back, as the scan finds them.
    assert reads(conn, "SELECT n FROM t WHERE id = 'dup' LIMIT 5")[0] == [(1,), (2,)]
    assert conn.execute("UPDATE t SET n = 70 WHERE id = 'r5'").rowcount == 1
    assert conn.id_index_ready("t") is True
    assert reads(conn, "SELECT n FROM t WHERE id = 'r5' LIMIT 1") == ([(70,)], 0, 0)
    assert conn.execute("UPDATE t SET n = 0 WHERE id = 'dup'").rowcount == 2
    assert conn.execute("UPDATE t SET n = 0 WHERE id = 'missing'").rowcount == 0
    assert reads(conn, "SELECT n FROM t WHERE id = 'dup' LIMIT 5")[0] == [(0,), (0,)]


# (statement, parameters, rowcount or error text, the rows' n afterwards by
# id, full scans). The id index is built first; an id parameter on either
# side of "=" or "==" is answered through it, one that is not a text, or an
# id on several rows, by the scan with the WHERE as bound. A failed
# statement leaves the rows as they were (its own transaction's rollback
# reads the catalog again: the one scan counted).
UPDATE_BY_ID_PARAMS = [
    ("UPDATE t SET n = ? WHERE id = ?", [11, "r1"], 1, {"r1": 11}, 0),
    ("UPDATE t SET n = ? WHERE ? = id", [12, "r2"], 1, {"r2": 12}, 0),
    ("UPDATE t SET n = ? WHERE id == ?", [13, "r3"], 1, {"r3": 13}, 0),
    ("UPDATE t SET n = ?, kind = id WHERE id = ?", [104, "r4"], 1, {"r4": 104}, 0),
    ("UPDATE t SET n = ? WHERE id = ?", [14, "missing"], 0, {}, 0),
    ("UPDATE t SET n = ? WHERE id = ?", [15, 7], 1, {"7": 15, "r7": 7}, 1),
    ("UPDATE t SET n = ? WHERE id = ?", [16, "dup"], 2, {"dup": 16}, 1),
    ("UPDATE t SET n = ? WHERE id = ?", [17], "Incorrect number of bindings supplied: too few parameters for '?' placeholders",
     {"r1": 1}, 1),
    ("UPDATE t SET n = ? WHERE id = ?", [18, "r1", 3], "Incorrect number of bindings supplied: 1 surplus parameter(s)",
     {"r1": 1}, 1),
    ("UPDATE t SET n = :v WHERE id = ?", {"v": 19}, "cannot mix named (:name) and positional (?) parameters in one statement",
     {"r1": 1}, 1),
]


@pytest.mark.parametrize("sql,params,outcome,after,scans", UPDATE_BY_ID_PARAMS)
def test_update_by_id_parameter(conn, sql, params, outcome, after, scans):
    conn.execute("INSERT INTO t (id, kind, n) VALUES ('7', 'k', 7)")
    assert reads(conn, "SELECT n FROM t WHERE id = 'r0' LIMIT 1")[0] == [(0,)]
    conn.reset_full_scan_count()
    if isinstance(outcome, str):
        with pytest.raises(ProgrammingError) as e:
            conn.execute(sql, params)
        assert str(e.value) == outcome
    else:
        assert conn.execute(sql, params).rowcount == outcome
    assert conn.full_scan_count() == scans
    for id_, n in after.items():
        assert {tuple(r) for r in conn.execute("SELECT n FROM t WHERE id = ?", [id_])} == {(n,)}
    if "kind" in sql:
        assert [tuple(r) for r in conn.execute("SELECT kind FROM t WHERE id = 'r4'")] == [("r4",)]


def test_update_by_id_in_tables_of_other_widths(conn):
    # Rows read by id in turn from tables of two, three and five columns
    # keep every column of their own table.
    conn.execute("CREATE TABLE narrow (id TEXT, n INTEGER)")
    conn.execute("CREATE TABLE wide (id TEXT, a TEXT, b INTEGER, c REAL, n INTEGER)")
    conn.execute("INSERT INTO narrow (id, n) VALUES ('r1', 1)")
    conn.execute("INSERT INTO wide (id, a, b, c, n) VALUES ('r1', 'x', 2, 0.5, 1)")
    for table in ("narrow", "t", "wide"):
        assert conn.execute(f"SELECT n FROM {table} WHERE id = 'r1' LIMIT 1").fetchall()[0][0] == 1
    for step in range(2):
        for table in ("wide", "narrow", "t", "wide"):
            conn.execute(f"UPDATE {table} SET n = ? WHERE id = ?", [step + 10, "r1"])
    assert [tuple(r) for r in conn.execute("SELECT * FROM narrow")] == [("r1", 11)]
    assert [tuple(r) for r in conn.execute("SELECT * FROM wide")] == [("r1", "x", 2, 0.5, 11)]
    assert [tuple(r) for r in conn.execute("SELECT * FROM t WHERE id = 'r1'")] == [("r1", "k", 11)]


def test_delete_by_id_takes_the_row_out_of_every_index(conn):
    # The row deleted by id holds the largest key, so the next INSERT takes
    # that key again: an entry an index kept for the deleted row would name
    # the new one. Its body, indexed nowhere, spills past the leaf.
    conn.execute("CREATE TABLE d (id TEXT, kind TEXT, n INTEGER, body TEXT)")
    conn.execute("CREATE UNIQUE INDEX d_id ON d (id)")
    conn.execute("CREATE INDEX d_kind ON d (kind)")
    conn.execute("CREATE INDEX d_n ON d (n)")
    conn.executemany("INSERT INTO d (id, kind, n, body) VALUES (?, ?, ?, ?)",
                     [[f"r{i}", "ab"[i % 2], i, "x" * (100 + 300 * i)] for i in range(40)] +
                     [["gone", "a", -1, "y" * 9000]])
    answers = {
        "SELECT id FROM d WHERE kind = 'a'": None,
        "SELECT id FROM d ORDER BY n LIMIT 2": None,
        "SELECT id FROM d WHERE id = 'gone' LIMIT 1": None,
        "SELECT id FROM d WHERE n = ?": None,
    }
    for sql in answers:  # builds the indexes
        conn.execute(sql, [-1] if "?" in sql else []).fetchall()
    for _ in range(2):  # the first marks the leaves sound, the second reads them on the marks
        conn.execute("BEGIN")
        assert conn.execute("DELETE FROM d WHERE id = 'gone'").rowcount == 1
        conn.execute("INSERT INTO d (id, kind, n, body) VALUES ('new', 'b', 1000, 'z')")
        got = {sql: [r[0] for r in conn.execute(sql, [-1] if "?" in sql else [])] for sql in answers}
        assert got == {
            "SELECT id FROM d WHERE kind = 'a'": [f"r{i}" for i in range(0, 40, 2)],
            "SELECT id FROM d ORDER BY n LIMIT 2": ["r0", "r1"],
            "SELECT id FROM d WHERE id = 'gone' LIMIT 1": [],
            "SELECT id FROM d WHERE n = ?": [],
        }
        conn.execute("ROLLBACK")
