// UTF-8 decoding, White_Space trimming and the debug quoting of messages.
#include "unicode/utf8.hpp"

#include <cstdio>
#include <cstdlib>

namespace vmn::embed::utf8 {

namespace {
// Length of the sequence starting at s[i] and its code point, or 0 if malformed.
size_t next(std::string_view s, size_t i, char32_t& cp) {
  // Bytes are read as unsigned so the comparisons against 0x80 and the bit masks hold where char
  // is signed.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) { cp = c; return 1; }
  size_t len;
  char32_t min;
  // The lead byte sets the length and its payload bits; min is the smallest code point that needs
  // that length, so an overlong form such as C0 80 (giving 0) is rejected. A stray continuation
  // byte or a lead of F8 or above returns 0.
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  // A sequence cut short by the end of the view is malformed.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}
}  // namespace

bool valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = next(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  // Each code point takes at least one byte, so the byte count bounds the output.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = next(s, i, cp);
    // Each malformed byte becomes one U+FFFD and decoding resumes at the next byte: "\xE2\x82"
    // yields two replacement characters.
    if (n == 0) { cp = 0xFFFD; n = 1; }
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Picks 1 to 4 bytes by magnitude; U+00E9 gives C3 A9.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode(const std::u32string& cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append(out, c);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    char32_t cp;
    size_t n = next(s, b, cp);
    // Trimming stops at the first malformed sequence as well as at the first non-space.
    if (n == 0 || !is_white_space(cp)) break;
    b += n;
  }
  while (e > b) {
    // Steps back over continuation bytes to a lead byte, never before b.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    size_t n = next(s, k, cp);
    // k + n != e means the bytes before e are not one whole sequence, so nothing more is trimmed.
    if (n == 0 || k + n != e || !is_white_space(cp)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // Unset and non-UTF-8 variables both give nullopt.
  if (v == nullptr || !valid(v)) return std::nullopt;
  return std::string(v);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char32_t c : decode(s)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          append(out, c);
        }
    }
  }
  return out + "\"";
}

}  // namespace vmn::embed::utf8
