// Statement transactions: every INSERT, UPDATE and DELETE runs in a store
// write transaction of its own when the connection has none open, and inside
// the caller's transaction otherwise. An AutocommitGuard carries that choice
// from the statement's begin to its commit or rollback.
//
// A rollback of the statement's own transaction (or of a bulk insert) also
// reloads the connection's MetaCache from the committed meta rows: the cache
// would otherwise keep the write generations, and the meta row keys, that the
// rolled-back writes took, and a later counter write would land on a key that
// by then belongs to another meta row (a DDL row, say). Label marks keep their
// raised values across the reload, so a label handed out once stays used up.
//
// Thread-safety: none of its own; used under the connection's mutex. The guard
// borrows the store and the cache, which must outlive it.
#pragma once

#include "vmn/engine/error.hpp"
#include "vmn/engine/catalog/meta.hpp"

namespace vmn::engine::exec {

struct AutocommitGuard {
  Store* store = nullptr;     // borrowed
  MetaCache* meta = nullptr;  // borrowed; reloaded after an own rollback
  // A transaction of the caller was open: the statement neither commits nor
  // rolls back.
  bool outer = false;
  // Nothing is left to roll back: committed, or never the statement's own.
  bool finished = false;
};

// Begins the statement's own write transaction unless `in_transaction`.
Result<AutocommitGuard> begin_autocommit(Store& store, MetaCache& meta, bool in_transaction);

// Commits the statement's own transaction; on a failed commit rolls it back
// (reloading the cache) and returns the commit's error.
Status end_autocommit(AutocommitGuard& guard);

// On an error path after a successful begin: rolls the statement's own
// transaction back (its error ignored) and reloads the cache; leaves a
// caller's transaction alone.
void abandon_autocommit(AutocommitGuard& guard);

// Rolls the store's open write transaction back, ignoring the rollback's own
// error, and reloads the cache from what is committed.
void rollback_and_reload(Store& store, MetaCache& meta);

// Replaces the cache by the committed meta rows, keeping raised label marks.
// When the rows cannot be read, the cached row keys and write generations are
// dropped instead, so they are looked up afresh before the next counter write.
void reload_meta_cache(MetaCache& meta, Store& store);

}  // namespace vmn::engine::exec
