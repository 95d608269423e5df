// LIKE: byte-wise matching with one backtrack point, ASCII case folding and
// no escape character.
#include "vmn/engine/catalog/affinity.hpp"
#include "vmn/engine/eval/eval.hpp"

namespace vmn::engine::eval {

namespace {

// Blob bytes as text: each invalid UTF-8 sequence (its maximal valid prefix)
// becomes U+FFFD, as the usual lossy decoders do.
std::string lossy_utf8(const vmn::store::Bytes& b) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(b.size());
  size_t i = 0, n = b.size();
  while (i < n) {
    uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 would only start overlong encodings of ASCII, so they fall to the else branch
    // together with lone continuation bytes (80–BF) and F5–FF.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // The narrowed second-byte ranges reject overlong forms after E0 and F0, surrogates after
      // ED, and code points above U+10FFFF after F4.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    for (size_t k = 0; k < need; ++k, ++j) {
      // The loop stops at the first missing or out-of-range byte; j then points at that byte, so
      // it is not consumed and starts the next sequence.
      if (j >= n) break;
      uint8_t cc = b[j];
      uint8_t l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (cc < l || cc > h) break;
    }
    if (j - i == need + 1) {
      out.append(reinterpret_cast<const char*>(b.data() + i), need + 1);
    } else {
      // For example, E2 82 41 yields one replacement for E2 82, and 41 is then copied as 'A' on
      // the next turn.
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

// Only ASCII letters are folded; bytes of non-ASCII characters must match exactly.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool like_match(std::string_view text, std::string_view pat) {
  size_t t = 0, p = 0;
  bool have_back = false;
  size_t back_t = 0, back_p = 0;
  while (t < text.size()) {
    // '_' consumes one byte, so a multi-byte UTF-8 character needs as many '_' as it has bytes.
    if (p < pat.size() && pat[p] == '_') {
      ++t;
      ++p;
    } else if (p < pat.size() && pat[p] == '%') {
      // Only the latest '%' is kept as the backtrack point; earlier ones never need retrying,
      // because this one can absorb any text.
      have_back = true;
      back_t = t;
      back_p = p;
      ++p;
    } else if (p < pat.size() && fold(pat[p]) == fold(text[t])) {
      ++t;
      ++p;
    } else {
      // On a mismatch the latest '%' absorbs one more byte and matching restarts just after it;
      // for example, "abc" against "%c" retries at t=1, then t=2, then matches.
      if (!have_back) return false;
      ++back_t;
      t = back_t;
      p = back_p + 1;
    }
  }
  while (p < pat.size() && pat[p] == '%') ++p;
  // Trailing '%' match the empty rest, so "" LIKE "%" is True, while an empty pattern matches only
  // empty text.
  return p == pat.size();
}

}  // namespace

Truth like(const Value& value, const Value& pattern) {
  // A Null on either side gives Unknown, so the row is dropped by WHERE.
  if (value.is_null() || pattern.is_null()) return Truth::Unknown;
  // A non-text pattern gives False without being converted to text.
  if (!pattern.is_text()) return Truth::False;
  std::string owned;
  std::string_view text;
  switch (value.kind()) {
    case Value::Kind::Text:
      text = value.as_text();
      break;
    case Value::Kind::Blob:
      owned = lossy_utf8(value.as_blob());
      text = owned;
      break;
    default:
      // Numbers are matched on their text rendering, so an integer 12 LIKE '1%' is True.
      owned = number_text(value);
      text = owned;
      break;
  }
  return like_match(text, pattern.as_text()) ? Truth::True : Truth::False;
}

}  // namespace vmn::engine::eval
