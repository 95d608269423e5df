// Parser state, token cursor and the statement-level grammar: dispatch on the
// first word, EXPLAIN, DDL rebuild and classification, INSERT, UPDATE and
// DELETE, and the check of what may follow a statement.
#include "vmn/engine/parse/parser.hpp"

#include <algorithm>
#include <cmath>

#include "vmn/platform/try.hpp"

namespace vmn::engine {

namespace parser {

std::string token_text(const Token& t) {
  switch (t.kind) {
    case TokenKind::Integer:
      return std::to_string(t.int_value);
    case TokenKind::Real:
      return real_token_text(t.real_value);
    case TokenKind::Placeholder:
      return "?";
    case TokenKind::NamedParam:
      return ":" + t.text;
    case TokenKind::Eof:
      return "";
    default:
      return t.text;
  }
}

std::string ddl_token_text(const Token& t) {
  // The catalog and the replay at open lex the rebuilt text again, so it must
  // give back the same tokens: a bracketed name keeps its brackets (or
  // [my col] would come back as two words), and a whole REAL beyond the
  // signed 64-bit range keeps a fraction (or it would come back as an
  // overflowing integer literal and the stored text would no longer lex).
  if (t.kind == TokenKind::Ident && t.bracketed) return "[" + t.text + "]";
  std::string text = token_text(t);
  if (t.kind == TokenKind::Real && text.find('.') == std::string::npos &&
      std::fabs(t.real_value) >= 9223372036854775808.0) {
    text += ".0";
  }
  return text;
}

Result<Statement> parse(std::string_view sql) {
  auto tokens = lexer::tokenize(sql);
  if (!tokens) return std::unexpected(tokens.error());
  Parser p(std::move(*tokens));
  return p.parse_statement();
}

}  // namespace parser

// ---------------------------------------------------------------------------
// Token cursor.

const Token& Parser::peek(size_t ahead) const {
  size_t i = pos_ + ahead;
  return i < tokens_.size() ? tokens_[i] : tokens_.back();
}

Token Parser::next_token() {
  Token t = cur();
  advance();
  return t;
}

std::string Parser::peek_text() const { return parser::token_text(cur()); }
std::string Parser::peek_upper() const { return ascii_upper(peek_text()); }

bool Parser::match_words(std::initializer_list<std::string_view> upper_words) const {
  if (!is_word(cur())) return false;
  std::string up = ascii_upper(cur().text);
  for (std::string_view w : upper_words) {
    if (up == w) return true;
  }
  return false;
}

bool Parser::at_comma() const { return is_punct(cur(), ','); }

bool Parser::at_call(std::string_view upper_word) const {
  return is_word(cur()) && ascii_upper(cur().text) == upper_word && is_punct(peek(1), '(');
}

Result<std::string> Parser::expect(std::string_view word) {
  std::string text = peek_text();
  if (ascii_upper(text) == ascii_upper(word)) {
    advance();
    return text;
  }
  return op_error("expected '" + std::string(word) + "', got '" + text + "' at position " +
                  std::to_string(pos_));
}

Result<std::string> Parser::expect_identifier() {
  if (is_word(cur())) return parser::token_text(next_token());
  return op_error("expected identifier or name, got " +
                  std::string(token_kind_name(cur().kind)) + " ('" + peek_text() + "')");
}

Result<int64_t> Parser::expect_integer() {
  if (cur().kind == TokenKind::Integer) return next_token().int_value;
  return op_error("expected token type INTEGER, got " +
                  std::string(token_kind_name(cur().kind)) + " ('" + peek_text() + "')");
}

Status Parser::enter_level() {
  if (++depth_ > kMaxExprDepth) {
    return op_error("expression nesting depth exceeds maximum of 50; simplify the predicate");
  }
  return {};
}

// ---------------------------------------------------------------------------
// Statements.

Result<Statement> Parser::parse_statement() {
  if (cur().kind == TokenKind::Eof) return op_error("empty SQL statement");
  std::string w = peek_upper();
  if (w == "EXPLAIN") {
    advance();
    if (match_words({"QUERY"})) {
      advance();
      if (match_words({"PLAN"})) advance();
    }
    std::string sql;
    while (cur().kind != TokenKind::Eof) {
      if (!sql.empty()) sql += ' ';
      sql += parser::token_text(next_token());
    }
    return Statement{DdlStmt{"pragma", std::move(sql)}};
  }
  if (w == "WITH") return op_error("CTEs (WITH ... AS) are not supported in this SQL subset");

  auto wrap = [](auto r) -> Result<Statement> {
    if (!r) return std::unexpected(std::move(r).error());
    return Statement{std::move(*r)};
  };
  Result<Statement> st = [&]() -> Result<Statement> {
    if (w == "DROP" || w == "ALTER" || w == "CREATE" || w == "PRAGMA") return parse_ddl();
    if (w == "SELECT") return wrap(parse_select());
    if (w == "INSERT") return wrap(parse_insert());
    if (w == "UPDATE") return wrap(parse_update());
    if (w == "DELETE") return wrap(parse_delete());
    return op_error("unsupported statement type: '" + peek_text() + "'");
  }();
  if (!st) return st;
  if (match_words({"UNION", "INTERSECT", "EXCEPT"})) {
    return op_error(peek_upper() +
                    " is not supported; set operations are outside the supported grammar");
  }
  if (cur().kind != TokenKind::Eof) {
    return op_error("unexpected trailing tokens after statement: '" + peek_text() +
                    "' at position " + std::to_string(pos_));
  }
  return st;
}

namespace {

// The word after ALTER TABLE <name> decides. A substring test over the whole
// text would also see words inside string literals and names, and call
// ADD COLUMN c TEXT DEFAULT 'do not drop me' a drop. Every text that the
// catalog accepted under the substring test has RENAME, DROP or ADD right
// there, so stored texts keep their kind on replay.
std::string classify_alter(const Token& word_after_name) {
  if (word_after_name.kind == TokenKind::Keyword || word_after_name.kind == TokenKind::Ident) {
    std::string w = ascii_upper(word_after_name.text);
    if (w == "RENAME") return "alter_rename_table";
    if (w == "DROP") return "alter_drop_column";
  }
  return "alter_add_column";
}

std::string classify_create(const std::string& sql) {
  std::vector<std::string_view> pieces;
  std::string_view rest(sql);
  while (pieces.size() < 3) {
    size_t sp = rest.find(' ');
    pieces.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  std::string second = pieces.size() > 1 ? ascii_upper(pieces[1]) : "";
  std::string third = pieces.size() > 2 ? ascii_upper(pieces[2]) : "";
  if (second == "INDEX" || (second == "UNIQUE" && third == "INDEX")) return "create_index";
  return "create_table";
}

}  // namespace

Result<Statement> Parser::parse_ddl() {
  std::string first = peek_upper();
  size_t start = pos_;
  std::string sql;
  while (cur().kind != TokenKind::Eof) {
    if (!sql.empty()) sql += ' ';
    sql += parser::ddl_token_text(next_token());
  }
  std::string kind;
  if (first == "DROP") {
    kind = "drop_table";
  } else if (first == "ALTER") {
    kind = classify_alter(tokens_[std::min(start + 3, tokens_.size() - 1)]);
  } else if (first == "CREATE") {
    kind = classify_create(sql);
  } else {
    kind = "pragma";
  }
  return Statement{DdlStmt{std::move(kind), std::move(sql)}};
}

Result<std::vector<std::string>> Parser::parse_column_list() {
  std::vector<std::string> cols;
  auto c = expect_identifier();
  if (!c) return std::unexpected(c.error());
  cols.push_back(std::move(*c));
  while (at_comma()) {
    advance();
    c = expect_identifier();
    if (!c) return std::unexpected(c.error());
    cols.push_back(std::move(*c));
  }
  return cols;
}


Result<InsertStmt> Parser::parse_insert() {
  InsertStmt s;
  VMN_TRY(expect("INSERT"));
  if (match_words({"OR"})) {
    advance();
    if (match_words({"IGNORE"})) {
      advance();
      s.or_ignore = true;
    } else if (match_words({"REPLACE"})) {
      advance();
      s.or_replace = true;
    } else {
      return op_error("expected IGNORE or REPLACE after OR, got '" + peek_text() +
                      "' at position " + std::to_string(pos_));
    }
  }
  VMN_TRY(expect("INTO"));
  auto table = expect_identifier();
  if (!table) return std::unexpected(table.error());
  s.table = std::move(*table);
  VMN_TRY(expect("("));
  auto cols = parse_column_list();
  if (!cols) return std::unexpected(cols.error());
  s.columns = std::move(*cols);
  VMN_TRY(expect(")"));
  VMN_TRY(expect("VALUES"));
  VMN_TRY(expect("("));
  do {
    if (!s.values.empty()) advance();
    auto v = parse_primary();
    if (!v) return std::unexpected(v.error());
    s.values.push_back(std::move(*v));
  } while (at_comma());
  VMN_TRY(expect(")"));
  if (match_words({"ON"})) {
    advance();
    VMN_TRY(expect("CONFLICT"));
    VMN_TRY(expect("("));
    auto cc = parse_column_list();
    if (!cc) return std::unexpected(cc.error());
    s.conflict_columns = std::move(*cc);
    VMN_TRY(expect(")"));
    VMN_TRY(expect("DO"));
    if (match_words({"NOTHING"})) {
      advance();
      s.conflict_action = "nothing";
    } else if (match_words({"UPDATE"})) {
      advance();
      s.conflict_action = "update";
      VMN_TRY(expect("SET"));
      auto a = parse_assignments(true);
      if (!a) return std::unexpected(a.error());
      s.conflict_assignments = std::move(*a);
    } else {
      return op_error("expected NOTHING or UPDATE after DO, got '" + peek_text() + "'");
    }
  }
  return s;
}

Result<UpdateStmt> Parser::parse_update() {
  UpdateStmt s;
  VMN_TRY(expect("UPDATE"));
  auto table = expect_identifier();
  if (!table) return std::unexpected(table.error());
  s.table = std::move(*table);
  VMN_TRY(expect("SET"));
  auto a = parse_assignments(false);
  if (!a) return std::unexpected(a.error());
  s.assignments = std::move(*a);
  auto w = parse_where();
  if (!w) return std::unexpected(w.error());
  s.where_clause = std::move(*w);
  return s;
}

Result<DeleteStmt> Parser::parse_delete() {
  DeleteStmt s;
  VMN_TRY(expect("DELETE"));
  VMN_TRY(expect("FROM"));
  auto table = expect_identifier();
  if (!table) return std::unexpected(table.error());
  s.table = std::move(*table);
  auto w = parse_where();
  if (!w) return std::unexpected(w.error());
  s.where_clause = std::move(*w);
  return s;
}

Result<std::vector<Assignment>> Parser::parse_assignments(bool allow_excluded) {
  std::vector<Assignment> out;
  do {
    if (!out.empty()) advance();
    auto col = expect_identifier();
    if (!col) return std::unexpected(col.error());
    VMN_TRY(expect("="));
    auto v = parse_assignment_value(allow_excluded);
    if (!v) return std::unexpected(v.error());
    out.push_back(Assignment{std::move(*col), std::move(*v)});
  } while (at_comma());
  return out;
}

// EXCLUDED.c may stand anywhere inside a DO UPDATE value (COALESCE(EXCLUDED.d,
// d) included); the flag is held only while that one value is read, so UPDATE,
// WHERE and SELECT still reject the word.
Result<Expr> Parser::parse_assignment_value(bool allow_excluded) {
  const bool outer = allow_excluded_;
  allow_excluded_ = allow_excluded;
  auto value = parse_primary();
  allow_excluded_ = outer;
  return value;
}

}  // namespace vmn::engine
