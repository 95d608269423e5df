"""Damaged store files end in a storage error, never a crash or a hang.

Bytes of tree, overflow and free-list pages are overwritten and the page
checksum restamped, so the damage gets past the checksum test and reaches
the page parsers, the tree walks and the free list. What may happen then is
in damage.py: a DatabaseError that names the damage or that the integrity
check explains, or an answer; where nothing reports the damage, the answer
for every key whose bytes it missed is that key's value."""
import os
import random
import shutil
import struct

import pytest

from damage import PAGE, attempt, baseline_problems, layout, restamp, touches
from vorn_mcp.errors import DatabaseError
from vorn_mcp_native.store import Store


@pytest.fixture(scope="module")
def template(tmp_path_factory, request):
    path = str(tmp_path_factory.mktemp("damage") / "t.db")
    mp = pytest.MonkeyPatch()
    mp.setenv("DORRA_LEAF_MAX_CELLS", "8")
    s = Store.open(path)
    root = s.create_tree()
    s.begin_write()
    rng = random.Random(5)
    values = {}
    for k in range(600):
        values[k * 3] = rng.randbytes(rng.choice([10, 200, 9000]))
        s.insert(root, k * 3, values[k * 3])
    for k in range(0, 600, 7):
        values[k * 3] = b"short"
        s.insert(root, k * 3, b"short")  # frees chains onto the free list
    s.commit()
    assert s.check_integrity(root) == []
    del s
    mp.undo()
    cells, tree = layout(path, root)
    assert sorted(cells) == sorted(values)
    return path, root, values, cells, tree


def damage(src, path, seed, tree):
    """Copies the template and overwrites a few bytes of one to three pages,
    half of them the tree's own (most pages hold overflow values, where
    damage changes a value and nothing else); gives {page: offsets written}."""
    shutil.copy(src, path)
    rng = random.Random(seed)
    pages = os.path.getsize(path) // PAGE
    written = {}
    with open(path, "r+b") as f:
        for _ in range(rng.randrange(1, 4)):
            roll = rng.random()
            p = 1 if roll < 0.1 else rng.choice(tree) if roll < 0.55 else rng.randrange(2, pages + 1)
            f.seek((p - 1) * PAGE)
            page = bytearray(f.read(PAGE))
            for _ in range(rng.randrange(1, 6)):
                if rng.random() < 0.5:
                    at = rng.randrange(0, 16)  # headers and pointers
                else:
                    at = rng.randrange(0, 8188)
                page[at] = rng.randrange(256)
                written.setdefault(p, set()).add(at)
            if p == 1:
                page[28:32] = struct.pack(">I", pages)  # keep the store openable
            restamp(page)
            f.seek((p - 1) * PAGE)
            f.write(page)
    return written


def exercise(path, root, written, values, cells):
    """Runs reads and writes on the damaged file; returns whether the damage
    showed: an error raised or a problem the integrity check reported. Where
    it did not, every key whose bytes the damage missed reads its value."""
    damaged = set(written)
    try:
        s = Store.open(path)
    except DatabaseError as e:
        assert 1 in damaged, f"open failed without damage to the header page: {e}"
        return True
    problems = baseline_problems(s, root)
    reads = [attempt(op, damaged, problems) for op in (
        lambda: s.get(root, 999), lambda: s.full_scan(root), lambda: s.range_scan(root, 100, 900),
        lambda: s.max_key(root), lambda: s.check_integrity(root))]
    got = {k: attempt(lambda: s.get(root, k), damaged, problems) for k in values}
    shown = bool(problems) or any(isinstance(r, DatabaseError) for r in reads + list(got.values()))
    if not shown:
        wrong = [k for k in values if not touches(cells[k], written) and got[k] != values[k]]
        assert not wrong, f"keys {wrong[:10]} read other values; nothing reported the damage {written}"
    for op in (lambda: s.insert(root, 31, b"q" * 9000), lambda: s.delete(root, 60),
               lambda: s.insert(root, 5000, b"w")):
        shown |= isinstance(attempt(op, damaged, problems), DatabaseError)
    return shown


SEEDS = range(60)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("seed", SEEDS)
def test_random_damage(template, tmp_path, seed):
    src, root, values, cells, tree = template
    path = str(tmp_path / "d.db")
    exercise(path, root, damage(src, path, seed, tree), values, cells)


@pytest.mark.timeout(120)
def test_most_random_damage_is_seen(template, tmp_path):
    # Damage that no read, write or check notices would let every answer
    # above pass; most of it lands in bytes that matter and must show.
    src, root, values, cells, tree = template
    seen = 0
    for seed in SEEDS:
        path = str(tmp_path / f"d{seed}.db")
        seen += exercise(path, root, damage(src, path, seed, tree), values, cells)
    assert seen >= len(SEEDS) // 2, f"{seen} of {len(SEEDS)} damaged files showed it"


@pytest.mark.timeout(60)
@pytest.mark.parametrize("patch", ["child_loop", "leaf_chain_loop", "freelist_cycle"])
def test_crafted_loops(tmp_path, patch, monkeypatch):
    monkeypatch.setenv("DORRA_LEAF_MAX_CELLS", "4")
    path = str(tmp_path / "l.db")
    s = Store.open(path)
    root = s.create_tree()
    for k in range(200):
        s.insert(root, k, b"v" * 600)
    s.insert(root, 1000, b"x" * 9000)
    s.insert(root, 1000, b"y")  # one freed chain page
    del s
    with open(path, "r+b") as f:
        def page(p):
            f.seek((p - 1) * PAGE)
            return bytearray(f.read(PAGE))

        def put(p, img):
            restamp(img)
            f.seek((p - 1) * PAGE)
            f.write(img)

        root_img = page(root)
        if patch == "child_loop":  # the root's right child points back at the root
            root_img[8:12] = struct.pack(">I", root)
            put(root, root_img)
        elif patch == "leaf_chain_loop":  # a leaf's next pointer points at itself
            first = struct.unpack(">I", root_img[8:12])[0]
            for _ in range(64):
                img = page(first)
                if img[0] == 13:
                    break
                first = struct.unpack(">I", img[8:12])[0]
            img[8:12] = struct.pack(">I", first)
            put(first, img)
        elif patch == "freelist_cycle":
            hdr = page(1)
            head = struct.unpack(">I", hdr[32:36])[0]
            trunk = page(head)
            trunk[0:4] = struct.pack(">I", head)
            put(head, trunk)
    s = Store.open(path)
    failures = 0
    for op in (lambda: s.full_scan(root), lambda: s.max_key(root), lambda: s.get(root, 150),
               lambda: s.insert(root, 7, b"z" * 9000)):
        try:
            op()
        except DatabaseError:
            failures += 1
    problems = s.check_integrity(root)
    if patch == "freelist_cycle":
        assert any("chain cycle: page" in p for p in problems)
    else:
        assert failures > 0 and problems != []
