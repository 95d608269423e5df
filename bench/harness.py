"""What every benchmark here shares: which module it loads, and how it words
a comparison.

Import this before vorn_mcp_native. VMN_MODULE_DIR=build/<dir>/extension
picks a build tree's module over the installed or editable one, as the
tests do; every benchmark prints the path of the module it actually loaded,
so a figure can be traced to the build that made it.
"""
import os
import statistics
import sys
import time

# The stand-in host package, when the real one is not installed.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "host"))
if os.environ.get("VMN_MODULE_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["VMN_MODULE_DIR"]))
    # The editable install's import redirector would otherwise win.
    sys.meta_path[:] = [f for f in sys.meta_path if "editable" not in type(f).__module__.lower()
                        and "skbc" not in type(f).__module__.lower()]

import vorn_mcp_native  # noqa: E402


def print_module():
    print(f"vorn_mcp_native from {vorn_mcp_native.__file__}")


def compare(ours, theirs, name=None, lower_is_better=True):
    """'<name> is N.NNx faster' or '... N.NNx slower' (without a name, only
    the ratio and the word): never a ratio below 1 called faster. `ours` and
    `theirs` are times (or, with lower_is_better=False, rates) of the same
    work."""
    if not ours or not theirs:
        return "no ratio"
    r = theirs / ours if lower_is_better else ours / theirs
    words = f"{r:.2f}x faster" if r >= 1 else f"{1 / r:.2f}x slower"
    return f"{name} is {words}" if name else words


def median(values):
    return statistics.median(values)


def best_of(fn, repeat=3):
    """The shortest of `repeat` wall-clock timings of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best
