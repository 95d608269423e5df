// Shared between the scalar and the SIMD kernels.
#pragma once

#include <immintrin.h>

#include "kernels/kernels.hpp"

namespace vmn::embed::kernels::detail {

// Adds bias (and residual, or applies GELU) to one row's panel of products
// and stores the columns that exist.
void finish_panel(const DenseArgs& a, size_t row, size_t col0, const float* acc);

}  // namespace vmn::embed::kernels::detail

namespace vmn::embed::kernels {

// The same for a panel held in two AVX2 registers (columns 0-7, 8-15); the
// full-width epilogue of the AVX2 and AVX-512 kernels.
__attribute__((target("avx2,fma"))) void finish_panel_avx2(const DenseArgs& a, size_t row, size_t col0,
                                                            __m256 lo, __m256 hi);

}  // namespace vmn::embed::kernels::detail
