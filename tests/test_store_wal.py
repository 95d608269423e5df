"""Write-ahead mode of the Python class Store: the switch, the log file format,
checkpoints, playback of a left-over log at open (with damaged tails), crash
points inside commits and checkpoints, and threads sharing one store."""
import os
import struct
import subprocess
import sys
import textwrap
import threading

import pytest

from vorn_mcp.errors import DatabaseError
from vorn_mcp_native.store import Store

PAGE = 8192
HEADER = 32
FRAME = 24 + PAGE
MAGIC = 0x377F0683


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "data.db")


def log_of(path):
    return path + "-wal"


def header(path):
    raw = open(log_of(path), "rb").read(HEADER)
    return struct.unpack(">8I", raw)  # magic, version, page size, seq, salt1, salt2, sum1, sum2


def frame_headers(path):
    data = open(log_of(path), "rb").read()
    n = (len(data) - HEADER) // FRAME
    return [struct.unpack(">6I", data[HEADER + k * FRAME:HEADER + k * FRAME + 24]) for k in range(n)]


def wal_store(path):
    """A store with one tree made in journal mode, then switched to WAL."""
    s = Store.open(path)
    root = s.create_tree()
    s.enable_wal_mode()
    return s, root


def test_enable_is_durable_and_idempotent(path):
    s = Store.open(path)
    assert s.is_wal_mode() is False
    assert s.enable_wal_mode() is None
    assert s.is_wal_mode() is True
    assert os.path.getsize(log_of(path)) == HEADER
    magic, version, page_size, seq, *_ = header(path)
    assert (magic, version, page_size, seq) == (MAGIC, 3007000, PAGE, 0)
    assert s.enable_wal_mode() is None
    del s
    with open(path, "rb") as f:
        assert f.read(20)[18:20] == b"\x02\x02"
    assert Store.open(path).is_wal_mode() is True


def test_enable_inside_a_transaction_is_refused(path):
    s = Store.open(path)
    root = s.create_tree()
    s.begin_write()
    s.insert(root, 1, b"uncommitted")
    with pytest.raises(DatabaseError, match="enable_wal_mode: a write transaction is open"):
        s.enable_wal_mode()
    assert s.is_wal_mode() is False
    s.rollback()
    del s
    s = Store.open(path)
    assert s.get(root, 1) is None
    assert s.is_wal_mode() is False
    s.enable_wal_mode()
    assert s.is_wal_mode() is True


SWITCH_CHILD = "import sys; from vorn_mcp_native.store import Store; Store.open(sys.argv[1]).enable_wal_mode()"


