"""Whatever lies at the temporary name that a whole-file replacement writes
through, nothing is written through it: a file elsewhere that a link at that
name points to keeps its bytes, no file appears where a dangling link
points, and the target ends up a regular file, holding the new content or,
when the call fails with its write error, the old. Both users of the
replacement: the column-index sidecar and the vector index file."""
import hashlib
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from vorn_mcp.errors import OperationalError
from vorn_mcp_native import engine
from vorn_mcp_native.vec import ExactIndex

VICTIM = b"a file outside the folder, which no save may change\n"
HOST = os.path.join(os.path.dirname(__file__), "host")


def listing(d):
    """Every entry under `d` with what it is: the bytes' digest of a regular
    file, the destination of a link, or its kind."""
    out = {}
    for root, dirs, files in os.walk(d):
        for name in dirs + files:
            p = os.path.join(root, name)
            rel = os.path.relpath(p, d)
            if os.path.islink(p):
                out[rel] = "-> " + os.readlink(p)
            elif os.path.isfile(p):
                out[rel] = hashlib.sha256(open(p, "rb").read()).hexdigest()
            else:
                out[rel] = "dir" if os.path.isdir(p) else "other"
    return out


class Sidecar:
    temp, target = "records.colindex.tmp", "records.colindex"
    error = OperationalError
    prefix = "persist_col_indexes: write error: "

    def __init__(self, d):
        self.c = engine.Connection.open(str(d / "records.db"))
        self.c.execute("CREATE TABLE t (id TEXT, a INTEGER)")
        self.c.execute("CREATE INDEX t_a ON t (a)")
        self.c.executemany("INSERT INTO t (id, a) VALUES (?, ?)", [["r%d" % i, i % 3] for i in range(20)])
        self.c.persist_col_indexes()

    def change(self):
        self.c.execute("INSERT INTO t (id, a) VALUES ('late', 7)")

    def save(self):
        self.c.persist_col_indexes()


class VecIndex:
    temp, target = "idx.tmp-vecidx", "idx.bin"
    error = RuntimeError
    prefix = ""

    def __init__(self, d):
        self.path = str(d / self.target)
        self.ix = ExactIndex(4, 0)
        self.ix.add_items(np.eye(4, dtype=np.float32), [1, 2, 3, 4])
        self.ix.save_index(self.path)

    def change(self):
        self.ix.add_items(np.ones(4, dtype=np.float32), [5])

    def save(self):
        self.ix.save_index(self.path)


def put_regular(temp, outside):
    temp.write_bytes(b"junk left by a save that died, longer than the new file " * 20)


def put_symlink(temp, outside):
    os.symlink(outside / "victim", temp)


def put_dangling(temp, outside):
    os.symlink(outside / "would-be-created", temp)


def put_hard_link(temp, outside):
    os.link(outside / "victim", temp)


def put_fifo(temp, outside):
    os.mkfifo(temp)


def put_directory(temp, outside):
    os.mkdir(temp)
    (temp / "inside").write_bytes(b"x")


# (what lies at the temporary name, whether the save goes through). A regular
# file there, however many names it has, loses that name; anything else is
# refused and left where it is.
STATES = [
    ("absent", None, True),
    ("stale file", put_regular, True),
    ("hard link", put_hard_link, True),
    ("symlink", put_symlink, False),
    ("dangling symlink", put_dangling, False),
    ("fifo", put_fifo, False),
    ("directory", put_directory, False),
]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("user", [Sidecar, VecIndex], ids=["persist_col_indexes", "save_index"])
@pytest.mark.parametrize("state,put,saves", STATES, ids=[s[0] for s in STATES])
def test_nothing_is_written_through_the_temporary_name(tmp_path, user, state, put, saves):
    folder, outside = tmp_path / "folder", tmp_path / "outside"
    folder.mkdir()
    outside.mkdir()
    (outside / "victim").write_bytes(VICTIM)
    u = user(folder)
    old = (folder / u.target).read_bytes()
    u.change()
    temp = folder / u.temp
    if put:
        put(temp, outside)
    outside_before = listing(outside)
    temp_before = listing(folder).get(u.temp)

    if saves:
        u.save()
    else:
        with pytest.raises(u.error) as info:
            u.save()
        assert str(info.value).startswith(u.prefix)
        assert len(str(info.value)) > len(u.prefix)

    assert (outside / "victim").read_bytes() == VICTIM
    assert listing(outside) == outside_before
    target = folder / u.target
    assert target.is_file() and not target.is_symlink()
    if saves:
        assert target.read_bytes() != old
        assert not os.path.lexists(temp)
        assert os.stat(target).st_nlink == 1
    else:
        assert target.read_bytes() == old
        assert listing(folder).get(u.temp) == temp_before
    # Whatever happened, the next save after the name is cleared goes through.
    if os.path.isdir(temp) and not os.path.islink(temp):
        for p in temp.iterdir():
            p.unlink()
        temp.rmdir()
    elif os.path.lexists(temp):
        os.unlink(temp)
    u.save()
    assert target.read_bytes() != old
    assert not os.path.lexists(temp)


