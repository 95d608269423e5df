#include "kernels/kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "st_writer.hpp"

namespace vmn::embed::kernels {
namespace {

std::vector<const Table*> tables() {
  std::vector<const Table*> t{&scalar_table()};
  if (have_avx2_fma()) t.push_back(&avx2_table());
  if (have_avx512()) t.push_back(&avx512_table());
  return t;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct DenseCase {
  size_t rows, in, out;
  Epilogue ep;
};

// Dense against a double reference, and every output the same bits however
// rows and panels are split between calls.
TEST(Kernels, DenseMatchesReferenceAndIgnoresPartitioning) {
  const DenseCase cases[] = {{1, 384, 1152, Epilogue::Bias}, {27, 384, 96, Epilogue::BiasGelu},       {7, 384, 64, Epilogue::BiasGelu},
                             {13, 64, 384, Epilogue::BiasResidual}, {6, 5, 20, Epilogue::Bias},
                             {12, 384, 384, Epilogue::BiasResidual},
                             // Row and panel-group tails of the blocked kernels, a partial last panel.
                             {5, 384, 112, Epilogue::Bias}, {16, 48, 80, Epilogue::BiasGelu},
                             {4, 33, 200, Epilogue::BiasResidual}, {2, 384, 1536, Epilogue::BiasGelu},
                             // Past one block of packed rows, and one row short of two:
                             // two panels at a time, a partial one in a pair or left over.
                             {29, 40, 48, Epilogue::BiasResidual}, {55, 24, 33, Epilogue::Bias},
                             {64, 48, 24, Epilogue::BiasGelu}, {70, 384, 40, Epilogue::BiasResidual},
                             // Two-panel passes over parts of the depth, their sums kept in y
                             // between passes: a partial panel in the pair, a short last pass.
                             {45, 300, 20, Epilogue::BiasResidual}, {40, 160, 48, Epilogue::BiasGelu},
                             // An odd number of steps in a pass after the first over the rows
                             // (the loops over k take two steps a turn).
                             {33, 131, 64, Epilogue::BiasResidual}};
  for (const auto& c : cases) {
    auto x = test::random_values(c.rows * c.in, 1, 1.0f);
    auto w = test::random_values(c.out * c.in, 2, 0.1f);
    auto b = test::random_values(c.out, 3, 0.1f);
    auto r = test::random_values(c.rows * c.out, 4, 1.0f);
    std::vector<float> packed(packed_size(c.out, c.in));
    pack_weight(w.data(), c.out, c.in, packed.data());
    for (const Table* t : tables()) {
      std::vector<float> whole(c.rows * c.out), split(c.rows * c.out);
      DenseArgs a{x.data(), c.rows, c.in, c.in, packed.data(), b.data(), c.out, r.data(), c.out, whole.data(), c.out, c.ep};
      t->dense(a, 0, panel_count(c.out));
      // Row by row, panel by panel.
      for (size_t row = 0; row < c.rows; ++row)
        for (size_t p = 0; p < panel_count(c.out); ++p) {
          DenseArgs s{x.data() + row * c.in, 1, c.in, c.in, packed.data(), b.data(), c.out,
                      r.data() + row * c.out, c.out, split.data() + row * c.out, c.out, c.ep};
          t->dense(s, p, p + 1);
        }
      EXPECT_TRUE(same_bits(whole, split)) << t->name << " rows " << c.rows;
      // Rows packed for the table: the same chains, the same bits.
      if (t->row_block) {
        std::vector<float> xp(packed_rows_size(c.rows, c.in, t->row_block)), packed_out(c.rows * c.out);
        pack_rows(x.data(), c.rows, c.in, c.in, t->row_block, xp.data());
        DenseArgs p = a;
        p.xp = xp.data();
        p.y = packed_out.data();
        t->dense(p, 0, panel_count(c.out));
        EXPECT_TRUE(same_bits(whole, packed_out)) << t->name << " packed rows " << c.rows;
        // Outputs written packed for a next layer, in two calls of panels:
        // the values pack_rows makes of them, the slots of rows past the
        // last untouched.
        std::vector<float> want(packed_rows_size(c.rows, c.out, t->row_block), -3.0f), got = want;
        pack_rows(whole.data(), c.rows, c.out, c.out, t->row_block, want.data());
        std::vector<float> sums(c.rows * c.out);
        p.y = sums.data();
        p.yp = got.data();
        const size_t mid = panel_count(c.out) / 2 / 2 * 2;
        t->dense(p, 0, mid);
        t->dense(p, mid, panel_count(c.out));
        EXPECT_TRUE(same_bits(want, got)) << t->name << " packed outputs, rows " << c.rows;
      }
      // The AVX-512 kernel is the AVX2 one, wider: the same chains, the same bits.
      if (t == &avx512_table()) {
        std::vector<float> narrow(c.rows * c.out);
        a.y = narrow.data();
        avx2_table().dense(a, 0, panel_count(c.out));
        EXPECT_TRUE(same_bits(whole, narrow)) << "avx512 against avx2, rows " << c.rows;
      }
      for (size_t i = 0; i < c.rows; ++i)
        for (size_t o = 0; o < c.out; ++o) {
          double s = 0;
          for (size_t k = 0; k < c.in; ++k) s += double(x[i * c.in + k]) * w[o * c.in + k];
          s += b[o];
          if (c.ep == Epilogue::BiasResidual) s += r[i * c.out + o];
          if (c.ep == Epilogue::BiasGelu) s = s * 0.5 * (1 + std::erf(s / std::sqrt(2.0)));
          ASSERT_NEAR(whole[i * c.out + o], s, 1e-4) << t->name << " " << i << "," << o;
        }
    }
  }
}

// A table's own packing lays rows out as pack_rows does, and likewise
// leaves the slots of rows past the last untouched: partial blocks, partial
// groups of sixteen rows and columns, a leading dimension past the width.
TEST(Kernels, TablePackingMatchesPackRows) {
  const size_t shapes[][3] = {{1, 5, 5},    {13, 16, 16}, {28, 33, 40}, {29, 384, 384},
                              {45, 17, 20}, {70, 1536, 1536}, {16, 1, 3}};
  for (const Table* t : tables()) {
    if (!t->pack) continue;
    for (const auto& sh : shapes) {
      const size_t rows = sh[0], in = sh[1], ldx = sh[2];
      auto x = test::random_values(rows * ldx, 7, 1.0f);
      std::vector<float> want(packed_rows_size(rows, in, t->row_block), -3.0f), got = want;
      pack_rows(x.data(), rows, in, ldx, t->row_block, want.data());
      t->pack(x.data(), rows, in, ldx, t->row_block, got.data());
      EXPECT_TRUE(same_bits(want, got)) << t->name << " rows " << rows << " in " << in;
    }
  }
}

// Every table's head against a double reference, the same bits however the
// query rows are split between calls, and the AVX-512 head with the AVX2
// head's bits. Token counts on both sides of the SIMD widths and blocks (the
// AVX-512 head takes query rows two blocks of sixteen at a time: a second
// block short of rows, a block left on its own after pairs); masked keys
// inside the sequence and as trailing padding.
TEST(Kernels, AttentionHeadMatchesReferenceAndIgnoresPartitioning) {
  struct Case {
    size_t n, dh;
    size_t padding;  // trailing keys masked
  };
  const Case cases[] = {{1, 32, 0},  {5, 32, 0},  {7, 32, 2},  {8, 64, 0},  {17, 32, 3}, {33, 32, 0},
                        {33, 12, 5}, {31, 20, 0}, {48, 32, 4}, {70, 64, 0}, {70, 20, 9}, {511, 32, 100}};
  for (const Case& c : cases) {
    const size_t n = c.n, dh = c.dh, ld = 3 * dh + 5;
    auto qkv = test::random_values(n * ld, uint32_t(n * 100 + dh), 1.0f);
    std::vector<float> mask(n, 0.0f);
    for (size_t j = 3; j < n; j += 3) mask[j] = -3.40282347e38f;
    for (size_t j = n - c.padding; j < n; ++j) mask[j] = -3.40282347e38f;
    const float scale = static_cast<float>(1.0 / std::sqrt(double(dh)));
    std::vector<float> avx2_ctx;
    for (const Table* t : tables()) {
      std::vector<float> scratch(head_scratch_size(n, dh)), whole(n * dh), split(n * dh);
      HeadArgs a{qkv.data(), qkv.data() + dh, qkv.data() + 2 * dh, ld, n, dh, scale, mask.data(),
                 scratch.data(), whole.data(), dh};
      t->head(a, 0, n);
      a.ctx = split.data();
      for (size_t i = 0; i < n; i += 3) t->head(a, i, std::min(n, i + 3));
      EXPECT_TRUE(same_bits(whole, split)) << t->name << " n " << n;
      // The context written packed, from column 5 of rows of dh + 7 values,
      // whole and by three rows at a time: the same values where pack_rows
      // puts them, every other slot untouched.
      if (t->row_block) {
        const size_t B = t->row_block, ldc = dh + 7;
        std::vector<float> want(packed_rows_size(n, ldc, B), -3.0f);
        for (size_t i = 0; i < n; ++i)
          for (size_t e = 0; e < dh; ++e) want[i / B * B * ldc + (5 + e) * B + i % B] = whole[i * dh + e];
        for (size_t step : {n, size_t{3}}) {
          std::vector<float> got(want.size(), -3.0f);
          HeadArgs p = a;
          p.ctx = nullptr;
          p.ldc = ldc;
          p.ctxp = got.data() + 5 * B;
          for (size_t i = 0; i < n; i += step) t->head(p, i, std::min(n, i + step));
          EXPECT_TRUE(same_bits(want, got)) << t->name << " packed context, n " << n << " step " << step;
        }
      }
      if (t == &avx2_table()) avx2_ctx = whole;
      if (t == &avx512_table()) {
        EXPECT_TRUE(same_bits(whole, avx2_ctx)) << "avx512 against avx2, n " << n;
      }
      for (size_t i = 0; i < n; ++i) {
        std::vector<double> p(n);
        double m = -INFINITY, s = 0;
        for (size_t j = 0; j < n; ++j) {
          double d = 0;
          for (size_t e = 0; e < dh; ++e) d += double(qkv[i * ld + e]) * qkv[j * ld + dh + e];
          p[j] = d * scale + mask[j];
          m = std::max(m, p[j]);
        }
        for (auto& v : p) s += (v = std::exp(v - m));
        for (size_t e = 0; e < dh; ++e) {
          double ctx = 0;
          for (size_t j = 0; j < n; ++j) ctx += p[j] / s * qkv[j * ld + 2 * dh + e];
          ASSERT_NEAR(whole[i * dh + e], ctx, 1e-5) << t->name << " n " << n << " dh " << dh;
        }
      }
    }
  }
}

using NormFn = void (*)(const float*, size_t, const float*, const float*, float, float*, size_t, size_t);

// layer_norm_rows and every table's own layer norm, which must have its bits.
std::vector<std::pair<std::string, NormFn>> norms() {
  std::vector<std::pair<std::string, NormFn>> out{{"layer_norm_rows", layer_norm_rows}};
  for (const Table* t : tables())
    if (t->norm) out.emplace_back(t->name, t->norm);
  return out;
}

TEST(Kernels, LayerNormOfConstantRowsIsFinite) {
  // Half of all constant rows make the variance round below -eps.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-100.0f, 100.0f);
  const size_t h = 384;
  std::vector<float> w(h, 1.5f), b(h, 0.25f);
  size_t negative = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const float c = d(rng);
    std::vector<float> x(h, c), y(h);
    float s1 = 0, s2 = 0;
    for (float v : x) s1 = s1 + v, s2 = s2 + v * v;
    const float mu = s1 / 384.0f;
    if (s2 / 384.0f - mu * mu + 1e-12f <= 0.0f) ++negative;
    for (const auto& [name, norm] : norms()) {
      norm(x.data(), h, w.data(), b.data(), 1e-12f, y.data(), 0, 1);
      for (float v : y) ASSERT_TRUE(std::isfinite(v)) << name << " " << c;
    }
  }
  EXPECT_GT(negative, 20u);  // the fixture does reach the mended case
}

// Rows are normalised several at a time: each still sums in index order,
// whatever rows share its pass (a range starting mid-way, a short tail, in
// place), for row counts and widths on both sides of the SIMD widths.
TEST(Kernels, LayerNormKeepsTheFixedArithmetic) {
  const size_t shapes[][2] = {{11, 384}, {33, 384}, {17, 33}, {1, 7}, {16, 1536}};
  for (const auto& [rows, h] : shapes) {
    auto x = test::random_values(rows * h, 9, 2.0f);
    for (size_t i = 0; i < h; ++i) x[rows / 2 * h + i] *= 1e4f;  // a row of large values
    auto w = test::random_values(h, 10, 1.0f), b = test::random_values(h, 11, 1.0f);
    std::vector<float> want(rows * h);
    const float hf = static_cast<float>(h);
    for (size_t r = 0; r < rows; ++r) {
      float s1 = 0, s2 = 0;
      for (size_t i = 0; i < h; ++i) s1 = s1 + x[r * h + i], s2 = s2 + x[r * h + i] * x[r * h + i];
      const float mu = s1 / hf, var = s2 / hf - mu * mu, rr = 1.0f / std::sqrt(var + 1e-12f);
      for (size_t i = 0; i < h; ++i) want[r * h + i] = ((x[r * h + i] - mu) * rr) * w[i] + b[i];
    }
    for (const auto& [name, norm] : norms()) {
      std::vector<float> y(rows * h), in_place = x;
      norm(x.data(), h, w.data(), b.data(), 1e-12f, y.data(), 0, 1);
      norm(x.data(), h, w.data(), b.data(), 1e-12f, y.data(), 1, rows);
      EXPECT_TRUE(same_bits(y, want)) << name << " rows " << rows << " h " << h;
      norm(in_place.data(), h, w.data(), b.data(), 1e-12f, in_place.data(), 0, rows);
      EXPECT_TRUE(same_bits(in_place, want)) << name << " in place, rows " << rows << " h " << h;
    }
  }
}

TEST(Kernels, SoftmaxSumsInOrderAndMaskedKeysWeighNothing) {
  std::vector<float> x = {0.5f, -3.40282347e38f, 2.0f, -1.0f, -3.40282347e38f};
  softmax_row(x.data(), x.size());
  EXPECT_EQ(x[1], 0.0f);
  EXPECT_EQ(x[4], 0.0f);
  EXPECT_NEAR(x[0] + x[2] + x[3], 1.0f, 1e-6f);
}

}  // namespace
}  // namespace vmn::embed::kernels
