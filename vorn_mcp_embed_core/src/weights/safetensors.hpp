// A read-only view of a safetensors weight file, and the conversion of its
// tensors to 32-bit floats.
//
// The file is untrusted: `open` checks the whole header before anything is
// read through it (header inside the file, every tensor's byte range inside
// the data area, ranges not overlapping, each range exactly its extents times
// its element size, with overflow checks), so `fetch` only copies bytes that
// lie in the map. Allocations follow sizes the file has proven: a caller's
// expected shape is compared, never used to allocate.
//
// Format (published): 8 bytes little-endian header length N, N bytes of a
// JSON object {"name": {"dtype": "F32", "shape": [..], "data_offsets": [b, e]},
// ..., "__metadata__": {...}}, then the data area; offsets count from its
// start. Stored data need not be aligned for its type: it is copied out with
// memcpy.
//
// Owns the memory map; move-only. Not thread-safe to move; `fetch` is const
// and may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace vmn::embed {

enum class Dtype : uint8_t { BOOL, U8, I8, F8_E5M2, F8_E4M3, I16, U16, F16, BF16, I32, U32, F32, I64, U64, F64 };

struct TensorInfo {
  Dtype dtype;
  std::vector<uint64_t> shape;
  uint64_t begin = 0;  // byte offsets into the data area
  uint64_t end = 0;
};

// A tensor converted to 32-bit floats, in row-major order.
struct FloatTensor {
  std::vector<uint64_t> shape;
  std::vector<float> data;
};

class SafetensorsFile {
 public:
  // Maps `path` read-only and checks its header. The file descriptor is
  // closed once the map exists.
  static std::expected<SafetensorsFile, std::string> open(const std::filesystem::path& path);
  // Checks a header over bytes the caller keeps alive (no map is owned).
  // Every failure is returned, a header nested too deeply or too large for
  // the memory the process may have included.
  static std::expected<SafetensorsFile, std::string> parse(std::span<const uint8_t> bytes);

  SafetensorsFile(SafetensorsFile&& o) noexcept;
  SafetensorsFile& operator=(SafetensorsFile&& o) noexcept;
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;
  ~SafetensorsFile();

  // The tensor `name` as 32-bit floats (F32, F16 and BF16 are accepted),
  // provided its stored shape is exactly `shape`. Errors: "cannot find
  // tensor <name>", "shape mismatch for <name>, expected: [..], got: [..]",
  // "unsupported dtype <T> for tensor <name>", or out of memory.
  std::expected<FloatTensor, std::string> fetch(const std::string& name,
                                                std::span<const uint64_t> shape) const;

  const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }

 private:
  SafetensorsFile() = default;
  static std::expected<SafetensorsFile, std::string> parse_header(std::span<const uint8_t> bytes);
  void unmap();

  void* map_ = nullptr;  // owned mapping, or nullptr for parse()
  size_t map_size_ = 0;
  const uint8_t* data_ = nullptr;  // start of the data area
  uint64_t data_size_ = 0;
  std::map<std::string, TensorInfo> tensors_;
};

const char* dtype_name(Dtype d);
// "[1536, 384]"
std::string shape_string(std::span<const uint64_t> shape);

}  // namespace vmn::embed
