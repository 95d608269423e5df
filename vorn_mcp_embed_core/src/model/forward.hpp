// The BERT forward pass over one tokenized text: embeddings, encoder layers,
// pooling and L2 normalisation.
//
// Stateless; reads the weights only, so any number of calls may run at once.
// Data-parallel steps run on `pool` with the calling thread taking part.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vmn/embed/error.hpp"
#include "vmn/platform/thread_pool.hpp"
#include "weights/bert_weights.hpp"

namespace vmn::embed {

enum class Pooling : uint8_t;

struct EncoderWeights {
  BertEmbeddings embeddings;
  std::vector<BertLayer> layers;
};

namespace bert {

// 1.0 where the attention-mask value is 1, else 0.0.
std::vector<float> mask_to_f32(std::span<const uint32_t> mask);

// The unit-length embedding of one sequence of token ids with its attention
// mask (equal lengths). Errors: EmbedError::Tensor for an empty sequence, an
// id or a position past its table, and a pooled vector whose norm is 0 or
// not finite. With `spread` false every step runs on the calling thread
// (for when the pool's workers are all busy with texts of their own); the
// result is the same bits either way.
Result<std::vector<float>> forward(const EncoderWeights& w, std::span<const uint32_t> ids,
                                   std::span<const uint32_t> mask, Pooling pooling, ThreadPool& pool,
                                   bool spread = true);

}  // namespace bert
}  // namespace vmn::embed
