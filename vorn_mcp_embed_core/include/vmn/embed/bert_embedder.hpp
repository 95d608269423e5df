// BertEmbedder: one loaded BERT model (tokenizer, encoder weights, text
// prefix, pooling) with its own worker pool, turning one text into 384
// floats of unit length.
//
// Built whole by `create` (which resolves the model, may download it, checks
// its configuration and loads its weights) and immutable afterwards: any
// number of threads may call `encode` / `encode_on_pool` at once, without
// locks. Owns everything it holds; destroying it joins its pool's workers
// (they are idle then: every encode keeps the embedder alive until its job
// has ended).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmn/embed/error.hpp"
#include "vmn/embed/pooling.hpp"
#include "vmn/embed/resolve.hpp"

namespace vmn::embed {

class BertEmbedder {
 public:
  // Resolves and locates the model files, then as from_files.
  static Result<BertEmbedder> create(const std::optional<std::string>& model_id,
                                     const std::optional<std::string>& revision,
                                     std::optional<Pooling> pooling);
  // Construction from located files: configuration, tokenizer, weights,
  // worker pool, text prefix (VORN_MCP_EMBED_TEXT_PREFIX).
  static Result<BertEmbedder> from_files(const std::string& model_id, const ModelFiles& files,
                                         Pooling pooling);

  BertEmbedder(BertEmbedder&&) noexcept;
  BertEmbedder& operator=(BertEmbedder&&) noexcept;
  ~BertEmbedder();

  // Tokenizes prefix + text and runs the encoder on the calling thread, its
  // data-parallel steps on the embedder's pool. EmbedError::Tokenizer or
  // EmbedError::Tensor on failure; the embedder stays usable.
  Result<std::vector<float>> encode(std::string_view text) const;

  // `encode` as a job of the embedder's pool: a thread of no pool queues it
  // and waits; a worker of this pool runs it at once; a worker of another
  // pool queues it and runs its own pool's jobs while it waits.
  Result<std::vector<float>> encode_on_pool(std::string_view text) const;

  Pooling pooling() const;

 private:
  struct Model;
  explicit BertEmbedder(std::unique_ptr<Model> m);
  std::unique_ptr<Model> m_;
};

}  // namespace vmn::embed
