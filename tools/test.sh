#!/usr/bin/env bash
# The whole test run, as CI runs it: dependencies, the plain build (shared
# by both suites), C++ unit tests, Python tests; then the same suites under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the C++ thread tests of
# the store, the engine and the embedder under ThreadSanitizer
# (tools/sanitize.sh). VMN_SKIP_SANITIZERS=1 stops after the plain suites.
set -euo pipefail
cd "$(dirname "$0")/.."
# A skipped Python test fails the run unless tests/conftest.py lists it as
# one that may skip (see CI_MAY_SKIP there).
export CI=true
tools/deps.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
tools/dev-install.sh
# A C++ test that skips (GTEST_SKIP) fails the run as a skipped Python test
# does: in this build every one of them has what it needs.
ctest_log="$(mktemp)"
ctest --test-dir "${VMN_BUILD_DIR:-build/dev}" --output-on-failure -j "$(nproc)" | tee "$ctest_log"
if grep -q "The following tests did not run" "$ctest_log"; then
  echo "C++ tests were skipped (listed above); CI allows none" >&2
  exit 1
fi
rm -f "$ctest_log"
python3 -m pytest -q tests
if [ "${VMN_SKIP_SANITIZERS:-0}" != 1 ]; then
  tools/sanitize.sh asan tsan-core
fi
