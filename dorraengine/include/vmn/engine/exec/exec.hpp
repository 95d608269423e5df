// Entry points of the query executor, as the connection's dispatcher calls
// them, and the results they give back.
//
// The dispatcher owns everything passed in: the store, the meta cache, the
// catalog and the root-page map are the connection's own and are borrowed
// for the one call; parameters are handed over by value; the TableCaches
// pointers are borrowed entries of the connection's per-table maps, which
// the executor may build and keep current.
//
// Thread-safety: none of its own; every call runs under the connection's
// mutex.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vmn/store/store.hpp"
#include "vmn/engine/parse/ast.hpp"
#include "vmn/engine/catalog/catalog.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/exec/plan.hpp"
#include "vmn/engine/index/index_records.hpp"
#include "vmn/engine/conn/packed_rows.hpp"

namespace vmn::engine {

using vmn::store::Store;

// Named parameters; absent when the caller gave no mapping at all.
using NamedParams = std::optional<std::map<std::string, Value>>;

// One output row: (output column name, value) pairs in output column order.
// A name may occur twice when the select list repeats it.
using NamedRow = std::vector<std::pair<std::string, Value>>;

struct QueryResult {
  std::vector<NamedRow> rows;
  std::vector<std::string> columns;
  // Set by the paths that read rows whole: the rows are in `values` instead,
  // each value at its column's position, so that a row reaches the cursor
  // as the vector the scan decoded it into, without a name per value.
  bool positional = false;
  std::vector<std::vector<Value>> values;
  // Set instead of `values` by a scan asked for packed rows (positional
  // stays false until they are unpacked).
  std::optional<PackedRows> packed;

  size_t row_count() const { return packed ? packed->size() : positional ? values.size() : rows.size(); }
  // Packed rows made into `values` (nothing when not packed).
  void unpack();
  // Turns positional rows into named ones (nothing when already named).
  void name_rows();
};

struct WriteOutcome {
  // Only when an INSERT assigned a label itself.
  std::optional<int64_t> lastrowid;
  // Rows written, rewritten or deleted.
  int64_t rowcount = 0;
};

namespace exec {

// Runs a planned SELECT; reads only (it may build the index records handed in:
// caches.id, caches.columns, caches.ordered; caches.unique is not used).
Result<QueryResult> execute_select(const Plan& plan, Store& store, const Catalog& catalog,
                                   const RootPageMap& table_roots, TableCaches caches);
// The same rows, left positional where the path made them so; for a caller
// that wants values by position anyway (the connection's result). With
// `pack`, the plain scan in table order leaves its rows packed.
Result<QueryResult> execute_select_rows(const Plan& plan, Store& store, const Catalog& catalog,
                                        const RootPageMap& table_roots, TableCaches caches,
                                        bool pack = false);

// The writes. `in_transaction`: the caller's transaction is open, so the
// statement neither begins nor commits one of its own.
Result<WriteOutcome> execute_insert(const InsertStmt& stmt, Store& store, MetaCache& meta,
                                    const Catalog& catalog, const RootPageMap& table_roots,
                                    std::vector<Value> params, NamedParams named,
                                    bool in_transaction, TableCaches caches);
Result<WriteOutcome> execute_update(const UpdateStmt& stmt, Store& store, MetaCache& meta,
                                    const Catalog& catalog, const RootPageMap& table_roots,
                                    std::vector<Value> params, NamedParams named,
                                    bool in_transaction, TableCaches caches);
Result<WriteOutcome> execute_delete(const DeleteStmt& stmt, Store& store, MetaCache& meta,
                                    const Catalog& catalog, const RootPageMap& table_roots,
                                    std::vector<Value> params, NamedParams named,
                                    bool in_transaction, TableCaches caches);

// Brings DELETE's memo of a table's leaf chain (leaf_chain.hpp), when it
// holds, up to the change record now, as a DELETE's walk would before it
// reads anything: the leaves that walk would read again are left not
// sound, for the next walk to read. A memo that does not fit is dropped.
// Counts nothing.
void catch_up(Store& store, LeafChain& chain);

// One INSERT run once per parameter row inside one store transaction of its
// own; called only while the connection has no transaction open.
Result<WriteOutcome> execute_insert_many(const InsertStmt& stmt, Store& store, MetaCache& meta,
                                         const Catalog& catalog, const RootPageMap& table_roots,
                                         std::vector<std::vector<Value>> rows,
                                         TableCaches caches);

}  // namespace exec
}  // namespace vmn::engine
