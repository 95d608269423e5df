"""Crash safety of rollback-journal commits.

A child process commits a change with DORRA_CRASH_POINT naming one step of
the commit; the store's test hook ends the process right there with
_exit(86). After reopening, the store must hold exactly the old or exactly
the new content, never a mix. The hooks exist only in builds with
VMN_TEST_HOOKS (the development install turns them on).
"""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from vorn_mcp_native.store import Store

pytestmark = pytest.mark.test_hooks

CRASH_EXIT = 86
# A child that hangs (in a recovery loop, say) fails its test instead of the run.
CHILD_TIMEOUT = 120
# (crash point, content expected after reopening)
POINTS = [
    ("commit.after_journal_records", "old"),
    ("commit.after_journal_sync", "old"),
    ("commit.after_write_back_lock", "old"),
    ("commit.after_journal_count", "old"),
    ("commit.after_count_sync", "old"),
    ("commit.after_first_page", "old"),
    ("commit.after_main_writes", "old"),
    ("commit.after_main_sync", "old"),
    ("commit.after_unlink", "new"),
    (None, "new"),
]

OLD = {k: bytes([k % 251]) * (k * 37 % 900) for k in range(400)}
OLD[7] = b"L" * 20000  # an overflow chain


def new_content():
    new = dict(OLD)
    for k in range(400, 1400):
        new[k] = b"n%d" % k
    for k in range(0, 400, 3):
        new[k] = b"replaced" * (k % 5)
    new[7] = b"S"          # frees the old chain
    new[9] = b"B" * 30000  # a new chain
    del new[11]
    return new


CHILD = textwrap.dedent("""
    import sys
    from vorn_mcp_native.store import Store
    path, root, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    s = Store.open(path)
    if mode == "txn":
        s.begin_write()
    for k in range(400, 1400):
        s.insert(root, k, b"n%d" % k)
    for k in range(0, 400, 3):
        s.insert(root, k, b"replaced" * (k % 5))
    s.insert(root, 7, b"S")
    s.insert(root, 9, b"B" * 30000)
    s.delete(root, 11)
    if mode == "txn":
        s.commit()
""")

# A single autocommitted insert that splits the root and grows the file.
CHILD_SINGLE = textwrap.dedent("""
    import sys
    from vorn_mcp_native.store import Store
    path, root = sys.argv[1], int(sys.argv[2])
    s = Store.open(path)
    s.insert(root, 5000, b"Z" * 8000)
""")


def child_env(point):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("DORRA_CRASH_POINT", None)
    if point:
        env["DORRA_CRASH_POINT"] = point
    return env


@pytest.fixture
def seeded(tmp_path):
    path = str(tmp_path / "crash.db")
    s = Store.open(path)
    root = s.create_tree()
    s.begin_write()
    for k, v in OLD.items():
        s.insert(root, k, v)
    s.commit()
    del s
    return path, root


def reopen_and_classify(path, root, old, new):
    s = Store.open(path)
    got = dict(s.full_scan(root))
    assert s.check_integrity(root) == []
    assert not os.path.exists(path + ".journal")
    if got == old:
        return "old"
    if got == new:
        return "new"
    pytest.fail("store holds a mix of old and new content")


def run_child(code, args, point):
    return subprocess.run([sys.executable, "-c", code, *args], env=child_env(point), capture_output=True,
                          timeout=CHILD_TIMEOUT)


@pytest.mark.parametrize("point, expected", POINTS)
def test_crash_during_transaction_commit(seeded, point, expected):
    path, root = seeded
    r = run_child(CHILD, [path, str(root), "txn"], point)
    assert r.returncode == (CRASH_EXIT if point else 0), r.stderr.decode()
    if point and expected == "old":
        assert os.path.exists(path + ".journal")
    assert reopen_and_classify(path, root, OLD, new_content()) == expected


@pytest.mark.parametrize("point, expected", POINTS)
def test_crash_during_single_change_commit(seeded, point, expected):
    path, root = seeded
    r = run_child(CHILD_SINGLE, [path, str(root)], point)
    assert r.returncode == (CRASH_EXIT if point else 0), r.stderr.decode()
    new = dict(OLD)
    new[5000] = b"Z" * 8000
    assert reopen_and_classify(path, root, OLD, new) == expected


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace not installed")
def test_commit_sync_order(seeded):
    """One commit's system calls follow the journal protocol's order."""
    path, root = seeded
    code = textwrap.dedent("""
        import sys
        from vorn_mcp_native.store import Store
        s = Store.open(sys.argv[1])
        s.begin_write()
        s.insert(int(sys.argv[2]), 1, b"changed")
        sys.stdout.flush()
        print("COMMIT", flush=True)
        s.commit()
    """)
    r = subprocess.run(["strace", "-f", "-y", "-e", "trace=openat,pwrite64,fsync,fdatasync,unlink,write",
                        sys.executable, "-c", code, path, str(root)],
                       env=child_env(None), capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    assert r.returncode == 0, r.stderr
    lines = r.stderr.splitlines()
    start = next(i for i, l in enumerate(lines) if "COMMIT" in l)
    journal, main = path + ".journal", path
    steps = []
    for line in lines[start + 1:]:
        if line.startswith("pwrite64(") and f"<{journal}>" in line:
            steps.append("journal-count" if line.rstrip().endswith(", 4, 12) = 4") else "journal-records")
        elif line.startswith("pwrite64(") and f"<{main}>" in line:
            steps.append("main-write")
        elif line.startswith(("fsync(", "fdatasync(")):
            target = line.split("<", 1)[1].split(">", 1)[0]
            steps.append("sync-journal" if target == journal else "sync-main" if target == main else "sync-dir")
        elif line.startswith("unlink(") and journal in line:
            steps.append("unlink")
    collapsed = [s for i, s in enumerate(steps) if i == 0 or s != steps[i - 1]]
    assert collapsed == ["journal-records", "sync-journal", "journal-count", "sync-journal",
                         "main-write", "sync-main", "unlink", "sync-dir"]
