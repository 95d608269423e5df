// Shared between the scalar and the SIMD kernels.
#pragma once

#include "kernels/kernels.hpp"

namespace vmn::embed::kernels::detail {

// Adds bias (and residual, or applies GELU) to one row's panel of products
// and stores the columns that exist.
void finish_panel(const DenseArgs& a, size_t row, size_t col0, const float* acc);

}  // namespace vmn::embed::kernels::detail
