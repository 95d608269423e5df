// Character classes over utf8proc's Unicode data.
#include "tokenizer/unicode.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "unicode/utf8.hpp"

namespace vmn::embed::tok {

namespace {

// ASCII's categories and lowercase mappings, taken from utf8proc once: the
// tokenizer asks for them for nearly every character of a text, and through
// the library's property lookups they were a tenth of a long text's
// tokenizing.
struct AsciiTables {
  utf8proc_category_t category[128];
  char32_t lower[128];
  AsciiTables() {
    for (int c = 0; c < 128; ++c) {
      category[c] = utf8proc_category(c);
      lower[c] = static_cast<char32_t>(utf8proc_tolower(c));
    }
  }
};

const AsciiTables& ascii() {
  static const AsciiTables t;
  return t;
}

utf8proc_category_t cat(char32_t c) {
  return c < 128 ? ascii().category[c] : utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

}  // namespace

bool is_white_space(char32_t c) { return utf8::is_white_space(c); }

// Not Cn: a code point unassigned in our tables (an emoji newer than them,
// a noncharacter) is text that WordPiece maps to its unknown token, never
// something to delete.
bool is_other(char32_t c) {
  switch (cat(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
      return true;
    default:
      return false;
  }
}

bool is_punctuation(char32_t c) {
  switch (cat(c)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

bool is_bert_punctuation(char32_t c) {
  bool ascii = (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
               (c >= 123 && c <= 126);
  return ascii || is_punctuation(c);
}

bool is_nonspacing_mark(char32_t c) { return cat(c) == UTF8PROC_CATEGORY_MN; }

bool is_mark(char32_t c) {
  auto k = cat(c);
  return k == UTF8PROC_CATEGORY_MN || k == UTF8PROC_CATEGORY_MC || k == UTF8PROC_CATEGORY_ME;
}

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

namespace {
bool is_letter_or_nl(char32_t c) {
  switch (cat(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      // Circled letters are alphabetic though their category is So.
      return c >= 0x24B6 && c <= 0x24E9;
  }
}
}  // namespace

bool is_word_char(char32_t c) {
  auto k = cat(c);
  return is_letter_or_nl(c) || is_mark(c) || k == UTF8PROC_CATEGORY_ND ||
         k == UTF8PROC_CATEGORY_PC || c == 0x200C || c == 0x200D;
}

bool is_alphanumeric(char32_t c) {
  auto k = cat(c);
  return is_letter_or_nl(c) || k == UTF8PROC_CATEGORY_ND || k == UTF8PROC_CATEGORY_NO;
}

std::u32string normalize(const std::u32string& s, Form form) {
  // No ASCII character decomposes or composes, under any of the forms.
  bool only_ascii = true;
  for (char32_t c : s) only_ascii &= c < 128;
  if (only_ascii) return s;
  int opts = UTF8PROC_STABLE;
  switch (form) {
    case Form::NFC: opts |= UTF8PROC_COMPOSE; break;
    case Form::NFD: opts |= UTF8PROC_DECOMPOSE; break;
    case Form::NFKC: opts |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
    case Form::NFKD: opts |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
  }
  std::string in = utf8::encode(s);
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(in.data()),
                                    static_cast<utf8proc_ssize_t>(in.size()), &out,
                                    static_cast<utf8proc_option_t>(opts));
  if (n < 0) return s;  // only on malformed input, which never gets here
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> guard(out, std::free);
  auto cps = utf8::decode(std::string_view(reinterpret_cast<const char*>(out), static_cast<size_t>(n)));
  return std::u32string(cps.begin(), cps.end());
}

std::u32string lowercase(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    // The one unconditional full mapping longer than a code point; utf8proc
    // holds only the simple mappings.
    if (c == 0x130) {
      out += U'i';
      out += char32_t{0x307};
      continue;
    }
    out += c < 128 ? ascii().lower[c] : static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  }
  return out;
}

}  // namespace vmn::embed::tok
