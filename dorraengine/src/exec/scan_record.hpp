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

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vmn/engine/error.hpp"
#include "vmn/engine/conn/packed_rows.hpp"
#include "vmn/store/codec.hpp"

namespace vmn::engine::exec {

// What a walk over one record does with each field, by column position:
// build its value, only check it (as decoding would, without building the
// value), or pass over it. Made once per scan.
enum class FieldAction : uint8_t { Skip, Check, Decode };
struct FieldPlan {
  std::vector<FieldAction> actions;
  FieldAction beyond = FieldAction::Skip;  // fields past the end of `actions`

  // Field j is decoded when want[j] (j < want.size(), j < out_size), else
  // checked when `check_all` or check[j], else skipped.
  static FieldPlan of(const std::vector<bool>& want, size_t out_size,
                      const std::vector<bool>* check, bool check_all);
  // The same checks, no value built.
  FieldPlan checks_only() const;
  FieldAction at(size_t j) const { return j < actions.size() ? actions[j] : beyond; }
};

class RecordFields {
 public:
  // Reads the header of `rec` (borrowed until the next parse).
  vmn::store::StorageStatus parse(std::span<const uint8_t> rec);
  // parse(rec), then whether run() with a plan that checks every field and
  // decodes none passes (false: some field fails it). A record laid out the
  // usual way is read and checked in one pass over its header.
  vmn::store::StorageResult<bool> parse_checked(std::span<const uint8_t> rec);

  size_t size() const { return declared_; }

  // Walks the fields in order, doing what `plan` says with each; decoded
  // values go to out[j] (`out` must hold a slot for every decoded field).
  // The first failure in field order is returned: the codec's own error for
  // that field, so a record fails here exactly as its whole decode would
  // for the same selection.
  vmn::store::StorageStatus run(const FieldPlan& plan, std::vector<Value>* out);
  // Decodes field j (Null when the record has no field j); meant for fields
  // that an earlier walk checked.
  vmn::store::StorageResult<Value> decode(size_t j) const;

  // Field j as stored, for a field that was checked: its serial type and
  // body bytes. False when the record has no field j.
  bool raw(size_t j, int64_t& serial, std::span<const uint8_t>& body) const {
    if (j >= located_) return false;
    const Field& f = fields_[j];
    serial = f.serial;
    body = rec_.subspan(f.offset, f.length);
    return true;
  }

 private:
  struct Field {
    int64_t serial;
    size_t length;
    size_t offset;
  };
  // parse() of a record laid out the usual way: a header size of one byte,
  // serial types of one or two bytes inside the header, each of a known
  // type with its body inside the record, and with kCheck each text ASCII.
  // False, with nothing to go by, for any other record: the general parse
  // takes it.
  template <bool kCheck>
  bool parse_usual(std::span<const uint8_t> rec);

  std::span<const uint8_t> rec_;
  // Reused from record to record: only the first `declared_` entries
  // belong to the current one, and of those the first `located_` have
  // their body placed (all of them unless the record is broken).
  std::vector<Field> fields_;
  size_t declared_ = 0;  // serial types in the header
  size_t located_ = 0;
  // Fields from `broken_at_` on cannot be located: a bad serial type or an
  // offset overflow; the error is reported when a walk reaches that field.
  // (Field j == declared_ means: after the last field.)
  std::optional<size_t> broken_at_;
  std::optional<vmn::store::StorageError> broken_;
};

// Field j of a record that passed the whole-record check, found without
// reading the header past it: `present` false when the record has no field
// j, else its serial type and body. False when the bytes are not those of
// a sound record (the caller then reads the record the checking way, which
// reports the fault).
bool locate_field_slow(std::span<const uint8_t> rec, size_t j, bool& present, int64_t& serial,
                       std::span<const uint8_t>& body);
// Inline for the usual header, of one-byte varints up to field j.
inline bool locate_field(std::span<const uint8_t> rec, size_t j, bool& present, int64_t& serial,
                         std::span<const uint8_t>& body) {
  const size_t size = rec.size();
  if (size == 0 || rec[0] >= 0x80) return locate_field_slow(rec, j, present, serial, body);
  const size_t header_end = rec[0];
  if (header_end < 1 || header_end > size) return false;
  size_t offset = header_end;
  for (size_t f = 0, position = 1;; ++f, ++position) {
    if (position >= header_end) {
      present = false;
      return true;
    }
    const uint8_t st = rec[position];
    size_t len = 0;
    switch (st) {
      case 0: case 8: case 9: len = 0; break;
      case 1: len = 1; break;
      case 2: len = 2; break;
      case 4: len = 4; break;
      case 6: case 7: len = 8; break;
      default:
        if (st >= 0x80) return locate_field_slow(rec, j, present, serial, body);
        if (st < 12) return false;
        len = static_cast<size_t>(st - 12) / 2;
    }
    if (offset > size || len > size - offset) return false;
    if (f == j) {
      present = true;
      serial = st;
      body = rec.subspan(offset, len);
      return true;
    }
    offset += len;
  }
}

// A stored number's integer (with `is_float` false) or float; false for a
// serial type that is not a number's.
inline bool stored_number_parts(int64_t serial, std::span<const uint8_t> body, int64_t& i, double& f,
                                bool& is_float) {
  is_float = false;
  switch (serial) {
    case 8: case 9: i = serial - 8; return true;
    case 1: case 2: case 4: case 6: case 7: break;
    default: return false;
  }
  uint64_t raw = 0;
  switch (body.size()) {
    case 8:
      std::memcpy(&raw, body.data(), 8);
      raw = std::byteswap(raw);
      break;
    case 4: {
      uint32_t x;
      std::memcpy(&x, body.data(), 4);
      raw = std::byteswap(x);
      break;
    }
    default:
      for (uint8_t b : body) raw = (raw << 8) | b;
  }
  if (serial == 7) {
    is_float = true;
    f = std::bit_cast<double>(raw);
  } else {
    const unsigned shift = static_cast<unsigned>(64 - 8 * body.size());
    i = static_cast<int64_t>(raw << shift) >> shift;
  }
  return true;
}

// A field of a record that passed the whole-record check, as the value its
// decoding gives, with a text's or blob's bytes left where they are stored:
// what a result copies out needs no value built first.
inline PackedRows::Field stored_field(int64_t serial, std::span<const uint8_t> body) {
  using Kind = vmn::store::Value::Kind;
  PackedRows::Field f;
  bool is_float = false;
  if (serial == 0) {
    f.kind = Kind::Null;
  } else if (stored_number_parts(serial, body, f.i, f.f, is_float)) {
    f.kind = is_float ? Kind::Float : Kind::Int;
  } else {
    // A checked record's other serial types are texts (even) and blobs (odd).
    f.kind = serial & 1 ? Kind::Blob : Kind::Text;
    f.bytes = body.data();
    f.length = body.size();
  }
  return f;
}

// The Operational "row decode: " error for a record that does not decode.
EngineError row_decode_error(const vmn::store::StorageError& err);

// Whether a record about to be written passes the whole-record check a
// scan makes before it marks a leaf, so that its writer may vouch for it:
// an inline one may join a leaf that scans marked sound (Pager::mark_page)
// without taking the mark away, and one that spills leaves DELETE's memo
// to learn its new chain instead of reading the leaf again.
bool record_vouched(std::span<const uint8_t> record);

}  // namespace vmn::engine::exec
