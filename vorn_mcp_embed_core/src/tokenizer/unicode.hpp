// Character properties and normalisation forms the tokenizer needs, from
// utf8proc's tables. Pure functions; thread-safe.
#pragma once

#include <string>

namespace vmn::embed::tok {

bool is_white_space(char32_t c);     // Unicode White_Space
bool is_other(char32_t c);           // Cc, Cf, Co, Cs (unassigned is not other)
bool is_punctuation(char32_t c);     // P*
bool is_bert_punctuation(char32_t c);  // ASCII punctuation or P*
bool is_nonspacing_mark(char32_t c);   // Mn
bool is_mark(char32_t c);              // Mn, Mc, Me
bool is_chinese_char(char32_t c);      // the CJK ideograph blocks
bool is_word_char(char32_t c);         // \w: alphabetic, marks, Nd, Pc, joiners
bool is_alphanumeric(char32_t c);

enum class Form { NFC, NFD, NFKC, NFKD };
std::u32string normalize(const std::u32string& s, Form form);
// Full lowercase mapping, char by char (no context rules).
std::u32string lowercase(const std::u32string& s);

}  // namespace vmn::embed::tok
