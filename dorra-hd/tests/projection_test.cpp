// Projection: SIMD kernels against the scalar one, matrix verification, the
// bounded override reader and the once-only matrix cell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "vmn/hd/projection.hpp"
#include "matrix_lock.hpp"
#include "projection_kernel.hpp"

namespace vmn::hd::projection {
namespace {

namespace fs = std::filesystem;

// Gives kInputDim normal draws with standard deviation `scale`; the scale sets how large the
// products and sums get.
std::vector<float> random_embedding(std::mt19937& rng, float scale) {
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> e(kInputDim);
  for (float& v : e) v = d(rng);
  return e;
}

// The built-in matrix as row-major floats, straight from its bytes.
const std::vector<float>& row_major() {
  // Decoded once on first use and shared by every test in the process.
  static const std::vector<float> w = bytes_to_f32(builtin_matrix_bytes());
  return w;
}

// The projection's arithmetic on the row-major matrix, independent of the
// working layout: rows in order, float32 product, float32 sum.
std::vector<float> reference_sums(const std::vector<float>& e) {
  const std::vector<float>& w = row_major();
  // Each column starts at 0.0f and adds rows 0 to 383 in order, the same order the kernels must
  // keep for the sums to match bit for bit.
  std::vector<float> acc(kOutputBits, 0.0f);
  for (size_t i = 0; i < kInputDim; ++i)
    for (size_t j = 0; j < kOutputBits; ++j) acc[j] = acc[j] + w[i * kOutputBits + j] * e[i];
  return acc;
}

// Compares bit patterns, not values, so a NaN or a sign-of-zero difference would also count as
// wrong; every (i, j) goes through blocked_index.
TEST(ProjectionMatrix, WorkingCopyHoldsEveryWeightInItsBlock) {
  auto m = matrix();
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), kInputDim * kOutputBits);
  const std::vector<float>& w = row_major();
  size_t wrong = 0;
  for (size_t i = 0; i < kInputDim; ++i)
    for (size_t j = 0; j < kOutputBits; ++j)
      wrong += std::bit_cast<uint32_t>((*m)[detail::blocked_index(i, j)]) !=
               std::bit_cast<uint32_t>(w[i * kOutputBits + j]);
  EXPECT_EQ(wrong, 0u);
}

// Each kernel, on block ranges at both ends and inside, must give the
// reference sums bit for bit, for tiny, ordinary and overflowing inputs.
void expect_reference_sums(const char* name, detail::AccumulateFn fn) {
  // Kernels read the same working copy that project uses.
  auto w = matrix();
  ASSERT_TRUE(w.has_value());
  std::mt19937 rng(7);
  // The ranges are the whole matrix, the first block, the last block, an inside run, and an empty
  // range {5, 5}. With the empty range n is 0, so got[0] is the sentinel and must stay 42.
  const std::pair<size_t, size_t> ranges[] = {
      {0, detail::kBlocks}, {0, 1}, {detail::kBlocks - 1, detail::kBlocks}, {37, 40}, {5, 5}};
  // Tiny inputs push products toward underflow, and 1e30 pushes sums toward overflow, so the
  // kernels are held to the reference in both regions.
  for (float scale : {1.0f, 1e-20f, 1e30f}) {
    std::vector<float> e = random_embedding(rng, scale);
    std::vector<float> want = reference_sums(e);
    for (auto [b0, b1] : ranges) {
      // For {37, 40}: j0 = 37 * 80 = 2960 and n = 3 * 80 = 240, so got[j] is compared with column
      // 2960 + j.
      const size_t j0 = b0 * detail::kBlockCols, n = (b1 - b0) * detail::kBlockCols;
      // The one extra slot past n holds 42 so that a write beyond the last block shows up.
      std::vector<float> got(n + 1, 42.0f);
      fn(w->data(), e.data(), b0, b1, got.data());
      for (size_t j = 0; j < n; ++j)
        ASSERT_EQ(std::bit_cast<uint32_t>(want[j0 + j]), std::bit_cast<uint32_t>(got[j]))
            << name << " column " << j0 + j << " scale " << scale;
      EXPECT_EQ(got[n], 42.0f) << name << " wrote past its blocks";
    }
  }
}

