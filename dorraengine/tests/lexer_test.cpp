/*
 * Checks the SQL tokenizer by rendering each token list as one string and comparing it with the
 * expected string from a table, so failures sit beside successes as "ERR: message". It also checks
 * the values stored on tokens, the exact keyword set and how reals print back as text. lex checks
 * that every tokenizer error is of the Operational class before it turns the error into a string.
 */
#include <gtest/gtest.h>

#include <string>

#include "vmn/engine/parse/lexer.hpp"
#include "vmn/engine/parse/parser.hpp"

namespace vmn::engine {
namespace {

// Tokens as "KIND(rendered)" joined by spaces, or "ERR: message".
std::string lex(std::string_view sql) {
  auto r = lexer::tokenize(sql);
  if (!r) {
    // Any failure of another class still renders as "ERR: …" but also fails the running test here.
    EXPECT_EQ(r.error().error_class(), ErrorClass::Operational);
    return "ERR: " + r.error().message();
  }
  std::string out;
  for (const Token& t : *r) {
    if (!out.empty()) out += ' ';
    out += token_kind_name(t.kind);
    // Eof and Placeholder carry no text, so they render bare. Other tokens go through
    // ddl_token_text, which keeps the brackets of a bracketed identifier and prints numbers from
    // their parsed values, so "007" renders as INTEGER(7) and "1.50" as REAL(1.5).
    if (t.kind != TokenKind::Eof && t.kind != TokenKind::Placeholder) {
      out += "(" + parser::ddl_token_text(t) + ")";
    }
  }
  return out;
}

struct LexCase {
  std::string sql;
  std::string want;
};

TEST(Lexer, Table) {
  // Error texts quote the input from the failing token, cut to twenty characters.
  // "@abcdefghijklmnopqrs" is twenty bytes. In the "\xC3\xA9" case the quote is that two-byte
  // letter plus nineteen digits, so a multi-byte sequence counts as one character. U+00A0 and
  // U+3000 separate tokens like spaces.
  const LexCase cases[] = {
      {"", "EOF"},
      {"  \t\n -- only a comment", "EOF"},
      {"a -- c\nb", "IDENT(a) IDENT(b) EOF"},
      {"select * from t", "KEYWORD(select) PUNCT(*) KEYWORD(from) IDENT(t) EOF"},
      {"a==b", "IDENT(a) OP(=) IDENT(b) EOF"},
      {"a<>b a<=b a>=b a!=b a<b a>b", "IDENT(a) OP(<>) IDENT(b) IDENT(a) OP(<=) IDENT(b) "
                                     "IDENT(a) OP(>=) IDENT(b) IDENT(a) OP(!=) IDENT(b) "
                                     "IDENT(a) OP(<) IDENT(b) IDENT(a) OP(>) IDENT(b) EOF"},
      {"a=>b", "IDENT(a) OP(=) OP(>) IDENT(b) EOF"},
      {"(),.;?", "PUNCT(() PUNCT()) PUNCT(,) PUNCT(.) PUNCT(;) PLACEHOLDER EOF"},
      {"x = -1", "ERR: unexpected token near: -1"},
      {"'it\\'s'", "STRING('it\\'s') EOF"},
      {"'a''b'", "STRING('a') STRING('b') EOF"},
      {"'\\\\'", "STRING('\\\\') EOF"},
      {"'open", "ERR: unexpected token near: 'open"},
      {"x'0aFF'", "BLOB(x'0aFF') EOF"},
      {"X''", "BLOB(X'') EOF"},
      {"x'zz'", "IDENT(x) STRING('zz') EOF"},
      {"x'", "ERR: unexpected token near: '"},
      {"[order]", "IDENT([order]) EOF"},
      {"[my col]", "IDENT([my col]) EOF"},
      {"[]", "ERR: unexpected token near: []"},
      {"[abc", "ERR: unexpected token near: [abc"},
      {"9223372036854775807", "INTEGER(9223372036854775807) EOF"},
      {"9223372036854775808", "ERR: invalid integer literal: 9223372036854775808"},
      {"007", "INTEGER(7) EOF"},
      {"3.25 1.50 2.0", "REAL(3.25) REAL(1.5) REAL(2) EOF"},
      {"3.", "INTEGER(3) PUNCT(.) EOF"},
      {".5", "PUNCT(.) INTEGER(5) EOF"},
      {"1e5", "INTEGER(1) IDENT(e5) EOF"},
      {"0." + std::string(400, '0') + "1", "REAL(0) EOF"},
      {std::string(400, '9') + ".5", "ERR: invalid real literal: " + std::string(400, '9') + ".5"},
      {":name1 :_x", "NAMED_PARAM(:name1) NAMED_PARAM(:_x) EOF"},
      {": x", "ERR: unexpected token near: : x"},
      {":1", "ERR: unexpected token near: :1"},
      {":", "ERR: unexpected token near: :"},
      {"!", "ERR: unexpected token near: !"},
      {"a ! b", "ERR: unexpected token near: ! b"},
      {"a + b", "ERR: unexpected token near: + b"},
      {"\"quoted\"", "ERR: unexpected token near: \"quoted\""},
      {"@abcdefghijklmnopqrstuvwxyz", "ERR: unexpected token near: @abcdefghijklmnopqrs"},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c", "IDENT(a) IDENT(b) IDENT(c) EOF"},
      {"caf\xC3\xA9", "ERR: unexpected token near: \xC3\xA9"},
      {"\xC3\xA9" "0123456789012345678901", "ERR: unexpected token near: \xC3\xA9" "0123456789012345678"},
      {"a \xFF b", "ERR: invalid UTF-8 in SQL text"},
      {"a \xC0\x80", "ERR: invalid UTF-8 in SQL text"},
      {"'\xED\xA0\x80'", "ERR: invalid UTF-8 in SQL text"},
      {"SeLeCt Vec_Label", "KEYWORD(SeLeCt) IDENT(Vec_Label) EOF"},
      {"drop rename group having", "IDENT(drop) IDENT(rename) IDENT(group) IDENT(having) EOF"},
  };
  // The streamed SQL names the failing row, because the table holds many cases.
  for (const auto& c : cases) EXPECT_EQ(lex(c.sql), c.want) << "sql: " << c.sql;
}

// The result holds five tokens: four plus the trailing Eof. A bracketed identifier stores its text
// without brackets and sets bracketed, while a string token keeps its quotes.
TEST(Lexer, TokenPayloads) {
  auto r = lexer::tokenize("12 2.5 [a b] 'x'");
  ASSERT_TRUE(r);
  const auto& t = *r;
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].int_value, 12);
  EXPECT_EQ(t[1].real_value, 2.5);
  EXPECT_EQ(t[2].text, "a b");
  EXPECT_TRUE(t[2].bracketed);
  EXPECT_EQ(parser::token_text(t[2]), "a b");  // messages show no brackets
  EXPECT_EQ(t[3].text, "'x'");
}

// The lookup is case-sensitive, so "select" is refused here even though the table lexes "SeLeCt"
// as a keyword.
TEST(Lexer, KeywordTableIsExact) {
  for (const char* w : {"SELECT", "AUTOINCREMENT", "EXCLUDED", "FALSE", "KEY", "COUNT"}) {
    EXPECT_TRUE(lexer::is_keyword(w)) << w;
  }
  for (const char* w : {"DROP", "GROUP", "AS", "OFFSET", "DISTINCT", "select", "JOIN"}) {
    EXPECT_FALSE(lexer::is_keyword(w)) << w;
  }
}

// Reals print in plain decimal with no exponent, even at the extremes: 1e21 prints in full, and
// the smallest subnormal prints as 323 zeros after the point and then 5.
TEST(Lexer, RealTokenText) {
  EXPECT_EQ(real_token_text(2.0), "2");
  EXPECT_EQ(real_token_text(0.1), "0.1");
  EXPECT_EQ(real_token_text(1e21), "1000000000000000000000");
  EXPECT_EQ(real_token_text(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(real_token_text(1e-7), "0.0000001");
}

}  // namespace
}  // namespace vmn::engine
