"""Hyperdimensional codes against NumPy doing the same work, in one process.

    python3 bench/bench_hd.py [--embeddings 10000]

Each line prints both timings and how many times faster or slower the
native call is. (VMN_MODULE_DIR=build/<dir>/extension runs a build tree's
module.) The NumPy side of `project` is given the very
same matrix, rebuilt here from its recipe and checked against the digest.
"""
import argparse
import hashlib
import math
import os
import sys
import threading

import numpy as np

import harness  # noqa: E402
from harness import best_of  # noqa: E402
import vorn_mcp_native  # noqa: E402

hd = vorn_mcp_native.hd
DIGEST = "50ec70ff1e4ade251f3a452b8add41a36d497034c856b3ea26a2cfc4399dede9"


def projection_matrix():
    need = 384 * 10000
    with np.errstate(over="ignore"):
        k = np.arange(1, 4 * need + 1, dtype=np.uint64)
        z = np.uint64(0x48444350524F4A31) + k * np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    u = (z >> np.uint64(11)).astype(np.float64) * 2.0 ** -53
    u1, u2 = 2.0 * u[0::2] - 1.0, 2.0 * u[1::2] - 1.0
    s = u1 * u1 + u2 * u2
    ok = (s < 1.0) & (s != 0.0)
    u1, u2, s = u1[ok], u2[ok], s[ok]
    for log in (np.log, lambda x: np.array([math.log(v) for v in x.tolist()])):
        f = np.sqrt(-2.0 * log(s) / s)
        values = np.empty(2 * len(s))
        values[0::2], values[1::2] = u1 * f, u2 * f
        data = values[:need].astype("<f4").tobytes()
        if hashlib.sha256(data).hexdigest() == DIGEST:
            return np.frombuffer(data, "<f4").reshape(384, 10000)
    raise SystemExit("could not rebuild the projection matrix")


def report(name, count, native, numpy_time):
    print(f"{name:44s} native {native / count * 1e6:10.1f} us  numpy {numpy_time / count * 1e6:10.1f} us"
          f"  native {harness.compare(native, numpy_time):>13}")


def bench_project(W, n):
    rng = np.random.default_rng(0)
    E = rng.standard_normal((n, 384)).astype(np.float32)
    E /= np.linalg.norm(E, axis=1, keepdims=True)
    hd.project(E[0])  # loads and verifies the matrix

    native = best_of(lambda: [hd.project(e) for e in E], repeat=2)
    batch = best_of(lambda: np.packbits(E @ W >= 0, axis=1), repeat=2)
    report(f"project, {n} embeddings, vs batch E @ W", n, native, batch)

    m = min(n, 200)
    single = best_of(lambda: [np.packbits(e @ W >= 0) for e in E[:m]], repeat=2)
    native_m = best_of(lambda: [hd.project(e) for e in E[:m]], repeat=2)
    report(f"project, {m} embeddings, vs one e @ W each", m, native_m, single)

    threads = 4
    parts = np.array_split(E, threads)

    def run_threads():
        ts = [threading.Thread(target=lambda p=p: [hd.project(e) for e in p]) for p in parts]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    native_t = best_of(run_threads, repeat=2)
    report(f"project, {threads} Python threads, vs batch E @ W", n, native_t, batch)


def numpy_bsc_bundle(codes):
    bits = np.unpackbits(np.frombuffer(b"".join(codes), np.uint8).reshape(len(codes), -1), axis=1)
    return np.packbits(2 * bits.sum(axis=0, dtype=np.int32) >= len(codes)).tobytes()


def numpy_fhrr_bundle(vectors):
    theta = np.frombuffer(b"".join(vectors), np.uint8).reshape(len(vectors), -1) * 0.00390625 * 6.283185307179586
    phi = np.fmod(np.arctan2(np.sin(theta).sum(axis=0), np.cos(theta).sum(axis=0)), 6.283185307179586)
    phi[phi < 0] += 6.283185307179586
    return (np.trunc(phi / 6.283185307179586 * 256).astype(np.int32) & 0xFF).astype(np.uint8).tobytes()


def bench_bundles():
    for n in (3, 64, 1000):
        codes = [os.urandom(1250) for _ in range(n)]
        assert hd.bsc_bundle(codes, 10000) == numpy_bsc_bundle(codes)
        reps = max(1, 2000 // n)
        native = best_of(lambda: [hd.bsc_bundle(codes, 10000) for _ in range(reps)])
        peer = best_of(lambda: [numpy_bsc_bundle(codes) for _ in range(reps)])
        report(f"bsc_bundle of {n} x 10000 bits", reps, native, peer)
    for n in (2, 16):
        vectors = [os.urandom(10000) for _ in range(n)]
        reps = max(1, 64 // n)
        native = best_of(lambda: [hd.fhrr_bundle(vectors) for _ in range(reps)])
        peer = best_of(lambda: [numpy_fhrr_bundle(vectors) for _ in range(reps)])
        report(f"fhrr_bundle of {n} x 10000 phases", reps, native, peer)
    a, b = os.urandom(1250), os.urandom(1250)
    ua, ub = np.frombuffer(a, np.uint8), np.frombuffer(b, np.uint8)
    native = best_of(lambda: [hd.bsc_hamming(a, b) for _ in range(10000)])
    peer = best_of(lambda: [np.unpackbits(ua ^ ub).sum() / 10000.0 for _ in range(10000)])
    report("bsc_hamming of 10000 bits", 10000, native, peer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--embeddings", type=int, default=10000)
    args = parser.parse_args()
    harness.print_module()
    W = projection_matrix()
    bench_project(W, args.embeddings)
    bench_bundles()


if __name__ == "__main__":
    main()
