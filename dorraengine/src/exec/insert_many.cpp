// Bulk INSERT: one statement run once per parameter row inside one store
// transaction, committed once. Any failure, the final commit's included,
// rolls the whole batch back, resets the indexes handed in and reloads the
// meta cache, so the table, its indexes and the cached counters all stay as
// they were before the batch (apart from label marks, which stay used up).
#include "conflict.hpp"
#include "insert_plan.hpp"
#include "write_rows.hpp"
#include "vmn/platform/try.hpp"
#include "vmn/engine/exec/autocommit.hpp"
#include "vmn/engine/index/index.hpp"

namespace vmn::engine::exec {

namespace {

void reset_indexes(TableCaches caches) {
  if (caches.id != nullptr) caches.id->reset();
  if (caches.unique != nullptr) caches.unique->reset();
  if (caches.columns != nullptr) caches.columns->reset();
  if (caches.ordered != nullptr) {
    caches.ordered->map = std::make_shared<OrderedIndexMap>();
    caches.ordered->built = false;
  }
}

}  // namespace

Result<WriteOutcome> execute_insert_many(const InsertStmt& stmt, Store& store, MetaCache& meta,
                                         const Catalog& catalog, const RootPageMap& table_roots,
                                         std::vector<std::vector<Value>> rows,
                                         TableCaches caches) {
  if (rows.empty()) return WriteOutcome{};
  if (auto b = store.begin_write(); !b) {
    return std::unexpected(EngineError::from_storage(std::move(b).error()));
  }
  auto fail = [&](EngineError err) -> std::unexpected<EngineError> {
    rollback_and_reload(store, meta);
    reset_indexes(caches);
    return std::unexpected(std::move(err));
  };

  auto plan = plan_insert(stmt, catalog, table_roots, caches.columns != nullptr);
  if (!plan) return fail(std::move(plan).error());
  WriteOutcome total;
  if (conflict_clause_applies(stmt)) {
    // Each row searches for its conflict against the rows before it, so the
    // rows go one by one through the whole INSERT, inside the batch.
    for (std::vector<Value>& params : rows) {
      auto one = insert_with_conflict(*plan, store, meta, std::move(params), std::nullopt, true,
                                      caches);
      if (!one) return fail(std::move(one).error());
      total.rowcount += one->rowcount;
      if (one->lastrowid) total.lastrowid = one->lastrowid;
    }
    if (auto c = store.commit(); !c) return fail(EngineError::from_storage(std::move(c).error()));
    return total;
  }
  RowScratch scratch;
  std::vector<std::string> names;
  names.reserve(plan->table->columns.size());
  for (const ColumnDef& c : plan->table->columns) names.push_back(c.name);
  for (std::vector<Value>& params : rows) {
    auto values = statement_values(*plan, std::move(params), std::nullopt);
    if (!values) return fail(std::move(values).error());
    // Inside the batch's transaction; the generation is raised once below.
    auto one = insert_row(*plan, store, meta, std::move(*values), true, false, scratch);
    if (!one) return fail(std::move(one).error());
    total.rowcount += one->rowcount;
    total.lastrowid = one->lastrowid;
    // A built UNIQUE-key map must hold every row, or a later conflict clause
    // misses these and stores a duplicate; a failure further on resets it.
    if (caches.unique != nullptr && caches.unique->built)
      unique_key_insert(*caches.unique, row_of_values(names, scratch.row), *scratch.last_key);
  }
  if (plan->raise_generation) {
    if (auto g = meta::bump_colgen(meta, store, stmt.table); !g) return fail(std::move(g).error());
  }
  if (auto c = store.commit(); !c) return fail(EngineError::from_storage(std::move(c).error()));
  unbuild_indexes(caches);
  return total;
}

}  // namespace vmn::engine::exec
