// Binary spatter codes: bit vectors packed most significant bit first.
//
// Bind is exclusive or, bundle the bitwise majority (a tie sets the bit),
// permute a rotation of the whole bit string toward higher bit numbers.
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vmn/hd/error.hpp"

namespace vmn::hd::bsc {

using Bytes = std::vector<uint8_t>;

std::expected<Bytes, HdError> bind(std::span<const uint8_t> a, std::span<const uint8_t> b);
// `d` bits per code (a multiple of 8); every code must hold d / 8 bytes.
std::expected<Bytes, HdError> bundle(std::span<const Bytes> hvs, uint64_t d);
// The checks of bundle alone: the output length d / 8, or the error.
std::expected<uint64_t, HdError> bundle_length(std::span<const Bytes> hvs, uint64_t d);
// Writes the bundle of codes that passed bundle_length into `out` (every
// byte of it), so that a caller can provide the result's storage itself.
void bundle_into(std::span<const Bytes> hvs, std::span<uint8_t> out);
Bytes permute(std::span<const uint8_t> hv, int64_t shift);
// Set bits of a XOR b over all bits; 1.0 for unequal lengths, 0.0 for two empties.
double hamming(std::span<const uint8_t> a, std::span<const uint8_t> b);
// 1 - 2 * hamming; 0.0 for an empty a or unequal lengths.
double cosine_packed(std::span<const uint8_t> a, std::span<const uint8_t> b);

// One value 0 or 1 per bit, in bit order, and the inverse.
Bytes unpack_bits(std::span<const uint8_t> bytes);
Bytes pack_bits(std::span<const uint8_t> bits);

// The per-bit rule of bundle on its own (the reference the word path must match).
Bytes bundle_bitwise(std::span<const Bytes> hvs, size_t len);

}  // namespace vmn::hd::bsc
