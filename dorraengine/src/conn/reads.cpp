// The read path of the dispatcher: planning, the COUNT(*) memos, the table's
// caches for the SELECT executor, and the result.
#include "conn/memo.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/exec/plan.hpp"

namespace vmn::engine {

namespace {

// The ordered-index column a SELECT could use: the first ORDER BY column
// under a LIMIT, else the column of MIN or MAX.
std::optional<std::string> ordered_candidate(const Plan& plan) {
  // Either a literal LIMIT or a bound LIMIT parameter counts, but only together with an ORDER BY.
  if ((plan.limit || plan.limit_is_param) && plan.order_first) return plan.order_first->column;
  if ((plan.aggregate_func == "min" || plan.aggregate_func == "max") && plan.aggregate_column)
    return plan.aggregate_column;
  return std::nullopt;
}

// Reads the first column of the first row, in either result layout. An empty result or a
// non-integer value gives nullopt, so no count is memoised for it.
std::optional<int64_t> first_int(const QueryResult& r) {
  if (r.positional) {
    if (r.values.empty() || r.values.front().empty()) return std::nullopt;
  } else if (r.rows.empty() || r.rows.front().empty()) {
    return std::nullopt;
  }
  const Value& v = r.positional ? r.values.front().front() : r.rows.front().front().second;
  if (!v.is_int()) return std::nullopt;
  return v.as_int();
}

}  // namespace

Result<ExecResult> BackingConnection::run_select(const SelectStmt& stmt, std::string_view text,
                                                 std::vector<Value> params, NamedParams named) {
  // The filtered-count memo is keyed by table and SQL text alone. The same text with different
  // bound values could count differently, so only statements without parameters use it.
  const bool no_params = params.empty() && !named.has_value();
  auto planned = plan::plan_select(stmt, catalog, std::move(params), std::move(named));
  if (!planned) return std::unexpected(std::move(planned.error()));
  const Plan& plan = *planned;
  const std::string& table = plan.table;
  // In scans-only mode no in-memory index is used, which also disables both count memos.
  const bool indexed = !scans_only() && conn::has_memory_index_columns(catalog, table);

  const bool plain = indexed && conn::plain_count(plan);
  // Count memos are neither read nor written inside a transaction.
  if (plain && !in_transaction) {
    if (auto memo = memoised_count(table)) {
      auto gen = meta::colgen(meta_cache, *store, table);
      // A memo answers only while the table's write generation equals the one it was stored under.
      if (gen && *gen == memo->generation) return conn::count_result(plan, memo->count);
    }
  }
  std::optional<FilteredCountKey> filtered_key;
  if (indexed && no_params && conn::filtered_count(plan)) {
    filtered_key = FilteredCountKey{table, std::string(text)};
    if (!in_transaction) {
      auto it = filtered_counts.find(*filtered_key);
      if (it != filtered_counts.end()) {
        auto gen = meta::colgen(meta_cache, *store, table);
        if (gen && *gen == it->second.generation) return conn::count_result(plan, it->second.count);
      }
    }
  }

  // The candidate column is used only if ordered_index_column accepts it for this table.
  const auto column = conn::ordered_index_column(*this, table, ordered_candidate(plan));
  TableCaches caches;
  // The caches hold pointers into the connection's own maps; id_index and the map subscripts below
  // create entries when absent.
  if (!scans_only()) caches.id = &id_index(table);
  if (indexed) {
    auto slot = col_indexes.find(table);
    // An existing column index is reused as it stands. Otherwise column_index creates one for the
    // catalog's in-memory index columns.
    caches.columns = slot != col_indexes.end()
                         ? &slot->second
                         : &column_index(table, conn::memory_index_columns(catalog, table));
  }
  if (column && !scans_only()) caches.ordered = &ordered_index_slot(table, *column);
  if (indexed && !scans_only()) {
    if (auto root = table_roots.find(table); root != table_roots.end()) {
      // Runs, chains and group memos are keyed by the table's root page, not by its name.
      caches.run = &sound_runs[root->second];
      // A full scan leaves DELETE its memo of the leaf chain.
      caches.chain = &leaf_chains[root->second];
    }
  }
  // An indexed read may build the column index, whose walk tells GROUP BY's
  // memo what the leaves hold.
  if ((plan.group_by || indexed) && !scans_only()) {
    if (auto root = table_roots.find(table); root != table_roots.end()) caches.group = &group_memos[root->second];
  }

  auto result = exec::execute_select_rows(plan, *store, catalog, table_roots, caches, pack_results);
  if (!result) return std::unexpected(std::move(result.error()));

  if (plain && !in_transaction) {
    auto gen = meta::colgen(meta_cache, *store, table);
    auto count = first_int(*result);
    // The generation is read after execution, and the count is stored only when the result's first
    // value is an integer.
    if (gen && count) row_counts[table] = CountMemo{*gen, *count};
  }
  if (filtered_key && !in_transaction) {
    auto gen = meta::colgen(meta_cache, *store, table);
    auto count = first_int(*result);
    if (gen && count) {
      // At the limit the whole map is cleared rather than one entry evicted.
      if (filtered_counts.size() >= conn::kFilteredCountLimit) filtered_counts.clear();
      filtered_counts[std::move(*filtered_key)] = CountMemo{*gen, *count};
    }
  }
  // A read-only connection offers its indexes to the registry after each SELECT outside a
  // transaction.
  if (read_only && !in_transaction) publish_read_model(table);

  // A packed result is returned packed only if the caller asked for it. Otherwise it is unpacked
  // and handled by the row paths below.
  if (result->packed) {
    if (pack_results) return ExecResult::from_packed(std::move(result->columns), std::move(*result->packed));
    result->unpack();
  }
  if (result->positional) return ExecResult::from_rows(std::move(result->columns), std::move(result->values));
  std::vector<std::vector<Value>> rows;
  rows.reserve(result->rows.size());
  // Named rows keep their values in column order and drop the names.
  for (auto& named_row : result->rows) {
    std::vector<Value> values;
    values.reserve(named_row.size());
    for (auto& [name, value] : named_row) values.push_back(std::move(value));
    rows.push_back(std::move(values));
  }
  return ExecResult::from_rows(std::move(result->columns), std::move(rows));
}

}  // namespace vmn::engine
