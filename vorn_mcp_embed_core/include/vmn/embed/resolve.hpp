// Which model an embedder loads, and where its three files are.
//
// Reads the environment at every call (nothing is remembered), then the
// local model-hub cache, and in online mode asks the hub client, which may
// download. Thread-safe: no shared state; concurrent calls for the same model
// are kept apart by the hub client's staging.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vmn/embed/error.hpp"

namespace vmn::embed {

inline constexpr const char* kDefaultModelId = "BAAI/bge-small-en-v1.5";
inline constexpr const char* kDefaultRevision = "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a";

struct ModelRef {
  std::string model_id;
  std::string revision;
};

// Local paths of the three model files, in this fixed order.
struct ModelFiles {
  std::filesystem::path weights;    // "model.safetensors"
  std::filesystem::path tokenizer;  // "tokenizer.json"
  std::filesystem::path config;     // "config.json"
};

namespace bert {

// Arguments win; without a model id the environment or the pinned default.
ModelRef resolve_model(const std::optional<std::string>& model_id,
                       const std::optional<std::string>& revision);
ModelRef model_from_env();

// cache root / models--owner--name / snapshots / revision / file, when it
// exists and the revision is a plain folder name.
std::optional<std::filesystem::path> snapshot_path(const std::string& model_id,
                                                   const std::string& revision,
                                                   const std::string& file);

// The three files, from the cache or through the hub client.
Result<ModelFiles> locate_model_files(const ModelRef& model);

}  // namespace bert
}  // namespace vmn::embed
