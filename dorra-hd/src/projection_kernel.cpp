// Projection kernels. Four rows are applied per pass over a column block so
// that the accumulators stay in registers for four additions; the additions
// into each accumulator still run in row order, one rounding per product and
// one per sum, which is what makes every kernel bit-identical to the scalar
// one (and -ffp-contract=off keeps the compiler from fusing them).
#include "projection_kernel.hpp"

#include <immintrin.h>

#include <cstdlib>
#include <cstring>

#include "dorra_hd/projection.hpp"

namespace hd::projection::detail {
namespace {
constexpr size_t kRows = kInputDim;
constexpr size_t kStride = kOutputBits;
static_assert(kRows % 4 == 0);
}  // namespace

void accumulate_scalar(const float* w, const float* emb, size_t j0, size_t j1, float* acc) {
  const size_t n = j1 - j0;
  for (size_t j = 0; j < n; ++j) acc[j] = 0.0f;
  for (size_t i = 0; i < kRows; ++i) {
    const float e = emb[i];
    const float* row = w + i * kStride + j0;
    for (size_t j = 0; j < n; ++j) acc[j] = acc[j] + row[j] * e;
  }
}

__attribute__((target("avx2"))) void accumulate_avx2(const float* w, const float* emb, size_t j0,
                                                      size_t j1, float* acc) {
  const size_t n = j1 - j0;
  const size_t vec_end = n - n % 8;
  for (size_t j = 0; j < n; ++j) acc[j] = 0.0f;
  for (size_t i = 0; i < kRows; i += 4) {
    const float* r0 = w + i * kStride + j0;
    const float* r1 = r0 + kStride;
    const float* r2 = r1 + kStride;
    const float* r3 = r2 + kStride;
    const __m256 e0 = _mm256_set1_ps(emb[i]), e1 = _mm256_set1_ps(emb[i + 1]);
    const __m256 e2 = _mm256_set1_ps(emb[i + 2]), e3 = _mm256_set1_ps(emb[i + 3]);
    for (size_t j = 0; j < vec_end; j += 8) {
      __m256 a = _mm256_loadu_ps(acc + j);
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(r0 + j), e0));
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(r1 + j), e1));
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(r2 + j), e2));
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(r3 + j), e3));
      _mm256_storeu_ps(acc + j, a);
    }
    for (size_t j = vec_end; j < n; ++j) {
      float a = acc[j];
      a = a + r0[j] * emb[i];
      a = a + r1[j] * emb[i + 1];
      a = a + r2[j] * emb[i + 2];
      a = a + r3[j] * emb[i + 3];
      acc[j] = a;
    }
  }
}

__attribute__((target("avx512f"))) void accumulate_avx512(const float* w, const float* emb,
                                                           size_t j0, size_t j1, float* acc) {
  const size_t n = j1 - j0;
  const size_t vec_end = n - n % 16;
  for (size_t j = 0; j < n; ++j) acc[j] = 0.0f;
  for (size_t i = 0; i < kRows; i += 4) {
    const float* r0 = w + i * kStride + j0;
    const float* r1 = r0 + kStride;
    const float* r2 = r1 + kStride;
    const float* r3 = r2 + kStride;
    const __m512 e0 = _mm512_set1_ps(emb[i]), e1 = _mm512_set1_ps(emb[i + 1]);
    const __m512 e2 = _mm512_set1_ps(emb[i + 2]), e3 = _mm512_set1_ps(emb[i + 3]);
    for (size_t j = 0; j < vec_end; j += 16) {
      __m512 a = _mm512_loadu_ps(acc + j);
      a = _mm512_add_ps(a, _mm512_mul_ps(_mm512_loadu_ps(r0 + j), e0));
      a = _mm512_add_ps(a, _mm512_mul_ps(_mm512_loadu_ps(r1 + j), e1));
      a = _mm512_add_ps(a, _mm512_mul_ps(_mm512_loadu_ps(r2 + j), e2));
      a = _mm512_add_ps(a, _mm512_mul_ps(_mm512_loadu_ps(r3 + j), e3));
      _mm512_storeu_ps(acc + j, a);
    }
    for (size_t j = vec_end; j < n; ++j) {
      float a = acc[j];
      a = a + r0[j] * emb[i];
      a = a + r1[j] * emb[i + 1];
      a = a + r2[j] * emb[i + 2];
      a = a + r3[j] * emb[i + 3];
      acc[j] = a;
    }
  }
}

namespace {

struct Choice {
  AccumulateFn fn;
  const char* name;
};

Choice choose() {
  const char* cap = std::getenv("DORRA_HD_KERNEL");
  const bool scalar_only = cap && std::strcmp(cap, "scalar") == 0;
  const bool no_avx512 = scalar_only || (cap && std::strcmp(cap, "avx2") == 0);
  __builtin_cpu_init();
  // AVX-512 state must also be enabled by the OS; __builtin_cpu_supports
  // reports the CPU and OS together on this compiler.
  if (!no_avx512 && __builtin_cpu_supports("avx512f")) return {accumulate_avx512, "avx512"};
  if (!scalar_only && __builtin_cpu_supports("avx2")) return {accumulate_avx2, "avx2"};
  return {accumulate_scalar, "scalar"};
}

const Choice& choice() {
  static const Choice c = choose();
  return c;
}

}  // namespace

AccumulateFn accumulate_kernel() { return choice().fn; }
const char* accumulate_kernel_name() { return choice().name; }

void pack_signs(const float* acc, size_t count, uint8_t* out) {
  for (size_t b = 0; b < count / 8; ++b) {
    unsigned v = 0;
    for (size_t k = 0; k < 8; ++k) v = (v << 1) | (acc[8 * b + k] >= 0.0f ? 1u : 0u);
    out[b] = static_cast<uint8_t>(v);
  }
}

}  // namespace hd::projection::detail
