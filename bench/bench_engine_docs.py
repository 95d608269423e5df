"""bench_engine_host.py's phases over documents: the same table, indexes,
statements, durability and cache on both sides, with bodies of 2-8 KiB: a
leaf holds one to three records, and the longest (about 1 in 80, those past
8,157 bytes) spill to overflow pages, so about one leaf in 40 holds a
spilled record. 50,000 rows and 2,000 point reads and writes of each kind by
default; every other option is the host bench's.

  python3 bench/bench_engine_docs.py [--rows N] [--ops N] [--rounds R] [--only delete,group,...]
"""
import random

import bench_engine_host as host

# One text the bodies are cut from, at a row's own offset, so no two bodies
# are alike and building 50,000 of them costs no per-character work.
_TEXT = "".join(random.Random(3).choice("abcdefghijklmnopqrstuvwxyz      ,.") for _ in range(1 << 15))


def make_row(rnd, i):
    size = rnd.randrange(2048, 8192)
    at = rnd.randrange(len(_TEXT) - size)
    return (f"doc-{i:09d}", i, f"kind{rnd.randrange(20)}", rnd.randrange(1 << 40), rnd.random(),
            _TEXT[at:at + size])


if __name__ == "__main__":
    host.main(make_row=make_row, rows=50_000, ops=2_000, what="documents of 2-8 KB")
