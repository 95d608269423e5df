// Character classes over utf8proc's Unicode data.
#include "tokenizer/unicode.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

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

namespace {

bool is_letter_or_nl(utf8proc_category_t k, char32_t c) {
  switch (k) {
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

bool is_punctuation_category(utf8proc_category_t k) {
  switch (k) {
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

bool is_chinese_block(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The reference's classes where they differ from utf8proc's, and its
// lowercase mappings where those do.
struct ClassRange {
  char32_t first, last;
  uint16_t classes;
};
struct LowerPair {
  char32_t from, to;
};
#include "tokenizer/unicode_reference.inc"

constexpr char32_t kCodeSpace = 0x110000;
constexpr unsigned kBlockBits = 8;
constexpr char32_t kBlock = 1u << kBlockBits;

// Every code point's classes in two stages: a block number per 256 code
// points, and the distinct blocks (a few hundred: most of the code space is
// unassigned or private and shares one). Built once from utf8proc and the
// generated ranges, in a few milliseconds; immutable afterwards.
struct ClassTable {
  std::vector<uint16_t> block_of;  // kCodeSpace / kBlock entries
  std::vector<uint16_t> blocks;    // kBlock entries per distinct block

  ClassTable() {
    std::vector<uint16_t> all(kCodeSpace);
    for (char32_t c = 0; c < kCodeSpace; ++c) all[c] = utf8proc_classes(c);
    for (const ClassRange& r : kClassRanges)
      for (char32_t c = r.first; c <= r.last; ++c) all[c] = r.classes;
    std::map<std::vector<uint16_t>, uint16_t> seen;
    block_of.resize(kCodeSpace / kBlock);
    for (char32_t b = 0; b < kCodeSpace / kBlock; ++b) {
      std::vector<uint16_t> block(all.begin() + b * kBlock, all.begin() + (b + 1) * kBlock);
      auto [it, fresh] = seen.try_emplace(std::move(block), static_cast<uint16_t>(seen.size()));
      if (fresh) blocks.insert(blocks.end(), it->first.begin(), it->first.end());
      block_of[b] = it->second;
    }
  }
};

const ClassTable& class_table() {
  static const ClassTable t;
  return t;
}

}  // namespace

uint16_t utf8proc_classes(char32_t c) {
  if (c >= kCodeSpace || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  const auto k = static_cast<utf8proc_category_t>(p->category);
  uint16_t out = 0;
  if (utf8::is_white_space(c)) out |= kWhiteSpace;
  // Not Cn: a code point unassigned in the tables (an emoji newer than them,
  // a noncharacter) is text that WordPiece maps to its unknown token, never
  // something to delete.
  if (k == UTF8PROC_CATEGORY_CC || k == UTF8PROC_CATEGORY_CF || k == UTF8PROC_CATEGORY_CO ||
      k == UTF8PROC_CATEGORY_CS)
    out |= kOther;
  const bool ascii_symbol = (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
                            (c >= 123 && c <= 126);
  if (ascii_symbol || is_punctuation_category(k)) out |= kBertPunct;
  const bool mark = k == UTF8PROC_CATEGORY_MN || k == UTF8PROC_CATEGORY_MC || k == UTF8PROC_CATEGORY_ME;
  if (k == UTF8PROC_CATEGORY_MN) out |= kNonspacingMark;
  if (mark) out |= kMark;
  if (is_letter_or_nl(k, c) || mark || k == UTF8PROC_CATEGORY_ND || k == UTF8PROC_CATEGORY_PC || c == 0x200C ||
      c == 0x200D)
    out |= kWord;
  if (is_chinese_block(c)) out |= kChinese;
  if (p->combining_class != 0) out |= kCombining;
  return out;
}

uint16_t detail::classes_beyond_ascii(char32_t c) {
  if (c >= kCodeSpace) return 0;
  const ClassTable& t = class_table();
  return t.blocks[size_t{t.block_of[c >> kBlockBits]} * kBlock + (c & (kBlock - 1))];
}

void load_classes() { class_table(); }

bool is_punctuation(char32_t c) { return is_punctuation_category(cat(c)); }

bool is_alphanumeric(char32_t c) {
  auto k = cat(c);
  return is_letter_or_nl(k, c) || k == UTF8PROC_CATEGORY_ND || k == UTF8PROC_CATEGORY_NO;
}

std::u32string utf8proc_normalize(const std::u32string& s, Form form) {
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

std::u32string normalize(const std::u32string& s, Form form) {
  // No ASCII character decomposes or composes, under any of the forms.
  bool only_ascii = true;
  for (char32_t c : s) only_ascii &= c < 128;
  if (only_ascii) return s;
  const uint16_t keep = form == Form::NFC || form == Form::NFD ? kKeepNfd : kKeepNfkd;
  bool any_kept = false;
  for (char32_t c : s) any_kept |= c >= 128 && (classes(c) & keep);
  if (!any_kept) return utf8proc_normalize(s, form);
  // A character the reference does not decompose, reorder or compose (its
  // mapping, combining class or composition is newer than the reference's
  // tables) stays as it is. To the reference each is a starter (combining
  // class 0) that composes with nothing, so no reordering or composition
  // reaches across it: the text between them is normalized piece by piece.
  std::u32string out;
  size_t from = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && !(s[i] >= 128 && (classes(s[i]) & keep))) continue;
    if (i > from) out += utf8proc_normalize(s.substr(from, i - from), form);
    if (i < s.size()) out += s[i];
    from = i + 1;
  }
  return out;
}

namespace {

char32_t utf8proc_lower(char32_t c) {
  return c < 128 ? ascii().lower[c] : static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

}  // namespace

std::u32string utf8proc_lowercase(char32_t c) {
  // The one unconditional full mapping longer than a code point; utf8proc
  // holds only the simple mappings.
  if (c == 0x130) return U"i\u0307";
  return std::u32string(1, utf8proc_lower(c));
}

std::u32string lowercase(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 128) {
      out += ascii().lower[c];
    } else if (c == 0x130) {
      out += U"i\u0307";
    } else if (classes(c) & kLowerDiffers) {
      auto it = std::lower_bound(std::begin(kLowerPairs), std::end(kLowerPairs), c,
                                 [](const LowerPair& p, char32_t v) { return p.from < v; });
      out += it != std::end(kLowerPairs) && it->from == c ? it->to : c;
    } else {
      out += utf8proc_lower(c);
    }
  }
  return out;
}

}  // namespace vmn::embed::tok
