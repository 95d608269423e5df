// AVX-512 dense kernels; a panel of 16 columns is one register. Each output
// element is the same FMA chain over k = 0, 1, ... as in the AVX2 kernel,
// whatever the blocking, so both give the same bits.
//
// With the rows packed (DenseArgs::xp, which the forward pass provides), rows
// lie in blocks of 28 and a pass takes up to 14 rows by two panels, 128 steps
// of k at a time, so each broadcast feeds two FMAs while the panel pair's
// weights for those steps stay in the first-level cache for the next 14
// rows; a last odd panel takes up to 28 rows by one.
//
// Without (callers that pass x as it is), a block is up to 6 rows by up to 4
// neighbouring panels: per step of k it loads the panels' vectors once and
// broadcasts each row's input once, so one load feeds several FMAs.
#include <immintrin.h>

// GCC 12's AVX-512 intrinsics start from an _mm512_undefined_* value and
// then warn that it is used uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <array>
#include <cstring>
#include <utility>

#include "kernels/kernels.hpp"
#include "kernels/kernels_impl.hpp"
#include "kernels/vmath_avx512.hpp"

namespace vmn::embed::kernels {

bool have_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

namespace {

// Sixteen rows by sixteen columns transposed in registers: v[i] holds row
// i on entry and column i on return. Inlined, so that v stays in registers.
VMN_AVX512 inline __attribute__((always_inline)) void transpose16(__m512 v[16]) {
  __m512 t[16];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(v[2 * i], v[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(v[2 * i], v[2 * i + 1]);
  }
  // Each 128-bit lane L of v[4i + j] now gets rows 4i .. 4i + 3 of column 4L + j.
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const __m512d a = _mm512_castps_pd(t[4 * i]), b = _mm512_castps_pd(t[4 * i + 1]);
    const __m512d c = _mm512_castps_pd(t[4 * i + 2]), d = _mm512_castps_pd(t[4 * i + 3]);
    v[4 * i] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
    v[4 * i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
    v[4 * i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
    v[4 * i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
  }
  __m512 out[16];
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const __m512 a = _mm512_shuffle_f32x4(v[j], v[4 + j], 0x88), b = _mm512_shuffle_f32x4(v[j], v[4 + j], 0xdd);
    const __m512 c = _mm512_shuffle_f32x4(v[8 + j], v[12 + j], 0x88), d = _mm512_shuffle_f32x4(v[8 + j], v[12 + j], 0xdd);
    out[j] = _mm512_shuffle_f32x4(a, c, 0x88);
    out[8 + j] = _mm512_shuffle_f32x4(a, c, 0xdd);
    out[4 + j] = _mm512_shuffle_f32x4(b, d, 0x88);
    out[12 + j] = _mm512_shuffle_f32x4(b, d, 0xdd);
  }
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) v[i] = out[i];
}

// Up to 16 rows (row i at p + i * ld) of the values `cols` selects into v,
// zeros elsewhere. The masks bound every access, without a branch per row:
// with one, the compiler kept v in memory and the loads and stores through
// it were much of a pack's time. A row past the last reads nothing (an
// all-clear mask, at the first row's address).
VMN_AVX512 inline __attribute__((always_inline)) void load_rows16(const float* p, size_t ld, size_t rows,
                                                                   __mmask16 cols, __m512 v[16]) {
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    const bool live = static_cast<size_t>(i) < rows;
    v[i] = _mm512_maskz_loadu_ps(live ? cols : 0, p + (live ? static_cast<size_t>(i) : 0) * ld);
  }
}

// v[j] for j < cols to p + j * ld, each with the lanes `lanes` selects.
VMN_AVX512 inline __attribute__((always_inline)) void store_rows16(float* p, size_t ld, size_t cols, __mmask16 lanes,
                                                                    const __m512 v[16]) {
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) {
    const bool live = static_cast<size_t>(j) < cols;
    _mm512_mask_storeu_ps(p + (live ? static_cast<size_t>(j) : 0) * ld, live ? lanes : 0, v[j]);
  }
}

inline __mmask16 first_lanes(size_t n) { return n >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << n) - 1); }

// 6 rows by 4 panels: 24 accumulators, 4 panel vectors and one broadcast
// in 32 registers; 10 loads for 24 FMAs per step.
constexpr int kRows = 6;
constexpr size_t kGroup = 4;
// How far ahead (in steps of k, one cache line each) a streaming panel is
// requested: 1 KiB.
constexpr size_t kAhead = 16;
// Rows of a packed block: 28 accumulators and the panel in 32 registers.
constexpr size_t kTall = 28;
// Rows per pass of the two-panel kernel (half a packed block). It serves
// every pair of panels, however few the rows: the one-panel kernel, reading
// each panel's weights once for up to 28 rows, paid a load per FMA and was
// 5-20% slower on one core for 6 to 28 rows (28-row chunks of a layer too).
constexpr size_t kWide = 14;

