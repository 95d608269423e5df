"""vorn_mcp_native.vec: the exact cosine index against a NumPy reference of
its float32 arithmetic, its errors, its file and its behaviour under threads."""

import os
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time
import zlib

import numpy as np
import pytest

import vorn_mcp_native

vec = vorn_mcp_native.vec
ExactIndex = vec.ExactIndex
F32 = np.float32


# --- reference arithmetic ----------------------------------------------------
# Sums run in float32 in index order: cumsum is a sequential accumulate.


def ref_normalise(x):
    x = np.asarray(x, dtype=F32)
    if x.size == 0:
        return x.copy()
    with np.errstate(over="ignore", invalid="ignore"):
        s = np.cumsum(x * x, dtype=F32)[-1]
        if s > 0:
            return x / np.sqrt(s, dtype=F32)
    return np.zeros_like(x)


def ref_dots(rows, q):
    if rows.shape[1] == 0:
        return np.zeros(rows.shape[0], dtype=F32)
    return np.cumsum(rows * q, axis=1, dtype=F32)[:, -1]


def ref_knn(rows, labels, deleted, query, k):
    """Stable sort of the live slots by distance (NaN last), cut to k."""
    q = ref_normalise(query)
    dist = F32(1) - ref_dots(rows, q)
    live = np.flatnonzero(~np.asarray(deleted, dtype=bool))
    order = live[np.argsort(dist[live], kind="stable")][:k]
    return np.asarray(labels, dtype=np.int64)[order], dist[order]


def same_bits(a, b):
    a, b = np.asarray(a, F32), np.asarray(b, F32)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def random_rows(n, dim, seed):
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(F32)


# --- the class and its arithmetic --------------------------------------------


def test_submodule_and_class_shape():
    assert vec.__all__ == ["ExactIndex"]
    assert repr(ExactIndex) == "<class 'ExactIndex'>"
    assert ExactIndex.__text_signature__ == "(dim, max_elements)"
    assert ExactIndex.__doc__ == "Exact cosine index with the ANN-shaped surface the storage layer calls."
    assert ExactIndex.knn_query.__text_signature__ == "($self, vec, k)"
    assert ExactIndex.load.__text_signature__ == "(path, max_elements)"
    with pytest.raises(TypeError):
        type("Sub", (ExactIndex,), {})


def test_stored_rows_are_the_reference_normalisation_bit_for_bit():
    rng = np.random.default_rng(1)
    rows = [
        rng.standard_normal(7).astype(F32),
        (rng.standard_normal(7) * 1e-20).astype(F32),  # tiny: squares underflow partly
        np.zeros(7, F32),
        np.array([1, np.nan, 1, 1, 1, 1, 1], F32),
        np.full(7, 1e20, F32),  # sum of squares overflows: stored as zeros
        np.array([3e38, -3e38, 1, 0, 0, 0, 0], F32),
    ]
    ix = ExactIndex(7, 0)
    ix.add_items(np.stack(rows), list(range(len(rows))))
    got = ix.get_items(list(range(len(rows))))
    for i, r in enumerate(rows):
        assert same_bits(np.array(got[i], F32), ref_normalise(r)), i
    assert all(v == 0 for v in got[4])


def test_distances_and_ties_match_the_reference():
    dim = 19
    rows = random_rows(300, dim, 2)
    rows[50:60] = rows[10]  # ties broken by slot order
    rows[70] = 0  # zero row: distance 1 from every query
    rows[80] = -rows[10]  # opposite: distance 2
    labels = np.arange(300, dtype=np.int64) * 7 - 1000
    ix = ExactIndex(dim, 16)
    ix.add_items(rows, labels)
    deleted = np.zeros(300, bool)
    for i in (3, 55, 200):
        ix.mark_deleted(int(labels[i]))
        deleted[i] = True
    stored = np.array(ix.get_items(list(labels)), F32)
    for query, k in ((rows[10], 20), (random_rows(1, dim, 3)[0], 300), (np.zeros(dim, F32), 5)):
        got_l, got_d = ix.knn_query(query, k)
        want_l, want_d = ref_knn(stored, labels, deleted, query, k)
        assert np.array_equal(got_l[0], want_l)
        assert same_bits(got_d[0], want_d)
    got_l, got_d = ix.knn_query(rows[10], 20)
    assert got_l[0, 0] == labels[10] and list(got_l[0, 1:10]) == list(labels[[50, 51, 52, 53, 54, 56, 57, 58, 59]])
    assert ix.knn_query(np.zeros(dim, F32), 3)[0].tolist() == [labels[[0, 1, 2]].tolist()]


