"""vorn_mcp_native.hd: projection, sparse, FHRR and binary spatter codes."""
import hashlib
import math
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import vorn_mcp_native

hd = vorn_mcp_native.hd

HOST = os.path.join(os.path.dirname(__file__), "host")
MATRIX_DIGEST = "50ec70ff1e4ade251f3a452b8add41a36d497034c856b3ea26a2cfc4399dede9"
MATRIX_BYTES = 384 * 10000 * 4


# --- the projection matrix, rebuilt from its recipe ---------------------------

def _splitmix64(seed, count):
    mask = np.uint64(0xFFFFFFFFFFFFFFFF)
    with np.errstate(over="ignore"):
        k = np.arange(1, count + 1, dtype=np.uint64)
        z = (np.uint64(seed) + k * np.uint64(0x9E3779B97F4A7C15)) & mask
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))


@pytest.fixture(scope="session")
def matrix_bytes():
    """SplitMix64 + Marsaglia's polar method, the recipe of the built-in matrix.

    Every pair of draws is one polar attempt whether accepted or not, so the
    attempts can be made all at once and filtered in order.
    """
    need = 384 * 10000
    draws = _splitmix64(0x48444350524F4A31, 2 * need * 2)  # acceptance is ~79%
    u = (draws >> np.uint64(11)).astype(np.float64) * 2.0 ** -53
    u1, u2 = 2.0 * u[0::2] - 1.0, 2.0 * u[1::2] - 1.0
    s = u1 * u1 + u2 * u2
    ok = (s < 1.0) & (s != 0.0)
    u1, u2, s = u1[ok], u2[ok], s[ok]

    def build(log_s):
        f = np.sqrt(-2.0 * log_s / s)
        values = np.empty(2 * len(s), dtype=np.float64)
        values[0::2], values[1::2] = u1 * f, u2 * f
        return values[:need].astype("<f4").tobytes()

    data = build(np.log(s))
    if hashlib.sha256(data).hexdigest() != MATRIX_DIGEST:
        # NumPy's own log may differ in the last bit; the C library's is the recipe's.
        data = build(np.array([math.log(x) for x in s.tolist()]))
    assert hashlib.sha256(data).hexdigest() == MATRIX_DIGEST
    return data


@pytest.fixture(scope="session")
def matrix(matrix_bytes):
    return np.frombuffer(matrix_bytes, dtype="<f4").reshape(384, 10000)


def reference_project(E, W):
    """The projection's own arithmetic: float32 product, float32 sum, rows in order."""
    acc = np.zeros((E.shape[0], W.shape[1]), dtype=np.float32)
    for i in range(W.shape[0]):
        acc += E[:, i:i + 1] * W[i]  # two float32 roundings, never fused
    return [np.packbits(row >= 0).tobytes() for row in acc]


# --- module surface ------------------------------------------------------------

FUNCTIONS = [
    ("project", "(emb)"), ("bsc_bind", "(a, b)"), ("bsc_bundle", "(bound_hvs, d)"),
    ("bsc_permute", "(hv, shift)"), ("bsc_hamming", "(a, b)"), ("bsc_cosine_packed", "(a, b)"),
    ("fhrr_bind", "(a, b)"), ("fhrr_unbind", "(bound, key)"), ("fhrr_bundle", "(hvs)"),
    ("fhrr_permute", "(hv, shift)"), ("fhrr_similarity", "(a, b)"), ("sparse_bind", "(a, b)"),
    ("sparse_unbind", "(bound, key)"), ("sparse_bundle", "(hvs)"),
    ("sparse_permute", "(hv, shift)"), ("sparse_similarity", "(a, b)"),
]


def test_sixteen_functions_in_order_with_text_signatures():
    assert hd.__all__ == [name for name, _ in FUNCTIONS]
    for name, sig in FUNCTIONS:
        fn = getattr(hd, name)
        assert fn.__text_signature__ == sig
        assert fn.__doc__ is None


def test_binding_by_keyword_and_count_errors():
    assert hd.sparse_bind(b=[1], a=[2]) == hd.sparse_bind([2], [1])
    with pytest.raises(TypeError, match=r"sparse_bind\(\) missing 1 required positional argument: 'b'"):
        hd.sparse_bind([1])
    with pytest.raises(TypeError, match=r"takes 2 positional arguments but 3 were given"):
        hd.bsc_bind(b"", b"", b"")
    with pytest.raises(TypeError, match="unexpected keyword argument 'c'"):
        hd.bsc_bind(a=b"", b=b"", c=b"")
    with pytest.raises(TypeError, match="multiple values for argument 'a'"):
        hd.bsc_bind(b"", a=b"")


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


