/*
 * Loads a BERT-style encoder from its config, tokenizer and safetensors files, and turns each text
 * into one pooled, unit-length vector. `create` resolves the model id and revision to files.
 * `from_files` builds the tokenizer, the weights and the embedder's worker pool into one Model.
 * `encode` adds the optional text prefix, tokenizes the text (in parts over the pool's threads
 * when workers are free) and passes the ids and mask to `bert::forward`. `encode_on_pool` runs
 * `encode` on a pool thread, counted as a job while it runs.
 */
#include "vmn/embed/bert_embedder.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "model/embed_pool.hpp"
#include "model/forward.hpp"
#include "vmn/platform/try.hpp"
#include "vmn/embed/config.hpp"
#include "vmn/embed/tokenizer.hpp"
#include "weights/safetensors.hpp"

namespace vmn::embed {

struct BertEmbedder::Model {
  Tokenizer tokenizer;
  EncoderWeights weights;
  std::string text_prefix;
  std::unique_ptr<EmbedPool> pool;
  Pooling pooling = Pooling::Cls;
};

BertEmbedder::BertEmbedder(std::unique_ptr<Model> m) : m_(std::move(m)) {}
BertEmbedder::BertEmbedder(BertEmbedder&&) noexcept = default;
BertEmbedder& BertEmbedder::operator=(BertEmbedder&&) noexcept = default;
BertEmbedder::~BertEmbedder() = default;

Pooling BertEmbedder::pooling() const { return m_->pooling; }

Result<BertEmbedder> BertEmbedder::create(const std::optional<std::string>& model_id,
                                          const std::optional<std::string>& revision,
                                          std::optional<Pooling> pooling) {
  const ModelRef ref = bert::resolve_model(model_id, revision);
  const ModelFiles files = VMN_TRY(bert::locate_model_files(ref));
  // Without a pooling argument, CLS pooling is used.
  return from_files(ref.model_id, files, pooling.value_or(Pooling::Cls));
}

Result<BertEmbedder> BertEmbedder::from_files(const std::string& model_id, const ModelFiles& files,
                                              Pooling pooling) {
  const Geometry g = VMN_TRY(bert::read_config(model_id, files.config));
  Tokenizer tokenizer = VMN_TRY(bert::load_tokenizer(files.tokenizer, g.max_position));
  auto file = SafetensorsFile::open(files.weights);
  if (!file) return std::unexpected(EmbedError::tensor(std::move(file).error()));
  EncoderWeights weights;
  {
    // The map is released when load_layers returns, or here on an early failure.
    SafetensorsFile store = std::move(*file);
    // The embeddings are read before the store is moved into `load_layers`.
    weights.embeddings = VMN_TRY(bert::load_embeddings(store, g));
    weights.layers = VMN_TRY(bert::load_layers(std::move(store), g));
  }
  std::unique_ptr<EmbedPool> pool = VMN_TRY(EmbedPool::create());
  auto m = std::make_unique<Model>(Model{std::move(tokenizer), std::move(weights), bert::text_prefix_from_env(),
                                         std::move(pool), pooling});
  return BertEmbedder(std::move(m));
}

Result<std::vector<float>> BertEmbedder::encode(std::string_view text) const {
  ThreadPool* pool = VMN_TRY(m_->pool->get());
  std::string joined;
  // An empty prefix leaves the text as given, with no copy.
  if (!m_->text_prefix.empty()) {
    joined.reserve(m_->text_prefix.size() + text.size());
    joined.append(m_->text_prefix).append(text);
    text = joined;
  }
  // A long text's parts are tokenized on the threads its forward pass is
  // about to take.
  const bool spread = !m_->pool->workers_all_busy();
  // Capped by the CPUs the pool may use: for example, 4 workers on 2 CPUs give 2 threads.
  Tokenizer::Spread parts{spread ? std::min(pool->size(), pool->cpus()) : 1, {}};
  if (parts.threads > 1)
    parts.run = [&](size_t n, const std::function<void(size_t)>& body) {
      const auto each = [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) body(i);
      };
      // The whole pool takes the per-worker affine split; fewer threads take the shared queue with
      // a thread cap.
      if (parts.threads == pool->size()) pool->parallel_for_affine(n, 1, each);
      else pool->parallel_for(n, 1, each, parts.threads);
    };
  auto enc = m_->tokenizer.encode(text, parts);
  if (!enc) return std::unexpected(EmbedError::tokenizer(std::move(enc).error()));
  return bert::forward(m_->weights, enc->ids, enc->attention_mask, m_->pooling, *pool, spread);
}

Result<std::vector<float>> BertEmbedder::encode_on_pool(std::string_view text) const {
  ThreadPool* pool = VMN_TRY(m_->pool->get());
  std::optional<Result<std::vector<float>>> out;
  // Counted for the whole call, so concurrent encodes stop spreading once all four workers are
  // busy.
  EmbedPool::Job job(*m_->pool);
  pool->run([&] { out.emplace(encode(text)); });
  // `out` is read only after `run` returns.
  return std::move(*out);
}

}  // namespace vmn::embed
