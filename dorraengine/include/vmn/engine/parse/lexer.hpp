// Lexer of the SQL dialect: one statement text in, a flat token list out.
//
// The lexer knows no grammar. It classifies characters into words, numbers,
// literals, parameters, operators and punctuation, rejects every character the
// dialect has no use for, and never changes the letter case of what it keeps.
// The token list always ends with exactly one Eof token.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vmn/engine/error.hpp"

namespace vmn::engine {

// The order is part of the interface: messages print kinds by these names.
enum class TokenKind : uint8_t {
  Keyword,
  Ident,
  Integer,
  Real,
  String,
  Blob,
  Placeholder,
  NamedParam,
  Op,
  Punct,
  Eof,
};

// "KEYWORD", "IDENT", ..., "EOF".
std::string_view token_kind_name(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::Eof;
  // Keyword/Ident: the word as written (bracket contents for [..]);
  // String/Blob: the whole literal with its quotes; NamedParam: the name
  // without the colon; Op/Punct: the operator or character. Empty otherwise.
  std::string text;
  int64_t int_value = 0;   // Integer
  double real_value = 0;   // Real
  bool bracketed = false;  // Ident written as [..]

  bool operator==(const Token&) const = default;
};

namespace lexer {

// Tokenizes one SQL text (UTF-8). Errors are Operational.
Result<std::vector<Token>> tokenize(std::string_view sql);

// True when `upper_word` (already ASCII upper case) is one of the 55 keywords.
bool is_keyword(std::string_view upper_word);

}  // namespace lexer

// ASCII-only case helpers shared by the front end.
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Shortest decimal text that reads back as `v`, in positional notation and
// without a fraction when whole (2.0 -> "2"). How REAL tokens and literal
// output names are shown.
std::string real_token_text(double v);

}  // namespace vmn::engine