F32 = np.float32
OOR = "out of range integral type conversion attempted"

# (call, exception, exact message or None, message prefix or None)
ARGUMENT_ERRORS = [
    # kinds, checked for every argument before any content
    (lambda: hd.sparse_bind((1, 2), [3]), TypeError,
     "argument 'a': 'tuple' object cannot be converted to 'PyList'", None),
    (lambda: hd.sparse_bind([70000], ()), TypeError,
     "argument 'b': 'tuple' object cannot be converted to 'PyList'", None),
    (lambda: hd.sparse_unbind([1], "x"), TypeError,
     "argument 'key': 'str' object cannot be converted to 'PyList'", None),
    (lambda: hd.sparse_permute([70000], 1.5), TypeError, None, "argument 'shift': "),
    (lambda: hd.sparse_bundle((), ), TypeError,
     "argument 'hvs': 'tuple' object cannot be converted to 'PyList'", None),
    (lambda: hd.fhrr_bind(bytearray(b"a"), b"a"), TypeError,
     "argument 'a': 'bytearray' object cannot be converted to 'PyBytes'", None),
    (lambda: hd.fhrr_unbind(b"a", memoryview(b"a")), TypeError,
     "argument 'key': 'memoryview' object cannot be converted to 'PyBytes'", None),
    (lambda: hd.bsc_permute(b"a", "1"), TypeError, None, "argument 'shift': "),
    (lambda: hd.fhrr_permute([1], 1), TypeError,
     "argument 'hv': 'list' object cannot be converted to 'PyBytes'", None),
    (lambda: hd.bsc_bundle([], "8"), TypeError, None, "argument 'd': "),
    (lambda: hd.bsc_bundle((), 8), TypeError,
     "argument 'bound_hvs': 'tuple' object cannot be converted to 'PyList'", None),
    (lambda: hd.fhrr_bundle(b""), TypeError,
     "argument 'hvs': 'bytes' object cannot be converted to 'PyList'", None),
    (lambda: hd.project(np.zeros(384)), TypeError, None, "argument 'emb': "),
    (lambda: hd.project(np.zeros((1, 384), F32)), TypeError, None, "argument 'emb': "),
    (lambda: hd.project([0.0] * 384), TypeError, None, "argument 'emb': "),
    (lambda: hd.project(np.zeros(384, ">f4")), TypeError, None, "argument 'emb': "),
    # integers out of range: the interpreter's OverflowError, never prefixed
    (lambda: hd.bsc_bundle([], -8), OverflowError, None, None),
    (lambda: hd.bsc_bundle([], 2 ** 64), OverflowError, None, None),
    (lambda: hd.sparse_permute([1], 2 ** 63), OverflowError, None, None),
    (lambda: hd.fhrr_permute(b"", -2 ** 63 - 1), OverflowError, None, None),
    # items, after every kind passed; no prefix
    (lambda: hd.sparse_bind([-1], []), OverflowError, OOR, None),
    (lambda: hd.sparse_bind([65536], []), OverflowError, OOR, None),
    (lambda: hd.sparse_bind([1], [2 ** 70]), OverflowError, None, None),
    (lambda: hd.sparse_similarity([1.0], []), TypeError,
     "'float' object cannot be interpreted as an integer", None),
    (lambda: hd.sparse_bundle([[1], (2,)]), TypeError,
     "'tuple' object cannot be converted to 'PyList'", None),
    (lambda: hd.sparse_bundle([[1], [70000]]), OverflowError, OOR, None),
    (lambda: hd.fhrr_bundle([b"", "ab"]), TypeError, None, None),
    (lambda: hd.fhrr_bundle([b"", 5]), TypeError,
     "'int' object cannot be converted to 'Sequence'", None),
    (lambda: hd.bsc_bundle([{1, 2}], 16), TypeError,
     "'set' object cannot be converted to 'Sequence'", None),
    (lambda: hd.bsc_bundle([[256]], 8), OverflowError, OOR, None),
    (lambda: hd.fhrr_bundle([[-1]]), OverflowError, OOR, None),
    (lambda: hd.project(np.zeros(768, F32)[::2]), TypeError, "The given array is not contiguous", None),
    # the operations' own errors
    (lambda: hd.project(np.zeros(383, F32)), ValueError, "length mismatch: expected 384, got 383", None),
    (lambda: hd.project(np.full(383, np.nan, F32)), ValueError,
     "length mismatch: expected 384, got 383", None),
    (lambda: hd.project(np.zeros(0, F32)), ValueError, "length mismatch: expected 384, got 0", None),
    (lambda: hd.fhrr_bind(b"\x01", b"\x01\x02"), ValueError, "operands differ in length: 1 vs 2", None),
    (lambda: hd.fhrr_unbind(b"abc", b"abcd"), ValueError, "operands differ in length: 3 vs 4", None),
    (lambda: hd.bsc_bind(b"\x01", b"\x01\x02"), ValueError, "operands differ in length: 1 vs 2", None),
    (lambda: hd.bsc_bundle([b"\x01"], 10), ValueError, "length mismatch: expected 16, got 10", None),
    (lambda: hd.bsc_bundle([bytes(2)], 8), ValueError, "length mismatch: expected 1, got 2", None),
    (lambda: hd.fhrr_bundle([bytes(10000), bytes(9999)]), ValueError,
     "length mismatch: expected 10000, got 9999", None),
    (lambda: hd.fhrr_bundle([bytes(5), bytes(9999)]), ValueError,
     "length mismatch: expected 10000, got 5", None),
]


