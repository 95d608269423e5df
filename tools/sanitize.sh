#!/usr/bin/env bash
# The test suites under sanitizers. tools/test.sh (CI) runs asan and
# tsan-core; the whole tsan kind does not fit in CI's time on two cores and is
# run by hand.
#
#   tools/sanitize.sh [asan|tsan|tsan-core]...      (default: asan)
#
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer over everything, in
#         build/asan: every C++ test (ctest) and every Python test (pytest
#         tests), the extension loaded from that build tree, the
#         embedder's buffers filled with NaN before each pass
#         (VMN_POISON_WORKSPACE). The MiniLM
#         comparison with torch is left out: it checks numbers against a
#         peer, its native paths are the ones the tiny-model tests already
#         run, and torch itself under the preloaded runtime costs minutes.
#   tsan  ThreadSanitizer in build/tsan, over the thread tests only: the C++
#         tests and the Python tests whose names speak of threads,
#         concurrency, parallel work or races (THREAD_TESTS below). Only the
#         test binaries and the extension are built.
#   tsan-core  ThreadSanitizer in build/tsan over the C++ thread tests of the
#         record store, the SQL engine, the embedder and the thread pool they
#         share (THREAD_TESTS, and the forward pass over pools of every
#         size); only those four test binaries are built.
#
# Nothing lists tests here: a new C++ test is registered with ctest by its
# component's tests/ folder, and pytest collects every tests/test_*.py, so new
# tests run under the sanitizers as soon as they exist. Name a thread test
# after threads and it runs under ThreadSanitizer too.
#
# The Python tests run on the interpreter that tools/deps.sh provisioned,
# with the sanitizer runtime preloaded and VMN_MODULE_DIR naming the build's
# module; tests/conftest.py puts that module first for this process and its
# children, ahead of an editable install.
#
# Environment: VMN_SAN_JOBS (default: nproc) for the build and the runs;
# VMN_ASAN_DIR, VMN_TSAN_DIR to use other build trees.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS="${VMN_SAN_JOBS:-$(nproc)}"
THREAD_TESTS='[Tt]hread|[Cc]oncurren|[Pp]arallel|[Rr]ace'
CORE_TEST_BINARIES=(dorrabrain_tests dorraengine_tests vmn_embed_tests vmn_platform_tests)
CORE_THREAD_TESTS="$THREAD_TESTS|^Forward\.SameBitsWhateverThePoolSize\$"
PY_THREAD_TESTS='thread or concurren or parallel or race'  # -k ignores case

phase() {  # name, command...: runs it and says how long it took
  local TIMEFORMAT="== $1: %R s, CPU %U s user + %S s system"
  shift
  time "$@"
}

# -O1 -g1: half the compile time of -O2 -g, still line numbers in reports.
SAN_FLAGS="-O1 -g1 -DNDEBUG"

configure() {  # dir, extra cmake options...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DVMN_BUILD_TESTS=ON -DVMN_TEST_HOOKS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$SAN_FLAGS" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$SAN_FLAGS" "$@" >/dev/null
}

run_asan() {
  local dir="${VMN_ASAN_DIR:-build/asan}"
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer ($dir)"
  # The embedder's buffers filled with NaN first: a value read before it is
  # written shows in the results.
  configure "$dir" -DVMN_SANITIZE=ON -DVMN_POISON_WORKSPACE=ON
  phase "asan build" cmake --build "$dir" -j "$JOBS"
  # Leaks count in the C++ tests; the interpreter itself leaks by design, so
  # not in the Python run. Impossible sizes are asked for on purpose.
  ASAN_OPTIONS="${ASAN_OPTIONS:-allocator_may_return_null=1}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    phase "asan ctest" ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
  VMN_MODULE_DIR="$dir/extension" \
    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:allocator_may_return_null=1}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    phase "asan pytest" python3 -m pytest -q -p no:cacheprovider tests \
      --ignore=tests/test_embed_minilm.py
}

# Tests fork after threads ran, and ask for impossible sizes on purpose.
export TSAN_OPTIONS="${TSAN_OPTIONS:-die_after_fork=0:allocator_may_return_null=1:halt_on_error=1}"

run_tsan() {
  local dir="${VMN_TSAN_DIR:-build/tsan}"
  echo "== ThreadSanitizer, thread tests ($dir)"
  configure "$dir" -DVMN_TSAN=ON
  # The test binaries and the module; not the fuzz or other targets.
  local targets
  targets=$(cmake --build "$dir" --target help | sed -n 's/^\([A-Za-z0-9_]*_tests\): .*/\1/p')
  phase "tsan build" cmake --build "$dir" -j "$JOBS" --target $targets vorn_mcp_native
  phase "tsan ctest" ctest --test-dir "$dir" --output-on-failure -j "$JOBS" -R "$THREAD_TESTS"
  VMN_MODULE_DIR="$dir/extension" \
    LD_PRELOAD="$(g++ -print-file-name=libtsan.so) $(g++ -print-file-name=libstdc++.so)" \
    phase "tsan pytest" python3 -m pytest -q -p no:cacheprovider tests -k "$PY_THREAD_TESTS"
}

run_tsan_core() {
  local dir="${VMN_TSAN_DIR:-build/tsan}"
  echo "== ThreadSanitizer, C++ thread tests of the store, engine, embedder and pool ($dir)"
  configure "$dir" -DVMN_TSAN=ON
  phase "tsan build" cmake --build "$dir" -j "$JOBS" --target "${CORE_TEST_BINARIES[@]}"
  # The binaries left unbuilt register a placeholder test each, which no
  # name here matches.
  phase "tsan ctest" ctest --test-dir "$dir" --output-on-failure -j "$JOBS" -R "$CORE_THREAD_TESTS"
  # ThreadSanitizer does not see the AVX-512 kernels' 64-byte stores, so a
  # missing ordering between the embedder's threads around them would go
  # unseen there: its forward pass once more on the AVX2 kernels.
  VMN_EMBED_KERNEL=avx2 phase "tsan ctest, embedder on AVX2" \
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" -R '^Forward\.SameBitsWhateverThePoolSize$'
}

for kind in "${@:-asan}"; do
  case "$kind" in
    asan) run_asan ;;
    tsan) run_tsan ;;
    tsan-core) run_tsan_core ;;
    *) echo "unknown sanitizer: $kind (asan, tsan or tsan-core)" >&2; exit 2 ;;
  esac
done
