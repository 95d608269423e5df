// The scanning access paths of SELECT: expression items, and the catch-all
// scan with its aggregate, sort, slice and projection.
//
// The catch-all scan streams: rows are filtered as they are read, an
// aggregate is fed without keeping rows, and ORDER BY ... LIMIT keeps only
// the best OFFSET + LIMIT rows seen so far (ties kept in scan order), each
// decoded whole only when it gets in.
#include <algorithm>

#include "exec/aggregate.hpp"
#include "exec/columns.hpp"
#include "exec/full_walk.hpp"
#include "exec/scan_record.hpp"
#include "exec/select.hpp"
#include "exec/sort.hpp"
#include "vmn/platform/try.hpp"

namespace vmn::engine::exec {

namespace {

// One found row: its key and its column values (Null where not decoded).
using Found = FoundRow;


// Tells scan_early_limit whether any column has to be decoded at all; an all-false mask means no
// field is read from the rows.
bool any_of(const std::vector<bool>& mask) {
  return std::find(mask.begin(), mask.end(), true) != mask.end();
}

// One ORDER BY term as read during a scan.
struct ScanTerm {
  // Where the term's value is read from: a stored field by index, the row key, or nowhere
  // (Absent).
  FieldRef ref;
  bool descending = false;
  // Passed on to sort_key together with descending, so the scan orders values the same way the
  // other sort paths do.
  bool datetime = false;
};

// Maps the term's column through order_column before resolving it to a field, so the scan reads
// the same column that sort_rows would order by.
ScanTerm scan_term(const Columns& columns, const OrderTerm& t) {
  return {resolve_field(columns, order_column(columns, t.column)), t.descending, t.datetime};
}

// Builds the one or two sort keys of a scanned row; the second key stays empty when the plan has
// no second ORDER BY term.
RowKeys keys_of(const ScanRow& row, const ScanTerm& first, const std::optional<ScanTerm>& second) {
  RowKeys k{sort_key(row.get(first.ref), first.descending, first.datetime), std::nullopt};
  if (second) k.second = sort_key(row.get(second->ref), second->descending, second->datetime);
  return k;
}

// Reads a ref from a row held whole; the caller must make sure a Field index is below
// values.size(). Absent gives a default Value.
Value found_value(const Found& row, const FieldRef& ref) {
  switch (ref.kind) {
    case FieldRef::Kind::Field:
      return row.values[ref.index];
    case FieldRef::Kind::RowKey:
      return Value::integer(row.key);
    case FieldRef::Kind::Absent:
      break;
  }
  return Value();
}

// The Found-row twin of the ScanRow version above. finish_found sorts with it, so rows read whole
// are ordered with the same keys a scan would build.
RowKeys keys_of(const Found& row, const ScanTerm& first, const std::optional<ScanTerm>& second) {
  RowKeys k{sort_key(found_value(row, first.ref), first.descending, first.datetime), std::nullopt};
  if (second) k.second = sort_key(found_value(row, second->ref), second->descending, second->datetime);
  return k;
}

}  // namespace

// For SELECT * the sources are every stored column in order. Otherwise they are the listed names,
// with "rowid" turned into the label field or the row key. A second pass then marks the last use
// of each field so project_found can move that value instead of copying it.
std::vector<OutputSource> output_sources(const std::vector<std::string>& select_list,
                                         const Columns& columns) {
  std::vector<OutputSource> out;
  const bool all = selects_all(select_list);
  const std::vector<std::string>& names = all ? columns : select_list;
  out.reserve(names.size());
  // Only a list that names "rowid" reads the label.
  const FieldRef label = all ? FieldRef{} : resolve_field(columns, "vec_label");
  for (const std::string& name : names) {
    FieldRef ref;
    if (!all && name == "rowid") {
      // With no label field, "rowid" becomes the row key; the 0 index is never read for a RowKey
      // ref.
      ref = label.kind == FieldRef::Kind::Field ? label : FieldRef{FieldRef::Kind::RowKey, 0};
    } else {
      ref = resolve_field(columns, name);
    }
    out.push_back({ref, false});
  }
  // This costs O(n²) in the length of the select list. Example: the list a, b, a gives last_use
  // false, true, true, so the first a is copied and the second a is moved.
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].ref.kind != FieldRef::Kind::Field) continue;
    bool later = false;
    for (size_t k = i + 1; k < out.size(); ++k) {
      later |= out[k].ref.kind == FieldRef::Kind::Field && out[k].ref.index == out[i].ref.index;
    }
    out[i].last_use = !later;
  }
  return out;
}

