"""Point reads and writes by id: one record read through the id index, the
scan's answer whatever the index holds."""
import pytest

from vorn_mcp_native import engine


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
