// Scoring kernels (see kernels.hpp for the arithmetic they share).
//
// The AVX2 kernel takes 8 rows at a time and transposes each 8-column block
// of them in registers, so that register t holds column t of all 8 rows;
// adding column by column, lane r then sees exactly the products and the
// order of the scalar loop over row r. The transpose starts from 128-bit
// loads paired into one register by an insert straight from memory, which
// spares the lane-crossing shuffle that only one port can run; the rest are
// in-lane shuffles with two ports. (512-bit shuffles all go to one port, so
// a 16-row AVX-512 form of the same transpose is slower, not faster.)
//
// The 8 rows of a block are read as 8 short streams, which the hardware
// prefetchers pick up late; each column step therefore prefetches its share
// of two later blocks (blocks lie one after another in memory): the block
// four on into L2, and the next block, by then in L2, into L1. Either alone
// leaves the scan 15-30% above one sequential read of the rows; both
// together bring it down to that read. (Farther into L2, or two blocks on
// into L1, measured slower.)
//
// The columns past the last multiple of 8 are gathered one at a time, so no
// kernel reads past a row's end; rows left over at the end go to the scalar
// loop.
#include "kernels.hpp"

#include <immintrin.h>

#include <cstdint>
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

// Columns [j, j + 8) of the 8 rows base, base + dim, ..., transposed:
// c[t] lane i = row i, column j + t.
VMN_AVX2 inline void load_columns8(const float* base, size_t dim, size_t j, __m256 c[8]) {
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    const float* p = base + j + 4 * h;
    __m256 t[4];  // rows i and i + 4, columns j + 4h .. j + 4h + 3
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
      t[i] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + i * dim)),
                                  _mm_loadu_ps(p + (i + 4) * dim), 1);
    const __m256 u0 = _mm256_unpacklo_ps(t[0], t[1]), u1 = _mm256_unpackhi_ps(t[0], t[1]);
    const __m256 u2 = _mm256_unpacklo_ps(t[2], t[3]), u3 = _mm256_unpackhi_ps(t[2], t[3]);
    c[4 * h + 0] = _mm256_shuffle_ps(u0, u2, 0x44);
    c[4 * h + 1] = _mm256_shuffle_ps(u0, u2, 0xEE);
    c[4 * h + 2] = _mm256_shuffle_ps(u1, u3, 0x44);
    c[4 * h + 3] = _mm256_shuffle_ps(u1, u3, 0xEE);
  }
}

// Column j of the 8 rows base, base + dim, ...
VMN_AVX2 inline __m256 column8(const float* base, size_t dim, size_t j) {
  return _mm256_setr_ps(base[j], base[dim + j], base[2 * dim + j], base[3 * dim + j], base[4 * dim + j],
                        base[5 * dim + j], base[6 * dim + j], base[7 * dim + j]);
}

// out[0, 8) for rows[0, 8): each lane one row's sum, in column order.
template <bool Square>
VMN_AVX2 void block_avx2(const float* rows, size_t dim, const float* q, float* out) {
  __m256 acc = _mm256_setzero_ps();
  const size_t full = dim & ~size_t{7};
  // A block spans 8 * dim floats; a step of 8 columns consumes 256 bytes of
  // this block, so it fetches 256 bytes of each later one. (Prefetches never
  // fault; the addresses are only formed as integers, and may lie past the
  // last row.)
  const uintptr_t block_bytes = 8 * dim * sizeof(float);
  const uintptr_t far = reinterpret_cast<uintptr_t>(rows) + 4 * block_bytes;
  const uintptr_t next = reinterpret_cast<uintptr_t>(rows) + block_bytes;
  for (size_t j = 0; j < full; j += 8) {
#pragma GCC unroll 4
    for (int l = 0; l < 4; ++l) {
      _mm_prefetch(reinterpret_cast<const char*>(far + 32 * j + 64 * l), _MM_HINT_T1);
      _mm_prefetch(reinterpret_cast<const char*>(next + 32 * j + 64 * l), _MM_HINT_T0);
    }
    __m256 c[8];
    load_columns8(rows, dim, j, c);
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t)
      acc = _mm256_add_ps(acc, _mm256_mul_ps(c[t], Square ? c[t] : _mm256_set1_ps(q[j + t])));
  }
  for (size_t j = full; j < dim; ++j) {
    const __m256 c = column8(rows, dim, j);
    acc = _mm256_add_ps(acc, _mm256_mul_ps(c, Square ? c : _mm256_set1_ps(q[j])));
  }
  _mm256_storeu_ps(out, acc);
}

template <bool Square>
VMN_AVX2 void rows_avx2(const float* rows, size_t count, size_t dim, const float* query, float* out) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) block_avx2<Square>(rows + i * dim, dim, query, out + i);
  if (Square)
    sumsq_scalar(rows + i * dim, count - i, dim, out + i);
  else
    dots_scalar(rows + i * dim, count - i, dim, query, out + i);
}

}  // namespace

void dots_avx2(const float* rows, size_t count, size_t dim, const float* query, float* out) {
  rows_avx2<false>(rows, count, dim, query, out);
}
void sumsq_avx2(const float* rows, size_t count, size_t dim, float* out) {
  rows_avx2<true>(rows, count, dim, nullptr, out);
}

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
  if ((any || std::strcmp(want, "avx512") == 0) && have_avx512())
    return {dots_avx2, sumsq_avx2, divide_avx512, "avx512"};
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
