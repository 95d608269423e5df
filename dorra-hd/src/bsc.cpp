// Binary spatter codes. Bit i of a code is in byte i / 8 under 0x80 >> (i % 8).
#include "vmn/hd/bsc.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vmn::hd::bsc {
namespace {

// Eight bytes as one word, first byte most significant, so word bit 63 - k
// is code bit 8w + k.
uint64_t load_be(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return std::endian::native == std::endian::little ? std::byteswap(w) : w;
}

void store_be(uint8_t* p, uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
  std::memcpy(p, &w, 8);
}

uint64_t popcount_xor(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  uint64_t h = 0;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    h += static_cast<uint64_t>(std::popcount(x ^ y));
  }
  for (; i < a.size(); ++i) h += static_cast<uint64_t>(std::popcount(static_cast<uint8_t>(a[i] ^ b[i])));
  return h;
}

// Majority of 64 bit positions at once: the codes' words are summed into
// bit-sliced counters (plane k holds bit k of every position's count), and
// the counts are compared with t from the most significant plane down.
// `planes` is scratch space of the bit width of n.
void bundle_words(std::span<const Bytes> hvs, size_t words, uint64_t t,
                  std::span<uint64_t> planes, uint8_t* out) {
  const size_t p_count = planes.size();
  for (size_t w = 0; w < words; ++w) {
    std::fill(planes.begin(), planes.end(), 0);
    for (const Bytes& hv : hvs) {
      uint64_t carry = load_be(hv.data() + 8 * w);
      for (size_t k = 0; k < p_count && carry != 0; ++k) {
        uint64_t old = planes[k];
        planes[k] = old ^ carry;
        carry = old & carry;
      }
    }
    uint64_t greater = 0, equal = ~uint64_t{0};
    for (size_t k = p_count; k-- > 0;) {
      if ((t >> k) & 1) {
        equal &= planes[k];
      } else {
        greater |= equal & planes[k];
        equal &= ~planes[k];
      }
    }
    store_be(out + 8 * w, greater | equal);
  }
}

void bundle_tail_bits(std::span<const Bytes> hvs, size_t from, size_t len, uint8_t* out) {
  const uint64_t n = hvs.size();
  for (size_t byte = from; byte < len; ++byte) {
    uint8_t v = 0;
    for (int bit = 0; bit < 8; ++bit) {
      const uint8_t mask = static_cast<uint8_t>(0x80u >> bit);
      uint64_t ones = 0;
      for (const Bytes& hv : hvs) ones += (hv[byte] & mask) ? 1 : 0;
      if (2 * ones >= n) v |= mask;
    }
    out[byte] = v;
  }
}

}  // namespace

std::expected<Bytes, HdError> bind(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return std::unexpected(HdError::operand_length(a.size(), b.size()));
  Bytes out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

std::expected<uint64_t, HdError> bundle_length(std::span<const Bytes> hvs, uint64_t d) {
  // The next multiple of 8 is computed in 64 bits as the format defines it.
  if (d % 8 != 0) return std::unexpected(HdError::length_mismatch((d & ~uint64_t{7}) + 8, d));
  const uint64_t len = d / 8;
  for (const Bytes& hv : hvs)
    if (hv.size() != len) return std::unexpected(HdError::length_mismatch(len, hv.size()));
  return len;
}

void bundle_into(std::span<const Bytes> hvs, std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), 0);
  if (hvs.empty()) return;
  const uint64_t n = hvs.size();
  const uint64_t t = n - n / 2;
  std::vector<uint64_t> planes(static_cast<size_t>(std::bit_width(n)));
  const size_t words = out.size() / 8;
  bundle_words(hvs, words, t, planes, out.data());
  bundle_tail_bits(hvs, words * 8, out.size(), out.data());
}

std::expected<Bytes, HdError> bundle(std::span<const Bytes> hvs, uint64_t d) {
  auto len = bundle_length(hvs, d);
  if (!len) return std::unexpected(len.error());
  Bytes out(*len);
  bundle_into(hvs, out);
  return out;
}

Bytes bundle_bitwise(std::span<const Bytes> hvs, size_t len) {
  Bytes out(len, 0);
  if (!hvs.empty()) bundle_tail_bits(hvs, 0, len, out.data());
  return out;
}

Bytes permute(std::span<const uint8_t> hv, int64_t shift) {
  const size_t len = hv.size();
  if (len == 0) return {};
  const auto n = static_cast<uint64_t>(len) * 8;
  // Non-negative remainder of shift modulo n, without overflowing int64.
  uint64_t s = shift >= 0 ? static_cast<uint64_t>(shift) % n
                          : (n - (0 - static_cast<uint64_t>(shift)) % n) % n;
  const size_t q = static_cast<size_t>(s / 8);
  const unsigned r = static_cast<unsigned>(s % 8);
  // Output bit 8k + b comes from input bit 8(k - q) + b - r: the right part
  // of byte k - q and the left part of byte k - q - 1.
  Bytes out(len);
  for (size_t k = 0; k < len; ++k) {
    const uint8_t hi = hv[(k + len - q) % len];
    if (r == 0) {
      out[k] = hi;
      continue;
    }
    const uint8_t lo = hv[(k + 2 * len - q - 1) % len];
    out[k] = static_cast<uint8_t>((hi >> r) | (lo << (8 - r)));
  }
  return out;
}

double hamming(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return 1.0;
  if (a.empty()) return 0.0;
  return static_cast<double>(popcount_xor(a, b)) / (static_cast<double>(a.size()) * 8.0);
}

double cosine_packed(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.empty() || a.size() != b.size()) return 0.0;
  const double n = static_cast<double>(a.size()) * 8.0;
  const double h = static_cast<double>(popcount_xor(a, b));
  return (n - 2.0 * h) / n;
}

Bytes unpack_bits(std::span<const uint8_t> bytes) {
  Bytes bits;
  bits.reserve(bytes.size() * 8);
  for (uint8_t v : bytes)
    for (int b = 0; b < 8; ++b) bits.push_back((v >> (7 - b)) & 1);
  return bits;
}

Bytes pack_bits(std::span<const uint8_t> bits) {
  Bytes out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  return out;
}

}  // namespace vmn::hd::bsc
