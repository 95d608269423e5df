// Pooling: how the last hidden states become one vector.
#pragma once

#include <cstdint>
#include <string_view>

#include "vmn/embed/error.hpp"

namespace vmn::embed {

enum class Pooling : uint8_t {
  Cls = 0,   // the first token's final vector
  Mean = 1,  // the attention-mask-weighted mean over tokens
};

namespace bert {

// Trims Unicode white space at both ends and lowers ASCII letters: "cls" or
// "mean". Anything else is EmbedError::ModelHub
// `invalid pooling mode "<text>"; valid: cls, mean`.
Result<Pooling> parse_pooling(std::string_view text);

}  // namespace bert
}  // namespace vmn::embed
