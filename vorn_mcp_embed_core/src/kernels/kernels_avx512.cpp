// AVX-512 dense kernel: a panel of 16 columns is one register. A block
// covers up to kRows rows by up to kGroup neighbouring panels: per step of k
// it loads the panels' vectors once and broadcasts each row's input once,
// so one load feeds several FMAs and the weights, which stream from memory,
// are read once per block instead of once per panel and row group. Each
// output element is the same FMA chain over k = 0, 1, ... as in the AVX2
// kernel, so both give the same bits; only the blocking differs.
#include <immintrin.h>

#include "kernels/kernels.hpp"
#include "kernels/kernels_impl.hpp"
#include "kernels/vmath_avx512.hpp"

namespace vmn::embed::kernels {

bool have_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

namespace {

// 6 rows by 4 panels: 24 accumulators, 4 panel vectors and one broadcast
// in 32 registers; 10 loads for 24 FMAs per step.
constexpr int kRows = 6;
constexpr size_t kGroup = 4;
constexpr size_t kAhead = 16;

VMN_AVX512 inline void finish512(const DenseArgs& a, size_t row, size_t col0, __m512 acc) {
  if (a.out - col0 < kPanel) {
    finish_panel_avx2(a, row, col0, _mm512_castps512_ps256(acc),
                      _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1)));
    return;
  }
  __m512 y = _mm512_add_ps(acc, _mm512_loadu_ps(a.bias + col0));
  if (a.epilogue == Epilogue::BiasResidual) y = _mm512_add_ps(y, _mm512_loadu_ps(a.residual + row * a.ldr + col0));
  else if (a.epilogue == Epilogue::BiasGelu) y = v16::gelu16(y);
  _mm512_storeu_ps(a.y + row * a.ldy + col0, y);
}

template <int MR, int G, bool Prefetch>
VMN_AVX512 void block512(const DenseArgs& a, size_t p, size_t r0) {
  __m512 acc[MR][G];
  const float* x[MR];
  const float* w[G];
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
    x[r] = a.x + (r0 + r) * a.ldx;
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) acc[r][g] = _mm512_setzero_ps();
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) w[g] = a.packed + (p + g) * kPanel * a.in;
  for (size_t k = 0; k < a.in; ++k) {
    __m512 b[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) b[g] = _mm512_loadu_ps(w[g] + k * kPanel);
    if constexpr (Prefetch) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) _mm_prefetch(reinterpret_cast<const char*>(w[g] + (k + kAhead) * kPanel), _MM_HINT_T0);
    }
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
      const __m512 xv = _mm512_set1_ps(x[r][k]);
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) acc[r][g] = _mm512_fmadd_ps(xv, b[g], acc[r][g]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) finish512(a, r0 + r, (p + g) * kPanel, acc[r][g]);
}

template <int G>
VMN_AVX512 void group512(const DenseArgs& a, size_t p) {
  size_t r = 0;
  if (a.rows >= kRows) {
    block512<kRows, G, true>(a, p, 0);
    r = kRows;
  }
  for (; r + kRows <= a.rows; r += kRows) block512<kRows, G, false>(a, p, r);
  switch (a.rows - r) {
    case 5: block512<5, G, false>(a, p, r); break;
    case 4: block512<4, G, false>(a, p, r); break;
    case 3: block512<3, G, false>(a, p, r); break;
    case 2: block512<2, G, false>(a, p, r); break;
    case 1: block512<1, G, false>(a, p, r); break;
    default: break;
  }
}

// The panels [p0, p1) in groups of at most kGroup, as even as they come
// (9 panels go 3, 3, 3 rather than 4, 4, 1): a group of one panel gets one
// load per FMA.
VMN_AVX512 void dense_avx512(const DenseArgs& a, size_t p0, size_t p1) {
  const size_t groups = (p1 - p0 + kGroup - 1) / kGroup;
  for (size_t i = 0; i < groups; ++i) {
    const size_t b = p0 + (p1 - p0) * i / groups, e = p0 + (p1 - p0) * (i + 1) / groups;
    switch (e - b) {
      case 4: group512<4>(a, b); break;
      case 3: group512<3>(a, b); break;
      case 2: group512<2>(a, b); break;
      case 1: group512<1>(a, b); break;
      default: break;
    }
  }
}

}  // namespace

const Table& avx512_table() {
  static const Table t{"avx512", dense_avx512, avx2_table().head};
  return t;
}

}  // namespace vmn::embed::kernels
