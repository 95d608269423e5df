// Reading and checking "config.json", loading the tokenizer, the text prefix.
#include "vmn/embed/config.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

#include "io/json_text.hpp"
#include "io/read_file.hpp"
#include "unicode/utf8.hpp"
#include "vmn/embed/resolve.hpp"

namespace vmn::embed::bert {

namespace {

using nlohmann::json;

EmbedError hub(std::string msg) { return EmbedError::model_hub(std::move(msg)); }

// JSON keeps integers, negative integers and floats apart: only the first
// are sizes (384.0, -1 and 2^64, which the reader holds as a float, are not).
Result<size_t> config_uint(const json& cfg, const std::string& model_id, const char* key) {
  if (cfg.is_object()) {
    auto it = cfg.find(key);
    if (it != cfg.end() && it->is_number_unsigned()) return it->get<uint64_t>();
  }
  // A config that is not a JSON object and a key that is absent or holds a non-size value give the
  // same "missing" message.
  return std::unexpected(hub(model_id + ": config.json missing " + key));
}

Result<std::string> read_whole(const std::filesystem::path& path) {
  // The read is capped at io::kMaxDefinitionFile bytes, and a failure carries an errno value that
  // strerror turns into the message text.
  auto bytes = io::read_file(path, io::kMaxDefinitionFile);
  if (!bytes) return std::unexpected(hub(std::string("config.json read failed: ") + std::strerror(bytes.error())));
  return std::move(*bytes);
}

Result<Geometry> read_geometry(const std::string& model_id, const std::filesystem::path& path) {
  Geometry g;
  {
    auto bytes = read_whole(path);
    if (!bytes) return std::unexpected(bytes.error());
    auto parsed = io::parse_json(*bytes);
    if (!parsed) return std::unexpected(hub("config.json parse failed: " + parsed.error().text));
    const json cfg = std::move(*parsed);

    // Stays empty when the key is absent or not a string, so the error then quotes an empty type.
    std::string model_type;
    if (cfg.is_object()) {
      auto it = cfg.find("model_type");
      if (it != cfg.end() && it->is_string()) model_type = it->get<std::string>();
    }
    if (model_type != "bert")
      return std::unexpected(hub(model_id + ": model_type " + utf8::debug_quote(model_type) +
                                 " is not \"bert\" \u2014 this embedder implements the plain "
                                 "BERT forward pass only"));

    // A pointer-to-member table lets one loop fill the seven integer fields; the first missing key
    // ends the read with its name in the message.
    struct Field {
      const char* key;
      size_t Geometry::*member;
    };
    static constexpr Field kFields[] = {
        {"vocab_size", &Geometry::vocab_size},
        {"hidden_size", &Geometry::hidden_size},
        {"num_hidden_layers", &Geometry::num_hidden_layers},
        {"num_attention_heads", &Geometry::num_attention_heads},
        {"intermediate_size", &Geometry::intermediate_size},
        {"max_position_embeddings", &Geometry::max_position},
        {"type_vocab_size", &Geometry::type_vocab_size},
    };
    for (const Field& f : kFields) {
      auto v = config_uint(cfg, model_id, f.key);
      if (!v) return std::unexpected(v.error());
      g.*f.member = *v;
    }

    // cfg is surely an object here, since anything else failed the model_type check; any JSON
    // number is taken, and an absent one keeps the 1e-12 default.
    auto eps = cfg.find("layer_norm_eps");
    if (eps != cfg.end() && eps->is_number()) g.layer_norm_eps = eps->get<double>();
  }

  if (g.hidden_size != 384)
    return std::unexpected(hub(model_id + ": hidden_size " + std::to_string(g.hidden_size) +
                               " != 384 \u2014 the locked SimHash projection maps exactly "
                               "384-d embeddings"));
  // The divisor is checked for zero before the modulo, for example 12 heads gives 32 values per
  // head, while 5 heads is refused.
  if (g.num_attention_heads == 0 || 384 % g.num_attention_heads != 0)
    return std::unexpected(hub(model_id + ": hidden_size " + std::to_string(g.hidden_size) +
                               " not divisible by attention heads " +
                               std::to_string(g.num_attention_heads)));
  // Only the default id is held to the pinned values, epsilon compared exactly; any other BERT
  // model passing the checks above loads with its own geometry.
  if (model_id == kDefaultModelId && !(g == kPinnedGeometry))
    return std::unexpected(hub(std::string(kDefaultModelId) +
                               ": config.json geometry drifted from the pinned" +
                               std::string(18, ' ') + "architecture: " + debug_string(g)));
  return g;
}

}  // namespace

Result<Geometry> read_config(const std::string& model_id, const std::filesystem::path& path) {
  // A file within the size limit can still ask for more than the process may
  // have (a string value copied out, the parsed values): that is this file's
  // failure, not the interpreter's bare MemoryError.
  try {
    return read_geometry(model_id, path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(hub("config.json parse failed: out of memory"));
  }
}

Result<Tokenizer> load_tokenizer(const std::filesystem::path& path, size_t max_position) {
  auto tok = Tokenizer::from_file(path);
  if (!tok) return std::unexpected(EmbedError::tokenizer(tok.error()));
  // The encoder's position table sets the limit, so longer texts are cut to max_position tokens,
  // special tokens included.
  if (auto r = tok->set_truncation(max_position); !r)
    return std::unexpected(EmbedError::tokenizer(r.error()));
  return std::move(*tok);
}

std::string text_prefix_from_env() {
  // A variable set to an empty value and one never set both give no prefix.
  return utf8::env("VORN_MCP_EMBED_TEXT_PREFIX").value_or(std::string());
}

}  // namespace vmn::embed::bert
