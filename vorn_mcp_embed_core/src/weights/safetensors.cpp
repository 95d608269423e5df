/*
 * Maps a safetensors file, validates its whole header into a name-to-TensorInfo table, and
 * converts single tensors to float32 on request. open maps the file and hands the bytes to parse,
 * which catches allocation failure around parse_header. parse_header reads the length prefix,
 * parses the JSON, checks each entry with tensor_info against the data area, then rejects
 * overlapping ranges. fetch trusts only that validated table: it compares the caller's shape,
 * sizes its buffer from the stored byte span, and widens F16 or BF16 elements. The map is owned
 * only when it came from open, and it is released in unmap by the destructor or by move
 * assignment.
 */
#include "weights/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "io/json_text.hpp"

namespace vmn::embed {

namespace {

using json = nlohmann::json;

// The reference implementation refuses headers above 100 MB; a real one is a
// few kilobytes, and nothing larger is parsed.
constexpr uint64_t kMaxHeader = 100'000'000;

// The dtype as spelled in the header, its enum value, and its element size in bytes.
struct DtypeEntry {
  const char* name;
  Dtype dtype;
  uint8_t size;
};

// One table serves header parsing by name, dtype_size and dtype_name; every Dtype enumerator
// appears exactly once, and every name is distinct.
constexpr DtypeEntry kDtypes[] = {
    {"BOOL", Dtype::BOOL, 1}, {"U8", Dtype::U8, 1},   {"I8", Dtype::I8, 1},
    {"F8_E5M2", Dtype::F8_E5M2, 1}, {"F8_E4M3", Dtype::F8_E4M3, 1},
    {"I16", Dtype::I16, 2},   {"U16", Dtype::U16, 2}, {"F16", Dtype::F16, 2},
    {"BF16", Dtype::BF16, 2}, {"I32", Dtype::I32, 4}, {"U32", Dtype::U32, 4},
    {"F32", Dtype::F32, 4},   {"I64", Dtype::I64, 8}, {"U64", Dtype::U64, 8},
    {"F64", Dtype::F64, 8},
};

// Returns 0 only for a value missing from kDtypes; because every enumerator is listed, fetch's
// division by this size never sees 0.
uint8_t dtype_size(Dtype d) {
  for (const auto& e : kDtypes)
    if (e.dtype == d) return e.size;
  return 0;
}

// Every parse error carries the same prefix, so callers can tell header faults from their own.
std::unexpected<std::string> bad(std::string msg) { return std::unexpected("safetensors: " + std::move(msg)); }

// A JSON number that is a non-negative integer (nlohmann keeps unsigned,
// negative and fractional numbers apart).
bool as_u64(const json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  // A signed integer passes only when it is non-negative; fractional numbers such as 2.0 and all
  // non-numbers fall through to false.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return true;
  }
  return false;
}

// Validates one header entry: the dtype is known, the extents are non-negative integers, and the
// offsets lie inside data_size with a length exactly equal to the shape's byte size.
std::expected<TensorInfo, std::string> tensor_info(const std::string& name, const json& v,
                                                   uint64_t data_size) {
  if (!v.is_object()) return bad("tensor " + name + ": entry is not an object");
  auto dt = v.find("dtype");
  auto sh = v.find("shape");
  auto off = v.find("data_offsets");
  if (dt == v.end() || !dt->is_string()) return bad("tensor " + name + ": missing dtype");
  if (sh == v.end() || !sh->is_array()) return bad("tensor " + name + ": missing shape");
  if (off == v.end() || !off->is_array() || off->size() != 2)
    return bad("tensor " + name + ": missing data_offsets");
  TensorInfo info{};
  const std::string& dname = dt->get_ref<const std::string&>();
  const DtypeEntry* entry = nullptr;
  // No early exit; names in kDtypes are unique, so at most one entry matches.
  for (const auto& e : kDtypes)
    if (dname == e.name) entry = &e;
  if (!entry) return bad("tensor " + name + ": unknown dtype " + dname);
  info.dtype = entry->dtype;
  // Element count times element size, refusing any product past 2^64.
  uint64_t bytes = entry->size;
  for (const json& d : *sh) {
    uint64_t e;
    if (!as_u64(d, e)) return bad("tensor " + name + ": bad shape");
    // Tests bytes·e > UINT64_MAX without computing the product; e == 0 is excluded, which also
    // avoids dividing by zero.
    if (e != 0 && bytes > UINT64_MAX / e) return bad("tensor " + name + ": shape too large");
    bytes *= e;
    info.shape.push_back(e);
  }
  if (!as_u64((*off)[0], info.begin) || !as_u64((*off)[1], info.end))
    return bad("tensor " + name + ": bad data_offsets");
  // Together with the exact-length check below, this puts [begin, end) wholly inside the data
  // area.
  if (info.begin > info.end || info.end > data_size)
    return bad("tensor " + name + ": data_offsets outside the data");
  if (info.end - info.begin != bytes)
    return bad("tensor " + name + ": " + std::to_string(info.end - info.begin) +
               " bytes stored for " + std::to_string(bytes) + " bytes of shape");
  return info;
}

// IEEE half is 1 sign, 5 exponent and 10 mantissa bits; each case maps onto float's 1/8/23 layout
// exactly, so the conversion never rounds.
float f16_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FF;
  uint32_t bits;
  if (exp == 0x1F) {
    // mant << 13 moves the 10 mantissa bits to the top of float's 23, so NaN payloads survive.
    bits = sign | 0x7F800000 | (mant << 13);  // inf or NaN (payload kept)
  } else if (exp != 0) {
    // 112 is the exponent-bias difference, 127 − 15.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    // Shifts until the implicit bit (0x400) appears; e counts the extra shifts. Example: mant = 1
    // needs 10 shifts, so e = 9 and the exponent field is 103, i.e. 2^-24, the smallest half
    // subnormal.
    int e = -1;
    do {
      mant <<= 1;
      ++e;
    } while (!(mant & 0x400));
    bits = sign | ((112 - e) << 23) | ((mant & 0x3FF) << 13);
  }
  return std::bit_cast<float>(bits);
}

}  // namespace

