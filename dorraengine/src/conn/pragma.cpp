// PRAGMAs: eight fixed names matched by prefix on the upper-cased text, each
// answering from or changing the connection, its store or its catalog. Any
// other PRAGMA is accepted and answers nothing.
#include <charconv>
#include <limits>

#include "conn/text.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/parse/parser.hpp"

namespace vmn::engine {

namespace conn {

std::string pragma_value(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view v = trim(text.substr(eq + 1));
  while (!v.empty() && v.back() == ';') v.remove_suffix(1);
  // The second trim removes the space that stood before the semicolons, as in "-2000 ;".
  return std::string(trim(v));
}

// Takes the text between the first '(' and the last ')' and strips every quote or bracket
// character at either end, so "table_info([users])" gives "users". If either parenthesis is
// missing or they are reversed, the result is empty.
std::string pragma_table_arg(std::string_view text) {
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  std::string_view v = trim(text.substr(open + 1, close - open - 1));
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '[' || c == ']'; };
  while (!v.empty() && quote(v.front())) v.remove_prefix(1);
  while (!v.empty() && quote(v.back())) v.remove_suffix(1);
  return std::string(v);
}

std::optional<int64_t> pragma_int(std::string_view v) {
  // One optional sign, then digits only; from_chars takes '-' but not '+'.
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    // Rejects a second sign, as in "+-5" or "++5".
    if (!v.empty() && (v.front() == '-' || v.front() == '+')) return std::nullopt;
  }
  // An empty text, or a lone "-", has no digits.
  if (v.empty() || v == "-") return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Trailing characters ("12abc") and values beyond int64_t (result_out_of_range) both give
  // nullopt.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// The comparison is exact, so the caller must pass upper-cased text. Any other word, such as "YES"
// or an empty value, is false.
bool pragma_truth(std::string_view upper_value) {
  return upper_value == "1" || upper_value == "TRUE" || upper_value == "ON";
}

uint64_t cache_pages_for(int64_t n) {
  // |n| in KiB as 8192-byte pages; -INT64_MIN does not fit a signed 64-bit
  // integer, so the magnitude is taken unsigned.
  const uint64_t kib = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // For example, -2000 gives 2000 / 8 = 250 pages, and -4 gives 0, which is raised to the minimum
  // of 1 page.
  return std::max<uint64_t>(1, kib / 8);
}

}  // namespace conn

namespace {

std::unexpected<EngineError> storage_fail(vmn::store::StorageError&& err) {
  return std::unexpected(EngineError::from_storage(std::move(err)));
}

// Builds a result with one column and one row.
ExecResult one(const char* column, Value v) {
  std::vector<std::vector<Value>> rows;
  rows.push_back({std::move(v)});
  return ExecResult::from_rows({column}, std::move(rows));
}

}  // namespace

