/*
 * Turns the rows a query found into its result. Each row's ORDER BY keys are worked out once and
 * the rows are reordered by them, then OFFSET and LIMIT are applied and the rows are projected
 * onto the select list. "rowid" maps to "vec_label" when the table has that column, else to
 * "_rowkey", both for ordering and for the output alias. finish_select runs these steps in order;
 * sort_named_rows instead orders rows that are already projected.
 */
#include "exec/sort.hpp"

namespace vmn::engine::exec {

namespace {

// A default Value that lives as long as the program, so lookup_or_null can return a reference to
// it for a missing column.
const Value kNull;

const Value& lookup_or_null(const RowMap& row, std::string_view name) {
  const Value* v = eval::row_lookup(row, name);
  return v ? *v : kNull;
}

TermLookup lookup_of(const Columns& columns, const OrderTerm& t) {
  return {order_column(columns, t.column), t.descending, t.datetime};
}

}  // namespace

Ordering compare_row_keys(const RowKeys& a, const RowKeys& b) {
  Ordering o = compare_order_keys(a.first, b.first);
  // The second key only breaks ties, and only when both rows carry one; otherwise the first
  // comparison stands.
  if (o != Ordering::Equal || !a.second || !b.second) return o;
  return compare_order_keys(*a.second, *b.second);
}

bool selects_all(const std::vector<std::string>& select_list) {
  return select_list.empty() || (select_list.size() == 1 && select_list[0] == "*");
}

bool has_rowid_item(const std::vector<std::string>& select_list) {
  return std::find(select_list.begin(), select_list.end(), "rowid") != select_list.end();
}

std::string order_column(const Columns& columns, const std::string& name) {
  if (name != "rowid") return name;
  bool labelled = std::find(columns.begin(), columns.end(), "vec_label") != columns.end();
  return labelled ? "vec_label" : "_rowkey";
}

RowKeys row_order_keys(const RowMap& row, const TermLookup& first,
                       const std::optional<TermLookup>& second) {
  RowKeys keys{sort_key(lookup_or_null(row, first.name), first.descending, first.datetime),
               std::nullopt};
  if (second) {
    keys.second = sort_key(lookup_or_null(row, second->name), second->descending, second->datetime);
  }
  return keys;
}

void sort_rows(std::vector<RowMap>& rows, const Plan& plan, const Columns& columns) {
  // Without an ORDER BY term, or with fewer than two rows, the order is left as it is.
  if (!plan.order_first || rows.size() < 2) return;
  TermLookup first = lookup_of(columns, *plan.order_first);
  std::optional<TermLookup> second;
  if (plan.order_second) second = lookup_of(columns, *plan.order_second);
  std::vector<RowKeys> keys;
  keys.reserve(rows.size());
  // Keys sit at the same index as their rows, which sort_by_keys relies on to reorder both
  // together.
  for (const RowMap& r : rows) keys.push_back(row_order_keys(r, first, second));
  sort_by_keys(rows, keys);
}

void set_rowid_alias(RowMap& row) {
  const Value* label = eval::row_lookup(row, "vec_label");
  // Without a "vec_label" the alias takes whatever row_get yields for "_rowkey".
  Value v = label ? *label : eval::row_get(row, "_rowkey");
  eval::row_set(row, std::string_view("rowid"), std::move(v));
}

std::vector<std::string> output_columns(const std::vector<std::string>& select_list,
                                        const Columns& columns) {
  return selects_all(select_list) ? columns : select_list;
}

std::vector<NamedRow> project_row(std::vector<RowMap> rows,
                                  const std::vector<std::string>& select_list,
                                  const Columns& columns) {
  std::vector<NamedRow> out;
  out.reserve(rows.size());
  bool all = selects_all(select_list);
  bool rowid = !all && has_rowid_item(select_list);
  const std::vector<std::string>& names = all ? columns : select_list;
  // The row is dropped once projected, so each value is moved out at its
  // last mention in the list and copied only for the earlier ones.
  std::vector<bool> last(names.size(), true);
  for (size_t i = 0; i < names.size(); ++i) {
    // last[i] stays true only if no later entry repeats names[i]. For example, with names {a, b,
    // a} last is {false, true, true}: the first "a" is copied and the second moves the value out.
    for (size_t k = i + 1; k < names.size() && last[i]; ++k) last[i] = names[k] != names[i];
  }
  for (RowMap& row : rows) {
    if (rowid) set_rowid_alias(row);
    NamedRow named;
    named.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      Value* v = row.find(names[i]);
      // A name the row does not hold gives a default Value rather than an error.
      named.emplace_back(names[i], v == nullptr ? Value() : last[i] ? std::move(*v) : *v);
    }
    out.push_back(std::move(named));
    // Releases what is left of the source row right away instead of when the whole vector is
    // destroyed.
    row = RowMap();
  }
  return out;
}

QueryResult finish_select(std::vector<RowMap> rows, const Plan& plan, const Columns& columns,
                          std::optional<int64_t> limit, std::optional<int64_t> offset) {
  if (plan.order_first) sort_rows(rows, plan, columns);
  QueryResult result;
  result.columns = output_columns(plan.columns, columns);
  // LIMIT 0 returns the column names with no rows, skipping the alias, slicing and projection
  // work.
  if (limit && *limit == 0) return result;
  if (has_rowid_item(plan.columns)) {
    for (RowMap& r : rows) set_rowid_alias(r);
  }
  // Slicing after the sort makes OFFSET and LIMIT count rows in their ORDER BY order.
  slice_rows(rows, offset, limit);
  result.rows = project_row(std::move(rows), plan.columns, columns);
  return result;
}

Value row_value(const NamedRow& row, std::string_view name) {
  for (const auto& [n, v] : row) {
    // With repeated names, the first pair wins.
    if (n == name) return v;
  }
  return Value();
}

void sort_named_rows(std::vector<NamedRow>& rows, const OrderTerm& first,
                     const std::optional<OrderTerm>& second) {
  if (rows.size() < 2) return;
  std::vector<RowKeys> keys;
  keys.reserve(rows.size());
  for (const NamedRow& r : rows) {
    // The term's column is read by its name as written, with no "rowid" mapping, unlike sort_rows.
    RowKeys k{sort_key(row_value(r, first.column), first.descending, first.datetime),
              std::nullopt};
    if (second) {
      k.second = sort_key(row_value(r, second->column), second->descending, second->datetime);
    }
    keys.push_back(std::move(k));
  }
  sort_by_keys(rows, keys);
}

}  // namespace vmn::engine::exec
