// Single-precision exp and erf, ported from fdlibm's e_expf.c and s_erff.c.
//
// Our own port rather than the C runtime's expf/erff: the encoder's GELU is
// fixed to this erf algorithm, so its results must not change with the
// platform's math library. The SIMD forms in kernels repeat these operations
// one for one, so every lane gives the scalar function's bits.
//
// Pure functions; thread-safe.
#pragma once

namespace vmn::embed::fdlibm {

float expf(float x);
float erff(float x);

}  // namespace vmn::embed::fdlibm
