// Varints and records, encoded as docs/formats.md describes ("Varints and
// records").
#include "vmn/store/codec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "vmn/platform/utf8.hpp"

namespace vmn::store::codec {

namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// True when a + b would exceed size_t, and then `out` is left unchanged; otherwise `out` gets the
// sum. Testing b against kMax - a before the cast also catches a 64-bit b too large for a narrower
// size_t. Example: a = kMax - 3 with b = 4 overflows, while b = 3 gives kMax.
bool add_overflows(std::size_t a, std::uint64_t b, std::size_t& out) {
  if (b > kMax - a) return true;
  out = a + static_cast<std::size_t>(b);
  return false;
}

// Body bytes for the integer serial types 1, 2 and 4; any other serial, in practice 6, gets 8.
// Callers skip 8 and 9 before asking, since those carry no body.
std::size_t int_width(std::uint64_t serial) {
  switch (serial) {
    case 1: return 1;
    case 2: return 2;
    case 4: return 4;
    default: return 8;
  }
}

// Reads `width` bytes with the most significant first, so bytes 01 02 at width 2 give 0x0102.
std::uint64_t get_be(const std::uint8_t* p, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// put_varint writes at most nine bytes, the longest form read_varint_slow accepts, so tmp holds
// any value.
void write_varint(std::uint64_t v, Bytes& out) {
  std::uint8_t tmp[9];
  std::size_t n = put_varint(v, tmp);
  out.insert(out.end(), tmp, tmp + n);
}

Bytes write_varint(std::uint64_t v) {
  Bytes out;
  write_varint(v, out);
  return out;
}

// Each of the first eight bytes adds its low seven bits, most significant group first, and a clear
// high bit ends the varint. A ninth byte adds all eight bits, so nine bytes cover 64. Example: 81
// 00 gives (1 << 7) | 0 = 128, length 2. The bound is written as i >= size - position so that
// position + i cannot wrap.
StorageResult<VarintRead> read_varint_slow(std::span<const std::uint8_t> buf, std::size_t position) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (position >= buf.size() || i >= buf.size() - position)
      return integrity_fail("varint: buffer too short");
    std::uint8_t b = buf[position + i];
    if (i == 8) return VarintRead{(v << 8) | b, 9};
    v = (v << 7) | (b & 0x7f);
    if ((b & 0x80) == 0) return VarintRead{v, i + 1};
  }
  return integrity_fail("varint: buffer too short");  // not reached
}

// For n bytes, text is 2n + 12 (even) and blob 2n + 13 (odd). The integers 0 and 1 map to 8 and 9,
// which have no body. Other integers take the narrowest of 1, 2 or 4 bytes that holds them, or 6
// for 8 bytes. Examples: "abc" gives 18, a 3-byte blob 19, 200 gives 2.
std::uint64_t serial_type(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return 0;
    case Value::Kind::Float: return 7;
    case Value::Kind::Text: return 2 * static_cast<std::uint64_t>(v.as_text().size()) + 12;
    case Value::Kind::Blob: return 2 * static_cast<std::uint64_t>(v.as_blob().size()) + 13;
    case Value::Kind::Int: {
      std::int64_t i = v.as_int();
      if (i == 0) return 8;
      if (i == 1) return 9;
      if (i >= -128 && i <= 127) return 1;
      if (i >= -32768 && i <= 32767) return 2;
      if (i >= INT32_MIN && i <= INT32_MAX) return 4;
      return 6;
    }
  }
  return 0;
}

