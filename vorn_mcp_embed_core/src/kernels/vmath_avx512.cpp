// fdlibm's expf and erff, sixteen lanes at a time, for the AVX-512 kernels.
// The same operations in the same order as the eight-lane forms in
// kernels_avx2.cpp (which follow the scalar port path by path); lanes pick
// their path by mask instead of by blend vector, so each lane still has the
// scalar function's bits.
#include "kernels/vmath_avx512.hpp"

// GCC 12's AVX-512 intrinsics start from an _mm512_undefined_* value and
// then warn that it is used uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "math/fdlibm.hpp"

namespace vmn::embed::kernels::v16 {

namespace {

VMN_AVX512 inline __m512 f(float v) { return _mm512_set1_ps(v); }
VMN_AVX512 inline __m512i i(int v) { return _mm512_set1_epi32(v); }
VMN_AVX512 inline __m512 as_f(__m512i v) { return _mm512_castsi512_ps(v); }
VMN_AVX512 inline __m512i as_i(__m512 v) { return _mm512_castps_si512(v); }
VMN_AVX512 inline __m512 sel(__mmask16 m, __m512 yes, __m512 no) { return _mm512_mask_blend_ps(m, no, yes); }
VMN_AVX512 inline __mmask16 gt(__m512i a, int b) { return _mm512_cmpgt_epi32_mask(a, i(b)); }  // signed
VMN_AVX512 inline __mmask16 lt(__m512i a, int b) { return _mm512_cmplt_epi32_mask(a, i(b)); }  // signed
VMN_AVX512 inline __m512 add(__m512 a, __m512 b) { return _mm512_add_ps(a, b); }
VMN_AVX512 inline __m512 sub(__m512 a, __m512 b) { return _mm512_sub_ps(a, b); }
VMN_AVX512 inline __m512 mul(__m512 a, __m512 b) { return _mm512_mul_ps(a, b); }
VMN_AVX512 inline __m512 div(__m512 a, __m512 b) { return _mm512_div_ps(a, b); }

// The reduced argument's polynomial c and xc / (c - 2): xc / (2 - c) is
// -(xc / (c - 2)) exactly, so one division serves both forms of the result.
VMN_AVX512 inline __attribute__((always_inline)) __m512 exp_quotient(__m512 xr) {
  const __m512 tt = mul(xr, xr);
  const __m512 c = sub(xr, mul(tt, add(f(1.6666667163e-01f),
                       mul(tt, add(f(-2.7777778450e-03f),
                       mul(tt, add(f(6.6137559770e-05f),
                       mul(tt, add(f(-1.6533901999e-06f), mul(tt, f(4.1381369442e-08f)))))))))));
  return div(mul(xr, c), sub(c, f(2.0f)));
}

}  // namespace

// Inlined into the loops below, where several calls' work can overlap.
VMN_AVX512 inline __attribute__((always_inline)) __m512 exp16(__m512 x) {
  const __m512i bits = as_i(x);
  const __m512i hx = _mm512_and_si512(bits, i(0x7fffffff));
  const __mmask16 neg = lt(bits, 0);  // xsb = 1
  const __m512 one = f(1.0f);
  // General reduction: k = (int)(invln2 * x + halF[xsb]).
  const __m512 half = sel(neg, f(-0.5f), f(0.5f));
  const __m512i kg = _mm512_cvttps_epi32(add(mul(f(1.4426950216e+00f), x), half));
  const __m512 t = _mm512_cvtepi32_ps(kg);
  const __m512 hi_g = sub(x, mul(t, f(6.9313812256e-01f)));
  const __m512 lo_g = mul(t, f(9.0580006145e-06f));
  // Every lane with an ordinary result (up to the overflow bound, and k not
  // below -125) gets the scalar's bits from the general path alone, each
  // selection below picking it or its equal. Below 1.5 ln2 the scalar takes
  // k by range (+-1 above 0.5 ln2, else 0) where the general path rounds
  // invln2 * x; the two agree on every float but +-0x3eb17218 (0.5 ln2),
  // whose results come out the same either way. With the same k, t * ln2HI
  // and t * ln2LO are +-ln2HI and +-ln2LO or +0 exactly; with k = 0, lo + q
  // is q but for q = -0, where x is +-0 and the result 1 on both paths; below
  // 2**-28 the general path's 1 - (q - x) rounds to 1, as the scalar's 1 + x
  // does. (Checked for every float, each alone in a vector.) In a softmax
  // every row has small arguments (its largest score gives 0, scores near it
  // small ones), so a vector of sixteen rows at one key nearly always had a
  // lane below 1.5 ln2: taken by range, most vectors of a long text's
  // softmax went the slow way, at half as much again.
  const __mmask16 general = static_cast<__mmask16>(~gt(hx, 0x42b17217) & ~lt(kg, -125));
  if (general == 0xFFFF) {
    const __m512 xr = sub(hi_g, lo_g);
    const __m512 q = exp_quotient(xr);
    const __m512 y = sub(one, sub(add(lo_g, q), hi_g));
    return as_f(_mm512_add_epi32(as_i(y), _mm512_slli_epi32(kg, 23)));
  }
  // |x| in (0.5 ln2, 1.5 ln2): k = +-1.
  const __m512 hi_1 = sub(x, sel(neg, f(-6.9313812256e-01f), f(6.9313812256e-01f)));
  const __m512 lo_1 = sel(neg, f(-9.0580006145e-06f), f(9.0580006145e-06f));
  const __m512i k_1 = _mm512_sub_epi32(i(1), _mm512_maskz_mov_epi32(neg, i(2)));
  const __mmask16 reduced = gt(hx, 0x3eb17218);
  const __mmask16 near = reduced & lt(hx, 0x3F851592);
  const __m512 zero = _mm512_setzero_ps();
  const __m512 hi = sel(reduced, sel(near, hi_1, hi_g), zero);
  const __m512 lo = sel(reduced, sel(near, lo_1, lo_g), zero);
  const __m512i k = _mm512_maskz_mov_epi32(reduced, _mm512_mask_blend_epi32(near, kg, k_1));
  const __m512 xr = sel(reduced, sub(hi, lo), x);
  const __m512 q = exp_quotient(xr);
  const __m512 r0 = sub(one, sub(q, xr));           // k == 0
  const __m512 y = sub(one, sub(add(lo, q), hi));  // k != 0: 1 - ((lo - xc / (2 - c)) - hi)
  const __m512 big = as_f(_mm512_add_epi32(as_i(y), _mm512_slli_epi32(k, 23)));
  const __m512 small = mul(as_f(_mm512_add_epi32(as_i(y), _mm512_slli_epi32(_mm512_add_epi32(k, i(100)), 23))),
                           f(7.8886090522e-31f));
  __m512 r = sel(_mm512_cmpeq_epi32_mask(k, i(0)), r0, sel(lt(k, -125), small, big));
  r = sel(lt(hx, 0x31800000), add(one, x), r);  // tiny |x|
  // Non-finite and out-of-range arguments.
  const __mmask16 special = gt(hx, 0x42b17217);
  if (special) {
    __m512 s = r;
    s = sel(_mm512_cmp_ps_mask(x, f(-1.0397208405e+02f), _CMP_LT_OQ), zero, s);
    s = sel(_mm512_cmp_ps_mask(x, f(8.8721679688e+01f), _CMP_GT_OQ), mul(f(1.0e+30f), f(1.0e+30f)), s);
    s = sel(_mm512_cmpeq_epi32_mask(hx, i(0x7f800000)), sel(neg, zero, x), s);
    s = sel(gt(hx, 0x7f800000), add(x, x), s);
    r = sel(special, s, r);
  }
  return r;
}

VMN_AVX512 __m512 expf16(__m512 x) { return exp16(x); }

namespace {

// erff's argument as its paths look at it.
struct ErfArg {
  __m512 x, ax;   // x and |x|
  __m512i ix;     // |x|'s bits
  __mmask16 neg;  // sign bit set
};

VMN_AVX512 inline ErfArg erf_arg(__m512 x) {
  const __m512i hx = as_i(x);
  const __m512i ix = _mm512_and_si512(hx, i(0x7fffffff));
  return {x, as_f(ix), ix, lt(hx, 0)};
}

// Lanes on the middle path (0.84375 <= |x| < 1.25) and the tail path
// (1.25 <= |x| < 6); every other lane is done by erf_near and erf_outer.
VMN_AVX512 inline __mmask16 erf_mid_lanes(const ErfArg& a) {
  return static_cast<__mmask16>(~lt(a.ix, 0x3f580000) & lt(a.ix, 0x3fa00000));
}
VMN_AVX512 inline __mmask16 erf_tail_lanes(const ErfArg& a) {
  return static_cast<__mmask16>(~lt(a.ix, 0x3fa00000) & lt(a.ix, 0x40c00000));
}
// The tail's first range (below 1/0.35), given tail lanes.
VMN_AVX512 inline __mmask16 erf_tail_a_lanes(const ErfArg& a) { return lt(a.ix, 0x4036DB6E); }

// |x| < 0.84375, tiny arguments included.
VMN_AVX512 inline __m512 erf_near(const ErfArg& a) {
  const __m512 x = a.x, one = f(1.0f);
  const __m512 z = mul(x, x);
  const __m512 r = add(f(1.2837916613e-01f), mul(z, add(f(-3.2504209876e-01f), mul(z, add(f(-2.8481749818e-02f),
                   mul(z, add(f(-5.7702702470e-03f), mul(z, f(-2.3763017452e-05f)))))))));
  const __m512 s = add(one, mul(z, add(f(3.9791721106e-01f), mul(z, add(f(6.5022252500e-02f),
                   mul(z, add(f(5.0813062117e-03f), mul(z, add(f(1.3249473704e-04f),
                   mul(z, f(-3.9602282413e-06f)))))))))));
  __m512 out = add(x, mul(x, div(r, s)));
  if (const __mmask16 tiny = lt(a.ix, 0x31800000)) {
    out = sel(tiny, add(x, mul(f(1.2837916613e-01f), x)), out);
    out = sel(lt(a.ix, 0x04000000), mul(f(0.125f), add(mul(f(8.0f), x), mul(f(1.0270333290e+00f), x))), out);
  }
  return out;
}

// 0.84375 <= |x| < 1.25
VMN_AVX512 inline __m512 erf_mid(const ErfArg& a) {
  const __m512 one = f(1.0f);
  const __m512 sm = sub(a.ax, one);
  const __m512 P = add(f(-2.3621185683e-03f), mul(sm, add(f(4.1485610604e-01f), mul(sm, add(f(-3.7220788002e-01f),
                   mul(sm, add(f(3.1834661961e-01f), mul(sm, add(f(-1.1089469492e-01f),
                   mul(sm, add(f(3.5478305072e-02f), mul(sm, f(-2.1663755178e-03f)))))))))))));
  const __m512 Q = add(one, mul(sm, add(f(1.0642088205e-01f), mul(sm, add(f(5.4039794207e-01f),
                   mul(sm, add(f(7.1828655899e-02f), mul(sm, add(f(1.2617121637e-01f),
                   mul(sm, add(f(1.3637083583e-02f), mul(sm, f(1.1984500103e-02f)))))))))))));
  const __m512 pq = div(P, Q);
  const __m512 erx = f(8.4506291151e-01f);
  return sel(a.neg, sub(sub(f(0.0f), erx), pq), add(erx, pq));
}

// 1.25 <= |x| < 6, from erfc's rational approximation R/S: one form below
// 1/0.35, another above.
VMN_AVX512 inline void erfc_ra_sa(__m512 st, __m512& R, __m512& S) {
  const __m512 one = f(1.0f);
  R = add(f(-9.8649440333e-03f), mul(st, add(f(-6.9385856390e-01f), mul(st, add(f(-1.0558626175e+01f),
      mul(st, add(f(-6.2375331879e+01f), mul(st, add(f(-1.6239666748e+02f),
      mul(st, add(f(-1.8460508728e+02f), mul(st, add(f(-8.1287437439e+01f),
      mul(st, f(-9.8143291473e+00f)))))))))))))));
  S = add(one, mul(st, add(f(1.9651271820e+01f), mul(st, add(f(1.3765776062e+02f),
      mul(st, add(f(4.3456588745e+02f), mul(st, add(f(6.4538726807e+02f),
      mul(st, add(f(4.2900814819e+02f), mul(st, add(f(1.0863500214e+02f),
      mul(st, add(f(6.5702495575e+00f), mul(st, f(-6.0424413532e-02f)))))))))))))))));
}
VMN_AVX512 inline void erfc_rb_sb(__m512 st, __m512& R, __m512& S) {
  const __m512 one = f(1.0f);
  R = add(f(-9.8649431020e-03f), mul(st, add(f(-7.9928326607e-01f), mul(st, add(f(-1.7757955551e+01f),
      mul(st, add(f(-1.6063638306e+02f), mul(st, add(f(-6.3756646729e+02f),
      mul(st, add(f(-1.0250950928e+03f), mul(st, f(-4.8351919556e+02f)))))))))))));
  S = add(one, mul(st, add(f(3.0338060379e+01f), mul(st, add(f(3.2579251099e+02f),
      mul(st, add(f(1.5367296143e+03f), mul(st, add(f(3.1998581543e+03f),
      mul(st, add(f(2.5530502930e+03f), mul(st, add(f(4.7452853394e+02f),
      mul(st, f(-2.2440952301e+01f)))))))))))))));
}

// The tail's result from R and S: 1 - r / x, or r / x - 1 for negative x.
VMN_AVX512 inline __m512 erf_tail_from(const ErfArg& a, __m512 R, __m512 S) {
  const __m512 one = f(1.0f), ax = a.ax;
  const __m512 zz = as_f(_mm512_and_si512(a.ix, i(static_cast<int>(0xfffff000u))));
  const __m512 e1 = exp16(sub(mul(sub(f(0.0f), zz), zz), f(0.5625f)));
  const __m512 e2 = exp16(add(mul(sub(zz, ax), add(zz, ax)), div(R, S)));
  const __m512 rr = div(mul(e1, e2), ax);
  return sel(a.neg, sub(rr, one), sub(one, rr));
}

VMN_AVX512 inline __m512 erf_tail(const ErfArg& a) {
  const __m512 st = div(f(1.0f), mul(a.ax, a.ax));
  __m512 Ra, Sa, Rb, Sb;
  erfc_ra_sa(st, Ra, Sa);
  erfc_rb_sb(st, Rb, Sb);
  const __mmask16 first = lt(a.ix, 0x4036DB6E);
  return erf_tail_from(a, sel(first, Ra, Rb), sel(first, Sa, Sb));
}

// The tail's two ranges apart, for lanes known to be on one of them.
VMN_AVX512 inline __m512 erf_tail_a(const ErfArg& a) {
  __m512 R, S;
  erfc_ra_sa(div(f(1.0f), mul(a.ax, a.ax)), R, S);
  return erf_tail_from(a, R, S);
}
VMN_AVX512 inline __m512 erf_tail_b(const ErfArg& a) {
  __m512 R, S;
  erfc_rb_sb(div(f(1.0f), mul(a.ax, a.ax)), R, S);
  return erf_tail_from(a, R, S);
}

// |x| >= 6, and +-inf and NaN: (1 - 2 * sign) + 1 / x; other lanes keep `out`.
VMN_AVX512 inline __m512 erf_outer(const ErfArg& a, __m512 out) {
  const __m512 one = f(1.0f);
  if (const __mmask16 big = gt(a.ix, 0x40bfffff)) {
    out = sel(big, sel(a.neg, sub(f(1e-30f), one), sub(one, f(1e-30f))), out);
    if (const __mmask16 special = gt(a.ix, 0x7f7fffff)) out = sel(special, add(sel(a.neg, f(-1.0f), one), div(one, a.x)), out);
  }
  return out;
}

// x * ((erf + 1) * 0.5)
VMN_AVX512 inline __m512 gelu_of(__m512 x, __m512 erf) { return mul(x, mul(add(erf, f(1.0f)), f(0.5f))); }

constexpr float kInvSqrt2 = 0.70710677f;

}  // namespace

VMN_AVX512 __m512 erff16(__m512 x) {
  const ErfArg a = erf_arg(x);
  __m512 out = erf_near(a);
  if (const __mmask16 mid = erf_mid_lanes(a)) out = sel(mid, erf_mid(a), out);
  if (const __mmask16 tail = erf_tail_lanes(a)) out = sel(tail, erf_tail(a), out);
  return erf_outer(a, out);
}

VMN_AVX512 __m512 gelu16(__m512 x) { return gelu_of(x, erff16(mul(x, f(kInvSqrt2)))); }

namespace {

// Lanes set aside for one of erff's costly paths: their inputs and where
// their results go (offsets from the block's first value).
struct Deferred {
  static constexpr size_t kCap = 512;
  alignas(64) float x[kCap + 16];
  alignas(64) int32_t at[kCap + 16];
  size_t n = 0;
};

using ErfPath = __m512 (*)(const ErfArg&);

template <ErfPath path>
VMN_AVX512 inline void finish_deferred(Deferred& d, float* base, __m512 pad) {
  for (size_t j = 0; j < d.n; j += 16) {
    const __mmask16 m = d.n - j >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (d.n - j)) - 1);
    // Lanes past the last get a value on the same path: no stray NaN or
    // infinity, never stored.
    const __m512 x = _mm512_mask_loadu_ps(pad, m, d.x + j);
    const __m512 g = gelu_of(x, path(erf_arg(mul(x, f(kInvSqrt2)))));
    _mm512_mask_i32scatter_ps(base, m, _mm512_loadu_si512(d.at + j), g, 4);
  }
  d.n = 0;
}

