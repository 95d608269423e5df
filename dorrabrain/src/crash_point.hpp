// Test-only crash points. In builds with VMN_TEST_HOOKS, a crash point whose
// name equals the environment variable DORRA_CRASH_POINT ends the process at
// once with _exit(86): nothing of the process is flushed or unwound. That is
// a process crash, not a power cut: every write already made stays in the
// kernel's page cache and reaches the file, synced or not, so these points
// cannot show a missing fsync. The sync order is checked separately, on the
// system calls of a commit (the strace tests of the Python suite).
// Tests run a commit in a child process with each point selected in turn.
// A fail point whose name equals DORRA_FAIL_POINT makes that step report an
// I/O error instead, so tests can reach the recovery paths of a failed
// commit in-process. Without VMN_TEST_HOOKS both compile to nothing.
#pragma once

#ifdef VMN_TEST_HOOKS
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vmn::store {
inline void crash_point(const char* name) {
  const char* want = std::getenv("DORRA_CRASH_POINT");
  if (want != nullptr && std::strcmp(want, name) == 0) ::_exit(86);
}
inline bool fail_point(const char* name) {
  const char* want = std::getenv("DORRA_FAIL_POINT");
  return want != nullptr && std::strcmp(want, name) == 0;
}
}  // namespace vmn::store
#else
namespace vmn::store {
inline void crash_point(const char*) {}
inline bool fail_point(const char*) { return false; }
}  // namespace vmn::store
#endif
