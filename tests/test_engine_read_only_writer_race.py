"""Read-only connections while one writer commits, in both commit modes: a
reader's statements answer from one committed state or fail with
SnapshotFenceError, after which a refresh moves the reader on; and refresh
tells whether anything was committed since the snapshot.

A rollback-journal writer rewrites the main file in place, so these are the
runs that catch a reader mixing two states: a full scan that differs from the
next one on the same snapshot, a table whose invariant (row count, sum of c)
does not hold, or an indexed answer that disagrees with the scan."""
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from vorn_mcp_native import engine

Connection = engine.Connection
HOST = os.path.join(os.path.dirname(__file__), "host")

ROWS = 1200
TOTAL_C = sum(range(ROWS))
# Enough bytes a row that the table spans some forty pages, so that a scan
# reads many of them while the writer rewrites others.
PAD = "p" * 220

# The reader's loop, run in a thread of this process or in another one.
# Every check that fails is counted, with its first example kept.
READER = textwrap.dedent("""
    import random, time
    from vorn_mcp_native import engine

    def read_rounds(path, seconds, total_c, rows, stop=None, stats=None, least=0, cap=60):
        if stats is None:
            stats = {}
        stats.update({"checked": 0, "fenced": 0, "unstable": 0, "torn": 0, "wrong": 0, "example": None})
        rng = random.Random(7)
        r = engine.Connection.open_read_only(path)
        raw = r.raw_conn()

        def bad(kind, what):
            stats[kind] += 1
            if stats["example"] is None:
                stats["example"] = [kind, repr(what)[:400]]

        start = time.monotonic()

        def going():
            if stop and stop.is_set():
                return False
            elapsed = time.monotonic() - start
            return elapsed < cap and (elapsed < seconds or stats["checked"] < least)

        while going():
            try:
                scan = [tuple(x) for x in r.execute("SELECT id, a, c FROM t").fetchall()]
                again = [tuple(x) for x in r.execute("SELECT id, a, c FROM t").fetchall()]
                a = rng.randrange(5)
                by_a = sorted(x[0] for x in r.execute("SELECT id FROM t WHERE a = ?", (a,)).fetchall())
                low = [x[0] for x in r.execute("SELECT c FROM t ORDER BY c LIMIT 5").fetchall()]
                one = scan[rng.randrange(len(scan))][0] if scan else "none"
                by_id = [tuple(x) for x in r.execute("SELECT id, a, c FROM t WHERE id = ? LIMIT 1", (one,)).fetchall()]
            except engine.SnapshotFenceError:
                stats["fenced"] += 1
                try:
                    raw.refresh()
                except engine.SnapshotFenceError:
                    pass  # the catalog moved under the refresh: the next statement says so
                continue
            stats["checked"] += 1
            if scan != again:
                bad("unstable", (len(scan), len(again)))
            if len(scan) != rows or sum(x[2] for x in scan) != total_c:
                bad("torn", (len(scan), sum(x[2] for x in scan)))
            if by_a != sorted(x[0] for x in scan if x[1] == a):
                bad("wrong", ("a", a))
            if low != sorted(x[2] for x in scan)[:5]:
                bad("wrong", ("order", low))
            if by_id != [x for x in scan if x[0] == one][:1]:
                bad("wrong", ("id", one, by_id))
        raw.close()
        return stats
""")
exec(READER)  # noqa: S102 - defines read_rounds for the threads


def make_store(path, wal):
    w = Connection.open(path)
    if wal:
        w.execute("PRAGMA journal_mode=WAL")
    w.execute("CREATE TABLE t (id TEXT UNIQUE, a INTEGER, c INTEGER, body TEXT)")
    w.execute("CREATE INDEX t_a ON t (a)")
    w.execute("CREATE INDEX t_c ON t (c)")
    w.executemany("INSERT INTO t (id, a, c, body) VALUES (?, ?, ?, ?)",
                  [("r%d" % i, i % 5, i, PAD) for i in range(ROWS)])
    return w


class Writer:
    """The one writer: every commit keeps the row count and the sum of c.
    c moves from one row to another far away, an indexed column changes on
    the way, and a row is deleted and a new one inserted with its c."""

    def __init__(self, w):
        self.w = w
        self.live = {"r%d" % i: (i % 5, i) for i in range(ROWS)}
        self.ids = sorted(self.live)
        self.rng = random.Random(5)

    def round(self, i):
        w, live = self.w, self.live
        src, dst = self.rng.sample(self.ids, 2)
        (sa, sc), (da, dc) = live[src], live[dst]
        live[src], live[dst] = ((sa + 1) % 5, sc - 1), (da, dc + 1)
        w.execute("BEGIN")
        w.execute("UPDATE t SET c = ?, a = ? WHERE id = ?", (live[src][1], live[src][0], src))
        w.execute("UPDATE t SET c = ? WHERE id = ?", (live[dst][1], dst))
        if i % 2 == 0:
            gone = self.ids.pop(self.rng.randrange(len(self.ids)))
            a, c = live.pop(gone)
            new = "w%d" % i
            w.execute("DELETE FROM t WHERE id = ?", (gone,))
            w.execute("INSERT INTO t (id, a, c, body) VALUES (?, ?, ?, ?)", (new, a, c, PAD))
            live[new] = (a, c)
            self.ids.append(new)
        w.execute("COMMIT")


