// Writes small safetensors files for the tests: tensors given as float
// values with a stored dtype (F32, F16 or BF16) or as raw bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vmn::embed::test {

struct StTensor {
  std::string name;
  std::string dtype;  // "F32", "F16", "BF16", or anything with raw bytes
  std::vector<uint64_t> shape;
  std::vector<uint8_t> bytes;
};

inline uint16_t to_f16(float f) {  // round to nearest even, normal range only
  uint32_t x = std::bit_cast<uint32_t>(f);
  uint32_t sign = (x >> 16) & 0x8000;
  int32_t exp = static_cast<int32_t>((x >> 23) & 0xFF) - 127 + 15;
  uint32_t mant = x & 0x7FFFFF;
  if (exp <= 0) return static_cast<uint16_t>(sign);  // flush tiny values
  uint32_t h = sign | (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
  uint32_t rest = mant & 0x1FFF;
  if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;
  return static_cast<uint16_t>(h);
}

inline uint16_t to_bf16(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  x += 0x7FFF + ((x >> 16) & 1);
  return static_cast<uint16_t>(x >> 16);
}

inline StTensor make_tensor(std::string name, std::vector<uint64_t> shape, const std::vector<float>& values,
                            std::string dtype = "F32") {
  StTensor t{std::move(name), dtype, std::move(shape), {}};
  for (float v : values) {
    if (dtype == "F32") {
      uint8_t b[4];
      std::memcpy(b, &v, 4);
      t.bytes.insert(t.bytes.end(), b, b + 4);
    } else {
      uint16_t h = dtype == "F16" ? to_f16(v) : to_bf16(v);
      t.bytes.push_back(static_cast<uint8_t>(h));
      t.bytes.push_back(static_cast<uint8_t>(h >> 8));
    }
  }
  return t;
}

// The file bytes: header (with `pad` blanks appended to the JSON, which
// makes the data area start at an odd offset when pad is odd) and data.
inline std::vector<uint8_t> safetensors_bytes(const std::vector<StTensor>& tensors, size_t pad = 0) {
  std::string json = "{\"__metadata__\":{\"format\":\"pt\"}";
  uint64_t off = 0;
  for (const auto& t : tensors) {
    json += ",\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
    for (size_t i = 0; i < t.shape.size(); ++i) json += (i ? "," : "") + std::to_string(t.shape[i]);
    json += "],\"data_offsets\":[" + std::to_string(off) + "," + std::to_string(off + t.bytes.size()) + "]}";
    off += t.bytes.size();
  }
  json += "}" + std::string(pad, ' ');
  std::vector<uint8_t> out(8);
  const uint64_t n = json.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
  out.insert(out.end(), json.begin(), json.end());
  for (const auto& t : tensors) out.insert(out.end(), t.bytes.begin(), t.bytes.end());
  return out;
}

// A raw header (any JSON text) followed by `data` bytes.
inline std::vector<uint8_t> raw_file(const std::string& json, size_t data, uint64_t declared = UINT64_MAX) {
  std::vector<uint8_t> out(8);
  const uint64_t n = declared == UINT64_MAX ? json.size() : declared;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
  out.insert(out.end(), json.begin(), json.end());
  out.resize(out.size() + data, 0);
  return out;
}

inline void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<float> random_values(size_t n, uint32_t seed, float scale = 0.05f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// A temporary folder removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/vmn-embed-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace vmn::embed::test