@pytest.mark.parametrize("call,exc,message,prefix", ARGUMENT_ERRORS)
def test_argument_and_operation_errors(call, exc, message, prefix):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    text = str(info.value)
    assert len(info.value.args) == 1
    if message is not None:
        assert text == message
    if prefix is not None:
        assert text.startswith(prefix)
    elif exc is OverflowError:
        assert not text.startswith("argument")


def test_integers_through_the_index_protocol():
    assert hd.sparse_permute([Index(3), np.int64(5), True], np.int32(1)) == [2, 4, 6]
    assert hd.bsc_bundle([[np.uint8(7)], (Index(1),)], Index(8)) == bytes([7])
    assert hd.sparse_bind([65535], [])[-1] == 65535


def test_item_conversion_survives_a_list_changed_underneath():
    victim = [1, 2, 3]

    class Clearing:
        def __index__(self):
            victim.clear()
            return 4

    victim.insert(0, Clearing())
    assert hd.sparse_permute(victim, 0) == [4]
    codes = [b"\x01"]

    class Shrinking:
        def __init__(self):
            self.items = [1]

        def __len__(self):
            return 1

        def __getitem__(self, i):
            codes.clear()
            return self.items[i]

    codes.insert(0, Shrinking())
    assert hd.bsc_bundle(codes, 8) == b"\x01"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", "")
                    and "allocator_may_return_null=1" not in os.environ.get("ASAN_OPTIONS", ""),
                    reason="AddressSanitizer aborts on a failed allocation unless told to return null")
def test_impossible_sizes_raise_memory_error():
    with pytest.raises(MemoryError):
        hd.bsc_bundle([], 2 ** 64 - 8)
    with pytest.raises(MemoryError):
        hd.bsc_bundle([], 2 ** 63)


# --- sparse ---------------------------------------------------------------------

EMPTY_BIND = [149, 348, 424, 450, 497, 518, 539, 553, 560, 623, 653, 665, 957, 1349, 1364,
              1493, 1559, 1669, 1984, 2006]


def splitmix_fill(current, first, second):
    """The filling rule written out independently of the module."""
    text = "[" + ", ".join(map(str, sorted(first))) + "]|[" + ", ".join(map(str, sorted(second))) + "]"
    state = int.from_bytes(hashlib.sha256(("sparse-pad:" + text).encode()).digest()[:8], "big")
    out = set(current)
    m = (1 << 64) - 1
    while len(out) < 20:
        state = (state + 0x9E3779B97F4A7C15) & m
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & m
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & m
        out.add((z ^ (z >> 31)) & 0x7FF)
    return sorted(out)