def test_parallel_path_with_deletions_matches_the_reference():
    # 40,000 slots: the chunked search on the shared pool. Rows holding an
    # infinity are stored with NaN in them, so their distances are NaN: they
    # rank after every number, in slot order, as NumPy's stable sort puts them.
    n, dim = 40000, 16
    rows = random_rows(n, dim, 4)
    rows[::500] = rows[1]
    rows[7::997, 3] = np.inf
    labels = np.arange(n, dtype=np.int64)
    ix = ExactIndex(dim, 0)
    ix.add_items(rows, labels)
    deleted = np.zeros(n, bool)
    for i in range(0, n, 11):
        ix.mark_deleted(i)
        deleted[i] = True
    stored = np.array(ix.get_items(list(range(n))), F32)
    assert same_bits(stored[:50], np.stack([ref_normalise(r) for r in rows[:50]]))
    for query, k in ((rows[1], 50), (random_rows(1, dim, 5)[0], 1000), (rows[2], n)):
        got_l, got_d = ix.knn_query(query, k)
        want_l, want_d = ref_knn(stored, labels, deleted, query, k)
        assert np.array_equal(got_l[0], want_l)
        assert same_bits(got_d[0], want_d)
    assert np.isnan(got_d[0, -1]) and not np.isnan(got_d[0, 0])


def test_nan_distances_never_break_the_serial_search():
    rows = random_rows(200, 5, 14)
    rows[3::17, 1] = -np.inf
    ix = ExactIndex(5, 0)
    ix.add_items(rows, range(200))
    stored = np.array(ix.get_items(list(range(200))), F32)
    assert np.isnan(stored[3, 1]) and stored[3, 0] == 0
    deleted = np.zeros(200, bool)
    for query in (rows[0], rows[3], np.array([np.inf, 1, 0, 0, 0], F32)):
        got_l, got_d = ix.knn_query(query, 200)
        want_l, want_d = ref_knn(stored, np.arange(200), deleted, query, 200)
        assert np.array_equal(got_l[0], want_l)
        assert same_bits(got_d[0], want_d)
    # A query holding an infinity puts every row at NaN: slot order.
    assert got_l[0].tolist() == list(range(200))


def test_dim_zero_index():
    ix = ExactIndex(0, 0)
    ix.add_items(np.zeros(0, F32), [5])
    ix.add_items(np.zeros((2, 0), F32), [6, 7])
    labels, dists = ix.knn_query(np.zeros(0, F32), 10)
    assert labels.tolist() == [[5, 6, 7]] and dists.tolist() == [[1, 1, 1]]
    assert ix.get_items([6]) == [[]]


def test_results_are_owned_writeable_arrays_of_shape_1_by_m():
    ix = ExactIndex(3, 0)
    ix.add_items(np.eye(3, dtype=F32), [1, 2, 3])
    for k, m in ((2, 2), (10, 3), (0, 0)):
        labels, dists = ix.knn_query(np.ones((1, 3), F32), k)
        assert labels.shape == dists.shape == (1, m)
        assert labels.dtype == np.int64 and dists.dtype == np.float32
        assert labels.flags.c_contiguous and labels.flags.writeable and dists.flags.writeable
    labels, dists = ExactIndex(3, 0).knn_query(np.ones(3, F32), 5)
    assert labels.shape == dists.shape == (1, 0)


@pytest.mark.parametrize(
    "make",
    [
        lambda a: np.asfortranarray(a),
        lambda a: np.ascontiguousarray(a[::-1])[::-1],  # negative strides
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],  # non-unit column stride
        lambda a: a.astype(">f4"),  # big-endian float32
    ],
)
def test_any_memory_layout_reads_in_logical_order(make):
    a = random_rows(5, 6, 6)
    plain, other = ExactIndex(6, 0), ExactIndex(6, 0)
    plain.add_items(a, range(5))
    b = make(a)
    b.setflags(write=False)
    other.add_items(b, range(5))
    assert plain.get_items(list(range(5))) == other.get_items(list(range(5)))
    assert same_bits(plain.knn_query(a[2], 5)[1], other.knn_query(make(a[2:3]), 5)[1])


