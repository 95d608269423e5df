// The leaf-chain walk, the full-scan stream, and the scans built on them.
#include "exec/scan.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "exec/columns.hpp"
#include "exec/delete_chain.hpp"
#include "exec/full_walk.hpp"
#include "exec/leaf_walk.hpp"
#include "exec/lookup.hpp"
#include "exec/scan_filter.hpp"
#include "vmn/platform/try.hpp"
#include "vmn/store/btree/cursor.hpp"
#include "vmn/store/btree/overflow.hpp"
#include "vmn/store/btree/page.hpp"
#include "vmn/store/store.hpp"

namespace vmn::engine::exec {

namespace vs = vmn::store;
namespace page = vmn::store::page;

namespace {

// Pads the mask with false up to `n` columns (or cuts it to `n`), so indexing it by column
// position never runs past its end.
std::vector<bool> widened(std::vector<bool> mask, size_t n) {
  mask.resize(n, false);
  return mask;
}

}  // namespace

// "_rowkey" is tested before the columns, so a column itself named "_rowkey" resolves to the row
// key. The match is exact and takes the first of duplicate names. An unknown name gives Absent,
// which get() reads as Null.
FieldRef resolve_field(const Columns& columns, std::string_view name) {
  if (name == "_rowkey") return {FieldRef::Kind::RowKey, 0};
  for (size_t j = 0; j < columns.size(); ++j) {
    if (columns[j] == name) return {FieldRef::Kind::Field, j};
  }
  return {};
}

Value ScanRow::get(const FieldRef& ref) const {
  switch (ref.kind) {
    case FieldRef::Kind::Field:
      return (*values_)[ref.index];
    case FieldRef::Kind::RowKey:
      return Value::integer(key_);
    case FieldRef::Kind::Absent:
      break;
  }
  return Value();
}

// Runs one streaming scan: decodes, filters and hands over each record.
// On a marked leaf no record is checked again.
class RowStream : public MarkingVisitor<RowStream> {
 public:
  // WHERE's columns join `first`, and a column in both selections stays only in `first`, so it is
  // decoded once. Example: columns a,b,c, first={a}, rest={a,c}, WHERE reads b gives first_={a,b},
  // rest_only_={c}, touched_={a,b,c}.
  RowStream(const Columns& columns, const ScanSpec& spec, const RowSink& sink)
      : columns_(columns), spec_(spec), sink_(sink) {
    size_t n = columns.size();
    first_ = widened(spec.first, n);
    rest_only_ = widened(spec.rest, n);
    if (spec.where) {
      filter_ = FieldFilter(columns, *spec.where, spec.rowkey);
      ColumnSet reads = referenced_columns(spec.where);
      where_rowkey_ = spec.rowkey && reads.count("_rowkey") > 0;
      for (size_t j = 0; j < n; ++j) {
        if (reads.count(columns[j])) {
          first_[j] = true;
          where_fields_.push_back(j);
        }
      }
    }
    for (size_t j = 0; j < n; ++j) {
      if (first_[j]) rest_only_[j] = false;
      if (first_[j] || rest_only_[j]) touched_.push_back(j);
    }
    values_.resize(n);
    // A leaf walk checks the `rest` fields of every record through the load plan. A full scan, or
    // a scan that defers those checks to take(), passes no such list.
    const std::vector<bool>* check =
        spec.full || spec.check_rest_on_take ? nullptr : &rest_only_;
    load_plan_ = FieldPlan::of(first_, n, check, spec.full);
    verify_plan_ = load_plan_.checks_only();
    first_plan_ = FieldPlan::of(first_, n, nullptr, false);
    rest_plan_ = FieldPlan::of(rest_only_, n, nullptr, false);
    whole_plan_ = FieldPlan::of({}, 0, nullptr, true);
    // row_ holds pointers into this object's own members, so a copied or moved RowStream would
    // leave them pointing at the old one.
    row_.values_ = &values_;
    row_.fields_ = &fields_;
    row_.columns_ = &columns_;
    row_.spec_ = &spec_;
    row_.rest_ = &rest_plan_;
  }

  void leaf_image(const vs::PageRef& image) { row_.image_ = &image; }