def test_sparse_bind_fills_from_the_operand_text():
    assert hd.sparse_bind([], []) == EMPTY_BIND
    assert splitmix_fill([], [], []) == EMPTY_BIND
    for a, b in [([3, 3, 5], [7]), ([5, 3], [7]), ([3], []), ([3, 3], []), ([7], [3, 5]),
                 ([2047, 4000, 9], [9, 1])]:
        assert hd.sparse_bind(a, b) == splitmix_fill(set(a) | set(b), a, b)
    assert hd.sparse_bind([3, 5], [7]) == hd.sparse_bind([5, 3], [7])
    assert hd.sparse_bind([3, 3], []) != hd.sparse_bind([3], [])
    assert 4000 in hd.sparse_bind([4000], [])  # members outside the space pass through


def test_sparse_bind_and_unbind_at_twenty_or_more():
    twenty = list(range(100, 120))
    assert hd.sparse_bind(twenty[::-1], []) == twenty
    assert hd.sparse_bind(list(range(30, 0, -1)), [0]) == list(range(20))
    assert hd.sparse_unbind(list(range(40)), [0, 1, 39]) == list(range(2, 22))


def test_sparse_unbind():
    bound = [10, 20, 30]
    assert hd.sparse_unbind(bound, [30, 10, 20]) == splitmix_fill([], bound, [30, 10, 20])
    assert hd.sparse_unbind(bound, [20]) == splitmix_fill([10, 30], bound, [20])
    assert len(hd.sparse_unbind([], [])) == 20


def test_sparse_bundle_permute_similarity():
    assert hd.sparse_bundle([]) == []
    assert hd.sparse_bundle([[], []]) == []
    assert hd.sparse_bundle([[5, 5], [6]]) == [5, 6]
    assert hd.sparse_bundle([[i] for i in range(21)]) == list(range(20))
    assert hd.sparse_bundle([[i] for i in range(21)] + [[20]]) == list(range(19)) + [20]
    # counts first (9 three times, 5000 twice), then the smaller indices
    assert hd.sparse_bundle([[9, 9], [5000], [5000]] + [[i] for i in range(30)]) == list(range(19)) + [5000]

    assert hd.sparse_permute([2047, 0, 3000], 1) == [0, 1, 953]
    assert hd.sparse_permute([2047, 0, 3000], -1) == hd.sparse_permute([2047, 0, 3000], 2047)
    assert hd.sparse_permute([5, 9], 2048) == [5, 9]
    assert hd.sparse_permute([5], -2 ** 63) == [5]
    assert hd.sparse_permute([], 5) == []
    assert hd.sparse_permute([4, 4], 0) == [4, 4]

    assert hd.sparse_similarity([], []) == 0.0
    assert hd.sparse_similarity([], [1]) == 0.0
    assert hd.sparse_similarity([1, 1, 2], [2, 3]) == 1 / 3
    assert hd.sparse_similarity([60000], [60000]) == 1.0


# --- FHRR -----------------------------------------------------------------------

TAU = 6.283185307179586


def fhrr_bundle_reference(vectors):
    """The circular mean in double precision with the C library's math, truncated."""
    out = bytearray(len(vectors[0]))
    for p in range(len(out)):
        x = y = 0.0
        for v in vectors:
            t = (v[p] * 0.00390625) * TAU
            x += math.cos(t)
            y += math.sin(t)
        phi = math.fmod(math.atan2(y, x), TAU)
        if phi < 0:
            phi += TAU
        out[p] = int(phi / TAU * 256) & 0xFF
    return bytes(out)


def test_fhrr_bind_unbind_permute():
    assert hd.fhrr_bind(b"", b"") == b""
    assert hd.fhrr_bind(bytes([250]), bytes([10])) == bytes([4])
    assert hd.fhrr_unbind(bytes([5]), bytes([7])) == bytes([254])
    a, b = os.urandom(300), os.urandom(300)
    assert hd.fhrr_unbind(hd.fhrr_bind(a, b), b) == a
    assert hd.fhrr_permute(bytes([1, 2, 3]), 1) == bytes([3, 1, 2])
    assert hd.fhrr_permute(bytes([1, 2, 3]), -1) == bytes([2, 3, 1])
    assert hd.fhrr_permute(bytes([1, 2, 3]), 3) == bytes([1, 2, 3])
    assert hd.fhrr_permute(bytes([1, 2, 3]), 0) == bytes([1, 2, 3])
    assert hd.fhrr_permute(bytes([1, 2, 3]), -2 ** 63) == hd.fhrr_permute(bytes([1, 2, 3]), (-2 ** 63) % 3)
    assert hd.fhrr_permute(b"", 7) == b""


