// Ported from fdlibm (Copyright (C) 1993 by Sun Microsystems, Inc.; the float
// versions by Ian Lance Taylor, Cygnus Support. "Permission to use, copy,
// modify, and distribute this software is freely granted, provided that this
// notice is preserved."). Word access goes through bit_cast; the arithmetic
// is unchanged, operation for operation (no contraction: -ffp-contract=off).
#include "math/fdlibm.hpp"

#include <bit>
#include <cstdint>

namespace vmn::embed::fdlibm {

namespace {

inline int32_t word(float x) { return std::bit_cast<int32_t>(x); }
inline float from_word(int32_t w) { return std::bit_cast<float>(w); }
inline float fabs_(float x) { return from_word(word(x) & 0x7fffffff); }

// e_expf.c
constexpr float kOne = 1.0f;
constexpr float kHalF[2] = {0.5f, -0.5f};
constexpr float kHuge = 1.0e+30f;
constexpr float kOThreshold = 8.8721679688e+01f;  // 0x42b17180
constexpr float kUThreshold = -1.0397208405e+02f; // 0xc2cff1b5
constexpr float kLn2Hi[2] = {6.9313812256e-01f, -6.9313812256e-01f};  // 0x3f317180
constexpr float kLn2Lo[2] = {9.0580006145e-06f, -9.0580006145e-06f};  // 0x3717f7d1
constexpr float kInvLn2 = 1.4426950216e+00f;  // 0x3fb8aa3b
constexpr float kP1 = 1.6666667163e-01f;   // 0x3e2aaaab
constexpr float kP2 = -2.7777778450e-03f;  // 0xbb360b61
constexpr float kP3 = 6.6137559770e-05f;   // 0x388ab355
constexpr float kP4 = -1.6533901999e-06f;  // 0xb5ddea0e
constexpr float kP5 = 4.1381369442e-08f;   // 0x3331bb4c
constexpr float kTwoM100 = 7.8886090522e-31f;  // 2**-100

}  // namespace

float expf(float x) {
  float y, hi = 0.0f, lo = 0.0f, c, t;
  int32_t k = 0;
  uint32_t hx = static_cast<uint32_t>(word(x));
  const int32_t xsb = static_cast<int32_t>((hx >> 31) & 1);
  hx &= 0x7fffffff;

  if (hx >= 0x42b17218) {  // |x| >= 88.721...
    if (hx > 0x7f800000) return x + x;                  // NaN
    if (hx == 0x7f800000) return (xsb == 0) ? x : 0.0f;  // exp(+-inf) = {inf, 0}
    if (x > kOThreshold) return kHuge * kHuge;           // overflow
    if (x < kUThreshold) return kTwoM100 * kTwoM100;     // underflow
  }

  if (hx > 0x3eb17218) {    // |x| > 0.5 ln2
    if (hx < 0x3F851592) {  // and |x| < 1.5 ln2
      hi = x - kLn2Hi[xsb];
      lo = kLn2Lo[xsb];
      k = 1 - xsb - xsb;
    } else {
      k = static_cast<int32_t>(kInvLn2 * x + kHalF[xsb]);
      t = static_cast<float>(k);
      hi = x - t * kLn2Hi[0];  // t * ln2HI is exact here
      lo = t * kLn2Lo[0];
    }
    x = hi - lo;
  } else if (hx < 0x31800000) {  // |x| < 2**-28
    if (kHuge + x > kOne) return kOne + x;
  } else {
    k = 0;
  }

  t = x * x;
  c = x - t * (kP1 + t * (kP2 + t * (kP3 + t * (kP4 + t * kP5))));
  if (k == 0) return kOne - ((x * c) / (c - 2.0f) - x);
  y = kOne - ((lo - (x * c) / (2.0f - c)) - hi);
  if (k >= -125) return from_word(word(y) + static_cast<int32_t>(static_cast<uint32_t>(k) << 23));
  return from_word(word(y) + static_cast<int32_t>(static_cast<uint32_t>(k + 100) << 23)) * kTwoM100;
}

namespace {

// s_erff.c
constexpr float kTiny = 1e-30f;
constexpr float kErx = 8.4506291151e-01f;  // 0x3f58560b
// erf on [0, 0.84375]
constexpr float kEfx = 1.2837916613e-01f;   // 0x3e0375d4
constexpr float kEfx8 = 1.0270333290e+00f;  // 0x3f8375d4
constexpr float kPp0 = 1.2837916613e-01f;   // 0x3e0375d4
constexpr float kPp1 = -3.2504209876e-01f;  // 0xbea66beb
constexpr float kPp2 = -2.8481749818e-02f;  // 0xbce9528f
constexpr float kPp3 = -5.7702702470e-03f;  // 0xbbbd1489
constexpr float kPp4 = -2.3763017452e-05f;  // 0xb7c756b1
constexpr float kQq1 = 3.9791721106e-01f;   // 0x3ecbbbce
constexpr float kQq2 = 6.5022252500e-02f;   // 0x3d852a63
constexpr float kQq3 = 5.0813062117e-03f;   // 0x3ba68116
constexpr float kQq4 = 1.3249473704e-04f;   // 0x390aee49
constexpr float kQq5 = -3.9602282413e-06f;  // 0xb684e21a
// erf on [0.84375, 1.25]
constexpr float kPa0 = -2.3621185683e-03f;  // 0xbb1acdc6
constexpr float kPa1 = 4.1485610604e-01f;   // 0x3ed46805
constexpr float kPa2 = -3.7220788002e-01f;  // 0xbebe9208
constexpr float kPa3 = 3.1834661961e-01f;   // 0x3ea2fe54
constexpr float kPa4 = -1.1089469492e-01f;  // 0xbde31cc2
constexpr float kPa5 = 3.5478305072e-02f;   // 0x3d1151b3
constexpr float kPa6 = -2.1663755178e-03f;  // 0xbb0df9c0
constexpr float kQa1 = 1.0642088205e-01f;   // 0x3dd9f331
constexpr float kQa2 = 5.4039794207e-01f;   // 0x3f0a5785
constexpr float kQa3 = 7.1828655899e-02f;   // 0x3d931ae7
constexpr float kQa4 = 1.2617121637e-01f;   // 0x3e013307
constexpr float kQa5 = 1.3637083583e-02f;   // 0x3c5f6e13
constexpr float kQa6 = 1.1984500103e-02f;   // 0x3c445aa3
// erfc on [1.25, 1/0.35]
constexpr float kRa0 = -9.8649440333e-03f;  // 0xbc21a093
constexpr float kRa1 = -6.9385856390e-01f;  // 0xbf31a0b7
constexpr float kRa2 = -1.0558626175e+01f;  // 0xc128f022
constexpr float kRa3 = -6.2375331879e+01f;  // 0xc2798057
constexpr float kRa4 = -1.6239666748e+02f;  // 0xc322658c
constexpr float kRa5 = -1.8460508728e+02f;  // 0xc3389ae7
constexpr float kRa6 = -8.1287437439e+01f;  // 0xc2a2932b
constexpr float kRa7 = -9.8143291473e+00f;  // 0xc11d077e
constexpr float kSa1 = 1.9651271820e+01f;   // 0x419d35ce
constexpr float kSa2 = 1.3765776062e+02f;   // 0x4309a863
constexpr float kSa3 = 4.3456588745e+02f;   // 0x43d9486f
constexpr float kSa4 = 6.4538726807e+02f;   // 0x442158c9
constexpr float kSa5 = 4.2900814819e+02f;   // 0x43d6810b
constexpr float kSa6 = 1.0863500214e+02f;   // 0x42d9451f
constexpr float kSa7 = 6.5702495575e+00f;   // 0x40d23f7c
constexpr float kSa8 = -6.0424413532e-02f;  // 0xbd777f97
// erfc on [1/0.35, 28]
constexpr float kRb0 = -9.8649431020e-03f;  // 0xbc21a092
constexpr float kRb1 = -7.9928326607e-01f;  // 0xbf4c9dd4
constexpr float kRb2 = -1.7757955551e+01f;  // 0xc18e104b
constexpr float kRb3 = -1.6063638306e+02f;  // 0xc320a2ea
constexpr float kRb4 = -6.3756646729e+02f;  // 0xc41f6441
constexpr float kRb5 = -1.0250950928e+03f;  // 0xc480230b
constexpr float kRb6 = -4.8351919556e+02f;  // 0xc3f1c275
constexpr float kSb1 = 3.0338060379e+01f;   // 0x41f2b459
constexpr float kSb2 = 3.2579251099e+02f;   // 0x43a2e571
constexpr float kSb3 = 1.5367296143e+03f;   // 0x44c01759
constexpr float kSb4 = 3.1998581543e+03f;   // 0x4547fdbb
constexpr float kSb5 = 2.5530502930e+03f;   // 0x451f90ce
constexpr float kSb6 = 4.7452853394e+02f;   // 0x43ed43a7
constexpr float kSb7 = -2.2440952301e+01f;  // 0xc1b38712

}  // namespace

float erff(float x) {
  const int32_t hx = word(x);
  int32_t ix = hx & 0x7fffffff;
  if (ix >= 0x7f800000) {  // erf(nan) = nan, erf(+-inf) = +-1
    const int32_t i = static_cast<int32_t>((static_cast<uint32_t>(hx) >> 31) << 1);
    return static_cast<float>(1 - i) + kOne / x;
  }

  if (ix < 0x3f580000) {    // |x| < 0.84375
    if (ix < 0x31800000) {  // |x| < 2**-28
      if (ix < 0x04000000) return 0.125f * (8.0f * x + kEfx8 * x);  // avoids underflow
      return x + kEfx * x;
    }
    const float z = x * x;
    const float r = kPp0 + z * (kPp1 + z * (kPp2 + z * (kPp3 + z * kPp4)));
    const float s = kOne + z * (kQq1 + z * (kQq2 + z * (kQq3 + z * (kQq4 + z * kQq5))));
    const float y = r / s;
    return x + x * y;
  }
  if (ix < 0x3fa00000) {  // 0.84375 <= |x| < 1.25
    const float s = fabs_(x) - kOne;
    const float P = kPa0 + s * (kPa1 + s * (kPa2 + s * (kPa3 + s * (kPa4 + s * (kPa5 + s * kPa6)))));
    const float Q = kOne + s * (kQa1 + s * (kQa2 + s * (kQa3 + s * (kQa4 + s * (kQa5 + s * kQa6)))));
    if (hx >= 0) return kErx + P / Q;
    return -kErx - P / Q;
  }
  if (ix >= 0x40c00000) {  // inf > |x| >= 6
    if (hx >= 0) return kOne - kTiny;
    return kTiny - kOne;
  }
  x = fabs_(x);
  const float s = kOne / (x * x);
  float R, S;
  if (ix < 0x4036DB6E) {  // |x| < 1/0.35
    R = kRa0 + s * (kRa1 + s * (kRa2 + s * (kRa3 + s * (kRa4 + s * (kRa5 + s * (kRa6 + s * kRa7))))));
    S = kOne + s * (kSa1 + s * (kSa2 + s * (kSa3 + s * (kSa4 + s * (kSa5 + s * (kSa6 + s * (kSa7 + s * kSa8)))))));
  } else {  // |x| >= 1/0.35
    R = kRb0 + s * (kRb1 + s * (kRb2 + s * (kRb3 + s * (kRb4 + s * (kRb5 + s * kRb6)))));
    S = kOne + s * (kSb1 + s * (kSb2 + s * (kSb3 + s * (kSb4 + s * (kSb5 + s * (kSb6 + s * kSb7))))));
  }
  const float z = from_word(word(x) & static_cast<int32_t>(0xfffff000));
  const float r = expf(-z * z - 0.5625f) * expf((z - x) * (z + x) + R / S);
  if (hx >= 0) return kOne - r / x;
  return r / x - kOne;
}

}  // namespace vmn::embed::fdlibm
