#!/usr/bin/env bash
# Long crash and concurrency runs of the record store, beyond what the test
# suite does by default: thousands of SIGKILLs in each commit mode, then the
# reader racing a writer that commits and checkpoints, repeated, then power
# cuts at every write and sync of the power-loss workload under many seeds.
#
#   tools/stress-store.sh [kills per mode, default 3000] [reader races, default 50] [power-loss seeds, default 40]
#
# Uses the C++ tests of an existing build (VMN_BUILD_DIR, default build/dev;
# built with VMN_BUILD_TESTS=ON and VMN_TEST_HOOKS=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
tests="${VMN_BUILD_DIR:-build/dev}/dorrabrain/dorrabrain_tests"
[ -x "$tests" ] || { echo "no test binary at $tests: build with VMN_BUILD_TESTS=ON first" >&2; exit 2; }
DORRA_KILL_RUNS="${1:-3000}" "$tests" --gtest_filter='Modes/KillTest.*'
"$tests" --gtest_filter='ReadOnlyProcessTest.*:StoreThreads.*' --gtest_repeat="${2:-50}" --gtest_brief=1
DORRA_POWERLOSS_SEEDS="${3:-40}" "$tests" --gtest_filter='Modes/PowerLossTest.EveryCut*'
