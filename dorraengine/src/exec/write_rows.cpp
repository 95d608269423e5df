#include "write_rows.hpp"

#include <optional>

#include "try.hpp"
#include "vmn/engine/meta.hpp"

namespace vmn::engine::exec {

std::unexpected<EngineError> storage_error(vmn::store::StorageError&& e) {
  return std::unexpected(EngineError::from_storage(std::move(e)));
}

Status scan_selected_rows(Store& store, uint32_t root, const std::vector<std::string>& columns,
                          const Expr* where, std::vector<KeyedRow>& out) {
  // The rows are decoded as the scan visits them rather than after copying
  // the whole table out, into one working row whose names stay put from row
  // to row; only rows that match are copied. The outcome is the collecting
  // scan's: a storage error anywhere wins over a decode error, else the first
  // decode error is reported, and `out` gains nothing on failure.
  const size_t before = out.size();
  RowMap row;
  row.reserve(columns.size());
  for (const std::string& name : columns) row.set(std::string_view(name), Value::null());
  std::optional<EngineError> decode_failed;
  auto tree = store.tree(root);
  auto scanned = tree.full_scan_each([&](int64_t key, std::span<const uint8_t> record) {
    if (decode_failed) return true;
    auto values = meta::decode_row(record);
    if (!values) {
      decode_failed = std::move(values).error();
      return true;
    }
    for (size_t i = 0; i < columns.size(); ++i) {
      row.set(std::string_view(columns[i]),
              i < values->size() ? std::move((*values)[i]) : Value::null());
    }
    if (where != nullptr && row_matches(*where, row) != Truth::True) return true;
    out.push_back(KeyedRow{key, row});
    return true;
  });
  if (!scanned || decode_failed) out.resize(before);
  if (!scanned) return storage_error(std::move(scanned).error());
  if (decode_failed) return std::unexpected(std::move(*decode_failed));
  return {};
}

RowMap row_of_values(const std::vector<std::string>& columns, const std::vector<Value>& values) {
  RowMap row;
  for (size_t j = 0; j < columns.size(); ++j) {
    eval::row_set(row, std::string_view(columns[j]), j < values.size() ? values[j] : Value());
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