// GELU is left to gelu_rows over the whole call's outputs (see
// dense_avx512): here its inputs, x·Wᵀ + b, are stored.
VMN_AVX512 inline void finish512(const DenseArgs& a, size_t row, size_t col0, __m512 acc) {
  const size_t cols = a.out - col0;
  if (cols < kPanel && a.epilogue != Epilogue::BiasGelu) {  // a partial last panel: the scalar epilogue
    alignas(64) float out[kPanel];
    _mm512_store_ps(out, acc);
    detail::finish_panel(a, row, col0, out);
    return;
  }
  const __mmask16 live = cols < kPanel ? static_cast<__mmask16>((1u << cols) - 1) : 0xFFFF;
  __m512 y = _mm512_add_ps(acc, _mm512_maskz_loadu_ps(live, a.bias + col0));
  if (a.epilogue == Epilogue::BiasResidual) y = _mm512_add_ps(y, _mm512_loadu_ps(a.residual + row * a.ldr + col0));
  _mm512_mask_storeu_ps(a.y + row * a.ldy + col0, live, y);
}

// The finished rows [r0, r0 + MR) of one panel, for a.yp: each row's
// values with the bias (and residual) added as finish512 adds them, then
// turned sixteen rows at a time into the packed layout, columns past the
// last not stored. A block of rows lies whole in one packed block (r0 % kTall
// + MR <= kTall). Stored row by row and packed by the next layer's
// pack_rows, every value went through memory twice more.
template <int MR>
VMN_AVX512 inline __attribute__((always_inline)) void finish_packed(const DenseArgs& a, size_t r0, size_t col0,
                                                                    const __m512* acc) {
  const size_t cols = a.out - col0 < kPanel ? a.out - col0 : kPanel;
  const __mmask16 live = first_lanes(cols);
  const __m512 bias = _mm512_maskz_loadu_ps(live, a.bias + col0);
  float* const dst = a.yp + (r0 / kTall) * kTall * a.out + col0 * kTall + r0 % kTall;
#pragma GCC unroll 2
  for (int h = 0; h < MR; h += 16) {
    __m512 v[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      if (h + i >= MR) {
        v[i] = _mm512_setzero_ps();
        continue;
      }
      v[i] = _mm512_add_ps(acc[h + i], bias);
      if (a.epilogue == Epilogue::BiasResidual)
        v[i] = _mm512_add_ps(v[i], _mm512_maskz_loadu_ps(live, a.residual + (r0 + h + i) * a.ldr + col0));
    }
    transpose16(v);
    store_rows16(dst + h, kTall, cols, first_lanes(static_cast<size_t>(MR - h)), v);
  }
}

template <int MR, int G, bool Prefetch>
VMN_AVX512 void block512(const DenseArgs& a, size_t p, size_t r0) {
  __m512 acc[MR][G];
  const float* x[MR];
  const float* w[G];
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
    x[r] = a.x + (r0 + r) * a.ldx;
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) acc[r][g] = _mm512_setzero_ps();
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) w[g] = a.packed + (p + g) * kPanel * a.in;
  for (size_t k = 0; k < a.in; ++k) {
    __m512 b[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) b[g] = _mm512_loadu_ps(w[g] + k * kPanel);
    if constexpr (Prefetch) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) _mm_prefetch(reinterpret_cast<const char*>(w[g] + (k + kAhead) * kPanel), _MM_HINT_T0);
    }
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
      const __m512 xv = _mm512_set1_ps(x[r][k]);
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) acc[r][g] = _mm512_fmadd_ps(xv, b[g], acc[r][g]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) finish512(a, r0 + r, (p + g) * kPanel, acc[r][g]);
}

template <int G>
VMN_AVX512 void group512(const DenseArgs& a, size_t p) {
  size_t r = 0;
  if (a.rows >= kRows) {
    block512<kRows, G, true>(a, p, 0);
    r = kRows;
  }
  for (; r + kRows <= a.rows; r += kRows) block512<kRows, G, false>(a, p, r);
  switch (a.rows - r) {
    case 5: block512<5, G, false>(a, p, r); break;
    case 4: block512<4, G, false>(a, p, r); break;
    case 3: block512<3, G, false>(a, p, r); break;
    case 2: block512<2, G, false>(a, p, r); break;
    case 1: block512<1, G, false>(a, p, r); break;
    default: break;
  }
}

