// The four in-memory per-table index records a connection keeps beside its
// table B-trees, and the bundle of a table's records that the connection
// hands to the executor for one statement.
//
// ColumnIndex, IdIndex and OrderedIndex hold their maps through a shared
// handle so that a published read model, an index snapshot or a decoded
// sidecar can hold the same map; a holder about to change a shared map
// first takes a private copy (`make_private`), so other holders keep seeing
// the old contents. UniqueKeyMap belongs to one connection and is never
// shared.
//
// Thread-safety: records are read and changed only under the owning
// connection's mutex; a shared map is never changed while shared, so other
// holders read it without a lock (the reference count is atomic).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vmn/engine/catalog/catalog.hpp"
#include "vmn/engine/index/column_index_map.hpp"
#include "vmn/engine/error.hpp"
#include "vmn/engine/eval/eval.hpp"
#include "vmn/engine/index/key_row_table.hpp"
#include "vmn/engine/index/ordered_key_map.hpp"
#include "vmn/engine/index/row_list.hpp"

namespace vmn::engine {

// The executor's memos, which a statement's bundle carries beside the index
// records (exec/leaf_chain.hpp, exec/last_row_key.hpp, exec/sound_run.hpp).
struct LeafChain;
struct LastRowKey;
struct SoundRun;
class GroupMemo;

// Hashing of key texts with a per-map seed, so that each map gets a fresh
// seed as the records ask.
//
// The call operator is deliberately not noexcept: libstdc++ then keeps
// each node's hash beside it, so a probe compares hashes before texts and
// never rehashes a neighbouring node's key to find where its bucket ends
// (with a hash it takes for cheap, a missed probe hashes one more key text
// per node it passes).
//
// Transparent, so that a set of texts is probed with a view, no text made.
struct SeededHash {
  using is_transparent = void;
  uint64_t seed = 0;
  size_t operator()(std::string_view s) const;
};

// Id text to the row holding it (the last one entered, for a repeated id).
// An open-addressed table, as the UNIQUE-key map's: entering a new id reads
// one slot and writes the text after the last one entered, where a node map
// allocated a node and read a bucket and its chain.
using IdIndexMap = KeyRowTable;
// Id texts seen on more than one row: the map cannot name "the" row for
// them, so readers send such ids to the table scan.
using IdRepeatSet = std::unordered_set<std::string, SeededHash, std::equal_to<>>;
using UniqueKeyTable = KeyRowTable;

struct ColumnIndex {
  std::vector<std::string> columns;
  std::shared_ptr<ColumnIndexMap> map;
  bool built = false;
  // Derived from `map` (valid while `vague_of` names the current map): the
  // columns holding a NaN or a text that reads as a number, where no finite
  // set of key texts covers `=` against a number. Recomputed from the map's
  // keys when the map was replaced by other means (adoption, sidecar).
  std::weak_ptr<ColumnIndexMap> vague_of;
  std::unordered_set<std::string> vague_columns;
  // Kept with vague_columns, valid while it is: the columns holding a Float
  // key. A number probes the Float key texts it equals only there; where
  // none is held they can name no row.
  std::unordered_set<std::string> float_columns;

  // An empty map behind a new shared handle, a fresh seed, not built.
  static ColumnIndex make(std::vector<std::string> columns);
  // Makes `map` this record's own before a change (clones it when shared).
  ColumnIndexMap& make_private();
  // A new empty map (fresh seed), not built; other holders keep the old one.
  void reset();
};

struct IdIndex {
  std::shared_ptr<IdIndexMap> map = std::make_shared<IdIndexMap>(fresh_hash_seed());
  // Shared together with `map` (copied, cloned and reset with it).
  std::shared_ptr<IdRepeatSet> repeated = std::make_shared<IdRepeatSet>();
  bool built = false;

  // Makes `map` and `repeated` this record's own before a change.
  IdIndexMap& make_private();
  void reset();
};

// Keyed by (sort class, value) in the executor's sort order (a strict weak
// order: a NaN sorts below every other number, as ORDER BY places it).
using OrderedIndexMap = OrderedKeyMap;

struct OrderedIndex {
  std::string column;
  // Never null. Copying a record shares it: a copy of a million entries
  // was a sixth of reopening a store with its sidecar, and most holders
  // never change it.
  std::shared_ptr<OrderedIndexMap> map = std::make_shared<OrderedIndexMap>();
  bool built = false;
  // The entries of the map as it was when an UPDATE unbuilt it, kept out of
  // sight until the next build of this record (or its end) frees them:
  // freeing a node or two per row of the table there would cost an UPDATE
  // many times its own work. Never read.
  std::shared_ptr<OrderedIndexMap> retired;

  // Makes `map` this record's own before a change (clones it when shared).
  OrderedIndexMap& make_private();
};

struct UniqueKeyMap {
  // The UNIQUE columns the keys were built for; a map built for other
  // columns answers nothing for these and is rebuilt.
  std::vector<std::string> columns;
  UniqueKeyTable map{fresh_hash_seed()};
  bool built = false;
  // Kinds of key values entered since the last reset (never cleared by a
  // removal). `=` reaches past key texts where they meet: a NaN equals every
  // number, a text reading as a number equals that number; lookups that could
  // meet them go to the scan instead (exec::unique_lookup_applies).
  bool holds_nan = false;
  bool holds_number = false;
  bool holds_numeric_text = false;
  // The keys are the table's, but the next user reads the table first as a
  // build would (the same walk, counts and errors) and learns the kinds
  // afresh: set by an UPDATE that left every row's key as it was, where
  // entering every key again would give the map it holds.
  bool walk_due = false;

  // The entries of the map as it was when last reset, never read: the next
  // build takes its slots and key blocks for its own entries instead of
  // allocating. Every DELETE, and every UPDATE that changes a key, resets
  // the map, and freeing a text per row of the table there cost such a
  // statement many times its own work.
  UniqueKeyTable retired;

  // Emptied and unbuilt; the entries go to `retired` (unless it holds some
  // already: then they are freed). An already empty map is left alone.
  void reset() {
    if (!map.empty()) {
      if (retired.empty()) {
        map.swap(retired);
      } else {
        map.clear();
      }
    }
    columns.clear();
    built = false;
    holds_nan = holds_number = holds_numeric_text = false;
    walk_due = false;
  }
};

// The records of one table that a statement may use or build; each pointer
// is optional, borrowed from the connection's maps for the one call.
struct TableCaches {
  IdIndex* id = nullptr;
  UniqueKeyMap* unique = nullptr;
  ColumnIndex* columns = nullptr;
  OrderedIndex* ordered = nullptr;
  LeafChain* chain = nullptr;  // DELETE's memo of the table's leaf chain
  SoundRun* run = nullptr;     // a column-index lookup's, under a LIMIT
  GroupMemo* group = nullptr;  // GROUP BY's memo of the table's leaves
  LastRowKey* last_row_key = nullptr;  // a single-row INSERT's
};

}  // namespace vmn::engine