namespace {

// The output rows of `rows`, by position. A select list that takes every
// field in stored order (SELECT *) hands each row's vector over as it is.
std::vector<std::vector<Value>> project_found(std::vector<Found>& rows,
                                              const std::vector<OutputSource>& sources) {
  // whole is true only when source i reads stored field i for every i. Example: SELECT * over
  // columns (x, y, z) gives refs 0, 1, 2, and each row's vector can then be handed over as it is.
  bool whole = true;
  for (size_t i = 0; i < sources.size(); ++i) {
    whole &= sources[i].ref.kind == FieldRef::Kind::Field && sources[i].ref.index == i;
  }
  std::vector<std::vector<Value>> out;
  out.reserve(rows.size());
  for (Found& f : rows) {
    // A row whose vector length differs from the source count takes the per-field path below, even
    // when whole is true.
    if (whole && f.values.size() == sources.size()) {
      out.push_back(std::move(f.values));
      continue;
    }
    std::vector<Value> row;
    row.reserve(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
      Value v;
      switch (sources[i].ref.kind) {
        case FieldRef::Kind::Field: {
          Value& src = f.values[sources[i].ref.index];
          // A move is allowed only at the field's last use; an earlier source for the same field
          // must copy, because a later source still reads it.
          v = sources[i].last_use ? std::move(src) : src;
          break;
        }
        case FieldRef::Kind::RowKey:
          v = Value::integer(f.key);
          break;
        case FieldRef::Kind::Absent:
          break;
      }
      row.push_back(std::move(v));
    }
    out.push_back(std::move(row));
    // Each row's values are released as soon as it has been projected, so the input and output
    // rows are not both held in full.
    f.values = {};
  }
  return out;
}

// The best `k` rows by (keys, scan order), as a heap with the worst on top.
class TopRows {
 public:
  // k is the number of rows kept: OFFSET + LIMIT, because slicing happens after the sort.
  explicit TopRows(uint64_t k) : k_(k) {}

  // Whether a row with these keys would be kept.
  bool wanted(const RowKeys& keys) const {
    // When the heap is full, only strictly smaller keys get in. A row that ties the worst row is
    // refused, so among equal keys the earlier rows in scan order are the ones kept.
    return heap_.size() < k_ || compare_row_keys(keys, heap_.front().keys) == Ordering::Less;
  }
  void push(RowKeys keys, Found row) {
    // At capacity the worst row is evicted first, so the heap never holds more than k rows.
    if (heap_.size() >= k_) {
      std::pop_heap(heap_.begin(), heap_.end(), worse_last);
      heap_.pop_back();
    }
    // seq_ records scan order; worse_last uses it to break ties.
    heap_.push_back({std::move(keys), seq_++, std::move(row)});
    std::push_heap(heap_.begin(), heap_.end(), worse_last);
  }
  std::vector<Found> sorted() {
    // Sorting with worse_last leaves the rows best first, with ties in scan order. The rows are
    // moved out, so call this once, after the last push.
    std::sort(heap_.begin(), heap_.end(), worse_last);
    std::vector<Found> out;
    out.reserve(heap_.size());
    for (Entry& e : heap_) out.push_back(std::move(e.row));
    return out;
  }

 private:
  struct Entry {
    RowKeys keys;
    uint64_t seq;
    Found row;
  };
  // Ranks by keys and then by seq. Used as the heap's comparator, it puts the greatest keys (or,
  // on equal keys, the latest seq) at the front, which is the row evicted first.
  static bool worse_last(const Entry& a, const Entry& b) {
    Ordering o = compare_row_keys(a.keys, b.keys);
    return o == Ordering::Less || (o == Ordering::Equal && a.seq < b.seq);
  }
  uint64_t k_;
  uint64_t seq_ = 0;
  std::vector<Entry> heap_;
};

// ORDER BY one column ... LIMIT with no WHERE, over the full scan: each
// record's sort field alone is decoded (on a leaf marked sound, found from
// the record header alone), and a record is decoded whole only when its
// key gets into `top`. Elsewhere each record is checked whole first, as
// the scan of the working rows would. Leaves found sound are marked.
class TopScan : public MarkingVisitor<TopScan> {
 public:
  // check_ and decode_ are built once here and reused for every record of the walk.
  TopScan(size_t columns, const ScanTerm& term, TopRows& top)
      : columns_(columns), term_(term), top_(top) {
    check_ = FieldPlan::of({}, 0, nullptr, true);
    decode_ = FieldPlan::of(std::vector<bool>(columns, true), columns, nullptr, false);
  }

