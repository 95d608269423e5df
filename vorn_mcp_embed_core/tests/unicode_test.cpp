#include "tokenizer/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vmn::embed::tok {
namespace {

std::u32string all_ascii() {
  std::u32string s;
  for (char32_t c = 0; c < 128; ++c) s += c;
  return s;
}

struct NormalizeCase {
  std::u32string in;
  Form form;
  std::u32string want;
};

template <size_t N>
void expect_normalized(const NormalizeCase (&cases)[N]) {
  for (const NormalizeCase& c : cases)
    EXPECT_EQ(normalize(c.in, c.form), c.want) << static_cast<int>(c.form) << " case " << (&c - cases);
}

// Every normalisation form leaves ASCII as it is, and still maps a text
// with one character past ASCII anywhere in it.
TEST(Unicode, NormalizeKeepsAsciiAndMapsTheRest) {
  const std::u32string ascii = all_ascii();
  const NormalizeCase cases[] = {
      {ascii, Form::NFC, ascii},
      {ascii, Form::NFD, ascii},
      {ascii, Form::NFKC, ascii},
      {ascii, Form::NFKD, ascii},
      {U"", Form::NFD, U""},
      {U"caf\u00e9 au lait", Form::NFD, U"cafe\u0301 au lait"},
      {U"\u00e9", Form::NFD, U"e\u0301"},
      {U"cafe\u0301", Form::NFC, U"caf\u00e9"},
      {U"the \ufb01rst", Form::NFKC, U"the first"},
      {U"x\u00b2", Form::NFKD, U"x2"},
      {ascii + U"\u00c5", Form::NFD, ascii + U"A\u030a"},
  };
  expect_normalized(cases);
}

TEST(Unicode, LowercaseAsciiAndBeyond) {
  std::u32string want = all_ascii();
  for (char32_t& c : want)
    if (c >= U'A' && c <= U'Z') c += 32;
  EXPECT_EQ(lowercase(all_ascii()), want);
  EXPECT_EQ(lowercase(U"\u00c9T\u00c9 \u0130"), U"\u00e9t\u00e9 i\u0307");
}

// ASCII's classes as the Unicode tables give them: controls are Cc, and of
// the printable symbols only these are P*; the rest ($ + < = > ^ ` | ~) are S*.
TEST(Unicode, AsciiClasses) {
  const std::u32string punct = U"!\"#%&'()*,-./:;?@[\\]_{}";
  for (char32_t c = 0; c < 128; ++c) {
    const bool control = c < 32 || c == 127;
    EXPECT_EQ(is_other(c), control) << int(c);
    EXPECT_EQ(is_punctuation(c), punct.find(c) != std::u32string::npos) << int(c);
    EXPECT_EQ(is_alphanumeric(c), (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'))
        << int(c);
    EXPECT_FALSE(is_nonspacing_mark(c)) << int(c);
  }
  EXPECT_TRUE(is_nonspacing_mark(0x301));
  EXPECT_TRUE(is_punctuation(0x3001));
  EXPECT_TRUE(is_other(0x200B));
  // The written-out ASCII classes are utf8proc's; no generated range
  // reaches into ASCII.
  for (char32_t c = 0; c < 128; ++c) EXPECT_EQ(classes(c), utf8proc_classes(c)) << int(c);
}

// Where utf8proc's tables are newer than the reference tokenizer's, the
// reference's classes and mappings hold: a mark or a sign that the reference
// does not know is plain text, a letter newer than utf8proc is lowercased as
// the reference does, and a decomposition newer than the reference's tables
// is not applied, nor a combining class or a composition newer than them,
// while the text around such a character is still normalized.
TEST(Unicode, ReferenceClassesWhereTheTablesDiffer) {
  EXPECT_FALSE(is_bert_punctuation(0x61D));  // Arabic end of text mark, Unicode 14
  EXPECT_TRUE(utf8proc_classes(0x61D) & kBertPunct);
  EXPECT_TRUE(is_bert_punctuation(0x111C9));  // Sharada sandhi mark: Po before it was Mn
  EXPECT_FALSE(is_nonspacing_mark(0x898));    // Arabic small high word al-juz, Unicode 14
  EXPECT_TRUE(is_word_char(0x898));
  EXPECT_FALSE(is_other(0x890));              // Arabic pound mark above, Cf in Unicode 14
  EXPECT_TRUE(is_nonspacing_mark(0x301));
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_EQ(lowercase(U"\u1C89x\u00C9"), U"\u1C8Ax\u00E9");  // Cyrillic Tje, Unicode 16
  const NormalizeCase cases[] = {
      {U"\U00011938", Form::NFD, U"\U00011938"},
      {U"e\u0301\U00011938e\u0301", Form::NFC, U"\u00E9\U00011938\u00E9"},
      {U"\u00E9\U00011938\u00E9", Form::NFD, U"e\u0301\U00011938e\u0301"},
      {U"\uA7F2\uFB01", Form::NFKD, U"\uA7F2fi"},
      {U"\uFB01\uA7F2\uA7F3x\u00B2", Form::NFKC, U"fi\uA7F2\uA7F3x2"},
      {U"\uA7F2", Form::NFD, U"\uA7F2"},
      // U+0898 (class 230 since Unicode 14) is a starter to the reference:
      // the marks around it stay on their side of it, and U+11935 U+11930
      // (Unicode 13) do not compose.
      {U"a\u0301\u0898\u0316", Form::NFD, U"a\u0301\u0898\u0316"},
      {U"a\u0301\u0898\u0316", Form::NFC, U"\u00E1\u0898\u0316"},
      {U"\U00011935\U00011930", Form::NFC, U"\U00011935\U00011930"},
  };
  expect_normalized(cases);
}

}  // namespace
}  // namespace vmn::embed::tok
