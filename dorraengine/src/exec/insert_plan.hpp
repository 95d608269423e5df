// One INSERT statement worked out against the catalog once, so that a bulk
// insert does the lookups, the label decision and the column matching once per
// batch instead of once per row; then the per-row steps over that plan.
//
// The plan borrows the statement and the catalog's table definition: both
// must stay unchanged while it is used (the connection's mutex is held).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vmn/engine/exec/exec.hpp"
#include "vmn/engine/catalog/meta.hpp"
#include "vmn/engine/index/index.hpp"
#include "vmn/store/value.hpp"

namespace vmn::engine::exec {

struct InsertPlan {
  const InsertStmt* stmt = nullptr;
  const TableDef* table = nullptr;
  uint32_t root = 0;
  // The vec_label column that receives the next label (the statement omits it).
  std::optional<size_t> label_column;
  // Per table column: the position of the statement value that supplies it,
  // or none when the column is not listed or listed without a value.
  std::vector<std::optional<size_t>> source;
  // Per table column: the value kinds its affinity keeps as they are.
  std::vector<uint8_t> kept_kinds;
  // Every VALUES expression is a literal or a lone "?": the row's values are
  // the parameters themselves, without a binding pass.
  bool simple_values = false;
  // Raise the table's write generation with each write.
  bool raise_generation = false;
};

// Steps 1 and 2 (root page, table definition) and the decisions that do not
// depend on the parameters.
Result<InsertPlan> plan_insert(const InsertStmt& stmt, const Catalog& catalog,
                               const RootPageMap& table_roots, bool has_column_index);

// Steps 3 and 4: the statement's values, bound and evaluated.
Result<std::vector<Value>> statement_values(const InsertPlan& plan, std::vector<Value> params,
                                            NamedParams named);

// Per-row state a bulk insert keeps between rows.
struct RowScratch {
  vmn::store::Bytes record;
  std::vector<Value> row;
  // The key the previous row of a batch took. Inside the batch's transaction
  // nothing else writes the table's tree, so it is the tree's largest key and
  // the next row need not walk down to find it.
  std::optional<int64_t> last_key;
};

// Steps 5 to 9 for one row: label, row key, DEFAULTs, affinity, NOT NULL, and
// the write in the statement's own transaction or the caller's. The write
// generation is raised only when `raise_generation` (a bulk insert raises it
// once for the batch instead). With `entries`, the slots its index upkeep
// will probe are fetched ahead of the write (prefetch_row_entries), and
// with `keys` too, the key texts made for that are kept there.
Result<WriteOutcome> insert_row(const InsertPlan& plan, Store& store, MetaCache& meta,
                                std::vector<Value> values, bool in_transaction,
                                bool raise_generation, RowScratch& scratch,
                                const TableCaches* entries = nullptr, NewRowKeys* keys = nullptr);

// Until the index upkeep of the writers exists, a write leaves no built
// in-memory index behind that would miss its rows: each is reset, and its
// next reader rebuilds it.
void unbuild_indexes(TableCaches caches);

}  // namespace vmn::engine::exec