def test_unaligned_array():
    a = random_rows(3, 5, 7)
    raw = bytearray(a.nbytes + 1)
    raw[1:] = a.tobytes()
    b = np.frombuffer(raw, F32, offset=1, count=15).reshape(3, 5)
    assert not b.flags.aligned
    ix = ExactIndex(5, 0)
    ix.add_items(b, [1, 2, 3])
    assert same_bits(np.array(ix.get_items([2]), F32)[0], ref_normalise(a[1]))


def test_capacity_growth_and_resize():
    ix = ExactIndex(4, 0)
    seen = []
    for i in range(17):
        ix.add_items(np.ones(4, F32), [i])
        seen.append(ix.get_max_elements())
    assert seen == [1, 2, 4, 4, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 16, 16, 32]
    ix.add_items(np.ones(4, F32), [3])  # an update
    assert ix.get_max_elements() == 32
    ix.resize_index(17)  # down to exactly the count
    assert ix.get_max_elements() == 17
    ix.resize_index(1000)
    ix.add_items(np.ones((983, 4), F32), range(100, 1083))
    assert (ix.get_current_count(), ix.get_max_elements()) == (1000, 1000)
    ix.add_items(np.ones(4, F32), [-1])
    assert ix.get_max_elements() == 1024


def test_delete_revive_and_listing():
    ix = ExactIndex(2, 0)
    ix.add_items(np.array([[1, 0], [0, 1], [1, 1]], F32), [10, -20, 30])
    ix.mark_deleted(-20)
    assert ix.get_current_count() == 3 and ix.get_ids_list() == [10, -20, 30]
    assert -20 not in ix.knn_query(np.array([0, 1], F32), 10)[0]
    assert ix.get_items([-20, -20]) == [[0.0, 1.0], [0.0, 1.0]]
    ix.unmark_deleted(-20)
    assert ix.knn_query(np.array([0, 1], F32), 1)[0].tolist() == [[-20]]
    ix.mark_deleted(10)
    ix.add_items(np.array([[0, -3]], F32), [10])  # re-adding revives, same slot
    assert ix.get_ids_list() == [10, -20, 30]
    assert ix.knn_query(np.array([0, -1], F32), 1)[0].tolist() == [[10]]
    # A label twice in one call: the later row, one slot.
    ix.add_items(np.array([[1, 0], [0, 5]], F32), [99, 99])
    assert ix.get_current_count() == 4 and ix.get_items([99]) == [[0.0, 1.0]]


def test_every_message_and_exception_class(tmp_path):
    ix = ExactIndex(3, 0)
    ix.add_items(np.ones((2, 3), F32), [1, 2])
    ix.mark_deleted(2)
    missing = str(tmp_path / "nope")
    (tmp_path / "text").write_bytes(b"not an index at all")
    cases = [
        (lambda: ix.add_items(np.ones(4, F32), [1]), ValueError, "vector length 4 != index dim 3"),
        (lambda: ix.add_items(np.ones((2, 5), F32), [1, 2]), ValueError, "vector length 5 != index dim 3"),
        (lambda: ix.add_items(np.ones((1, 1, 3), F32), [1]), ValueError, "expected 1-D or 2-D vector array, got 3-D"),
        (lambda: ix.add_items(np.array(1.0, F32), [1]), ValueError, "expected 1-D or 2-D vector array, got 0-D"),
        (lambda: ix.add_items(np.ones((2, 3), F32), [1, 2, 3]), ValueError, "2 vectors for 3 labels"),
        (lambda: ix.knn_query(np.ones((2, 3), F32), 1), ValueError, "knn_query expects exactly one query vector"),
        (lambda: ix.knn_query(np.ones((0, 3), F32), 1), ValueError, "knn_query expects exactly one query vector"),
        (lambda: ix.knn_query(np.ones(2, F32), 1), ValueError, "vector length 2 != index dim 3"),
        (lambda: ix.mark_deleted(7), RuntimeError, "label 7 not in index"),
        (lambda: ix.mark_deleted(2), RuntimeError, "label 2 is already deleted"),
        (lambda: ix.unmark_deleted(-7), RuntimeError, "label -7 not in index"),
        (lambda: ix.unmark_deleted(1), RuntimeError, "label 1 is not deleted"),
        (lambda: ix.get_items([1, -9, 8]), RuntimeError, "label -9 not in index"),
        (lambda: ix.resize_index(1), ValueError, "cannot shrink below element count 2"),
        (lambda: ExactIndex.load(missing, 0), RuntimeError, f"read {missing}: No such file or directory (os error 2)"),
        (lambda: ExactIndex.load(str(tmp_path / "text"), 0), RuntimeError, "not an exact-vec index file"),
        (lambda: ix.save_index(str(tmp_path / "no" / "x.bin")), RuntimeError, "No such file or directory (os error 2)"),
        (lambda: ExactIndex(8, 2**64 - 1), MemoryError, "out of memory"),
    ]
    for call, cls, msg in cases:
        with pytest.raises(cls) as info:
            call()
        assert type(info.value) is cls and info.value.args == (msg,), msg
    assert ix.get_current_count() == 2 and ix.get_max_elements() == 2


