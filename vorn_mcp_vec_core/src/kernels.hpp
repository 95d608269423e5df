// Scoring kernels: the dot product of one query with many consecutive rows,
// and the sums of squares and divisions that scale rows to unit length.
//
// Every kernel gives bit-identical results: lane r of a SIMD register holds
// row r's running sum, which adds row[j] * query[j] for j = 0, 1, ... in
// order, in float32, each product rounded before the add (no FMA). SIMD only
// scores several rows at once; it never reorders one row's sum.
//
// Thread-safety: the kernels are pure functions; `dot_kernel()` picks one
// once (thread-safe static) and keeps it.
#pragma once

#include <cstddef>

namespace vmn::vec::kernels {

// out[i] = sum over j of rows[i * dim + j] * query[j], for i in [0, count).
using DotsFn = void (*)(const float* rows, size_t count, size_t dim, const float* query, float* out);

void dots_scalar(const float* rows, size_t count, size_t dim, const float* query, float* out);
void dots_avx2(const float* rows, size_t count, size_t dim, const float* query, float* out);

// out[i] = sum over j of rows[i * dim + j] squared, summed the same way.
using SumSqFn = void (*)(const float* rows, size_t count, size_t dim, float* out);

void sumsq_scalar(const float* rows, size_t count, size_t dim, float* out);
void sumsq_avx2(const float* rows, size_t count, size_t dim, float* out);

// out[j] = in[j] / divisor for j in [0, n): one correctly rounded division
// per element (never a multiplication by the reciprocal), so every kernel
// gives the scalar loop's bits. `out` may be `in`.
using DivideFn = void (*)(const float* in, size_t n, float divisor, float* out);

void divide_scalar(const float* in, size_t n, float divisor, float* out);
void divide_avx2(const float* in, size_t n, float divisor, float* out);
void divide_avx512(const float* in, size_t n, float divisor, float* out);

bool have_avx2();
bool have_avx512();

// The fastest kernels this CPU runs (with AVX-512 only the division is
// wider); "VMN_VEC_KERNEL=scalar|avx2|avx512" in the environment narrows the
// choice (for comparing kernels in benchmarks).
DotsFn dot_kernel();
SumSqFn sumsq_kernel();
DivideFn divide_kernel();
const char* dot_kernel_name();

}  // namespace vmn::vec::kernels
