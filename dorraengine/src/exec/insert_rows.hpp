// Internal helpers of the row building in insert_rows.cpp: the new row of an
// INSERT, with or without a conflict clause, is made here once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "insert_plan.hpp"
#include "vmn/engine/catalog/catalog.hpp"
#include "vmn/store/store.hpp"

namespace vmn::engine::exec {

// The value a new row stores in `column`: `supplied` (taken) when it is
// present and not NULL, else the column's DEFAULT, else NULL; then the
// column's affinity.
Value stored_value(const ColumnDef& column, Value* supplied, uint8_t kept_kinds = 0);

// The value kinds (bit 1 << Value::Kind) that the affinity of a column of the
// canonical type `type` stores unchanged, so a row need not go through the
// conversion for them.
uint8_t kinds_kept_by_affinity(std::string_view type);

// The label the new row receives when the plan names a label column (none
// otherwise): the table's label mark raised, committed on its own outside a
// caller's transaction so the label stays used up whatever happens to the
// row.
Result<std::optional<int64_t>> take_label(const InsertPlan& plan, Store& store, MetaCache& meta,
                                          bool in_transaction);

// The new row as it is stored, in declared order, into `out` (cleared
// first): the label column takes `label`, a column the statement supplies
// takes its value (moved out of `values`), the rest their DEFAULT or NULL;
// then each column's affinity. NOT NULL is the caller's to check, where the
// row is about to be written.
void build_new_row(const InsertPlan& plan, std::vector<Value>& values,
                   std::optional<int64_t> label, std::vector<Value>& out);

// The key a new row takes: one past `last` when given (the previous row of a
// batch), else one past the tree's largest key; 1 in an empty table.
Result<int64_t> next_row_key(vmn::store::Tree& tree, std::optional<int64_t> last,
                             const std::string& table);

// The table's column names in declared order.
std::vector<std::string> column_names_of(const TableDef& table);

// The type an assigned value converts to under affinity: the column's
// declared type, TEXT for a name the table does not declare.
std::string_view assigned_type(const TableDef& table, std::string_view column);

}  // namespace vmn::engine::exec
