#include "exec/scan_record.hpp"

#include <bit>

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
  uint64_t raw = 0;
  for (size_t i = 0; i < len; ++i) raw = (raw << 8) | buf[position + i];
  if (serial == 7) {
    out = Value::real(std::bit_cast<double>(raw));
  } else {
    unsigned shift = static_cast<unsigned>(64 - 8 * len);
    out = Value::integer(static_cast<int64_t>(raw << shift) >> shift);
  }
  return true;
}

}  // namespace

StorageStatus RecordFields::parse(std::span<const uint8_t> rec) {
  rec_ = rec;
  serials_.clear();
  lengths_.clear();
  offsets_.clear();
  auto h = codec::read_varint(rec, 0);
  if (!h) return std::unexpected(std::move(h).error());
  size_t position = h->length;
  auto header_end = codec::read_record_header(0, h->value, rec.size());
  if (!header_end) return std::unexpected(std::move(header_end).error());
  while (position < *header_end) {
    auto st = codec::read_varint(rec, position);
    if (!st) return std::unexpected(std::move(st).error());
    serials_.push_back(static_cast<int64_t>(st->value));
    position += st->length;
  }
  broken_at_.reset();
  broken_.reset();
  size_t body = *header_end;
  for (size_t j = 0; j < serials_.size(); ++j) {
    size_t n;
    if (!body_length(serials_[j], n)) {
      broken_at_ = j;
      broken_ = codec::serial_body_length(serials_[j]).error();
      break;
    }
    auto len = &n;
    lengths_.push_back(*len);
    offsets_.push_back(body);
    if (*len > SIZE_MAX - body) {
      // The codec reports this only after field j itself was handled.
      broken_at_ = j + 1;
      broken_ = vmn::store::StorageError::integrity("record: body offset overflow");
      break;
    }
    body += *len;
  }
  return {};
}

StorageStatus RecordFields::load(const std::vector<bool>& want, std::vector<Value>& out,
                                 const std::vector<bool>* check, bool check_all) {
  for (size_t j = 0; j < serials_.size(); ++j) {
    if (broken_at_ && j == *broken_at_) return std::unexpected(*broken_);
    bool wanted = j < want.size() && want[j] && j < out.size();
    int64_t serial = serials_[j];
    if (wanted) {
      if (decode_number(serial, lengths_[j], rec_, offsets_[j], out[j])) continue;
      auto v = codec::decode_value(serial, lengths_[j], rec_, offsets_[j]);
      if (!v) return std::unexpected(std::move(v).error());
      out[j] = std::move(*v);
    } else if (check_all || (check && j < check->size() && (*check)[j])) {
      // Numbers need only their bounds; texts and blobs go to the codec.
      if (serial < 12 && (serial == 0 || serial == 8 || serial == 9 ||
                          fits(offsets_[j], lengths_[j], rec_.size()))) {
        continue;
      }
      if (auto c = codec::check_value(serial, lengths_[j], rec_, offsets_[j]); !c) return c;
    }
  }
  if (broken_at_ && *broken_at_ == serials_.size()) return std::unexpected(*broken_);
  return {};
}

StorageResult<Value> RecordFields::decode(size_t j) const {
  if (j >= lengths_.size()) return Value();
  return codec::decode_value(serials_[j], lengths_[j], rec_, offsets_[j]);
}

EngineError row_decode_error(const vmn::store::StorageError& err) {
  return EngineError::operational("row decode: " + err.to_string());
}

}  // namespace vmn::engine::exec
