"""Playback of a left-over rollback journal at open."""
import os
import struct

import pytest

from vorn_mcp.errors import DatabaseError
from vorn_mcp_native.store import Store

PAGE = 8192
M = 0xFFFFFFFF


def checksum(records):
    s1 = s2 = len(records)
    for page_no, image in records:
        s1 = (s1 + s2 + page_no) & M
        s2 = (s2 + s1) & M
        for i in range(0, PAGE, 8):
            x0, x1 = struct.unpack_from(">II", image, i)
            s1 = (s1 + s2 + x0) & M
            s2 = (s2 + x1 + s1) & M
    return struct.pack(">II", s1, s2)


def journal_bytes(records, magic=b"DORRA-JRN2", count=None, trailer=True):
    body = b"".join(struct.pack(">I", p) + img for p, img in records)
    n = len(records) if count is None else count
    out = magic + b"\0\0" + struct.pack(">I", n) + body
    return out + (checksum(records) if trailer else b"")


@pytest.fixture
def before_after(tmp_path):
    """A store whose tree changed from content A to content B, with the page
    image of A kept for a hand-made journal."""
    path = str(tmp_path / "j.db")
    s = Store.open(path)
    root = s.create_tree()
    s.insert(root, 1, b"A")
    with open(path, "rb") as f:
        f.seek((root - 1) * PAGE)
        image_a = f.read(PAGE)
    s.insert(root, 1, b"B")
    del s
    return path, root, image_a


def test_hot_journal_is_played_back(before_after):
    path, root, image_a = before_after
    with open(path + ".journal", "wb") as f:
        f.write(journal_bytes([(root, image_a)]))
    s = Store.open(path)
    assert s.full_scan(root) == [(1, b"A")]
    assert not os.path.exists(path + ".journal")


def test_old_format_without_trailer_is_played_back(before_after):
    path, root, image_a = before_after
    with open(path + ".journal", "wb") as f:
        f.write(journal_bytes([(root, image_a)], magic=b"DORRA-JRNL", trailer=False))
    assert Store.open(path).full_scan(root) == [(1, b"A")]


@pytest.mark.parametrize("content", [
    "count0", "bad_magic", "short",
])
def test_cold_or_foreign_journal_is_deleted(before_after, content):
    path, root, image_a = before_after
    data = {
        "count0": journal_bytes([(root, image_a)], count=0),
        "bad_magic": journal_bytes([(root, image_a)], magic=b"DORRA-JRNX"),
        "short": b"DORRA-JRN2\0\0",
    }[content]
    with open(path + ".journal", "wb") as f:
        f.write(data)
    assert Store.open(path).full_scan(root) == [(1, b"B")]
    assert not os.path.exists(path + ".journal")


def damaged(root, image_a):
    good = journal_bytes([(root, image_a)])
    flipped_image = bytearray(good)
    flipped_image[16 + 8195] ^= 1  # last byte of the last record's image
    flipped_trailer = bytearray(good)
    flipped_trailer[-1] ^= 1
    return [
        (good[:-8], f"integrity violation: journal truncated: have {len(good) - 8} bytes, "
                    f"need {len(good)} for 1 pages"),
        (bytes(flipped_image), "integrity violation: journal integrity trailer mismatch"),
        (bytes(flipped_trailer), "integrity violation: journal integrity trailer mismatch"),
        (journal_bytes([(9, image_a)]), "integrity violation: journal page 9 out of bounds (db_pages=4)"),
        # The bounds check comes before the trailer check.
        (journal_bytes([(0, image_a)])[:-8] + b"\0" * 8,
         "integrity violation: journal page 0 out of bounds (db_pages=4)"),
    ]


@pytest.mark.parametrize("case", range(5))
def test_damaged_hot_journal_fails_open_and_stays(before_after, case):
    path, root, image_a = before_after
    data, message = damaged(root, image_a)[case]
    with open(path + ".journal", "wb") as f:
        f.write(data)
    for _ in range(2):  # repeatable: nothing was written, the journal stays
        with pytest.raises(DatabaseError) as e:
            Store.open(path)
        assert str(e.value) == message
        assert os.path.exists(path + ".journal")
    os.remove(path + ".journal")
    assert Store.open(path).full_scan(root) == [(1, b"B")]


def test_unreadable_journal_fails_open(before_after):
    """A journal that exists but cannot be read is not taken for absent."""
    path, root, _ = before_after
    os.mkdir(path + ".journal")
    with pytest.raises(OSError):
        Store.open(path)
    os.rmdir(path + ".journal")
    assert Store.open(path).full_scan(root) == [(1, b"B")]