template <ErfPath path>
VMN_AVX512 inline void defer(Deferred& d, __mmask16 m, __m512 x, __m512i at, float* base, __m512 pad) {
  _mm512_storeu_ps(d.x + d.n, _mm512_maskz_compress_ps(m, x));
  _mm512_storeu_si512(d.at + d.n, _mm512_maskz_compress_epi32(m, at));
  d.n += static_cast<size_t>(__builtin_popcount(m));
  if (d.n + 16 > Deferred::kCap) finish_deferred<path>(d, base, pad);
}

}  // namespace

// A vector of sixteen values nearly always has lanes on each of erff's three
// paths, and erff16 pays for every path any lane takes; the two costly ones
// (the tail alone is most of erff16's work) serve about one value in eight
// each in an encoder's activations. So every value gets the cheap path, and
// the values on the others are packed together and done sixteen at a time:
// the same operations on each value, the same bits.
VMN_AVX512 void gelu_rows(float* y, size_t rows, size_t ld, size_t cols) {
  // Offsets are 32-bit: rows are taken in groups whose offsets fit.
  const size_t group = std::max<size_t>(1, static_cast<size_t>(INT32_MAX) / std::max<size_t>(ld, 1) - 1);
  Deferred mid, tail_a, tail_b;
  const __m512 mid_pad = f(1.5f), tail_a_pad = f(3.0f), tail_b_pad = f(5.0f);
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (size_t r0 = 0; r0 < rows; r0 += group) {
    float* const base = y + r0 * ld;
    const size_t r1 = std::min(rows, r0 + group);
    for (size_t r = r0; r < r1; ++r) {
      float* row = y + r * ld;
      for (size_t c = 0; c < cols; c += 16) {
        const __mmask16 live = cols - c >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (cols - c)) - 1);
        const __m512 x = _mm512_maskz_loadu_ps(live, row + c);
        const ErfArg a = erf_arg(mul(x, f(kInvSqrt2)));
        const __mmask16 m = live & erf_mid_lanes(a), t = live & erf_tail_lanes(a);
        // A vector goes to the middle path and the first tail whether it
        // has lanes there or not: in an encoder's activations nine vectors
        // in ten have some on the one and three in four on the other, and a
        // test for them went the rarer way often enough that its
        // mispredictions cost more than packing no lanes. One in twenty-five
        // has lanes on the far tail.
        const __m512i at = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>((r - r0) * ld + c)), lanes);
        defer<erf_mid>(mid, m, x, at, base, mid_pad);
        const __mmask16 ta = t & erf_tail_a_lanes(a), tb = static_cast<__mmask16>(t & ~ta);
        defer<erf_tail_a>(tail_a, ta, x, at, base, tail_a_pad);
        if (tb) defer<erf_tail_b>(tail_b, tb, x, at, base, tail_b_pad);
        _mm512_mask_storeu_ps(row + c, live & ~(m | t), gelu_of(x, erf_outer(a, erf_near(a))));
      }
    }
    finish_deferred<erf_mid>(mid, base, mid_pad);
    finish_deferred<erf_tail_a>(tail_a, base, tail_a_pad);
    finish_deferred<erf_tail_b>(tail_b, base, tail_b_pad);
  }
}

