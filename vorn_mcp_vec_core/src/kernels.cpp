// Scoring kernels (see kernels.hpp for the arithmetic they share).
//
// The SIMD kernels load an 8-column block of 8 (AVX2) or 16 (AVX-512) rows,
// transpose it in registers so that register t holds column t of every row,
// and then add column by column: lane r sees exactly the products and the
// order of the scalar loop over row r. A partial last block is loaded with a
// mask, so no kernel reads past a row's end; rows left over at the end go to
// a narrower kernel and finally to the scalar loop.
#include "kernels.hpp"

// GCC 12's AVX-512 headers pass an undefined register as the unused merge
// source of unmasked shuffles, which -Wmaybe-uninitialized misreports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstdlib>
#include <cstring>

namespace vmn::vec::kernels {

void dots_scalar(const float* rows, size_t count, size_t dim, const float* query, float* out) {
  for (size_t i = 0; i < count; ++i) {
    const float* r = rows + i * dim;
    float acc = 0.0f;
    for (size_t j = 0; j < dim; ++j) acc = acc + r[j] * query[j];
    out[i] = acc;
  }
}

void sumsq_scalar(const float* rows, size_t count, size_t dim, float* out) {
  for (size_t i = 0; i < count; ++i) {
    const float* r = rows + i * dim;
    float acc = 0.0f;
    for (size_t j = 0; j < dim; ++j) acc = acc + r[j] * r[j];
    out[i] = acc;
  }
}

void divide_scalar(const float* in, size_t n, float divisor, float* out) {
  for (size_t j = 0; j < n; ++j) out[j] = in[j] / divisor;
}

#define VMN_AVX2 __attribute__((target("avx2")))
#define VMN_AVX512 __attribute__((target("avx2,avx512f")))

namespace {

// 8x8 transpose: c[t] lane i = r[i] lane t.
VMN_AVX2 inline void transpose8(const __m256 r[8], __m256 c[8]) {
  __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  c[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  c[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  c[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  c[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  c[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  c[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  c[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  c[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Lanes [0, width) set: the mask of a partial block.
VMN_AVX2 inline __m256i lane_mask(size_t width) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(width)),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Columns [j, j + 8) of 8 rows starting at `base` (fewer when width < 8).
VMN_AVX2 inline void load8(const float* base, size_t dim, size_t j, size_t width, __m256 r[8]) {
  if (width == 8) {
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(base + i * dim + j);
  } else {
    const __m256i m = lane_mask(width);
    for (int i = 0; i < 8; ++i) r[i] = _mm256_maskload_ps(base + i * dim + j, m);
  }
}

// Rows [0, 8 * G) of `rows`, G independent accumulators to hide add latency.
template <int G, bool Square>
VMN_AVX2 void block_avx2(const float* rows, size_t dim, const float* q, float* out) {
  __m256 acc[G];
  for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
  for (size_t j = 0; j < dim; j += 8) {
    const size_t width = dim - j < 8 ? dim - j : 8;
    __m256 c[G][8];
    for (int g = 0; g < G; ++g) {
      __m256 r[8];
      load8(rows + g * 8 * dim, dim, j, width, r);
      transpose8(r, c[g]);
    }
    if (width == 8) {
      for (int t = 0; t < 8; ++t) {
        const __m256 qt = Square ? _mm256_setzero_ps() : _mm256_set1_ps(q[j + t]);
        for (int g = 0; g < G; ++g)
          acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(c[g][t], Square ? c[g][t] : qt));
      }
    } else {
      for (size_t t = 0; t < width; ++t) {
        const __m256 qt = Square ? _mm256_setzero_ps() : _mm256_set1_ps(q[j + t]);
        for (int g = 0; g < G; ++g)
          acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(c[g][t], Square ? c[g][t] : qt));
      }
    }
  }
  for (int g = 0; g < G; ++g) _mm256_storeu_ps(out + 8 * g, acc[g]);
}

// A 16-row block as 8-column zmm registers: lanes 0-7 rows i, lanes 8-15 rows i + 8.
VMN_AVX512 inline void load16(const float* base, size_t dim, size_t j, size_t width, __m512 z[8]) {
  __m256 lo[8], hi[8];
  load8(base, dim, j, width, lo);
  load8(base + 8 * dim, dim, j, width, hi);
  for (int i = 0; i < 8; ++i)
    z[i] = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_zextpd256_pd512(_mm256_castps_pd(lo[i])),
                                               _mm256_castps_pd(hi[i]), 1));
}

// The 8x8 transpose done in both 256-bit halves at once.
VMN_AVX512 inline void transpose16x8(const __m512 r[8], __m512 c[8]) {
  __m512 t0 = _mm512_unpacklo_ps(r[0], r[1]), t1 = _mm512_unpackhi_ps(r[0], r[1]);
  __m512 t2 = _mm512_unpacklo_ps(r[2], r[3]), t3 = _mm512_unpackhi_ps(r[2], r[3]);
  __m512 t4 = _mm512_unpacklo_ps(r[4], r[5]), t5 = _mm512_unpackhi_ps(r[4], r[5]);
  __m512 t6 = _mm512_unpacklo_ps(r[6], r[7]), t7 = _mm512_unpackhi_ps(r[6], r[7]);
  __m512 u0 = _mm512_shuffle_ps(t0, t2, 0x44), u1 = _mm512_shuffle_ps(t0, t2, 0xEE);
  __m512 u2 = _mm512_shuffle_ps(t1, t3, 0x44), u3 = _mm512_shuffle_ps(t1, t3, 0xEE);
  __m512 u4 = _mm512_shuffle_ps(t4, t6, 0x44), u5 = _mm512_shuffle_ps(t4, t6, 0xEE);
  __m512 u6 = _mm512_shuffle_ps(t5, t7, 0x44), u7 = _mm512_shuffle_ps(t5, t7, 0xEE);
  // 128-bit lanes (a0 b0 a2 b2) and (a1 b1 a3 b3) of a pair: the
  // permute2f128 step of the 8x8 transpose, per 256-bit half.
  const __m512i lo = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
  const __m512i hi = _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
  c[0] = _mm512_permutex2var_ps(u0, lo, u4);
  c[1] = _mm512_permutex2var_ps(u1, lo, u5);
  c[2] = _mm512_permutex2var_ps(u2, lo, u6);
  c[3] = _mm512_permutex2var_ps(u3, lo, u7);
  c[4] = _mm512_permutex2var_ps(u0, hi, u4);
  c[5] = _mm512_permutex2var_ps(u1, hi, u5);
  c[6] = _mm512_permutex2var_ps(u2, hi, u6);
  c[7] = _mm512_permutex2var_ps(u3, hi, u7);
}

template <int G, bool Square>
VMN_AVX512 void block_avx512(const float* rows, size_t dim, const float* q, float* out) {
  __m512 acc[G];
  for (int g = 0; g < G; ++g) acc[g] = _mm512_setzero_ps();
  for (size_t j = 0; j < dim; j += 8) {
    const size_t width = dim - j < 8 ? dim - j : 8;
    __m512 c[G][8];
    for (int g = 0; g < G; ++g) {
      __m512 r[8];
      load16(rows + g * 16 * dim, dim, j, width, r);
      transpose16x8(r, c[g]);
    }
    if (width == 8) {
      for (int t = 0; t < 8; ++t) {
        const __m512 qt = Square ? _mm512_setzero_ps() : _mm512_set1_ps(q[j + t]);
        for (int g = 0; g < G; ++g)
          acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(c[g][t], Square ? c[g][t] : qt));
      }
    } else {
      for (size_t t = 0; t < width; ++t) {
        const __m512 qt = Square ? _mm512_setzero_ps() : _mm512_set1_ps(q[j + t]);
        for (int g = 0; g < G; ++g)
          acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(c[g][t], Square ? c[g][t] : qt));
      }
    }
  }
  for (int g = 0; g < G; ++g) _mm512_storeu_ps(out + 16 * g, acc[g]);
}

template <bool Square>
VMN_AVX2 void rows_avx2(const float* rows, size_t count, size_t dim, const float* query, float* out) {
  size_t i = 0;
  for (; i + 16 <= count; i += 16) block_avx2<2, Square>(rows + i * dim, dim, query, out + i);
  for (; i + 8 <= count; i += 8) block_avx2<1, Square>(rows + i * dim, dim, query, out + i);
  if (Square)
    sumsq_scalar(rows + i * dim, count - i, dim, out + i);
  else
    dots_scalar(rows + i * dim, count - i, dim, query, out + i);
}

template <bool Square>
VMN_AVX512 void rows_avx512(const float* rows, size_t count, size_t dim, const float* query, float* out) {
  size_t i = 0;
  for (; i + 32 <= count; i += 32) block_avx512<2, Square>(rows + i * dim, dim, query, out + i);
  for (; i + 16 <= count; i += 16) block_avx512<1, Square>(rows + i * dim, dim, query, out + i);
  rows_avx2<Square>(rows + i * dim, count - i, dim, query, out + i);
}

}  // namespace

VMN_AVX2 void divide_avx2(const float* in, size_t n, float divisor, float* out) {
  const __m256 d = _mm256_set1_ps(divisor);
  size_t j = 0;
  for (; j + 8 <= n; j += 8) _mm256_storeu_ps(out + j, _mm256_div_ps(_mm256_loadu_ps(in + j), d));
  divide_scalar(in + j, n - j, divisor, out + j);
}

VMN_AVX512 void divide_avx512(const float* in, size_t n, float divisor, float* out) {
  const __m512 d = _mm512_set1_ps(divisor);
  size_t j = 0;
  for (; j + 16 <= n; j += 16) _mm512_storeu_ps(out + j, _mm512_div_ps(_mm512_loadu_ps(in + j), d));
  divide_avx2(in + j, n - j, divisor, out + j);
}

void dots_avx2(const float* rows, size_t count, size_t dim, const float* query, float* out) {
  rows_avx2<false>(rows, count, dim, query, out);
}
void dots_avx512(const float* rows, size_t count, size_t dim, const float* query, float* out) {
  rows_avx512<false>(rows, count, dim, query, out);
}
void sumsq_avx2(const float* rows, size_t count, size_t dim, float* out) {
  rows_avx2<true>(rows, count, dim, nullptr, out);
}
void sumsq_avx512(const float* rows, size_t count, size_t dim, float* out) {
  rows_avx512<true>(rows, count, dim, nullptr, out);
}

bool have_avx2() { return __builtin_cpu_supports("avx2"); }
bool have_avx512() { return have_avx2() && __builtin_cpu_supports("avx512f"); }

namespace {

struct Choice {
  DotsFn fn;
  SumSqFn sumsq;
  DivideFn divide;
  const char* name;
};

Choice choose() {
  const char* want = std::getenv("VMN_VEC_KERNEL");
  const bool any = want == nullptr || *want == '\0';
  if ((any || std::strcmp(want, "avx512") == 0) && have_avx512()) return {dots_avx512, sumsq_avx512, divide_avx512, "avx512"};
  if ((any || std::strcmp(want, "avx512") == 0 || std::strcmp(want, "avx2") == 0) && have_avx2())
    return {dots_avx2, sumsq_avx2, divide_avx2, "avx2"};
  return {dots_scalar, sumsq_scalar, divide_scalar, "scalar"};
}

const Choice& choice() {
  static const Choice c = choose();
  return c;
}

}  // namespace

DotsFn dot_kernel() { return choice().fn; }
SumSqFn sumsq_kernel() { return choice().sumsq; }
DivideFn divide_kernel() { return choice().divide; }
const char* dot_kernel_name() { return choice().name; }

}  // namespace vmn::vec::kernels
