// fdlibm's expf and erff over sixteen lanes (AVX-512F), bit for bit the
// scalar port's results in every lane, and GELU built on them.
// Callers must have checked have_avx512(). Pure functions.
#pragma once

#include <immintrin.h>

#include <cstddef>

#define VMN_AVX512 __attribute__((target("avx512f,avx2,fma")))

namespace vmn::embed::kernels::v16 {

VMN_AVX512 __m512 expf16(__m512 x);
VMN_AVX512 __m512 erff16(__m512 x);
// x * ((erf(x * 0.70710677) + 1) * 0.5)
VMN_AVX512 __m512 gelu16(__m512 x);
// gelu16 in place over `rows` rows of `cols` values, row r at y + r * ld,
// each value with the bits gelu16 (and the scalar gelu) gives it.
VMN_AVX512 void gelu_rows(float* y, size_t rows, size_t ld, size_t cols);
// The softmax's exponentials over n vectors at s (sixteen rows side by side,
// one key per vector): each replaced by exp(s - m), and their sum, added
// key by key from the first.
VMN_AVX512 __m512 softmax_exp(float* s, size_t n, __m512 m);
VMN_AVX512 void erf_many(const float* in, float* out, size_t n);
VMN_AVX512 void exp_many(const float* in, float* out, size_t n);

}  // namespace vmn::embed::kernels::v16
