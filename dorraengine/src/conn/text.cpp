#include "conn/text.hpp"
#include "vmn/engine/parse/ast.hpp"

#include <cstdint>
#include <cstring>

namespace vmn::engine::conn {

namespace {

bool is_space_code(uint32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the UTF-8 sequence of `len` bytes at `p` when it is well formed
// for the lengths white space can take (1 to 3 bytes).
bool decode(std::string_view s, size_t i, size_t len, uint32_t& out) {
  if (i + len > s.size()) return false;
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  if (len == 1) {
    if (b(0) >= 0x80) return false;
    out = b(0);
    return true;
  }
  if (len == 2) {
    if ((b(0) & 0xE0) != 0xC0 || (b(1) & 0xC0) != 0x80) return false;
    out = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return true;
  }
  if ((b(0) & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return false;
  out = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  return true;
}

}  // namespace

size_t space_at(std::string_view s, size_t i) {
  for (size_t len = 1; len <= 3; ++len) {
    uint32_t c;
    if (decode(s, i, len, c)) return is_space_code(c) ? len : 0;
  }
  return 0;
}

size_t space_before(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    uint32_t c;
    if (decode(s, end - len, len, c)) return is_space_code(c) ? len : 0;
  }
  return 0;
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (size_t n = space_before(s, end)) end -= n;
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = space_at(s, start);
    if (n == 0) break;
    start += n;
  }
  return trim_end(s.substr(start));
}

// Every statement the router sees is upper-cased once before it is
// classified; byte by byte that cost some nine instructions a character,
// so eight bytes are cased at a time. In each byte's low seven bits,
// adding 0x80 - 'a' sets the top bit from 'a' up and adding 0x80 - '{'
// from '{' up (neither sum carries into the next byte); a byte with its
// own top bit set is no ASCII letter. Clearing 0x20 upper-cases a letter.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kTop = 0x8080808080808080ull;
  constexpr uint64_t kFromA = 0x0101010101010101ull * (0x80 - 'a');
  constexpr uint64_t kPastZ = 0x0101010101010101ull * (0x80 - 'z' - 1);
  char* p = out.data();
  const size_t n = out.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t low = w & kLow7;
    const uint64_t lower = (low + kFromA) & ~(low + kPastZ) & ~w & kTop;
    w ^= lower >> 2;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i)
    if (p[i] >= 'a' && p[i] <= 'z') p[i] = static_cast<char>(p[i] - 'a' + 'A');
  return out;
}

std::string_view first_word(std::string_view upper) {
  while (!upper.empty() && upper.back() == ';') upper.remove_suffix(1);
  upper = trim_end(upper);
  size_t i = 0;
  while (i < upper.size() && space_at(upper, i) == 0) ++i;
  return upper.substr(0, i);
}

// Parsed statements that write, whatever their text looks like: the text
// test of the guard misses a keyword followed by a tab or a line break, or
// behind a comment.
bool writes(const Statement& st) {
  if (auto* ddl = st.as<DdlStmt>()) return ddl->kind != "pragma";
  return st.as<SelectStmt>() == nullptr;
}

}  // namespace vmn::engine::conn
