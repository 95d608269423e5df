// Sorting, OFFSET and LIMIT, the "rowid" pseudo-column, projection onto the
// select list and the output column names: how found rows become a result.
//
// Sorts are stable and compute each row's order keys once. Keys compare by
// sort class first (Null, numbers, Text, Blob), then by value with NaN
// placed before every other number, so a sort stays well-formed whatever the
// values are; a descending term reverses the whole key.
//
// Thread-safety: pure functions over the caller's rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vmn/engine/eval/eval.hpp"
#include "vmn/engine/exec/exec.hpp"
#include "vmn/engine/exec/plan.hpp"

namespace vmn::engine::exec {
using Columns = std::vector<std::string>;
}

namespace vmn::engine::exec {

// The order keys of one row for the one or two ORDER BY terms.
struct RowKeys {
  OrderKey first;
  std::optional<OrderKey> second;
};
Ordering compare_row_keys(const RowKeys& a, const RowKeys& b);

// Reorders `rows` stably by `keys` (one per row, same order).
template <class Row>
void sort_by_keys(std::vector<Row>& rows, const std::vector<RowKeys>& keys) {
  if (rows.size() < 2) return;
  // Rows often come in key order already (through the ordered index, or by
  // rowid); the keys are a strict weak order, so a stable sort would leave
  // them where they are.
  bool in_order = true;
  for (size_t i = 1; in_order && i < keys.size(); ++i) {
    in_order = compare_row_keys(keys[i], keys[i - 1]) != Ordering::Less;
  }
  if (in_order) return;
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&keys](size_t a, size_t b) {
    return compare_row_keys(keys[a], keys[b]) == Ordering::Less;
  });
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

// OFFSET then LIMIT; absent, zero and negative values have no effect.
template <class Row>
void slice_rows(std::vector<Row>& rows, std::optional<int64_t> offset,
                std::optional<int64_t> limit) {
  if (offset && *offset > 0) {
    if (rows.size() > static_cast<uint64_t>(*offset)) {
      rows.erase(rows.begin(), rows.begin() + *offset);
    } else {
      rows.clear();
    }
  }
  if (limit && *limit > 0 && rows.size() > static_cast<uint64_t>(*limit)) {
    rows.resize(static_cast<size_t>(*limit));
  }
}

// An empty select list or exactly "*".
bool selects_all(const std::vector<std::string>& select_list);
bool has_rowid_item(const std::vector<std::string>& select_list);

// ORDER BY, LIMIT 0, "rowid", OFFSET, LIMIT, projection and names.
QueryResult finish_select(std::vector<RowMap> rows, const Plan& plan, const Columns& columns,
                          std::optional<int64_t> limit, std::optional<int64_t> offset);
// Sorts by the plan's ORDER BY terms (term 1 must be present).
void sort_rows(std::vector<RowMap>& rows, const Plan& plan, const Columns& columns);
// "rowid" becomes "vec_label" when the table has that column, else
// "_rowkey"; other names are unchanged.
std::string order_column(const Columns& columns, const std::string& name);
struct TermLookup {
  std::string name;
  bool descending = false;
  bool datetime = false;
};
RowKeys row_order_keys(const RowMap& row, const TermLookup& first,
                       const std::optional<TermLookup>& second);
std::vector<NamedRow> project_row(std::vector<RowMap> rows,
                                  const std::vector<std::string>& select_list,
                                  const Columns& columns);
std::vector<std::string> output_columns(const std::vector<std::string>& select_list,
                                        const Columns& columns);
// "rowid" = the row's "vec_label" when it has one, else its "_rowkey".
void set_rowid_alias(RowMap& row);
// The first pair named exactly `name`; Null when none.
Value row_value(const NamedRow& row, std::string_view name);
// Stable sort of output rows by terms read from the rows by name as written.
void sort_named_rows(std::vector<NamedRow>& rows, const OrderTerm& first,
                     const std::optional<OrderTerm>& second);

}  // namespace vmn::engine::exec
