// The lexer works on code points, not bytes: look-ahead and the 20-character
// excerpt of an error are then plain indexing, and a multi-byte character is
// never split in a message.
#include "vmn/engine/parse/lexer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace vmn::engine {

namespace {

// These are the uppercase words that lex_word makes Keyword tokens. Other words, such as AS,
// GROUP, HAVING, OFFSET and DATETIME, lex as Ident. parse_primary reads NULL, TRUE, FALSE and
// EXCLUDED only as Keyword.
constexpr std::array<std::string_view, 55> kKeywords = {
    "SELECT", "INSERT",   "UPDATE",  "DELETE", "FROM",     "WHERE",  "AND",     "OR",
    "NOT",    "IS",       "NULL",    "IN",     "LIKE",     "LIMIT",  "INTO",    "VALUES",
    "SET",    "ON",       "CONFLICT", "DO",    "NOTHING",  "EXCLUDED", "CREATE", "TABLE",
    "IF",     "EXISTS",   "INDEX",   "ALTER",  "ADD",      "COLUMN", "PRAGMA",  "BEGIN",
    "COMMIT", "ROLLBACK", "INTEGER", "TEXT",   "REAL",     "BLOB",   "PRIMARY", "KEY",
    "AUTOINCREMENT", "UNIQUE", "DEFAULT", "ORDER", "BY",   "ASC",    "DESC",    "COUNT",
    "SUM",    "MIN",      "MAX",     "IGNORE", "REPLACE",  "TRUE",   "FALSE",
};

// Decodes UTF-8 strictly (no overlongs, no surrogates, nothing above
// U+10FFFF). Returns false on the first invalid sequence.
bool decode_utf8(std::string_view s, std::u32string& out) {
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int len;
    char32_t cp, min;
    // The payload must reach min for its length. C0 80 decodes to 0 and is rejected as overlong,
    // and ED A0 80 decodes to the surrogate U+D800. Lead bytes 80 to BF and F8 to FF reach the
    // final else.
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // This is checked before any continuation byte is read, so a sequence cut off at the end of
    // the input fails instead of reading past it.
    if (s.size() - i < static_cast<size_t>(len)) return false;
    for (int k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += len;
  }
  return true;
}

// Inverse of decode_utf8 for the code points it produces; for example, U+00E9 gives the bytes C3
// A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Accepts Unicode spaces such as the no-break and ideographic spaces, but letters and digits stay
// ASCII-only, so an é in a bare name is an error unless the name is bracketed.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_start(char32_t c) { return is_alpha(c) || c == '_'; }
bool is_word_char(char32_t c) { return is_alpha(c) || is_digit(c) || c == '_'; }
bool is_hex(char32_t c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Each lex_ method starts with pos_ on its token's first code point, appends to out_, and leaves
// pos_ just past the token.
class Lexer {
 public:
  explicit Lexer(std::u32string chars) : s_(std::move(chars)) {}

  Result<std::vector<Token>> run();

 private:
  bool has(size_t i) const { return i < s_.size(); }
  // Returns 0 past the end, so look-ahead tests pair it with has() to tell a real NUL character
  // from the end of input.
  char32_t at(size_t i) const { return i < s_.size() ? s_[i] : 0; }
  // Re-encodes the code points from from up to to as UTF-8, clamped to the end of the input, so
  // the 20-point error excerpt is just shorter near the end.
  std::string slice(size_t from, size_t to) const {
    std::string out;
    for (size_t i = from; i < to && i < s_.size(); ++i) append_utf8(out, s_[i]);
    return out;
  }
  std::unexpected<EngineError> unexpected_near(size_t i) const {
    return op_error("unexpected token near: " + slice(i, i + 20));
  }
  void push(TokenKind kind, std::string text = {}) {
    Token t;
    t.kind = kind;
    t.text = std::move(text);
    out_.push_back(std::move(t));
  }

  Status lex_operator_or_punct(char32_t c, bool& handled);
  Status lex_string();
  Status lex_number();
  bool lex_blob();
  Status lex_bracketed();
  void lex_word();

  std::u32string s_;
  size_t pos_ = 0;
  std::vector<Token> out_;
};

// Sets handled to false and consumes nothing for characters it does not own, and run then tries
// the other token kinds. == folds to =, while <> and != stay distinct operator texts, and a lone !
// is an error.
Status Lexer::lex_operator_or_punct(char32_t c, bool& handled) {
  handled = true;
  char32_t n = at(pos_ + 1);
  switch (c) {
    case '(': case ')': case '*': case ',': case '.': case ';':
      push(TokenKind::Punct, std::string(1, static_cast<char>(c)));
      pos_ += 1;
      return {};
    case '?':
      push(TokenKind::Placeholder);
      pos_ += 1;
      return {};
    case '<':
      if (has(pos_ + 1) && (n == '=' || n == '>')) {
        push(TokenKind::Op, n == '=' ? "<=" : "<>");
        pos_ += 2;
      } else {
        push(TokenKind::Op, "<");
        pos_ += 1;
      }
      return {};
    case '=':
      push(TokenKind::Op, "=");
      pos_ += (has(pos_ + 1) && n == '=') ? 2 : 1;
      return {};
    case '>':
      if (has(pos_ + 1) && n == '=') {
        push(TokenKind::Op, ">=");
        pos_ += 2;
      } else {
        push(TokenKind::Op, ">");
        pos_ += 1;
      }
      return {};
    case '!':
      if (!has(pos_ + 1) || n != '=') return unexpected_near(pos_);
      push(TokenKind::Op, "!=");
      pos_ += 2;
      return {};
    // The parameter text leaves out the colon, so :user_id gives user_id; token_text adds the
    // colon back.
    case ':': {
      if (!has(pos_ + 1) || !is_word_start(n)) return unexpected_near(pos_);
      size_t end = pos_ + 1;
      while (has(end) && is_word_char(s_[end])) ++end;
      push(TokenKind::NamedParam, slice(pos_ + 1, end));
      pos_ = end;
      return {};
    }
    default:
      handled = false;
      return {};
  }
}

// Backslash skips the next character; the literal is kept verbatim.
Status Lexer::lex_string() {
  // The scan starts after the opening quote. On a backslash it jumps two, so \' does not end the
  // literal. A string with no closing quote reports an excerpt that starts at its opening quote.
  size_t i = pos_ + 1;
  while (has(i)) {
    if (s_[i] == '\\') {
      i += 2;
      continue;
    }
    if (s_[i] == '\'') {
      push(TokenKind::String, slice(pos_, i + 1));
      pos_ = i + 1;
      return {};
    }
    ++i;
  }
  return unexpected_near(pos_);
}

Status Lexer::lex_number() {
  size_t end = pos_;
  while (has(end) && is_digit(s_[end])) ++end;
  // A point counts only when a digit follows it. 1.5 is Real, 1. lexes as Integer 1 and then
  // punctuation, and .5 lexes as punctuation and then 5.
  if (has(end + 1) && s_[end] == '.' && is_digit(s_[end + 1])) {
    size_t frac = end + 1;
    while (has(frac) && is_digit(s_[frac])) ++frac;
    std::string text = slice(pos_, frac);
    double v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v,
                                   std::chars_format::fixed);
    if (ec == std::errc::result_out_of_range) {
      // Underflow rounds to zero; only an integer part can overflow. An
      // infinite literal would render as text that no longer lexes.
      bool int_part_zero = true;
      // For example, 0. followed by 400 zeros and a 1 underflows and becomes 0.0, while a
      // 400-digit integer part before the point is rejected.
      for (size_t i = pos_; i < end; ++i) int_part_zero &= (s_[i] == '0');
      if (!int_part_zero) return op_error("invalid real literal: " + text);
      v = 0.0;
    } else if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) {
      return op_error("invalid real literal: " + text);
    }
    Token t;
    t.kind = TokenKind::Real;
    t.text = std::move(text);
    t.real_value = v;
    out_.push_back(std::move(t));
    pos_ = frac;
    return {};
  }
  // The integer must fit int64_t, so 9223372036854775808 is out of range and rejected.
  std::string digits = slice(pos_, end);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) {
    return op_error("invalid integer literal: " + digits);
  }
  Token t;
  t.kind = TokenKind::Integer;
  t.text = std::move(digits);
  t.int_value = v;
  out_.push_back(std::move(t));
  pos_ = end;
  return {};
}

