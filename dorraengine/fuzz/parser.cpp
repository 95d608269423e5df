// libFuzzer target for the SQL parser. Checks, beyond "no crash":
//  - every failure is an Operational error with one of the dialect's fixed
//    messages;
//  - a rebuilt DDL (or PRAGMA) text lexes back to the original tokens, so the
//    catalog, which re-lexes it, reads what the user wrote;
//  - a copied statement prints the same as the original.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dorraengine/parser.hpp"

using namespace dorraengine;

namespace {

constexpr std::string_view kPrefixes[] = {
    "unexpected token near: ",
    "invalid integer literal: ",
    "invalid real literal: ",
    "invalid UTF-8 in SQL text",
    "empty SQL statement",
    "CTEs (WITH ... AS) are not supported in this SQL subset",
    "unsupported statement type: '",
    "unexpected trailing tokens after statement: '",
    "expected IGNORE or REPLACE after OR, got '",
    "expected NOTHING or UPDATE after DO, got '",
    "expected '",
    "expected identifier or name, got ",
    "expected token type INTEGER, got ",
    "window functions (OVER) are not supported in this SQL subset",
    "subquery in IN (...) is not supported; use parameterized IN (?, ...) instead",
    "IN list exceeds maximum allowed size of 1000; reduce the number of items or use a temporary table",
    "expression nesting depth exceeds maximum of 50; simplify the predicate",
    "subquery is not supported in this SQL subset",
    "COALESCE expects exactly 2 arguments, got ",
    "unexpected keyword EXCLUDED in expression context",
    "unexpected token '",
    "non-hexadecimal number found in fromhex() arg",
    "DISTINCT is not supported in this SQL subset",
    "function calls are not supported in the SELECT list; use COUNT(*) or SUM(col) for aggregates, or COALESCE(col, lit)",
    "a grouped COUNT(*) select list supports only plain columns beside the aggregate",
    "a COALESCE projection requires an output name (use AS <name>)",
    "expected table name, got '",
    "JOIN (",
    "HAVING without GROUP BY is not supported",
    "HAVING COUNT(*) expects a comparison operator, got '",
};

constexpr std::string_view kSetOps[] = {"UNION", "INTERSECT", "EXCEPT"};

bool known_message(std::string_view m) {
  for (auto p : kPrefixes) {
    if (m.starts_with(p)) return true;
  }
  for (auto w : kSetOps) {
    if (m == std::string(w) + " is not supported; set operations are outside the supported grammar") {
      return true;
    }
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
  auto original = lexer::tokenize(sql);
  if (!original) std::abort();
  if (ddl == nullptr || ascii_upper(parser::token_text((*original)[0])) == "EXPLAIN") return 0;
  auto relexed = lexer::tokenize(ddl->sql);
  if (!relexed || relexed->size() != original->size()) std::abort();
  for (size_t i = 0; i < original->size(); ++i) {
    if (!same_token((*original)[i], (*relexed)[i])) std::abort();
  }
  return 0;
}
