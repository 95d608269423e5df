#!/usr/bin/env bash
# Builds the extension with the C++ tests and installs it editable, so that
# `import vorn_mcp_native` uses this checkout. The build tree is build/dev.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q --disable-pip-version-check --no-build-isolation \
  -Cbuild-dir="${VMN_BUILD_DIR:-build/dev}" -Ccmake.define.VMN_BUILD_TESTS=ON -Ccmake.define.VMN_TEST_HOOKS=ON \
  -Ceditable.rebuild=false -e . "$@"
