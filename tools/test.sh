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
# does: in this build every one of them has what it needs, but for the
# variants of a SIMD kernel's test for an instruction set this CPU lacks
# (named after it: .../avx512), which can only say so.
ctest_log="$(mktemp)"
ctest --test-dir "${VMN_BUILD_DIR:-build/dev}" --output-on-failure -j "$(nproc)" | tee "$ctest_log"
unexpected=0
while read -r name; do
  isa="${name##*/}"
  case "$isa" in
    avx2 | avx512)
      flag="$isa"
      [ "$isa" = avx512 ] && flag=avx512f
      if ! grep -qw "$flag" /proc/cpuinfo; then
        echo "not run here, this CPU has no ${isa}: $name" >&2
        continue
      fi
      ;;
  esac
  echo "skipped: $name" >&2
  unexpected=1
done < <(sed -n '/The following tests did not run/,$p' "$ctest_log" | sed -nE 's/^[[:space:]]+[0-9]+ - (.*) \(Skipped\)$/\1/p')
rm -f "$ctest_log"
if [ "$unexpected" != 0 ]; then
  echo "C++ tests were skipped (listed above); CI allows none" >&2
  exit 1
fi
python3 -m pytest -q tests
if [ "${VMN_SKIP_SANITIZERS:-0}" != 1 ]; then
  tools/sanitize.sh asan tsan-core
fi
