"""Whatever lies at the temporary name that a whole-file replacement writes
through, nothing is written through it: a file elsewhere that a link at that
name points to keeps its bytes, no file appears where a dangling link
points, and the target ends up a regular file, holding the new content or,
when the call fails with its write error, the old. Both users of the
replacement: the column-index sidecar and the vector index file."""
import hashlib
import os

import numpy as np
import pytest

from vorn_mcp.errors import OperationalError
from vorn_mcp_native import engine
from vorn_mcp_native.vec import ExactIndex

VICTIM = b"a file outside the folder, which no save may change\n"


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