  // Returning true moves on to the next record. The sink's own result is passed back, so a false
  // from the sink ends the walk.
  Result<bool> on_record(int64_t key, std::span<const uint8_t> record, bool /*overflow*/) {
    if (auto r = fields_.parse(record); !r) return std::unexpected(row_decode_error(r.error()));
    // The load plans write only selected fields, and take()/take_values() move values out.
    // Resetting every touched column keeps one record's values from showing through in the next.
    for (size_t j : touched_) values_[j] = Value();
    // The full scan's own plans check every field; a leaf walk checks what
    // it must, and the rest only to learn whether the leaf can be marked.
    if (deciding() && !spec_.full && !fields_.run(whole_plan_, nullptr)) unsound();
    FieldFilter::Verdict verdict = FieldFilter::Verdict::Evaluate;
    const FieldPlan* load = marked() ? &first_plan_ : &load_plan_;
    if (!filter_.empty()) {
      // Every field this record must have checked is checked first, so a
      // damaged record fails whether or not the filter would reject it;
      // the WHERE's values are built only for rows the filter lets through.
      if (!marked()) {
        if (auto r = fields_.run(verify_plan_, nullptr); !r) {
          return std::unexpected(row_decode_error(r.error()));
        }
      }
      verdict = filter_.decide(fields_);
      if (verdict == FieldFilter::Verdict::Reject) return true;
      // The verify plan has already run its checks here (or the leaf is marked), so only the
      // `first` fields are decoded.
      load = &first_plan_;
    }
    if (auto r = fields_.run(*load, &values_); !r) {
      return std::unexpected(row_decode_error(r.error()));
    }
    // Only an Evaluate verdict runs the full WHERE. With no filter the verdict stays Evaluate.
    if (spec_.where && verdict == FieldFilter::Verdict::Evaluate) {
      // scratch_ is reused from record to record. Each column WHERE reads is overwritten for every
      // record, so none of them holds a value from an earlier row.
      for (size_t j : where_fields_) scratch_.set(std::string_view(columns_[j]), values_[j]);
      if (where_rowkey_) scratch_.set("_rowkey", Value::integer(key));
      // False and unknown (Null) both skip the row.
      if (exec::row_matches(*spec_.where, scratch_) != Truth::True) return true;
    }
    row_.key_ = key;
    return sink_(row_);
  }

