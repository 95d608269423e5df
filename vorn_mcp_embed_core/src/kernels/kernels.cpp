// Scalar kernels, the shared epilogue and the dispatch.
#include "kernels/kernels.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kernels/kernels_impl.hpp"
#include "math/fdlibm.hpp"

namespace vmn::embed::kernels {

size_t panel_count(size_t out) { return (out + kPanel - 1) / kPanel; }
size_t packed_size(size_t out, size_t in) { return panel_count(out) * kPanel * in; }

void pack_weight(const float* w, size_t out, size_t in, float* dst) {
  for (size_t p = 0; p < panel_count(out); ++p) {
    float* panel = dst + p * kPanel * in;
    for (size_t k = 0; k < in; ++k)
      for (size_t c = 0; c < kPanel; ++c) {
        const size_t o = p * kPanel + c;
        panel[k * kPanel + c] = o < out ? w[o * in + k] : 0.0f;
      }
  }
}

size_t head_scratch_size(size_t n, size_t dh) {
  const size_t n16 = (n + 15) & ~size_t{15};
  // Keys transposed (dh × n16), then two blocks of 16 query rows' scores
  // (2 × 16 × n16), then their query rows transposed (2 × dh × 16), then the
  // values gathered (n × dh).
  return (dh + 32) * n16 + 32 * dh + n16 * dh;
}

size_t packed_rows_size(size_t rows, size_t in, size_t block) { return (rows + block - 1) / block * block * in; }

void pack_rows(const float* x, size_t rows, size_t in, size_t ldx, size_t block, float* dst) {
  for (size_t r0 = 0; r0 < rows; r0 += block) {
    float* b = dst + r0 * in;
    const float* xb = x + r0 * ldx;
    const size_t m = rows - r0 < block ? rows - r0 : block;
    // The slots of rows past the last are left alone: no kernel reads them,
    // and filling them was most of the work for a short text.
    for (size_t k = 0; k < in; ++k)
      for (size_t r = 0; r < m; ++r) b[k * block + r] = xb[r * ldx + k];
  }
}

float gelu(float x) {
  // 0.70710677 is 1/sqrt(2) rounded to float.
  return x * ((fdlibm::erff(x * 0.70710677f) + 1.0f) * 0.5f);
}

void softmax_row(float* x, size_t n) {
  float m = x[0];
  for (size_t j = 1; j < n; ++j)
    if (x[j] > m) m = x[j];
  float s = 0.0f;
  for (size_t j = 0; j < n; ++j) {
    x[j] = fdlibm::expf(x[j] - m);
    s = s + x[j];
  }
  for (size_t j = 0; j < n; ++j) x[j] = x[j] / s;
}

namespace {

// y = ((x - mu) * r) * w + b for one row whose sums are known.
void finish_norm_row(const float* xr, size_t h, const float* w, const float* b, float eps, float s1, float s2,
                     float* yr) {
  const float hf = static_cast<float>(h);
  const float mu = s1 / hf;
  float var = s2 / hf - mu * mu;
  // On a (nearly) constant row the difference can round below -eps, and
  // the square root would make every output NaN; such a row has no spread.
  if (var + eps <= 0.0f) var = 0.0f;
  const float r = 1.0f / std::sqrt(var + eps);
  for (size_t i = 0; i < h; ++i) yr[i] = ((xr[i] - mu) * r) * w[i] + b[i];
}

}  // namespace

void layer_norm_rows(const float* x, size_t h, const float* w, const float* b, float eps, float* y,
                     size_t r0, size_t r1) {
  // Each row's sums are one chain of additions in index order, which a
  // single row would wait on add by add; four rows side by side keep four
  // such chains in flight without changing any of them.
  size_t row = r0;
  for (; row + 4 <= r1; row += 4) {
    const float* x0 = x + row * h;
    const float *x1 = x0 + h, *x2 = x1 + h, *x3 = x2 + h;
    float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f, q0 = 0.0f, q1 = 0.0f, q2 = 0.0f, q3 = 0.0f;
    for (size_t i = 0; i < h; ++i) {
      a0 = a0 + x0[i], q0 = q0 + x0[i] * x0[i];
      a1 = a1 + x1[i], q1 = q1 + x1[i] * x1[i];
      a2 = a2 + x2[i], q2 = q2 + x2[i] * x2[i];
      a3 = a3 + x3[i], q3 = q3 + x3[i] * x3[i];
    }
    float* y0 = y + row * h;
    finish_norm_row(x0, h, w, b, eps, a0, q0, y0);
    finish_norm_row(x1, h, w, b, eps, a1, q1, y0 + h);
    finish_norm_row(x2, h, w, b, eps, a2, q2, y0 + 2 * h);
    finish_norm_row(x3, h, w, b, eps, a3, q3, y0 + 3 * h);
  }
  for (; row < r1; ++row) {
    const float* xr = x + row * h;
    float s1 = 0.0f, s2 = 0.0f;
    for (size_t i = 0; i < h; ++i) {
      s1 = s1 + xr[i];
      s2 = s2 + xr[i] * xr[i];
    }
    finish_norm_row(xr, h, w, b, eps, s1, s2, y + row * h);
  }
}

namespace detail {

void finish_panel(const DenseArgs& a, size_t row, size_t col0, const float* acc) {
  const size_t cols = a.out - col0 < kPanel ? a.out - col0 : kPanel;
  float* y = a.y + row * a.ldy + col0;
  const float* bias = a.bias + col0;
  switch (a.epilogue) {
    case Epilogue::Bias:
      for (size_t c = 0; c < cols; ++c) y[c] = acc[c] + bias[c];
      break;
    case Epilogue::BiasResidual: {
      const float* r = a.residual + row * a.ldr + col0;
      for (size_t c = 0; c < cols; ++c) y[c] = (acc[c] + bias[c]) + r[c];
      break;
    }
    case Epilogue::BiasGelu:
      for (size_t c = 0; c < cols; ++c) y[c] = gelu(acc[c] + bias[c]);
      break;
  }
}

}  // namespace detail

namespace {

void dense_scalar(const DenseArgs& a, size_t p0, size_t p1) {
  for (size_t p = p0; p < p1; ++p) {
    const float* panel = a.packed + p * kPanel * a.in;
    for (size_t r = 0; r < a.rows; ++r) {
      const float* x = a.x + r * a.ldx;
      float acc[kPanel] = {};
      for (size_t k = 0; k < a.in; ++k) {
        const float xv = x[k];
        const float* wk = panel + k * kPanel;
        for (size_t c = 0; c < kPanel; ++c) acc[c] = acc[c] + xv * wk[c];
      }
      detail::finish_panel(a, r, p * kPanel, acc);
    }
  }
}

void head_scalar(const HeadArgs& a, size_t i0, size_t i1) {
  float* row = a.scratch;
  for (size_t i = i0; i < i1; ++i) {
    const float* q = a.q + i * a.ld;
    for (size_t j = 0; j < a.n; ++j) {
      const float* k = a.k + j * a.ld;
      float s = 0.0f;
      for (size_t d = 0; d < a.dh; ++d) s = s + q[d] * k[d];
      row[j] = ((s * a.scale) + 0.0f) + a.mask[j];
    }
    softmax_row(row, a.n);
    float* ctx = a.ctx + i * a.ldc;
    for (size_t d = 0; d < a.dh; ++d) {
      float s = 0.0f;
      for (size_t j = 0; j < a.n; ++j) s = s + row[j] * a.v[j * a.ld + d];
      ctx[d] = s;
    }
  }
}

}  // namespace

const Table& scalar_table() {
  static const Table t{"scalar", dense_scalar, head_scalar};
  return t;
}

const Table& table() {
  static const Table* chosen = [] {
    const char* env = std::getenv("VMN_EMBED_KERNEL");
    const std::string_view want = env ? env : "";
    if (want == "scalar" || !have_avx2_fma()) return &scalar_table();
    if (want == "avx2" || !have_avx512()) return &avx2_table();
    return &avx512_table();
  }();
  return *chosen;
}

}  // namespace vmn::embed::kernels