// With the rows packed, a last odd panel: up to kTall rows by one panel,
// every row's input at a fixed offset from one pointer, 28 accumulators and
// the panel's vector in 32 registers.
template <int MR>
VMN_AVX512 void tall512(const DenseArgs& a, size_t p, size_t r0, bool first) {
  __m512 acc[MR];
#pragma GCC unroll 32
  for (int r = 0; r < MR; ++r) acc[r] = _mm512_setzero_ps();
  const float* w = a.packed + p * kPanel * a.in;
  const float* xb = a.xp + r0 * a.in;
  const size_t ahead = first ? a.in : 0;  // prefetch only while the panel streams in
  size_t k = 0;
  for (; k < ahead; ++k) {
    const __m512 b = _mm512_loadu_ps(w + k * kPanel);
    _mm_prefetch(reinterpret_cast<const char*>(w + (k + kAhead) * kPanel), _MM_HINT_T0);
    const float* xk = xb + k * kTall;
#pragma GCC unroll 32
    for (int r = 0; r < MR; ++r) acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(xk[r]), b, acc[r]);
  }
  for (; k < a.in; ++k) {
    const __m512 b = _mm512_loadu_ps(w + k * kPanel);
    const float* xk = xb + k * kTall;
#pragma GCC unroll 32
    for (int r = 0; r < MR; ++r) acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(xk[r]), b, acc[r]);
  }
  if (a.yp) {
    finish_packed<MR>(a, r0, p * kPanel, acc);
    return;
  }
#pragma GCC unroll 32
  for (int r = 0; r < MR; ++r) finish512(a, r0 + r, p * kPanel, acc[r]);
}

using TallFn = void (*)(const DenseArgs&, size_t, size_t, bool);

template <size_t... M>
constexpr std::array<TallFn, sizeof...(M)> tall_table(std::index_sequence<M...>) {
  return {&tall512<static_cast<int>(M) + 1>...};
}

// Up to kWide rows by two panels, rows packed: 28 accumulators, two panel
// vectors and one broadcast in 32 registers, each broadcast feeding two
// FMAs, so a step takes 16 loads for 28 FMAs instead of 29.
//
// One pass covers the steps [k0, k1) of k: the sums so far are kept in y
// between passes (exactly, as floats), so each output is still the one FMA
// chain over k = 0, 1, ... and only the last pass applies the epilogue.
template <int MR>
VMN_AVX512 void wide512(const DenseArgs& a, size_t p, size_t r0, size_t k0, size_t k1, bool prefetch) {
  __m512 acc0[MR], acc1[MR];
  const size_t col0 = p * kPanel, col1 = col0 + kPanel;
  const __mmask16 live0 = a.out - col0 >= kPanel ? 0xFFFF : static_cast<__mmask16>((1u << (a.out - col0)) - 1);
  const __mmask16 live1 = a.out - col1 >= kPanel ? 0xFFFF : static_cast<__mmask16>((1u << (a.out - col1)) - 1);
  if (k0 == 0) {
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) acc0[r] = acc1[r] = _mm512_setzero_ps();
  } else {
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      const float* y = a.y + (r0 + r) * a.ldy;
      acc0[r] = _mm512_maskz_loadu_ps(live0, y + col0);
      acc1[r] = _mm512_maskz_loadu_ps(live1, y + col1);
    }
  }
  const float* w0 = a.packed + p * kPanel * a.in;
  const float* w1 = w0 + kPanel * a.in;
  // Row r0 within its packed block of kTall rows.
  const float* xb = a.xp + (r0 / kTall) * kTall * a.in + r0 % kTall;
  const size_t ahead = prefetch ? k1 : k0;
  size_t k = k0;
  // Two steps of k per turn of the loop: a layer of 206 rows went 3-5%
  // faster on one core than with a turn per step. Each accumulator still
  // takes its FMAs in the order of k.
#pragma GCC unroll 2
  for (; k < ahead; ++k) {
    const __m512 b0 = _mm512_loadu_ps(w0 + k * kPanel), b1 = _mm512_loadu_ps(w1 + k * kPanel);
    _mm_prefetch(reinterpret_cast<const char*>(w0 + (k + kAhead) * kPanel), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(w1 + (k + kAhead) * kPanel), _MM_HINT_T0);
    const float* xk = xb + k * kTall;
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      const __m512 xv = _mm512_set1_ps(xk[r]);
      acc0[r] = _mm512_fmadd_ps(xv, b0, acc0[r]);
      acc1[r] = _mm512_fmadd_ps(xv, b1, acc1[r]);
    }
  }
