/*
 * Tests the BERT weight loader against synthetic tiny-model tensors written to a temporary
 * safetensors file. Each load reads embeddings first and then layers. The tests check three
 * things: good files load for several head and layer counts, malformed files name the first tensor
 * that is missing or misshaped, and geometries with near-`UINT64_MAX` sizes fail with such a
 * message.
 */
#include "weights/bert_weights.hpp"

#include <gtest/gtest.h>

#include "tiny_bert.hpp"

namespace vmn::embed {
namespace {

// The embeddings must load before the file is moved into `load_layers`, so an embedding error
// stops the call before any layer is read. An open failure is wrapped as a tensor `EmbedError`.
// `emb`, when given, receives the loaded embeddings.
Result<std::vector<BertLayer>> load_all(const std::vector<test::StTensor>& tensors, const Geometry& g,
                                        BertEmbeddings* emb = nullptr) {
  test::TempDir dir;
  test::write_file(dir.path / "model.safetensors", test::safetensors_bytes(tensors));
  auto f = SafetensorsFile::open(dir.path / "model.safetensors");
  if (!f) return std::unexpected(EmbedError::tensor(f.error()));
  auto e = bert::load_embeddings(*f, g);
  if (!e) return std::unexpected(e.error());
  if (emb) *emb = std::move(*e);
  return bert::load_layers(std::move(*f), g);
}

TEST(Weights, LoadsTheTinyModel) {
  // With width 384, the expected head width is 32 for 12 heads and 64 for 6.
  for (size_t heads : {12, 6}) {
    const Geometry g = test::tiny_geometry(2, heads);
    BertEmbeddings emb;
    auto layers = load_all(test::tiny_bert_tensors(g), g, &emb);
    ASSERT_TRUE(layers) << layers.error().display();
    ASSERT_EQ(layers->size(), 2u);
    EXPECT_EQ((*layers)[0].heads, heads);
    EXPECT_EQ((*layers)[0].head_width, 384 / heads);
    EXPECT_EQ((*layers)[0].all_heads, 384u);
    EXPECT_EQ((*layers)[1].intermediate.out, 64u);
    EXPECT_EQ(emb.word.rows, 40u);
    EXPECT_EQ(emb.norm.eps, 1e-12f);
  }
  // Fewer layers than the file holds: only those load.
  const Geometry g1 = test::tiny_geometry(1);
  auto one = load_all(test::tiny_bert_tensors(test::tiny_geometry(2)), g1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  // A geometry of zero layers loads as an empty vector, not an error.
  const Geometry g0 = test::tiny_geometry(0);
  auto none = load_all(test::tiny_bert_tensors(g0), g0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Weights, ErrorsNameTheFirstBadTensor) {
  const Geometry g = test::tiny_geometry(2);
  auto leaf = [](const std::string& n) {
    // Drops the trailing `weight` or `bias` and appends `gamma` or `beta`, e.g.
    // `embeddings.LayerNorm.weight` becomes `embeddings.LayerNorm.gamma`.
    if (n.ends_with("LayerNorm.weight")) return n.substr(0, n.size() - 6) + "gamma";
    if (n.ends_with("LayerNorm.bias")) return n.substr(0, n.size() - 4) + "beta";
    return n;
  };
  // `substr(14)` starts right after `encoder.layer.`, so `encoder.layer.0.x` becomes
  // `encoder.layer.00.x` and the unpadded layer 0 name is missing.
  auto padded = [](const std::string& n) {
    return n.starts_with("encoder.layer.") ? "encoder.layer.0" + n.substr(14) : n;
  };
  // Only `intermediate.dense.weight` has its two dimensions swapped, so every earlier tensor still
  // matches.
  auto transposed = [](const std::string& n, std::vector<uint64_t> s) {
    return n.ends_with("intermediate.dense.weight") ? std::vector<uint64_t>{s[1], s[0]} : s;
  };
  struct Case {
    const char* what;
    std::vector<test::StTensor> tensors;
    Geometry geometry;
    const char* error;
  } cases[] = {
      {"bert. prefix", test::tiny_bert_tensors(g, 1, [](const std::string& n) { return "bert." + n; }), g,
       "cannot find tensor embeddings.word_embeddings.weight"},
      {"gamma and beta", test::tiny_bert_tensors(g, 1, leaf), g, "cannot find tensor embeddings.LayerNorm.weight"},
      {"zero-padded layer index", test::tiny_bert_tensors(g, 1, padded), g,
       "cannot find tensor encoder.layer.0.attention.self.query.weight"},
      {"three layers over two", test::tiny_bert_tensors(g), test::tiny_geometry(3),
       "cannot find tensor encoder.layer.2.attention.self.query.weight"},
      {"transposed intermediate", test::tiny_bert_tensors(g, 1, nullptr, transposed), g,
       "shape mismatch for encoder.layer.0.intermediate.dense.weight, expected: [64, 384], got: [384, 64]"},
      {"vocabulary larger than the file", test::tiny_bert_tensors(g), Geometry{41, 384, 2, 12, 64, 32, 2, 1e-12},
       "shape mismatch for embeddings.word_embeddings.weight, expected: [41, 384], got: [40, 384]"},
  };
  // Shape mismatches and missing tensors both report `EmbedError::Kind::Tensor`; only the payload
  // tells them apart.
  for (const auto& c : cases) {
    auto r = load_all(c.tensors, c.geometry);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), EmbedError::Kind::Tensor) << c.what;
    EXPECT_EQ(r.error().payload(), c.error) << c.what;
  }
}

TEST(Weights, HugeConfigSizesAllocateNothingBeforeTheFileConfirms) {
  const uint64_t huge = UINT64_MAX;
  const auto tensors = test::tiny_bert_tensors(test::tiny_geometry(2));
  // Each row: a geometry that would ask for more memory than exists.
  struct Case {
    Geometry g;
    const char* error;
  } cases[] = {
      {{40, 384, huge, 12, 64, 32, 2, 1e-12}, "cannot find tensor encoder.layer.2.attention.self.query.weight"},
      {{huge, 384, 2, 12, 64, 32, 2, 1e-12}, "shape mismatch for embeddings.word_embeddings.weight"},
      {{40, 384, 2, 12, huge, 32, 2, 1e-12}, "shape mismatch for encoder.layer.0.intermediate.dense.weight"},
      {{40, 384, 2, 12, 64, huge / 384, 2, 1e-12}, "shape mismatch for embeddings.position_embeddings.weight"},
  };
  for (const auto& c : cases) {
    auto r = load_all(tensors, c.g);
    ASSERT_FALSE(r);
    // Only the prefix is compared, since the rest of a mismatch message spells out the expected
    // shape built from these oversized values.
    EXPECT_TRUE(r.error().payload().starts_with(c.error)) << r.error().payload();
  }
}

}  // namespace
}  // namespace vmn::embed
