// Cache prefetch hints that survive optimisation.
//
// GCC takes a function whose only effects are __builtin_prefetch calls for
// one free of effects, and drops the calls to it that it has not inlined by
// then: the hint helpers of the page walks and of the index tables emitted
// no prefetch at all. The empty asm statement here is an effect of its own
// (it names the address and emits nothing), so a helper built on these
// keeps its calls, and each call its prefetch.
#pragma once

#include <cstdlib>
#include <unistd.h>  // environ

namespace vmn::platform {

[[gnu::always_inline]] inline void prefetch(const void* p) {
  __builtin_prefetch(p);
  asm volatile("" : : "r"(p));
}

// Into the second-level cache only: for a line wanted soon but not next,
// which in the first level would push out what is.
[[gnu::always_inline]] inline void prefetch_far(const void* p) {
  __builtin_prefetch(p, 0, 2);
  asm volatile("" : : "r"(p));
}

// For a line that is about to be written.
[[gnu::always_inline]] inline void prefetch_for_write(const void* p) {
  __builtin_prefetch(p, 1);
  asm volatile("" : : "r"(p));
}

// What a getenv that runs soon reads: its code and the strings of the
// process environment, each on a line of its own, which getenv reads one
// after another. After a run of other work each was a miss, and the code a
// translation miss too. Reads the environment as getenv does, so it is as
// safe as getenv.
inline void prefetch_getenv() {
  const char* code = reinterpret_cast<const char*>(&::getenv);
  for (int i = 0; i < 4; ++i) prefetch_far(code + 64 * i);
  char** env = environ;
  if (env == nullptr) return;
  for (; *env != nullptr; ++env) prefetch_far(*env);
}

}  // namespace vmn::platform