def test_failed_begin_leaves_no_transaction(tmp_path):
    path = str(tmp_path / "b.db")
    s = Store.open(path)
    root = s.create_tree()
    os.mkdir(path + ".journal")  # the journal cannot be created
    with pytest.raises(OSError):
        s.begin_write()
    # No transaction is open: a single change tries its own and fails too,
    # rather than joining a phantom transaction and "succeeding" unwritten.
    with pytest.raises(OSError):
        s.insert(root, 1, b"x")
    with pytest.raises(DatabaseError, match="commit: no transaction is open"):
        s.commit()
    os.rmdir(path + ".journal")
    s.insert(root, 1, b"x")
    del s
    assert Store.open(path).full_scan(root) == [(1, b"x")]


@pytest.mark.test_hooks
def test_rollback_after_failed_commit_restores_the_file(tmp_path, monkeypatch):
    """A commit that failed after overwriting part of the main file is undone
    on disk by the rollback, not only in the cache."""
    path = str(tmp_path / "f.db")
    s = Store.open(path)
    root = s.create_tree()
    s.begin_write()
    for k in range(300):
        s.insert(root, k, b"old" * 30)
    s.commit()
    old = s.full_scan(root)
    s.begin_write()
    for k in range(300):
        s.insert(root, k, b"new" * 40)
    monkeypatch.setenv("DORRA_FAIL_POINT", "commit.after_first_page")
    with pytest.raises(OSError, match="injected failure"):
        s.commit()
    monkeypatch.delenv("DORRA_FAIL_POINT")
    s.rollback()
    assert s.full_scan(root) == old
    assert not os.path.exists(path + ".journal")
    del s
    s = Store.open(path)
    assert s.full_scan(root) == old
    assert s.check_integrity(root) == []


def failed_commit(tmp_path, monkeypatch, point):
    """A store whose second transaction failed to commit at `point`; returns
    the store, its root and the committed content."""
    path = str(tmp_path / "r.db")
    s = Store.open(path)
    root = s.create_tree()
    s.begin_write()
    for k in range(300):
        s.insert(root, k, b"old" * 30)
    s.commit()
    old = s.full_scan(root)
    s.begin_write()
    for k in range(300, 900):
        s.insert(root, k, b"new" * 40)
    monkeypatch.setenv("DORRA_FAIL_POINT", point)
    with pytest.raises(OSError, match="injected failure"):
        s.commit()
    monkeypatch.delenv("DORRA_FAIL_POINT")
    return path, s, root, old


@pytest.mark.test_hooks
def test_rollback_after_the_journal_was_deleted(tmp_path, monkeypatch):
    """The commit failed only after deleting its journal; the rollback puts
    the old pages back all the same (through a journal written anew)."""
    path, s, root, old = failed_commit(tmp_path, monkeypatch, "commit.after_unlink")
    assert not os.path.exists(path + ".journal")
    size_before = os.path.getsize(path)
    s.rollback()
    assert s.full_scan(root) == old
    assert os.path.getsize(path) < size_before
    assert not os.path.exists(path + ".journal")
    del s
    s = Store.open(path)
    assert s.full_scan(root) == old
    assert s.check_integrity(root) == []


@pytest.mark.test_hooks
@pytest.mark.parametrize("then", ["reopen", "begin_write"])
@pytest.mark.parametrize("point", ["commit.after_first_page", "commit.after_unlink"])
def test_failed_restore_keeps_the_hot_journal(tmp_path, monkeypatch, point, then):
    """A rollback that cannot write the old pages back leaves the journal for
    the next open; a new transaction in the same store first finishes the
    restore instead of overwriting that journal."""
    path, s, root, old = failed_commit(tmp_path, monkeypatch, point)
    monkeypatch.setenv("DORRA_FAIL_POINT", "rollback.restore")
    with pytest.raises(OSError, match="injected failure"):
        s.rollback()
    assert os.path.exists(path + ".journal")
    # Pages read meanwhile are the old ones, even when they must be loaded
    # again from a main file that still holds part of the failed commit.
    s.set_cache_pages(0)
    assert s.full_scan(root) == old
    assert [s.get(root, k) for k in range(0, 900, 7)] == [dict(old).get(k) for k in range(0, 900, 7)]
    s.set_cache_pages(None)
    with pytest.raises(OSError, match="injected failure"):
        s.begin_write()  # the restore is tried again, and fails again
    assert os.path.exists(path + ".journal")
    monkeypatch.delenv("DORRA_FAIL_POINT")
    if then == "reopen":
        del s
        s = Store.open(path)
    else:
        s.begin_write()
        s.insert(root, 5000, b"after")
        s.commit()
        old = old + [(5000, b"after")]
    assert not os.path.exists(path + ".journal")
    assert s.full_scan(root) == old
    assert s.check_integrity(root) == []
