/*
 * Decides which COUNT(*) plans a memoised count may answer and builds the one-row, one-column
 * result returned for them.
 */
#include "conn/memo.hpp"

#include <vector>

#include "vmn/engine/eval/eval.hpp"

namespace vmn::engine::conn {

namespace {

// Shared by both memos; each caller adds its own WHERE test.
bool counted_table(const Plan& plan) {
  return plan.source == SourceKind::Table && plan.aggregate_func == "count" &&
         !plan.group_by && !plan.order_first && plan.projections.empty();
}

}  // namespace

bool plain_count(const Plan& plan) { return counted_table(plan) && !plan.where_clause; }

bool filtered_count(const Plan& plan) {
  return counted_table(plan) && plan.where_clause && !eval::calls_datetime(*plan.where_clause);
}

// The column takes the alias if given, else COUNT(*).
ExecResult count_result(const Plan& plan, int64_t count) {
  std::vector<std::vector<Value>> rows;
  rows.push_back({Value::integer(count)});
  return ExecResult::from_rows({plan.aggregate_alias.value_or("COUNT(*)")}, std::move(rows));
}

}  // namespace vmn::engine::conn
