#include "model/forward.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "tiny_bert.hpp"
#include "vmn/embed/pooling.hpp"

namespace vmn::embed {
namespace {

using Tensors = std::map<std::string, std::vector<double>>;

// The stored values as the loader sees them (after F16/BF16 rounding).
Tensors as_doubles(const SafetensorsFile& f) {
  Tensors t;
  for (const auto& [name, info] : f.tensors()) {
    auto v = f.fetch(name, info.shape);
    if (v) t[name] = std::vector<double>(v->data.begin(), v->data.end());
  }
  return t;
}

// A float64 transcription of the encoder for the same ids.
std::vector<double> reference(const Tensors& t, const Geometry& g, const std::vector<uint32_t>& ids,
                              const std::vector<uint32_t>& mask, Pooling pooling) {
  const size_t n = ids.size(), H = g.hidden_size, I = g.intermediate_size, heads = g.num_attention_heads,
               dh = H / heads;
  using Mat = std::vector<double>;
  auto ln = [&](Mat& x, const std::string& p) {
    const auto &w = t.at(p + ".weight"), &b = t.at(p + ".bias");
    for (size_t r = 0; r < n; ++r) {
      double mu = 0, var = 0;
      for (size_t i = 0; i < H; ++i) mu += x[r * H + i];
      mu /= H;
      for (size_t i = 0; i < H; ++i) var += (x[r * H + i] - mu) * (x[r * H + i] - mu);
      var /= H;
      for (size_t i = 0; i < H; ++i) x[r * H + i] = (x[r * H + i] - mu) / std::sqrt(var + g.layer_norm_eps) * w[i] + b[i];
    }
  };
  auto dense = [&](const Mat& x, size_t in, size_t out, const std::string& p) {
    const auto &w = t.at(p + ".weight"), &b = t.at(p + ".bias");
    Mat y(n * out);
    for (size_t r = 0; r < n; ++r)
      for (size_t o = 0; o < out; ++o) {
        double s = b[o];
        for (size_t k = 0; k < in; ++k) s += x[r * in + k] * w[o * in + k];
        y[r * out + o] = s;
      }
    return y;
  };
  Mat h(n * H);
  for (size_t r = 0; r < n; ++r)
    for (size_t c = 0; c < H; ++c)
      h[r * H + c] = t.at("embeddings.word_embeddings.weight")[ids[r] * H + c] +
                     t.at("embeddings.position_embeddings.weight")[r * H + c] +
                     t.at("embeddings.token_type_embeddings.weight")[c];
  ln(h, "embeddings.LayerNorm");
  for (size_t l = 0; l < g.num_hidden_layers; ++l) {
    const std::string p = "encoder.layer." + std::to_string(l) + ".";
    Mat q = dense(h, H, H, p + "attention.self.query"), k = dense(h, H, H, p + "attention.self.key"),
        v = dense(h, H, H, p + "attention.self.value"), ctx(n * H);
    for (size_t hd = 0; hd < heads; ++hd)
      for (size_t i = 0; i < n; ++i) {
        std::vector<double> s(n);
        double m = -INFINITY, sum = 0;
        for (size_t j = 0; j < n; ++j) {
          double d = 0;
          for (size_t e = 0; e < dh; ++e) d += q[i * H + hd * dh + e] * k[j * H + hd * dh + e];
          s[j] = d / std::sqrt(double(dh)) + (mask[j] == 1 ? 0.0 : -3.40282347e38);
          m = std::max(m, s[j]);
        }
        for (auto& x : s) sum += (x = std::exp(x - m));
        for (size_t e = 0; e < dh; ++e) {
          double c = 0;
          for (size_t j = 0; j < n; ++j) c += s[j] / sum * v[j * H + hd * dh + e];
          ctx[i * H + hd * dh + e] = c;
        }
      }
    Mat a = dense(ctx, H, H, p + "attention.output.dense");
    for (size_t i = 0; i < n * H; ++i) a[i] += h[i];
    ln(a, p + "attention.output.LayerNorm");
    Mat gi = dense(a, H, I, p + "intermediate.dense");
    for (auto& x : gi) x = x * 0.5 * (1 + std::erf(x / std::sqrt(2.0)));
    h = dense(gi, I, H, p + "output.dense");
    for (size_t i = 0; i < n * H; ++i) h[i] += a[i];
    ln(h, p + "output.LayerNorm");
  }
  std::vector<double> out(H, 0.0);
  if (pooling == Pooling::Cls) {
    for (size_t c = 0; c < H; ++c) out[c] = h[c];
  } else {
    double count = 0;
    for (size_t r = 0; r < n; ++r) count += mask[r] == 1;
    for (size_t c = 0; c < H; ++c) {
      for (size_t r = 0; r < n; ++r) out[c] += (mask[r] == 1) * h[r * H + c];
      out[c] /= std::max(count, 1.0);
    }
  }
  double norm = 0;
  for (double x : out) norm += x * x;
  for (double& x : out) x /= std::sqrt(norm);
  return out;
}

struct Fixture {
  Geometry g;
  EncoderWeights w;
  Tensors t;
};

Fixture load(const Geometry& g, const std::vector<test::StTensor>& tensors) {
  test::TempDir dir;
  test::write_file(dir.path / "m.safetensors", test::safetensors_bytes(tensors));
  auto f = SafetensorsFile::open(dir.path / "m.safetensors");
  EXPECT_TRUE(f);
  Fixture fx{g, {}, as_doubles(*f)};
  fx.w.embeddings = *bert::load_embeddings(*f, g);
  fx.w.layers = *bert::load_layers(std::move(*f), g);
  return fx;
}

std::vector<uint32_t> ones(size_t n) { return std::vector<uint32_t>(n, 1); }

TEST(Forward, MatchesFloat64Reference) {
  ThreadPool pool(4, "fwd-test");
  // 16 heads are 24 columns wide, not whole panels of the dense kernels:
  // their projection is a step of its own, not done head by head.
  for (size_t layers : {0, 1, 2})
    for (size_t heads : {12, 6, 16}) {
      const Geometry g = test::tiny_geometry(layers, heads);
      Fixture fx = load(g, test::tiny_bert_tensors(g, uint32_t(layers * 10 + heads)));
      const std::vector<std::vector<uint32_t>> texts = {{1, 5, 2}, {1, 7, 7, 7, 9, 30, 39, 2}, {3},
                                                        std::vector<uint32_t>(32, 11)};
      for (const auto& ids : texts)
        for (Pooling p : {Pooling::Cls, Pooling::Mean}) {
          auto got = bert::forward(fx.w, ids, ones(ids.size()), p, pool);
          ASSERT_TRUE(got) << got.error().display();
          auto want = reference(fx.t, g, ids, ones(ids.size()), p);
          double dot = 0, na = 0, nb = 0, worst = 0;
          for (size_t c = 0; c < 384; ++c) {
            worst = std::max(worst, std::fabs((*got)[c] - want[c]));
            dot += (*got)[c] * want[c], na += (*got)[c] * double((*got)[c]), nb += want[c] * want[c];
          }
          EXPECT_LE(worst, 1e-5) << "L " << layers << " heads " << heads << " n " << ids.size();
          EXPECT_GE(dot / std::sqrt(na * nb), 0.999999);
        }
    }
}

// Hidden sizes below, between and past whole runs of sixteen, against the
// reference with both poolings: with no layers, the embeddings' sums and the
// pooling (sixteen values at a time, then value by value); with layers, the
// query, key and value projections too, whose weights sit side by side in
// one packed layer however the hidden size falls on its panels.
TEST(Forward, OddHiddenSizesMatchFloat64Reference) {
  ThreadPool pool(4, "fwd-width");
  struct Case {
    size_t hidden, heads;
  };
  const Case cases[] = {{7, 1}, {20, 2}, {40, 4}, {392, 8}};
  for (size_t layers : {0, 2})
    for (const Case& c : cases) {
      Geometry g = test::tiny_geometry(layers, c.heads);
      g.hidden_size = c.hidden;
      Fixture fx = load(g, test::tiny_bert_tensors(g, uint32_t(c.hidden)));
      for (const auto& ids :
           {std::vector<uint32_t>{1, 5, 2}, std::vector<uint32_t>{1, 7, 7, 7, 9, 30, 39, 2, 4, 4}})
        for (Pooling p : {Pooling::Cls, Pooling::Mean}) {
          auto got = bert::forward(fx.w, ids, ones(ids.size()), p, pool);
          ASSERT_TRUE(got) << got.error().display();
          ASSERT_EQ(got->size(), c.hidden);
          auto want = reference(fx.t, g, ids, ones(ids.size()), p);
          double worst = 0;
          for (size_t k = 0; k < c.hidden; ++k) worst = std::max(worst, std::fabs((*got)[k] - want[k]));
          EXPECT_LE(worst, 1e-5) << "H " << c.hidden << " layers " << layers << " n " << ids.size() << " mean "
                                 << (p == Pooling::Mean);
        }
    }
}

// Texts of many blocks of the kernels' packed rows, whose steps are shared
// out in chunks of rows, of panels and of heads, each chunk packing what it
// wrote for the next layer: an intermediate size with a partial last panel,
// layer norms over more rows than run inline, a last block of rows short.
TEST(Forward, LongTextsMatchFloat64Reference) {
  ThreadPool pool(4, "fwd-long");
  struct Case {
    size_t heads, intermediate, tokens;
  } cases[] = {{12, 72, 100}, {6, 64, 65}, {12, 40, 57}};
  for (const auto& c : cases) {
    Geometry g = test::tiny_geometry(2, c.heads);
    g.intermediate_size = c.intermediate;
    g.max_position = 128;
    Fixture fx = load(g, test::tiny_bert_tensors(g, uint32_t(c.tokens)));
    std::vector<uint32_t> ids(c.tokens);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = uint32_t(i * 11 % 39 + 1);
    for (Pooling p : {Pooling::Cls, Pooling::Mean}) {
      auto got = bert::forward(fx.w, ids, ones(ids.size()), p, pool);
      ASSERT_TRUE(got) << got.error().display();
      auto want = reference(fx.t, g, ids, ones(ids.size()), p);
      double worst = 0;
      for (size_t col = 0; col < 384; ++col) worst = std::max(worst, std::fabs((*got)[col] - want[col]));
      EXPECT_LE(worst, 1e-5) << c.tokens << " tokens, intermediate " << c.intermediate;
      // One worker alone gives the same bits.
      ThreadPool one(1, "fwd-long-1");
      auto alone = bert::forward(fx.w, ids, ones(ids.size()), p, one);
      ASSERT_TRUE(alone);
      EXPECT_EQ(std::memcmp(got->data(), alone->data(), 384 * sizeof(float)), 0) << c.tokens << " tokens";
    }
  }
}

// However the steps are shared out: one worker, four, or the caller alone;
// for a text within one block of rows of the kernels, one past it, and one
// of five blocks, whose normalised layers go by blocks of rows split into
// shares of panels, the last share of a block normalising it.
TEST(Forward, SameBitsWhateverThePoolSize) {
  Geometry g = test::tiny_geometry(2);
  g.max_position = 128;
  Fixture fx = load(g, test::tiny_bert_tensors(g));
  ThreadPool one(1, "fwd-1"), four(4, "fwd-4");
  const std::vector<uint32_t> short_ids = {1, 4, 9, 16, 25, 36, 2, 3, 5, 8, 13, 21, 34, 2};
  std::vector<uint32_t> long_ids(31), blocks_ids(113);
  for (size_t i = 0; i < long_ids.size(); ++i) long_ids[i] = uint32_t(i * 7 % 39 + 1);
  for (size_t i = 0; i < blocks_ids.size(); ++i) blocks_ids[i] = uint32_t(i * 5 % 39 + 1);
  for (const auto& ids : {short_ids, long_ids, blocks_ids})
    for (Pooling p : {Pooling::Cls, Pooling::Mean}) {
      auto a = bert::forward(fx.w, ids, ones(ids.size()), p, one);
      auto b = bert::forward(fx.w, ids, ones(ids.size()), p, four);
      auto alone = bert::forward(fx.w, ids, ones(ids.size()), p, four, /*spread=*/false);
      ASSERT_TRUE(a && b && alone);
      EXPECT_EQ(std::memcmp(a->data(), b->data(), 384 * sizeof(float)), 0) << ids.size() << " tokens";
      EXPECT_EQ(std::memcmp(a->data(), alone->data(), 384 * sizeof(float)), 0) << ids.size() << " tokens";
    }
}

TEST(Forward, PaddingAndBadSequences) {
  const Geometry g = test::tiny_geometry(2);
  Fixture fx = load(g, test::tiny_bert_tensors(g));
  ThreadPool pool(4, "fwd-pad");
  const std::vector<uint32_t> ids = {1, 6, 7, 2};
  auto plain = bert::forward(fx.w, ids, ones(4), Pooling::Mean, pool);
  ASSERT_TRUE(plain);
  // Right padding: the real rows are unchanged, so the result is the same bits.
  auto right = bert::forward(fx.w, std::vector<uint32_t>{1, 6, 7, 2, 0, 0, 0}, std::vector<uint32_t>{1, 1, 1, 1, 0, 0, 0},
                             Pooling::Mean, pool);
  ASSERT_TRUE(right);
  EXPECT_EQ(std::memcmp(plain->data(), right->data(), 384 * sizeof(float)), 0);
  // Left padding shifts the positions: computed as declared, against the reference.
  const std::vector<uint32_t> lids = {0, 0, 1, 6, 7, 2}, lmask = {0, 0, 1, 1, 1, 1};
  auto left = bert::forward(fx.w, lids, lmask, Pooling::Mean, pool);
  ASSERT_TRUE(left);
  auto want = reference(fx.t, g, lids, lmask, Pooling::Mean);
  for (size_t c = 0; c < 384; ++c) ASSERT_NEAR((*left)[c], want[c], 1e-5);

  struct Bad {
    std::vector<uint32_t> ids, mask;
    const char* error;
  } bad[] = {
      {{}, {}, "empty token sequence: nothing to embed"},
      {{1, 40, 2}, {1, 1, 1}, "index 40 out of range for word_embeddings of 40 rows"},
      {std::vector<uint32_t>(33, 1), ones(33), "index 32 out of range for position_embeddings of 32 rows"},
      // Padding past the position table is refused too, though it would be skipped.
      {[] { std::vector<uint32_t> v(40, 0); v[0] = 1; return v; }(),
       [] { std::vector<uint32_t> v(40, 0); v[0] = 1; return v; }(),
       "index 32 out of range for position_embeddings of 32 rows"},
  };
  for (const auto& b : bad) {
    auto r = bert::forward(fx.w, b.ids, b.mask, Pooling::Cls, pool);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EmbedError::Kind::Tensor);
    EXPECT_EQ(r.error().payload(), b.error);
  }
}

TEST(Forward, ZeroPooledVectorIsAnError) {
  const Geometry g = test::tiny_geometry(0);
  auto tensors = test::tiny_bert_tensors(g);
  for (auto& t : tensors)
    if (t.name.starts_with("embeddings.LayerNorm")) t = test::make_tensor(t.name, t.shape, std::vector<float>(384, 0.0f));
  Fixture fx = load(g, tensors);
  ThreadPool pool(2, "fwd-zero");
  auto r = bert::forward(fx.w, std::vector<uint32_t>{1, 2}, ones(2), Pooling::Cls, pool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "vmn-tensor error: cannot normalise the pooled vector: its norm is 0");
}

}  // namespace
}  // namespace vmn::embed