// `upper` must be the upper-cased form of `text`. Names are matched against `upper`, but table
// arguments are read from `text` so that they keep their case.
Result<ExecResult> BackingConnection::pragma(std::string_view text, std::string_view upper) {
  using namespace conn;
  const bool has_eq = upper.find('=') != std::string_view::npos;
  if (upper.size() < 17) return ExecResult::empty();
  if (upper.starts_with("PRAGMA JOURNAL_MODE")) {
    // Only the value WAL changes the store. A read, or any other value, still answers "wal".
    if (has_eq && pragma_value(upper) == "WAL") {
      if (auto ok = store->enable_wal_mode(); !ok) return storage_fail(std::move(ok.error()));
    }
    return one("journal_mode", Value::text("wal"));
  }
  // Only the bare, exact text matches here. Forms with '=', a trailing ';' or extra spaces fall
  // through to the empty answer at the end.
  if (upper == "PRAGMA FOREIGN_KEYS") return one("foreign_keys", Value::integer(1));
  if (upper.starts_with("PRAGMA CACHE_SIZE")) {
    if (has_eq) {
      if (auto n = pragma_int(pragma_value(upper))) {
        // A positive value is a page count, zero passes nullopt to the store, and a negative value
        // is KiB converted by cache_pages_for. An unparsable value changes nothing.
        if (*n > 0) store->set_cache_pages(static_cast<uint64_t>(*n));
        else if (*n == 0) store->set_cache_pages(std::nullopt);
        else store->set_cache_pages(cache_pages_for(*n));
      }
    }
    return ExecResult::empty();
  }
  // Anything after the name, such as an argument in parentheses, is ignored; the checkpoint always
  // runs.
  if (upper.starts_with("PRAGMA WAL_CHECKPOINT")) {
    if (auto ok = store->checkpoint(); !ok) return storage_fail(std::move(ok.error()));
    return ExecResult::empty();
  }
  if (upper.starts_with("PRAGMA QUERY_ONLY")) {
    // Without '=', the current flag is reported instead of changed.
    if (!has_eq) return ExecResult::query_only_row(query_only);
    // Any value other than 1, TRUE or ON turns the flag off.
    query_only = pragma_truth(pragma_value(upper));
    return ExecResult::empty();
  }
  if (upper.starts_with("PRAGMA INDEX_LIST")) {
    std::vector<std::vector<Value>> rows;
    for (const auto& r : catalog.index_list(pragma_table_arg(text)))
      rows.push_back({Value::integer(r.seq), Value::text(r.name), Value::integer(r.unique ? 1 : 0),
                      Value::text(r.origin), Value::integer(r.partial ? 1 : 0)});
    return ExecResult::from_rows({"seq", "name", "unique", "origin", "partial"}, std::move(rows));
  }
  if (upper.starts_with("PRAGMA TABLE_INFO")) {
    std::vector<std::vector<Value>> rows;
    // An unknown table gives no rows but still gives the six column names.
    if (auto info = catalog.table_info(pragma_table_arg(text))) {
      for (auto& r : *info)
        rows.push_back({Value::integer(r.cid), Value::text(r.name), Value::text(r.type),
                        Value::integer(r.notnull), r.dflt_value, Value::integer(r.pk)});
    }
    return ExecResult::from_rows({"cid", "name", "type", "notnull", "dflt_value", "pk"},
                                 std::move(rows));
  }
  if (upper.starts_with("PRAGMA BUSY_TIMEOUT")) {
    if (has_eq) {
      // A value that does not parse leaves the timeout unchanged. A negative value is stored as
      // given. Either way, the current value is answered.
      if (auto n = pragma_int(pragma_value(upper))) busy_timeout = *n;
    }
    return one("busy_timeout", Value::integer(busy_timeout));
  }
  return ExecResult::empty();
}

}  // namespace vmn::engine

namespace vmn::engine::conn {

// Runs on raw SQL before dispatch. It handles QUERY_ONLY itself, updating the caller's flag, and
// refuses writes while that flag is set. Any other text is passed on trimmed, in its original
// case.
PrecheckOutcome raw_precheck(bool& query_only, std::string_view sql) {
  const std::string_view text = trim(sql);
  const std::string upper = ascii_upper(text);
  if (upper.size() > 16 && upper.starts_with("PRAGMA QUERY_ONLY")) {
    if (upper.find('=') == std::string::npos) return {PrecheckOutcome::Kind::QueryOnlyRead, {}};
    query_only = pragma_truth(pragma_value(upper));
    return {PrecheckOutcome::Kind::QueryOnlySet, {}};
  }
  // The cheap text test on the upper-cased statement comes first; parsing happens only when it
  // does not already refuse.
  if (query_only && is_write_statement(upper)) return {PrecheckOutcome::Kind::ReadOnlyWrite, {}};
  if (query_only) {
    // The text test misses a keyword after a comment, a tab or a line break;
    // the parsed kind does not.
    if (auto st = parser::parse(text); st && writes(*st)) return {PrecheckOutcome::Kind::ReadOnlyWrite, {}};
  }
  return {PrecheckOutcome::Kind::PassOn, std::string(text)};
}

}  // namespace vmn::engine::conn
