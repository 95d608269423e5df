/*
 * Builds a select plan from a parsed statement. The table name picks the source: the two schema
 * names and "dbstat" need no catalog entry, and any other table must exist in the catalog. The
 * statement's clauses and the bound parameters are then copied in.
 */
#include "vmn/engine/exec/plan.hpp"

#include "vmn/engine/parse/lexer.hpp"

namespace vmn::engine::plan {

Result<Plan> plan_select(const SelectStmt& s, const Catalog& catalog, std::vector<Value> params,
                         std::optional<std::map<std::string, Value>> named_params) {
  Plan p;
  p.table = s.table;
  // Names are compared without regard to ASCII case, so "SQLITE_MASTER" also reads the schema.
  if (ascii_iequals(s.table, "sqlite_master") || ascii_iequals(s.table, "sqlite_schema")) {
    p.source = SourceKind::Schema;
  } else if (ascii_iequals(s.table, "dbstat")) {
    p.source = SourceKind::Dbstat;
  } else {
    // The table must exist; its columns are read where they are used.
    if (catalog.find_table(s.table) == nullptr)
      return op_error("catalog: unknown table " + s.table);
    p.source = SourceKind::Table;
  }
  p.columns = s.columns;
  p.projections = s.projections;
  p.grouped_items = s.grouped_items;
  p.aggregate_func = s.aggregate_func;
  p.aggregate_column = s.aggregate_column;
  p.aggregate_alias = s.aggregate_alias;
  // The plan points into `s` rather than copying the WHERE, so it must not outlive the statement
  // it was built from.
  p.where_clause = s.where_clause ? &*s.where_clause : nullptr;
  p.group_by = s.group_by;
  p.having_op = s.having_op;
  p.having_count = s.having_count;
  p.order_first = s.order_first;
  p.order_second = s.order_second;
  p.limit = s.limit;
  p.limit_is_param = s.limit_is_param;
  p.offset = s.offset;
  p.offset_is_param = s.offset_is_param;
  p.params = std::move(params);
  p.named_params = std::move(named_params);
  return p;
}

}  // namespace vmn::engine::plan
