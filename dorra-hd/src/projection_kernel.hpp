// The projection's inner kernel, in a scalar form and in SIMD forms chosen
// once at run time. Every form computes, for each column j of its range and
// for i = 0..383 in that order, acc[j] = acc[j] + (w(i, j) * emb[i]) with a
// float32 product and a float32 sum (never fused), so all forms agree bit
// for bit. Kernels allocate nothing and touch no shared state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hd::projection::detail {

// Sets acc[0 .. j1 - j0) to the sums of columns [j0, j1) of the row-major
// 384 x 10000 matrix `w`.
using AccumulateFn = void (*)(const float* w, const float* emb, size_t j0, size_t j1,
                              float* acc);

void accumulate_scalar(const float* w, const float* emb, size_t j0, size_t j1, float* acc);
void accumulate_avx2(const float* w, const float* emb, size_t j0, size_t j1, float* acc);
void accumulate_avx512(const float* w, const float* emb, size_t j0, size_t j1, float* acc);

// The fastest kernel the CPU supports (AVX-512F, AVX2, or scalar), chosen on
// the first call. $DORRA_HD_KERNEL=scalar|avx2 caps the choice (for tests
// and benchmarks).
AccumulateFn accumulate_kernel();
// The name of the kernel accumulate_kernel() returns.
const char* accumulate_kernel_name();

// Sets bit j - j0 of `out` (most significant bit first) for every
// acc[j - j0] >= 0; NaN leaves it clear. j1 - j0 must be a multiple of 8.
void pack_signs(const float* acc, size_t count, uint8_t* out);

// The built-in matrix, embedded in read-only data by the build.
const float* builtin_matrix_floats();

}  // namespace hd::projection::detail