def test_argument_conversion_errors():
    ix = ExactIndex(3, 0)
    v3 = np.ones(3, F32)
    cases = [
        (lambda: ix.add_items(np.ones(3), [1]), TypeError, "argument 'vecs': "),
        (lambda: ix.add_items([1.0, 2.0, 3.0], [1]), TypeError, "argument 'vecs': "),
        (lambda: ix.add_items(v3, "a"), TypeError, "argument 'labels': "),
        (lambda: ix.add_items(v3, [1.5]), TypeError, "argument 'labels': "),
        (lambda: ix.knn_query(v3, -1), OverflowError, ""),
        (lambda: ix.knn_query(v3, 2**64), OverflowError, ""),
        (lambda: ix.mark_deleted(2**63), OverflowError, ""),
        (lambda: ix.resize_index(-1), OverflowError, ""),
        (lambda: ix.save_index(__import__("pathlib").Path("/tmp/x")), TypeError, "argument 'path': "),
        (lambda: ExactIndex(-1, 0), OverflowError, ""),
        (lambda: ExactIndex.load(b"/tmp/x", 0), TypeError, "argument 'path': "),
        (lambda: ix.knn_query(v3), TypeError, "ExactIndex.knn_query() missing 1 required positional argument: 'k'"),
        (lambda: ix.get_items(labels=[1], x=2), TypeError, "ExactIndex.get_items() got an unexpected keyword argument 'x'"),
        (lambda: ExactIndex.get_current_count(3), TypeError, ""),
    ]
    for call, cls, prefix in cases:
        with pytest.raises(cls) as info:
            call()
        assert str(info.value).startswith(prefix), (prefix, str(info.value))
    # Keywords, negative labels and numpy integers are accepted.
    assert ExactIndex(dim=3, max_elements=np.int32(2)).get_max_elements() == 2
    ix.add_items(vecs=v3, labels=[np.int64(-5)])
    ix.add_items(v3[None, :], np.array([-(2**63)]))
    assert ix.knn_query(vec=v3, k=np.uint8(5))[0].tolist() == [[-5, -(2**63)]]


def test_labels_must_be_a_sequence():
    # A set or dict pairs rows with labels in hash order, an iterator or a
    # generator in whatever order it yields: each is refused before any row
    # is added, as a str is.
    ix = ExactIndex(2, 0)
    two = np.eye(2, dtype=F32)
    refused = [{5, 6}, frozenset({5, 6}), {5: 0, 6: 0}, {5: 0, 6: 0}.keys(), (x for x in (5, 6)),
               iter([5, 6]), map(int, "56"), "56"]
    for labels in refused:
        for call in (lambda: ix.add_items(two, labels), lambda: ix.get_items(labels)):
            with pytest.raises(TypeError, match="^argument 'labels': '") as info:
                call()
            assert "cannot be converted to 'Sequence'" in str(info.value), info.value
    assert ix.get_current_count() == 0
    accepted = [[5, 6], (5, 6), range(5, 7), np.array([5, 6]), np.array([5, 6], np.int32),
                np.array([5, 6], np.uint64)]
    for labels in accepted:
        ix.add_items(two, labels)
        assert ix.get_items(labels) == [[1.0, 0.0], [0.0, 1.0]]
    assert ix.get_ids_list() == [5, 6]


def test_hostile_sizes_raise_memory_error():
    for dim, max_elements in ((2**62, 8), (8, 2**64 - 1), (2**32, 2**32)):
        with pytest.raises(MemoryError):
            ExactIndex(dim, max_elements)
    # Sizes that allocate nothing are taken as given.
    ix = ExactIndex(3, 0)
    ix.add_items(np.eye(3, dtype=F32), [1, 2, 3])
    assert ix.knn_query(np.ones(3, F32), 2**64 - 1)[0].tolist() == [[1, 2, 3]]
    ix.resize_index(2**64 - 1)
    ix.add_items(np.ones(3, F32), [4])
    assert ix.get_max_elements() == 2**64 - 1


