// The exact-vec index file: one ExactIndexCore, whole, laid out as
// docs/formats.md describes ("The vector index file"): a 28-byte header
// (magic, CRC-32 of the body, d, n), then labels, deleted flags and rows.
//
// The bytes from offset 12 on are the body: 16 + 9n + 4nd bytes. The soft
// capacity and the label map are not stored; the map is rebuilt from the
// labels, a repeated label ending at its last slot.
//
// Loading checks, in order: magic, CRC, header length, body length (the
// expected length computed with overflow checks, so hostile sizes are
// refused before anything is allocated for them).
//
// Saving writes a temporary file beside the target and renames it over the
// target; see file_io.cpp for how concurrent saves sharing a temporary name
// are kept apart.
#include <zlib.h>

#ifdef VMN_VEC_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <bit>
#include <cstring>
#include <new>

#include "file_io.hpp"
#include "vmn/vec/exact_index.hpp"

static_assert(std::endian::native == std::endian::little, "the file mirrors little-endian memory");

namespace vmn::vec {

namespace {

constexpr char kMagic[8] = {'D', 'V', 'E', 'C', 'I', 'D', 'X', '1'};
constexpr size_t kHeader = 12;  // magic + CRC
constexpr size_t kBodyHeader = 16;

VecError format(std::string msg) { return {VecError::Kind::Format, std::move(msg)}; }

uint32_t crc_of(const uint8_t* p, size_t n) {
#ifdef VMN_VEC_HAVE_LIBDEFLATE
  return libdeflate_crc32(0, p, n);
#else
  return static_cast<uint32_t>(crc32_z(crc32_z(0L, Z_NULL, 0), p, n));
#endif
}

uint64_t read_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// 16 + 9n + 4nd, or false when it does not fit in 64 bits.
bool body_length(uint64_t n, uint64_t d, uint64_t* out) {
  uint64_t nine_n, nd, four_nd, sum;
  if (__builtin_mul_overflow(n, 9, &nine_n) || __builtin_mul_overflow(n, d, &nd) ||
      __builtin_mul_overflow(nd, 4, &four_nd) || __builtin_add_overflow(nine_n, four_nd, &sum) ||
      __builtin_add_overflow(sum, kBodyHeader, out))
    return false;
  return true;
}

template <class T>
void put(std::vector<uint8_t>& buf, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  buf.insert(buf.end(), p, p + sizeof(T));
}

}  // namespace

Result<std::vector<uint8_t>> ExactIndexCore::serialize() const {
  const uint64_t n = labels_.size();
  uint64_t body = 0;
  if (!body_length(n, dim_, &body) || body > SIZE_MAX - kHeader)
    return std::unexpected(VecError{VecError::Kind::NoMemory, "out of memory"});
  try {
    std::vector<uint8_t> out;
    out.reserve(kHeader + body);
    out.insert(out.end(), kMagic, kMagic + 8);
    put<uint32_t>(out, 0);  // CRC, filled in below
    put<uint64_t>(out, dim_);
    put<uint64_t>(out, n);
    const auto* lp = reinterpret_cast<const uint8_t*>(labels_.data());
    out.insert(out.end(), lp, lp + 8 * n);
    for (uint8_t f : deleted_) out.push_back(f ? 1 : 0);
    const auto* vp = reinterpret_cast<const uint8_t*>(vectors_.data());
    out.insert(out.end(), vp, vp + 4 * n * dim_);
    const uint32_t crc = crc_of(out.data() + kHeader, out.size() - kHeader);
    std::memcpy(out.data() + 8, &crc, 4);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(VecError{VecError::Kind::NoMemory, "out of memory"});
  }
}

Result<ExactIndexCore> ExactIndexCore::deserialize(std::span<const uint8_t> file, uint64_t max_elements) {
  if (file.size() < kHeader || std::memcmp(file.data(), kMagic, 8) != 0)
    return std::unexpected(format("not an exact-vec index file"));
  uint32_t stored_crc;
  std::memcpy(&stored_crc, file.data() + 8, 4);
  const uint8_t* body = file.data() + kHeader;
  const uint64_t body_len = file.size() - kHeader;
  if (crc_of(body, body_len) != stored_crc) return std::unexpected(format("exact-vec index CRC mismatch"));
  if (body_len < kBodyHeader) return std::unexpected(format("exact-vec index truncated header"));
  const uint64_t d = read_u64(body), n = read_u64(body + 8);
  uint64_t expected = 0;
  if (!body_length(n, d, &expected))
    return std::unexpected(format("exact-vec index length " + std::to_string(body_len) +
                                  " != expected more than 2^64 bytes (dimension " + std::to_string(d) +
                                  ", slot count " + std::to_string(n) + ")"));
  if (expected != body_len)
    return std::unexpected(format("exact-vec index length " + std::to_string(body_len) + " != expected " +
                                  std::to_string(expected)));
  // Sizes are now bounded by the file's own length.
  ExactIndexCore core = VMN_TRY(create(d, std::max(n, max_elements)));
  try {
    const uint8_t* p = body + kBodyHeader;
    core.labels_.resize(n);
    if (n != 0) std::memcpy(core.labels_.data(), p, 8 * n);
    p += 8 * n;
    core.deleted_.resize(n);
    for (uint64_t i = 0; i < n; ++i) core.deleted_[i] = p[i] ? 1 : 0;
    p += n;
    core.vectors_.resize(n * d);
    if (n != 0 && d != 0) std::memcpy(core.vectors_.data(), p, 4 * n * d);
    for (uint64_t s = 0; s < n; ++s) core.slot_of_[core.labels_[s]] = s;
  } catch (const std::bad_alloc&) {
    return std::unexpected(VecError{VecError::Kind::NoMemory, "out of memory"});
  }
  return core;
}

Result<void> ExactIndexCore::save(const std::string& path) const {
  std::vector<uint8_t> file = VMN_TRY(serialize());
  return file_io::replace_file(path, temp_path_for(path), file);
}

Result<ExactIndexCore> ExactIndexCore::load(const std::string& path, uint64_t max_elements) {
  auto bytes = file_io::read_file(path);
  if (!bytes) {
    if (bytes.error().kind == VecError::Kind::Io)
      return std::unexpected(VecError{VecError::Kind::Io, "read " + path + ": " + bytes.error().message});
    return std::unexpected(std::move(bytes).error());
  }
  return deserialize(*bytes, max_elements);
}

std::string temp_path_for(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A dot that begins the last component does not start an extension.
  if (dot == std::string::npos || dot <= start) return path + ".tmp-vecidx";
  return path.substr(0, dot + 1) + "tmp-vecidx";
}

}  // namespace vmn::vec