 private:
  friend class MarkingVisitor<TopScan>;

  // The overflow flag is not used: each record is treated the same way whether or not it spilled.
  Status on_record(int64_t key, std::span<const uint8_t> record, bool /*overflow*/) {
    const size_t j = term_.ref.index;
    bool present = false;
    int64_t serial = 0;
    std::span<const uint8_t> body;
    Value v;
    bool parsed = false;
    // The shortcut of locating one field from the header is taken only on leaves already marked
    // sound. If locate_field fails, the record is parsed in full.
    if (marked() && locate_field(record, j, present, serial, body)) {
      if (present) {
        // The value is decoded at the body's offset within the record, which is found by pointer
        // subtraction.
        auto d = vmn::store::codec::decode_value(serial, body.size(), record,
                                                  static_cast<size_t>(body.data() - record.data()));
        if (!d) return std::unexpected(row_decode_error(d.error()));
        v = std::move(*d);
      }
    } else {
      if (auto r = fields_.parse(record); !r) return std::unexpected(row_decode_error(r.error()));
      // On an unmarked leaf every field is checked first, so a bad record fails here just as it
      // would in the scan of working rows.
      if (!marked()) {
        if (auto r = fields_.run(check_, nullptr); !r) return std::unexpected(row_decode_error(r.error()));
      }
      auto d = fields_.decode(j);
      if (!d) return std::unexpected(row_decode_error(d.error()));
      v = std::move(*d);
      parsed = true;
    }
    RowKeys k{sort_key(v, term_.descending, term_.datetime), std::nullopt};
    // A record whose key cannot enter top stops here, before any whole decode.
    if (!top_.wanted(k)) return {};
    // The fast path did not parse the record, so it is parsed now, before decode_ runs.
    if (!parsed) {
      if (auto r = fields_.parse(record); !r) return std::unexpected(row_decode_error(r.error()));
    }
    std::vector<Value> values(columns_);
    if (auto r = fields_.run(decode_, &values); !r) return std::unexpected(row_decode_error(r.error()));
    top_.push(std::move(k), Found{key, std::move(values)});
    return {};
  }

  size_t columns_;
  const ScanTerm& term_;
  TopRows& top_;
  FieldPlan check_;   // every field checked, none decoded
  FieldPlan decode_;  // every column decoded
  RecordFields fields_;
};

// "rowid", ORDER BY, LIMIT 0, the items, OFFSET and LIMIT.
QueryResult finish_items(std::vector<RowMap> rows, QueryResult result,
                         const std::vector<Projection>& items, std::optional<int64_t> limit,
                         std::optional<int64_t> offset, const Plan& plan, const Columns& columns) {
  // Each row gets its rowid alias before the sort and item evaluation, so both can see it.
  for (RowMap& r : rows) set_rowid_alias(r);
  if (plan.order_first) sort_rows(rows, plan, columns);
  // LIMIT 0 returns the item names with no rows.
  if (limit && *limit == 0) return result;
  result.rows = evaluate_items(rows, items);
  // The rows are sliced after items are evaluated, so OFFSET and LIMIT count output rows.
  slice_rows(result.rows, offset, limit);
  return result;
}

}  // namespace

Result<QueryResult> early_limit_scan(Store& store, uint32_t root, const Columns& columns,
                                     const std::vector<Projection>& items, const Expr* where,
                                     std::optional<int64_t> limit, std::optional<int64_t> offset,
                                     const Plan& plan, std::optional<std::vector<RowMap>> found) {
  QueryResult result;
  for (const Projection& p : items) result.columns.push_back(p.output_name);
  if (found) {  // index_lookup_rows has applied WHERE
    return finish_items(std::move(*found), std::move(result), items, limit, offset, plan, columns);
  }
  // filter holds the columns WHERE needs. reads holds the items' columns and, below, the filter
  // columns too.
  ColumnSet filter = referenced_columns(where);
  ColumnSet reads;
  for (const Projection& p : items) collect_columns(p.expr, reads);
  std::optional<int64_t> early;
  // With ORDER BY, the sort columns join the filter set (rowid is the key and needs no column),
  // and there is no early stop, because the best rows can lie anywhere.
  if (plan.order_first) {
    for (const auto* t : {&plan.order_first, &plan.order_second}) {
      if (*t && (*t)->column != "rowid") filter.insert((*t)->column);
    }
  } else if (limit && *limit > 0) {
    // Example: LIMIT 10 OFFSET 5 stops after 15 matches. A negative offset is ignored, and
    // saturating_add holds the sum at INT64_MAX.
    early = offset && *offset >= 0 ? saturating_add(*limit, *offset) : *limit;
  }
  reads.insert(filter.begin(), filter.end());
  std::vector<bool> filter_mask = needed_column_mask(columns, filter);
  std::vector<bool> row_mask = needed_column_mask(columns, reads);
  std::vector<RowMap> rows;
  // Matching rows are appended to rows by reference; early, when set, bounds how many are taken.
  auto scanned = scan_early_limit(store, root, columns, filter_mask, row_mask, any_of(row_mask),
                                  where, early, rows);
  if (!scanned) return std::unexpected(std::move(scanned).error());
  return finish_items(std::move(rows), std::move(result), items, limit, offset, plan, columns);
}