# --- the index file -------------------------------------------------------------


def python_writer(dim, labels, deleted, rows):
    body = struct.pack("<QQ", dim, len(labels))
    body += np.asarray(labels, "<i8").tobytes() + bytes(1 if d else 0 for d in deleted)
    body += np.asarray(rows, "<f4").tobytes()
    return b"DVECIDX1" + struct.pack("<I", zlib.crc32(body)) + body


def test_saved_file_is_byte_identical_to_a_python_writer(tmp_path):
    rows = random_rows(6, 5, 8)
    labels = [4, -1, 2**40, 0, 9, 3]
    ix = ExactIndex(5, 100)
    ix.add_items(rows, labels)
    ix.mark_deleted(0)
    ix.mark_deleted(4)
    target = tmp_path / "idx.bin"
    ix.save_index(str(target))
    want = python_writer(5, labels, [1, 0, 0, 1, 0, 0], [ref_normalise(r) for r in rows])
    assert target.read_bytes() == want
    assert not (tmp_path / "idx.tmp-vecidx").exists()
    empty = tmp_path / "empty"
    ExactIndex(3, 9).save_index(str(empty))
    assert empty.read_bytes() == python_writer(3, [], [], np.zeros((0, 3)))
    assert len(empty.read_bytes()) == 28


def test_load_restores_state_and_searches_alike(tmp_path):
    rows = random_rows(50, 8, 9)
    ix = ExactIndex(8, 0)
    ix.add_items(rows, range(100, 150))
    ix.mark_deleted(120)
    p = str(tmp_path / "i.vec")
    ix.save_index(p)
    back = ExactIndex.load(p, 10)
    assert back.get_max_elements() == 50 and ExactIndex.load(p, 77).get_max_elements() == 77
    assert back.get_ids_list() == ix.get_ids_list()
    q = random_rows(1, 8, 10)
    for a, b in zip(ix.knn_query(q, 60), back.knn_query(q, 60)):
        assert np.array_equal(a, b)
    with pytest.raises(RuntimeError, match="^label 120 is already deleted$"):
        back.mark_deleted(120)
    # Saving over an existing file replaces it.
    ExactIndex(8, 0).save_index(p)
    assert ExactIndex.load(p, 0).get_current_count() == 0


def test_corrupt_files_are_refused(tmp_path):
    good = python_writer(2, [1, 2, 3], [0, 0, 0], np.ones((3, 2)))  # body 16 + 27 + 24 = 67

    def with_crc(b):
        return b[:8] + struct.pack("<I", zlib.crc32(b[12:])) + b[12:]

    def header(d, n, extra=b""):
        return with_crc(b"DVECIDX1\0\0\0\0" + struct.pack("<QQ", d, n) + extra)

    cases = [
        (b"", "not an exact-vec index file"),
        (b"DVECIDX", "not an exact-vec index file"),
        (b"XVECIDX1" + good[8:], "not an exact-vec index file"),
        (b"DVECIDX1\0\0\0\0", "exact-vec index truncated header"),
        (b"DVECIDX1\0\0\0\1", "exact-vec index CRC mismatch"),
        (good[:8] + bytes([good[8] ^ 1]) + good[9:], "exact-vec index CRC mismatch"),
        (good[:-1] + bytes([good[-1] ^ 0x10]), "exact-vec index CRC mismatch"),
        (with_crc(good[:20]), "exact-vec index truncated header"),
        (with_crc(good[:-1]), "exact-vec index length 66 != expected 67"),
        (with_crc(good + b"\0"), "exact-vec index length 68 != expected 67"),
        (header(0, 2**60), "exact-vec index length 16 != expected 10376293541461622800"),
        (header(2**40, 2**40), "exact-vec index length 16 != expected"),
        (header(2**62 - 2, 1, b"\0" * 105), "exact-vec index length 121 != expected"),
    ]
    for i, (data, msg) in enumerate(cases):
        p = tmp_path / f"bad{i}"
        p.write_bytes(data)
        with pytest.raises(RuntimeError) as info:
            ExactIndex.load(str(p), 0)
        assert str(info.value).startswith(msg), (i, str(info.value))
        assert p.read_bytes() == data  # loading never modifies the file
    # A huge dimension with no slots is a sound file; a huge capacity is not memory.
    p = tmp_path / "wide"
    p.write_bytes(header(2**63, 0))
    assert ExactIndex.load(str(p), 0).get_current_count() == 0
    with pytest.raises(MemoryError):
        ExactIndex.load(str(p), 2)


