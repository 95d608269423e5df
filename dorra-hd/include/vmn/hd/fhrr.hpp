// FHRR phase codes: one quantised phase per byte (q stands for q * 2pi / 256).
//
// Bind and unbind add and subtract phases, bundle takes the circular mean
// (truncated, not rounded), permute rotates positions, similarity is the
// mean cosine of phase differences. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vmn/hd/error.hpp"

namespace vmn::hd::fhrr {

inline constexpr size_t kBundleDim = 10000;

using Bytes = std::vector<uint8_t>;

std::expected<Bytes, HdError> bind(std::span<const uint8_t> a, std::span<const uint8_t> b);
std::expected<Bytes, HdError> unbind(std::span<const uint8_t> bound, std::span<const uint8_t> key);
// Every vector must hold exactly 10000 phases; an empty list gives 10000 zeros.
std::expected<Bytes, HdError> bundle(std::span<const Bytes> hvs);
Bytes permute(std::span<const uint8_t> hv, int64_t shift);
// 0.0 for an empty a or unequal lengths.
double similarity(std::span<const uint8_t> a, std::span<const uint8_t> b);

// The angle of phase byte q, in double precision.
double angle(uint8_t q);
// Truncation toward zero into int32, saturating, NaN to 0.
int32_t saturating_trunc_i32(double v);

}  // namespace vmn::hd::fhrr
