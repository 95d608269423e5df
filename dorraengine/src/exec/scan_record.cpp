#include "exec/scan_record.hpp"

#include <algorithm>
#include <cstring>

#include "vmn/store/pager.hpp"

namespace vmn::engine::exec {

namespace codec = vmn::store::codec;
using vmn::store::StorageResult;
using vmn::store::StorageStatus;

namespace {

// The body lengths of codec::serial_body_length, inline for the common
// serial types; false where the codec must give its error.
inline bool body_length(int64_t serial, size_t& len) {
  switch (serial) {
    case 0: case 8: case 9: len = 0; return true;
    case 1: len = 1; return true;
    case 2: len = 2; return true;
    case 4: len = 4; return true;
    case 6: case 7: len = 8; return true;
    default: break;
  }
  if (serial >= 12) {
    len = static_cast<size_t>((serial - 12) / 2);
    return true;
  }
  return false;
}

inline bool fits(size_t position, size_t len, size_t size) {
  return position <= size && len <= size - position;
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline uint32_t load32(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Sixteen bytes a step, and a short text in two loads that may overlap: a
// marking walk tests every text of every record it reads.
inline bool ascii(const uint8_t* p, size_t len) {
  uint64_t any = 0;
  if (len >= 16) {
    for (size_t i = 0; i + 16 <= len; i += 16) any |= load64(p + i) | load64(p + i + 8);
    // The tail as the last sixteen bytes, overlapping what was read.
    any |= load64(p + len - 16) | load64(p + len - 8);
  } else if (len >= 8) {
    any = load64(p) | load64(p + len - 8);
  } else if (len >= 4) {
    any = load32(p) | load32(p + len - 4);
  } else {
    for (size_t i = 0; i < len; ++i) any |= p[i];
  }
  return (any & 0x8080808080808080ull) == 0;
}

// Numbers decoded in place, as codec::decode_value does; false for a text,
// a blob, or a body past the end, which the codec handles.
inline bool decode_number(int64_t serial, size_t len, std::span<const uint8_t> buf,
                          size_t position, Value& out) {
  switch (serial) {
    case 0: out = Value(); return true;
    case 8: out = Value::integer(0); return true;
    case 9: out = Value::integer(1); return true;
    case 1: case 2: case 4: case 6: case 7: break;
    default: return false;
  }
  if (!fits(position, len, buf.size())) return false;
  int64_t i = 0;
  double f = 0;
  bool is_float = false;
  stored_number_parts(serial, buf.subspan(position, len), i, f, is_float);
  out = is_float ? Value::real(f) : Value::integer(i);
  return true;
}

// The body lengths of serial types below 12, kNoLength for those without one.
constexpr uint8_t kNoLength = 0xFF;
constexpr uint8_t kSmallBodyLength[12] = {0, 1, 2, kNoLength, 4, kNoLength, 8, 8, 0, 0, kNoLength, kNoLength};

}  // namespace

template <bool kCheck>
bool RecordFields::parse_usual(std::span<const uint8_t> rec) {
  const size_t size = rec.size();
  if (size == 0 || rec[0] >= 0x80) return false;
  const size_t header_end = rec[0];
  if (header_end < 1 || header_end > size) return false;
  if (fields_.size() < header_end - 1) fields_.resize(header_end - 1);
  const uint8_t* p = rec.data();
  Field* out = fields_.data();
  size_t count = 0;
  size_t body = header_end;  // never past `size`
  for (size_t position = 1; position < header_end; ++count) {
    uint64_t serial = p[position];
    if (serial < 0x80) {
      ++position;
    } else {
      // A second byte that ends the varint inside the header.
      if (position + 1 >= header_end || p[position + 1] >= 0x80) return false;
      serial = ((serial & 0x7f) << 7) | p[position + 1];
      position += 2;
    }
    size_t len;
    if (serial < 12) {
      len = kSmallBodyLength[serial];
      if (len == kNoLength) return false;
    } else {
      len = static_cast<size_t>((serial - 12) / 2);
    }
    if (len > size - body) return false;
    if constexpr (kCheck) {
      if (serial >= 12 && (serial & 1) == 0 && !ascii(p + body, len)) return false;
    }
    out[count] = Field{static_cast<int64_t>(serial), len, body};
    body += len;
  }
  rec_ = rec;
  broken_at_.reset();
  broken_.reset();
  declared_ = located_ = count;
  return true;
}

StorageResult<bool> RecordFields::parse_checked(std::span<const uint8_t> rec) {
  // Every field of a usual record lies inside it, and its texts are ASCII:
  // run() with every field checked passes.
  if (parse_usual<true>(rec)) return true;
  if (auto r = parse(rec); !r) return std::unexpected(std::move(r).error());
  static const FieldPlan whole = FieldPlan::of({}, 0, nullptr, true);
  return static_cast<bool>(run(whole, nullptr));
}

StorageStatus RecordFields::parse(std::span<const uint8_t> rec) {
  if (parse_usual<false>(rec)) return {};
  rec_ = rec;
  broken_at_.reset();
  broken_.reset();
  auto h = codec::read_varint(rec, 0);
  if (!h) return std::unexpected(std::move(h).error());
  size_t position = h->length;
  auto header_end = codec::read_record_header(0, h->value, rec.size());
  if (!header_end) return std::unexpected(std::move(header_end).error());
  // Each serial type takes at least one header byte: room for all of them
  // without growing inside the loop.
  size_t most = *header_end > position ? *header_end - position : 0;
  if (fields_.size() < most) fields_.resize(most);
  size_t count = 0;
  size_t body = *header_end;
  while (position < *header_end) {
    int64_t serial;
    // Serial types below 128 (numbers, and texts and blobs up to 57 bytes)
    // are one byte.
    if (rec[position] < 0x80) {
      serial = rec[position];
      ++position;
    } else {
      auto st = codec::read_varint(rec, position);
      if (!st) return std::unexpected(std::move(st).error());
      serial = static_cast<int64_t>(st->value);
      position += st->length;
    }
    Field& f = fields_[count];
    f.serial = serial;
    if (!broken_at_) {
      // A field's body is placed as the header is read; the first that
      // cannot be placed is reported when a walk reaches it, after any
      // failure of the rest of the header.
      size_t n;
      if (!body_length(serial, n)) {
        broken_at_ = count;
        broken_ = codec::serial_body_length(serial).error();
        located_ = count;
      } else {
        f.length = n;
        f.offset = body;
        if (n > SIZE_MAX - body) {
          // The codec reports this only after field j itself was handled.
          broken_at_ = count + 1;
          broken_ = vmn::store::StorageError::integrity("record: body offset overflow");
          located_ = count + 1;
        } else {
          body += n;
        }
      }
    }
    ++count;
  }
  declared_ = count;
  if (!broken_at_) located_ = count;
  return {};
}

FieldPlan FieldPlan::of(const std::vector<bool>& want, size_t out_size,
                        const std::vector<bool>* check, bool check_all) {
  FieldPlan plan;
  size_t n = std::max(want.size(), check ? check->size() : 0);
  plan.actions.resize(n, FieldAction::Skip);
  for (size_t j = 0; j < n; ++j) {
    if (j < want.size() && want[j] && j < out_size) {
      plan.actions[j] = FieldAction::Decode;
    } else if (check_all || (check && j < check->size() && (*check)[j])) {
      plan.actions[j] = FieldAction::Check;
    }
  }
  plan.beyond = check_all ? FieldAction::Check : FieldAction::Skip;
  return plan;
}

FieldPlan FieldPlan::checks_only() const {
  FieldPlan plan = *this;
  for (FieldAction& a : plan.actions) {
    if (a == FieldAction::Decode) a = FieldAction::Check;
  }
  return plan;
}

StorageStatus RecordFields::run(const FieldPlan& plan, std::vector<Value>* out) {
  const size_t end = broken_at_ ? *broken_at_ : declared_;
  for (size_t j = 0; j < end; ++j) {
    FieldAction action = plan.at(j);
    if (action == FieldAction::Skip) continue;
    const Field& f = fields_[j];
    if (action == FieldAction::Decode) {
      if (decode_number(f.serial, f.length, rec_, f.offset, (*out)[j])) continue;
      // A text of ASCII bytes is valid UTF-8: made here, without the codec's
      // validation and its result wrapper; any other goes to the codec.
      if (f.serial >= 12 && (f.serial & 1) == 0 && fits(f.offset, f.length, rec_.size()) &&
          ascii(rec_.data() + f.offset, f.length)) {
        (*out)[j] = Value::text(std::string(reinterpret_cast<const char*>(rec_.data() + f.offset), f.length));
        continue;
      }
      auto v = codec::decode_value(f.serial, f.length, rec_, f.offset);
      if (!v) return std::unexpected(std::move(v).error());
      (*out)[j] = std::move(*v);
      continue;
    }
    // Numbers and blobs need only their bounds, and a text of ASCII bytes
    // is valid UTF-8; anything else goes to the codec for its verdict.
    if (f.serial == 0 || f.serial == 8 || f.serial == 9) continue;
    if (fits(f.offset, f.length, rec_.size()) &&
        (f.serial < 12 || (f.serial & 1) != 0 || ascii(rec_.data() + f.offset, f.length))) {
      continue;
    }
    if (auto c = codec::check_value(f.serial, f.length, rec_, f.offset); !c) return c;
  }
  if (broken_at_) return std::unexpected(*broken_);
  return {};
}

StorageResult<Value> RecordFields::decode(size_t j) const {
  if (j >= located_) return Value();
  const Field& f = fields_[j];
  return codec::decode_value(f.serial, f.length, rec_, f.offset);
}

bool locate_field_slow(std::span<const uint8_t> rec, size_t j, bool& present, int64_t& serial,
                       std::span<const uint8_t>& body) {
  auto varint = [&](size_t& position, uint64_t& v) {
    if (position < rec.size() && rec[position] < 0x80) {
      v = rec[position++];
      return true;
    }
    auto r = codec::read_varint(rec, position);
    if (!r) return false;
    v = r->value;
    position += r->length;
    return true;
  };
  size_t position = 0;
  uint64_t header_end = 0;
  if (!varint(position, header_end) || header_end > rec.size() || header_end < position) return false;
  size_t offset = static_cast<size_t>(header_end);
  for (size_t f = 0;; ++f) {
    if (position >= header_end) {
      present = false;
      return true;
    }
    uint64_t st = 0;
    if (!varint(position, st) || position > header_end) return false;
    size_t len = 0;
    if (st > INT64_MAX || !body_length(static_cast<int64_t>(st), len)) return false;
    if (!fits(offset, len, rec.size())) return false;
    if (f == j) {
      present = true;
      serial = static_cast<int64_t>(st);
      body = rec.subspan(offset, len);
      return true;
    }
    offset += len;
  }
}

EngineError row_decode_error(const vmn::store::StorageError& err) {
  return EngineError::operational("row decode: " + err.to_string());
}

bool record_vouched(std::span<const uint8_t> record) {
  thread_local RecordFields fields;
  auto r = fields.parse_checked(record);
  return r && *r;
}

}  // namespace vmn::engine::exec