#pragma GCC unroll 2
  for (; k < k1; ++k) {
    const __m512 b0 = _mm512_loadu_ps(w0 + k * kPanel), b1 = _mm512_loadu_ps(w1 + k * kPanel);
    const float* xk = xb + k * kTall;
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      const __m512 xv = _mm512_set1_ps(xk[r]);
      acc0[r] = _mm512_fmadd_ps(xv, b0, acc0[r]);
      acc1[r] = _mm512_fmadd_ps(xv, b1, acc1[r]);
    }
  }
  if (k1 == a.in && a.yp) {
    finish_packed<MR>(a, r0, col0, acc0);
    finish_packed<MR>(a, r0, col1, acc1);
  } else if (k1 == a.in) {
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      finish512(a, r0 + r, col0, acc0[r]);
      finish512(a, r0 + r, col1, acc1[r]);
    }
  } else {
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      float* y = a.y + (r0 + r) * a.ldy;
      _mm512_mask_storeu_ps(y + col0, live0, acc0[r]);
      _mm512_mask_storeu_ps(y + col1, live1, acc1[r]);
    }
  }
}

using WideFn = void (*)(const DenseArgs&, size_t, size_t, size_t, size_t, bool);

template <size_t... M>
constexpr std::array<WideFn, sizeof...(M)> wide_table(std::index_sequence<M...>) {
  return {&wide512<static_cast<int>(M) + 1>...};
}

// Steps of k per pass of the two-panel kernel: the pair's weights for them
// (8 KiB per 64 steps) stay in the first-level cache while every block of
// rows takes its turn, next to the rows' inputs for the same steps. Taken
// whole, a pair's weights (48 KiB for 384 inputs) and a block's inputs came
// from the second level at every block of rows.
constexpr size_t kDepth = 128;

VMN_AVX512 void dense_packed(const DenseArgs& a, size_t p0, size_t p1) {
  static constexpr auto tall = tall_table(std::make_index_sequence<kTall>());
  static constexpr auto wide = wide_table(std::make_index_sequence<kWide>());
  size_t p = p0;
  // The sums kept in y between passes would overwrite a residual read in
  // place; such a call takes the whole depth in one pass.
  const size_t depth = a.residual == a.y ? a.in : kDepth;
  for (; p + 2 <= p1; p += 2)
    for (size_t k0 = 0; k0 < a.in; k0 += depth) {
      const size_t k1 = a.in - k0 < depth ? a.in : k0 + depth;
      for (size_t r0 = 0; r0 < a.rows; r0 += kWide) {
        const size_t mr = a.rows - r0 < kWide ? a.rows - r0 : kWide;
        wide[mr - 1](a, p, r0, k0, k1, r0 == 0);
      }
    }
  for (; p < p1; ++p)
    for (size_t r0 = 0; r0 < a.rows; r0 += kTall) {
      const size_t mr = a.rows - r0 < kTall ? a.rows - r0 : kTall;
      tall[mr - 1](a, p, r0, r0 == 0);
    }
}

// The panels [p0, p1) in groups of at most kGroup, as even as they come
// (9 panels go 3, 3, 3 rather than 4, 4, 1): a group of one panel gets one
// load per FMA.
VMN_AVX512 void dense_plain(const DenseArgs& a, size_t p0, size_t p1) {
  const size_t groups = (p1 - p0 + kGroup - 1) / kGroup;
  for (size_t i = 0; i < groups; ++i) {
    const size_t b = p0 + (p1 - p0) * i / groups, e = p0 + (p1 - p0) * (i + 1) / groups;
    switch (e - b) {
      case 4: group512<4>(a, b); break;
      case 3: group512<3>(a, b); break;
      case 2: group512<2>(a, b); break;
      case 1: group512<1>(a, b); break;
      default: break;
    }
  }
}

VMN_AVX512 void dense_avx512(const DenseArgs& a, size_t p0, size_t p1) {
  if (a.xp) dense_packed(a, p0, p1);
  else dense_plain(a, p0, p1);
  if (a.epilogue != Epilogue::BiasGelu) return;
  const size_t c0 = p0 * kPanel, c1 = p1 * kPanel < a.out ? p1 * kPanel : a.out;
  if (!a.yp) {
    v16::gelu_rows(a.y + c0, a.rows, a.ldy, c1 - c0);
    return;
  }
  // Packed, the call's columns of a whole block are one run of values; a
  // last partial block has its rows' slots at the start of each column's.
  const size_t whole = a.rows / kTall;
  if (whole) v16::gelu_rows(a.yp + c0 * kTall, whole, kTall * a.out, (c1 - c0) * kTall);
  if (const size_t rest = a.rows - whole * kTall)
    v16::gelu_rows(a.yp + whole * kTall * a.out + c0 * kTall, c1 - c0, kTall, rest);
}