def write_until(writer, done, seconds, cap):
    """Commits until `seconds` have passed and done() holds, or `cap` has;
    short random pauses leave readers rounds that no commit crosses."""
    i, start = 0, time.monotonic()
    pause = random.Random(3)
    while True:
        elapsed = time.monotonic() - start
        if elapsed > cap or (elapsed > seconds and done()):
            return i
        writer.round(i)
        # Now and then a longer pause, so that a slow reader (a sanitizer
        # build on a loaded machine) still finishes some rounds unfenced.
        time.sleep(pause.random() * 0.008 if i % 8 else 0.08)
        i += 1


def check(stats):
    for s in stats:
        assert s["checked"] >= 3, stats
        assert (s["unstable"], s["torn"], s["wrong"]) == (0, 0, 0), stats


MODES = [pytest.param(False, id="journal"), pytest.param(True, id="wal")]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("wal", MODES)
def test_reader_threads_see_one_committed_state_while_the_writer_commits(path, wal):
    w = make_store(path, wal)
    stop = threading.Event()
    stats, errors = [{} for _ in range(3)], []

    def run(n):
        try:
            read_rounds(path, 60, TOTAL_C, ROWS, stop, stats[n])
        except BaseException as e:  # noqa: B902 - reported by the test
            errors.append(e)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(3)]
    for t in threads:
        t.start()
    try:
        commits = write_until(Writer(w), lambda: errors or all(s.get("checked", 0) >= 3 for s in stats), 2.0, 60)
    finally:
        stop.set()
        for t in threads:
            t.join(60)
        w.close()
    assert not errors, errors
    assert commits > 20
    check(stats)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("wal", MODES)
def test_a_reader_process_sees_one_committed_state_while_the_writer_commits(path, wal):
    w = make_store(path, wal)
    script = READER + textwrap.dedent("""
        import json, sys
        print(json.dumps(read_rounds(sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), least=5)))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HOST] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    child = subprocess.Popen([sys.executable, "-c", script, path, "3", str(TOTAL_C), str(ROWS)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        commits = write_until(Writer(w), lambda: child.poll() is not None, 3.0, 90)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
        w.close()
    assert child.returncode == 0, err
    assert commits > 20
    check([json.loads(out)])


@pytest.fixture
def reader_and_writer(path, request):
    w = make_store(path, request.param)
    r = Connection.open_read_only(path)
    yield r.raw_conn(), w
    w.close()


@pytest.mark.parametrize("reader_and_writer", MODES, indirect=True)
def test_refresh_tells_whether_a_commit_happened(reader_and_writer):
    raw, w = reader_and_writer
    writer = Writer(w)
    # (what the writer does, what refresh answers then, and once more)
    steps = [
        (lambda: None, False, False),
        (lambda: writer.round(1), True, False),
        (lambda: (w.execute("BEGIN"), w.execute("DELETE FROM t"), w.execute("ROLLBACK")), False, False),
        (lambda: w.execute("SELECT COUNT(*) FROM t"), False, False),
        (lambda: (writer.round(2), writer.round(3)), True, False),
    ]
    for n, (act, first, second) in enumerate(steps):
        act()
        assert (raw.refresh(), raw.refresh()) == (first, second), n
        assert [tuple(x) for x in raw.execute("SELECT COUNT(*) FROM t").fetchall()] == [(ROWS,)]
    raw.close()


def test_a_journal_mode_statement_after_a_commit_is_fenced_until_refresh(path):
    w = make_store(path, False)
    r = Connection.open_read_only(path)
    assert tuple(r.execute("SELECT SUM(c) FROM t").fetchone()) == (TOTAL_C,)
    w.execute("UPDATE t SET c = 8 WHERE id = 'r3'")
    with pytest.raises(engine.SnapshotFenceError) as e:
        r.execute("SELECT SUM(c) FROM t")
    assert str(e.value) == "read-only snapshot invalidated: a rollback-journal commit rewrote the main file"
    assert r.raw_conn().refresh() is True
    assert tuple(r.execute("SELECT SUM(c) FROM t").fetchone()) == (TOTAL_C + 5,)
    w.close()


CRASHING_WRITER = textwrap.dedent("""
    import sys
    from vorn_mcp_native import engine
    w = engine.Connection.open(sys.argv[1])
    w.execute("BEGIN")
    w.execute("UPDATE t SET c = 0 WHERE id = 'r7'")
    w.execute("UPDATE t SET c = 7 WHERE id = 'r1100'")
    w.execute("COMMIT")
""")


# (where the writer's process ends inside its commit, whether its journal is
# hot then, what a read-write open makes of it)
CRASHES = [
    ("commit.after_journal_sync", False, "old"),
    ("commit.after_write_back_lock", False, "old"),
    ("commit.after_journal_count", True, "old"),
    ("commit.after_first_page", True, "old"),
    ("commit.after_main_sync", True, "old"),
    ("commit.after_unlink", False, "new"),
]


@pytest.mark.test_hooks
@pytest.mark.parametrize("point, hot, after", CRASHES)
def test_no_reader_opens_over_a_commit_cut_short(path, point, hot, after):
    make_store(path, False).close()
    env = dict(os.environ, DORRA_CRASH_POINT=point,
               PYTHONPATH=os.pathsep.join([HOST] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    done = subprocess.run([sys.executable, "-c", CRASHING_WRITER, path], env=env, capture_output=True, timeout=120)
    assert done.returncode == 86, done.stderr.decode()

    def moved_c():
        r = Connection.open_read_only(path)
        return tuple(r.execute("SELECT c FROM t WHERE id IN ('r7', 'r1100') ORDER BY id").fetchall()[i][0]
                     for i in range(2))

    old, new = (1100, 7), (7, 0)  # (r1100's c, r7's c)
    if hot:
        with pytest.raises(engine.SnapshotFenceError, match=r"\(hot journal\)$"):
            Connection.open_read_only(path)
    else:
        assert moved_c() == (old if after == "old" else new)
    Connection.open(path).close()  # plays the journal back
    assert moved_c() == (old if after == "old" else new)


# Holds a lock on the two bytes far past any page that a rollback-journal
# writer marks while it rewrites the main file, for as long as it lives.
LOCK_HOLDER = textwrap.dedent("""
    import fcntl, os, sys, time
    fd = os.open(sys.argv[1], os.O_RDONLY)
    fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB, 2, 1 << 46)
    print("held", flush=True)
    time.sleep(float(sys.argv[2]))