def test_every_single_byte_change_is_caught(tmp_path):
    good = python_writer(2, [1, -2], [0, 1], np.eye(2, dtype=F32))
    p = tmp_path / "one"
    for at in range(len(good)):
        p.write_bytes(good[:at] + bytes([good[at] ^ 0x01]) + good[at + 1:])
        want = "not an exact-vec index file" if at < 8 else "exact-vec index CRC mismatch"
        with pytest.raises(RuntimeError) as info:
            ExactIndex.load(str(p), 0)
        assert info.value.args == (want,), at


def test_flag_bytes_and_repeated_labels(tmp_path):
    data = python_writer(2, [5, 6, 5], [0, 2, 0], np.eye(2, dtype=F32)[[0, 1, 1]])
    p = tmp_path / "f"
    p.write_bytes(data)
    ix = ExactIndex.load(str(p), 0)
    assert ix.get_current_count() == 3 and ix.get_ids_list() == [5, 6, 5]
    with pytest.raises(RuntimeError, match="already deleted"):
        ix.mark_deleted(6)  # flag byte 2 reads as deleted
    # Label 5 names its last slot; the first slot is still found by the search.
    assert ix.knn_query(np.array([1, 0], F32), 5)[0].tolist() == [[5, 5]]
    ix.mark_deleted(5)
    assert ix.knn_query(np.array([1, 0], F32), 5)[0].tolist() == [[5]]


def test_failed_saves_leave_no_file_behind(tmp_path):
    # The messages are in the table above; here, what stays on disk.
    with pytest.raises(RuntimeError):
        ExactIndex(2, 0).save_index(str(tmp_path / "no" / "dir" / "x.bin"))
    with pytest.raises(RuntimeError):
        ExactIndex(2, 0).save_index(str(tmp_path / "nul\0byte"))
    assert not any(tmp_path.iterdir())


