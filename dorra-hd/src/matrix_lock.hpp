// The constants that pin the built-in projection matrix. Shared by the
// build-time generator (gen/gen_matrix.cpp), which refuses to emit a matrix
// whose digest differs, and by the run-time check in projection.cpp, which
// refuses any matrix source whose digest differs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vmn::hd::lock {

inline constexpr size_t kRows = 384;
inline constexpr size_t kCols = 10000;
inline constexpr size_t kMatrixBytes = kRows * kCols * 4;

// SplitMix64 seed of the generator: the ASCII bytes "HDCPROJ1".
inline constexpr uint64_t kSeed = 0x48444350524F4A31ull;

// SHA-256 of the 15,360,000 matrix bytes (row-major, little-endian float32).
inline constexpr char kMatrixDigest[] =
    "50ec70ff1e4ade251f3a452b8add41a36d497034c856b3ea26a2cfc4399dede9";

}  // namespace vmn::hd::lock
