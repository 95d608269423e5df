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

// Every normalisation form leaves ASCII as it is, and still maps a text
// with one character past ASCII anywhere in it.
TEST(Unicode, NormalizeKeepsAsciiAndMapsTheRest) {
  struct Case {
    std::u32string in;
    Form form;
    std::u32string want;
  };
  const std::u32string ascii = all_ascii();
  const Case cases[] = {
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
  for (const Case& c : cases) EXPECT_EQ(normalize(c.in, c.form), c.want) << static_cast<int>(c.form);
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
}

}  // namespace
}  // namespace vmn::embed::tok
