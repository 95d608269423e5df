// The code of a statement that runs seldom among others, kept in one place
// so that its first run after them can ask for all of it at once.
//
// A DELETE by id after a run of UPDATEs goes through code that only a
// DELETE runs (the table walk over DELETE's memo, the leaf removal, the
// index upkeep), and the UPDATEs' pages have pushed all of it out of the
// caches: some 450 lines of code, each fetched only when execution reached
// it, one after another. Its functions carry VMN_DELETE_PATH, which puts
// them in a section of their own: the linker lays it out in one piece and
// names its bounds (__start_ and __stop_ of the section's name), and the
// statement asks for the whole section as it starts (prefetch_delete_path),
// so that the lines arrive together and fewer code pages need a
// translation. The rebalance after a removal that left its leaf underfull
// (VMN_REBALANCE_PATH) is asked for apart, once the removal knows it comes:
// a leaf of short rows seldom underflows, one of documents nearly always.
//
// Thread-safety: the prefetch reads nothing and writes nothing.
#pragma once

#include "vmn/platform/prefetch.hpp"

#define VMN_DELETE_PATH [[gnu::section("vmn_delete_path")]]
#define VMN_REBALANCE_PATH [[gnu::section("vmn_rebalance_path")]]

// Weak: a module that tags no function has no such section.
extern "C" [[gnu::weak, gnu::visibility("hidden")]] const char __start_vmn_delete_path[];
extern "C" [[gnu::weak, gnu::visibility("hidden")]] const char __stop_vmn_delete_path[];
extern "C" [[gnu::weak, gnu::visibility("hidden")]] const char __start_vmn_rebalance_path[];
extern "C" [[gnu::weak, gnu::visibility("hidden")]] const char __stop_vmn_rebalance_path[];

namespace vmn::platform {

// Into the second-level cache: the code is about to run, and a prefetch
// into the first level would push out the data the statement starts on.
inline void prefetch_code(const char* begin, const char* end) {
  for (const char* p = begin; p < end; p += 64) prefetch_far(p);
}

inline void prefetch_delete_path() { prefetch_code(__start_vmn_delete_path, __stop_vmn_delete_path); }
inline void prefetch_rebalance_path() { prefetch_code(__start_vmn_rebalance_path, __stop_vmn_rebalance_path); }

}  // namespace vmn::platform