def test_fhrr_bundle():
    assert hd.fhrr_bundle([]) == bytes(10000)
    v = os.urandom(10000)
    assert hd.fhrr_bundle([v]) == v
    assert hd.fhrr_bundle([bytearray(v)]) == v
    zeros = bytes(10000)
    assert hd.fhrr_bundle([zeros, bytes([64]) * 10000])[:3] == bytes([32]) * 3
    assert hd.fhrr_bundle([zeros, bytes([128]) * 10000])[:3] == bytes([64]) * 3
    # mixed item kinds, and the truncated mean checked position by position
    items = [os.urandom(10000), bytearray(os.urandom(10000)), list(os.urandom(10000))]
    got = hd.fhrr_bundle(items)
    want = fhrr_bundle_reference([bytes(x) for x in items])
    assert got == want
    two = hd.fhrr_bundle([v, v])
    assert all(0 <= (a - b) % 256 <= 1 for a, b in zip(v, two))  # truncation may drop one


def test_fhrr_similarity():
    a = os.urandom(1000)
    assert hd.fhrr_similarity(a, a) == 1.0
    assert hd.fhrr_similarity(b"", b"") == 0.0
    assert hd.fhrr_similarity(b"\x01", b"\x01\x02") == 0.0
    assert hd.fhrr_similarity(bytes([0]), bytes([128])) == -1.0
    b = os.urandom(1000)
    want = 0.0
    for x, y in zip(a, b):
        want += math.cos((x * 0.00390625) * TAU - (y * 0.00390625) * TAU)
    assert hd.fhrr_similarity(a, b) == want / 1000


# --- binary spatter codes -------------------------------------------------------

def test_bsc_bind_hamming_cosine():
    assert hd.bsc_bind(bytes([0x0F]), bytes([0xFF])) == bytes([0xF0])
    assert hd.bsc_bind(b"", b"") == b""
    assert hd.bsc_hamming(bytes([0x00]), bytes([0xFF])) == 1.0
    assert hd.bsc_hamming(bytes([0x0F]), bytes([0x00])) == 0.5
    assert hd.bsc_hamming(b"", b"") == 0.0
    assert hd.bsc_hamming(b"\x00", b"\x00\x00") == 1.0
    assert hd.bsc_cosine_packed(b"\x5a" * 17, b"\x5a" * 17) == 1.0
    assert hd.bsc_cosine_packed(bytes([0x00]), bytes([0xFF])) == -1.0
    assert hd.bsc_cosine_packed(b"", b"") == 0.0
    assert hd.bsc_cosine_packed(b"\x00", b"\x00\x00") == 0.0
    a, b = os.urandom(1250), os.urandom(1250)
    h = sum(bin(x ^ y).count("1") for x, y in zip(a, b))
    assert hd.bsc_hamming(a, b) == h / (1250 * 8.0)
    assert hd.bsc_cosine_packed(a, b) == (10000.0 - 2 * h) / 10000.0


def bitwise_majority(codes, nbytes):
    if not codes:
        return bytes(nbytes)
    bits = np.unpackbits(np.frombuffer(b"".join(codes), np.uint8).reshape(len(codes), nbytes), axis=1)
    return np.packbits(2 * bits.sum(axis=0, dtype=np.int64) >= len(codes)).tobytes()


@pytest.mark.parametrize("nbytes", [1, 7, 8, 9, 15, 16, 17, 72, 1250])
def test_bsc_bundle_word_and_tail_follow_one_rule(nbytes):
    rng = np.random.default_rng(nbytes)
    for n in [1, 2, 3, 4, 5, 8, 9, 31, 32, 33, 100]:
        # varying densities make ties and near-ties common
        codes = [np.packbits(rng.random(nbytes * 8) < (k % 5 + 1) / 6).tobytes() for k in range(n)]
        assert hd.bsc_bundle(codes, nbytes * 8) == bitwise_majority(codes, nbytes), n


def test_bsc_bundle_rules():
    assert hd.bsc_bundle([], 16) == bytes(2)
    assert hd.bsc_bundle([], 0) == b""
    a, b, c, d = (os.urandom(9) for _ in range(4))
    assert hd.bsc_bundle([a], 72) == a
    assert hd.bsc_bundle([a, b], 72) == bytes(x | y for x, y in zip(a, b))
    assert hd.bsc_bundle([a, b, c], 72) == bytes((x & y) | (x & z) | (y & z) for x, y, z in zip(a, b, c))
    assert hd.bsc_bundle([a, b, c, d], 72) == bitwise_majority([a, b, c, d], 9)
    assert hd.bsc_bundle([list(a), bytearray(b), tuple(c)], 72) == bitwise_majority([a, b, c], 9)