""")

# Reads the whole table again and again, on a fresh snapshot after every
# commit, so that most of its time goes into reads of the main file.
BUSY_READER = textwrap.dedent("""
    import sys
    from vorn_mcp_native import engine
    r = engine.Connection.open_read_only(sys.argv[1])
    raw = r.raw_conn()
    print("reading", flush=True)
    while True:
        try:
            r.execute("SELECT SUM(c) FROM t").fetchall()
        except engine.SnapshotFenceError:
            try:
                raw.refresh()
            except engine.SnapshotFenceError:
                pass
""")

# How long a hostile party may stay in the way; the calls must end well
# before it lets go.
STALL = 3.0
DEADLINE = 1.0


def _update(w, i):
    w.execute("UPDATE t SET a = ? WHERE id = 'r3'", (i % 5,))


def _commit(w, i):
    w.execute("BEGIN")
    w.execute("UPDATE t SET a = ? WHERE id = 'r4'", (i % 5,))
    w.commit()


def _child(script, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HOST] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    child = subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE, text=True, env=env)
    assert child.stdout.readline().strip() in ("held", "reading")
    return child


def _lock_holder(path):
    """One round: a process holds the write-back bytes shared until STALL
    has passed."""
    child = _child(LOCK_HOLDER, path, str(STALL))
    try:
        yield
    finally:
        child.kill()
        child.wait()


def _stopped_reader(path):
    """Twenty rounds: a reader process stopped at a random moment of its
    reads, set going again by a separate process after STALL at the latest."""
    child = _child(BUSY_READER, path)
    rng = random.Random(11)
    try:
        for _ in range(20):
            time.sleep(rng.random() * 0.02)
            os.kill(child.pid, signal.SIGSTOP)
            waker = subprocess.Popen(["sh", "-c", "sleep %s; kill -CONT %d" % (STALL, child.pid)])
            try:
                yield
            finally:
                os.kill(child.pid, signal.SIGCONT)
                waker.kill()
                waker.wait()
    finally:
        child.kill()
        child.wait()


@pytest.mark.timeout(120)
@pytest.mark.parametrize("call", [_update, _commit], ids=["execute", "commit"])
@pytest.mark.parametrize("hostile", [_lock_holder, _stopped_reader], ids=["shared lock", "stopped reader"])
def test_no_reader_holds_a_commit_or_the_writers_other_threads(path, hostile, call):
    w = make_store(path, False)
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.002)

    ticker = threading.Thread(target=tick)
    ticker.start()
    spans = []
    try:
        for i, _ in enumerate(hostile(path)):
            start = time.monotonic()
            call(w, i)
            spans.append((start, time.monotonic()))
    finally:
        stop.set()
        ticker.join()
        w.close()
    slowest = max(end - start for start, end in spans)
    assert slowest < DEADLINE, "a call took %.2f s" % slowest
    # The writer's other thread ran all along: no gap between its ticks as
    # long as a call that waited with the interpreter lock held.
    gap = max(b - a for a, b in zip(ticks, ticks[1:]))
    assert gap < DEADLINE, "the other thread stood still for %.2f s" % gap
