// Construction steps before the weights: the model's "config.json" checked
// into a Geometry, the tokenizer loaded with its truncation, the text prefix.
//
// Stateless functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "vmn/embed/error.hpp"
#include "vmn/embed/geometry.hpp"
#include "vmn/embed/tokenizer.hpp"

namespace vmn::embed::bert {

// Reads and checks "config.json" for `model_id` (the resolved id, used in
// messages and to decide whether the pinned geometry applies). Every failure
// is EmbedError::ModelHub.
Result<Geometry> read_config(const std::string& model_id, const std::filesystem::path& path);

// Loads "tokenizer.json" and sets truncation to `max_position` tokens.
// Failures are EmbedError::Tokenizer.
Result<Tokenizer> load_tokenizer(const std::filesystem::path& path, size_t max_position);

// VORN_MCP_EMBED_TEXT_PREFIX exactly as set, or empty.
std::string text_prefix_from_env();

}  // namespace vmn::embed::bert