def test_bsc_permute():
    assert hd.bsc_permute(bytes([0x80, 0x00]), 1) == bytes([0x40, 0x00])
    assert hd.bsc_permute(bytes([0x00, 0x01]), 1) == bytes([0x80, 0x00])
    assert hd.bsc_permute(bytes([0x80, 0x00]), -1) == bytes([0x00, 0x01])
    assert hd.bsc_permute(bytes([0x12, 0x34]), 16) == bytes([0x12, 0x34])
    assert hd.bsc_permute(b"", 3) == b""
    code = os.urandom(13)
    bits = np.unpackbits(np.frombuffer(code, np.uint8))
    for s in [0, 1, 5, 8, 11, 103, -1, -9, 2 ** 63 - 1, -2 ** 63]:
        assert hd.bsc_permute(code, s) == np.packbits(np.roll(bits, s % 104)).tobytes(), s


# --- projection -----------------------------------------------------------------

def test_project_matches_the_reference_arithmetic(matrix):
    rng = np.random.default_rng(42)
    E = rng.standard_normal((256, 384)).astype(np.float32)
    E /= np.linalg.norm(E, axis=1, keepdims=True)
    E[0] *= np.float32(1e-30)  # tiny products round to subnormals or zero
    E[1, ::2] = 0.0
    want = reference_project(E, matrix)
    for k, e in enumerate(E):
        assert hd.project(e) == want[k], k


def test_project_zero_negation_and_extremes(matrix):
    assert hd.project(np.zeros(384, np.float32)) == b"\xff" * 1250
    assert hd.project(np.full(384, -0.0, np.float32)) == b"\xff" * 1250
    e = np.zeros(384, np.float32)
    e[:3] = [0.5, -0.25, 1.0]
    pos = np.frombuffer(hd.project(e), np.uint8)
    neg = np.frombuffer(hd.project(-e), np.uint8)
    acc = np.zeros(10000, np.float32)
    for i in range(384):
        acc += matrix[i] * e[i]
    zero_bits = np.packbits(acc == 0)
    assert np.array_equal(pos ^ neg, np.packbits(acc != 0))
    assert np.array_equal(pos & neg, zero_bits)
    big = np.full(384, np.finfo(np.float32).max, np.float32)
    assert len(hd.project(big)) == 1250
    for bad in [np.inf, -np.inf, np.nan]:
        f = np.full(384, 0.1, np.float32)
        f[383] = bad
        with pytest.raises(ValueError, match="^input contains a non-finite value$"):
            hd.project(f)


def test_project_reads_subclasses_views_and_unaligned_arrays():
    e = np.random.default_rng(1).standard_normal(384).astype(np.float32)
    want = hd.project(e)

    class Sub(np.ndarray):
        pass

    assert hd.project(e.view(Sub)) == want
    assert hd.project(np.concatenate([e, e])[384:]) == want
    raw = bytearray(384 * 4 + 1)
    unaligned = np.frombuffer(raw, np.float32, count=384, offset=1)
    unaligned[:] = e
    assert hd.project(unaligned) == want
    ro = e.copy()
    ro.flags.writeable = False
    assert hd.project(ro) == want


