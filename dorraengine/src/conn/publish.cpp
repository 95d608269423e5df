// Read models: a writer publishes the column and id indexes it built, with
// the committed row count, under the table's write generation and the
// store's write epoch; readers of the same store adopt a model only under
// exactly the generation and epoch their own snapshot sees, so an adopted
// index always describes the rows they read, also after another history of
// the store (a backup, a copy) was put in the file's place.
//
// Publication copies no index contents: the model shares the writer's maps,
// and the writer's later writes go to private copies (index_records.hpp).
#include <algorithm>
#include <limits>

#include "adoption.hpp"
#include "vmn/platform/try.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/index/index.hpp"
#include "vmn/engine/conn/registries.hpp"

namespace vmn::engine {

namespace conn {

std::vector<std::string> index_tables(const BackingConnection& conn) {
  std::vector<std::string> out;
  for (const auto& [name, root] : conn.table_roots)
    if (!memory_index_columns(conn.catalog, name).empty()) out.push_back(name);
  return out;
}

std::vector<std::string> demanded_index_tables(const BackingConnection& conn) {
  std::vector<std::string> out = index_tables(conn);
  std::erase_if(out, [&](const std::string& t) { return !index_demanded_recently(conn.store_key, t); });
  return out;
}

}  // namespace conn

Status BackingConnection::ensure_built(const std::string& table) {
  if (in_transaction || read_only) return {};
  auto root = table_roots.find(table);
  if (root == table_roots.end()) return {};
  auto columns = conn::memory_index_columns(catalog, table);
  if (columns.empty()) return {};
  VMN_LET(names, catalog.column_names(table));
  VMN_TRY(exec::ensure_col_index(column_index(table, std::move(columns)), *store, root->second, *names));
  if (std::ranges::find(*names, "id") != names->end())
    VMN_TRY(exec::ensure_id_index(id_index(table), *store, root->second, *names));
  return {};
}

void BackingConnection::publish_read_model(const std::string& table) {
  // Inside a transaction the indexes may hold rows no one has committed.
  if (in_transaction) return;
  auto it = col_indexes.find(table);
  if (it == col_indexes.end() || !it->second.built) return;
  auto generation = meta::colgen(meta_cache, *store, table);
  if (!generation) return;

  std::optional<uint64_t> count;
  if (!read_only) {
    if (auto root = table_roots.find(table); root != table_roots.end()) {
      if (auto n = store->tree_row_count(store->tree(root->second))) count = *n;
    }
  } else if (auto memo = row_counts.find(table);
             memo != row_counts.end() && memo->second.generation == *generation &&
             memo->second.count >= 0) {
    count = static_cast<uint64_t>(memo->second.count);
  }

  ReadModel model{it->second, IdIndex{}, count, store_file};
  if (auto ids = id_indexes.find(table); ids != id_indexes.end()) model.ids = ids->second;
  conn::offer_read_model(store_key, table, *generation, meta_cache.epoch, std::move(model));
}

void BackingConnection::publish_after_commit() {
  // A catalog that a failed reload left ahead of the file would describe
  // tables the file does not hold.
  if (meta_reload_pending) return;
  for (const std::string& table : conn::demanded_index_tables(*this)) {
    if (!conn::claim_publish_after_commit(store_key, table, conn::registry_now())) {
      conn::pending_publish_add(store_key, table);
      continue;
    }
    if (!ensure_built(table)) continue;
    publish_read_model(table);
    conn::pending_publish_remove(store_key, table);
  }
}

void BackingConnection::retry_pending_publishes() {
  if (read_only || in_transaction || meta_reload_pending) return;
  for (const std::string& table : conn::pending_publish_tables(store_key)) {
    if (!conn::index_demanded_recently(store_key, table)) {
      conn::pending_publish_remove(store_key, table);
      continue;
    }
    if (!conn::claim_retry_publish(store_key, table, conn::registry_now())) continue;
    if (!ensure_built(table)) continue;
    publish_read_model(table);
    conn::pending_publish_remove(store_key, table);
  }
}

Status BackingConnection::publish_read_models() {
  if (read_only) return op_error("publish_read_models: connection is not read-write");
  if (in_transaction) return op_error("publish_read_models: cannot run inside an open transaction");
  if (meta_reload_pending) VMN_TRY(reload_meta());
  for (const std::string& table : conn::index_tables(*this)) {
    VMN_TRY(ensure_built(table));
    publish_read_model(table);
  }
  return {};
}

void BackingConnection::adopt_or_build() {
  const auto now = conn::registry_now();
  for (const std::string& table : conn::index_tables(*this)) {
    const bool columns_built = conn::built_in(col_indexes, table);
    const bool ids_built = conn::built_in(id_indexes, table);
    if (!(columns_built && ids_built && row_counts.contains(table))) {
      auto generation = meta::colgen(meta_cache, *store, table);
      if (!generation) continue;
      auto model = conn::find_read_model(store_key, table, *generation, meta_cache.epoch);
      if (model && model->file == store_file) {
        if (!columns_built &&
            conn::same_column_set(model->columns.columns, conn::memory_index_columns(catalog, table)))
          col_indexes.insert_or_assign(table, std::move(model->columns));
        if (!ids_built && model->ids.built) id_indexes.insert_or_assign(table, std::move(model->ids));
        if (model->row_count && *model->row_count <= std::numeric_limits<int64_t>::max())
          row_counts[table] = CountMemo{*generation, static_cast<int64_t>(*model->row_count)};
      }
    }
    conn::record_index_demand(store_key, table, now);
  }
}

}  // namespace vmn::engine
