#!/usr/bin/env bash
# Long crash and concurrency runs of the record store, beyond what the test
# suite does by default: thousands of SIGKILLs in each commit mode, then the
# reader racing a writer that commits and checkpoints, repeated, then power
# cuts at every write and sync of the power-loss workload under many seeds,
# then cuts at sampled calls of a longer power-loss workload.
#
#   tools/stress-store.sh [kills per mode, default 3000] [reader races, default 50] [power-loss seeds, default 40]
#                         [long power-loss seeds, default 20] [its batches, default 40] [its cuts per seed, default 150]
#
# A kill or race count of 0 skips that stage. A failing power-loss case prints
# the one-line command that re-runs it.
# Uses the C++ tests of an existing build (VMN_BUILD_DIR, default build/dev;
# built with VMN_BUILD_TESTS=ON and VMN_TEST_HOOKS=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
tests="${VMN_BUILD_DIR:-build/dev}/dorrabrain/dorrabrain_tests"
[ -x "$tests" ] || { echo "no test binary at $tests: build with VMN_BUILD_TESTS=ON first" >&2; exit 2; }
[ "${1:-3000}" = 0 ] || DORRA_KILL_RUNS="${1:-3000}" "$tests" --gtest_filter='Modes/KillTest.*'
[ "${2:-50}" = 0 ] || "$tests" --gtest_filter='ReadOnlyProcessTest.*:Modes/StoreThreads.*' --gtest_repeat="${2:-50}" --gtest_brief=1
DORRA_POWERLOSS_SEEDS="${3:-40}" "$tests" --gtest_filter='Modes/PowerLossTest.EveryCut*'
DORRA_POWERLOSS_SEEDS="${4:-20}" DORRA_POWERLOSS_LONG="${5:-40}" DORRA_POWERLOSS_SAMPLES="${6:-150}" \
  "$tests" --gtest_filter='Modes/PowerLossTest.EveryCut*'