 private:
  FieldFilter filter_;
  const Columns& columns_;
  const ScanSpec& spec_;
  const RowSink& sink_;
  std::vector<bool> first_;
  std::vector<bool> rest_only_;
  std::vector<size_t> touched_;
  std::vector<size_t> where_fields_;
  bool where_rowkey_ = false;
  std::vector<Value> values_;
  FieldPlan load_plan_;    // decodes `first`, checks the fields the scan asks checked
  FieldPlan verify_plan_;  // the same checks, nothing decoded
  FieldPlan first_plan_;   // decodes `first` of a verified record
  FieldPlan rest_plan_;    // decodes the rest of a taken row
  FieldPlan whole_plan_;   // checks every field, decodes none
  RecordFields fields_;
  RowMap scratch_;
  ScanRow row_;
};

// Decodes the `rest` fields, then moves every column value into the row. "_rowkey" is set last, so
// it overrides a column of that name.
Result<RowMap> ScanRow::take() {
  if (auto r = fields_->run(*rest_, values_); !r) {
    return std::unexpected(row_decode_error(r.error()));
  }
  RowMap row;
  row.reserve(columns_->size() + 1);
  for (size_t j = 0; j < columns_->size(); ++j) {
    row.set(std::string_view((*columns_)[j]), std::move((*values_)[j]));
  }
  row.set("_rowkey", Value::integer(key_));
  return row;
}

// The vector is moved out and refilled with Nulls at full width, so the stream can still index
// every column on its next record.
Result<std::vector<Value>> ScanRow::take_values() {
  if (auto r = fields_->run(*rest_, values_); !r) {
    return std::unexpected(row_decode_error(r.error()));
  }
  std::vector<Value> out = std::move(*values_);
  values_->assign(columns_->size(), Value());
  return out;
}

// Nothing is moved out here: the decoded values stay in the stream's vector for the receiver to
// read through field().
Status ScanRow::load() {
  if (auto r = fields_->run(*rest_, values_); !r) {
    return std::unexpected(row_decode_error(r.error()));
  }
  return {};
}

namespace {

// walk_full, laying DELETE's memo out anew and charting a lookup's run as
// it goes (either may be null); each holds only once the walk has read the
// whole chain and ended well.
Status walk_full_recording(Store& store, uint32_t root, RowStream& stream, LeafChain* chain, SoundRun* run) {
  vs::Pager& pager = store.pager();
  const uint64_t mark = pager.change_mark();
  std::optional<ChainRecorder> record_chain;
  std::optional<RunRecorder> record_run;
  if (chain != nullptr) record_chain.emplace(pager, *chain, mark);
  if (run != nullptr) record_run.emplace(pager, *run, root, mark);
  FullWalk<RowStream> walk(pager, stream, nullptr);
  bool whole = true;
  auto scanned = store.tree(root).full_scan_leaves(
      [&](uint32_t page_no, const vs::Pager::MarkedPage& leaf) -> vs::StorageResult<bool> {
        auto go_on = walk.leaf(page_no, leaf);
        if (go_on && *go_on) {
          if (record_chain) record_chain->leaf(page_no, leaf, walk.sound(), walk.checked(), walk.spills());
          if (record_run) record_run->leaf(page_no, vs::bytes_of(leaf.image), walk.sound(), walk.spills());
        } else {
          whole = false;
        }
        return go_on;
      });
  VMN_TRY(walk.finish(std::move(scanned)));
  if (whole && record_chain) record_chain->end();
  if (whole && record_run) record_run->end();
  return {};
}

}  // namespace

// `again` is checked first, so a second look always takes the counting-free leaf walk even when
// `full` is set. `remember` and `chart` are used only by a full scan, and only when their memo
// asks for a walk.
Status stream_rows(Store& store, uint32_t root, const Columns& columns, const ScanSpec& spec,
                   const RowSink& sink) {
  RowStream stream(columns, spec, sink);
  if (spec.again) return walk_leaves(store, root, stream, spec.again);
  if (spec.full) {
    LeafChain* chain =
        spec.remember != nullptr && chain_wants_walk(store.pager(), *spec.remember) ? spec.remember : nullptr;
    SoundRun* run = spec.chart != nullptr && run_wants_walk(store.pager(), *spec.chart) ? spec.chart : nullptr;
    if (chain != nullptr || run != nullptr) return walk_full_recording(store, root, stream, chain, run);
  }
  return spec.full ? walk_full(store, root, stream) : walk_leaves(store, root, stream);
}

// Columns past the end of `values` get Null, and extra values are dropped. "_rowkey" is set after
// the columns, so it wins over a column of that name.
RowMap make_row(const Columns& columns, std::vector<Value> values, int64_t key) {
  RowMap row;
  row.reserve(columns.size() + 1);
  for (size_t j = 0; j < columns.size(); ++j) {
    row.set(std::string_view(columns[j]), j < values.size() ? std::move(values[j]) : Value());
  }
  row.set("_rowkey", Value::integer(key));
  return row;
}

// A leaf walk with no WHERE that takes every row.
Status scan_all_rows(Store& store, uint32_t root, const Columns& columns,
                     const std::vector<bool>& mask, std::vector<RowMap>& out) {
  ScanSpec spec;
  spec.first = mask;
  return stream_rows(store, root, columns, spec, [&out](ScanRow& r) -> Result<bool> {
    auto row = r.take();
    if (!row) return std::unexpected(std::move(row).error());
    out.push_back(std::move(*row));
    return true;
  });
}

// No row is taken, so `rest` fields are never decoded. `counter` is added to, not reset.
Status scan_where(Store& store, uint32_t root, const Columns& columns,
                  const std::vector<bool>& mask, const Expr& where, int64_t& counter) {
  ScanSpec spec;
  spec.first = mask;
  spec.where = &where;
  return stream_rows(store, root, columns, spec, [&counter](ScanRow&) -> Result<bool> {
    ++counter;
    return true;
  });
}

// `check_rest_on_take` makes a damaged `row_mask` field fail only when its row is taken. Rows
// already in `out` count toward `early_stop`. Example: with `out` empty and early_stop 3, the
// third row taken ends the scan with EarlyStop. With early_stop 0, the first taken row ends it.
Result<ScanEnd> scan_early_limit(Store& store, uint32_t root, const Columns& columns,
                                 const std::vector<bool>& filter_mask,
                                 const std::vector<bool>& row_mask, bool row_mask_any,
                                 const Expr* where, std::optional<int64_t> early_stop,
                                 std::vector<RowMap>& out) {
  ScanSpec spec;
  spec.first = filter_mask;
  if (row_mask_any) spec.rest = row_mask;
  spec.check_rest_on_take = true;
  spec.where = where;
  bool stopped = false;
  auto r = stream_rows(store, root, columns, spec, [&](ScanRow& row) -> Result<bool> {
    auto taken = row.take();
    if (!taken) return std::unexpected(std::move(taken).error());
    out.push_back(std::move(*taken));
    if (early_stop && static_cast<int64_t>(out.size()) >= *early_stop) {
      stopped = true;
      return false;
    }
    return true;
  });
  if (!r) return std::unexpected(std::move(r).error());
  return stopped ? ScanEnd::EarlyStop : ScanEnd::Finished;
}

// A full scan with every column in `first`, so any damaged record fails the whole read.
Result<std::vector<RowMap>> scan_rows(Store& store, uint32_t root, const Columns& columns) {
  ScanSpec spec;
  spec.full = true;
  spec.first.assign(columns.size(), true);
  std::vector<RowMap> out;
  auto r = stream_rows(store, root, columns, spec, [&out](ScanRow& row) -> Result<bool> {
    auto taken = row.take();
    if (!taken) return std::unexpected(std::move(taken).error());
    out.push_back(std::move(*taken));
    return true;
  });
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

// Store errors are converted to the engine's error type. A count too large for int64_t wraps in
// the cast.
Result<int64_t> count_rows(Store& store, uint32_t root) {
  auto n = store.tree_row_count(store.tree(root));
  if (!n) return converted(std::move(n).error());
  return static_cast<int64_t>(*n);
}

}  // namespace vmn::engine::exec
