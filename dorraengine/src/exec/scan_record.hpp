// One stored record read field by field, for the table scans.
//
// The header is read once; each field is then decoded, only checked, or
// skipped, always in column order, so the first error reported is the one
// the codec's whole-record decoder would report for the same selection.
// Checking without decoding lets a scan that must notice any damaged field
// (the full-scan paths) skip building the values it does not need.
//
// Thread-safety: one reader per thread; it borrows the record bytes for the
// duration of one record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vmn/engine/error.hpp"
#include "vmn/store/codec.hpp"

namespace vmn::engine::exec {

class RecordFields {
 public:
  // Reads the header of `rec` (borrowed until the next parse).
  vmn::store::StorageStatus parse(std::span<const uint8_t> rec);

  size_t size() const { return serials_.size(); }

  // Walks the fields in order: field j is decoded into out[j] when
  // want[j] (j < want.size() and j < out.size()), else checked (as decoding
  // would, without building the value) when `check_all` or check[j], else
  // skipped.
  vmn::store::StorageStatus load(const std::vector<bool>& want, std::vector<Value>& out,
                                 const std::vector<bool>* check, bool check_all);
  // Decodes field j (Null when the record has no field j); meant for fields
  // that an earlier load checked.
  vmn::store::StorageResult<Value> decode(size_t j) const;

 private:
  std::span<const uint8_t> rec_;
  std::vector<int64_t> serials_;
  std::vector<size_t> lengths_;
  std::vector<size_t> offsets_;
  // Fields from `broken_at_` on cannot be located: a bad serial type or an
  // offset overflow; the error is reported when a walk reaches that field.
  // (Field j == size() means: after the last field.)
  std::optional<size_t> broken_at_;
  std::optional<vmn::store::StorageError> broken_;
};

// The Operational "row decode: " error for a record that does not decode.
EngineError row_decode_error(const vmn::store::StorageError& err);

}  // namespace vmn::engine::exec
