// Row building shared by the writers: stored records as working rows, and the
// DEFAULT, affinity and NOT NULL rules of a new row.
#include "insert_rows.hpp"

#include <limits>

#include "vmn/platform/try.hpp"
#include "vmn/engine/catalog/affinity.hpp"
#include "vmn/engine/exec/insert.hpp"
#include "vmn/engine/catalog/meta.hpp"

namespace vmn::engine::exec {

// Decodes the record, then pairs values with `column_names` by position. A record with fewer
// values than names gets NULL for the rest, and values past the last name are dropped. For
// example, names (a, b, c) over a two-value record give c = NULL.
Result<RowMap> decode_row(std::span<const uint8_t> record,
                          const std::vector<std::string>& column_names) {
  VMN_LET(values, meta::decode_row(record));
  RowMap row;
  row.reserve(column_names.size());
  // A table's column names differ from one another (the catalog refuses a
  // repeat), so each is added without a search of those before it.
  for (size_t i = 0; i < column_names.size(); ++i) {
    row.add_new(std::string_view(column_names[i]),
                i < values->size() ? std::move((*values)[i]) : Value::null());
  }
  return row;
}

// The value is chosen in order: a non-NULL `supplied` is moved in; otherwise the DEFAULT is
// copied; otherwise a default-constructed Value is used. With the default `kept_kinds` of 0, no
// bit matches, so every value goes through apply_affinity.
Value stored_value(const ColumnDef& column, Value* supplied, uint8_t kept_kinds) {
  Value v;
  if (supplied != nullptr && !supplied->is_null()) {
    v = std::move(*supplied);
  } else if (column.default_value) {
    v = *column.default_value;
  }
  // Skips the conversion when affinity would keep this kind. For example, an INTEGER column's mask
  // holds Null, Blob and Int, so an Int returns here while a Text goes on to apply_affinity.
  if (kept_kinds & (1u << static_cast<unsigned>(v.kind()))) return v;
  return catalog::apply_affinity(std::move(v), column.decl_type);
}

// Only exact, canonical type names match. Any other type keeps Int, Float and Text as well as Null
// and Blob.
uint8_t kinds_kept_by_affinity(std::string_view type) {
  auto bit = [](Value::Kind k) { return static_cast<uint8_t>(1u << static_cast<unsigned>(k)); };
  const uint8_t always = bit(Value::Kind::Null) | bit(Value::Kind::Blob);
  if (type == "INTEGER" || type == "NUMERIC") return always | bit(Value::Kind::Int);
  if (type == "REAL") return always | bit(Value::Kind::Float);
  if (type == "TEXT") return always | bit(Value::Kind::Text);
  return always | bit(Value::Kind::Int) | bit(Value::Kind::Float) | bit(Value::Kind::Text);
}

Result<std::vector<Value>> enforce_not_null(const std::vector<ColumnDef>& columns,
                                            const NewRowMap& row, std::string_view table) {
  std::vector<Value> values;
  values.reserve(columns.size());
  for (const ColumnDef& c : columns) {
    // A column missing from the map counts as NULL, so its DEFAULT applies. Passing no kept_kinds
    // means every value is converted.
    auto it = row.find(c.name);
    Value supplied = it == row.end() ? Value::null() : it->second;
    values.push_back(stored_value(c, &supplied));
  }
  VMN_TRY(check_not_null(columns, values, table));
  return values;
}

Status check_not_null(const std::vector<ColumnDef>& columns, const std::vector<Value>& values,
                      std::string_view table) {
  for (size_t i = 0; i < columns.size(); ++i) {
    // A row shorter than `columns` counts its missing tail as NULL. The first failing column in
    // declared order is the one reported.
    bool is_null = i >= values.size() || values[i].is_null();
    if (is_null && !columns[i].nullable) {
      return op_error("NOT NULL constraint failed: " + std::string(table) + "." + columns[i].name);
    }
  }
  return {};
}

Result<std::optional<int64_t>> take_label(const InsertPlan& plan, Store& store, MetaCache& meta,
                                          bool in_transaction) {
  if (!plan.label_column) return std::optional<int64_t>();
  // The commit flag is `!in_transaction`: only outside a caller's transaction is the raised mark
  // committed on its own.
  VMN_LET(mark, meta::write_hwm(meta, store, plan.stmt->table, !in_transaction));
  return std::optional<int64_t>(*mark);
}

void build_new_row(const InsertPlan& plan, std::vector<Value>& values,
                   std::optional<int64_t> label, std::vector<Value>& out) {
  const std::vector<ColumnDef>& columns = plan.table->columns;
  out.clear();
  out.reserve(columns.size());
  for (size_t j = 0; j < columns.size(); ++j) {
    Value label_value;
    Value* supplied = nullptr;
    // The label column takes precedence over any value the statement maps to it. `*label` is read
    // unchecked, so a plan with a label column needs the label from take_label.
    if (plan.label_column && *plan.label_column == j) {
      label_value = Value::integer(*label);
      supplied = &label_value;
    } else if (plan.source[j]) {
      // The taken value is moved out, leaving `values[i]` moved-from.
      supplied = &values[*plan.source[j]];
    }
    out.push_back(stored_value(columns[j], supplied, plan.kept_kinds[j]));
  }
}

Result<int64_t> next_row_key(vmn::store::Tree& tree, std::optional<int64_t> last,
                             const std::string& table) {
  // A known `last` avoids walking the tree. For example, last = 41 gives 42 without a read.
  std::optional<int64_t> max = last;
  if (!max) {
    auto found = tree.max_key();
    if (!found) return std::unexpected(EngineError::from_storage(std::move(found).error()));
    max = *found;
  }
  if (!max) return 1;
  // Nothing wraps round: a new key below the others would break the
  // ascending order that every reader relies on.
  if (*max == std::numeric_limits<int64_t>::max()) {
    return op_error("insert: row key out of range in table " + table);
  }
  return *max + 1;
}

std::vector<std::string> column_names_of(const TableDef& table) {
  std::vector<std::string> out;
  out.reserve(table.columns.size());
  for (const ColumnDef& c : table.columns) out.push_back(c.name);
  return out;
}

std::string_view assigned_type(const TableDef& table, std::string_view column) {
  for (const ColumnDef& c : table.columns) {
    if (c.name == column) return c.decl_type;
  }
  // A name the table does not declare converts as TEXT.
  return "TEXT";
}

}  // namespace vmn::engine::exec