// x'..' with hex digits only; anything else leaves the x to be a word.
bool Lexer::lex_blob() {
  // When the run of hex digits is not closed by a quote, as in x'zz', it returns false, and run
  // lexes x as a word and then 'zz' as a string.
  if (!(has(pos_ + 2) && s_[pos_ + 1] == '\'')) return false;
  size_t i = pos_ + 2;
  while (has(i) && is_hex(s_[i])) ++i;
  if (!has(i) || s_[i] != '\'') return false;
  push(TokenKind::Blob, slice(pos_, i + 1));
  pos_ = i + 1;
  return true;
}

Status Lexer::lex_bracketed() {
  // Rejects both an unclosed [ and an empty []. Any character except ] may appear inside, and the
  // token is always Ident, never Keyword.
  size_t close = pos_ + 1;
  while (has(close) && s_[close] != ']') ++close;
  if (!has(close) || close == pos_ + 1) return unexpected_near(pos_);
  Token t;
  t.kind = TokenKind::Ident;
  t.text = slice(pos_ + 1, close);
  t.bracketed = true;
  out_.push_back(std::move(t));
  pos_ = close + 1;
  return {};
}

void Lexer::lex_word() {
  size_t end = pos_;
  while (has(end) && is_word_char(s_[end])) ++end;
  std::string word = slice(pos_, end);
  bool kw = lexer::is_keyword(ascii_upper(word));
  push(kw ? TokenKind::Keyword : TokenKind::Ident, std::move(word));
  pos_ = end;
}

