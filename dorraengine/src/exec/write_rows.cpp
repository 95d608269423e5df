#include "write_rows.hpp"

#include <optional>

#include "exec/scan.hpp"

#include "try.hpp"
#include "vmn/engine/meta.hpp"

namespace vmn::engine::exec {

std::unexpected<EngineError> storage_error(vmn::store::StorageError&& e) {
  return std::unexpected(EngineError::from_storage(std::move(e)));
}

Status scan_selected_rows(Store& store, uint32_t root, const std::vector<std::string>& columns,
                          const Expr* where, std::vector<KeyedRow>& out) {
  // Every field of every row is checked (a damaged record fails the
  // statement whatever its WHERE says), but only WHERE's columns are built,
  // and a row's other columns only when it matches. The working row holds
  // the table's columns alone: "_rowkey" is no name of it.
  ScanSpec spec;
  spec.full = true;
  spec.first.assign(columns.size(), false);
  spec.rest.assign(columns.size(), true);
  spec.where = where;
  spec.rowkey = false;
  const size_t before = out.size();
  auto scanned = stream_rows(store, root, columns, spec, [&](ScanRow& row) -> Result<bool> {
    auto values = row.take_values();
    if (!values) return std::unexpected(std::move(values).error());
    out.push_back(KeyedRow{row.key(), row_of_values(columns, std::move(*values))});
    return true;
  });
  if (!scanned) out.resize(before);
  return scanned;
}

RowMap row_of_values(const std::vector<std::string>& columns, const std::vector<Value>& values) {
  RowMap row;
  for (size_t j = 0; j < columns.size(); ++j) {
    eval::row_set(row, std::string_view(columns[j]), j < values.size() ? values[j] : Value());
  }
  return row;
}

RowMap row_of_values(const std::vector<std::string>& columns, std::vector<Value>&& values) {
  RowMap row;
  row.reserve(columns.size());
  for (size_t j = 0; j < columns.size(); ++j) {
    eval::row_set(row, std::string_view(columns[j]),
                  j < values.size() ? std::move(values[j]) : Value());
  }
  return row;
}

std::vector<Value> values_of_row(const std::vector<ColumnDef>& columns, const RowMap& row) {
  std::vector<Value> out;
  out.reserve(columns.size());
  for (const ColumnDef& c : columns) out.push_back(eval::row_get(row, c.name));
  return out;
}

Status raise_generation_before_write(AutocommitGuard& guard, MetaCache& meta, Store& store,
                                     const std::string& table, TableCaches caches) {
  if (caches.columns == nullptr) return {};
  if (auto g = meta::bump_colgen(meta, store, table); !g) {
    abandon_autocommit(guard);
    return std::unexpected(std::move(g).error());
  }
  return {};
}

}  // namespace vmn::engine::exec
