// Recursive-descent parser of the SQL dialect: one text in, one Statement out.
//
// `parser::parse` is the entry point. `Parser` holds the state of one parse
// (the token list, the current position and the expression nesting depth)
// and the operations shared by the statement, expression and SELECT parsers.
// Every failure is an Operational EngineError with a fixed message; positions
// in messages count tokens from 0.
//
// Recursion is bounded: only parenthesised sub-expressions and COALESCE and
// DATETIME calls nest, and they stop at 50 levels.
//
// Thread-safety: a Parser belongs to one thread; `parser::parse` is pure.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vmn/engine/parse/ast.hpp"
#include "vmn/engine/parse/lexer.hpp"

namespace vmn::engine {

inline constexpr unsigned kMaxExprDepth = 50;
inline constexpr size_t kMaxInListItems = 1000;

class Parser {
 public:
  // `tokens` must end with an Eof token.
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Result<Statement> parse_statement();

  // Token cursor. Nothing moves past the end marker.
  Token next_token();
  std::string peek_text() const;
  std::string peek_upper() const;
  bool match_words(std::initializer_list<std::string_view> upper_words) const;
  bool at_comma() const;
  bool at_call(std::string_view upper_word) const;
  Result<std::string> expect(std::string_view word);
  Result<std::string> expect_identifier();
  Result<int64_t> expect_integer();

  // Statements.
  Result<Statement> parse_ddl();
  Result<InsertStmt> parse_insert();
  Result<UpdateStmt> parse_update();
  Result<DeleteStmt> parse_delete();
  Result<std::vector<Assignment>> parse_assignments(bool allow_excluded);
  Result<Expr> parse_assignment_value(bool allow_excluded);

  // Expressions.
  Result<std::optional<Expr>> parse_where();
  Result<Expr> parse_or();
  Result<Expr> parse_and();
  Result<Expr> parse_not();
  Result<Expr> parse_predicate();
  Result<std::vector<Expr>> parse_in_list();
  Result<Expr> parse_primary();

  // SELECT.
  Result<SelectStmt> parse_select();

  size_t pos() const { return pos_; }
  unsigned depth() const { return depth_; }

 private:
  struct SelectItem;

  const Token& cur() const { return tokens_[pos_]; }
  const Token& peek(size_t ahead) const;
  bool is_word(const Token& t) const {
    return t.kind == TokenKind::Keyword || t.kind == TokenKind::Ident;
  }
  bool is_punct(const Token& t, char c) const {
    return t.kind == TokenKind::Punct && t.text.size() == 1 && t.text[0] == c;
  }
  void advance() {
    if (cur().kind != TokenKind::Eof) ++pos_;
  }
  Status enter_level();
  void leave_level() { --depth_; }

  Result<std::vector<Expr>> parse_call_args();
  Result<Expr> parse_coalesce_call();
  Result<Expr> parse_in_rest(Expr left);
  Result<Expr> parse_blob_literal(const Token& t);
  Status parse_select_list(SelectStmt& s);
  Status parse_general_select_list(SelectStmt& s);
  Result<SelectItem> parse_select_item();
  Result<std::optional<std::string>> parse_alias();
  Result<OrderTerm> parse_order_term();
  Status parse_select_tail(SelectStmt& s);
  Result<std::vector<std::string>> parse_column_list();

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  unsigned depth_ = 0;
  // Set while the value of a DO UPDATE assignment is read.
  bool allow_excluded_ = false;
};

namespace parser {

Result<Statement> parse(std::string_view sql);

// The text by which a token is shown in messages (no brackets around a
// bracketed identifier, REALs in shortest positional form, Eof empty).
std::string token_text(const Token& t);

// The text by which a token is rebuilt into a DDL text: as token_text, but a
// bracketed identifier keeps its brackets so that re-lexing gives it back.
std::string ddl_token_text(const Token& t);

}  // namespace parser
}  // namespace vmn::engine
