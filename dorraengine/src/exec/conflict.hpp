// The conflict clauses of INSERT (ON CONFLICT ... DO NOTHING / DO UPDATE,
// OR IGNORE, OR REPLACE): the conflict columns, the search for the row that
// holds the new row's key, and what is done to it.
//
// Both searches, through the UNIQUE-key map and by scanning, take the new
// row as it would be stored (DEFAULTs and affinity applied), so they find the
// same row. EXCLUDED in a DO UPDATE value reads that same stored form of the
// new row.
//
// Thread-safety: runs on the caller's thread under the connection's mutex.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "exec/select.hpp"
#include "insert_plan.hpp"
#include "write_rows.hpp"

namespace vmn::engine::exec {

bool conflict_clause_applies(const InsertStmt& stmt);

// The whole INSERT of a statement with a conflict clause.
Result<WriteOutcome> insert_with_conflict(const InsertPlan& plan, Store& store, MetaCache& meta,
                                          std::vector<Value> params, NamedParams named,
                                          bool in_transaction, TableCaches caches);

// The first row, in ascending key order, whose every conflict column is "="
// to the new row's value (NULL never equal), with its values in the order
// of `table`'s columns.
Result<std::optional<FoundRow>> find_conflicting_row(Store& store, uint32_t root,
                                                     const std::vector<std::string>& conflict,
                                                     RowView new_row, const TableDef& table);

std::vector<std::string> qualified_column_names(const std::string& table,
                                                const std::vector<std::string>& columns);
std::unexpected<EngineError> unique_violation(const std::string& table,
                                              const std::vector<std::string>& columns);

}  // namespace vmn::engine::exec
