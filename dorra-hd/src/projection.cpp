// SimHash projection: the matrix cell, the override file and the projection.
//
// The matrix lives in the library's read-only data (see gen/gen_matrix.cpp)
// as 384 x 10000 little-endian float32, row-major. An override file is
// accepted only when it hashes to the same locked digest, i.e. when it is
// byte-identical to the built-in copy, so once verification passes the
// built-in floats are published in place whichever source was read.
#include "dorra_hd/projection.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "matrix_lock.hpp"
#include "projection_kernel.hpp"
#include "vmn_platform/thread_pool.hpp"

namespace hd::projection {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the built-in matrix bytes are used as floats in place");
static_assert(kMatrixBytes == lock::kMatrixBytes && kInputDim == lock::kRows &&
              kOutputBits == lock::kCols);

// Columns per parallel chunk: a multiple of 64 so chunks own whole output
// bytes and whole vectors; 4 KiB of accumulators stay in L1.
constexpr size_t kChunkCols = 1024;

std::mutex g_init_mu;                        // serialises initialisation attempts
std::atomic<const float*> g_matrix{nullptr};  // set once, never cleared
std::atomic<uint64_t> g_attempts{0};

std::string hex(const unsigned char* d, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

bool is_finite_bits(float v) {
  return (std::bit_cast<uint32_t>(v) & 0x7FFFFFFFu) <= 0x7F7FFFFFu;
}

// Reads at most `limit` bytes of a regular file. Opened non-blocking so that
// a FIFO in the file's place cannot stall the first projection.
std::optional<std::vector<uint8_t>> read_bounded(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<uint8_t> buf(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit));
  size_t got = 0;
  while (got < limit) {
    if (got == buf.size()) buf.resize(std::min(limit, buf.size() + 65536));  // file grew
    ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  buf.resize(got);
  return buf;
}

std::expected<const float*, MatrixFailure> initialise() {
  g_attempts.fetch_add(1, std::memory_order_relaxed);
  std::optional<std::vector<uint8_t>> file = load_override();
  std::span<const uint8_t> bytes = file ? std::span<const uint8_t>(*file) : builtin_matrix_bytes();
  if (auto ok = verify_matrix(bytes); !ok) return std::unexpected(std::move(ok.error()));
  return detail::builtin_matrix_floats();
}

}  // namespace

std::span<const uint8_t> builtin_matrix_bytes() {
  return {reinterpret_cast<const uint8_t*>(detail::builtin_matrix_floats()), kMatrixBytes};
}

uint64_t init_attempts() { return g_attempts.load(std::memory_order_relaxed); }

std::optional<std::vector<uint8_t>> load_override() {
  const char* dir = std::getenv("VORN_MCP_HDC_FIXTURES");
  if (!dir) return std::nullopt;
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "projection.bin";
  return read_bounded(path, kMatrixBytes + 1);
}

std::expected<void, MatrixFailure> verify_matrix(std::span<const uint8_t> bytes) {
  if (bytes.size() != kMatrixBytes)
    return std::unexpected(MatrixFailure{"projection matrix length is not " +
                                         std::to_string(kMatrixBytes) + " bytes: got " +
                                         std::to_string(bytes.size())});
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), d);
  std::string got = hex(d, sizeof d);
  if (got != lock::kMatrixDigest)
    return std::unexpected(MatrixFailure{
        "projection matrix hash drifted from the locked value: got " + got + ", locked " +
        lock::kMatrixDigest});
  return {};
}

std::vector<float> bytes_to_f32(std::span<const uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (size_t k = 0; k < out.size(); ++k) {
    const uint8_t* p = bytes.data() + 4 * k;
    uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    out[k] = std::bit_cast<float>(u);
  }
  return out;
}

std::expected<std::span<const float>, MatrixFailure> matrix() {
  constexpr size_t n = kInputDim * kOutputBits;
  if (const float* m = g_matrix.load(std::memory_order_acquire)) return std::span(m, n);
  std::lock_guard<std::mutex> lock(g_init_mu);
  if (const float* m = g_matrix.load(std::memory_order_acquire)) return std::span(m, n);
  auto m = initialise();
  if (!m) return std::unexpected(std::move(m.error()));
  g_matrix.store(*m, std::memory_order_release);
  return std::span(*m, n);
}

std::expected<std::vector<uint8_t>, ProjectError> project(std::span<const float> emb) {
  if (emb.size() != kInputDim)
    return std::unexpected(HdError::length_mismatch(kInputDim, emb.size()));
  for (float v : emb)
    if (!is_finite_bits(v)) return std::unexpected(HdError::non_finite());
  auto w = matrix();
  if (!w) return std::unexpected(std::move(w.error()));
  const float* weights = w->data();
  const float* e = emb.data();
  const detail::AccumulateFn kernel = detail::accumulate_kernel();
  std::vector<uint8_t> code(kCodeBytes, 0);
  vmn::ThreadPool::global().parallel_for(kOutputBits, kChunkCols, [&](size_t j0, size_t j1) {
    alignas(64) float acc[kChunkCols];
    kernel(weights, e, j0, j1, acc);
    detail::pack_signs(acc, j1 - j0, code.data() + j0 / 8);
  });
  return code;
}

}  // namespace hd::projection