TEST(ProjectionKernel, ScalarMatchesTheRowMajorReferenceBitForBit) {
  expect_reference_sums("scalar", detail::accumulate_scalar);
}

// One SIMD kernel under test: a name for messages and the test suffix, a run-time CPU check, and
// the kernel itself.
struct SimdKernel {
  const char* name;
  bool (*supported)();
  detail::AccumulateFn fn;
};

// One test per SIMD width, skipped (and reported as skipped) where the CPU
// does not offer it.
class ProjectionSimd : public ::testing::TestWithParam<SimdKernel> {};

TEST_P(ProjectionSimd, MatchesTheRowMajorReferenceBitForBit) {
  // Checks the CPU first, so a kernel whose instructions the CPU lacks is never called.
  if (!GetParam().supported()) GTEST_SKIP() << GetParam().name << " is not supported by this CPU: not tested";
  expect_reference_sums(GetParam().name, GetParam().fn);
}

INSTANTIATE_TEST_SUITE_P(Widths, ProjectionSimd,
                         ::testing::Values(SimdKernel{"avx2", [] { return __builtin_cpu_supports("avx2") != 0; },
                                                      detail::accumulate_avx2},
                                           SimdKernel{"avx512", [] { return __builtin_cpu_supports("avx512f") != 0; },
                                                      detail::accumulate_avx512}),
                         [](const ::testing::TestParamInfo<SimdKernel>& info) { return std::string(info.param.name); });

// The first byte, from 1, -1, 0, -0, NaN, -2, 3, -4, gives bits 1 0 1 1 0 0 1 0: -0.0 >= 0 holds,
// so its bit is set, while NaN stays clear. Only the last value, 5, is non-negative in the second
// byte.
TEST(ProjectionKernel, PackSignsMostSignificantFirstAndNanClear) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float acc[16] = {1, -1, 0.0f, -0.0f, nan, -2, 3, -4, -1, -1, -1, -1, -1, -1, -1, 5};
  uint8_t out[2];
  detail::pack_signs(acc, 16, out);
  EXPECT_EQ(out[0], 0b10110010);
  EXPECT_EQ(out[1], 0b00000001);
}

// Length is checked before the hash. Flipping one bit at byte 12345 keeps the length, so the hash
// message is the one expected there.
TEST(ProjectionMatrix, BuiltInCopyVerifiesAndAnyChangeIsRefused) {
  auto bytes = builtin_matrix_bytes();
  ASSERT_EQ(bytes.size(), lock::kMatrixBytes);
  EXPECT_TRUE(verify_matrix(bytes).has_value());

  // The length message must quote both the required byte count and the 100 bytes found.
  auto short_one = verify_matrix(bytes.first(100));
  ASSERT_FALSE(short_one.has_value());
  EXPECT_NE(short_one.error().text.find("projection matrix length is not 15360000 bytes"),
            std::string::npos);
  EXPECT_NE(short_one.error().text.find("100"), std::string::npos);

  std::vector<uint8_t> changed(bytes.begin(), bytes.end());
  changed[12345] ^= 1;
  auto drifted = verify_matrix(changed);
  ASSERT_FALSE(drifted.has_value());
  EXPECT_NE(drifted.error().text.find("projection matrix hash drifted from the locked value"),
            std::string::npos);
}

// Bytes 00 00 80 3F read little-endian are 1.0f, and 00 00 00 C0 are -2.0f.
TEST(ProjectionMatrix, BytesToF32IsLittleEndian) {
  const uint8_t b[] = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0};
  auto f = bytes_to_f32(b);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], 1.0f);
  EXPECT_EQ(f[1], -2.0f);
}

// The override reader on its own: it must never block or read without bound.
class OverrideFile : public ::testing::Test {
 protected:
  // The process id in the directory name keeps concurrent test processes apart; the variable
  // points load_override at this directory.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hd-override-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("VORN_MCP_HDC_FIXTURES", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VORN_MCP_HDC_FIXTURES");
    fs::remove_all(dir_);
  }
  fs::path file() const { return dir_ / "projection.bin"; }
  fs::path dir_;
};

