// Sparse index-set codes. The filling stream is part of the code format:
// changing the seed text, the label or the SplitMix64 constants changes the
// codes that every stored bind and unbind result was made with.
#include "vmn/hd/sparse.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <utility>

namespace vmn::hd::sparse {
namespace {

// Copies, sorts and drops repeats, e.g. {5, 3, 3} becomes {3, 5}.
Indices distinct_sorted(std::span<const uint16_t> v) {
  Indices out(v.begin(), v.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Expects a sorted set, so cutting it to its first kTarget entries keeps the smallest indices; a
// smaller set is returned unchanged.
Indices smallest_target(Indices sorted_set) {
  if (sorted_set.size() > kTarget) sorted_set.resize(kTarget);
  return sorted_set;
}

// "[3, 3, 5]": the operand sorted, repeats kept.
void append_list(std::string& out, std::span<const uint16_t> v) {
  // The list is sorted here, so the order of the operand does not change the seed, but repeats do:
  // [3, 3, 5] and [3, 5] give different texts.
  Indices sorted(v.begin(), v.end());
  std::sort(sorted.begin(), sorted.end());
  out += '[';
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(sorted[i]);
  }
  out += ']';
}

// The state advances by a fixed step through the reference, and a mixed copy of it is returned, so
// repeated calls on one state give the filling stream.
uint64_t splitmix_next(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

// The seed is the first 8 bytes of SHA-256 over "label:text", read big-endian, so d[0] becomes the
// most significant byte.
uint64_t pad_seed(std::string_view label, std::string_view text) {
  std::string msg;
  msg.reserve(label.size() + 1 + text.size());
  msg.append(label).append(":").append(text);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), d);
  uint64_t seed = 0;
  for (int i = 0; i < 8; ++i) seed = (seed << 8) | d[i];
  return seed;
}

// `current` decides what is kept; `first` and `second` only seed the stream. Indices are drawn
// until the set holds kTarget distinct values, so a draw that repeats an index is simply skipped.
Indices pad_to_target(std::span<const uint16_t> current, std::span<const uint16_t> first,
                      std::span<const uint16_t> second) {
  Indices set = distinct_sorted(current);
  if (set.size() >= kTarget) return smallest_target(std::move(set));
  std::string text;
  append_list(text, first);
  text += '|';
  append_list(text, second);
  uint64_t state = pad_seed(kPadLabel, text);
  while (set.size() < kTarget) {
    // The mask keeps the low bits of each draw as an index below kSpace.
    auto candidate = static_cast<uint16_t>(splitmix_next(state) & (kSpace - 1));
    // Inserting at lower_bound keeps the set sorted, which the membership test and the returned
    // order rely on.
    auto at = std::lower_bound(set.begin(), set.end(), candidate);
    if (at == set.end() || *at != candidate) set.insert(at, candidate);
  }
  return set;
}

// For a = {5, 3, 3} and b = {7}, the union is {3, 5, 7}. If it is short of kTarget, it is padded
// from the seed text "[3, 3, 5]|[7]", built from the operands as given.
Indices bind(std::span<const uint16_t> a, std::span<const uint16_t> b) {
  Indices all(a.begin(), a.end());
  all.insert(all.end(), b.begin(), b.end());
  Indices set = distinct_sorted(all);
  if (set.size() >= kTarget) return smallest_target(std::move(set));
  return pad_to_target(set, a, b);
}

// Every index found in the key is removed from the bound set. What remains is cut to the kTarget
// smallest or padded, with the seed taken from `bound` and `key`.
Indices unbind(std::span<const uint16_t> bound, std::span<const uint16_t> key) {
  Indices set = distinct_sorted(bound);
  Indices keys = distinct_sorted(key);
  std::erase_if(set, [&](uint16_t x) { return std::binary_search(keys.begin(), keys.end(), x); });
  if (set.size() >= kTarget) return smallest_target(std::move(set));
  return pad_to_target(set, bound, key);
}

// Repeats within one code count once each, like repeats across codes. For {1, 2}, {2, 3}, {2},
// index 2 (three) ranks first, then 1 and 3 (one each), with 1 ahead of 3.
Indices bundle(std::span<const Indices> hvs) {
  Indices all;
  for (const Indices& hv : hvs) all.insert(all.end(), hv.begin(), hv.end());
  std::sort(all.begin(), all.end());
  std::vector<std::pair<size_t, uint16_t>> counted;  // (occurrences, index)
  for (size_t i = 0; i < all.size();) {
    size_t j = i;
    while (j < all.size() && all[j] == all[i]) ++j;
    counted.emplace_back(j - i, all[i]);
    i = j;
  }
  // Ranks by more occurrences first, and on a tie by the smaller index, so the kept set does not
  // depend on the order of the codes.
  auto by_rank = [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first > y.first : x.second < y.second;
  };
  // Keeps no more than the number of distinct indices; no codes, or only empty ones, give an empty
  // result.
  size_t keep = std::min(kTarget, counted.size());
  std::partial_sort(counted.begin(), counted.begin() + keep, counted.end(), by_rank);
  Indices out;
  for (size_t i = 0; i < keep; ++i) out.push_back(counted[i].second);
  std::sort(out.begin(), out.end());
  return out;
}

// A shift of -1 gives s = 2047, so index 0 maps to 2047 and 5 maps to 4. Repeats in hv are kept,
// and the output is sorted.
Indices permute(std::span<const uint16_t> hv, int64_t shift) {
  // The low 11 bits of the two's-complement shift are its non-negative
  // remainder modulo 2048.
  const auto s = static_cast<uint32_t>(static_cast<uint64_t>(shift) & (kSpace - 1));
  Indices out;
  out.reserve(hv.size());
  for (uint16_t x : hv) out.push_back(static_cast<uint16_t>((x + s) & (kSpace - 1)));
  std::sort(out.begin(), out.end());
  return out;
}

// Gives the size of the intersection over the size of the union of the distinct sets, e.g. {1, 2}
// and {2, 3} give 1/3. Two empty inputs return 0 rather than divide by a zero union.
double similarity(std::span<const uint16_t> a, std::span<const uint16_t> b) {
  Indices sa = distinct_sorted(a);
  Indices sb = distinct_sorted(b);
  if (sa.empty() && sb.empty()) return 0.0;
  Indices common;
  std::set_intersection(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(common));
  size_t uni = sa.size() + sb.size() - common.size();
  return static_cast<double>(common.size()) / static_cast<double>(uni);
}

}  // namespace vmn::hd::sparse