# A save in a process of its own, so that one that waits forever (with the
# interpreter lock held, or the index mutex) cannot take the test run with
# it. The process holds the store read-write, as the writer does, in both
# users; the sidecar is saved after a write made before, the vector index
# loaded from its file and changed. Prints what the save did.
SAVER = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    from vorn_mcp_native import engine
    from vorn_mcp_native.vec import ExactIndex
    folder, user = sys.argv[1], sys.argv[2]
    store = engine.Connection.open(folder + "/records.db")
    if user == "persist_col_indexes":
        save = store.persist_col_indexes
    else:
        ix = ExactIndex.load(folder + "/idx.bin", 0)
        ix.add_items(np.ones(4, dtype=np.float32), [5])
        save = lambda: ix.save_index(folder + "/idx.bin")
    start = time.monotonic()
    try:
        save()
        error = None
    except Exception as e:
        error = [type(e).__name__, str(e)]
    print(json.dumps({"seconds": time.monotonic() - start, "error": error}))
""")

# Holds a lock on a file for as long as it lives.
LOCKER = textwrap.dedent("""
    import fcntl, os, sys, time
    fd = os.open(sys.argv[1], os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_SH)
    print("held", flush=True)
    time.sleep(60)
""")


def _env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join([HOST] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))


def locked_file(temp, folder):
    """A regular file at the temporary name that another process holds a
    lock on; that file is the victim."""
    temp.write_bytes(VICTIM)
    holder = subprocess.Popen([sys.executable, "-c", LOCKER, str(temp)], stdout=subprocess.PIPE, text=True, env=_env())
    assert holder.stdout.readline().strip() == "held"
    return temp, holder


def link_to_own_store(temp, folder):
    """A hard link to the store that the saving process itself holds
    locked; the store is the victim."""
    os.link(folder / "records.db", temp)
    return folder / "records.db", None


# (what lies at the temporary name, locked by someone)
LOCKED = [("locked by another process", locked_file), ("link to the writer's own store", link_to_own_store)]
USERS = [(Sidecar, "persist_col_indexes"), (VecIndex, "save_index")]
DEADLINE = 1.0


@pytest.mark.timeout(120)
@pytest.mark.parametrize("user,name", USERS, ids=[u[1] for u in USERS])
@pytest.mark.parametrize("state,put", LOCKED, ids=[s[0] for s in LOCKED])
def test_a_lock_at_the_temporary_name_is_never_waited_for(tmp_path, user, name, state, put):
    """The save returns at once, with its write error or done; the file at
    the temporary name keeps its bytes."""
    folder = tmp_path / "folder"
    folder.mkdir()
    u = user(folder)
    if user is VecIndex:
        engine.Connection.open(str(folder / "records.db")).close()
    else:
        u.change()
        u.c.close()
    old = (folder / u.target).read_bytes()
    victim, holder = put(folder / u.temp, folder)
    victim_before = victim.read_bytes()
    try:
        saver = subprocess.run([sys.executable, "-c", SAVER, str(folder), name],
                               capture_output=True, text=True, env=_env(), timeout=20)
    except subprocess.TimeoutExpired:
        pytest.fail("the save waited for the lock at the temporary name")
    finally:
        if holder:
            holder.kill()
            holder.wait()
    assert saver.returncode == 0, saver.stderr
    done = json.loads(saver.stdout)
    assert done["seconds"] < DEADLINE, done
    target = folder / u.target
    if done["error"] is None:
        assert target.read_bytes() != old
        assert os.stat(target).st_nlink == 1
    else:
        assert done["error"][0] == u.error.__name__ and done["error"][1].startswith(u.prefix), done
        assert target.read_bytes() == old
    assert victim.read_bytes() == victim_before
    # Nothing of the save stays behind under another name.
    assert sorted(p.name for p in folder.iterdir() if p.name.startswith(u.temp)) == [u.temp]


# Persists its own store, in a folder that other processes' stores share,
# again and again, as fast as it can.
PERSISTER = textwrap.dedent("""
    import json, sys
    from vorn_mcp_native import engine
    folder, n, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    c = engine.Connection.open("%s/s%d.db" % (folder, n))
    c.execute("CREATE TABLE t (id TEXT, a INTEGER)")
    c.execute("CREATE INDEX t_a ON t (a)")
    c.executemany("INSERT INTO t (id, a) VALUES (?, ?)", [["r%d" % i, i % 3] for i in range(5)])
    print("ready", flush=True)
    sys.stdin.readline()
    failures = []
    for i in range(rounds):
        try:
            c.persist_col_indexes()
        except Exception as e:
            failures.append(str(e))
    print(json.dumps(failures))
""")


@pytest.mark.timeout(120)
def test_stores_of_one_folder_persist_at_the_same_time(tmp_path):
    """Eight processes, each with its own store, persist into the one sidecar
    name and the one temporary name of their folder at the same time: every
    call goes through, and no temporary file stays behind."""
    procs = [subprocess.Popen([sys.executable, "-c", PERSISTER, str(tmp_path), str(n), "1200"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=_env())
             for n in range(8)]
    try:
        for p in procs:
            assert p.stdout.readline().strip() == "ready"
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        failures = [json.loads(p.communicate(timeout=100)[0]) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
    assert [len(f) for f in failures] == [0] * 8, [f[:3] for f in failures]
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith("records.colindex.tmp")]
