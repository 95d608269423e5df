#!/usr/bin/env bash
# The whole test run: dependencies, build (once, shared by both suites),
# C++ unit tests, Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
tools/dev-install.sh
ctest --test-dir "${VMN_BUILD_DIR:-build/dev}" --output-on-failure -j "$(nproc)"
python3 -m pytest -q tests