@pytest.mark.timeout(300)  # a deadlock fails the test
def test_project_and_bundles_from_many_threads():
    rng = np.random.default_rng(3)
    E = rng.standard_normal((64, 384)).astype(np.float32)
    want = [hd.project(e) for e in E]
    codes = [os.urandom(1250) for _ in range(7)]
    want_bundle = hd.bsc_bundle(codes, 10000)
    errors = []

    def work(offset):
        try:
            for k in range(len(E)):
                j = (k + offset) % len(E)
                assert hd.project(E[j]) == want[j]
                assert hd.bsc_bundle(codes, 10000) == want_bundle
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(t * 8,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# --- the matrix cell and the override file (each case in a fresh process) ----------

def run_fresh(code, env_update, cwd=None, timeout=60):
    env = dict(os.environ)
    env.pop("VORN_MCP_HDC_FIXTURES", None)
    env.update(env_update)
    paths = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join([HOST] + paths)
    prelude = textwrap.dedent(f"""
        import importlib.util, sys
        import numpy as np
        spec = importlib.util.spec_from_file_location("vorn_mcp_native", {vorn_mcp_native.__file__!r})
        mod = importlib.util.module_from_spec(spec)
        sys.modules["vorn_mcp_native"] = mod
        spec.loader.exec_module(mod)
        hd = mod.hd
        E = np.random.default_rng(5).standard_normal((4, 384)).astype(np.float32)
        def outcome(call):
            try:
                return ("ok", call())
            except BaseException as exc:
                return (type(exc).__name__, isinstance(exc, Exception), str(exc))
    """)
    r = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True,
                       text=True, env=env, cwd=cwd or "/", timeout=timeout)
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.fixture(scope="module")
def builtin_codes():
    E = np.random.default_rng(5).standard_normal((4, 384)).astype(np.float32)
    return [hd.project(e).hex() for e in E]


def test_fixture_absent_or_not_a_file_is_silent(tmp_path, builtin_codes):
    out = run_fresh("print([hd.project(e).hex() for e in E])", {"VORN_MCP_HDC_FIXTURES": str(tmp_path)})
    assert out.strip() == str(builtin_codes)
    os.mkfifo(tmp_path / "projection.bin")  # must neither block nor be taken as a matrix
    out = run_fresh("print([hd.project(e).hex() for e in E])", {"VORN_MCP_HDC_FIXTURES": str(tmp_path)},
                    timeout=30)
    assert out.strip() == str(builtin_codes)


def test_fixture_identical_copy_is_accepted(tmp_path, matrix_bytes, builtin_codes):
    (tmp_path / "projection.bin").write_bytes(matrix_bytes)
    out = run_fresh("print([hd.project(e).hex() for e in E])",
                    {"VORN_MCP_HDC_FIXTURES": str(tmp_path) + "/"})
    assert out.strip() == str(builtin_codes)


def test_fixture_wrong_file_fails_every_call_until_removed(tmp_path):
    bad = tmp_path / "projection.bin"
    bad.write_bytes(bytes(100))
    out = run_fresh(f"""
        import os
        print(outcome(lambda: hd.project(E[0][:383])))   # refused before the matrix
        print(outcome(lambda: hd.project(E[0])))
        print(outcome(lambda: hd.project(E[1])))
        os.remove({str(bad)!r})
        print(outcome(lambda: hd.project(E[0]))[0])
    """, {"VORN_MCP_HDC_FIXTURES": str(tmp_path)})
    lines = out.strip().splitlines()
    assert lines[0] == str(("ValueError", True, "length mismatch: expected 384, got 383"))
    for line in lines[1:3]:
        name, is_exception, text = eval(line)
        assert name == "PanicException" and not is_exception
        assert "projection matrix length is not 15360000 bytes" in text and "100" in text
    assert lines[3] == "ok"


def test_fixture_same_size_other_content_drifts(tmp_path, matrix_bytes):
    changed = bytearray(matrix_bytes)
    changed[-1] ^= 0x01
    (tmp_path / "projection.bin").write_bytes(bytes(changed))
    out = run_fresh("print(outcome(lambda: hd.project(E[0])))", {"VORN_MCP_HDC_FIXTURES": str(tmp_path)})
    name, is_exception, text = eval(out.strip())
    assert name == "PanicException" and not is_exception
    assert "projection matrix hash drifted from the locked value" in text


def test_fixture_empty_variable_means_current_directory(tmp_path):
    (tmp_path / "projection.bin").write_bytes(bytes(100))
    out = run_fresh("print(outcome(lambda: hd.project(E[0]))[0])", {"VORN_MCP_HDC_FIXTURES": ""},
                    cwd=str(tmp_path))
    assert out.strip() == "PanicException"


@pytest.mark.timeout(300)  # a deadlock fails the test
def test_concurrent_first_calls_share_one_matrix(builtin_codes):
    out = run_fresh("""
        import threading
        barrier = threading.Barrier(8)
        results = [None] * 8
        def first(k):
            barrier.wait()
            results[k] = hd.project(E[k % 4]).hex()
        threads = [threading.Thread(target=first, args=(k,)) for k in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(results)
    """, {})
    assert eval(out.strip()) == [builtin_codes[k % 4] for k in range(8)]
