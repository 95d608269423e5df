// Row filters and small helpers of the executor built on the evaluator.
#include <algorithm>

#include "vmn/engine/eval/eval.hpp"

namespace vmn::engine::exec {

Truth row_matches(const Expr& expr, const RowMap& row) {
  return eval::truth(eval::evaluate(expr, row));
}

void retain_matching(std::vector<RowMap>& rows, const Expr& expr) {
  // Only rows whose condition evaluates to True survive; False and Unknown (for example a
  // comparison with Null) are both dropped.
  auto rejected = [&](const RowMap& r) { return row_matches(expr, r) != Truth::True; };
  // The erase-remove idiom keeps the surviving rows in their original order, and an empty vector
  // stays empty.
  rows.erase(std::remove_if(rows.begin(), rows.end(), rejected), rows.end());
}

bool having_matches(std::string_view op, int64_t count, int64_t n) {
  if (op == "=" || op == "==") return count == n;
  if (op == "!=" || op == "<>") return count != n;
  if (op == "<") return count < n;
  if (op == "<=") return count <= n;
  if (op == ">") return count > n;
  if (op == ">=") return count >= n;
  // An operator not listed above rejects every count, so retain_having would then leave no groups
  // at all.
  return false;
}

void retain_having(std::vector<std::pair<NamedRow, int64_t>>& groups, std::string_view op,
                   int64_t n) {
  auto failing = [&](const std::pair<NamedRow, int64_t>& g) {
    // The second member of each pair is the group's row count, compared against the HAVING operand
    // n; for example, op ">" with n = 1 keeps only groups of two or more rows.
    return !having_matches(op, g.second, n);
  };
  groups.erase(std::remove_if(groups.begin(), groups.end(), failing), groups.end());
}

std::vector<bool> needed_column_mask(const std::vector<std::string>& column_names,
                                     const std::unordered_set<std::string>& referenced) {
  std::vector<bool> mask;
  mask.reserve(column_names.size());
  for (const std::string& c : column_names) {
    // "vec_label" is kept even when nothing references it; for example, columns
    // {"id","vec_label","x"} with referenced {"x"} give the mask {false,true,true}.
    mask.push_back(c == "vec_label" || referenced.contains(c));
  }
  return mask;
}

RowMap schema_row_map(const SchemaRow& row) {
  RowMap m;
  m.reserve(5);
  m.set("type", Value::text(row.type));
  m.set("name", Value::text(row.name));
  m.set("tbl_name", Value::text(row.tbl_name));
  m.set("rootpage", Value::integer(static_cast<int64_t>(row.rootpage)));
  m.set("sql", row.sql);
  return m;
}

std::vector<NamedRow> evaluate_items(const std::vector<RowMap>& rows,
                                     const std::vector<Projection>& items) {
  std::vector<NamedRow> out;
  out.reserve(rows.size());
  for (const RowMap& row : rows) {
    NamedRow named;
    named.reserve(items.size());
    for (const Projection& item : items) {
      // into_value turns a truth result into 1, 0 or Null, so a comparison in the select list
      // yields an integer column; each output row keeps the items' order.
      named.emplace_back(item.output_name, eval::evaluate(item.expr, row).into_value());
    }
    out.push_back(std::move(named));
  }
  return out;
}

}  // namespace vmn::engine::exec
