// The largest row key a single-row INSERT left in a table's tree: the
// executor's memo that spares the next INSERT the walk down the right edge.
//
// Thread-safety: kept and read under the owning connection's mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmn/store/pager.hpp"

namespace vmn::engine {

// The largest row key of a table's tree as a single-row INSERT left it in
// the caller's transaction, when that INSERT appended it down the tree's
// right edge: the next INSERT there takes it, and counts the pages the walk
// to it reads, instead of walking down again, while the same transaction
// is open and no page has been written since (the store's page-write
// counter covers every change of every tree).
struct LastRowKey {
  uint32_t root = 0;
  int64_t key = 0;
  // Pages the walk down to the key reads; 0 when nothing is remembered.
  size_t reads = 0;
  vmn::store::WriteMark mark;
};

}  // namespace vmn::engine
