// Binary, phase and sparse codes: the paths that must agree with their
// reference rule, and the conversions that must not be undefined.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "vmn/hd/bsc.hpp"
#include "vmn/hd/fhrr.hpp"
#include "vmn/hd/sparse.hpp"

namespace vmn::hd {
namespace {

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n, int density) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    uint8_t x = 0;
    for (int k = 0; k < 8; ++k) x = static_cast<uint8_t>(x << 1 | (static_cast<int>(rng() % 8) < density));
    b = x;
  }
  return v;
}

// The word path (8-byte groups, bit-sliced counters) and the byte tail must
// follow the same majority rule for every width and count, odd and even.
TEST(BscBundle, WordPathAndTailAgreeWithBitwiseRule) {
  std::mt19937 rng(3);
  for (size_t len : {0u, 1u, 7u, 8u, 9u, 16u, 23u, 64u, 130u}) {
    for (size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 15u, 16u, 17u, 64u, 65u}) {
      std::vector<bsc::Bytes> hvs;
      for (size_t i = 0; i < n; ++i) hvs.push_back(random_bytes(rng, len, 1 + static_cast<int>(i % 7)));
      auto got = bsc::bundle(hvs, len * 8);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, bsc::bundle_bitwise(hvs, len)) << "len " << len << " n " << n;
    }
  }
}

TEST(BscBundle, TiesSetTheBitOnBothPaths) {
  // Exactly half of four codes set every bit: the output is all ones on the
  // 8-byte word and on the 1-byte tail alike.
  std::vector<bsc::Bytes> hvs = {bsc::Bytes(9, 0xFF), bsc::Bytes(9, 0xFF), bsc::Bytes(9, 0),
                                 bsc::Bytes(9, 0)};
  EXPECT_EQ(*bsc::bundle(hvs, 72), bsc::Bytes(9, 0xFF));
  hvs.push_back(bsc::Bytes(9, 0));
  EXPECT_EQ(*bsc::bundle(hvs, 72), bsc::Bytes(9, 0));
}

TEST(BscBundle, LengthErrors) {
  EXPECT_EQ(bsc::bundle({}, 10).error(), HdError::length_mismatch(16, 10));
  std::vector<bsc::Bytes> two = {bsc::Bytes(2)};
  EXPECT_EQ(bsc::bundle(two, 8).error(), HdError::length_mismatch(1, 2));
  EXPECT_EQ(bsc::bundle({}, 0)->size(), 0u);
  EXPECT_EQ(bsc::bundle({}, 16).value(), bsc::Bytes(2, 0));
}

bsc::Bytes reference_permute(const bsc::Bytes& hv, int64_t shift) {
  auto bits = bsc::unpack_bits(hv);
  const auto n = static_cast<int64_t>(bits.size());
  if (n == 0) return {};
  __int128 s = (static_cast<__int128>(shift) % n + n) % n;
  bsc::Bytes out(bits.size());
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>((i + s) % n)] = bits[static_cast<size_t>(i)];
  return bsc::pack_bits(out);
}

TEST(BscPermute, ByteShiftFormMatchesBitRotation) {
  std::mt19937 rng(5);
  const int64_t shifts[] = {0, 1, -1, 7, 8, 9, 63, -65, 1000003, std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min()};
  for (size_t len : {1u, 2u, 3u, 8u, 13u}) {
    auto hv = random_bytes(rng, len, 4);
    for (int64_t s : shifts) EXPECT_EQ(bsc::permute(hv, s), reference_permute(hv, s)) << len << " " << s;
  }
  EXPECT_EQ(bsc::pack_bits(bsc::Bytes{1, 0, 1}), bsc::Bytes{0xA0});
}

TEST(Fhrr, SaturatingTruncationIsDefinedEverywhere) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(fhrr::saturating_trunc_i32(std::nan("")), 0);
  EXPECT_EQ(fhrr::saturating_trunc_i32(inf), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(fhrr::saturating_trunc_i32(-inf), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(fhrr::saturating_trunc_i32(2147483648.0), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(fhrr::saturating_trunc_i32(2147483647.9), 2147483647);
  EXPECT_EQ(fhrr::saturating_trunc_i32(-2147483648.9), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(fhrr::saturating_trunc_i32(-2147483649.0), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(fhrr::saturating_trunc_i32(255.999), 255);
  EXPECT_EQ(fhrr::saturating_trunc_i32(-0.5), 0);
}

TEST(Fhrr, BundleMatchesDirectPerElementArithmetic) {
  // The table of cos/sin per phase must give the same sums as calling the
  // math library per element.
  std::mt19937 rng(9);
  std::vector<fhrr::Bytes> hvs;
  for (int i = 0; i < 5; ++i) hvs.push_back(random_bytes(rng, fhrr::kBundleDim, 4));
  auto got = fhrr::bundle(hvs);
  ASSERT_TRUE(got.has_value());
  for (size_t p = 0; p < fhrr::kBundleDim; p += 37) {
    double x = 0.0, y = 0.0;
    for (auto& hv : hvs) {
      x = x + std::cos(fhrr::angle(hv[p]));
      y = y + std::sin(fhrr::angle(hv[p]));
    }
    double phi = std::fmod(std::atan2(y, x), 6.283185307179586);
    if (phi < 0.0) phi += 6.283185307179586;
    auto want = static_cast<uint8_t>(fhrr::saturating_trunc_i32(phi / 6.283185307179586 * 256.0));
    ASSERT_EQ((*got)[p], want) << p;
  }
}

TEST(Sparse, PadSeedAndEmptyBind) {
  const std::vector<uint16_t> want = {149, 348, 424, 450, 497, 518, 539, 553, 560, 623,
                                      653, 665, 957, 1349, 1364, 1493, 1559, 1669, 1984, 2006};
  EXPECT_EQ(sparse::bind({}, {}), want);
  // pad_to_target hashes the same text bind would for these operands.
  const std::vector<uint16_t> a = {5, 3, 3}, b = {7};
  EXPECT_EQ(sparse::pad_to_target(std::vector<uint16_t>{3, 5, 7}, a, b), sparse::bind(a, b));
  EXPECT_EQ(sparse::pad_seed("sparse-pad", "[]|[]"), sparse::pad_seed("sparse-pad", "[]|[]"));
  EXPECT_NE(sparse::pad_seed("sparse-pad", "[3, 3, 5]|[7]"), sparse::pad_seed("sparse-pad", "[3, 5]|[7]"));
}

}  // namespace
}  // namespace vmn::hd