// A directory, a FIFO and an unset variable each count as no file. The FIFO case must return at
// once rather than wait for a writer.
TEST_F(OverrideFile, AbsentUnsetOrNotRegularMeansNoFile) {
  EXPECT_FALSE(load_override().has_value());
  fs::create_directory(file());
  EXPECT_FALSE(load_override().has_value());
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_FALSE(load_override().has_value());  // returns at once, no writer needed
  fs::remove(file());
  ::unsetenv("VORN_MCP_HDC_FIXTURES");
  EXPECT_FALSE(load_override().has_value());
}

TEST_F(OverrideFile, ReadsWholeSmallFileAndStopsOneByteAfterTheMatrixSize) {
  // A 100-byte file is read whole even though it is far too short to verify.
  std::ofstream(file(), std::ios::binary) << std::string(100, 'x');
  auto small = load_override();
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->size(), 100u);

  // A sparse file far larger than any matrix: only limit + 1 bytes are read.
  fs::resize_file(file(), uint64_t{1} << 36);
  // Resizing to 2^36 bytes makes a sparse file. Only kMatrixBytes + 1 bytes are read, one past the
  // matrix size, so verify_matrix refuses it on length.
  auto huge = load_override();
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->size(), kMatrixBytes + 1);
  EXPECT_FALSE(verify_matrix(*huge).has_value());
}

// With a trailing slash the same projection.bin must still be found.
TEST_F(OverrideFile, TrailingSeparatorIsNotDoubled) {
  ::setenv("VORN_MCP_HDC_FIXTURES", (dir_.string() + "/").c_str(), 1);
  std::ofstream(file(), std::ios::binary) << "abc";
  auto r = load_override();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 3u);
}

// Run by ctest in a process of its own, so the cell starts empty here.
TEST(ProjectionMatrix, ConcurrentFirstCallsInitialiseOnce) {
  // Eight threads race on the first call. At most one load attempt may be counted, and every
  // thread must see the same data pointer.
  const uint64_t before = init_attempts();
  std::vector<std::thread> threads;
  std::vector<const float*> seen(8, nullptr);
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      auto m = matrix();
      if (m) seen[t] = m->data();
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(init_attempts() - before, 1u);
  for (const float* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

// 383 NaN values must be refused for length, not for the NaNs, so length is checked first. The
// unchanged attempt count shows that refused inputs never trigger the matrix load.
TEST(Project, ChecksLengthThenFinitenessBeforeTheMatrix) {
  const uint64_t attempts = init_attempts();
  std::vector<float> e(383, std::nanf(""));
  auto r = project(e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::get<HdError>(r.error()), HdError::length_mismatch(384, 383));

  for (float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::nanf("")}) {
    std::vector<float> f(384, 0.5f);
    f[200] = bad;
    auto s = project(f);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(std::get<HdError>(s.error()), HdError::non_finite());
  }
  EXPECT_EQ(init_attempts(), attempts);  // refused calls never load the matrix
  // float max is finite and so accepted, even if the sums overflow.
  std::vector<float> big(384, std::numeric_limits<float>::max());
  EXPECT_TRUE(project(big).has_value());
}

TEST(Project, MatchesScalarReferenceAndZeroGivesAllOnes) {
  // A zero embedding makes every sum +0.0 or -0.0, both >= 0, so every bit is set.
  auto zero = project(std::vector<float>(384, 0.0f));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, std::vector<uint8_t>(kCodeBytes, 0xFF));

  std::mt19937 rng(11);
  for (int k = 0; k < 5; ++k) {
    // Each projected code must equal pack_signs over the row-major reference sums for the same
    // embedding.
    std::vector<float> e = random_embedding(rng, 0.05f);
    std::vector<float> acc = reference_sums(e);
    std::vector<uint8_t> want(kCodeBytes);
    detail::pack_signs(acc.data(), kOutputBits, want.data());
    auto got = project(e);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
}

}  // namespace
}  // namespace vmn::hd::projection
