"""Hostile paths given to every entry of the module that takes a path or a file
name: each is refused promptly with the entry's own exception, and no file
beside it changes.

Each call runs in a child process under a timeout, so a call that blocks (a
FIFO with no writer) fails its row instead of hanging the suite.
"""
import hashlib
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from vorn_mcp_native import hd
from vorn_mcp_native.store import Store
from vorn_mcp_native.vec import ExactIndex

HOST = os.path.join(os.path.dirname(__file__), "host")
TOO_LONG = "n" * 300  # one name longer than any Linux file system allows

CHILD = textwrap.dedent("""
    import os, sys
    import numpy as np
    import vorn_mcp_native as m
    entry, path = sys.argv[1], os.fsdecode(bytes.fromhex(sys.argv[2]))
    out = "ok"
    try:
        if entry == "Store.open":
            m.store.Store.open(path)
        elif entry == "ExactIndex.load":
            m.vec.ExactIndex.load(path, 0)
        elif entry == "ExactIndex.save_index":
            m.vec.ExactIndex(2, 0).save_index(path)
        elif entry == "VORN_MCP_HDC_FIXTURES":
            e = np.random.default_rng(5).standard_normal(384).astype(np.float32)
            out = "ok " + m.hd.project(e).hex()
    except BaseException as exc:
        out = type(exc).__name__ + " " + str(exc)
    print(out)
""")


def builtin_code():
    e = np.random.default_rng(5).standard_normal(384).astype(np.float32)
    return hd.project(e).hex()


def run_child(entry, path, cwd):
    env = dict(os.environ)
    env.pop("VORN_MCP_HDC_FIXTURES", None)
    if entry == "VORN_MCP_HDC_FIXTURES":
        env[entry] = path
    env["PYTHONPATH"] = os.pathsep.join([HOST] + [p for p in sys.path if p])
    r = subprocess.run([sys.executable, "-c", CHILD, entry, os.fsencode(path).hex()], capture_output=True,
                       text=True, env=env, cwd=cwd, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def file_hashes(root):
    """Every regular file under root (symlinks not followed) with its hash."""
    out = {}
    for dirpath, _, files in os.walk(root):
        for f in files:
            p = os.path.join(dirpath, f)
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as fh:
                    out[os.path.relpath(p, root)] = hashlib.sha256(fh.read()).hexdigest()
    return out


def neighbours(d):
    """A rollback-mode store, a write-ahead store with frames still in its log
    and an index file: the files a cut-short path would name."""
    s = Store.open(str(d / "x.db"))
    root = s.create_tree()
    for k in range(20):
        s.insert(root, k, b"x%d" % k)
    del s
    s = Store.open(str(d / "w.db"))
    s.enable_wal_mode()
    root = s.create_tree()
    for k in range(20):
        s.insert(root, k, b"w%d" % k)
    del s
    assert os.path.getsize(d / "w.db-wal") > 32
    ix = ExactIndex(2, 0)
    ix.add_items(np.eye(2, dtype=np.float32), [1, 2])
    ix.save_index(str(d / "idx.bin"))


# Each case lays out its hostile object in the folder and gives the path to
# pass. A NUL is put into the name of an existing neighbour, which is what a
# path cut at the NUL would name. Other objects lie at a fresh name; for
# save_index at the temporary name, the one file a save opens (the target
# itself is only ever replaced by a rename).
NEIGHBOUR = {"Store.open": "x.db", "ExactIndex.load": "idx.bin", "ExactIndex.save_index": "idx.bin"}
FRESH = {"Store.open": ("new.db", "new.db"), "ExactIndex.load": ("new.bin", "new.bin"),
         "ExactIndex.save_index": ("new.tmp-vecidx", "new.bin"),
         "VORN_MCP_HDC_FIXTURES": ("fix/projection.bin", "fix")}


def case_path(case, entry, d):
    if case == "nul inside":
        return str(d / NEIGHBOUR[entry]) + "\0tail"
    if case == "nul at the end":
        return str(d / NEIGHBOUR[entry]) + "\0"
    if case == "fifo at the journal":
        os.mkfifo(d / "x.db.journal")
        return str(d / "x.db")
    if case == "fifo at the log":
        os.remove(d / "w.db-wal")
        os.mkfifo(d / "w.db-wal")
        return str(d / "w.db")
    at, arg = (d / p for p in FRESH[entry])
    at.parent.mkdir(exist_ok=True)
    if case == "directory":
        os.mkdir(at)
    elif case == "fifo":
        os.mkfifo(at)
    elif case == "dangling symlink":
        os.symlink(d / "missing" / "file", at)
    elif case == "name too long":
        return str(d / TOO_LONG) if entry == "VORN_MCP_HDC_FIXTURES" else str(d / (TOO_LONG + ".bin"))
    return str(arg)


REFUSED = {"Store.open": "OSError", "ExactIndex.load": "RuntimeError", "ExactIndex.save_index": "RuntimeError",
           "VORN_MCP_HDC_FIXTURES": "ok"}  # an unusable fixture is passed over: the built-in matrix serves
CASES = ["nul inside", "nul at the end", "directory", "fifo", "dangling symlink", "name too long"]
ROWS = [(e, c) for e in REFUSED for c in CASES
        # An environment variable cannot hold a NUL byte at all.
        if not (e == "VORN_MCP_HDC_FIXTURES" and c.startswith("nul"))]
ROWS += [("Store.open", "fifo at the journal"), ("Store.open", "fifo at the log")]


@pytest.mark.parametrize("entry,case", ROWS)
def test_hostile_path_is_refused_promptly_and_touches_nothing(tmp_path, entry, case):
    neighbours(tmp_path)
    path = case_path(case, entry, tmp_path)
    before = file_hashes(tmp_path)
    out = run_child(entry, path, str(tmp_path))
    assert out.split(" ")[0] == REFUSED[entry], out
    if entry == "VORN_MCP_HDC_FIXTURES":
        assert out == "ok " + builtin_code()
    elif case.startswith("nul"):
        assert "path contains a NUL byte" in out, out
    after = file_hashes(tmp_path)
    assert {k: after.get(k) for k in before} == before
    # A failed save may leave its temporary file (and only that) behind.
    assert set(after) - set(before) <= {"new.tmp-vecidx"}


@pytest.mark.parametrize("wal", [False, True], ids=["rollback", "write-ahead"])
def test_store_open_with_a_nul_keeps_the_real_store_whole(tmp_path, wal):
    # The path cut at the NUL named the store itself, and so did the journal
    # and log names derived from it: a commit truncated and deleted the store,
    # and a write-ahead open put a bare log header in its place.
    path = str(tmp_path / "x.db")
    s = Store.open(path)
    if wal:
        s.enable_wal_mode()
    root = s.create_tree()
    rows = [(k, os.urandom(k % 700)) for k in range(300)]
    for k, v in rows:
        s.insert(root, k, v)
    del s
    before = file_hashes(tmp_path)
    for bad in (path + "\0", path + "\0.journal", "\0" + path):
        with pytest.raises(OSError, match="^io error: path contains a NUL byte$"):
            s = Store.open(bad)
            # Only reached by a build that takes the path: this is what lost
            # the store.
            s.begin_write()
            s.insert(root, 10**6, b"!")
            s.commit()
    assert file_hashes(tmp_path) == before
    s = Store.open(path)
    assert s.is_wal_mode() == wal
    assert s.full_scan(root) == rows
    assert s.check_integrity(root) == []
