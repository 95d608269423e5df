// libFuzzer target for the SQL parser. Checks, beyond "no crash":
//  - every failure is an Operational error whose message is one of the
//    dialect's fixed texts, with "{}" standing for its variable parts;
//  - a rebuilt DDL (or PRAGMA) text lexes back to the original tokens, so the
//    catalog, which re-lexes it, reads what the user wrote;
//  - a rebuilt DDL text parses to itself with the same kind, as the replay of
//    stored texts at open needs;
//  - a copied statement prints the same as the original.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vmn/engine/parse/parser.hpp"

using namespace vmn::engine;

namespace {

constexpr std::string_view kMessages[] = {
    // lexer
    "unexpected token near: {}",
    "invalid integer literal: {}",
    "invalid real literal: {}",
    "invalid UTF-8 in SQL text",
    // statements
    "empty SQL statement",
    "CTEs (WITH ... AS) are not supported in this SQL subset",
    "unsupported statement type: '{}'",
    "UNION is not supported; set operations are outside the supported grammar",
    "INTERSECT is not supported; set operations are outside the supported grammar",
    "EXCEPT is not supported; set operations are outside the supported grammar",
    "unexpected trailing tokens after statement: '{}' at position {}",
    "expected IGNORE or REPLACE after OR, got '{}' at position {}",
    "expected NOTHING or UPDATE after DO, got '{}'",
    // token cursor
    "expected '{}', got '{}' at position {}",
    "expected identifier or name, got {} ('{}')",
    "expected token type INTEGER, got {} ('{}')",
    // expressions
    "window functions (OVER) are not supported in this SQL subset",
    "subquery in IN (...) is not supported; use parameterized IN (?, ...) instead",
    "IN list exceeds maximum allowed size of 1000; reduce the number of items or use a temporary "
    "table",
    "expression nesting depth exceeds maximum of 50; simplify the predicate",
    "subquery is not supported in this SQL subset",
    "COALESCE expects exactly 2 arguments, got {}",
    "unexpected keyword EXCLUDED in expression context",
    "unexpected token '{}' in expression",
    "non-hexadecimal number found in fromhex() arg at position {}",
    "non-hexadecimal number found in fromhex() arg",
    // SELECT
    "DISTINCT is not supported in this SQL subset",
    "function calls are not supported in the SELECT list; use COUNT(*) or SUM(col) for "
    "aggregates, or COALESCE(col, lit)",
    "a grouped COUNT(*) select list supports only plain columns beside the aggregate",
    "a COALESCE projection requires an output name (use AS <name>)",
    "expected table name, got '{}'",
    "JOIN ({}) is not supported; only single-table queries are allowed",
    "HAVING without GROUP BY is not supported",
    "HAVING COUNT(*) expects a comparison operator, got '{}'",
};

constexpr std::string_view kDdlKinds[] = {"pragma",           "drop_table",       "alter_rename_table",
                                          "alter_drop_column", "alter_add_column", "create_table",
                                          "create_index"};

// Matches `text` against `pattern`, where each "{}" stands for any text.
bool matches(std::string_view pattern, std::string_view text) {
  size_t hole = pattern.find("{}");
  if (hole == std::string_view::npos) return pattern == text;
  if (!text.starts_with(pattern.substr(0, hole))) return false;
  std::string_view rest_pattern = pattern.substr(hole + 2);
  for (size_t from = hole; from <= text.size(); ++from) {
    if (matches(rest_pattern, text.substr(from))) return true;
  }
  return false;
}

bool known_message(std::string_view m) {
  for (auto p : kMessages) {
    if (matches(p, m)) return true;
  }
  return false;
}

bool known_kind(std::string_view k) {
  for (auto d : kDdlKinds) {
    if (d == k) return true;
  }
  return false;
}

// Same token, allowing a whole REAL to come back as the equal INTEGER (it is
// rendered without a fraction).
bool same_token(const Token& a, const Token& b) {
  if (a.kind == TokenKind::Real && b.kind == TokenKind::Integer) {
    return a.real_value == static_cast<double>(b.int_value);
  }
  if (a.kind != b.kind) return false;
  if (a.kind == TokenKind::Real) return a.real_value == b.real_value;
  if (a.kind == TokenKind::Integer) return a.int_value == b.int_value;
  return a.text == b.text && a.bracketed == b.bracketed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  auto st = parser::parse(sql);
  if (!st) {
    if (st.error().error_class() != ErrorClass::Operational) std::abort();
    if (!known_message(st.error().message())) std::abort();
    return 0;
  }
  Statement copy = *st;
  if (ast::dump(copy) != ast::dump(*st)) std::abort();

  const auto* ddl = st->as<DdlStmt>();
  if (ddl == nullptr) return 0;
  if (!known_kind(ddl->kind)) std::abort();
  auto original = lexer::tokenize(sql);
  if (!original) std::abort();
  // EXPLAIN keeps only the explained statement, rendered as in messages.
  if (ascii_upper(parser::token_text((*original)[0])) == "EXPLAIN") return 0;
  auto relexed = lexer::tokenize(ddl->sql);
  if (!relexed || relexed->size() != original->size()) std::abort();
  for (size_t i = 0; i < original->size(); ++i) {
    if (!same_token((*original)[i], (*relexed)[i])) std::abort();
  }
  auto replayed = parser::parse(ddl->sql);
  if (!replayed) std::abort();
  const auto* again = replayed->as<DdlStmt>();
  if (again == nullptr || again->sql != ddl->sql || again->kind != ddl->kind) std::abort();
  return 0;
}
