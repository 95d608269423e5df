// Parsing the JSON of a model's files ("config.json", "tokenizer.json", the
// weight file's header) with their nesting bounded, and every failure, a
// failed allocation included, returned as text. Thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vmn::embed::io {

// Deepest nesting of arrays and objects taken. Real files nest 5 deep at
// most; a tokenizer's components nest two levels a step, and 64 steps, the
// most the tokenizer takes, stay well inside. Each level costs the parser a
// value of its own, so without a bound a file of brackets grows some thirty
// times its size in memory before any of it can be refused.
inline constexpr size_t kMaxJsonDepth = 256;

struct JsonFailure {
  bool out_of_memory = false;
  std::string text;  // the reader's error, or what was refused
};

// One JSON value from `text`. Nesting past kMaxJsonDepth is refused before
// anything is built, and so is text whose values could need more memory
// than the process can still map (out_of_memory).
std::expected<nlohmann::json, JsonFailure> parse_json(std::string_view text);

}  // namespace vmn::embed::io
