// Projection kernels over the column-block layout. Each kernel keeps one
// block's accumulators in registers for all 384 rows and adds the rows in
// order, one rounding per product and one per sum, which is what makes every
// kernel bit-identical to the scalar one (and -ffp-contract=off keeps the
// compiler from fusing them).
#include "projection_kernel.hpp"

#include <immintrin.h>

#include <cstdlib>
#include <cstring>

namespace vmn::hd::projection::detail {
namespace {
constexpr size_t kRows = kInputDim;
constexpr size_t kBlockFloats = kRows * kBlockCols;
}  // namespace

void to_blocked(const uint8_t* row_major, float* blocked) {
  // Little-endian host (asserted in projection.cpp): the bytes are the floats.
  for (size_t b = 0; b < kBlocks; ++b)
    for (size_t i = 0; i < kRows; ++i)
      std::memcpy(blocked + (b * kRows + i) * kBlockCols,
                  row_major + (i * kOutputBits + b * kBlockCols) * sizeof(float),
                  kBlockCols * sizeof(float));
}

void accumulate_scalar(const float* blocked, const float* emb, size_t b0, size_t b1, float* acc) {
  for (size_t b = b0; b < b1; ++b, acc += kBlockCols) {
    const float* w = blocked + b * kBlockFloats;
    for (size_t k = 0; k < kBlockCols; ++k) acc[k] = 0.0f;
    for (size_t i = 0; i < kRows; ++i, w += kBlockCols) {
      const float e = emb[i];
      for (size_t k = 0; k < kBlockCols; ++k) acc[k] = acc[k] + w[k] * e;
    }
  }
}

__attribute__((target("avx2"))) void accumulate_avx2(const float* blocked, const float* emb,
                                                      size_t b0, size_t b1, float* acc) {
  constexpr size_t kVecs = kBlockCols / 8;
  for (size_t b = b0; b < b1; ++b, acc += kBlockCols) {
    const float* w = blocked + b * kBlockFloats;
    __m256 a[kVecs];
    for (size_t v = 0; v < kVecs; ++v) a[v] = _mm256_setzero_ps();
    for (size_t i = 0; i < kRows; ++i, w += kBlockCols) {
      const __m256 e = _mm256_set1_ps(emb[i]);
      for (size_t v = 0; v < kVecs; ++v)
        a[v] = _mm256_add_ps(a[v], _mm256_mul_ps(_mm256_loadu_ps(w + 8 * v), e));
    }
    for (size_t v = 0; v < kVecs; ++v) _mm256_storeu_ps(acc + 8 * v, a[v]);
  }
}

__attribute__((target("avx512f"))) void accumulate_avx512(const float* blocked, const float* emb,
                                                           size_t b0, size_t b1, float* acc) {
  constexpr size_t kVecs = kBlockCols / 16;
  for (size_t b = b0; b < b1; ++b, acc += kBlockCols) {
    const float* w = blocked + b * kBlockFloats;
    __m512 a[kVecs];
    for (size_t v = 0; v < kVecs; ++v) a[v] = _mm512_setzero_ps();
    for (size_t i = 0; i < kRows; ++i, w += kBlockCols) {
      const __m512 e = _mm512_set1_ps(emb[i]);
      for (size_t v = 0; v < kVecs; ++v)
        a[v] = _mm512_add_ps(a[v], _mm512_mul_ps(_mm512_loadu_ps(w + 16 * v), e));
    }
    for (size_t v = 0; v < kVecs; ++v) _mm512_storeu_ps(acc + 16 * v, a[v]);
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

}  // namespace vmn::hd::projection::detail
