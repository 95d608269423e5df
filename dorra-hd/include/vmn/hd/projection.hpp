// SimHash projection of a 384-value embedding to a 10,000-bit code.
//
// Each output bit j is set when the float32 dot product of the embedding with
// column j of the fixed projection matrix is >= 0. The matrix is built into
// the library, verified by its SHA-256 on first use, and may be supplied
// again as $VORN_MCP_HDC_FIXTURES/projection.bin (accepted only when it is
// byte-identical to the built-in copy).
//
// Thread-safe: any number of threads may project at once; concurrent first
// callers wait for one initialisation and share its result.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vmn/hd/error.hpp"

namespace vmn::hd::projection {

inline constexpr size_t kInputDim = 384;
inline constexpr size_t kOutputBits = 10000;
inline constexpr size_t kCodeBytes = kOutputBits / 8;
inline constexpr size_t kMatrixBytes = kInputDim * kOutputBits * 4;

// A matrix that could not be verified: a broken installation, not bad input.
// The Python layer reports it as an internal failure.
struct MatrixFailure {
  std::string text;
};

using ProjectError = std::variant<HdError, MatrixFailure>;

// The 1250-byte code of `emb` (bit j in byte j / 8 under 0x80 >> (j % 8)).
// Length and finiteness are checked before the matrix is touched.
std::expected<std::vector<uint8_t>, ProjectError> project(std::span<const float> emb);

// The shared matrix: its 384 x 10,000 float32 weights in the projection
// kernels' column-block layout (weight (i, j) at detail::blocked_index(i, j)).
// Loaded and verified on the first call; a failure leaves it unloaded so that
// the next call tries again. Lives until the process ends.
std::expected<std::span<const float>, MatrixFailure> matrix();

// The bytes of $VORN_MCP_HDC_FIXTURES/projection.bin, or nothing when the
// variable is unset or the file is absent, not a regular file or unreadable.
// At most kMatrixBytes + 1 bytes are read: one more than a valid file holds
// is enough to refuse it.
std::optional<std::vector<uint8_t>> load_override();

// Checks length and digest of candidate matrix bytes.
std::expected<void, MatrixFailure> verify_matrix(std::span<const uint8_t> bytes);

// Consecutive 4-byte groups read as little-endian float32.
std::vector<float> bytes_to_f32(std::span<const uint8_t> bytes);

// The built-in matrix bytes (kMatrixBytes, in read-only data).
std::span<const uint8_t> builtin_matrix_bytes();

// How many times an initialisation of the matrix has started in this
// process (for tests of the once-only rule).
uint64_t init_attempts();

}  // namespace vmn::hd::projection
