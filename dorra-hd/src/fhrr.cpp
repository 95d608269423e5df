// FHRR phase codes. The bundle's arithmetic (double precision, the C
// library's cos/sin/atan2/fmod, divide before multiply, truncation) is part
// of the code format: a different order changes stored codes at positions
// whose mean phase lies near a whole 256th of a turn.
#include "vmn/hd/fhrr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vmn::hd::fhrr {
namespace {
constexpr double kTau = 6.283185307179586;
}

double angle(uint8_t q) { return (static_cast<double>(q) * 0.00390625) * kTau; }

int32_t saturating_trunc_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483649.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);  // in range now: truncates toward zero
}

std::expected<Bytes, HdError> bind(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return std::unexpected(HdError::operand_length(a.size(), b.size()));
  Bytes out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<uint8_t>(a[i] + b[i]);
  return out;
}

std::expected<Bytes, HdError> unbind(std::span<const uint8_t> bound,
                                     std::span<const uint8_t> key) {
  if (bound.size() != key.size())
    return std::unexpected(HdError::operand_length(bound.size(), key.size()));
  Bytes out(bound.size());
  for (size_t i = 0; i < bound.size(); ++i) out[i] = static_cast<uint8_t>(bound[i] - key[i]);
  return out;
}

std::expected<Bytes, HdError> bundle(std::span<const Bytes> hvs) {
  if (hvs.empty()) return Bytes(kBundleDim, 0);
  for (const Bytes& hv : hvs)
    if (hv.size() != kBundleDim) return std::unexpected(HdError::length_mismatch(kBundleDim, hv.size()));
  if (hvs.size() == 1) return hvs[0];
  // cos/sin of the 256 possible phases, computed by the same calls the
  // per-element loop would make, so the sums are unchanged.
  double cos_of[256], sin_of[256];
  for (int q = 0; q < 256; ++q) {
    cos_of[q] = std::cos(angle(static_cast<uint8_t>(q)));
    sin_of[q] = std::sin(angle(static_cast<uint8_t>(q)));
  }
  Bytes out(kBundleDim, 0);
  for (size_t p = 0; p < kBundleDim; ++p) {
    double x = 0.0, y = 0.0;
    for (const Bytes& hv : hvs) {
      x = x + cos_of[hv[p]];
      y = y + sin_of[hv[p]];
    }
    double phi = std::atan2(y, x);
    // fmod is exact and returns its argument unchanged below the modulus,
    // which atan2's range (within pi) always is; call it only otherwise.
    if (!(std::fabs(phi) < kTau)) phi = std::fmod(phi, kTau);
    if (phi < 0.0) phi += kTau;
    double v = phi / kTau * 256.0;
    out[p] = static_cast<uint8_t>(static_cast<uint32_t>(saturating_trunc_i32(v)) & 0xFF);
  }
  return out;
}

Bytes permute(std::span<const uint8_t> hv, int64_t shift) {
  const size_t n = hv.size();
  if (n == 0) return {};
  int64_t r = shift % static_cast<int64_t>(n);
  const size_t s = static_cast<size_t>(r < 0 ? r + static_cast<int64_t>(n) : r);
  // out[i] = hv[(i - s) mod n]: the last s phases wrap around to the front.
  Bytes out(n);
  std::copy(hv.end() - static_cast<ptrdiff_t>(s), hv.end(), out.begin());
  std::copy(hv.begin(), hv.end() - static_cast<ptrdiff_t>(s), out.begin() + static_cast<ptrdiff_t>(s));
  return out;
}

double similarity(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.empty() || a.size() != b.size()) return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::cos(angle(a[i]) - angle(b[i]));
  return sum / static_cast<double>(a.size());
}

}  // namespace vmn::hd::fhrr
