// Fuzzes the index-file reader: any bytes must give an index or a refusal,
// and an accepted file whose flags are 0 or 1 must save back byte for byte.
// Each input is tried as given and with its CRC made right, so the fuzzer
// reaches the size checks behind the checksum.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "vmn/vec/exact_index.hpp"

namespace {

void check(const std::vector<uint8_t>& file) {
  // Skip headers that ask for more than libFuzzer's malloc limit up front
  // (their refusal is a plain bad_alloc, which the unit tests cover).
  if (file.size() >= 28) {
    uint64_t d, n, floats;
    std::memcpy(&d, file.data() + 12, 8);
    std::memcpy(&n, file.data() + 20, 8);
    if (__builtin_mul_overflow(d, n > 4 ? n : 4, &floats) || floats > (uint64_t{1} << 24)) return;
  }
  auto core = vmn::vec::ExactIndexCore::deserialize(file, 4);
  if (!core) return;
  if (core->dim() < 4096) {
    std::vector<float> q(core->dim(), 1.0f);
    if (!core->knn(q, 3)) std::abort();
  }
  auto again = core->serialize();
  if (!again) return;
  const uint64_t n = core->get_current_count();
  for (uint64_t i = 0; i < n; ++i)
    if (file[28 + 8 * n + i] > 1) return;
  if (*again != file) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  check(file);
  if (size >= 12) {
    const uint32_t crc = static_cast<uint32_t>(crc32_z(0, file.data() + 12, size - 12));
    std::memcpy(file.data() + 8, &crc, 4);
    check(file);
  }
  return 0;
}
