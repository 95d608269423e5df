// Record codec: varints and records (a self-describing encoding of a list
// of Values). Encoding cannot fail; decoding checks every length and offset
// and reports damage as StorageError::Integrity with a fixed detail text.
//
// Thread-safety: pure functions.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vmn/store/error.hpp"
#include "vmn/store/value.hpp"

namespace vmn::store::codec {

struct VarintRead {
  std::uint64_t value;
  std::size_t length;
};

struct DecodedRecord {
  std::vector<Value> values;
  std::size_t consumed;  // bytes from start to the end of the body
};

// Length in bytes (1..9) of the shortest varint of v.
inline std::size_t varint_length(std::uint64_t v) {
  if (v >= (std::uint64_t{1} << 56)) return 9;
  // One byte per started group of 7 significant bits, at least one.
  return (static_cast<std::size_t>(std::bit_width(v | 1)) + 6) / 7;
}
// Appends the shortest varint of v to out.
void write_varint(std::uint64_t v, Bytes& out);
Bytes write_varint(std::uint64_t v);
// Writes the varint at dst (which must have room for varint_length(v)
// bytes); returns the length written. Inline: record and interior-page
// writers call it once per field or key.
inline std::size_t put_varint(std::uint64_t v, std::uint8_t* dst) {
  std::size_t len = varint_length(v);
  if (len == 9) {
    dst[8] = static_cast<std::uint8_t>(v);
    v >>= 8;
    for (int i = 7; i >= 0; --i) {
      dst[i] = static_cast<std::uint8_t>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    return 9;
  }
  dst[len - 1] = static_cast<std::uint8_t>(v & 0x7f);
  for (std::size_t i = len - 1; i-- > 0;) {
    v >>= 7;
    dst[i] = static_cast<std::uint8_t>((v & 0x7f) | 0x80);
  }
  return len;
}
StorageResult<VarintRead> read_varint_slow(std::span<const std::uint8_t> buf, std::size_t position);
inline StorageResult<VarintRead> read_varint(std::span<const std::uint8_t> buf, std::size_t position) {
  // Fast path: the whole varint lies inside the buffer.
  if (position < buf.size() && buf.size() - position >= 9) {
    const std::uint8_t* p = buf.data() + position;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      v = (v << 7) | (p[i] & 0x7f);
      if ((p[i] & 0x80) == 0) return VarintRead{v, i + 1};
    }
    return VarintRead{(v << 8) | p[8], 9};
  }
  return read_varint_slow(buf, position);
}

std::uint64_t serial_type(const Value& v);

Bytes encode_record(const std::vector<Value>& values);
void encode_record(const std::vector<Value>& values, Bytes& out);

StorageResult<DecodedRecord> decode_record(std::span<const std::uint8_t> buf, std::size_t start = 0);
// Positions outside `wanted` or with a false entry yield Null unread.
StorageResult<std::vector<Value>> decode_record_projected(std::span<const std::uint8_t> buf,
                                                          std::size_t start,
                                                          const std::vector<bool>& wanted);

// Header bound checks shared by both decoders: returns the header end.
StorageResult<std::size_t> read_record_header(std::size_t start, std::uint64_t header_size,
                                              std::size_t buf_len);
// Body length of a serial type, or the "unknown serial type" error.
StorageResult<std::size_t> serial_body_length(std::int64_t serial);
StorageResult<Value> decode_value(std::int64_t serial, std::size_t body_len,
                                  std::span<const std::uint8_t> buf, std::size_t position);
// Every check decode_value makes, with the same errors, without building the
// value: lets a reader notice a damaged field it does not need.
StorageStatus check_value(std::int64_t serial, std::size_t body_len,
                          std::span<const std::uint8_t> buf, std::size_t position);

}  // namespace vmn::store::codec
