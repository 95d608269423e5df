// UTF-8 helpers shared by resolution, configuration and the tokenizer.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vmn::embed::utf8 {

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs).
bool valid(std::string_view s);

// Code points of well-formed UTF-8.
std::vector<char32_t> decode(std::string_view s);
void append(std::string& out, char32_t cp);
std::string encode(const std::u32string& cps);

// Unicode's White_Space property (what trimming removes).
bool is_white_space(char32_t c);

// `s` without White_Space at both ends (s must be valid UTF-8).
std::string_view trim(std::string_view s);

// The value of an environment variable when set and valid UTF-8.
std::optional<std::string> env(const char* name);

// Debug form of a string: in double quotes, with quotes, backslashes and
// control characters escaped.
std::string debug_quote(std::string_view s);

}  // namespace vmn::embed::utf8
