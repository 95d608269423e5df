// Select planner: turns a parsed SELECT into the Plan the executor runs.
//
// The dialect reads one source, so the one decision is where rows come from:
// a catalog table, the schema source ("sqlite_master"/"sqlite_schema") or the
// storage statistics source ("dbstat"). Column names, expressions and
// parameter counts are the executor's concern.
//
// Thread-safety: pure; reads the catalog only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vmn/engine/parse/ast.hpp"
#include "vmn/engine/catalog/catalog.hpp"

namespace vmn::engine {

enum class SourceKind : uint8_t { Table, Dbstat, Schema };

struct Plan {
  std::string table;
  std::vector<std::string> columns;
  std::vector<Projection> projections;
  std::vector<GroupedItem> grouped_items;
  std::optional<std::string> aggregate_func;
  std::optional<std::string> aggregate_column;
  std::optional<std::string> aggregate_alias;
  // The statement's own WHERE, read in place: the statement outlives every
  // plan made from it, and binding makes the copy a run works on.
  const Expr* where_clause = nullptr;
  std::optional<std::string> group_by;
  std::optional<std::string> having_op;
  std::optional<int64_t> having_count;
  std::optional<OrderTerm> order_first;
  std::optional<OrderTerm> order_second;
  std::optional<int64_t> limit;
  bool limit_is_param = false;
  std::optional<int64_t> offset;
  bool offset_is_param = false;
  std::vector<Value> params;
  std::optional<std::map<std::string, Value>> named_params;
  SourceKind source = SourceKind::Table;
};

namespace plan {

// Fails only for a table name the catalog does not hold (case-sensitive).
// The plan borrows `stmt`'s WHERE: `stmt` must outlive it.
Result<Plan> plan_select(const SelectStmt& stmt, const Catalog& catalog, std::vector<Value> params,
                         std::optional<std::map<std::string, Value>> named_params);

}  // namespace plan
}  // namespace vmn::engine
