// Geometry: the eight shape values a model's "config.json" declares.
//
// Read and checked once at construction, then handed to the weight loader.
// A plain value; thread-safe as any const struct.
#pragma once

#include <cstddef>
#include <string>

namespace vmn::embed {

struct Geometry {
  size_t vocab_size = 0;
  size_t hidden_size = 0;
  size_t num_hidden_layers = 0;
  size_t num_attention_heads = 0;
  size_t intermediate_size = 0;
  size_t max_position = 0;  // from "max_position_embeddings"
  size_t type_vocab_size = 0;
  double layer_norm_eps = 1e-12;

  bool operator==(const Geometry&) const = default;
};

// The geometry the default model is held to, field for field.
inline constexpr Geometry kPinnedGeometry{30522, 384, 12, 12, 1536, 512, 2, 1e-12};

// "Geometry { vocab_size: 30522, ..., layer_norm_eps: 1e-12 }": integers in
// decimal, the epsilon in its shortest round-trip form (exponent below 1e-4,
// whole numbers with ".0").
std::string debug_string(const Geometry& g);

// The shortest text that reads back to `v`, in the same notation as above.
std::string shortest_double(double v);

}  // namespace vmn::embed
