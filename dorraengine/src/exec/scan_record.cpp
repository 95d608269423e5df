#include "exec/scan_record.hpp"

namespace vmn::engine::exec {

namespace codec = vmn::store::codec;
using vmn::store::StorageResult;
using vmn::store::StorageStatus;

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
    auto len = codec::serial_body_length(serials_[j]);
    if (!len) {
      broken_at_ = j;
      broken_ = std::move(len).error();
      break;
    }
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
    if (wanted) {
      auto v = codec::decode_value(serials_[j], lengths_[j], rec_, offsets_[j]);
      if (!v) return std::unexpected(std::move(v).error());
      out[j] = std::move(*v);
    } else if (check_all || (check && j < check->size() && (*check)[j])) {
      if (auto c = codec::check_value(serials_[j], lengths_[j], rec_, offsets_[j]); !c) {
        return c;
      }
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