// pack_rows sixteen rows by sixteen columns at a time through registers; the
// scalar loop stored one value per step, most of a dense layer's overhead
// for a long text.
VMN_AVX512 void pack_rows_avx512(const float* x, size_t rows, size_t in, size_t ldx, size_t block, float* dst) {
  for (size_t rb = 0; rb < rows; rb += block) {
    float* b = dst + rb * in;
    const size_t m = rows - rb < block ? rows - rb : block;
    for (size_t r0 = 0; r0 < m; r0 += 16) {
      const size_t mr = m - r0 < 16 ? m - r0 : 16;
      const __mmask16 rmask = first_lanes(mr);
      const float* xr = x + (rb + r0) * ldx;
      for (size_t k0 = 0; k0 < in; k0 += 16) {
        const size_t mk = in - k0 < 16 ? in - k0 : 16;
        __m512 v[16];
        load_rows16(xr + k0, ldx, mr, first_lanes(mk), v);
        transpose16(v);
        store_rows16(b + k0 * block + r0, block, mk, rmask, v);
      }
    }
  }
}

// layer_norm_rows sixteen rows at a time: the rows' values come sixteen by
// sixteen through the register transpose, so that lane r sums row r, still
// value by value in index order, and the sixteen sums advance together;
// summed one row after another (four side by side), each addition waited on
// the one before. Then each row is normalised sixteen values at a time with
// the same operations as the scalar form.
VMN_AVX512 void layer_norm_avx512(const float* x, size_t h, const float* w, const float* b, float eps, float* y,
                                  size_t r0, size_t r1) {
  const __m512 hf = _mm512_set1_ps(static_cast<float>(h)), ve = _mm512_set1_ps(eps);
  for (size_t g = r0; g < r1; g += 16) {
    const size_t rows = r1 - g < 16 ? r1 - g : 16;
    const float* xg = x + g * h;
    __m512 s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps();
    for (size_t k0 = 0; k0 < h; k0 += 16) {
      const size_t mk = h - k0 < 16 ? h - k0 : 16;
      __m512 v[16];
      load_rows16(xg + k0, h, rows, first_lanes(mk), v);
      transpose16(v);
      // Constant indices keep v in registers.
#pragma GCC unroll 16
      for (int j = 0; j < 16; ++j) {
        if (static_cast<size_t>(j) >= mk) break;
        s1 = _mm512_add_ps(s1, v[j]);
        s2 = _mm512_add_ps(s2, _mm512_mul_ps(v[j], v[j]));
      }
    }
    const __m512 mu = _mm512_div_ps(s1, hf);
    __m512 var = _mm512_sub_ps(_mm512_div_ps(s2, hf), _mm512_mul_ps(mu, mu));
    // As the scalar form: a variance rounded to -eps or below counts as none.
    var = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(_mm512_add_ps(var, ve), _mm512_setzero_ps(), _CMP_NLE_UQ), var);
    const __m512 r = _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_sqrt_ps(_mm512_add_ps(var, ve)));
    alignas(64) float mus[16], rs[16];
    _mm512_store_ps(mus, mu);
    _mm512_store_ps(rs, r);
    for (size_t i = 0; i < rows; ++i) {
      const float* xr = xg + i * h;
      float* yr = y + (g + i) * h;
      const __m512 m = _mm512_set1_ps(mus[i]), ri = _mm512_set1_ps(rs[i]);
      for (size_t c = 0; c < h; c += 16) {
        const __mmask16 live = h - c >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (h - c)) - 1);
        const __m512 v = _mm512_mul_ps(_mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(live, xr + c), m), ri),
                                       _mm512_maskz_loadu_ps(live, w + c));
        _mm512_mask_storeu_ps(yr + c, live, _mm512_add_ps(v, _mm512_maskz_loadu_ps(live, b + c)));
      }
    }
  }
}

// Up to 16 rows (row r at src + r * lds) of up to 16 values transposed:
// value c of every row to dst + c * ldd, as 16 floats, zero for the rows
// past the last.
VMN_AVX512 inline void transposed16(const float* src, size_t lds, size_t rows, size_t cols, float* dst,
                                    size_t ldd) {
  __m512 v[16];
  load_rows16(src, lds, rows, first_lanes(cols), v);
  transpose16(v);
  store_rows16(dst, ldd, cols, 0xFFFF, v);
}

// Attention, sixteen query rows at a time with one row per lane. The keys
// are transposed into scratch once per call, so that a block of scores of
// 16 rows by up to 16 keys costs per head dimension one load of the rows'
// query values and one broadcast FMA per key. With the rows in lanes, the
// softmax runs on 16 rows at once and still sums each row's exponentials key
// by key in index order. The context then takes 8 rows at a time with the
// head dimension in lanes, reading each row's weights by broadcast.
//
// Every score is the FMA chain over d = 0, 1, ... and every context value
// the FMA chain over keys in order, as in the AVX2 kernel: the same bits.

inline size_t round16(size_t n) { return (n + 15) & ~size_t{15}; }

