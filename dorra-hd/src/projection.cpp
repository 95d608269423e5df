// SimHash projection: the matrix cell, the override file and the projection.
//
// The matrix lives in the library's read-only data (see gen/gen_matrix.cpp)
// as 384 x 10000 little-endian float32, row-major. An override file is
// accepted only when it hashes to the same locked digest, i.e. when it is
// byte-identical to the built-in copy. Once verified, the bytes of whichever
// source was read are copied into the kernels' column-block layout; that copy
// is the only one kept resident (the process drops its pages of the built-in
// bytes; the system reads them from the library file again if touched).
#include "vmn/hd/projection.hpp"

#include <openssl/sha.h>
#include <sys/mman.h>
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
#include "vmn/platform/file_path.hpp"
#include "vmn/platform/thread_pool.hpp"

namespace vmn::hd::projection {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the built-in matrix bytes are used as floats in place");
static_assert(kMatrixBytes == lock::kMatrixBytes && kInputDim == lock::kRows &&
              kOutputBits == lock::kCols);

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

// Reads at most `limit` bytes of a regular file. Opened without blocking so
// that a FIFO in the file's place cannot stall the first projection.
std::optional<std::vector<uint8_t>> read_bounded(const std::string& path, size_t limit) {
  auto fd = platform::open_for_read(path);
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  std::vector<uint8_t> buf(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit));
  size_t got = 0;
  while (got < limit) {
    if (got == buf.size()) buf.resize(std::min(limit, buf.size() + 65536));  // file grew
    ssize_t r = ::read(fd->get(), buf.data() + got, buf.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return buf;
}

// Drops the process's pages of a read-only file-backed range (whole pages
// inside it only); reading them again faults them back in from the file.
void release_pages(std::span<const uint8_t> bytes) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(bytes.data()) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size()) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// The working copy in column blocks, in a mapping of its own that is never
// unmapped. Aligned to 2 MiB so that it can sit in eight large pages instead
// of 3,750 small ones, and made read-only once filled.
std::expected<const float*, MatrixFailure> blocked_copy(std::span<const uint8_t> bytes) {
  constexpr size_t kLarge = size_t{2} << 20;
  constexpr size_t kLength = (kMatrixBytes + kLarge - 1) / kLarge * kLarge;
  void* p = ::mmap(nullptr, kLength + kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (p == MAP_FAILED)
    return std::unexpected(MatrixFailure{"projection matrix: no memory for the working copy: " +
                                         std::string(std::strerror(errno))});
  const uintptr_t raw = reinterpret_cast<uintptr_t>(p);
  const uintptr_t base = (raw + kLarge - 1) & ~(kLarge - 1);
  if (base > raw) ::munmap(p, base - raw);
  if (raw + kLarge > base) ::munmap(reinterpret_cast<void*>(base + kLength), raw + kLarge - base);
  float* m = reinterpret_cast<float*>(base);
  ::madvise(m, kLength, MADV_HUGEPAGE);  // a hint; small pages work too
  detail::to_blocked(bytes.data(), m);
  ::mprotect(m, kLength, PROT_READ);
  return m;
}

std::expected<const float*, MatrixFailure> initialise() {
  g_attempts.fetch_add(1, std::memory_order_relaxed);
  std::optional<std::vector<uint8_t>> file = load_override();
  std::span<const uint8_t> bytes = file ? std::span<const uint8_t>(*file) : builtin_matrix_bytes();
  if (auto ok = verify_matrix(bytes); !ok) return std::unexpected(std::move(ok.error()));
  auto m = blocked_copy(bytes);
  if (m && !file) release_pages(bytes);
  return m;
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
  vmn::ThreadPool::global().parallel_for_affine(detail::kBlocks, 1, [&](size_t b0, size_t b1) {
    for (size_t b = b0; b < b1; ++b) {
      alignas(64) float acc[detail::kBlockCols];
      kernel(weights, e, b, b + 1, acc);
      detail::pack_signs(acc, detail::kBlockCols, code.data() + b * detail::kBlockCols / 8);
    }
  });
  return code;
}

}  // namespace vmn::hd::projection
