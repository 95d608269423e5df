// Choosing the model and revision, and finding its three files.
#include "vmn/embed/resolve.hpp"

#include <array>
#include <system_error>

#include "hub/cache.hpp"
#include "hub/client.hpp"
#include "unicode/utf8.hpp"

namespace vmn::embed::bert {

namespace {

// Order matters: to_files maps index 0, 1 and 2 to the weights, tokenizer and config fields of
// ModelFiles, and every loop below walks this array by index.
constexpr std::array<const char*, 3> kFileNames = {"model.safetensors", "tokenizer.json",
                                                   "config.json"};

// Set, valid UTF-8 and not only white space: the value exactly as set.
std::optional<std::string> counting_env(const char* name) {
  auto v = utf8::env(name);
  // A value of only white space counts as unset, but a set value is returned untrimmed, so "
  // org/model " keeps its spaces.
  if (!v || utf8::trim(*v).empty()) return std::nullopt;
  return v;
}

bool offline_mode() {
  auto v = utf8::env("VORN_MCP_EMBED_OFFLINE");
  // Unset, empty, "0" or "false" in any letter case leave offline mode off; any other value, such
  // as "1" or "no", turns it on.
  if (!v || v->empty() || *v == "0") return false;
  if (v->size() == 5) {
    std::string low;
    for (char c : *v) low += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (low == "false") return false;
  }
  return true;
}

// Moves out of `p`, so the array is left holding moved-from paths and is not read again.
ModelFiles to_files(std::array<std::filesystem::path, 3>& p) {
  return {std::move(p[0]), std::move(p[1]), std::move(p[2])};
}

}  // namespace

ModelRef model_from_env() {
  // The revision variable is read only when the model id variable is set; a revision set on its
  // own falls back to the default pair.
  if (auto id = counting_env("VORN_MCP_EMBED_MODEL_ID")) {
    auto rev = counting_env("VORN_MCP_EMBED_REVISION");
    return {std::move(*id), rev ? std::move(*rev) : std::string("main")};
  }
  return {kDefaultModelId, kDefaultRevision};
}

ModelRef resolve_model(const std::optional<std::string>& model_id,
                       const std::optional<std::string>& revision) {
  // An explicit model id ignores both environment variables, and a missing revision becomes
  // "main".
  if (model_id) return {*model_id, revision ? *revision : std::string("main")};
  return model_from_env();
}

std::optional<std::filesystem::path> snapshot_path(const std::string& model_id,
                                                   const std::string& revision,
                                                   const std::string& file) {
  // A revision with a path separator or ".." is refused here, so it names one folder directly
  // under snapshots.
  if (revision.empty() || revision.find('/') != std::string::npos ||
      revision.find('\\') != std::string::npos || revision.find("..") != std::string::npos)
    return std::nullopt;
  auto root = hub::cache_root();
  if (!root) return std::nullopt;
  auto p = *root / hub::repo_folder_name(model_id) / "snapshots" / revision / file;
  std::error_code ec;
  // The error_code overload makes a failed status check count as a missing file instead of
  // throwing.
  if (!std::filesystem::exists(p, ec)) return std::nullopt;
  return p;
}

Result<ModelFiles> locate_model_files(const ModelRef& model) {
  // A NUL would end the path early at the system call and so name another
  // folder than the one asked for.
  if (model.model_id.find('\0') != std::string::npos)
    return std::unexpected(EmbedError::model_hub("model id holds a NUL character"));
  if (model.revision.find('\0') != std::string::npos)
    return std::unexpected(EmbedError::model_hub("revision holds a NUL character"));

  std::array<std::optional<std::filesystem::path>, 3> direct;
  for (size_t i = 0; i < kFileNames.size(); ++i)
    direct[i] = snapshot_path(model.model_id, model.revision, kFileNames[i]);
  // When all three files are already in the snapshot folder, neither the offline setting nor the
  // network is consulted.
  if (direct[0] && direct[1] && direct[2]) return ModelFiles{*direct[0], *direct[1], *direct[2]};

  std::array<std::filesystem::path, 3> out;
  if (offline_mode()) {
    auto root = hub::cache_root();
    if (!root) return std::unexpected(EmbedError::model_hub("Cache directory cannot be found"));
    for (size_t i = 0; i < kFileNames.size(); ++i) {
      auto p = snapshot_path(model.model_id, model.revision, kFileNames[i]);
      // Falls back to the cache's refs for this revision; the first file found by neither way ends
      // the search with an error.
      if (!p) p = hub::refs_lookup(*root, model.model_id, model.revision, kFileNames[i]);
      if (!p)
        return std::unexpected(
            EmbedError::model_hub(std::string(kFileNames[i]) + " not in HF cache (offline mode)"));
      out[i] = std::move(*p);
    }
    return to_files(out);
  }

  auto client = hub::HubClient::from_env();
  if (!client) return std::unexpected(EmbedError::model_hub(client.error()));
  // Files are fetched in array order, and the first failed fetch returns its error.
  for (size_t i = 0; i < kFileNames.size(); ++i) {
    auto p = client->get(model.model_id, model.revision, kFileNames[i]);
    if (!p) return std::unexpected(EmbedError::model_hub(p.error()));
    out[i] = std::move(*p);
  }
  return to_files(out);
}

}  // namespace vmn::embed::bert
