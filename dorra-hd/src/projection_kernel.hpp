// The projection's inner kernel, in a scalar form and in SIMD forms chosen
// once at run time. Every form computes, for each column j of its range and
// for i = 0..383 in that order, acc[j] = acc[j] + (w(i, j) * emb[i]) with a
// float32 product and a float32 sum (never fused), so all forms agree bit
// for bit. Kernels allocate nothing and touch no shared state.
//
// The kernels read the matrix in its working layout, column blocks: block b
// holds columns [b * kBlockCols, (b + 1) * kBlockCols), its 384 rows one after
// another, kBlockCols floats each. A block is one contiguous 120 KiB run that
// the prefetchers stream, and its accumulators fit in vector registers for
// the whole pass over the rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmn/hd/projection.hpp"

namespace vmn::hd::projection::detail {

// A multiple of 16 (whole AVX-512 vectors) and of 8 (whole code bytes) that
// divides 10,000.
inline constexpr size_t kBlockCols = 80;
inline constexpr size_t kBlocks = kOutputBits / kBlockCols;
static_assert(kBlocks * kBlockCols == kOutputBits && kBlockCols % 16 == 0);

// Index of weight (row i, column j) in the working layout.
constexpr size_t blocked_index(size_t i, size_t j) {
  return (j / kBlockCols * kInputDim + i) * kBlockCols + j % kBlockCols;
}

// Writes the row-major little-endian matrix bytes (kMatrixBytes) into
// `blocked` (kInputDim * kOutputBits floats) in the working layout.
void to_blocked(const uint8_t* row_major, float* blocked);

// Sets acc[0 .. (b1 - b0) * kBlockCols) to the sums of blocks [b0, b1).
using AccumulateFn = void (*)(const float* blocked, const float* emb, size_t b0, size_t b1,
                              float* acc);

void accumulate_scalar(const float* blocked, const float* emb, size_t b0, size_t b1, float* acc);
void accumulate_avx2(const float* blocked, const float* emb, size_t b0, size_t b1, float* acc);
void accumulate_avx512(const float* blocked, const float* emb, size_t b0, size_t b1, float* acc);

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

}  // namespace vmn::hd::projection::detail