// Returns "?" for a value not in the table.
const char* dtype_name(Dtype d) {
  for (const auto& e : kDtypes)
    if (e.dtype == d) return e.name;
  return "?";
}

// An empty shape gives "[]".
std::string shape_string(std::span<const uint64_t> shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

std::expected<SafetensorsFile, std::string> SafetensorsFile::parse(std::span<const uint8_t> bytes) {
  // A header of up to 100 MB can ask for more than the process may have
  // (its parsed values, the table of tensors): that fails this file, not
  // the caller.
  try {
    return parse_header(bytes);
  } catch (const std::bad_alloc&) {
    return bad("out of memory reading the header");
  }
}

// Runs only inside parse's bad_alloc guard.
std::expected<SafetensorsFile, std::string> SafetensorsFile::parse_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return bad("file too short for a header");
  uint64_t n = 0;
  // The length is little-endian, so bytes[7] is the most significant byte.
  for (int i = 7; i >= 0; --i) n = n << 8 | bytes[i];
  // bytes.size() ≥ 8 holds here, so size − 8 cannot wrap.
  if (n > kMaxHeader || n > bytes.size() - 8) return bad("header length past the end of the file");
  auto parsed = io::parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data() + 8), n));
  // Allocation failure inside the JSON parser gets its own message instead of a syntax error.
  if (!parsed && parsed.error().out_of_memory) return bad("out of memory reading the header");
  if (!parsed) return bad("header is not valid JSON: " + parsed.error().text);
  const json header = std::move(*parsed);
  if (!header.is_object()) return bad("header is not a JSON object");
  SafetensorsFile f;
  // The data area starts directly after the header; it may be empty, in which case only
  // zero-length tensors pass.
  f.data_ = bytes.data() + 8 + n;
  f.data_size_ = bytes.size() - 8 - n;
  for (const auto& [name, v] : header.items()) {
    // The metadata entry is skipped unchecked; it names no tensor.
    if (name == "__metadata__") continue;
    auto info = tensor_info(name, v, f.data_size_);
    if (!info) return std::unexpected(std::move(info).error());
    f.tensors_.emplace(name, std::move(*info));
  }
  // No two tensors may share bytes: sorted by start, each ends before the
  // next begins (empty tensors occupy nothing).
  std::vector<std::pair<const std::string*, const TensorInfo*>> order;
  // Zero-length tensors are left out; they may share any offset.
  for (const auto& [name, info] : f.tensors_)
    if (info.end > info.begin) order.emplace_back(&name, &info);
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.second->begin < b.second->begin; });
  // With nonempty ranges sorted by start, comparing only neighbours suffices: the first range that
  // overlaps any earlier one also overlaps its predecessor, whose end is the largest so far. Equal
  // starts are caught too.
  for (size_t i = 1; i < order.size(); ++i)
    if (order[i].second->begin < order[i - 1].second->end)
      return bad("tensor " + *order[i].first + " overlaps " + *order[i - 1].first);
  return f;
}

