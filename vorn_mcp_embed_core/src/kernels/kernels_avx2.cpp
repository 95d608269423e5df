// AVX2 + FMA kernels.
//
// Dense: a micro-kernel of up to 6 rows by one 16-column panel keeps 12
// accumulators in registers; each step broadcasts one input value per row
// and multiplies it into the panel's two vectors at that k. Every output
// element is a chain of FMAs over k = 0, 1, ... whatever the row count of the
// block it falls in, so results do not depend on how rows are grouped.
//
// Attention: the head's keys are transposed into scratch (rows padded to a
// multiple of 8 with zeros) so that the scores of 8 keys come from one
// broadcast and one FMA per head dimension; the context adds the value rows
// into accumulators over the head dimension, key by key in order.
#include <immintrin.h>

#include <cstdint>

#include "kernels/kernels.hpp"
#include "kernels/kernels_impl.hpp"
#include "math/fdlibm.hpp"

namespace vmn::embed::kernels {

#define VMN_AVX2 __attribute__((target("avx2,fma")))

bool have_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

namespace {


// fdlibm's expf and erff, eight lanes at a time: every path of the scalar
// port is computed with the same operations in the same order and the lanes
// pick theirs by blending, so each lane has the scalar function's bits.
namespace vexp {

VMN_AVX2 inline __m256 f(float v) { return _mm256_set1_ps(v); }
VMN_AVX2 inline __m256i i(int v) { return _mm256_set1_epi32(v); }
VMN_AVX2 inline __m256 as_f(__m256i v) { return _mm256_castsi256_ps(v); }
VMN_AVX2 inline __m256i as_i(__m256 v) { return _mm256_castps_si256(v); }
VMN_AVX2 inline __m256 sel(__m256i mask, __m256 yes, __m256 no) { return _mm256_blendv_ps(no, yes, as_f(mask)); }
VMN_AVX2 inline __m256i gt(__m256i a, int b) { return _mm256_cmpgt_epi32(a, i(b)); }   // a > b, signed
VMN_AVX2 inline __m256i lt(__m256i a, int b) { return _mm256_cmpgt_epi32(i(b), a); }   // a < b, signed
VMN_AVX2 inline __m256 add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
VMN_AVX2 inline __m256 sub(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
VMN_AVX2 inline __m256 mul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
VMN_AVX2 inline __m256 div(__m256 a, __m256 b) { return _mm256_div_ps(a, b); }

VMN_AVX2 __m256 expf8(__m256 x) {
  const __m256i bits = as_i(x);
  const __m256i hx = _mm256_and_si256(bits, i(0x7fffffff));
  const __m256i neg = _mm256_srai_epi32(bits, 31);  // all ones where xsb = 1
  const __m256 one = f(1.0f);
  // General reduction: k = (int)(invln2 * x + halF[xsb]).
  const __m256 half = sel(neg, f(-0.5f), f(0.5f));
  const __m256i kg = _mm256_cvttps_epi32(add(mul(f(1.4426950216e+00f), x), half));
  const __m256 t = _mm256_cvtepi32_ps(kg);
  const __m256 hi_g = sub(x, mul(t, f(6.9313812256e-01f)));
  const __m256 lo_g = mul(t, f(9.0580006145e-06f));
  // |x| in (0.5 ln2, 1.5 ln2): k = +-1.
  const __m256 hi_1 = sub(x, sel(neg, f(-6.9313812256e-01f), f(6.9313812256e-01f)));
  const __m256 lo_1 = sel(neg, f(-9.0580006145e-06f), f(9.0580006145e-06f));
  const __m256i k_1 = _mm256_sub_epi32(i(1), _mm256_and_si256(neg, i(2)));
  const __m256i reduced = gt(hx, 0x3eb17218);
  const __m256i near = _mm256_and_si256(reduced, lt(hx, 0x3F851592));
  const __m256 hi = sel(reduced, sel(near, hi_1, hi_g), f(0.0f));
  const __m256 lo = sel(reduced, sel(near, lo_1, lo_g), f(0.0f));
  const __m256i k = _mm256_and_si256(reduced, _mm256_blendv_epi8(kg, k_1, near));
  const __m256 xr = sel(reduced, sub(hi, lo), x);
  const __m256 tt = mul(xr, xr);
  const __m256 c = sub(xr, mul(tt, add(f(1.6666667163e-01f),
                       mul(tt, add(f(-2.7777778450e-03f),
                       mul(tt, add(f(6.6137559770e-05f),
                       mul(tt, add(f(-1.6533901999e-06f), mul(tt, f(4.1381369442e-08f)))))))))));
  // xc / (2 - c) is -(xc / (c - 2)) exactly, so one division serves both forms.
  const __m256 q = div(mul(xr, c), sub(c, f(2.0f)));
  const __m256 r0 = sub(one, sub(q, xr));           // k == 0
  const __m256 y = sub(one, sub(add(lo, q), hi));  // k != 0: 1 - ((lo - xc / (2 - c)) - hi)
  const __m256 big = as_f(_mm256_add_epi32(as_i(y), _mm256_slli_epi32(k, 23)));
  const __m256 small = mul(as_f(_mm256_add_epi32(as_i(y), _mm256_slli_epi32(_mm256_add_epi32(k, i(100)), 23))),
                           f(7.8886090522e-31f));
  __m256 r = sel(_mm256_cmpeq_epi32(k, i(0)), r0, sel(lt(k, -125), small, big));
  r = sel(lt(hx, 0x31800000), add(one, x), r);  // tiny |x|
  // Non-finite and out-of-range arguments.
  const __m256i special = gt(hx, 0x42b17217);
  if (!_mm256_testz_si256(special, special)) {
    __m256 s = r;
    s = sel(_mm256_castps_si256(_mm256_cmp_ps(x, f(-1.0397208405e+02f), _CMP_LT_OQ)), f(0.0f), s);
    s = sel(_mm256_castps_si256(_mm256_cmp_ps(x, f(8.8721679688e+01f), _CMP_GT_OQ)),
            mul(f(1.0e+30f), f(1.0e+30f)), s);
    s = sel(_mm256_cmpeq_epi32(hx, i(0x7f800000)), sel(neg, f(0.0f), x), s);
    s = sel(gt(hx, 0x7f800000), add(x, x), s);
    r = sel(special, s, r);
  }
  return r;
}

VMN_AVX2 __m256 erff8(__m256 x) {
  const __m256i hx = as_i(x);
  const __m256i ix = _mm256_and_si256(hx, i(0x7fffffff));
  const __m256i neg = _mm256_srai_epi32(hx, 31);
  const __m256 one = f(1.0f);
  const __m256 ax = as_f(ix);
  // |x| < 0.84375
  const __m256 z = mul(x, x);
  const __m256 r = add(f(1.2837916613e-01f), mul(z, add(f(-3.2504209876e-01f), mul(z, add(f(-2.8481749818e-02f),
                   mul(z, add(f(-5.7702702470e-03f), mul(z, f(-2.3763017452e-05f)))))))));
  const __m256 s = add(one, mul(z, add(f(3.9791721106e-01f), mul(z, add(f(6.5022252500e-02f),
                   mul(z, add(f(5.0813062117e-03f), mul(z, add(f(1.3249473704e-04f),
                   mul(z, f(-3.9602282413e-06f)))))))))));
  __m256 out = add(x, mul(x, div(r, s)));
  out = sel(lt(ix, 0x31800000), add(x, mul(f(1.2837916613e-01f), x)), out);
  out = sel(lt(ix, 0x04000000), mul(f(0.125f), add(mul(f(8.0f), x), mul(f(1.0270333290e+00f), x))), out);
  // 0.84375 <= |x| < 1.25
  const __m256i mid = _mm256_andnot_si256(lt(ix, 0x3f580000), lt(ix, 0x3fa00000));
  if (!_mm256_testz_si256(mid, mid)) {
    const __m256 sm = sub(ax, one);
    const __m256 P = add(f(-2.3621185683e-03f), mul(sm, add(f(4.1485610604e-01f), mul(sm, add(f(-3.7220788002e-01f),
                     mul(sm, add(f(3.1834661961e-01f), mul(sm, add(f(-1.1089469492e-01f),
                     mul(sm, add(f(3.5478305072e-02f), mul(sm, f(-2.1663755178e-03f)))))))))))));
    const __m256 Q = add(one, mul(sm, add(f(1.0642088205e-01f), mul(sm, add(f(5.4039794207e-01f),
                     mul(sm, add(f(7.1828655899e-02f), mul(sm, add(f(1.2617121637e-01f),
                     mul(sm, add(f(1.3637083583e-02f), mul(sm, f(1.1984500103e-02f)))))))))))));
    const __m256 pq = div(P, Q);
    const __m256 erx = f(8.4506291151e-01f);
    out = sel(mid, sel(neg, sub(sub(f(0.0f), erx), pq), add(erx, pq)), out);
  }
  // 1.25 <= |x| < 6
  const __m256i tail = _mm256_andnot_si256(lt(ix, 0x3fa00000), lt(ix, 0x40c00000));
  if (!_mm256_testz_si256(tail, tail)) {
    const __m256 st = div(one, mul(ax, ax));
    const __m256 Ra = add(f(-9.8649440333e-03f), mul(st, add(f(-6.9385856390e-01f), mul(st, add(f(-1.0558626175e+01f),
                      mul(st, add(f(-6.2375331879e+01f), mul(st, add(f(-1.6239666748e+02f),
                      mul(st, add(f(-1.8460508728e+02f), mul(st, add(f(-8.1287437439e+01f),
                      mul(st, f(-9.8143291473e+00f)))))))))))))));
    const __m256 Sa = add(one, mul(st, add(f(1.9651271820e+01f), mul(st, add(f(1.3765776062e+02f),
                      mul(st, add(f(4.3456588745e+02f), mul(st, add(f(6.4538726807e+02f),
                      mul(st, add(f(4.2900814819e+02f), mul(st, add(f(1.0863500214e+02f),
                      mul(st, add(f(6.5702495575e+00f), mul(st, f(-6.0424413532e-02f)))))))))))))))));
    const __m256 Rb = add(f(-9.8649431020e-03f), mul(st, add(f(-7.9928326607e-01f), mul(st, add(f(-1.7757955551e+01f),
                      mul(st, add(f(-1.6063638306e+02f), mul(st, add(f(-6.3756646729e+02f),
                      mul(st, add(f(-1.0250950928e+03f), mul(st, f(-4.8351919556e+02f)))))))))))));
    const __m256 Sb = add(one, mul(st, add(f(3.0338060379e+01f), mul(st, add(f(3.2579251099e+02f),
                      mul(st, add(f(1.5367296143e+03f), mul(st, add(f(3.1998581543e+03f),
                      mul(st, add(f(2.5530502930e+03f), mul(st, add(f(4.7452853394e+02f),
                      mul(st, f(-2.2440952301e+01f)))))))))))))));
    const __m256i first = lt(ix, 0x4036DB6E);
    const __m256 R = sel(first, Ra, Rb), S = sel(first, Sa, Sb);
    const __m256 zz = as_f(_mm256_and_si256(ix, i(static_cast<int>(0xfffff000u))));
    const __m256 e1 = expf8(sub(mul(sub(f(0.0f), zz), zz), f(0.5625f)));
    const __m256 e2 = expf8(add(mul(sub(zz, ax), add(zz, ax)), div(R, S)));
    const __m256 rr = div(mul(e1, e2), ax);
    out = sel(tail, sel(neg, sub(rr, one), sub(one, rr)), out);
  }
  out = sel(gt(ix, 0x40bfffff), sel(neg, sub(f(1e-30f), one), sub(one, f(1e-30f))), out);
  // +-inf and NaN: (1 - 2 * sign) + 1 / x
  out = sel(gt(ix, 0x7f7fffff), add(sel(neg, f(-1.0f), one), div(one, x)), out);
  return out;
}

}  // namespace vexp

VMN_AVX2 inline __m256 gelu8(__m256 x) {
  using namespace vexp;
  return mul(x, mul(add(erff8(mul(x, f(0.70710677f))), f(1.0f)), f(0.5f)));
}

// The epilogue of one row's full panel in registers; a partial panel goes
// through the scalar epilogue (the same operations, so the same bits).
}  // namespace

VMN_AVX2 void finish_panel_avx2(const DenseArgs& a, size_t row, size_t col0, __m256 lo, __m256 hi) {
  if (a.out - col0 < kPanel) {
    alignas(32) float out[kPanel];
    _mm256_store_ps(out, lo);
    _mm256_store_ps(out + 8, hi);
    detail::finish_panel(a, row, col0, out);
    return;
  }
  float* y = a.y + row * a.ldy + col0;
  lo = _mm256_add_ps(lo, _mm256_loadu_ps(a.bias + col0));
  hi = _mm256_add_ps(hi, _mm256_loadu_ps(a.bias + col0 + 8));
  if (a.epilogue == Epilogue::BiasResidual) {
    const float* r = a.residual + row * a.ldr + col0;
    lo = _mm256_add_ps(lo, _mm256_loadu_ps(r));
    hi = _mm256_add_ps(hi, _mm256_loadu_ps(r + 8));
  } else if (a.epilogue == Epilogue::BiasGelu) {
    lo = gelu8(lo);
    hi = gelu8(hi);
  }
  _mm256_storeu_ps(y, lo);
  _mm256_storeu_ps(y + 8, hi);
}

namespace {

// The softmax of one row, as softmax_row: the exponentials eight at a time,
// their sum in index order, then the divisions.
VMN_AVX2 void softmax_row8(float* x, size_t n) {
  float m = x[0];
  for (size_t j = 1; j < n; ++j)
    if (x[j] > m) m = x[j];
  const __m256 mv = _mm256_set1_ps(m);
  size_t j = 0;
  for (; j + 8 <= n; j += 8) _mm256_storeu_ps(x + j, vexp::expf8(_mm256_sub_ps(_mm256_loadu_ps(x + j), mv)));
  for (; j < n; ++j) x[j] = fdlibm::expf(x[j] - m);
  float s = 0.0f;
  for (j = 0; j < n; ++j) s = s + x[j];
  const __m256 sv = _mm256_set1_ps(s);
  for (j = 0; j + 8 <= n; j += 8) _mm256_storeu_ps(x + j, _mm256_div_ps(_mm256_loadu_ps(x + j), sv));
  for (; j < n; ++j) x[j] = x[j] / s;
}

template <int MR>
VMN_AVX2 void dense_block(const DenseArgs& a, const float* panel, size_t r0, size_t col0) {
  __m256 acc[MR][2];
  const float* x[MR];
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
    acc[r][0] = _mm256_setzero_ps();
    acc[r][1] = _mm256_setzero_ps();
    x[r] = a.x + (r0 + r) * a.ldx;
  }
  for (size_t k = 0; k < a.in; ++k) {
    const __m256 b0 = _mm256_loadu_ps(panel + k * kPanel);
    const __m256 b1 = _mm256_loadu_ps(panel + k * kPanel + 8);
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
      const __m256 xv = _mm256_broadcast_ss(x[r] + k);
      acc[r][0] = _mm256_fmadd_ps(xv, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(xv, b1, acc[r][1]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) finish_panel_avx2(a, r0 + r, col0, acc[r][0], acc[r][1]);
}

VMN_AVX2 void dense_avx2(const DenseArgs& a, size_t p0, size_t p1) {
  for (size_t p = p0; p < p1; ++p) {
    const float* panel = a.packed + p * kPanel * a.in;
    size_t r = 0;
    for (; r + 6 <= a.rows; r += 6) dense_block<6>(a, panel, r, p * kPanel);
    switch (a.rows - r) {
      case 5: dense_block<5>(a, panel, r, p * kPanel); break;
      case 4: dense_block<4>(a, panel, r, p * kPanel); break;
      case 3: dense_block<3>(a, panel, r, p * kPanel); break;
      case 2: dense_block<2>(a, panel, r, p * kPanel); break;
      case 1: dense_block<1>(a, panel, r, p * kPanel); break;
      default: break;
    }
  }
}

VMN_AVX2 inline __m256i lane_mask(size_t count) {
  const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), idx);
}

inline size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

VMN_AVX2 void head_avx2(const HeadArgs& a, size_t i0, size_t i1) {
  const size_t n = a.n, n8 = round8(n), dh = a.dh;
  float* const kt = a.scratch;                                    // dh × n8
  float* const row = a.scratch + dh * ((n + 15) & ~size_t{15});  // n8
  // kt[d][j] = k[j][d], zero for j >= n.
  for (size_t d = 0; d < dh; ++d) {
    float* kd = kt + d * n8;
    for (size_t j = 0; j < n; ++j) kd[j] = a.k[j * a.ld + d];
    for (size_t j = n; j < n8; ++j) kd[j] = 0.0f;
  }
  const __m256 scale = _mm256_set1_ps(a.scale);
  const __m256 zero = _mm256_setzero_ps();
  for (size_t i = i0; i < i1; ++i) {
    const float* q = a.q + i * a.ld;
    size_t j = 0;
    for (; j + 32 <= n8; j += 32) {
      __m256 s0 = zero, s1 = zero, s2 = zero, s3 = zero;
      for (size_t d = 0; d < dh; ++d) {
        const __m256 qv = _mm256_broadcast_ss(q + d);
        const float* kd = kt + d * n8 + j;
        s0 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(kd), s0);
        s1 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(kd + 8), s1);
        s2 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(kd + 16), s2);
        s3 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(kd + 24), s3);
      }
      _mm256_storeu_ps(row + j, s0);
      _mm256_storeu_ps(row + j + 8, s1);
      _mm256_storeu_ps(row + j + 16, s2);
      _mm256_storeu_ps(row + j + 24, s3);
    }
    for (; j < n8; j += 8) {
      __m256 s0 = zero;
      for (size_t d = 0; d < dh; ++d)
        s0 = _mm256_fmadd_ps(_mm256_broadcast_ss(q + d), _mm256_loadu_ps(kt + d * n8 + j), s0);
      _mm256_storeu_ps(row + j, s0);
    }
    // Scale, add 0.0 and the mask, element by element as the scalar form.
    for (j = 0; j + 8 <= n; j += 8) {
      __m256 s = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(row + j), scale), zero);
      _mm256_storeu_ps(row + j, _mm256_add_ps(s, _mm256_loadu_ps(a.mask + j)));
    }
    for (; j < n; ++j) row[j] = ((row[j] * a.scale) + 0.0f) + a.mask[j];
    softmax_row8(row, n);
    // Context: chains over keys in order, 8 head dimensions per accumulator.
    float* ctx = a.ctx + i * a.ldc;
    for (size_t d0 = 0; d0 < dh; d0 += 32) {
      const size_t left = dh - d0;
      const __m256i m0 = lane_mask(left), m1 = lane_mask(left > 8 ? left - 8 : 0),
                    m2 = lane_mask(left > 16 ? left - 16 : 0), m3 = lane_mask(left > 24 ? left - 24 : 0);
      __m256 c0 = zero, c1 = zero, c2 = zero, c3 = zero;
      for (size_t jj = 0; jj < n; ++jj) {
        const __m256 p = _mm256_broadcast_ss(row + jj);
        const float* v = a.v + jj * a.ld + d0;
        c0 = _mm256_fmadd_ps(p, _mm256_maskload_ps(v, m0), c0);
        if (left > 8) c1 = _mm256_fmadd_ps(p, _mm256_maskload_ps(v + 8, m1), c1);
        if (left > 16) c2 = _mm256_fmadd_ps(p, _mm256_maskload_ps(v + 16, m2), c2);
        if (left > 24) c3 = _mm256_fmadd_ps(p, _mm256_maskload_ps(v + 24, m3), c3);
      }
      _mm256_maskstore_ps(ctx + d0, m0, c0);
      if (left > 8) _mm256_maskstore_ps(ctx + d0 + 8, m1, c1);
      if (left > 16) _mm256_maskstore_ps(ctx + d0 + 16, m2, c2);
      if (left > 24) _mm256_maskstore_ps(ctx + d0 + 24, m3, c3);
    }
  }
}

}  // namespace

VMN_AVX2 void erf_many_avx2(const float* in, float* out, size_t n) {
  size_t j = 0;
  for (; j + 8 <= n; j += 8) _mm256_storeu_ps(out + j, vexp::erff8(_mm256_loadu_ps(in + j)));
  for (; j < n; ++j) out[j] = fdlibm::erff(in[j]);
}

VMN_AVX2 void exp_many_avx2(const float* in, float* out, size_t n) {
  size_t j = 0;
  for (; j + 8 <= n; j += 8) _mm256_storeu_ps(out + j, vexp::expf8(_mm256_loadu_ps(in + j)));
  for (; j < n; ++j) out[j] = fdlibm::expf(in[j]);
}

const Table& avx2_table() {
  static const Table t{"avx2", dense_avx2, head_avx2};
  return t;
}

}  // namespace vmn::embed::kernels
