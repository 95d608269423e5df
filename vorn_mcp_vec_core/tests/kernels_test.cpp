// Every SIMD kernel must give the scalar kernel's bits on awkward shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernels.hpp"
#include "test_util.hpp"

namespace vmn::vec {
namespace {

using kernels::DotsFn;
using testing::bits;

// The bits of a result, except that every NaN is one value: when both
// operands of an add are NaN, which one's sign and payload survive depends
// on the operand order the compiler picks, which C++ leaves open. (Rows and
// queries are normalised first, so the only NaN a search meets is the one
// that inf / inf makes, and the choice never shows there.)
uint32_t result_bits(float f) { return std::isnan(f) ? 0x7fc00000u : bits(f); }

struct Kernel {
  const char* name;
  DotsFn fn;  // null: this width has no kernel of its own for it
  kernels::SumSqFn sumsq;
  kernels::DivideFn divide;
  bool available;
};

std::vector<Kernel> simd_kernels() {
  return {{"avx2", kernels::dots_avx2, kernels::sumsq_avx2, kernels::divide_avx2, kernels::have_avx2()},
          {"avx512", nullptr, nullptr, kernels::divide_avx512, kernels::have_avx512()}};
}

// Every element of `x` divided by each divisor, against the scalar loop.
void expect_division_as_scalar(const Kernel& k, const std::vector<float>& x) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> want(x.size() + 1, -7.0f), got(x.size() + 1, -7.0f);
  for (float divisor : {3.0f, 0.7071f, 1e-41f, 3e38f, inf}) {
    kernels::divide_scalar(x.data(), x.size(), divisor, want.data());
    std::fill(got.begin(), got.end(), -7.0f);
    k.divide(x.data(), x.size(), divisor, got.data());
    for (size_t i = 0; i < x.size(); ++i)
      ASSERT_EQ(bits(want[i]), bits(got[i])) << k.name << " divide n=" << x.size() << " by " << divisor;
    EXPECT_EQ(got[x.size()], -7.0f) << k.name << " wrote past the end";
  }
}

void expect_same_as_scalar(const Kernel& k, const std::vector<float>& rows, size_t count, size_t dim,
                           const std::vector<float>& q) {
  std::vector<float> want(count + 1, -7.0f), got(count + 1, -7.0f);
  if (k.fn) {
    kernels::dots_scalar(rows.data(), count, dim, q.data(), want.data());
    k.fn(rows.data(), count, dim, q.data(), got.data());
    for (size_t i = 0; i < count; ++i)
      ASSERT_EQ(result_bits(want[i]), result_bits(got[i])) << k.name << " count=" << count << " dim=" << dim << " row " << i;
    EXPECT_EQ(got[count], -7.0f) << k.name << " wrote past the end";
  }
  if (k.sumsq) {
    std::fill(got.begin(), got.end(), -7.0f);
    kernels::sumsq_scalar(rows.data(), count, dim, want.data());
    k.sumsq(rows.data(), count, dim, got.data());
    for (size_t i = 0; i < count; ++i)
      ASSERT_EQ(result_bits(want[i]), result_bits(got[i])) << k.name << " sumsq count=" << count << " dim=" << dim;
    EXPECT_EQ(got[count], -7.0f) << k.name << " wrote past the end";
  }
}

// One test per SIMD width, skipped (and reported as skipped) where the CPU
// or the OS does not offer it.
class SimdKernel : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    if (!GetParam().available) GTEST_SKIP() << GetParam().name << " is not supported by this CPU and OS: not tested";
  }
};

TEST_P(SimdKernel, MatchesScalarOnAwkwardShapes) {
  const Kernel& k = GetParam();
  for (size_t dim : {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 100, 384, 385}) {
    for (size_t count : {0, 1, 5, 8, 9, 15, 16, 17, 31, 32, 33, 47, 64, 70}) {
      // Exact-size buffers, so a read past the last row shows under ASan.
      std::vector<float> rows = testing::random_rows(count, dim, 7 + uint32_t(dim * 131 + count));
      std::vector<float> q = testing::random_rows(1, dim, 99 + uint32_t(dim));
      expect_same_as_scalar(k, rows, count, dim, q);
    }
    expect_division_as_scalar(k, testing::random_rows(1, dim, 5 + uint32_t(dim)));
  }
}

TEST_P(SimdKernel, MatchesScalarOnSpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {0.0f, -0.0f, inf, -inf, std::nanf(""), 1e-45f, -1e-40f, 3.4e38f, 1.0f, -1.0f};
  const size_t dim = 13, count = 40;
  std::vector<float> rows(count * dim), q(dim);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = specials[(i * 7 + i / 5) % 10];
  for (size_t j = 0; j < dim; ++j) q[j] = specials[(j * 3) % 10];
  expect_same_as_scalar(GetParam(), rows, count, dim, q);
  expect_division_as_scalar(GetParam(), rows);
}

INSTANTIATE_TEST_SUITE_P(Widths, SimdKernel, ::testing::ValuesIn(simd_kernels()),
                         [](const ::testing::TestParamInfo<Kernel>& info) { return std::string(info.param.name); });

TEST(Kernels, BatchNormalisationEqualsOneRowAtATime) {
  const size_t dim = 21, count = 300;
  std::vector<float> rows = testing::random_rows(count, dim, 8);
  rows[5 * dim + 3] = std::nanf("");
  std::fill_n(rows.begin() + 7 * dim, dim, 0.0f);
  std::fill_n(rows.begin() + 9 * dim, dim, 1e20f);
  std::vector<float> want(rows.size()), got = rows;
  for (size_t i = 0; i < count; ++i)
    normalise(std::span<const float>(rows.data() + i * dim, dim), want.data() + i * dim);
  normalise_rows(got.data(), count, dim, got.data());  // in place
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(bits(want[i]), bits(got[i])) << i;
}

TEST(Kernels, ScalarSumsInIndexOrderWithoutFusedMultiplyAdd) {
  // (1e8 + 1) - 1e8 in order: the 1 is lost when added to 1e8 in float32.
  std::vector<float> row = {1e8f, 1.0f, -1e8f};
  std::vector<float> q = {1.0f, 1.0f, 1.0f};
  float out = -1;
  kernels::dots_scalar(row.data(), 1, 3, q.data(), &out);
  EXPECT_EQ(out, 0.0f);
  // With FMA, 0.1f * 0.1f - 0.01f would keep the product's rounding error.
  std::vector<float> r2 = {0.1f, 0.01f}, q2 = {0.1f, -1.0f};
  kernels::dots_scalar(r2.data(), 1, 2, q2.data(), &out);
  EXPECT_EQ(bits(out), bits(0.1f * 0.1f - 0.01f));
}

}  // namespace
}  // namespace vmn::vec