std::expected<SafetensorsFile, std::string> SafetensorsFile::open(const std::filesystem::path& path) {
  // Without O_NONBLOCK a FIFO in the cache would block the open for good;
  // anything but a regular file is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return bad("cannot open " + path.string() + ": " + std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // errno is saved before close can overwrite it.
    int err = errno;
    ::close(fd);
    return bad("cannot stat " + path.string() + ": " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return bad(path.string() + " is not a regular file");
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // Rejected before mmap, which cannot map zero bytes.
  if (size < 8) {
    ::close(fd);
    return bad("file too short for a header");
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Closing the descriptor leaves an existing mapping intact, so the fd is closed on both paths.
  int err = errno;
  ::close(fd);
  if (map == MAP_FAILED) return bad("cannot map " + path.string() + ": " + std::strerror(err));
  // data_ in the result points into this mapping.
  auto f = parse(std::span<const uint8_t>(static_cast<const uint8_t*>(map), size));
  if (!f) {
    // On failure no SafetensorsFile owns the map yet, so it is unmapped here.
    munmap(map, size);
    return f;
  }
  // Ownership is recorded only after a successful parse, so a parse() result never unmaps.
  f->map_ = map;
  f->map_size_ = size;
  return f;
}

// The source is left without a map, so its destructor does nothing.
SafetensorsFile::SafetensorsFile(SafetensorsFile&& o) noexcept
    : map_(std::exchange(o.map_, nullptr)),
      map_size_(std::exchange(o.map_size_, 0)),
      data_(std::exchange(o.data_, nullptr)),
      data_size_(std::exchange(o.data_size_, 0)),
      tensors_(std::move(o.tensors_)) {}

SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&& o) noexcept {
  if (this != &o) {
    // The current mapping is released before it is overwritten; the self-check prevents unmapping
    // the map that is being taken.
    unmap();
    map_ = std::exchange(o.map_, nullptr);
    map_size_ = std::exchange(o.map_size_, 0);
    data_ = std::exchange(o.data_, nullptr);
    data_size_ = std::exchange(o.data_size_, 0);
    tensors_ = std::move(o.tensors_);
  }
  return *this;
}

SafetensorsFile::~SafetensorsFile() { unmap(); }

void SafetensorsFile::unmap() {
  // Clearing map_ makes a second call a no-op.
  if (map_) munmap(map_, map_size_);
  map_ = nullptr;
}

std::expected<FloatTensor, std::string> SafetensorsFile::fetch(const std::string& name,
                                                               std::span<const uint64_t> shape) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) return std::unexpected("cannot find tensor " + name);
  const TensorInfo& info = it->second;
  // The four-iterator std::equal also compares lengths, so [384] does not match [1, 384].
  if (!std::equal(shape.begin(), shape.end(), info.shape.begin(), info.shape.end()))
    return std::unexpected("shape mismatch for " + name + ", expected: " + shape_string(shape) +
                           ", got: " + shape_string(info.shape));
  if (info.dtype != Dtype::F32 && info.dtype != Dtype::F16 && info.dtype != Dtype::BF16)
    return std::unexpected(std::string("unsupported dtype ") + dtype_name(info.dtype) + " for tensor " + name);
  // The count comes from the stored span, which lies inside the file.
  const size_t count = static_cast<size_t>((info.end - info.begin) / dtype_size(info.dtype));
  FloatTensor t;
  t.shape = info.shape;
  try {
    t.data.resize(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory loading tensor " + name);
  }
  const uint8_t* src = data_ + info.begin;
  switch (info.dtype) {
    case Dtype::F32:
      // Skips memcpy for an empty tensor, whose data() may be null.
      if (count) std::memcpy(t.data.data(), src, count * 4);
      break;
    case Dtype::F16:
      for (size_t i = 0; i < count; ++i) {
        uint16_t h;
        std::memcpy(&h, src + 2 * i, 2);
        t.data[i] = f16_to_f32(h);
      }
      break;
    default:  // BF16: the high half of an F32
      for (size_t i = 0; i < count; ++i) {
        uint16_t h;
        std::memcpy(&h, src + 2 * i, 2);
        // BF16 is the upper 16 bits of a float32, so shifting left by 16 reconstructs the value
        // exactly.
        t.data[i] = std::bit_cast<float>(static_cast<uint32_t>(h) << 16);
      }
      break;
  }
  return t;
}

}  // namespace vmn::embed
