// Test-only injected I/O failures. In builds with VMN_TEST_HOOKS, a fault
// point whose name equals the environment variable DORRA_FAULT_POINT reports
// true, and the caller fails that step with an Io error as if the operating
// system had refused it. Crash points (crash_point.hpp) end the process;
// fault points let a test watch the store recover from a failure it survives.
// Without VMN_TEST_HOOKS a fault point is always false.
#pragma once

#include "dorrabrain/error.hpp"

#ifdef VMN_TEST_HOOKS
#include <cstdlib>
#include <cstring>
#endif

namespace dorrabrain {

inline bool fault_point(const char* name) {
#ifdef VMN_TEST_HOOKS
  const char* want = std::getenv("DORRA_FAULT_POINT");
  return want != nullptr && std::strcmp(want, name) == 0;
#else
  (void)name;
  return false;
#endif
}

inline StorageError injected_fault(const char* name) {
  return StorageError::io(IoKind::Other, std::string("injected fault: ") + name);
}

}  // namespace dorrabrain