QueryResult finish_found(std::vector<FoundRow> rows, const Plan& plan, const Columns& columns,
                         std::optional<int64_t> limit, std::optional<int64_t> offset) {
  // With zero or one row there is nothing to sort.
  if (plan.order_first && rows.size() > 1) {
    const ScanTerm first = scan_term(columns, *plan.order_first);
    std::optional<ScanTerm> second;
    if (plan.order_second) second = scan_term(columns, *plan.order_second);
    std::vector<RowKeys> keys;
    keys.reserve(rows.size());
    for (const Found& f : rows) keys.push_back(keys_of(f, first, second));
    sort_by_keys(rows, keys);
  }
  QueryResult result;
  result.columns = output_columns(plan.columns, columns);
  if (limit && *limit == 0) return result;
  // Slicing before projection means only the rows kept are projected.
  slice_rows(rows, offset, limit);
  result.positional = true;
  result.values = project_found(rows, output_sources(plan.columns, columns));
  return result;
}

Result<QueryResult> scan_select(Store& store, uint32_t root, const Columns& columns,
                                const Plan& plan, const Expr* where, std::optional<int64_t> limit,
                                std::optional<int64_t> offset, bool pack, LeafChain* chain, SoundRun* run) {
  size_t n = columns.size();
  ScanSpec spec;
  spec.where = where;
  spec.remember = chain;
  spec.chart = run;
  // The aggregate path keeps no rows: each passing row feeds agg at once.
  if (plan.aggregate_func) {
    // Every field is decoded (or checked); only the aggregate's column is kept.
    spec.full = true;
    spec.first.assign(n, false);
    FieldRef ref = resolve_field(columns, plan.aggregate_column.value_or(""));
    // count never reads its column: every passing row adds a null pointer.
    bool reads_column = plan.aggregate_column && *plan.aggregate_func != "count";
    if (reads_column && ref.kind == FieldRef::Kind::Field) spec.first[ref.index] = true;
    Aggregator agg(*plan.aggregate_func);
    auto scanned = stream_rows(store, root, columns, spec, [&](ScanRow& row) -> Result<bool> {
      // An absent column also feeds a null pointer, and a RowKey column (rowid) feeds the key as
      // an integer.
      if (!reads_column || ref.kind == FieldRef::Kind::Absent) {
        agg.add(nullptr);
      } else if (ref.kind == FieldRef::Kind::Field) {
        agg.add(&row.field(ref.index));
      } else {
        Value key = Value::integer(row.key());
        agg.add(&key);
      }
      return true;
    });
    if (!scanned) return std::unexpected(std::move(scanned).error());
    return agg.finish(plan.aggregate_column, limit, plan.aggregate_alias);
  }

  std::optional<ScanTerm> first, second;
  if (plan.order_first) first = scan_term(columns, *plan.order_first);
  if (plan.order_first && plan.order_second) second = scan_term(columns, *plan.order_second);
  // The sort fields are marked in spec.first, so their values are available for building keys
  // before a row is taken.
  spec.first.assign(n, false);
  for (const auto* t : {&first, &second}) {
    if (*t && (*t)->ref.kind == FieldRef::Kind::Field) spec.first[(*t)->ref.index] = true;
  }
  if (selects_all(plan.columns)) {
    spec.full = true;
    spec.rest.assign(n, true);
  } else {
    // Without SELECT *, only the columns that WHERE, the select list and ORDER BY name are
    // decoded; "*" and "rowid" need no column.
    ColumnSet needed = referenced_columns(where);
    for (const std::string& name : plan.columns) {
      if (name != "*" && name != "rowid") needed.insert(name);
    }
    for (const auto* t : {&plan.order_first, &plan.order_second}) {
      if (*t && (*t)->column != "rowid") needed.insert((*t)->column);
    }
    spec.rest = needed_column_mask(columns, needed);
  }

  // Rows outside [from, to) of the output are never decoded whole.
  int64_t from = offset && *offset > 0 ? *offset : 0;
  // Example: OFFSET 5 LIMIT 10 gives from 5 and to 15. With no positive LIMIT, to is INT64_MAX; a
  // negative OFFSET gives from 0.
  bool limited = limit && *limit > 0;
  int64_t to = limited ? saturating_add(from, *limit) : INT64_MAX;
  std::vector<Found> rows;
  std::vector<RowKeys> keys;
  std::optional<TopRows> top;
  // A bounded heap is used only when ORDER BY and a positive LIMIT are both present.
  if (first && limited) top.emplace(static_cast<uint64_t>(to));
  int64_t seen = 0;
  if (pack && !first) {
    // Rows in table order go straight into the packed form, each projected
    // as project_found would.
    const std::vector<OutputSource> sources = output_sources(plan.columns, columns);
    PackedRows packed;
    Value key;
    StoredRowPacker packer(sources);
    auto scanned = stream_rows(store, root, columns, spec, [&](ScanRow& row) -> Result<bool> {
      // seen counts passing rows. Example: from 2, to 4 skips rows 1 and 2, keeps rows 3 and 4,
      // and passes over every later row.
      if (seen++ < from || seen > to) return true;
      if (spec.full) {
        // A full scan has checked every field of the row it hands over.
        packer.add(packed, row.key(), row.leaf_image(),
                   [&row](size_t j, int64_t& serial, std::span<const uint8_t>& body) { return row.raw(j, serial, body); });
        return true;
      }
      // Off the full path, the row is loaded and its values are handed over by pointer. The key
      // Value is reused from row to row, and Absent gives a null pointer.
      VMN_TRY(row.load());
      key = Value::integer(row.key());
      packed.add_row(sources.size(), [&](size_t i) -> const Value* {
        const FieldRef& ref = sources[i].ref;
        switch (ref.kind) {
          case FieldRef::Kind::Field:
            return &row.field(ref.index);
          case FieldRef::Kind::RowKey:
            return &key;
          case FieldRef::Kind::Absent:
            break;
        }
        return nullptr;
      });
      return true;
    });
    if (!scanned) return std::unexpected(std::move(scanned).error());
    QueryResult result;
    result.columns = output_columns(plan.columns, columns);
    result.packed = std::move(packed);
    return result;
  }
  // TopScan serves only SELECT * with no WHERE, a single sort term on a stored field, and a LIMIT;
  // any other case streams rows.
  if (top && spec.full && !where && !second && first->ref.kind == FieldRef::Kind::Field) {
    TopScan visit(n, *first, *top);
    VMN_TRY(walk_full(store, root, visit));
  } else if (auto scanned = stream_rows(store, root, columns, spec, [&](ScanRow& row) -> Result<bool> {
    // Ordered rows are always keyed, and top rejects unwanted ones before take_values. Unordered
    // rows are windowed by seen, as in the packed path.
    std::optional<RowKeys> k;
    if (first) {
      k = keys_of(row, *first, second);
      if (top && !top->wanted(*k)) return true;
    } else if (seen++ < from || seen > to) {
      return true;
    }
    auto values = row.take_values();
    if (!values) return std::unexpected(std::move(values).error());
    Found f{row.key(), std::move(*values)};
    if (top) {
      top->push(std::move(*k), std::move(f));
    } else {
      // keys stays parallel to rows for the unlimited sort below.
      if (k) keys.push_back(std::move(*k));
      rows.push_back(std::move(f));
    }
    return true;
  }); !scanned) {
    return std::unexpected(std::move(scanned).error());
  }

  // top holds at most OFFSET + LIMIT rows, best first, and slicing drops the leading OFFSET of
  // them.
  if (top) {
    rows = top->sorted();
    slice_rows(rows, offset, limit);
  } else if (first) {
    sort_by_keys(rows, keys);
    slice_rows(rows, offset, limit);
  }
  QueryResult result;
  result.columns = output_columns(plan.columns, columns);
  result.positional = true;
  result.values = project_found(rows, output_sources(plan.columns, columns));
  return result;
}

}  // namespace vmn::engine::exec