@pytest.mark.test_hooks
@pytest.mark.parametrize("point, torn, wal_after", [
    ("commit.after_journal_count", False, False),
    ("commit.after_main_writes", False, False),
    # Page 1 half written when the power went: the first half already names
    # write-ahead mode, the second half (with the checksum) is still old.
    ("commit.after_main_writes", True, False),
    ("commit.after_main_sync", True, False),
    ("commit.after_unlink", False, True),
])
def test_switch_cut_short(path, point, torn, wal_after):
    s = Store.open(path)
    root = s.create_tree()
    for k in range(20):
        s.insert(root, k, b"v%d" % k)
    del s
    old_page1 = open(path, "rb").read(PAGE)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), DORRA_CRASH_POINT=point)
    assert subprocess.run([sys.executable, "-c", SWITCH_CHILD, path], env=env, timeout=120).returncode == 86
    if torn:
        with open(path, "r+b") as f:
            new_page1 = f.read(PAGE)
            assert new_page1[18:20] == b"\x02\x02"
            f.seek(0)
            f.write(new_page1[:PAGE // 2] + old_page1[PAGE // 2:])
    s = Store.open(path)
    assert s.is_wal_mode() is wal_after
    assert s.full_scan(root) == [(k, b"v%d" % k) for k in range(20)]
    assert s.check_integrity(root) == []
    assert not os.path.exists(path + ".journal")
    s.enable_wal_mode()
    s.insert(root, 99, b"after")
    del s
    s = Store.open(path)
    assert s.is_wal_mode() and s.get(root, 99) == b"after"


def test_commit_of_n_pages_appends_n_frames(path):
    s, root = wal_store(path)
    main_size = os.path.getsize(path)
    s.begin_write()
    roots = [s.create_tree() for _ in range(3)]  # pages 5, 6, 7 and page 1
    s.commit()
    frames = frame_headers(path)
    assert os.path.getsize(log_of(path)) == HEADER + 4 * FRAME
    assert sorted(f[0] for f in frames) == [1] + roots
    assert [f[1] for f in frames] == [0, 0, 0, s.db_size()]  # only the last frame commits
    _, _, _, _, salt1, salt2, _, _ = header(path)
    assert all((f[2], f[3]) == (salt1, salt2) for f in frames)
    assert os.path.getsize(path) == main_size  # the main file waits for a checkpoint
    s.insert(root, 5, b"v")
    assert os.path.getsize(log_of(path)) == HEADER + 5 * FRAME


def test_checkpoint_empties_the_log(path):
    s, root = wal_store(path)
    before = header(path)
    s.checkpoint()  # no frames: nothing changes
    assert header(path) == before
    s.begin_write()
    for k in range(200):
        s.insert(root, k, b"x" * 500)
    s.commit()
    s.checkpoint()
    after = header(path)
    assert os.path.getsize(log_of(path)) == HEADER
    assert after[3] == before[3] + 1  # sequence
    assert after[4] == before[4]  # salt-1 kept
    assert after[5] != before[5]  # new salt-2
    assert os.path.getsize(path) == s.db_size() * PAGE
    s.insert(root, 1000, b"after")
    del s
    s = Store.open(path)
    assert len(s.full_scan(root)) == 201
    assert s.check_integrity(root) == []


def test_automatic_checkpoint(path):
    s, root = wal_store(path)
    s.begin_write()
    for k in range(600):
        s.insert(root, k, bytes([k % 256]) * 4000)  # about 300 leaf pages
    s.commit()
    assert len(frame_headers(path)) < 1000
    s.begin_write()  # this commit takes the log past 1000 frames
    for k in range(600, 2600):
        s.insert(root, k, b"z" * 3000)
    s.commit()
    assert os.path.getsize(log_of(path)) == HEADER
    assert header(path)[3] >= 1
    assert len(s.full_scan(root)) == 2600
    assert s.check_integrity(root) == []


def test_rollback_reads_the_committed_frames_again(path):
    s, root = wal_store(path)
    s.insert(root, 1, b"committed")
    s.begin_write()
    s.insert(root, 1, b"changed")
    s.insert(root, 2, b"new")
    assert s.get(root, 1) == b"changed"
    s.rollback()
    assert s.get(root, 1) == b"committed"
    assert s.get(root, 2) is None
    assert s.full_scan(root) == [(1, b"committed")]


# --- playback of a left-over log -------------------------------------------

def _three_commits(path):
    """Commits keys 1, 2 and 3 one by one and returns the log bytes."""
    s, root = wal_store(path)
    for k in (1, 2, 3):
        s.insert(root, k, b"v%d" % k)
    del s
    return root, bytearray(open(log_of(path), "rb").read())


def _restamp_header(log):
    s1 = s2 = 0
    words = struct.unpack(">6I", bytes(log[:24]))
    for x0, x1 in zip(words[0::2], words[1::2]):
        s1 = (s1 + s2 + x0) & 0xFFFFFFFF
        s2 = (s2 + s1 + x1) & 0xFFFFFFFF
    log[24:32] = struct.pack(">II", s1, s2)


def _torn(log):
    del log[len(log) - 100:]


def _salt_flip_in_second_commit(log):
    log[HEADER + FRAME + 15] ^= 1  # frame 1: the insert of key 2


def _bad_header_checksum(log):
    log[31] ^= 1


def _other_page_size(log):
    log[8:12] = struct.pack(">I", 4096)
    _restamp_header(log)


def _short_header(log):
    del log[20:]


@pytest.mark.parametrize("damage, keys", [
    (None, [1, 2, 3]),
    (_torn, [1, 2]),
    (_salt_flip_in_second_commit, [1]),
    (_bad_header_checksum, []),
    (_other_page_size, []),
    (_short_header, []),
])
def test_playback_at_open(path, damage, keys):
    root, log = _three_commits(path)
    if damage:
        damage(log)
        open(log_of(path), "wb").write(log)
    s = Store.open(path)
    assert [k for k, _ in s.full_scan(root)] == keys
    assert s.check_integrity(root) == []
    assert s.is_wal_mode()
    assert os.path.getsize(log_of(path)) == HEADER  # replayed or dropped, then a fresh log


def test_unreadable_log_fails_the_open_and_stays(path):
    s, root = wal_store(path)
    del s
    os.remove(log_of(path))
    os.mkdir(log_of(path))  # exists, but cannot be read as a file
    with pytest.raises(OSError):
        Store.open(path)
    assert os.path.isdir(log_of(path))


# --- crash points inside write-ahead commits and checkpoints ---------------

CHILD = textwrap.dedent("""
    import sys
    from vorn_mcp_native.store import Store
    path, root = sys.argv[1], int(sys.argv[2])
    s = Store.open(path)
    s.begin_write()
    for k in range(100, 400):
        s.insert(root, k, b"new%d" % k * 300)
    s.insert(root, 5, b"replaced")
    s.commit()
    s.checkpoint()
""")

# A process that dies keeps what it wrote, unsynced or not: the commit is lost
# only while its commit frame is not written yet (the first batch of frames
# of this large commit lacks it).
POINTS = [
    ("wal.append.after_batch", "old"),
    ("wal.append.before_sync", "new"),
    ("wal.append.after_sync", "new"),
    ("commit.after_wal_frames", "new"),
    ("wal.checkpoint.after_copy", "new"),
    ("wal.checkpoint.after_main_sync", "new"),
    ("wal.checkpoint.after_header", "new"),
    (None, "new"),
]


@pytest.mark.test_hooks
@pytest.mark.parametrize("point, expected", POINTS)
def test_crash_inside_commit_or_checkpoint(path, point, expected):
    s, root = wal_store(path)
    s.begin_write()
    for k in range(100):
        s.insert(root, k, b"old%d" % k)
    s.commit()
    old = s.full_scan(root)
    del s
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if point:
        env["DORRA_CRASH_POINT"] = point
    proc = subprocess.run([sys.executable, "-c", CHILD, path, str(root)], env=env, timeout=120)
    assert proc.returncode == (86 if point else 0)
    s = Store.open(path)
    got = s.full_scan(root)
    new = dict(old)
    new.update({k: b"new%d" % k * 300 for k in range(100, 400)})
    new[5] = b"replaced"
    assert got == (old if expected == "old" else sorted(new.items()))
    assert s.check_integrity(root) == []


@pytest.mark.test_hooks
def test_crash_during_playback_is_repeatable(path):
    s, root = wal_store(path)
    for k in range(50):
        s.insert(root, k, b"%d" % k)
    del s
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), DORRA_CRASH_POINT="wal.recover.after_main_sync")
    code = "import sys; from vorn_mcp_native.store import Store; Store.open(sys.argv[1])"
    assert subprocess.run([sys.executable, "-c", code, path], env=env, timeout=120).returncode == 86
    assert os.path.getsize(log_of(path)) > HEADER  # still there, played again
    s = Store.open(path)
    assert [k for k, _ in s.full_scan(root)] == list(range(50))


# --- threads -----------------------------------------------------------------

@pytest.mark.timeout(300)  # a deadlock fails the test
def test_threads_share_one_wal_store(path):
    s, root = wal_store(path)
    errors = []

    def writer(base):
        try:
            for k in range(base, base + 150):
                s.insert(root, k, b"w" * (k % 700))
                if k % 50 == 0:
                    s.checkpoint()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def reader():
        try:
            for _ in range(40):
                rows = s.full_scan(root)
                assert [k for k, _ in rows] == sorted(k for k, _ in rows)
                s.get(root, 7)
        except Exception as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(i * 1000,)) for i in range(3)]
    threads += [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(s.full_scan(root)) == 450
    assert s.check_integrity(root) == []
    del s
    assert len(Store.open(path).full_scan(root)) == 450
