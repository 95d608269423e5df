"""Deletes with rebalancing through the Python class Store: a seeded model of
mixed inserts, replaces and deletes, deleting everything, rolling back a large
delete, and the largest key next to an emptied rightmost leaf.

DORRA_DELETE_MODEL_OPS sets the operations per run of the model test (the
default keeps the suite short; a few hundred thousand is the long run)."""
import os
import random
import struct

import pytest

from vorn_mcp_native.store import Store

PAGE = 8192
MODEL_OPS = int(os.environ.get("DORRA_DELETE_MODEL_OPS", "16000"))
CHECK_EVERY = max(500, min(4000, MODEL_OPS // 8))

# Around the inline limit (8157), one overflow page (8184) and two (16368).
BOUNDARY_SIZES = [0, 1, 4093, 4094, 8156, 8157, 8158, 8184, 8185, 16368, 16369]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "data.db")


def page_of(path, page_no):
    with open(path, "rb") as f:
        f.seek((page_no - 1) * PAGE)
        return f.read(PAGE)


def rightmost_leaf(path, root):
    """Follows right pointers from the root in the file; (page, cell count)."""
    p = root
    while True:
        page = page_of(path, p)
        count, right = struct.unpack(">H", page[3:5])[0], struct.unpack(">I", page[8:12])[0]
        if page[0] == 13:
            return p, count
        p = right


def check(s, root, model):
    assert s.full_scan(root) == sorted(model.items())
    assert s.max_key(root) == (max(model) if model else None)
    assert s.check_integrity(root) == []


def value_size(rng):
    r = rng.random()
    if r < 0.10:
        return rng.choice(BOUNDARY_SIZES)
    if r < 0.13:
        return rng.randrange(16370, 40000)
    if r < 0.45:
        return rng.randrange(1500, 8158)  # inline values that fill leaves fast
    return rng.randrange(0, 120)


class Keys:
    """The model's keys with O(1) random choice and removal."""

    def __init__(self):
        self.items, self.pos = [], {}

    def add(self, k):
        if k not in self.pos:
            self.pos[k] = len(self.items)
            self.items.append(k)

    def remove(self, k):
        i = self.pos.pop(k)
        last = self.items.pop()
        if last != k:
            self.items[i] = last
            self.pos[last] = i

    def choice(self, rng):
        return rng.choice(self.items)


@pytest.mark.parametrize("bound", [None, "4", "10"])
def test_model_of_inserts_replaces_and_deletes(path, monkeypatch, bound):
    if bound:
        monkeypatch.setenv("DORRA_LEAF_MAX_CELLS", bound)
    rng = random.Random(20240611 + (int(bound) if bound else 0))
    s = Store.open(path)
    root = s.create_tree()
    model, keys = {}, Keys()
    top = [None]  # the model's largest key, None when it must be recomputed

    def put(k):
        v = rng.randbytes(value_size(rng))
        s.insert(root, k, v)
        model[k] = v
        keys.add(k)
        if top[0] is not None and k > top[0]:
            top[0] = k

    def drop(k):
        s.delete(root, k)
        if k in model:
            del model[k]
            keys.remove(k)
            if k == top[0]:
                top[0] = None

    def next_row_key():
        if top[0] is None and model:
            top[0] = max(model)
        return top[0] + 1 if model else 1

    done = 0
    batch_no = 0
    phase = max(4000, MODEL_OPS // 8)
    span = max(3000, MODEL_OPS // 20)
    while done < MODEL_OPS:
        # Phases that grow the tree and phases that shrink it, so leaves and
        # interior pages both fill and empty again. Negative keys take nine
        # bytes as separators: fewer of them fit an interior page.
        shrinking = (done // phase) % 2 == 1
        p_drop, p_range = (0.5, 0.52) if shrinking else (0.1, 0.11)
        batch = rng.randrange(50, 600)
        rollback = rng.random() < 0.08
        saved = (dict(model), list(keys.items)) if rollback else None
        s.begin_write()
        for _ in range(batch):
            op = rng.random()
            if op < p_drop and model:
                drop(keys.choice(rng))
            elif op < p_range:
                lo = rng.randrange(-span, span)
                for k in range(lo, lo + rng.randrange(1, 60)):
                    drop(k)
            elif op < p_range + 0.15 and model:
                put(keys.choice(rng))  # replace
            elif op < p_range + 0.35:
                put(next_row_key())  # appends, as row numbering does
            else:
                put(rng.randrange(-span, span))
        done += batch
        if rollback:
            s.rollback()
            model = saved[0]
            top[0] = None
            keys = Keys()
            for k in saved[1]:
                keys.add(k)
        else:
            s.commit()
        batch_no += 1
        if batch_no % max(1, CHECK_EVERY // 300) == 0:
            check(s, root, model)
    check(s, root, model)
    del s
    s = Store.open(path)
    check(s, root, model)


@pytest.mark.parametrize("bound", [None, "4", "10", "1", "0"])
@pytest.mark.parametrize("order", ["ascending", "descending", "random"])
def test_deleting_everything_leaves_an_empty_root_leaf(path, monkeypatch, bound, order):
    if bound is not None:
        monkeypatch.setenv("DORRA_LEAF_MAX_CELLS", bound)
    rng = random.Random(77)
    s = Store.open(path)
    root = s.create_tree()
    keys = list(range(-1000, 1000))
    s.begin_write()
    for k in keys:
        size = rng.choice(BOUNDARY_SIZES) if rng.random() < 0.03 else rng.randrange(0, 200)
        s.insert(root, k, rng.randbytes(size))
    s.commit()
    grown = s.db_size()
    assert grown > 60
    if order == "descending":
        keys.reverse()
    elif order == "random":
        rng.shuffle(keys)
    s.begin_write()
    for i, k in enumerate(keys):
        s.delete(root, k)
        if i % 500 == 0:
            assert s.check_integrity(root) == []
    s.commit()
    assert s.full_scan(root) == []
    assert s.max_key(root) is None
    assert s.check_integrity(root) == []
    page = page_of(path, root)
    assert (page[0], page[3:5], page[8:12]) == (13, b"\0\0", b"\0\0\0\0")
    # Pages 1 to 3 and the root are all the store holds besides free pages.
    assert s.free_page_count() == s.db_size() - 4
    # Freed pages are reused before the file grows.
    s.begin_write()
    for k in range(2000):
        s.insert(root, k, b"again")
    s.commit()
    assert s.db_size() == grown
    assert s.check_integrity(root) == []


@pytest.mark.parametrize("wal", [False, True])
def test_rollback_of_a_large_delete_restores_every_byte(path, wal):
    rng = random.Random(5)
    s = Store.open(path)
    root = s.create_tree()
    if wal:
        s.enable_wal_mode()
    s.begin_write()
    for k in range(6000):
        size = rng.choice(BOUNDARY_SIZES) if rng.random() < 0.05 else rng.randrange(0, 300)
        s.insert(root, k, rng.randbytes(size))
    s.commit()
    if wal:
        s.checkpoint()
    before_scan = s.full_scan(root)
    before_file = open(path, "rb").read()
    before_counts = (s.db_size(), s.free_page_count())
    doomed = list(range(6000))
    rng.shuffle(doomed)
    s.begin_write()
    for k in doomed[:5500]:
        s.delete(root, k)
    assert len(s.full_scan(root)) == 500
    s.rollback()
    assert s.full_scan(root) == before_scan
    assert (s.db_size(), s.free_page_count()) == before_counts
    assert open(path, "rb").read() == before_file
    assert s.check_integrity(root) == []
    del s
    s = Store.open(path)
    assert s.full_scan(root) == before_scan


def test_max_key_sees_past_an_emptied_rightmost_leaf(path, monkeypatch):
    """With a bound of 4 the interior split leaves the newest leaf alone under
    a keyless page; deleting the newest key empties that leaf. Numbering the
    next row as the largest key plus one (1 for an empty tree) must not
    come back to key 1 and overwrite the first row."""
    monkeypatch.setenv("DORRA_LEAF_MAX_CELLS", "4")
    s = Store.open(path)
    root = s.create_tree()
    rows = {k: bytes([k]) * 3000 for k in range(1, 12)}  # two rows per leaf
    for k, v in rows.items():
        s.insert(root, k, v)
    s.delete(root, 11)
    del rows[11]
    leaf, cells = rightmost_leaf(path, root)
    assert leaf != root and cells == 0  # the state in which the fault showed
    assert s.max_key(root) == 10
    next_key = (s.max_key(root) or 0) + 1
    s.insert(root, next_key, b"new row")
    rows[next_key] = b"new row"
    assert s.get(root, 1) == rows[1]
    assert s.full_scan(root) == sorted(rows.items())
    assert s.check_integrity(root) == []


@pytest.fixture(scope="module")
def deep_tree(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("deep") / "t.db")
    mp = pytest.MonkeyPatch()
    mp.setenv("DORRA_LEAF_MAX_CELLS", "4")
    s = Store.open(path)
    root = s.create_tree()
    rng = random.Random(9)
    s.begin_write()
    for k in range(500):
        s.insert(root, k, rng.randbytes(rng.choice([5, 300, 3000, 9000])))
    s.commit()
    assert s.check_integrity(root) == []
    del s
    mp.undo()
    return path, root


@pytest.mark.timeout(60)
@pytest.mark.parametrize("seed", range(40))
def test_deletes_over_damaged_pages_end_in_errors(deep_tree, tmp_path, monkeypatch, seed):
    """Rebalancing reads siblings, parents and overflow chains that the
    descent never looked at; damage there ends in an error (one that names
    the damage, or damage that the integrity check reports), never a crash,
    a hang or another kind of exception. The damage gets past the checksum:
    it is restamped."""
    import shutil
    from damage import attempt, baseline_problems, restamp
    src, root = deep_tree
    path = str(tmp_path / "d.db")
    shutil.copy(src, path)
    rng = random.Random(seed)
    pages = os.path.getsize(path) // PAGE
    damaged = set()
    with open(path, "r+b") as f:
        for _ in range(rng.randrange(1, 4)):
            p = rng.randrange(4, pages + 1)
            damaged.add(p)
            f.seek((p - 1) * PAGE)
            page = bytearray(f.read(PAGE))
            for _ in range(rng.randrange(1, 5)):
                at = rng.randrange(0, 40) if rng.random() < 0.7 else rng.randrange(0, 8188)
                page[at] = rng.randrange(256)
            restamp(page)
            f.seek((p - 1) * PAGE)
            f.write(page)
    monkeypatch.setenv("DORRA_LEAF_MAX_CELLS", "4")
    s = Store.open(path)
    problems = baseline_problems(s, root)
    keys = list(range(500))
    rng.shuffle(keys)
    # One transaction: a failed delete leaves its partial work in place, so
    # later deletes meet that too.
    s.begin_write()
    for k in keys[:150]:
        attempt(lambda: s.delete(root, k), damaged, problems)
        attempt(lambda: s.max_key(root), damaged, problems)
    s.rollback()
    # The rollback takes back every page the deletes wrote or freed.
    assert baseline_problems(s, root) == problems
