// Fuzzes the code algebras against their reference rules: the word-path
// bundle against the per-bit rule, the byte-shift permute against a bit
// rotation, and the invariants of the sparse results.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vmn/hd/bsc.hpp"
#include "vmn/hd/fhrr.hpp"
#include "vmn/hd/sparse.hpp"

namespace {

// Aborts on a failed check, so the fuzzer reports the input that caused it as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

void fuzz_bsc(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const size_t len = data[0] % 40;
  // With a nonzero len, the bytes after the two header bytes are cut into whole codes of len bytes
  // each; for example, size 22 and len 4 give 5 codes.
  const size_t n = len ? (size - 2) / len : data[1] % 5;
  std::vector<vmn::hd::bsc::Bytes> hvs;
  for (size_t i = 0; i < n && len; ++i) hvs.emplace_back(data + 2 + i * len, data + 2 + (i + 1) * len);
  auto got = vmn::hd::bsc::bundle(hvs, len * 8);
  check(got.has_value() && *got == vmn::hd::bsc::bundle_bitwise(hvs, len));
  if (hvs.empty()) return;
  int64_t shift = 0;
  // The last bytes of the input, up to 8 of them, fill shift; bytes not copied stay zero.
  std::memcpy(&shift, data + size - std::min<size_t>(size, 8), std::min<size_t>(size, 8));
  auto bits = vmn::hd::bsc::unpack_bits(hvs[0]);
  const auto nbits = static_cast<int64_t>(bits.size());
  // nbits is at least 8 here, because hvs is only non-empty when len is nonzero; for example,
  // shift -3 with nbits 16 gives s = 13.
  const int64_t s = ((shift % nbits) + nbits) % nbits;
  vmn::hd::bsc::Bytes rotated(bits.size());
  for (int64_t i = 0; i < nbits; ++i) rotated[static_cast<size_t>((i + s) % nbits)] = bits[static_cast<size_t>(i)];
  check(vmn::hd::bsc::permute(hvs[0], shift) == vmn::hd::bsc::pack_bits(rotated));
  // nbits is a multiple of the byte count, so shift % nbits undoes the rotation modulo the
  // positions; reducing before negating keeps INT64_MIN from overflowing.
  check(vmn::hd::fhrr::permute(vmn::hd::fhrr::permute(hvs[0], shift), -(shift % nbits)) == hvs[0]);
}

void fuzz_sparse(const uint8_t* data, size_t size) {
  std::vector<uint16_t> all(size / 2);
  if (!all.empty()) std::memcpy(all.data(), data, all.size() * 2);
  // cut runs from 0 to all.size(); a takes the first cut values and b takes the rest.
  const size_t cut = size ? data[0] % (all.size() + 1) : 0;
  std::span<const uint16_t> a(all.data(), cut), b(all.data() + cut, all.size() - cut);
  // Empty operands and values of any size are included: each result must still hold exactly
  // kTarget strictly ascending indices.
  for (const auto& r : {vmn::hd::sparse::bind(a, b), vmn::hd::sparse::unbind(a, b)}) {
    check(r.size() == vmn::hd::sparse::kTarget);
    for (size_t i = 1; i < r.size(); ++i) check(r[i - 1] < r[i]);
  }
  std::vector<vmn::hd::sparse::Indices> hvs = {vmn::hd::sparse::Indices(a.begin(), a.end()),
                                          vmn::hd::sparse::Indices(b.begin(), b.end())};
  auto bundled = vmn::hd::sparse::bundle(hvs);
  check(bundled.size() <= vmn::hd::sparse::kTarget);
  double sim = vmn::hd::sparse::similarity(a, b);
  check(sim >= 0.0 && sim <= 1.0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_bsc(data, size);
  fuzz_sparse(data, size);
  return 0;
}