VMN_AVX512 void erf_many(const float* in, float* out, size_t n) {
  size_t j = 0;
  for (; j + 16 <= n; j += 16) _mm512_storeu_ps(out + j, erff16(_mm512_loadu_ps(in + j)));
  for (; j < n; ++j) out[j] = fdlibm::erff(in[j]);
}

VMN_AVX512 __m512 softmax_exp(float* s, size_t n, __m512 m) {
  __m512 sum = _mm512_setzero_ps();
  size_t j = 0;
  // Four keys' exponentials at a time, independent of one another, so that
  // their latencies overlap; the sum still takes them one after another.
  for (; j + 4 <= n; j += 4) {
    __m512 e[4];
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) {
      e[u] = exp16(sub(_mm512_loadu_ps(s + (j + u) * 16), m));
      _mm512_storeu_ps(s + (j + u) * 16, e[u]);
    }
    sum = add(add(add(add(sum, e[0]), e[1]), e[2]), e[3]);
  }
  for (; j < n; ++j) {
    const __m512 e = exp16(sub(_mm512_loadu_ps(s + j * 16), m));
    _mm512_storeu_ps(s + j * 16, e);
    sum = add(sum, e);
  }
  return sum;
}

VMN_AVX512 void exp_many(const float* in, float* out, size_t n) {
  size_t j = 0;
  for (; j + 16 <= n; j += 16) _mm512_storeu_ps(out + j, exp16(_mm512_loadu_ps(in + j)));
  for (; j < n; ++j) out[j] = fdlibm::expf(in[j]);
}

}  // namespace vmn::embed::kernels::v16
