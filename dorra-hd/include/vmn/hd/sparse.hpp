// Sparse index-set codes: small sets of active indices out of 2048.
//
// Bind and unbind fill their result up to 20 members with indices drawn from
// a SplitMix64 stream seeded by the SHA-256 of the operands' text, so equal
// operands give equal codes in every process. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vmn::hd::sparse {

inline constexpr uint32_t kSpace = 2048;
inline constexpr size_t kTarget = 20;
inline constexpr std::string_view kPadLabel = "sparse-pad";

using Indices = std::vector<uint16_t>;

// Union of a and b: its 20 smallest members, or filled up to 20.
Indices bind(std::span<const uint16_t> a, std::span<const uint16_t> b);
// Members of bound not in key: the 20 smallest, or filled up to 20.
Indices unbind(std::span<const uint16_t> bound, std::span<const uint16_t> key);
// `current` filled to 20 distinct members, seeded from first and second.
Indices pad_to_target(std::span<const uint16_t> current, std::span<const uint16_t> first,
                      std::span<const uint16_t> second);
// First 8 bytes, big-endian, of SHA-256(label ":" text).
uint64_t pad_seed(std::string_view label, std::string_view text);
// The (at most) 20 most frequent indices, ascending; ties go to the smaller.
Indices bundle(std::span<const Indices> hvs);
// Every entry shifted by `shift` modulo 2048, sorted, repeats kept.
Indices permute(std::span<const uint16_t> hv, int64_t shift);
// Jaccard index of the distinct members; 0.0 when both are empty.
double similarity(std::span<const uint16_t> a, std::span<const uint16_t> b);

}  // namespace vmn::hd::sparse
