// Table scans: reading the rows of one table's B-tree for the executor.
//
// Two ways through a table. The leaf-chain walk reads leaves without
// counting page reads, adds one to the store's cells-visited counter per
// cell, and decodes only selected columns. The full scan goes through the
// store's full-scan operation (one count on the full-scan counter, no cells
// visited) and decodes every field of every record, so any damaged record
// fails it.
//
// Every scan builds working rows by one rule: the table's columns in
// declared order (a column the record does not hold, or that is not
// selected, is Null), then "_rowkey" = the row key; a column itself named
// "_rowkey" gets the key. `stream_rows` is the engine of all of them: rows
// are filtered and handed over one at a time, and a row's other columns are
// decoded only when the receiver takes the row.
//
// Thread-safety: runs on the caller's thread under the connection's mutex;
// the only shared writes are the store's atomic counters.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/scan_record.hpp"
#include "vmn/engine/exec/leaf_chain.hpp"
#include "vmn/engine/exec/sound_run.hpp"
#include "vmn/engine/parse/ast.hpp"
#include "vmn/engine/eval/eval.hpp"
#include "vmn/engine/catalog/meta.hpp"

namespace vmn::engine::exec {

using Columns = std::vector<std::string>;

// Where a name of a working row comes from during a scan.
struct FieldRef {
  enum class Kind : uint8_t { Field, RowKey, Absent } kind = Kind::Absent;
  size_t index = 0;  // the column position for Field
};
FieldRef resolve_field(const Columns& columns, std::string_view name);

// What one streaming scan decodes and keeps.
struct ScanSpec {
  // Through the store's full scan, every field decoded or checked (the
  // errors of a whole-record decode); otherwise the leaf-chain walk.
  bool full = false;
  std::vector<bool> first;  // decoded for every row (WHERE reads these)
  std::vector<bool> rest;   // decoded only for a row that is taken
  // In a leaf walk, `rest` fields are checked for every row (as a decode of
  // first+rest would), unless `check_rest_on_take` is set, in which case a
  // damaged `rest` field fails only when its row is taken.
  bool check_rest_on_take = false;
  const Expr* where = nullptr;  // rows whose WHERE truth is not True are skipped
  // Whether WHERE reads "_rowkey" as the row key; the writers' rows hold
  // only the table's columns.
  bool rowkey = true;
  // A second look, within one statement, at a table it has read already:
  // a leaf walk from this first leaf that counts nothing.
  std::optional<uint32_t> again;
  // For a full scan: DELETE's memo of the table's leaf chain, laid out anew
  // from this walk when it holds nothing current (delete_chain.hpp), and a
  // lookup's run, charted from it likewise (lookup.hpp).
  LeafChain* remember = nullptr;
  SoundRun* chart = nullptr;
};

// One row of a streaming scan, valid during the receiver's call.
class ScanRow {
 public:
  int64_t key() const { return key_; }
  // A field of the `first` selection (Null when not selected or absent).
  const Value& field(size_t j) const { return (*values_)[j]; }
  Value get(const FieldRef& ref) const;
  // Field j as stored (serial type and body bytes), whether selected or
  // not; false when the record has no field j. Only for a record the scan
  // has checked: any field of a record a full scan hands over.
  bool raw(size_t j, int64_t& serial, std::span<const uint8_t>& body) const {
    return fields_->raw(j, serial, body);
  }
  // Field j decoded (Null when the record has no field j), selected or
  // not; for a field the scan has checked.
  Value decoded(size_t j) const {
    auto v = fields_->decode(j);
    return v ? std::move(*v) : Value();
  }
  // The cached image of the leaf whose record this is, when the walk tells
  // it (the store's full scan does), else null. The record's bytes lie in
  // it unless the record spills to overflow pages.
  const vmn::store::PageRef* leaf_image() const { return image_; }
  // The working row with the `first` and `rest` selections decoded.
  Result<RowMap> take();
  // The same as column values (Null where not selected), without building
  // a working row.
  Result<std::vector<Value>> take_values();
  // The same values decoded in place, for a receiver that copies them out
  // through field(): nothing is allocated for the row to keep, and the scan
  // sets them back to Null at the next record as it does after take_values.
  Status load();

 private:
  friend class RowStream;
  int64_t key_ = 0;
  std::vector<Value>* values_ = nullptr;
  RecordFields* fields_ = nullptr;
  const Columns* columns_ = nullptr;
  const ScanSpec* spec_ = nullptr;
  const FieldPlan* rest_ = nullptr;  // decodes `rest` less `first`
  const vmn::store::PageRef* image_ = nullptr;
};

// Returns false to end the scan early.
using RowSink = std::function<Result<bool>(ScanRow&)>;

Status stream_rows(Store& store, uint32_t root, const Columns& columns, const ScanSpec& spec,
                   const RowSink& sink);

// Builds the working row of one record's values.
RowMap make_row(const Columns& columns, std::vector<Value> values, int64_t key);

// The scans the access paths use. Rows appended before a failure stay in
// `out`; callers drop them.
Status scan_all_rows(Store& store, uint32_t root, const Columns& columns,
                     const std::vector<bool>& mask, std::vector<RowMap>& out);
Status scan_where(Store& store, uint32_t root, const Columns& columns,
                  const std::vector<bool>& mask, const Expr& where, int64_t& counter);
enum class ScanEnd : uint8_t { Finished, EarlyStop };
// Stops (EarlyStop) once `out` holds at least `early_stop` rows.
Result<ScanEnd> scan_early_limit(Store& store, uint32_t root, const Columns& columns,
                                 const std::vector<bool>& filter_mask,
                                 const std::vector<bool>& row_mask, bool row_mask_any,
                                 const Expr* where, std::optional<int64_t> early_stop,
                                 std::vector<RowMap>& out);
Result<std::vector<RowMap>> scan_rows(Store& store, uint32_t root, const Columns& columns);
// The store's cached row count; nothing is decoded.
Result<int64_t> count_rows(Store& store, uint32_t root);

}  // namespace vmn::engine::exec