// Scores of the block's rows against keys [j, j + JB): scaled, plus 0.0,
// plus the key's mask, stored as st[key][lane]; vmax keeps each lane's largest.
template <int JB>
VMN_AVX512 inline void score_keys(const HeadArgs& a, const float* kt, size_t n16, const float* qt, size_t j,
                                  __m512 scale, float* st, __m512& vmax) {
  __m512 acc[JB];
#pragma GCC unroll 16
  for (int c = 0; c < JB; ++c) acc[c] = _mm512_setzero_ps();
  for (size_t d = 0; d < a.dh; ++d) {
    const __m512 qv = _mm512_loadu_ps(qt + d * 16);
    const float* kd = kt + d * n16 + j;
#pragma GCC unroll 16
    for (int c = 0; c < JB; ++c) acc[c] = _mm512_fmadd_ps(_mm512_set1_ps(kd[c]), qv, acc[c]);
  }
  const __m512 zero = _mm512_setzero_ps();
#pragma GCC unroll 16
  for (int c = 0; c < JB; ++c) {
    const __m512 s = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(acc[c], scale), zero), _mm512_set1_ps(a.mask[j + c]));
    _mm512_storeu_ps(st + (j + c) * 16, s);
    vmax = _mm512_max_ps(s, vmax);  // s first: a NaN score is passed over, as the scalar max does
  }
}

// score_keys for two blocks of rows at once, the second's queries at
// qt + 16 * dh and its scores at st + 16 * n16: each key's broadcast feeds
// both blocks' FMAs, where one block alone took a load for every FMA. Each
// score is the chain score_keys makes.
template <int JB>
VMN_AVX512 inline void score_keys2(const HeadArgs& a, const float* kt, size_t n16, const float* qt, size_t j,
                                   __m512 scale, float* st, __m512 vmax[2]) {
  const float* const qt1 = qt + 16 * a.dh;
  __m512 acc0[JB], acc1[JB];
#pragma GCC unroll 16
  for (int c = 0; c < JB; ++c) acc0[c] = acc1[c] = _mm512_setzero_ps();
  for (size_t d = 0; d < a.dh; ++d) {
    const __m512 q0 = _mm512_loadu_ps(qt + d * 16), q1 = _mm512_loadu_ps(qt1 + d * 16);
    const float* kd = kt + d * n16 + j;
#pragma GCC unroll 16
    for (int c = 0; c < JB; ++c) {
      const __m512 kv = _mm512_set1_ps(kd[c]);
      acc0[c] = _mm512_fmadd_ps(kv, q0, acc0[c]);
      acc1[c] = _mm512_fmadd_ps(kv, q1, acc1[c]);
    }
  }
  const __m512 zero = _mm512_setzero_ps();
#pragma GCC unroll 16
  for (int c = 0; c < JB; ++c) {
    const __m512 m = _mm512_set1_ps(a.mask[j + c]);
    const __m512 s0 = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(acc0[c], scale), zero), m);
    const __m512 s1 = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(acc1[c], scale), zero), m);
    _mm512_storeu_ps(st + (j + c) * 16, s0);
    _mm512_storeu_ps(st + 16 * n16 + (j + c) * 16, s1);
    vmax[0] = _mm512_max_ps(s0, vmax[0]);
    vmax[1] = _mm512_max_ps(s1, vmax[1]);
  }
}

// Context of 8 of the block's rows (lanes l0 .. l0 + 7 of st) for head
// dimensions [d0, d0 + 32), masked to the ones that exist; Two when there
// are more than 16 of them. Divide: the block's first pass, which first
// divides each key's exponentials (all sixteen lanes) by their rows' sums.
// A division takes the divider some ten cycles a vector, and in a loop of
// its own the divisions stood alone, one key after another (a long text's
// head spent about a twentieth of its time there); here each key's division
// overlaps the FMAs of the key before.
template <bool Two, bool Divide>
VMN_AVX512 inline void context_rows(const HeadArgs& a, const float* vc, float* st, size_t l0, size_t rows,
                                    size_t i, size_t d0, __m512 sum) {
  const size_t left = a.dh - d0;
  const __mmask16 m0 = left >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << left) - 1);
  const __mmask16 m1 = !Two ? 0 : left >= 32 ? 0xFFFF : static_cast<__mmask16>((1u << (left - 16)) - 1);
  __m512 c0[8], c1[8];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) c0[r] = c1[r] = _mm512_setzero_ps();
  for (size_t j = 0; j < a.n; ++j) {
    const float* v = vc + j * a.dh + d0;
    const __m512 v0 = _mm512_maskz_loadu_ps(m0, v);
    const __m512 v1 = Two ? _mm512_maskz_loadu_ps(m1, v + 16) : v0;
    if (Divide) _mm512_storeu_ps(st + j * 16, _mm512_div_ps(_mm512_loadu_ps(st + j * 16), sum));
    const float* p = st + j * 16 + l0;
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) {
      const __m512 pv = _mm512_set1_ps(p[r]);
      c0[r] = _mm512_fmadd_ps(pv, v0, c0[r]);
      if (Two) c1[r] = _mm512_fmadd_ps(pv, v1, c1[r]);
    }
  }
  // Unrolled with constant indices: a loop to `rows` would index the
  // accumulators at run time, and the compiler would keep them in memory,
  // storing every one of them at every key.
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) {
    if (static_cast<size_t>(r) >= rows) break;
    float* ctx = a.ctx + (i + r) * a.ldc + d0;
    _mm512_mask_storeu_ps(ctx, m0, c0[r]);
    if (Two) _mm512_mask_storeu_ps(ctx + 16, m1, c1[r]);
  }
}

