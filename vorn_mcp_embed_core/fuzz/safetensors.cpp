// libFuzzer target: any bytes as a safetensors file. Every tensor the header
// accepts is fetched with its own shape, so conversion reads what the
// checks let through.
#include <cstddef>
#include <cstdint>
#include <span>

#include "weights/safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = vmn::embed::SafetensorsFile::parse(std::span<const uint8_t>(data, size));
  if (!f) return 0;
  for (const auto& [name, info] : f->tensors()) (void)f->fetch(name, info.shape);
  return 0;
}
