"""The Python class Store: API surface, error mapping, trees against a model."""
import os
import random
import struct
import subprocess
import sys
import zlib

import pytest

from vorn_mcp.errors import DatabaseError
from vorn_mcp_native.store import Store

PAGE = 8192


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "data.db")


@pytest.fixture
def store(path):
    return Store.open(path)


def patch_page(path, page_no, offset, data, fix_crc=True):
    """Overwrites bytes of a page on disk, restamping its checksum."""
    with open(path, "r+b") as f:
        f.seek((page_no - 1) * PAGE)
        page = bytearray(f.read(PAGE))
        page[offset:offset + len(data)] = data
        if fix_crc:
            page[8188:8192] = struct.pack(">I", zlib.crc32(bytes(page[:8188])))
        f.seek((page_no - 1) * PAGE)
        f.write(page)


# --- class surface ----------------------------------------------------------

def test_class_has_no_constructor_and_is_final():
    with pytest.raises(TypeError, match="No constructor defined for Store"):
        Store()
    with pytest.raises(TypeError):
        type("Sub", (Store,), {})
    assert Store.__module__ == "vorn_mcp_native.store"


def test_text_signatures():
    sigs = {
        "open": "(path)", "create_tree": "($self)", "set_cache_pages": "($self, pages=None)",
        "insert": "($self, tree_root, key, value)", "get": "($self, tree_root, key)",
        "delete": "($self, tree_root, key)", "range_scan": "($self, tree_root, lo, hi)",
        "check_integrity": "($self, tree_root)", "read_count": "($self)",
    }
    for name, sig in sigs.items():
        assert getattr(Store, name).__text_signature__ == sig
    assert Store.get.__doc__ == "The value bytes for `key`, or `None` when absent."


@pytest.mark.parametrize("call, exc", [
    (lambda s, r: s.insert(r, 1, bytearray(b"x")), TypeError),
    (lambda s, r: s.insert(r, 1, "text"), TypeError),
    (lambda s, r: s.insert(-1, 1, b""), OverflowError),
    (lambda s, r: s.get(r, 2 ** 63), OverflowError),
    (lambda s, r: s.get(r), TypeError),
    (lambda s, r: s.db_size(1), TypeError),
    (lambda s, r: s.set_cache_pages(-1), OverflowError),
    (lambda s, r: s.range_scan(r, 1.5, 2), TypeError),
])
def test_bad_arguments(store, call, exc):
    root = store.create_tree()
    with pytest.raises(exc):
        call(store, root)


def test_value_type_error_names_the_argument(store):
    root = store.create_tree()
    with pytest.raises(TypeError, match="argument 'value'"):
        store.insert(root, 1, bytearray(b"x"))


