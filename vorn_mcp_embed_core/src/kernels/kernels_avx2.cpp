// AVX2 + FMA kernels.
//
// Dense: a micro-kernel of up to 6 rows by one 16-column panel keeps 12
// accumulators in registers; each step broadcasts one input value per row
// and multiplies it into the panel's two vectors at that k. Every output
// element is a chain of FMAs over k = 0, 1, ... whatever the row count of the
// block it falls in, so results do not depend on how rows are grouped.
//
// Attention: the head's keys are transposed into scratch (rows padded to a
// multiple of 8 with zeros) so that the scores of 8 keys come from one
// broadcast and one FMA per head dimension; the context adds the value rows
// into accumulators over the head dimension, key by key in order.
#include <immintrin.h>

#include <cstdint>

#include "kernels/kernels.hpp"
#include "kernels/kernels_impl.hpp"

namespace vmn::embed::kernels {

#define VMN_AVX2 __attribute__((target("avx2,fma")))

bool have_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

namespace {

template <int MR>
VMN_AVX2 void dense_block(const DenseArgs& a, const float* panel, size_t r0, size_t col0) {
  __m256 acc[MR][2];
  const float* x[MR];
  for (int r = 0; r < MR; ++r) {
    acc[r][0] = _mm256_setzero_ps();
    acc[r][1] = _mm256_setzero_ps();
    x[r] = a.x + (r0 + r) * a.ldx;
  }
  for (size_t k = 0; k < a.in; ++k) {
    const __m256 b0 = _mm256_loadu_ps(panel + k * kPanel);
    const __m256 b1 = _mm256_loadu_ps(panel + k * kPanel + 8);
    for (int r = 0; r < MR; ++r) {
      const __m256 xv = _mm256_broadcast_ss(x[r] + k);
      acc[r][0] = _mm256_fmadd_ps(xv, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(xv, b1, acc[r][1]);
    }
  }
  alignas(32) float out[kPanel];
  for (int r = 0; r < MR; ++r) {
    _mm256_store_ps(out, acc[r][0]);
    _mm256_store_ps(out + 8, acc[r][1]);
    detail::finish_panel(a, r0 + r, col0, out);
  }
}

VMN_AVX2 void dense_avx2(const DenseArgs& a, size_t p0, size_t p1) {
  for (size_t p = p0; p < p1; ++p) {
    const float* panel = a.packed + p * kPanel * a.in;
    size_t r = 0;
    for (; r + 6 <= a.rows; r += 6) dense_block<6>(a, panel, r, p * kPanel);
    switch (a.rows - r) {
      case 5: dense_block<5>(a, panel, r, p * kPanel); break;
      case 4: dense_block<4>(a, panel, r, p * kPanel); break;
      case 3: dense_block<3>(a, panel, r, p * kPanel); break;
      case 2: dense_block<2>(a, panel, r, p * kPanel); break;
      case 1: dense_block<1>(a, panel, r, p * kPanel); break;
      default: break;
    }
  }
}

VMN_AVX2 inline __m256i lane_mask(size_t count) {
  const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), idx);
}

inline size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

VMN_AVX2 void head_avx2(const HeadArgs& a, size_t i0, size_t i1) {
  const size_t n = a.n, n8 = round8(n), dh = a.dh;
  // kt[d][j] = k[j][d], zero for j >= n.
  for (size_t d = 0; d < dh; ++d) {
    float* row = a.kt + d * n8;
    for (size_t j = 0; j < n; ++j) row[j] = a.k[j * a.ld + d];
    for (size_t j = n; j < n8; ++j) row[j] = 0.0f;
  }
  const __m256 scale = _mm256_set1_ps(a.scale);
  const __m256 zero = _mm256_setzero_ps();
  for (size_t i = i0; i < i1; ++i) {
    const float* q = a.q + i * a.ld;
    size_t j = 0;
    for (; j + 32 <= n8; j += 32) {
      __m256 s0 = zero, s1 = zero, s2 = zero, s3 = zero;
      for (size_t d = 0; d < dh; ++d) {
        const __m256 qv = _mm256_broadcast_ss(q + d);
        const float* kt = a.kt + d * n8 + j;
        s0 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(kt), s0);
        s1 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(kt + 8), s1);
        s2 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(kt + 16), s2);
        s3 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(kt + 24), s3);
      }
      _mm256_storeu_ps(a.row + j, s0);
      _mm256_storeu_ps(a.row + j + 8, s1);
      _mm256_storeu_ps(a.row + j + 16, s2);
      _mm256_storeu_ps(a.row + j + 24, s3);
    }
    for (; j < n8; j += 8) {
      __m256 s0 = zero;
      for (size_t d = 0; d < dh; ++d)
        s0 = _mm256_fmadd_ps(_mm256_broadcast_ss(q + d), _mm256_loadu_ps(a.kt + d * n8 + j), s0);
      _mm256_storeu_ps(a.row + j, s0);
    }
    // Scale, add 0.0 and the mask, element by element as the scalar form.
    for (j = 0; j + 8 <= n; j += 8) {
      __m256 s = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(a.row + j), scale), zero);
      _mm256_storeu_ps(a.row + j, _mm256_add_ps(s, _mm256_loadu_ps(a.mask + j)));
    }
    for (; j < n; ++j) a.row[j] = ((a.row[j] * a.scale) + 0.0f) + a.mask[j];
    softmax_row(a.row, n);
    // Context: chains over keys in order, 8 head dimensions per accumulator.
    float* ctx = a.ctx + i * a.ldc;
    for (size_t d0 = 0; d0 < dh; d0 += 32) {
      const size_t left = dh - d0;
      const __m256i m0 = lane_mask(left), m1 = lane_mask(left > 8 ? left - 8 : 0),
                    m2 = lane_mask(left > 16 ? left - 16 : 0), m3 = lane_mask(left > 24 ? left - 24 : 0);
      __m256 c0 = zero, c1 = zero, c2 = zero, c3 = zero;
      for (size_t jj = 0; jj < n; ++jj) {
        const __m256 p = _mm256_broadcast_ss(a.row + jj);
        const float* v = a.v + jj * a.ld + d0;
        c0 = _mm256_fmadd_ps(p, _mm256_maskload_ps(v, m0), c0);
        if (left > 8) c1 = _mm256_fmadd_ps(p, _mm256_maskload_ps(v + 8, m1), c1);
        if (left > 16) c2 = _mm256_fmadd_ps(p, _mm256_maskload_ps(v + 16, m2), c2);
        if (left > 24) c3 = _mm256_fmadd_ps(p, _mm256_maskload_ps(v + 24, m3), c3);
      }
      _mm256_maskstore_ps(ctx + d0, m0, c0);
      if (left > 8) _mm256_maskstore_ps(ctx + d0 + 8, m1, c1);
      if (left > 16) _mm256_maskstore_ps(ctx + d0 + 16, m2, c2);
      if (left > 24) _mm256_maskstore_ps(ctx + d0 + 24, m3, c3);
    }
  }
}

}  // namespace

const Table& avx2_table() {
  static const Table t{"avx2", dense_avx2, head_avx2};
  return t;
}

}  // namespace vmn::embed::kernels
