// Expression grammar: OR over AND over NOT over one predicate, whose operands
// are primaries. There is no arithmetic and no unary minus. The chain levels
// loop rather than recurse, so only "(" and the COALESCE and DATETIME calls
// nest, and they share the 50-level depth limit.
#include "vmn/engine/parse/parser.hpp"
#include "vmn/platform/try.hpp"

namespace vmn::engine {

namespace {

// Shared by parse_in_rest and parse_in_list, so a SELECT after the opening parenthesis or after
// any comma of the list gets this one message.
constexpr std::string_view kInSubquery =
    "subquery in IN (...) is not supported; use parameterized IN (?, ...) instead";
constexpr std::string_view kOver = "window functions (OVER) are not supported in this SQL subset";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Returns an empty optional and consumes nothing when the current word is not WHERE; otherwise the
// whole condition is one parse_or tree.
Result<std::optional<Expr>> Parser::parse_where() {
  if (!match_words({"WHERE"})) return std::optional<Expr>();
  advance();
  VMN_LET(e, parse_or());
  return std::optional<Expr>(std::move(*e));
}

// Left-associative, so a OR b OR c becomes OR(OR(a, b), c). Because each operand comes from
// parse_and, a = 1 OR b = 2 AND c = 3 becomes OR(a = 1, AND(b = 2, c = 3)).
Result<Expr> Parser::parse_or() {
  VMN_LET(left, parse_and());
  Expr acc = std::move(*left);
  while (match_words({"OR"})) {
    advance();
    VMN_LET(right, parse_and());
    acc = Expr::binary("OR", std::move(acc), std::move(*right));
  }
  return acc;
}

Result<Expr> Parser::parse_and() {
  VMN_LET(left, parse_not());
  Expr acc = std::move(*left);
  while (match_words({"AND"})) {
    advance();
    VMN_LET(right, parse_not());
    acc = Expr::binary("AND", std::move(acc), std::move(*right));
  }
  return acc;
}

// Takes at most one NOT and applies it to a single predicate, so NOT a = 1 AND b = 2 means (NOT a
// = 1) AND b = 2.
Result<Expr> Parser::parse_not() {
  if (!match_words({"NOT"})) return parse_predicate();
  advance();
  VMN_LET(inner, parse_predicate());
  return Expr::unary("NOT", std::move(*inner));
}

// After "IN": "(" and the list; `left` is the tested expression.
Result<Expr> Parser::parse_in_rest(Expr left) {
  VMN_TRY(expect("("));
  if (match_words({"SELECT"})) return op_error(std::string(kInSubquery));
  VMN_LET(list, parse_in_list());
  VMN_TRY(expect(")"));
  return Expr(InListExpr{std::move(*list), std::make_unique<Expr>(std::move(left)), nullptr});
}

// Reads one primary and at most one suffix: IS [NOT] NULL, [NOT] IN, [NOT] LIKE, or one operator
// with a second primary. IS and IN are tested before the NOT forms, which need the one-token
// lookahead of next_is. Without a suffix the primary is returned alone, so a following token is
// left to the caller, such as the second = in a = b = c.
Result<Expr> Parser::parse_predicate() {
  VMN_LET(left, parse_primary());
  if (match_words({"OVER"})) return op_error(std::string(kOver));
  if (match_words({"IS"})) {
    advance();
    bool negated = false;
    if (match_words({"NOT"})) {
      advance();
      negated = true;
    }
    VMN_TRY(expect("NULL"));
    return Expr(IsNullExpr{std::make_unique<Expr>(std::move(*left)), negated});
  }
  if (match_words({"IN"})) {
    advance();
    return parse_in_rest(std::move(*left));
  }
  auto next_is = [&](std::string_view w) {
    const Token& t = peek(1);
    return is_word(t) && ascii_upper(t.text) == w;
  };
  // NOT IN wraps NOT around an ordinary IN list, whereas NOT LIKE below is a binary operator of
  // its own.
  if (match_words({"NOT"}) && next_is("IN")) {
    advance();
    advance();
    VMN_LET(in, parse_in_rest(std::move(*left)));
    return Expr::unary("NOT", std::move(*in));
  }
  if (match_words({"LIKE"})) {
    advance();
    VMN_LET(right, parse_primary());
    return Expr::binary("LIKE", std::move(*left), std::move(*right));
  }
  if (match_words({"NOT"}) && next_is("LIKE")) {
    advance();
    advance();
    VMN_LET(right, parse_primary());
    return Expr::binary("NOT LIKE", std::move(*left), std::move(*right));
  }
  if (cur().kind == TokenKind::Op) {
    std::string op = next_token().text;
    VMN_LET(right, parse_primary());
    return Expr::binary(std::move(op), std::move(*left), std::move(*right));
  }
  return std::move(*left);
}

// The size check follows only items added after a comma, so a one-item list never reaches it and a
// longer list fails as soon as it exceeds kMaxInListItems.
Result<std::vector<Expr>> Parser::parse_in_list() {
  std::vector<Expr> items;
  VMN_LET(first, parse_primary());
  items.push_back(std::move(*first));
  while (at_comma()) {
    advance();
    if (match_words({"SELECT"})) return op_error(std::string(kInSubquery));
    VMN_LET(item, parse_primary());
    items.push_back(std::move(*item));
    if (items.size() > kMaxInListItems) {
      return op_error(
          "IN list exceeds maximum allowed size of 1000; reduce the number of items or use a "
          "temporary table");
    }
  }
  return items;
}

// "(" primary {"," primary} ")"; the "(" is the current token.
Result<std::vector<Expr>> Parser::parse_call_args() {
  // Needs at least one argument, because an empty () fails in parse_primary on the closing
  // parenthesis. From the second pass on, advance skips the comma that ended the previous pass.
  VMN_TRY(expect("("));
  std::vector<Expr> args;
  do {
    if (!args.empty()) advance();
    VMN_LET(a, parse_primary());
    args.push_back(std::move(*a));
  } while (at_comma());
  VMN_TRY(expect(")"));
  return args;
}

// COALESCE counts as a nesting level like DATETIME: its arguments are
// primaries, so COALESCE(COALESCE(... would otherwise recurse without bound.
Result<Expr> Parser::parse_coalesce_call() {
  advance();
  VMN_TRY(enter_level());
  VMN_LET(args, parse_call_args());
  leave_level();
  // The count is checked only after every argument parses, so COALESCE(a, b, c) reports got 3.
  if (args->size() != 2) {
    return op_error("COALESCE expects exactly 2 arguments, got " + std::to_string(args->size()));
  }
  return Expr(CoalesceExpr{std::move(*args)});
}

// The token text is the lexer's verbatim x'..' form, so two characters are dropped at the front
// and one at the end. For example, x'0A1f' leaves 0A1f, which gives the bytes 10 and 31, while
// x'abc' has odd length and is rejected before any byte is built.
Result<Expr> Parser::parse_blob_literal(const Token& t) {
  std::string_view digits(t.text);
  digits.remove_prefix(2);     // x'
  digits.remove_suffix(1);     // '
  if (digits.size() % 2 != 0) {
    return op_error("non-hexadecimal number found in fromhex() arg at position " +
                    std::to_string(digits.size()));
  }
  vmn::store::Bytes bytes;
  bytes.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
    if (hi < 0 || lo < 0) return op_error("non-hexadecimal number found in fromhex() arg");
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return Expr::literal(Value::blob(std::move(bytes)));
}

Result<Expr> Parser::parse_primary() {
  const Token& t = cur();
  switch (t.kind) {
    case TokenKind::Integer:
      return Expr::literal(Value::integer(next_token().int_value));
    case TokenKind::Real:
      return Expr::literal(Value::real(next_token().real_value));
    case TokenKind::String: {
      std::string text = next_token().text;
      // Only the outer quotes are removed and backslash sequences stay as written, so the SQL text
      // 'a\'b' becomes the value a\'b.
      if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
        text = text.substr(1, text.size() - 2);
      }
      return Expr::literal(Value::text(std::move(text)));
    }
    case TokenKind::Blob:
      return parse_blob_literal(next_token());
    case TokenKind::Placeholder:
      advance();
      return Expr(PlaceholderExpr{});
    case TokenKind::NamedParam:
      return Expr(NamedParamExpr{next_token().text});
    case TokenKind::Keyword:
    case TokenKind::Ident:
      break;
    default:
      if (is_punct(t, '(')) {
        advance();
        // The level is entered before the SELECT test, so every ( counts toward the shared limit,
        // and leave_level runs only once the closing parenthesis matches.
        VMN_TRY(enter_level());
        if (match_words({"SELECT"})) return op_error("subquery is not supported in this SQL subset");
        VMN_LET(inner, parse_or());
        VMN_TRY(expect(")"));
        leave_level();
        return std::move(*inner);
      }
      return op_error("unexpected token '" + peek_text() + "' in expression");
  }
  // up serves both word kinds, but the literal words below count only as Keyword tokens, so a
  // bracketed [NULL] lexes as Ident and falls through to become a column.
  std::string up = ascii_upper(t.text);
  if (t.kind == TokenKind::Keyword) {
    if (up == "NULL") return advance(), Expr::literal(Value::null());
    if (up == "TRUE") return advance(), Expr::literal(Value::integer(1));
    if (up == "FALSE") return advance(), Expr::literal(Value::integer(0));
  }
  if (at_call("COALESCE")) return parse_coalesce_call();
  if (at_call("DATETIME")) {
    advance();
    VMN_TRY(enter_level());
    VMN_LET(args, parse_call_args());
    leave_level();
    return Expr(FunctionExpr{"datetime", std::move(*args)});
  }
  // allow_excluded_ is set only while parse_assignment_value reads a DO UPDATE value; everywhere
  // else EXCLUDED is rejected here.
  if (t.kind == TokenKind::Keyword && up == "EXCLUDED") {
    if (!allow_excluded_) return op_error("unexpected keyword EXCLUDED in expression context");
    advance();
    VMN_TRY(expect("."));
    VMN_LET(col, expect_identifier());
    return Expr(ExcludedExpr{std::move(*col)});
  }
  std::string name = parser::token_text(next_token());
  if (is_punct(cur(), '.')) {
    advance();
    VMN_LET(col, expect_identifier());
    return Expr::column(name + "." + *col);
  }
  if (match_words({"OVER"})) return op_error(std::string(kOver));
  return Expr::column(std::move(name));
}

}  // namespace vmn::engine
