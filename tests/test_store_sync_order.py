"""The order of writes and syncs in write-ahead commits, checkpoints and log
playback, read from the system calls of a child process under strace.

The crash tests cannot see a missing sync: a process that dies leaves its
writes in the kernel's page cache, and they reach the file anyway. Only a
power cut loses them, and what survives one is decided by the order below:
  - commit: every frame is written before the log's one sync, and the commit
    returns only after it (its frames count from that sync on);
  - checkpoint: the log is synced after its last frame before any page is
    copied, and the main file is synced after the copy and before the log's
    header is rewritten or the log cut;
  - playback at open: the main file is synced before the log is deleted.
(The rollback journal's order is checked in test_store_crash.py.)
"""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from vorn_mcp_native.store import Store

pytestmark = [
    pytest.mark.skipif(shutil.which("strace") is None, reason="strace not installed"),
    pytest.mark.timeout(120),
]

CALLS = "trace=openat,write,pwrite64,pwritev,pwritev2,fsync,fdatasync,ftruncate,unlink"


def traced_steps(code, path, *args):
    """Runs `code` under strace and returns, for each section that the child
    opens by printing "@NAME", the store's steps in order, repeats merged."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("DORRA_CRASH_POINT", None)
    env.pop("DORRA_FAIL_POINT", None)
    r = subprocess.run(["strace", "-f", "-y", "-e", CALLS, sys.executable, "-c", textwrap.dedent(code), path,
                        *map(str, args)], env=env, capture_output=True, text=True, timeout=100)
    assert r.returncode == 0, r.stderr[-4000:]
    log, main = path + "-wal", path
    sections, steps = {}, None
    for line in r.stderr.splitlines():
        if line.startswith("[pid"):
            line = line.split("] ", 1)[1]
        if line.startswith("write(1<") and '"@' in line:
            steps = sections.setdefault(line.split('"@', 1)[1].split('"', 1)[0].replace("\\n", ""), [])
            continue
        if steps is None:
            continue
        if line.startswith("unlink(") and f'"{log}"' in line:
            steps.append("log-unlink")
            continue
        if "(" not in line or "<" not in line:
            continue
        call = line.split("(", 1)[0]
        target = line.split("<", 1)[1].split(">", 1)[0]
        if call in ("pwrite64", "pwritev", "pwritev2", "write"):
            if target == log:
                steps.append("log-header" if line.rstrip().endswith(", 32, 0) = 32") else "log-frames")
            elif target == main:
                steps.append("main-write")
        elif call in ("fsync", "fdatasync"):
            steps.append("sync-log" if target == log else "sync-main" if target == main else "sync-dir")
        elif call == "ftruncate" and target == log:
            steps.append("log-cut")
    return {name: [s for i, s in enumerate(st) if i == 0 or s != st[i - 1]] for name, st in sections.items()}


@pytest.fixture
def wal_path(tmp_path):
    path = str(tmp_path / "w.db")
    s = Store.open(path)
    root = s.create_tree()
    s.enable_wal_mode()
    for k in range(50):
        s.insert(root, k, b"old")
    s.checkpoint()
    del s
    return path, root


# About 100 leaf pages: the frames go out in more than one write.
COMMIT_AND_CHECKPOINT = """
    import sys
    from vorn_mcp_native.store import Store
    s = Store.open(sys.argv[1])
    root = int(sys.argv[2])
    s.begin_write()
    for k in range(1000, 1300):
        s.insert(root, k, b"n" * 2500)
    print("@commit", flush=True)
    s.commit()
    print("@checkpoint", flush=True)
    s.checkpoint()
    print("@end", flush=True)
"""


def test_commit_syncs_the_log_after_its_frames(wal_path):
    path, root = wal_path
    steps = traced_steps(COMMIT_AND_CHECKPOINT, path, root)
    # Nothing of the commit touches the main file; it returns after the sync.
    assert steps["commit"] == ["log-frames", "sync-log"]


def test_checkpoint_syncs_the_main_file_before_the_log_is_cut(wal_path):
    path, root = wal_path
    steps = traced_steps(COMMIT_AND_CHECKPOINT, path, root)
    # The commit's sync already covers every frame, so the checkpoint may
    # skip its own; either way no log write comes between that sync and the
    # copy. The new header and the cut may come in either order.
    cp = steps["checkpoint"]
    if cp[:1] == ["sync-log"]:
        cp = cp[1:]
    else:
        assert steps["commit"][-1] == "sync-log"
    assert cp[:2] == ["main-write", "sync-main"]
    assert sorted(cp[2:]) == ["log-cut", "log-header"]


def test_playback_syncs_the_main_file_before_the_log_goes(wal_path):
    path, root = wal_path
    leave_log = textwrap.dedent("""
        import os, sys
        from vorn_mcp_native.store import Store
        s = Store.open(sys.argv[1])
        for k in range(100, 160):
            s.insert(int(sys.argv[2]), k, b"v" * 3000)
        os._exit(0)  # no checkpoint at close: the log stays behind
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("DORRA_CRASH_POINT", None)
    subprocess.run([sys.executable, "-c", leave_log, path, str(root)], env=env, check=True, timeout=60)
    assert os.path.getsize(path + "-wal") > 32
    steps = traced_steps("""
        import sys
        from vorn_mcp_native.store import Store
        print("@open", flush=True)
        s = Store.open(sys.argv[1])
        print("@end", flush=True)
        assert len(s.full_scan(int(sys.argv[2]))) == 110
    """, path, root)
    # Then a fresh log is created: a new header and its directory entry.
    assert steps["open"][:4] == ["main-write", "sync-main", "log-unlink", "sync-dir"]
