#include "math/fdlibm.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/kernels.hpp"
#include "kernels/vmath_avx512.hpp"

namespace vmn::embed {
namespace {

// Distance in units in the last place between two finite floats.
int64_t ulps(float a, float b) {
  auto key = [](float f) {
    int32_t i = std::bit_cast<int32_t>(f);
    return i < 0 ? int64_t{INT32_MIN} - i : int64_t{i};
  };
  return std::llabs(key(a) - key(b));
}

template <class F, class Ref>
void check_within_one_ulp(F f, Ref ref, uint32_t bits, const char* what) {
  const float x = std::bit_cast<float>(bits);
  if (std::isnan(x)) return;
  const float want = static_cast<float>(ref(static_cast<double>(x)));
  const float got = f(x);
  ASSERT_LE(ulps(got, want), 1) << what << "(" << x << ") bits 0x" << std::hex << bits << ": " << got
                                << " want " << want;
}

TEST(Fdlibm, ErffWithinOneUlpDenselySampled) {
  // Every 97th bit pattern of both signs, plus a few hundred patterns around
  // each interval edge of the algorithm.
  for (uint64_t b = 0; b < (uint64_t{1} << 32); b += 97)
    check_within_one_ulp(fdlibm::erff, [](double x) { return std::erf(x); }, static_cast<uint32_t>(b), "erff");
  const uint32_t edges[] = {0x04000000, 0x31800000, 0x3f580000, 0x3fa00000, 0x4036DB6E, 0x40c00000};
  for (uint32_t e : edges)
    for (uint32_t sign : {0u, 0x80000000u})
      for (uint32_t d = 0; d < 512; ++d) {
        check_within_one_ulp(fdlibm::erff, [](double x) { return std::erf(x); }, (e + d - 256) | sign, "erff");
      }
}

TEST(Fdlibm, ErffSpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(fdlibm::erff(inf), 1.0f);
  EXPECT_EQ(fdlibm::erff(-inf), -1.0f);
  EXPECT_TRUE(std::isnan(fdlibm::erff(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(std::bit_cast<uint32_t>(fdlibm::erff(0.0f)), 0u);
  EXPECT_EQ(std::bit_cast<uint32_t>(fdlibm::erff(-0.0f)), 0x80000000u);
  EXPECT_EQ(fdlibm::erff(6.0f), 1.0f);
  EXPECT_EQ(fdlibm::erff(-100.0f), -1.0f);
  EXPECT_EQ(fdlibm::erff(std::numeric_limits<float>::denorm_min()), std::numeric_limits<float>::denorm_min());
}

TEST(Fdlibm, ExpfWithinOneUlp) {
  for (uint64_t b = 0; b < (uint64_t{1} << 32); b += 101) {
    const float x = std::bit_cast<float>(static_cast<uint32_t>(b));
    if (std::isnan(x) || std::fabs(x) > 88.0f) continue;
    check_within_one_ulp(fdlibm::expf, [](double v) { return std::exp(v); }, static_cast<uint32_t>(b), "expf");
  }
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(fdlibm::expf(-inf), 0.0f);
  EXPECT_EQ(fdlibm::expf(inf), inf);
  EXPECT_EQ(fdlibm::expf(-3.4e38f), 0.0f);  // a masked score
  EXPECT_EQ(fdlibm::expf(0.0f), 1.0f);
  EXPECT_EQ(fdlibm::expf(100.0f), inf);
  EXPECT_TRUE(std::isnan(fdlibm::expf(std::numeric_limits<float>::quiet_NaN())));
}

TEST(Fdlibm, GeluIsTheExactErfForm) {
  for (float x : {-10.0f, -3.0f, -1.0f, -0.5f, 0.0f, 0.3f, 1.0f, 2.5f, 8.0f}) {
    const double want = x * 0.5 * (1.0 + std::erf(x / std::sqrt(2.0)));
    EXPECT_NEAR(kernels::gelu(x), want, 1e-6 + 1e-6 * std::fabs(want)) << x;
  }
  EXPECT_EQ(kernels::gelu(-20.0f), -0.0f);
}

}  // namespace
}  // namespace vmn::embed

namespace vmn::embed {
namespace {

// The eight- and sixteen-lane forms give the scalar port's bits, on every path.
TEST(Fdlibm, SimdFormsGiveTheScalarBits) {
  struct Form {
    const char* name;
    bool available;
    void (*erf)(const float*, float*, size_t);
    void (*exp)(const float*, float*, size_t);
  };
  const Form forms[] = {{"avx2", kernels::have_avx2_fma(), kernels::erf_many_avx2, kernels::exp_many_avx2},
                        {"avx512", kernels::have_avx512(), kernels::v16::erf_many, kernels::v16::exp_many}};
  std::vector<float> in, a, b;
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 1009) in.push_back(std::bit_cast<float>(uint32_t(bits)));
  for (uint32_t e : {0x04000000u, 0x31800000u, 0x3eb17218u, 0x3F851592u, 0x3f580000u, 0x3fa00000u, 0x4036DB6Eu,
                     0x40c00000u, 0x42b17218u, 0x42b17180u, 0xc2cff1b5u, 0x7f800000u})
    for (uint32_t sign : {0u, 0x80000000u})
      for (uint32_t d = 0; d < 64; ++d) in.push_back(std::bit_cast<float>((e + d - 32) | sign));
  a.resize(in.size());
  b.resize(in.size());
  auto same = [](float x, float y) {
    return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y) || (std::isnan(x) && std::isnan(y));
  };
  for (const Form& form : forms) {
    if (!form.available) continue;
    form.erf(in.data(), a.data(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
      ASSERT_TRUE(same(a[i], fdlibm::erff(in[i])))
          << form.name << " erf " << in[i] << " " << a[i] << " " << fdlibm::erff(in[i]);
    form.exp(in.data(), b.data(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
      ASSERT_TRUE(same(b[i], fdlibm::expf(in[i])))
          << form.name << " exp " << in[i] << " " << b[i] << " " << fdlibm::expf(in[i]);
  }
}

}  // namespace
}  // namespace vmn::embed

namespace vmn::embed {
namespace {

// GELU over a block of rows sets aside the values on erff's costly paths and
// does them together: every value must still get the scalar bits, the
// values between rows (ld > cols) must stay as they were, and the last
// partial vector of a row must not spill into the next.
TEST(Fdlibm, GeluRowsGivesTheScalarBits) {
  // Only the AVX-512 kernels defer values; the others apply GELU one by one.
  if (!kernels::have_avx512()) return;
  std::vector<float> in;
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 4099) in.push_back(std::bit_cast<float>(uint32_t(bits)));
  // Around each of erff's thresholds as GELU's scaled argument meets them.
  for (uint32_t e : {0x04000000u, 0x31800000u, 0x3f580000u, 0x3fa00000u, 0x4036DB6Eu, 0x40c00000u})
    for (float sign : {1.0f, -1.0f}) {
      const uint32_t c = std::bit_cast<uint32_t>(std::bit_cast<float>(e) / 0.70710677f);
      for (uint32_t d = 0; d < 64; ++d) in.push_back(sign * std::bit_cast<float>(c + d - 32));
    }
  for (float v : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN(), 0.0f, -0.0f})
    in.push_back(v);
  const size_t cols = 37, ld = 41, rows = (in.size() + cols - 1) / cols;
  in.resize(rows * cols, 0.5f);
  std::vector<float> y(rows * ld);
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < ld; ++c) y[r * ld + c] = c < cols ? in[r * cols + c] : -7.0f - float(c);
  kernels::v16::gelu_rows(y.data(), rows, ld, cols);
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < ld; ++c) {
      const float want = c < cols ? kernels::gelu(in[r * cols + c]) : -7.0f - float(c);
      const float got = y[r * ld + c];
      ASSERT_TRUE(std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(want) || (std::isnan(got) && std::isnan(want)))
          << "row " << r << " col " << c << ": gelu(" << (c < cols ? in[r * cols + c] : 0.0f) << ") = " << got
          << ", want " << want;
    }
}

}  // namespace
}  // namespace vmn::embed
