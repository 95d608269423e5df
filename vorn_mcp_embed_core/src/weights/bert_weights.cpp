#include "weights/bert_weights.hpp"

#include <algorithm>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "kernels/kernels.hpp"
#include "vmn/platform/try.hpp"

namespace vmn::embed {

namespace {

Result<FloatTensor> fetch(const SafetensorsFile& file, const std::string& name,
                          std::initializer_list<uint64_t> shape) {
  auto t = file.fetch(name, std::span<const uint64_t>(shape.begin(), shape.size()));
  if (!t) return std::unexpected(EmbedError::tensor(std::move(t).error()));
  return std::move(*t);
}

Result<DenseWeights> sized_dense(size_t in, size_t out) {
  DenseWeights d;
  d.in = in;
  d.out = out;
  try {
    d.packed.resize(kernels::packed_size(out, in));
    d.bias.resize(out);
  } catch (const std::bad_alloc&) {
    return std::unexpected(EmbedError::tensor("out of memory"));
  }
  return d;
}

// The sizes here were proven by the file: sized_dense runs only after the
// weight's shape matched, through load_dense.
Result<DenseWeights> load_dense(const SafetensorsFile& file, const std::string& prefix, size_t in, size_t out) {
  FloatTensor w = VMN_TRY(fetch(file, prefix + ".weight", {out, in}));
  FloatTensor b = VMN_TRY(fetch(file, prefix + ".bias", {out}));
  DenseWeights d = VMN_TRY(sized_dense(in, out));
  kernels::pack_weight(w.data.data(), out, in, d.packed.data());
  d.bias = std::move(b.data);
  return d;
}

Result<NormWeights> load_norm(const SafetensorsFile& file, const std::string& prefix, const Geometry& g) {
  NormWeights n;
  n.weight = VMN_TRY(fetch(file, prefix + ".weight", {g.hidden_size})).data;
  n.bias = VMN_TRY(fetch(file, prefix + ".bias", {g.hidden_size})).data;
  n.eps = static_cast<float>(g.layer_norm_eps);
  return n;
}

Result<EmbeddingTable> load_table(const SafetensorsFile& file, const std::string& name, size_t rows, size_t width) {
  FloatTensor t = VMN_TRY(fetch(file, name, {rows, width}));
  return EmbeddingTable{rows, width, std::move(t.data)};
}

}  // namespace

Result<BertLayer> BertLayer::load(const SafetensorsFile& file, size_t index, const Geometry& g) {
  const std::string p = "encoder.layer." + std::to_string(index) + ".";
  const size_t H = g.hidden_size, I = g.intermediate_size;
  BertLayer l;
  // Query, key and value side by side as one layer H -> 3H, packed from
  // their rows stacked: the key's first column lands inside a panel unless
  // H is a multiple of the panel width, so packing each on its own at
  // column H would misplace it. Each tensor is fetched (and its size proven
  // by the file) before anything is allocated for the stack.
  {
    FloatTensor q = VMN_TRY(fetch(file, p + "attention.self.query.weight", {H, H}));
    FloatTensor qb = VMN_TRY(fetch(file, p + "attention.self.query.bias", {H}));
    FloatTensor k = VMN_TRY(fetch(file, p + "attention.self.key.weight", {H, H}));
    FloatTensor kb = VMN_TRY(fetch(file, p + "attention.self.key.bias", {H}));
    FloatTensor v = VMN_TRY(fetch(file, p + "attention.self.value.weight", {H, H}));
    FloatTensor vb = VMN_TRY(fetch(file, p + "attention.self.value.bias", {H}));
    l.qkv = VMN_TRY(sized_dense(H, 3 * H));
    std::vector<float> stacked;
    try {
      stacked.resize(3 * H * H);
    } catch (const std::bad_alloc&) {
      return std::unexpected(EmbedError::tensor("out of memory"));
    }
    const FloatTensor* parts[] = {&q, &k, &v};
    const FloatTensor* biases[] = {&qb, &kb, &vb};
    for (size_t i = 0; i < 3; ++i) {
      std::copy(parts[i]->data.begin(), parts[i]->data.end(), stacked.begin() + static_cast<ptrdiff_t>(i * H * H));
      std::copy(biases[i]->data.begin(), biases[i]->data.end(), l.qkv.bias.begin() + static_cast<ptrdiff_t>(i * H));
    }
    kernels::pack_weight(stacked.data(), 3 * H, H, l.qkv.packed.data());
  }
  l.heads = g.num_attention_heads;
  l.head_width = H / g.num_attention_heads;
  l.all_heads = H;
  l.attention_output = VMN_TRY(load_dense(file, p + "attention.output.dense", H, H));
  l.attention_norm = VMN_TRY(load_norm(file, p + "attention.output.LayerNorm", g));
  l.intermediate = VMN_TRY(load_dense(file, p + "intermediate.dense", H, I));
  l.output = VMN_TRY(load_dense(file, p + "output.dense", I, H));
  l.output_norm = VMN_TRY(load_norm(file, p + "output.LayerNorm", g));
  return l;
}

namespace bert {

Result<BertEmbeddings> load_embeddings(const SafetensorsFile& file, const Geometry& g) {
  const size_t H = g.hidden_size;
  BertEmbeddings e;
  e.word = VMN_TRY(load_table(file, "embeddings.word_embeddings.weight", g.vocab_size, H));
  e.position = VMN_TRY(load_table(file, "embeddings.position_embeddings.weight", g.max_position, H));
  e.token_type = VMN_TRY(load_table(file, "embeddings.token_type_embeddings.weight", g.type_vocab_size, H));
  e.norm = VMN_TRY(load_norm(file, "embeddings.LayerNorm", g));
  return e;
}

Result<std::vector<BertLayer>> load_layers(SafetensorsFile file, const Geometry& g) {
  SafetensorsFile owned = std::move(file);  // unmapped when this returns
  std::vector<BertLayer> layers;  // grows with what the file holds, never reserved from the config
  for (size_t i = 0; i < g.num_hidden_layers; ++i) {
    auto l = BertLayer::load(owned, i, g);
    if (!l) return std::unexpected(std::move(l).error());
    layers.push_back(std::move(*l));
  }
  return layers;
}

}  // namespace bert
}  // namespace vmn::embed
