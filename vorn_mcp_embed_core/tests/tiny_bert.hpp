// A tiny random BERT for the tests: H = 384 and the real names and shapes,
// with small vocabularies and layers, some tensors stored as F16 or BF16,
// and the extra tensors real files carry (pooler, I64 position ids).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "st_writer.hpp"
#include "vmn/embed/geometry.hpp"

namespace vmn::embed::test {

inline Geometry tiny_geometry(size_t layers = 2, size_t heads = 12) {
  return Geometry{40, 384, layers, heads, 64, 32, 2, 1e-12};
}

// Every tensor of the geometry; `rename` may change names (or return "" to
// drop one), `reshape` may change a stored shape.
inline std::vector<StTensor> tiny_bert_tensors(
    const Geometry& g, uint32_t seed = 1,
    const std::function<std::string(const std::string&)>& rename = nullptr,
    const std::function<std::vector<uint64_t>(const std::string&, std::vector<uint64_t>)>& reshape = nullptr) {
  const uint64_t H = g.hidden_size, I = g.intermediate_size;
  std::vector<StTensor> out;
  uint32_t s = seed;
  auto add = [&](const std::string& name, std::vector<uint64_t> shape, float scale, float shift,
                 const char* dtype = "F32") {
    size_t n = 1;
    for (auto e : shape) n *= e;
    auto v = random_values(n, s++, scale);
    for (auto& x : v) x += shift;
    if (reshape) shape = reshape(name, shape);
    std::string stored = rename ? rename(name) : name;
    if (!stored.empty()) out.push_back(make_tensor(stored, shape, v, dtype));
  };
  add("embeddings.word_embeddings.weight", {g.vocab_size, H}, 0.5f, 0.0f, "F16");
  add("embeddings.position_embeddings.weight", {g.max_position, H}, 0.5f, 0.0f);
  add("embeddings.token_type_embeddings.weight", {g.type_vocab_size, H}, 0.5f, 0.0f, "BF16");
  add("embeddings.LayerNorm.weight", {H}, 0.1f, 1.0f);
  add("embeddings.LayerNorm.bias", {H}, 0.1f, 0.0f);
  for (size_t i = 0; i < g.num_hidden_layers; ++i) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    for (const char* qkv : {"query", "key", "value"}) {
      add(p + "attention.self." + qkv + ".weight", {H, H}, 0.08f, 0.0f, i == 1 ? "F16" : "F32");
      add(p + "attention.self." + qkv + ".bias", {H}, 0.05f, 0.0f);
    }
    add(p + "attention.output.dense.weight", {H, H}, 0.05f, 0.0f);
    add(p + "attention.output.dense.bias", {H}, 0.05f, 0.0f);
    add(p + "attention.output.LayerNorm.weight", {H}, 0.1f, 1.0f);
    add(p + "attention.output.LayerNorm.bias", {H}, 0.1f, 0.0f);
    add(p + "intermediate.dense.weight", {I, H}, 0.08f, 0.0f, "BF16");
    add(p + "intermediate.dense.bias", {I}, 0.05f, 0.0f);
    add(p + "output.dense.weight", {H, I}, 0.1f, 0.0f);
    add(p + "output.dense.bias", {H}, 0.05f, 0.0f);
    add(p + "output.LayerNorm.weight", {H}, 0.1f, 1.0f);
    add(p + "output.LayerNorm.bias", {H}, 0.1f, 0.0f);
  }
  add("pooler.dense.weight", {H, H}, 0.05f, 0.0f);
  add("pooler.dense.bias", {H}, 0.05f, 0.0f);
  out.push_back({"embeddings.position_ids", "I64", {1, g.max_position}, std::vector<uint8_t>(8 * g.max_position)});
  return out;
}

}  // namespace vmn::embed::test
