// Character properties and normalisation forms the tokenizer needs, from
// utf8proc's tables. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vmn::embed::tok {

// The classes the normalizers and pre-tokenizers ask about, one bit each.
// utf8proc's tables are newer than the reference tokenizer's, and a text
// must get the reference's ids: where the two differ (marks, punctuation and
// format characters added since, letters newer still on the reference's
// side), a table generated from the reference by
// tools/gen_tokenizer_unicode.py holds the reference's classes.
enum CharClass : uint16_t {
  kWhiteSpace = 1 << 0,    // split on, stripped; a blank after Bert's clean-up
  kOther = 1 << 1,         // deleted by Bert's clean-up (Cc, Cf, Co, Cs)
  kBertPunct = 1 << 2,     // isolated by the punctuation splits (P*, ASCII symbols)
  kNonspacingMark = 1 << 3,  // dropped by Bert's accent stripping (Mn)
  kMark = 1 << 4,          // dropped by StripAccents (Mn, Mc, Me)
  kWord = 1 << 5,          // \w: the Whitespace pre-tokenizer, single_word
  kChinese = 1 << 6,       // spaced apart by Bert's handle_chinese_chars
  kLowerDiffers = 1 << 7,  // lowercased as the generated table says
  // Left as it is by NFD and NFC, or by NFKD and NFKC, as a starter the
  // text around it is normalized apart from: a decomposition, a combining
  // class or a composition newer than the reference's tables.
  kKeepNfd = 1 << 8,
  kKeepNfkd = 1 << 9,
  kCombining = 1 << 10,    // a combining class other than 0: reordered by the forms
};

namespace detail {

// ASCII's classes, which no table changes, written out so the common
// character needs no lookup at all (a test holds them to utf8proc's).
constexpr uint16_t ascii_classes(char32_t c) {
  uint16_t out = 0;
  if ((c >= 9 && c <= 13) || c == ' ') out |= kWhiteSpace;
  if (c < 32 || c == 127) out |= kOther;
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126))
    out |= kBertPunct;
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') out |= kWord;
  return out;
}

inline constexpr auto kAsciiClasses = [] {
  std::array<uint16_t, 128> t{};
  for (char32_t c = 0; c < 128; ++c) t[c] = ascii_classes(c);
  return t;
}();

uint16_t classes_beyond_ascii(char32_t c);

}  // namespace detail

// The classes of `c` as the tokenizer uses them: utf8proc's, mended by the
// generated table. One table lookup past ASCII.
inline uint16_t classes(char32_t c) {
  return c < 128 ? detail::kAsciiClasses[c] : detail::classes_beyond_ascii(c);
}
// Builds the table past ASCII now rather than at its first use (some 15 ms,
// once per process).
void load_classes();
// The same from utf8proc alone: what the generated table is measured against.
uint16_t utf8proc_classes(char32_t c);

inline bool is_white_space(char32_t c) { return classes(c) & kWhiteSpace; }  // White_Space
inline bool is_other(char32_t c) { return classes(c) & kOther; }  // Cc, Cf, Co, Cs; not Cn
inline bool is_bert_punctuation(char32_t c) { return classes(c) & kBertPunct; }
inline bool is_nonspacing_mark(char32_t c) { return classes(c) & kNonspacingMark; }
inline bool is_mark(char32_t c) { return classes(c) & kMark; }
inline bool is_chinese_char(char32_t c) { return classes(c) & kChinese; }
inline bool is_word_char(char32_t c) { return classes(c) & kWord; }
bool is_punctuation(char32_t c);     // P* (utf8proc's)
bool is_alphanumeric(char32_t c);    // letters, Nl, Nd, No (utf8proc's)

enum class Form { NFC, NFD, NFKC, NFKD };
std::u32string normalize(const std::u32string& s, Form form);
// Full lowercase mapping, char by char (no context rules).
std::u32string lowercase(const std::u32string& s);
// The same from utf8proc alone (and the one longer mapping), for one char.
std::u32string utf8proc_lowercase(char32_t c);
// `s` under `form` from utf8proc alone.
std::u32string utf8proc_normalize(const std::u32string& s, Form form);

}  // namespace vmn::embed::tok