// The context of the block's rows for a.ctxp, with the rows in lanes: per
// key the rows' weights are one vector (the first pass divides them by their
// rows' sums, as context_rows does) and each head dimension's value one
// broadcast, so that sixteen rows of one dimension come out as one vector,
// as the packed layout holds them. Built by rows and packed afterwards, the
// context went through memory and the register transpose once more. Each
// value is the same FMA chain over the keys in order as in context_rows
// (p times v, exactly the product v times p).
template <bool Full>
VMN_AVX512 inline void context_lanes_pass(const HeadArgs& a, const float* vc, float* st, size_t d0, bool divide,
                                          __m512 sum, __m512 acc[16]) {
  const size_t left = a.dh - d0;
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k) acc[k] = _mm512_setzero_ps();
  for (size_t j = 0; j < a.n; ++j) {
    __m512 p = _mm512_loadu_ps(st + j * 16);
    if (divide) {
      p = _mm512_div_ps(p, sum);
      _mm512_storeu_ps(st + j * 16, p);
    }
    const float* v = vc + j * a.dh + d0;
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) {
      if (!Full && static_cast<size_t>(k) >= left) break;
      acc[k] = _mm512_fmadd_ps(_mm512_set1_ps(v[k]), p, acc[k]);
    }
  }
}

VMN_AVX512 void context_lanes(const HeadArgs& a, const float* vc, float* st, size_t i, size_t rows, __m512 sum) {
  // Rows i .. i + rows - 1 lie in one packed block or two.
  const size_t off = i % kTall, first = rows < kTall - off ? rows : kTall - off;
  float* const lo = a.ctxp + (i / kTall) * kTall * a.ldc + off;
  const __mmask16 m_lo = first_lanes(first), m_hi = static_cast<__mmask16>(first_lanes(rows) & ~m_lo);
  for (size_t d0 = 0; d0 < a.dh; d0 += 16) {
    __m512 acc[16];
    const size_t nd = a.dh - d0 < 16 ? a.dh - d0 : 16;
    if (nd == 16) context_lanes_pass<true>(a, vc, st, d0, d0 == 0, sum, acc);
    else context_lanes_pass<false>(a, vc, st, d0, d0 == 0, sum, acc);
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) {
      if (static_cast<size_t>(k) >= nd) break;
      _mm512_mask_storeu_ps(lo + (d0 + k) * kTall, m_lo, acc[k]);
      // The lanes past the block's last row: lane `first` to the next
      // block's first slot.
      if (m_hi) _mm512_mask_storeu_ps(lo + kTall * a.ldc - kTall + (d0 + k) * kTall, m_hi, acc[k]);
    }
  }
}

// The context of a block's rows i .. i + rows - 1 to a.ctx, from their
// weights at st.
VMN_AVX512 void context_by_rows(const HeadArgs& a, const float* vc, float* st, size_t i, size_t rows,
                                __m512 sum) {
  const size_t dh = a.dh;
  for (size_t l0 = 0; l0 < rows; l0 += 8) {
    const size_t r = rows - l0 < 8 ? rows - l0 : 8;
    for (size_t d0 = 0; d0 < dh; d0 += 32) {
      const bool wide = dh - d0 > 16, divide = l0 == 0 && d0 == 0;
      if (wide && divide) context_rows<true, true>(a, vc, st, l0, r, i + l0, d0, sum);
      else if (wide) context_rows<true, false>(a, vc, st, l0, r, i + l0, d0, sum);
      else if (divide) context_rows<false, true>(a, vc, st, l0, r, i + l0, d0, sum);
      else context_rows<false, false>(a, vc, st, l0, r, i + l0, d0, sum);
    }
  }
}