Result<std::vector<Token>> Lexer::run() {
  while (pos_ < s_.size()) {
    char32_t c = s_[pos_];
    // A -- comment runs to the newline, which the whitespace branch then skips. A single - matches
    // no branch and ends lexing with an error.
    if (c == '-' && at(pos_ + 1) == '-' && has(pos_ + 1)) {
      while (has(pos_) && s_[pos_] != '\n') ++pos_;
      continue;
    }
    if (is_white_space(c)) {
      ++pos_;
      continue;
    }
    // Operators and punctuation are tried first. The x'..' test must come before the word branch,
    // and a failed blob test falls through to it.
    bool handled = false;
    if (auto st = lex_operator_or_punct(c, handled); !st) return std::unexpected(st.error());
    if (handled) continue;
    Status st;
    if (c == '\'') {
      st = lex_string();
    } else if (is_digit(c)) {
      st = lex_number();
    } else if ((c == 'x' || c == 'X') && lex_blob()) {
      continue;
    } else if (c == '[') {
      st = lex_bracketed();
    } else if (is_word_start(c)) {
      lex_word();
    } else {
      return unexpected_near(pos_);
    }
    if (!st) return std::unexpected(st.error());
  }
  // Eof is always the last token; Parser::peek returns it for any position past the end.
  push(TokenKind::Eof);
  return std::move(out_);
}

}  // namespace

std::string_view token_kind_name(TokenKind kind) {
  // The array is indexed by the enumerator's value, so its order must follow TokenKind's
  // declaration.
  static constexpr std::array<std::string_view, 11> kNames = {
      "KEYWORD", "IDENT", "INTEGER", "REAL", "STRING", "BLOB",
      "PLACEHOLDER", "NAMED_PARAM", "OP", "PUNCT", "EOF"};
  return kNames[static_cast<size_t>(kind)];
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Fixed notation never uses an exponent, and a whole value prints without a point: 2.0 gives 2.
// ddl_token_text adds .0 for whole values beyond the int64 range. On conversion failure the result
// is empty.
std::string real_token_text(double v) {
  // Shortest round-trip digits in positional form need at most 309 integer
  // digits (DBL_MAX) or 2 + 323 + 1 characters (the smallest subnormal).
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, ec == std::errc() ? p : buf);
}

namespace lexer {

bool is_keyword(std::string_view upper_word) {
  for (std::string_view k : kKeywords) {
    if (k.size() == upper_word.size() && k == upper_word) return true;
  }
  return false;
}

Result<std::vector<Token>> tokenize(std::string_view sql) {
  std::u32string chars;
  // The whole input is decoded before any token is made, so invalid UTF-8 anywhere fails the
  // statement with no partial token list.
  if (!decode_utf8(sql, chars)) return op_error("invalid UTF-8 in SQL text");
  Lexer lx(std::move(chars));
  return lx.run();
}

}  // namespace lexer
}  // namespace vmn::engine
