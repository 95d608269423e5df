#include "write_rows.hpp"

#include "try.hpp"

namespace vmn::engine::exec {

std::unexpected<EngineError> storage_error(vmn::store::StorageError&& e) {
  return std::unexpected(EngineError::from_storage(std::move(e)));
}

Status scan_selected_rows(Store& store, uint32_t root, const std::vector<std::string>& columns,
                          const Expr* where, std::vector<KeyedRow>& out) {
  auto tree = store.tree(root);
  auto entries = tree.full_scan();
  if (!entries) return storage_error(std::move(entries).error());
  for (auto& entry : *entries) {
    DE_LET(row, decode_row(entry.value, columns));
    if (where != nullptr && row_matches(*where, *row) != Truth::True) continue;
    out.push_back(KeyedRow{entry.key, std::move(*row)});
  }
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
