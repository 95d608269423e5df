// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above
// U+10FFFF), for the store's records and the engine's sidecar.
// Pure function; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vmn::platform::utf8 {

inline bool valid(const char* data, std::size_t len) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(data);
  std::size_t i = 0;
  while (i < len) {
    // Runs of ASCII, the common case, eight bytes at a time.
    while (len - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == len) break;
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      need = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      need = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (len - i <= need) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= need; ++k)
      if ((s[i + k] & 0xc0) != 0x80) return false;
    i += need + 1;
  }
  return true;
}

}  // namespace vmn::platform::utf8