def test_argument_count_errors_name_the_class(store):
    # The wording the other classes give: the class, a point and the method.
    root = store.create_tree()
    cases = [
        (lambda: store.get(root), "Store.get() missing 1 required positional argument: 'key'"),
        (lambda: store.insert(root), "Store.insert() missing 2 required positional arguments: 'key' and 'value'"),
        (lambda: store.range_scan(root, 1, 2, 3), "Store.range_scan() takes 3 positional arguments but 4 were given"),
        (lambda: store.delete(root, key=1, x=2), "Store.delete() got an unexpected keyword argument 'x'"),
        (lambda: store.max_key(root, tree_root=root), "Store.max_key() got multiple values for argument 'tree_root'"),
        (lambda: store.set_cache_pages(1, 2), "Store.set_cache_pages() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: Store.open(), "Store.open() missing 1 required positional argument: 'path'"),
        (lambda: store.full_scan(), "Store.full_scan() missing 1 required positional argument: 'tree_root'"),
        (lambda: store.check_integrity(), "Store.check_integrity() missing 1 required positional argument: 'tree_root'"),
        (lambda: store.create_tree(1), "Store.create_tree() takes no arguments (1 given)"),
    ]
    for call, msg in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == msg


def test_bytes_subclass_is_accepted(store):
    class B(bytes):
        pass
    root = store.create_tree()
    store.insert(root, 1, B(b"abc"))
    assert store.get(root, 1) == b"abc"


# --- files, locks, modes ----------------------------------------------------

def test_new_file_layout(path):
    s = Store.open(path)
    assert (s.db_size(), s.free_page_count(), s.is_wal_mode()) == (3, 0, False)
    with open(path, "rb") as f:
        data = f.read()
    assert len(data) == 3 * PAGE
    assert data[:16] == b"DORRA storage 1\0"
    assert data[16:20] == b"\x20\x00\x01\x01"
    assert struct.unpack(">I", data[28:32])[0] == 3
    for p in range(3):
        page = data[p * PAGE:(p + 1) * PAGE]
        assert struct.unpack(">I", page[8188:])[0] == zlib.crc32(page[:8188])
    assert data[PAGE:PAGE + 8188] == bytes(8188)
    assert not os.path.exists(path + ".journal")
    assert s.create_tree() == 4 and s.db_size() == 4
    assert s.create_tree() == 5


def test_second_open_in_process_fails_until_first_is_gone(path):
    s = Store.open(path)
    with pytest.raises(OSError) as e:
        Store.open(path)
    assert str(e.value) == ("io error: store is locked: "
                            "try_lock failed because the operation would block")
    del s
    Store.open(path)


def test_open_in_child_process_fails_while_locked(path):
    s = Store.open(path)
    code = ("import sys\nfrom vorn_mcp_native.store import Store\n"
            "try:\n    Store.open(sys.argv[1])\nexcept OSError as e:\n    print(e)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, check=True, env=env,
                         timeout=120)
    assert out.stdout.strip() == ("io error: store is locked: "
                                  "try_lock failed because the operation would block")
    del s


@pytest.mark.parametrize("case, error", [
    ("short", (OSError, "io error: failed to fill whole buffer")),
    ("page_count_0", (DatabaseError, "page 1 out of bounds (db_size=0)")),
    ("foreign_magic", None),   # the magic and page-size field are never compared
    ("version_0", None),       # any write version but 2 means the rollback journal
    ("version_3", None),
])
def test_opening_existing_files(path, case, error):
    s = Store.open(path)
    root = s.create_tree()
    s.insert(root, 1, b"one")
    del s
    if case == "short":
        with open(path, "wb") as f:
            f.write(b"DORRA storage 1\0" + bytes(100))
    elif case == "page_count_0":
        patch_page(path, 1, 28, b"\0\0\0\0")
    elif case == "foreign_magic":
        patch_page(path, 1, 0, b"something else!!\x10\x00")
    else:
        patch_page(path, 1, 18, bytes([int(case[-1])]))
    if error:
        with pytest.raises(error[0]) as e:
            Store.open(path)
        assert str(e.value) == error[1]
        return
    s = Store.open(path)
    assert not s.is_wal_mode()
    s.insert(root, 2, b"two")
    assert s.full_scan(root) == [(1, b"one"), (2, b"two")]
    assert not os.path.exists(path + "-wal")


def test_open_directory_is_oserror(tmp_path):
    with pytest.raises(OSError):
        Store.open(str(tmp_path))


def test_checkpoint_in_journal_mode_is_noop(store):
    assert store.checkpoint() is None


# --- transactions and errors ------------------------------------------------

def test_double_begin_raises_database_error(store):
    store.begin_write()
    with pytest.raises(DatabaseError) as e:
        store.begin_write()
    assert str(e.value) == "integrity violation: begin_write: a transaction is already open"
    store.commit()
    with pytest.raises(DatabaseError, match="commit: no transaction is open"):
        store.commit()
    store.rollback()  # nothing open: succeeds


def test_rollback_restores_content_counts_and_file(path):
    s = Store.open(path)
    root = s.create_tree()
    for k in range(50):
        s.insert(root, k, b"v%d" % k)
    size_before, pages_before = os.path.getsize(path), s.db_size()
    s.begin_write()
    for k in range(50, 3000):
        s.insert(root, k, os.urandom(200))
    s.insert(root, 7, b"changed")
    s.delete(root, 8)
    s.create_tree()
    assert s.db_size() > pages_before
    s.rollback()
    assert s.full_scan(root) == [(k, b"v%d" % k) for k in range(50)]
    assert s.db_size() == pages_before
    assert os.path.getsize(path) == size_before
    assert not os.path.exists(path + ".journal")
    assert s.check_integrity(root) == []
    del s
    s = Store.open(path)
    assert s.full_scan(root) == [(k, b"v%d" % k) for k in range(50)]


def test_single_changes_are_durable_without_transaction(path):
    s = Store.open(path)
    root = s.create_tree()
    s.insert(root, 1, b"one")
    s.insert(root, 2, b"two")
    s.delete(root, 1)
    s.delete(root, 99)
    del s
    s = Store.open(path)
    assert s.full_scan(root) == [(2, b"two")]


def test_storage_error_inside_transaction_keeps_it_open(path):
    s = Store.open(path)
    root = s.create_tree()
    s.insert(root, 1, b"a")
    s.begin_write()
    s.insert(root, 2, b"b")
    with pytest.raises(DatabaseError, match="out of bounds"):
        s.get(999, 1)
    with pytest.raises(DatabaseError, match="already open"):
        s.begin_write()
    s.rollback()
    assert s.full_scan(root) == [(1, b"a")]


def test_page_out_of_bounds_text(store):
    with pytest.raises(DatabaseError) as e:
        store.get(12, 0)
    assert str(e.value) == "page 12 out of bounds (db_size=3)"


def test_crc_mismatch_text(path):
    s = Store.open(path)
    root = s.create_tree()
    s.insert(root, 1, b"x")
    del s
    with open(path, "r+b") as f:
        f.seek((root - 1) * PAGE + 100)
        f.write(b"\xff")
        f.seek((root - 1) * PAGE + 8188)
        stored = struct.unpack(">I", f.read(4))[0]
        f.seek((root - 1) * PAGE)
        actual = zlib.crc32(f.read(8188))
    s = Store.open(path)
    with pytest.raises(DatabaseError) as e:
        s.get(root, 1)
    assert str(e.value) == f"checksum mismatch on page {root} (expected 0x{stored:08x}, got 0x{actual:08x})"


def test_damaged_page_one_fails_open(path):
    Store.open(path)
    with open(path, "r+b") as f:
        f.seek(200)
        f.write(b"\x01")
    with pytest.raises(DatabaseError, match="checksum mismatch on page 1"):
        Store.open(path)


# --- counters ---------------------------------------------------------------

def test_read_counts_on_single_leaf(store):
    root = store.create_tree()
    store.insert(root, 5, b"x")
    # One small entry: the tree is its root leaf alone, one level (h = 1).
    store.reset_read_count()
    assert store.read_count() == 0
    store.get(root, 5)
    assert store.read_count() == 2  # the descent reads the leaf (h), the lookup reads it again (+1)
    store.reset_read_count()
    store.max_key(root)
    assert store.read_count() == 1  # one read per level
    store.reset_read_count()
    store.full_scan(root)
    assert store.read_count() == 2  # the leftmost leaf is found (h), then each leaf of the chain (1)


def test_full_scan_counter_and_insert_costs(store):
    root = store.create_tree()
    store.reset_full_scan_count()
    store.begin_write()
    for k in range(20000):
        store.insert(root, k, b"x" * 50)
    store.commit()
    store.get(root, 3)
    store.max_key(root)
    store.range_scan(root, 1, 5)
    store.delete(root, 4)
    assert store.full_scan_count() == 0
    store.full_scan(root)
    assert store.full_scan_count() == 1
    store.reset_read_count()
    store.begin_write()
    store.insert(root, 10 ** 9, b"y")
    reads = store.read_count()
    store.commit()
    assert reads <= 6  # height + 1, not row count
    store.reset_full_scan_count()
    assert store.full_scan_count() == 0


def damage_on_disk(path, pages):
    """Flips a byte in each page without restamping it: a read from disk now
    fails its checksum, a read served from the cache does not."""
    with open(path, "r+b") as f:
        for p in pages:
            f.seek((p - 1) * PAGE + 100)
            b = f.read(1)
            f.seek((p - 1) * PAGE + 100)
            f.write(bytes([b[0] ^ 0xFF]))


def test_cache_budget_evicts_least_recently_used(path):
    s = Store.open(path)
    root = s.create_tree()
    s.begin_write()
    for k in range(500):
        s.insert(root, k, b"z" * 300)  # about 26 to a leaf: 20 leaves under the root
    s.commit()
    assert root == 4
    for k in range(500):
        assert s.get(root, k) == b"z" * 300  # every page cached, the leaf of 499 last
    damage_on_disk(path, range(2, s.db_size() + 1))
    # No budget: everything is still served from the cache.
    assert s.get(root, 0) == b"z" * 300
    assert s.get(root, 499) == b"z" * 300
    # Budget 3: page 1 (pinned, but counted), then the two pages used last,
    # the root and the leaf of 499; the leaf of 0 has to come from disk.
    s.set_cache_pages(3)
    assert s.get(root, 499) == b"z" * 300
    with pytest.raises(DatabaseError, match=r"^checksum mismatch on page \d+ "):
        s.get(root, 0)
    # Budget 0 keeps only page 1: even the root is read from disk.
    s.set_cache_pages(0)
    with pytest.raises(DatabaseError, match=r"^checksum mismatch on page 4 "):
        s.get(root, 499)
    # No argument and None both lift the budget; nothing comes back by that.
    s.set_cache_pages()
    s.set_cache_pages(None)
    with pytest.raises(DatabaseError, match=r"^checksum mismatch on page 4 "):
        s.get(root, 499)


# --- trees ------------------------------------------------------------------

def test_empty_tree_and_ranges(store):
    root = store.create_tree()
    assert store.max_key(root) is None
    assert store.full_scan(root) == []
    assert store.get(root, 1) is None
    for k in (-5, 5, 3, -(2 ** 63), 2 ** 63 - 1):
        store.insert(root, k, str(k).encode())
    assert [k for k, _ in store.full_scan(root)] == [-(2 ** 63), -5, 3, 5, 2 ** 63 - 1]
    assert store.range_scan(root, 5, 4) == []
    assert store.range_scan(root, 5, 5) == [(5, b"5")]
    assert store.range_scan(root, -10, 4) == [(-5, b"-5"), (3, b"3")]
    store.insert(root, 3, b"again")
    assert store.get(root, 3) == b"again"
    assert store.max_key(root) == 2 ** 63 - 1
    assert store.delete(root, 12345) is None


VALUE_SIZES = [0, 1, 100, 4000, 8157, 8158, 8184, 8185, 16368, 16369, 30000]


def check_model(s, root, model):
    assert s.full_scan(root) == sorted(model.items())
    assert s.check_integrity(root) == []
    assert s.max_key(root) == (max(model) if model else None)


@pytest.mark.parametrize("leaf_max", [None, "4"])
def test_model_random_operations(path, monkeypatch, leaf_max):
    if leaf_max:
        monkeypatch.setenv("DORRA_LEAF_MAX_CELLS", leaf_max)
    rng = random.Random(1234)
    s = Store.open(path)
    root = s.create_tree()
    model = {}
    for batch in range(8):
        in_txn = batch % 2 == 0
        if in_txn:
            s.begin_write()
        for _ in range(150):
            op = rng.random()
            key = rng.randrange(-500, 500)
            if op < 0.75:
                size = rng.choice(VALUE_SIZES) if rng.random() < 0.3 else rng.randrange(0, 300)
                value = rng.randbytes(size)
                s.insert(root, key, value)
                model[key] = value
            elif op < 0.85:
                s.delete(root, key)
                model.pop(key, None)
            else:
                lo, hi = sorted((rng.randrange(-600, 600), rng.randrange(-600, 600)))
                assert s.range_scan(root, lo, hi) == sorted((k, v) for k, v in model.items() if lo <= k <= hi)
                assert s.get(root, key) == model.get(key)
        if in_txn:
            s.commit()
        check_model(s, root, model)
    del s
    s = Store.open(path)
    check_model(s, root, model)


def test_small_leaf_limit_builds_deep_valid_trees(path, monkeypatch):
    monkeypatch.setenv("DORRA_LEAF_MAX_CELLS", "4")
    s = Store.open(path)
    root = s.create_tree()
    s.begin_write()
    keys = list(range(3000))
    random.Random(7).shuffle(keys)
    for k in keys:
        s.insert(root, k, b"%d" % k)
    s.commit()
    assert root == 4
    assert s.check_integrity(root) == []
    s.reset_read_count()
    s.max_key(root)
    height = s.read_count()
    assert height >= 6
    assert s.full_scan(root) == [(k, b"%d" % k) for k in range(3000)]


def leaf_limit_layout(path, monkeypatch, value):
    """The shape of a tree of 40 entries built with DORRA_LEAF_MAX_CELLS set
    to `value` (None: unset): its page count and its height."""
    if value is None:
        monkeypatch.delenv("DORRA_LEAF_MAX_CELLS", raising=False)
    else:
        monkeypatch.setenv("DORRA_LEAF_MAX_CELLS", value)
    if os.path.exists(path):
        os.remove(path)
    s = Store.open(path)
    root = s.create_tree()
    s.begin_write()
    for k in range(40):
        s.insert(root, k, b"x" * 3000)  # two to a leaf: 20 leaves
    s.commit()
    assert s.check_integrity(root) == []
    assert len(s.full_scan(root)) == 40
    s.reset_read_count()
    s.max_key(root)
    return s.db_size(), s.read_count()


# The limit also bounds the keys of an interior page: with 9999, one root
# holds all 19 separators (height 2); with 4, the separators need a level more.
@pytest.mark.parametrize("value, taken", [
    ("4", 4), ("+4", 4), ("0004", 4),
    ("abc", 9999), ("-4", 9999), ("", 9999), ("4 ", 9999), ("+", 9999), (" 4", 9999),
    ("99999999999999999999", 9999),  # overflows 64 bits
])
def test_leaf_limit_parsing_takes_the_right_value(path, monkeypatch, value, taken):
    default = leaf_limit_layout(path, monkeypatch, None)
    four = leaf_limit_layout(path, monkeypatch, "4")
    assert default[1] == 2 and four[1] > 2
    assert leaf_limit_layout(path, monkeypatch, value) == (four if taken == 4 else default)


def test_overflow_values_free_their_pages(store):
    root = store.create_tree()
    store.insert(root, 1, b"a" * 20000)   # 3 overflow pages
    assert store.free_page_count() == 0
    store.insert(root, 1, b"short")
    assert store.free_page_count() == 3
    store.insert(root, 2, b"b" * 20000)   # reuses them
    assert store.free_page_count() == 0
    assert store.get(root, 2) == b"b" * 20000
    store.delete(root, 2)
    assert store.free_page_count() == 3
    assert store.check_integrity(root) == []


@pytest.mark.timeout(300)  # a deadlock fails the test
def test_threads_share_one_store(store):
    import threading
    root = store.create_tree()
    store.begin_write()

    def work(base):
        for k in range(base, base + 300):
            store.insert(root, k, b"t")

    threads = [threading.Thread(target=work, args=(i * 1000,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    store.commit()
    assert len(store.full_scan(root)) == 1200
    assert store.check_integrity(root) == []
