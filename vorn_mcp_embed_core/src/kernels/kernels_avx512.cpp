// AVX-512 dense kernel: one 16-column panel is one register, so a block of
// up to 12 rows keeps 12 accumulators. Each output element is the same FMA
// chain over k = 0, 1, ... as in the AVX2 kernel, so both give the same bits;
// only the width differs.
#include <immintrin.h>

#include "kernels/kernels.hpp"
#include "kernels/kernels_impl.hpp"

namespace vmn::embed::kernels {

#define VMN_AVX512 __attribute__((target("avx512f,avx2,fma")))

bool have_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

namespace {

template <int MR>
VMN_AVX512 void dense_block512(const DenseArgs& a, const float* panel, size_t r0, size_t col0) {
  __m512 acc[MR];
  const float* x[MR];
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r) {
    acc[r] = _mm512_setzero_ps();
    x[r] = a.x + (r0 + r) * a.ldx;
  }
  for (size_t k = 0; k < a.in; ++k) {
    const __m512 b = _mm512_loadu_ps(panel + k * kPanel);
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(x[r][k]), b, acc[r]);
  }
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r)
    finish_panel_avx2(a, r0 + r, col0, _mm512_castps512_ps256(acc[r]), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc[r]), 1)));
}

VMN_AVX512 void dense_avx512(const DenseArgs& a, size_t p0, size_t p1) {
  for (size_t p = p0; p < p1; ++p) {
    const float* panel = a.packed + p * kPanel * a.in;
    const size_t col0 = p * kPanel;
    size_t r = 0;
    for (; r + 12 <= a.rows; r += 12) dense_block512<12>(a, panel, r, col0);
    if (a.rows - r >= 8) dense_block512<8>(a, panel, r, col0), r += 8;
    if (a.rows - r >= 4) dense_block512<4>(a, panel, r, col0), r += 4;
    if (a.rows - r >= 2) dense_block512<2>(a, panel, r, col0), r += 2;
    if (a.rows - r >= 1) dense_block512<1>(a, panel, r, col0);
  }
}

}  // namespace

const Table& avx512_table() {
  static const Table t{"avx512", dense_avx512, avx2_table().head};
  return t;
}

}  // namespace vmn::embed::kernels
