// AVX-512 dense kernels; a panel of 16 columns is one register. Each output
// element is the same FMA chain over k = 0, 1, ... as in the AVX2 kernel,
// whatever the blocking, so both give the same bits.
//
// With the rows packed (DenseArgs::xp, which the forward pass provides), a
// block is up to 28 rows by one panel: a typical text's rows fit one block,
// so every panel of weights streams from memory once, and slowly enough
// (28 FMAs per cache line) for the memory to keep up.
//
// Without (callers that pass x as it is), a block is up to 6 rows by up to 4
// neighbouring panels: per step of k it loads the panels' vectors once and
// broadcasts each row's input once, so one load feeds several FMAs.
#include <immintrin.h>

// GCC 12's AVX-512 intrinsics start from an _mm512_undefined_* value and
// then warn that it is used uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <array>
#include <utility>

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
// How far ahead (in steps of k, one cache line each) a streaming panel is
// requested: 1 KiB.
constexpr size_t kAhead = 16;
// Rows of a packed block: 28 accumulators and the panel in 32 registers.
constexpr size_t kTall = 28;

VMN_AVX512 inline void finish512(const DenseArgs& a, size_t row, size_t col0, __m512 acc) {
  if (a.out - col0 < kPanel) {  // a partial last panel: the scalar epilogue, as in the AVX2 kernel
    alignas(64) float out[kPanel];
    _mm512_store_ps(out, acc);
    detail::finish_panel(a, row, col0, out);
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

// With the rows packed: up to kTall rows by one panel, every row's input at
// a fixed offset from one pointer, 28 accumulators and the panel's vector in
// 32 registers. A typical text's rows all fit one block, so each panel of
// weights is read from memory once, at a rate the memory keeps up with.
template <int MR>
VMN_AVX512 void tall512(const DenseArgs& a, size_t p, size_t r0, bool first) {
  __m512 acc[MR];
#pragma GCC unroll 32
  for (int r = 0; r < MR; ++r) acc[r] = _mm512_setzero_ps();
  const float* w = a.packed + p * kPanel * a.in;
  const float* xb = a.xp + r0 * a.in;
  const size_t ahead = first ? a.in : 0;  // prefetch only while the panel streams in
  size_t k = 0;
  for (; k < ahead; ++k) {
    const __m512 b = _mm512_loadu_ps(w + k * kPanel);
    _mm_prefetch(reinterpret_cast<const char*>(w + (k + kAhead) * kPanel), _MM_HINT_T0);
    const float* xk = xb + k * kTall;
#pragma GCC unroll 32
    for (int r = 0; r < MR; ++r) acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(xk[r]), b, acc[r]);
  }
  for (; k < a.in; ++k) {
    const __m512 b = _mm512_loadu_ps(w + k * kPanel);
    const float* xk = xb + k * kTall;
#pragma GCC unroll 32
    for (int r = 0; r < MR; ++r) acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(xk[r]), b, acc[r]);
  }
#pragma GCC unroll 32
  for (int r = 0; r < MR; ++r) finish512(a, r0 + r, p * kPanel, acc[r]);
}

using TallFn = void (*)(const DenseArgs&, size_t, size_t, bool);

template <size_t... M>
constexpr std::array<TallFn, sizeof...(M)> tall_table(std::index_sequence<M...>) {
  return {&tall512<static_cast<int>(M) + 1>...};
}

VMN_AVX512 void dense_packed(const DenseArgs& a, size_t p0, size_t p1) {
  static constexpr auto tall = tall_table(std::make_index_sequence<kTall>());
  for (size_t p = p0; p < p1; ++p)
    for (size_t r0 = 0; r0 < a.rows; r0 += kTall) {
      const size_t mr = a.rows - r0 < kTall ? a.rows - r0 : kTall;
      tall[mr - 1](a, p, r0, r0 == 0);
    }
}

// The panels [p0, p1) in groups of at most kGroup, as even as they come
// (9 panels go 3, 3, 3 rather than 4, 4, 1): a group of one panel gets one
// load per FMA.
VMN_AVX512 void dense_avx512(const DenseArgs& a, size_t p0, size_t p1) {
  if (a.xp) return dense_packed(a, p0, p1);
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
  static const Table t{"avx512", dense_avx512, avx2_table().head, kTall};
  return t;
}

}  // namespace vmn::embed::kernels
