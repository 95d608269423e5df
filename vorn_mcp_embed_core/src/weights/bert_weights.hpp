// The encoder's weights as loaded from "model.safetensors": the embedding
// tables and normalisation, and one BertLayer per encoder layer.
//
// Every tensor is fetched by its full name and exact shape and held as
// float32 in memory owned here; dense weights are kept only in the packed
// panel layout of the kernels (query, key and value side by side as one
// 3H-wide layer). Immutable after loading; any number of threads may read.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "vmn/embed/error.hpp"
#include "vmn/embed/geometry.hpp"
#include "weights/safetensors.hpp"

namespace vmn::embed {

// Storage that starts on a cache line. The dense kernels load a panel's 16
// floats (one line) per step of k; from malloc's 16-byte alignment each of
// those loads spanned two lines, and a layer whose weights streamed in took
// 1-2% longer.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, size_t n) noexcept { ::operator delete(p, n * sizeof(T), kAlign); }
  template <class U>
  bool operator==(const CacheLineAllocator<U>&) const noexcept {
    return true;
  }
};

struct DenseWeights {
  size_t in = 0, out = 0;
  std::vector<float, CacheLineAllocator<float>> packed;  // kernels::pack_weight layout
  std::vector<float> bias;    // out
};

struct NormWeights {
  std::vector<float> weight, bias;  // H each
  float eps = 0.0f;                 // layer_norm_eps rounded to float
};

struct EmbeddingTable {
  size_t rows = 0, width = 0;
  std::vector<float> data;  // rows × width
};

struct BertEmbeddings {
  EmbeddingTable word, position, token_type;
  NormWeights norm;
};

struct BertLayer {
  DenseWeights qkv;  // query, key, value: out = 3 × H
  size_t heads = 0, head_width = 0, all_heads = 0;
  DenseWeights attention_output;
  NormWeights attention_norm;
  DenseWeights intermediate;
  DenseWeights output;
  NormWeights output_norm;

  static Result<BertLayer> load(const SafetensorsFile& file, size_t index, const Geometry& g);
};

namespace bert {

Result<BertEmbeddings> load_embeddings(const SafetensorsFile& file, const Geometry& g);
// Layers 0 .. L-1 in order; the first failure ends loading. `file` is
// released before returning either way, so its map is gone.
Result<std::vector<BertLayer>> load_layers(SafetensorsFile file, const Geometry& g);

}  // namespace bert
}  // namespace vmn::embed