void encode_record(const std::vector<Value>& values, Bytes& out) {
  // The serial types go on the stack for any usual width of row, and the
  // record's whole length is reserved at once: the growth of two buffers
  // cost more than the encoding of a short row.
  constexpr std::size_t kStackColumns = 64;
  std::uint8_t stack_types[kStackColumns * 9];
  Bytes heap_types;
  std::uint8_t* types = stack_types;
  if (values.size() > kStackColumns) {
    heap_types.resize(values.size() * 9);
    types = heap_types.data();
  }
  std::size_t n = 0;
  std::size_t body = 0;
  // The first pass stores each serial varint in `types` and sums the body, so the record's exact
  // size is known before anything is written. `types` has nine bytes per column, room for the
  // longest varint.
  for (const Value& v : values) {
    std::uint64_t st = serial_type(v);
    n += put_varint(st, types + n);
    switch (v.kind()) {
      case Value::Kind::Int: body += st == 8 || st == 9 ? 0 : int_width(st); break;
      case Value::Kind::Float: body += 8; break;
      case Value::Kind::Text: body += v.as_text().size(); break;
      case Value::Kind::Blob: body += v.as_blob().size(); break;
      case Value::Kind::Null: break;
    }
  }
  // h is the header length including its own varint, which grows once h leaves one-byte range, so
  // it is recomputed until it settles. Example: n = 127 gives h = 128, which needs two bytes, so h
  // becomes 129, which also needs two and holds.
  std::uint64_t h = n + 1;
  for (int round = 0; round < 4; ++round) {
    std::uint64_t next = n + varint_length(h);
    if (next == h) break;
    h = next;
  }
  // Geometric growth still, for callers that append records one after
  // another to one buffer.
  const std::size_t start = out.size();
  // This is exactly the number of bytes written below, so p ends at out.data() + need.
  const std::size_t need = start + varint_length(h) + n + body;
  if (out.capacity() < need) out.reserve(std::max(need, 2 * out.capacity()));
  // The record is written through a pointer into its whole length: appended
  // a byte or a value at a time (a text's chars converted one by one), the
  // body cost more than the rest of the encoding.
  out.resize(need);
  // p is taken after resize, because resize may move the buffer.
  std::uint8_t* p = out.data() + start;
  p += put_varint(h, p);
  std::memcpy(p, types, n);
  p += n;
  // Writes the low `width` bytes most significant first, the inverse of get_be. A negative integer
  // keeps its two's-complement low bytes, so -2 at width 1 is FE.
  auto be = [&p](std::uint64_t v, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // An empty text or blob may have a null data(), and memcpy must not get a null pointer even with
  // length 0.
  auto bytes = [&p](const void* src, std::size_t len) {
    if (len != 0) std::memcpy(p, src, len);
    p += len;
  };
  for (const Value& v : values) {
    switch (v.kind()) {
      case Value::Kind::Int: {
        std::uint64_t st = serial_type(v);
        // The serial is recomputed so the width matches the one counted in the first pass.
        if (st != 8 && st != 9) be(static_cast<std::uint64_t>(v.as_int()), int_width(st));
        break;
      }
      case Value::Kind::Float: be(std::bit_cast<std::uint64_t>(v.as_float()), 8); break;
      case Value::Kind::Text: bytes(v.as_text().data(), v.as_text().size()); break;
      case Value::Kind::Blob: bytes(v.as_blob().data(), v.as_blob().size()); break;
      case Value::Kind::Null: break;
    }
  }
}

Bytes encode_record(const std::vector<Value>& values) {
  Bytes out;
  encode_record(values, out);
  return out;
}

// header_size counts from `start` and includes its own varint. A value with the top bit set would
// be negative as a signed size, so it is refused. The end may equal buf_len but not exceed it:
// start 10 with size 5 needs buf_len of at least 15.
StorageResult<std::size_t> read_record_header(std::size_t start, std::uint64_t header_size,
                                              std::size_t buf_len) {
  if (header_size >> 63) return integrity_fail("record: negative header size");
  std::size_t end;
  if (add_overflows(start, header_size, end)) return integrity_fail("record: header end offset overflow");
  if (buf_len < end) return integrity_fail("record: header runs past buffer");
  return end;
}

// Gives the widths serial_type assigns. From 12 up the result is (serial - 12) / 2, so 18 and 19
// both give 3. Negative serials and 3, 5, 10 and 11 are refused.
StorageResult<std::size_t> serial_body_length(std::int64_t serial) {
  switch (serial) {
    case 0: case 8: case 9: return 0;
    case 1: return 1;
    case 2: return 2;
    case 4: return 4;
    case 6: case 7: return 8;
    default: break;
  }
  if (serial >= 12) return static_cast<std::size_t>((serial - 12) / 2);
  return integrity_fail("record: unknown serial type " + std::to_string(serial));
}

namespace {

// The value of a field check_value passes, built in `out`; false, with `out`
// untouched, for any other. The one place a field's bytes become a value: a
// row's fields are built in place through it, where a result for each was
// built, moved into the row and destroyed twice.
bool read_field(std::int64_t serial, std::size_t body_len, std::span<const std::uint8_t> buf,
                std::size_t position, Value& out) {
  if (serial == 0) {
    out = Value::null();
    return true;
  }
  if (serial == 8 || serial == 9) {
    out = Value::integer(serial - 8);
    return true;
  }
  // A float's length is fixed at eight bytes; the other kinds use body_len.
  const std::size_t len = serial == 7 ? 8 : body_len;
  std::size_t end;
  if (add_overflows(position, len, end) || end > buf.size()) return false;
  const std::uint8_t* p = buf.data() + position;
  if (serial == 7) {
    out = Value::real(std::bit_cast<double>(get_be(p, 8)));
  } else if (serial >= 13 && (serial & 1)) {
    out = Value::blob(Bytes(p, p + len));
  } else if (serial >= 12) {
    const char* text = reinterpret_cast<const char*>(p);
    if (!platform::utf8::valid(text, len)) return false;
    out = Value::text(std::string(text, len));
  } else {
    // Sign extension: the value is shifted up until its top bit is bit 63, then shifted back
    // arithmetically. Example: the single byte FE gives shift 56 and then -2; eight bytes give
    // shift 0.
    const unsigned shift = static_cast<unsigned>(64 - 8 * len);
    out = Value::integer(static_cast<std::int64_t>(get_be(p, len) << shift) >> shift);
  }
  return true;
}

// Why read_field declined a field: check_value makes the same checks.
std::unexpected<StorageError> field_error(std::int64_t serial, std::size_t body_len,
                                          std::span<const std::uint8_t> buf, std::size_t position) {
  // check_value's message names which test the field failed.
  auto st = check_value(serial, body_len, buf, position);
  if (!st) return fail(st.error());
  return integrity_fail("record: field of serial type " + std::to_string(serial) + " unreadable");  // not reached
}

}  // namespace

// Decodes one field; the caller has already read its serial and body length, and its bytes start
// at `position`.
StorageResult<Value> decode_value(std::int64_t serial, std::size_t body_len,
                                  std::span<const std::uint8_t> buf, std::size_t position) {
  Value v;
  if (!read_field(serial, body_len, buf, position, v)) return field_error(serial, body_len, buf, position);
  return v;
}

// Runs read_field's tests in the same order without building a value, so its first failure is the
// reason read_field refused. Serials 0, 8 and 9 have no body and always pass. An offset overflow
// is reported apart from a body that runs past the buffer.
StorageStatus check_value(std::int64_t serial, std::size_t body_len,
                          std::span<const std::uint8_t> buf, std::size_t position) {
  if (serial == 0 || serial == 8 || serial == 9) return {};
  std::size_t len = serial == 7 ? 8 : body_len;
  std::size_t end;
  if (add_overflows(position, len, end)) return integrity_fail("record: body end offset overflow");
  bool short_buf = end > buf.size();
  if (serial == 7) {
    if (short_buf) return integrity_fail("record: float body past end");
    return {};
  }
  if (serial >= 13 && (serial & 1)) {
    if (short_buf) return integrity_fail("record: blob body past end");
    return {};
  }
  if (serial >= 12) {
    if (short_buf) return integrity_fail("record: text body past end");
    if (!platform::utf8::valid(reinterpret_cast<const char*>(buf.data() + position), len)) {
      return integrity_fail("record: text column is not valid UTF-8");
    }
    return {};
  }
  if (short_buf) return integrity_fail("record: integer body past end");
  return {};
}

namespace {

StorageResult<DecodedRecord> decode_impl(std::span<const std::uint8_t> buf, std::size_t start,
                                         const std::vector<bool>* wanted) {
  // The header-size varint opens the record. Its value counts from `start`, and the serial types
  // begin right after it.
  auto h = read_varint(buf, start);
  if (!h) return fail(h.error());
  std::size_t position;
  if (add_overflows(start, h->length, position)) return integrity_fail("record: header offset overflow");
  auto header_end = read_record_header(start, h->value, buf.size());
  if (!header_end) return fail(header_end.error());
  // The serial types of any usual width of row stay on the stack; a wider
  // row's go on in a vector. A heap buffer per record cost as much as
  // decoding a short row's fields.
  constexpr std::size_t kStackColumns = 64;
  std::int64_t stack_serials[kStackColumns];
  std::vector<std::int64_t> heap_serials;
  std::size_t count = 0;
  while (position < *header_end) {
    auto st = read_varint(buf, position);
    if (!st) return fail(st.error());
    const auto serial = static_cast<std::int64_t>(st->value);
    // The first 64 serials stay on the stack. At the 65th they are copied into the vector, which
    // then holds them all, so `serials` reads from one array only.
    if (count < kStackColumns) {
      stack_serials[count] = serial;
    } else {
      if (count == kStackColumns) heap_serials.assign(stack_serials, stack_serials + kStackColumns);
      heap_serials.push_back(serial);
    }
    ++count;
    if (add_overflows(position, st->length, position)) return integrity_fail("record: header offset overflow");
  }
  const std::int64_t* serials = count <= kStackColumns ? stack_serials : heap_serials.data();
  DecodedRecord out;
  out.values.reserve(count);
  std::size_t body = *header_end;
  for (std::size_t j = 0; j < count; ++j) {
    auto len = serial_body_length(serials[j]);
    if (!len) return fail(len.error());
    // A null `wanted` keeps every column, and columns past its end count as unwanted. An unwanted
    // column gets a default-constructed Value so indexes stay aligned. Its bytes are neither read
    // nor checked, but its length still advances `body`.
    bool want = !wanted || (j < wanted->size() && (*wanted)[j]);
    if (!want) {
      out.values.emplace_back();
    } else if (!read_field(serials[j], *len, buf, body, out.values.emplace_back())) {
      return field_error(serials[j], *len, buf, body);
    }
    if (add_overflows(body, *len, body)) return integrity_fail("record: body offset overflow");
  }
  // consumed counts the bytes from `start` to the end of the last field.
  out.consumed = body - start;
  return out;
}

}  // namespace

StorageResult<DecodedRecord> decode_record(std::span<const std::uint8_t> buf, std::size_t start) {
  return decode_impl(buf, start, nullptr);
}

// Unwanted columns come back as default-constructed Values at their indexes, and the record's
// length is dropped.
StorageResult<std::vector<Value>> decode_record_projected(std::span<const std::uint8_t> buf,
                                                          std::size_t start,
                                                          const std::vector<bool>& wanted) {
  auto r = decode_impl(buf, start, &wanted);
  if (!r) return fail(r.error());
  return std::move(r->values);
}

}  // namespace vmn::store::codec
