// Statement results, the statement cache and the write test of the guards.
#include <array>

#include "vmn/engine/parse/parser.hpp"
#include "vmn/engine/conn/conn.hpp"

namespace vmn::engine {

namespace {

// Each call makes a new empty name list, so a result without columns still holds a non-null
// columns pointer.
ColumnNames no_columns() { return std::make_shared<const std::vector<std::string>>(); }

}  // namespace

ExecResult ExecResult::empty() {
  ExecResult r;
  r.columns = no_columns();
  return r;
}

ExecResult ExecResult::from_rows(std::vector<std::string> columns,
                                 std::vector<std::vector<Value>> rows) {
  ExecResult r;
  r.columns = std::make_shared<const std::vector<std::string>>(std::move(columns));
  r.rows.reserve(rows.size());
  // Every row points at the same shared column list instead of copying the names.
  for (auto& values : rows) r.rows.push_back(ResultRow{std::move(values), r.columns});
  return r;
}

ExecResult ExecResult::from_packed(std::vector<std::string> columns, PackedRows rows) {
  ExecResult r;
  r.columns = std::make_shared<const std::vector<std::string>>(std::move(columns));
  r.packed = std::move(rows);
  return r;
}

// For example, true gives one row with one column, query_only, holding the integer 1.
ExecResult ExecResult::query_only_row(bool flag) {
  std::vector<std::vector<Value>> rows;
  rows.push_back({Value::integer(flag ? 1 : 0)});
  return from_rows({"query_only"}, std::move(rows));
}

ExecResult ExecResult::from_write(const WriteOutcome& outcome) {
  ExecResult r = empty();
  r.lastrowid = outcome.lastrowid;
  r.rowcount = outcome.rowcount;
  return r;
}

size_t FilteredCountKeyHash::operator()(const FilteredCountKey& k) const noexcept {
  size_t h = std::hash<std::string_view>{}(k.table);
  // Combines the two hashes as hash(table) * 31 + hash(sql), so swapping the table and the SQL
  // usually gives a different hash.
  return h * 31 + std::hash<std::string_view>{}(k.sql);
}

Result<Statement> BackingConnection::prepare(std::string_view sql) {
  auto shared = prepare_shared(sql);
  if (!shared) return std::unexpected(std::move(shared.error()));
  // Copies the statement out of its shared pointer; the cache keeps its own entry.
  return **shared;
}

Result<std::shared_ptr<const Statement>> BackingConnection::prepare_shared(std::string_view sql, bool routed) {
  auto& cache = statement_cache;
  const size_t held = cache.entries.size();
  if (held > 0) {
    auto it = cache.entries.find(sql);
    if (it != cache.entries.end()) {
      // Once any caller asks for the routed form, the entry stays routed.
      it->second.routed = it->second.routed || routed;
      return it->second.statement;
    }
  }
  auto parsed = parser::parse(sql);
  // The parse count goes up even when the parse fails.
  ++cache.parses;
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // At capacity the whole cache is cleared rather than one entry evicted. Statements already
  // handed out stay alive through their shared pointers.
  if (held >= StatementCache::kCapacity) cache.entries.clear();
  auto shared = std::make_shared<const Statement>(std::move(*parsed));
  cache.entries.emplace(std::string(sql), StatementCache::Entry{shared, routed});
  return shared;
}

namespace conn {

// `upper` must already be upper-case. The trailing space keeps "INSERTED" from matching. Among the
// bare words, only INSERT, UPDATE and DELETE count, so "DROP" alone does not.
bool is_write_statement(std::string_view upper) {
  static constexpr std::array<std::string_view, 6> prefixes = {
      "INSERT ", "UPDATE ", "DELETE ", "CREATE ", "ALTER ", "DROP "};
  for (auto p : prefixes)
    if (upper.starts_with(p)) return true;
  return upper == "INSERT" || upper == "UPDATE" || upper == "DELETE";
}

}  // namespace conn
}  // namespace vmn::engine