VMN_AVX512 void head_avx512(const HeadArgs& a, size_t i0, size_t i1) {
  const size_t n = a.n, n16 = round16(n), dh = a.dh;
  float* const kt = a.scratch;              // dh × n16: kt[d][j] = k[j][d]
  float* const st = kt + dh * n16;          // 2 × n16 × 16: st[j][lane], a block's after the other's
  float* const qt = st + 32 * n16;          // 2 × dh × 16: qt[d][lane], likewise
  float* const vc = qt + 32 * dh;           // n × dh: the values, one key's after another's
  // Sixteen keys by sixteen dimensions at a time through registers: one
  // value per step, the keys' and queries' transposes took a third of a
  // 12-token head's time and 4% of a 220-token one's.
  for (size_t j0 = 0; j0 < n; j0 += 16) {
    const size_t mj = n - j0 < 16 ? n - j0 : 16;
    for (size_t d0 = 0; d0 < dh; d0 += 16) {
      const size_t md = dh - d0 < 16 ? dh - d0 : 16;
      transposed16(a.k + j0 * a.ld + d0, a.ld, mj, md, kt + d0 * n16 + j0, n16);
    }
  }
  // A key's values lie a whole row of all heads' queries, keys and values
  // apart from the next key's: read in place, every key costs the context
  // its own cache lines and pages.
  for (size_t j = 0; j < n; ++j) std::memcpy(vc + j * dh, a.v + j * a.ld, dh * sizeof(float));
  const __m512 scale = _mm512_set1_ps(a.scale);
  size_t i = i0;
  // Two blocks of rows at a time while more than one is left, the second
  // short of rows at the end; a last block on its own.
  for (size_t rows; i + 16 < i1; i += rows) {
    rows = i1 - i < 32 ? i1 - i : 32;
    for (size_t d0 = 0; d0 < dh; d0 += 16) {
      const size_t md = dh - d0 < 16 ? dh - d0 : 16;
      transposed16(a.q + i * a.ld + d0, a.ld, 16, md, qt + d0 * 16, 16);
      transposed16(a.q + (i + 16) * a.ld + d0, a.ld, rows - 16, md, qt + 16 * dh + d0 * 16, 16);
    }
    __m512 vmax[2] = {_mm512_set1_ps(-__builtin_inff()), _mm512_set1_ps(-__builtin_inff())};
    size_t j = 0;
    for (; j + 8 <= n; j += 8) score_keys2<8>(a, kt, n16, qt, j, scale, st, vmax);
    if (n - j >= 4) score_keys2<4>(a, kt, n16, qt, j, scale, st, vmax), j += 4;
    if (n - j >= 2) score_keys2<2>(a, kt, n16, qt, j, scale, st, vmax), j += 2;
    if (n - j >= 1) score_keys2<1>(a, kt, n16, qt, j, scale, st, vmax);
    const __m512 sum[2] = {v16::softmax_exp(st, n, vmax[0]), v16::softmax_exp(st + 16 * n16, n, vmax[1])};
    // The context a block at a time: with both blocks' sixteen head
    // dimensions the accumulators are more than the registers, and passes
    // of eight dimensions over both blocks' weights (twice the passes, each
    // key's weights read twice as often) made a 206-token head slower than
    // this, 72.3 against 69.1 us.
    if (a.ctxp) {
      context_lanes(a, vc, st, i, 16, sum[0]);
      context_lanes(a, vc, st + 16 * n16, i + 16, rows - 16, sum[1]);
    } else {
      context_by_rows(a, vc, st, i, 16, sum[0]);
      context_by_rows(a, vc, st + 16 * n16, i + 16, rows - 16, sum[1]);
    }
  }
  for (; i < i1; i += 16) {
    const size_t rows = i1 - i < 16 ? i1 - i : 16;
    // Lanes past the last row get zero queries: finite scores, never stored.
    for (size_t d0 = 0; d0 < dh; d0 += 16)
      transposed16(a.q + i * a.ld + d0, a.ld, rows, dh - d0 < 16 ? dh - d0 : 16, qt + d0 * 16, 16);
    __m512 vmax = _mm512_set1_ps(-__builtin_inff());
    size_t j = 0;
    for (; j + 16 <= n; j += 16) score_keys<16>(a, kt, n16, qt, j, scale, st, vmax);
    if (n - j >= 8) score_keys<8>(a, kt, n16, qt, j, scale, st, vmax), j += 8;
    if (n - j >= 4) score_keys<4>(a, kt, n16, qt, j, scale, st, vmax), j += 4;
    if (n - j >= 2) score_keys<2>(a, kt, n16, qt, j, scale, st, vmax), j += 2;
    if (n - j >= 1) score_keys<1>(a, kt, n16, qt, j, scale, st, vmax);
    // The softmax, lane by lane: e = exp(x - m), summed key by key from the
    // first, then each e divided by its row's sum (in the context's first
    // pass).
    const __m512 sum = v16::softmax_exp(st, n, vmax);
    if (a.ctxp) context_lanes(a, vc, st, i, rows, sum);
    else context_by_rows(a, vc, st, i, rows, sum);
  }
}

}  // namespace

const Table& avx512_table() {
  static const Table t{"avx512", dense_avx512, head_avx512, kTall, pack_rows_avx512, layer_norm_avx512};
  return t;
}

}  // namespace vmn::embed::kernels