def test_saves_sharing_a_temporary_name_keep_their_own_contents(tmp_path):
    # idx.bin and idx.dat are both written through idx.tmp-vecidx.
    a, b = ExactIndex(16, 0), ExactIndex(16, 0)
    a.add_items(random_rows(3000, 16, 15), range(3000))
    b.add_items(random_rows(2000, 16, 16), range(-1, -2001, -1))
    targets = {a: str(tmp_path / "idx.bin"), b: str(tmp_path / "idx.dat")}
    for ix, t in targets.items():
        ix.save_index(t)
    want = {ix: open(t, "rb").read() for ix, t in targets.items()}
    barrier = threading.Barrier(2)

    def saves(ix):
        for _ in range(15):
            barrier.wait()
            ix.save_index(targets[ix])

    threads = [threading.Thread(target=saves, args=(ix,)) for ix in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for ix, t in targets.items():
        assert open(t, "rb").read() == want[ix]
    assert not (tmp_path / "idx.tmp-vecidx").exists()


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace not installed")
def test_save_syncs_the_file_before_the_rename_and_the_directory_after(tmp_path):
    target = str(tmp_path / "idx.bin")
    temp = str(tmp_path / "idx.tmp-vecidx")
    code = textwrap.dedent("""
        import sys
        import numpy as np
        from vorn_mcp_native.vec import ExactIndex
        ix = ExactIndex(4, 0)
        ix.add_items(np.ones((3, 4), np.float32), [1, 2, 3])
        print("SAVE", flush=True)
        ix.save_index(sys.argv[1])
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run(["strace", "-f", "-y", "-e", "trace=openat,write,fsync,fdatasync,rename,renameat,renameat2",
                        sys.executable, "-c", code, target], env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    lines = r.stderr.splitlines()
    start = next(i for i, line in enumerate(lines) if "SAVE" in line)
    steps = []
    for line in lines[start + 1:]:
        line = line.split("] ", 1)[-1] if line.startswith("[pid") else line
        if line.startswith("write(") and f"<{temp}>" in line:
            steps.append("write-temp")
        elif line.startswith(("fsync(", "fdatasync(")):
            fd_path = line.split("<", 1)[1].split(">", 1)[0]
            steps.append("sync-temp" if fd_path == temp else "sync-dir" if fd_path == str(tmp_path) else fd_path)
        elif line.startswith("rename") and temp in line and target in line:
            steps.append("rename")
    collapsed = [s for i, s in enumerate(steps) if i == 0 or s != steps[i - 1]]
    assert collapsed == ["write-temp", "sync-temp", "rename", "sync-dir"], steps


# --- threads --------------------------------------------------------------------


@pytest.mark.timeout(300)  # a deadlock fails the test
def test_threads_mixing_add_search_delete_and_save(tmp_path):
    # Past 32,768 slots, so the searches fan out to the shared pool.
    dim, base = 8, 33000
    ix = ExactIndex(dim, 0)
    ix.add_items(random_rows(base, dim, 11), range(base))
    errors = []

    def run(fn):
        def body():
            try:
                fn()
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)

        return threading.Thread(target=body)

    def adder():
        for b in range(20):
            ix.add_items(random_rows(50, dim, 100 + b), range(base + 50 * b, base + 50 * (b + 1)))

    def searcher():
        q = random_rows(1, dim, 12)[0]
        for _ in range(50):
            labels, dists = ix.knn_query(q, 20)
            assert labels.shape == (1, 20) and np.all(np.diff(dists[0]) >= 0)

    def deleter():
        for i in range(0, 2000, 3):
            ix.mark_deleted(i)

    def saver():
        for i in range(5):
            ix.save_index(str(tmp_path / f"s{i % 2}.bin"))

    threads = [run(adder), run(searcher), run(searcher), run(deleter), run(saver)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert ix.get_current_count() == base + 1000
    for i in range(2):
        assert ExactIndex.load(str(tmp_path / f"s{i}.bin"), 0).get_current_count() >= base


def test_search_releases_the_interpreter_lock():
    # One long search; a pure-Python thread must make progress during it.
    ix = ExactIndex(1024, 0)
    rows = random_rows(4000, 1024, 13)
    for i in range(8):
        ix.add_items(rows, range(i * 4000, (i + 1) * 4000))
    q = rows[0]
    count = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            count[0] += 1

    t = threading.Thread(target=spin)
    t.start()
    try:
        best = 0
        for _ in range(5):
            before = count[0]
            ix.knn_query(q, 10)
            best = max(best, count[0] - before)
    finally:
        stop.set()
        t.join()
    assert best > 1000


def wait_with_deadline(pid, seconds):
    """The child's exit code, or "hung" (and the child killed) past the deadline."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


@pytest.mark.timeout(300)
@pytest.mark.parametrize("rows,busy", [(20000, "search"), (33000, "search"), (20000, "add")])
def test_forked_child_never_hangs_on_an_index_in_use(rows, busy):
    """A child forked while another thread is inside a method of the index
    inherits its mutex held by a thread it does not have. Its calls answer at
    once all the same: after a search in flight the index is whole and
    usable (33,000 rows fan out to the shared pool); after a change in flight
    it may be half-changed, and its calls raise RuntimeError."""
    dim = 64
    ix = ExactIndex(dim, 0)
    ix.add_items(random_rows(rows, dim, 21), range(rows))
    q = random_rows(1, dim, 22)[0]
    want = ix.knn_query(q, 5)[0]
    batch = random_rows(4000, dim, 23)
    stop = threading.Event()

    def loop():
        while not stop.is_set():
            if busy == "search":
                ix.knn_query(q, 5)
            else:
                ix.add_items(batch, range(rows, rows + len(batch)))

    t = threading.Thread(target=loop)
    t.start()
    outcomes = []
    try:
        for _ in range(10):
            time.sleep(0.005)
            pid = os.fork()
            if pid == 0:
                code = 3
                try:
                    try:
                        labels, _ = ix.knn_query(q, 5)
                        ix.add_items(q, [-1])
                        found = ix.knn_query(q, 1)[0][0, 0] == -1
                        code = 0 if found and (busy == "add" or np.array_equal(labels, want)) else 2
                    except RuntimeError:
                        code = 1
                finally:
                    os._exit(code)
            outcomes.append(wait_with_deadline(pid, 10))
    finally:
        stop.set()
        t.join()
    assert set(outcomes) <= ({0} if busy == "search" else {0, 1}), outcomes
