// SELECT grammar: the select list (which decides one of the four select-list
// forms of SelectStmt), FROM one table, then WHERE, GROUP BY with HAVING
// COUNT(*), ORDER BY of one or two terms, LIMIT and OFFSET, in that order.
#include "vmn/engine/parse/parser.hpp"
#include "vmn/platform/try.hpp"

namespace vmn::engine {

// One parsed select-list entry. expr is set for Expression items and name for Column items,
// neither is set for CountStar, and alias holds the AS name or a bare word that follows.
struct Parser::SelectItem {
  enum class Kind { Expression, Column, CountStar } kind;
  std::optional<Expr> expr;
  std::string name;
  std::optional<std::string> alias;
};

namespace {

// The output name of a literal projection written without alias.
std::string literal_output_name(const Value& v) {
  // For example, SELECT 'abc' FROM t names its column abc without quotes, and 2.50 gives 2.5
  // through real_token_text. Other kinds, NULL included, give NULL.
  switch (v.kind()) {
    case Value::Kind::Int:
      return std::to_string(v.as_int());
    case Value::Kind::Float:
      return real_token_text(v.as_float());
    case Value::Kind::Text:
      return v.as_text();
    default:
      return "NULL";
  }
}

}  // namespace

// A bare word other than FROM also counts as an alias, so SELECT a b FROM t names column a as b.
// With neither form the optional is empty and nothing is consumed.
Result<std::optional<std::string>> Parser::parse_alias() {
  if (match_words({"AS"})) {
    advance();
    VMN_LET(name, expect_identifier());
    return std::optional<std::string>(std::move(*name));
  }
  if (is_word(cur()) && ascii_upper(cur().text) != "FROM") {
    return std::optional<std::string>(parser::token_text(next_token()));
  }
  return std::optional<std::string>();
}

Result<Parser::SelectItem> Parser::parse_select_item() {
  if (match_words({"COUNT"}) && is_punct(peek(1), '(')) {
    advance();
    VMN_TRY(expect("("));
    VMN_TRY(expect("*"));
    VMN_TRY(expect(")"));
    VMN_LET(alias, parse_alias());
    return SelectItem{SelectItem::Kind::CountStar, std::nullopt, "", std::move(*alias)};
  }
  if (match_words({"COALESCE"}) && is_punct(peek(1), '(')) {
    VMN_LET(e, parse_coalesce_call());
    VMN_LET(alias, parse_alias());
    return SelectItem{SelectItem::Kind::Expression, std::move(*e), "", std::move(*alias)};
  }
  switch (cur().kind) {
    case TokenKind::Integer: case TokenKind::Real: case TokenKind::String:
    case TokenKind::Blob: case TokenKind::Placeholder: case TokenKind::NamedParam: {
      VMN_LET(e, parse_primary());
      VMN_LET(alias, parse_alias());
      return SelectItem{SelectItem::Kind::Expression, std::move(*e), "", std::move(*alias)};
    }
    case TokenKind::Keyword:
      if (match_words({"FALSE", "NULL", "TRUE"})) {
        VMN_LET(e, parse_primary());
        VMN_LET(alias, parse_alias());
        return SelectItem{SelectItem::Kind::Expression, std::move(*e), "", std::move(*alias)};
      }
      break;
    default:
      break;
  }
  // Any other word is a column unless ( follows. In that case the call is skipped up to its
  // matching ) or the end, so that a trailing OVER gets the window-function message, and the call
  // is rejected either way. SUM(x) after another item ends up here.
  VMN_LET(name, expect_identifier());
  if (is_punct(cur(), '(')) {
    advance();
    for (int open = 1; open > 0 && cur().kind != TokenKind::Eof; advance()) {
      if (is_punct(cur(), '(')) ++open;
      if (is_punct(cur(), ')')) --open;
    }
    if (match_words({"OVER"})) {
      return op_error("window functions (OVER) are not supported in this SQL subset");
    }
    return op_error(
        "function calls are not supported in the SELECT list; use COUNT(*) or SUM(col) for "
        "aggregates, or COALESCE(col, lit)");
  }
  VMN_LET(alias, parse_alias());
  return SelectItem{SelectItem::Kind::Column, std::nullopt, std::move(*name), std::move(*alias)};
}

Status Parser::parse_general_select_list(SelectStmt& s) {
  std::vector<SelectItem> items;
  do {
    if (!items.empty()) advance();
    VMN_LET(item, parse_select_item());
    items.push_back(std::move(*item));
  } while (at_comma());

  // The items decide the SelectStmt form. Any COUNT(*) gives grouped_items, so a, COUNT(*) AS n
  // gives (col a a) and (count n). All-unaliased columns give plain columns, as in a, b. Anything
  // else gives projections, so a AS x, 1 gives (x, column a) and (1, literal 1).
  bool any_count = false, all_plain = true;
  for (const SelectItem& it : items) {
    any_count |= it.kind == SelectItem::Kind::CountStar;
    all_plain &= it.kind == SelectItem::Kind::Column && !it.alias;
  }
  if (any_count) {
    for (SelectItem& it : items) {
      if (it.kind == SelectItem::Kind::Expression) {
        return op_error(
            "a grouped COUNT(*) select list supports only plain columns beside the aggregate");
      }
      if (it.kind == SelectItem::Kind::Column) {
        s.grouped_items.push_back({"col", it.alias.value_or(it.name), it.name});
      } else {
        // Without an alias the count column is named COUNT(*), and that name is also stored as
        // count_output_name.
        std::string out = it.alias.value_or("COUNT(*)");
        s.grouped_items.push_back({"count", out, ""});
        s.count_output_name = std::move(out);
      }
    }
    return {};
  }
  if (all_plain) {
    for (SelectItem& it : items) s.columns.push_back(std::move(it.name));
    return {};
  }
  for (SelectItem& it : items) {
    if (it.kind == SelectItem::Kind::Column) {
      s.projections.push_back({it.alias.value_or(it.name), Expr::column(it.name)});
    } else if (it.alias) {
      s.projections.push_back({std::move(*it.alias), std::move(*it.expr)});
    } else if (const auto* lit = it.expr->as<LiteralExpr>()) {
      s.projections.push_back({literal_output_name(lit->value), std::move(*it.expr)});
    } else {
      return op_error("a COALESCE projection requires an output name (use AS <name>)");
    }
  }
  return {};
}

Status Parser::parse_select_list(SelectStmt& s) {
  if (is_punct(cur(), '*')) {
    advance();
    s.columns = {"*"};
    return {};
  }
  // Finds the token after the optional alias to choose between a lone COUNT(*) and a grouped list.
  // Tokens 0 to 3 are COUNT ( * ), so k is 6 after AS name, 5 after a bare alias word, and 4
  // otherwise. A comma there, as in COUNT(*) n, a, sends the whole list down the general path.
  if (match_words({"COUNT"}) && is_punct(peek(1), '(') && is_punct(peek(2), '*') &&
      is_punct(peek(3), ')')) {
    size_t k = 4;
    const Token& after = peek(4);
    if (ascii_upper(parser::token_text(after)) == "AS") {
      k = 6;
    } else if (is_word(after) && ascii_upper(after.text) != "FROM") {
      k = 5;
    }
    if (!is_punct(peek(k), ',')) {
      VMN_TRY(expect("COUNT"));
      VMN_TRY(expect("("));
      VMN_TRY(expect("*"));
      VMN_TRY(expect(")"));
      s.aggregate_func = "count";
      VMN_LET(alias, parse_alias());
      s.aggregate_alias = std::move(*alias);
      return {};
    }
    return parse_general_select_list(s);
  }
  // A leading SUM, MIN or MAX takes exactly one column and no alias, so SELECT SUM(x) AS s and
  // SUM(x), y both fail at the FROM expect.
  if (match_words({"SUM", "MIN", "MAX"})) {
    std::string func = peek_upper() == "SUM" ? "sum" : peek_upper() == "MIN" ? "min" : "max";
    advance();
    VMN_TRY(expect("("));
    VMN_LET(col, expect_identifier());
    VMN_TRY(expect(")"));
    s.aggregate_func = std::move(func);
    s.aggregate_column = std::move(*col);
    return {};
  }
  return parse_general_select_list(s);
}

// DATETIME(col) is the only call allowed in ORDER BY, and ASC is the default when no direction
// follows.
Result<OrderTerm> Parser::parse_order_term() {
  OrderTerm t;
  if (match_words({"DATETIME"}) && is_punct(peek(1), '(')) {
    advance();
    VMN_TRY(expect("("));
    VMN_LET(col, expect_identifier());
    VMN_TRY(expect(")"));
    t.column = std::move(*col);
    t.datetime = true;
  } else {
    VMN_LET(col, expect_identifier());
    t.column = std::move(*col);
  }
  if (match_words({"DESC"})) {
    advance();
    t.descending = true;
  } else if (match_words({"ASC"})) {
    advance();
  }
  return t;
}

// Clauses are read in a fixed order and each is optional. A clause out of order, such as LIMIT
// before WHERE, is left unread for the caller.
Status Parser::parse_select_tail(SelectStmt& s) {
  VMN_LET(where, parse_where());
  s.where_clause = std::move(*where);
  if (match_words({"GROUP"})) {
    advance();
    VMN_TRY(expect("BY"));
    VMN_LET(col, expect_identifier());
    s.group_by = std::move(*col);
    if (match_words({"HAVING"})) {
      advance();
      VMN_TRY(expect("COUNT"));
      VMN_TRY(expect("("));
      VMN_TRY(expect("*"));
      VMN_TRY(expect(")"));
      // HAVING takes only COUNT(*), one of these operators and an integer literal, as in HAVING
      // COUNT(*) >= 2; <> is stored as !=.
      static constexpr std::string_view kOps[] = {">", "<", "=", ">=", "<=", "!=", "<>"};
      bool ok = false;
      if (cur().kind == TokenKind::Op) {
        for (auto op : kOps) ok |= cur().text == op;
      }
      if (!ok) {
        return op_error("HAVING COUNT(*) expects a comparison operator, got '" + peek_text() +
                        "'");
      }
      s.having_op = next_token().text;
      if (s.having_op == "<>") s.having_op = "!=";
      VMN_LET(n, expect_integer());
      s.having_count = *n;
    }
  } else if (match_words({"HAVING"})) {
    return op_error("HAVING without GROUP BY is not supported");
  }
  if (match_words({"ORDER"})) {
    advance();
    VMN_TRY(expect("BY"));
    VMN_LET(first, parse_order_term());
    s.order_first = std::move(*first);
    // At most two ORDER BY terms are read, so a third comma is left unread.
    if (at_comma()) {
      advance();
      VMN_LET(second, parse_order_term());
      s.order_second = std::move(*second);
    }
  }
  // OFFSET is read only after LIMIT. Each takes ? or an integer literal, and a ? sets the matching
  // _is_param flag instead of a value.
  if (match_words({"LIMIT"})) {
    advance();
    if (cur().kind == TokenKind::Placeholder) {
      advance();
      s.limit_is_param = true;
    } else {
      VMN_LET(n, expect_integer());
      s.limit = *n;
    }
    if (match_words({"OFFSET"})) {
      advance();
      if (cur().kind == TokenKind::Placeholder) {
        advance();
        s.offset_is_param = true;
      } else {
        VMN_LET(n, expect_integer());
        s.offset = *n;
      }
    }
  }
  return {};
}

Result<SelectStmt> Parser::parse_select() {
  SelectStmt s;
  VMN_TRY(expect("SELECT"));
  if (match_words({"DISTINCT"})) return op_error("DISTINCT is not supported in this SQL subset");
  VMN_TRY(parse_select_list(s));
  VMN_TRY(expect("FROM"));
  // Only one table name is read. A table alias or a comma-separated second table is left unread
  // and never reaches the JOIN test.
  if (!is_word(cur())) return op_error("expected table name, got '" + peek_text() + "'");
  s.table = parser::token_text(next_token());
  if (match_words({"JOIN", "LEFT", "RIGHT", "INNER", "OUTER", "CROSS", "FULL", "NATURAL"})) {
    return op_error("JOIN (" + peek_text() +
                    ") is not supported; only single-table queries are allowed");
  }
  VMN_TRY(parse_select_tail(s));
  return s;
}

}  // namespace vmn::engine
