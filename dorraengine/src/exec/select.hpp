// SELECT execution: the two built-in sources, parameter binding, and the
// choice of one access path per statement.
//
// Paths, first applicable wins: GROUP BY; expression items (rows from the
// column index when it answers WHERE); MIN/MAX from the ordered index;
// COUNT(*); id equality and id list; column index; ordered top-N and
// ordered read; LIMIT 0; scan. (GROUP BY is decided first so that a grouped
// select list of renamed columns is grouped rather than read as expression
// items.) An index-served path runs only when its index record is handed in.
//
// Thread-safety: runs under the connection's mutex; no state of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec/scan.hpp"
#include "exec/scan_record.hpp"
#include "vmn/engine/exec/bind.hpp"
#include "vmn/engine/exec/exec.hpp"
#include "vmn/engine/exec/plan.hpp"

namespace vmn::engine::exec {

Result<QueryResult> run_select(const Plan& plan, Store& store, const Catalog& catalog,
                               const RootPageMap& table_roots, TableCaches caches = {},
                               bool pack = false);

// a + b for non-negative a and b, held at INT64_MAX.
int64_t saturating_add(int64_t a, int64_t b);

// The path for a select list of expression items: a leaf walk that decodes
// WHERE's columns first and the items' columns only for matching rows, and
// stops after LIMIT + OFFSET matches when there is no ORDER BY. With
// `found` (rows the column index named for WHERE and WHERE kept, ascending
// by row key) no scan runs: those rows are the answer's.
Result<QueryResult> early_limit_scan(Store& store, uint32_t root, const Columns& columns,
                                     const std::vector<Projection>& items, const Expr* where,
                                     std::optional<int64_t> limit, std::optional<int64_t> offset,
                                     const Plan& plan,
                                     std::optional<std::vector<RowMap>> found = std::nullopt);

// ---- The id paths ----
// The id text of `id = 'text'` (either order, "=" or "=="); none for any
// other shape, another letter case of the name or a non-text literal.
std::optional<std::string> id_equality(const Expr& where);
// The texts of `id IN ('a', ...)` in list order; none unless every item is a
// text literal (an empty list included).
std::optional<std::vector<std::string>> id_in_list(const Expr& where);
// Through one full scan: every row, in key order, whose "id" is the Text
// `id` and for which `where` (when given) is True.
Result<std::vector<RowMap>> find_row_by_id(Store& store, uint32_t root, const Columns& columns,
                                           const std::string& id, const Expr* where);
// Column "id" exists and is declared TEXT: the only case where the id index
// (which holds Text values alone) sees every row `id = 'text'` keeps.
bool id_declared_text(const Catalog& catalog, std::string_view table);
bool id_declared_text(const TableDef& table);
// The id text that `id = 'text'` or `id = ?` (either order, "=" or "==")
// compares with once bound, read where it stands: in the statement, or in
// the next positional parameter, which it then takes as binding would.
// None, with nothing taken, for any other shape, or a parameter binding
// would refuse or turn into something other than a text: the caller binds
// the WHERE then, and id_equality decides.
const std::string* take_id_probe(BindContext& ctx, const Expr& where);
// The id-equality and id-list paths; none when neither applies. `index`
// (borrowed, may be null) is built on first use.
std::optional<Result<QueryResult>> select_by_id(const Plan& plan, Store& store, uint32_t root,
                                                const Columns& columns, const Catalog& catalog,
                                                const Expr* where, std::optional<int64_t> limit,
                                                std::optional<int64_t> offset, IdIndex* index);

// One row read whole: its key and its values in column order (a missing
// trailing field Null). Rows that need no WHERE test are carried as these
// rather than as RowMaps, which would copy every column name per row.
struct FoundRow {
  int64_t key = 0;
  std::vector<Value> values;
};

// Reads rows as FoundRows, one key at a time: each record is decoded where
// the tree holds it, every field as a whole decode would (so with its
// errors), those past the `width` columns only checked. None when the tree
// holds no record under the key.
class FoundFetch {
 public:
  explicit FoundFetch(size_t width);
  size_t width() const { return width_; }
  Result<std::optional<FoundRow>> operator()(vmn::store::Tree& tree, int64_t key);
  // The same, leaving in `trail` where the row lies for a write of it that
  // follows (Tree::insert_along).
  Result<std::optional<FoundRow>> operator()(vmn::store::Tree& tree, int64_t key,
                                             vmn::store::RowTrail& trail);

 private:
  size_t width_;
  FieldPlan plan_;
  RecordFields fields_;
  std::vector<Value> values_;
  vmn::store::StorageStatus decoded_;

  void decode(std::span<const uint8_t> record);
  Result<std::optional<FoundRow>> found(vmn::store::StorageResult<bool> held, int64_t key);
};

// A fetcher of rows `width` columns wide kept for the calling thread: for a
// statement of a row or two, making its plan and buffers cost as much as
// the read itself.
FoundFetch& kept_found_fetch(size_t width);

// Where each output column of a select list comes from (a select list
// naming "rowid" reads the label where the table has one).
struct OutputSource {
  FieldRef ref;
  bool last_use = false;  // the field's value may be moved out
};
std::vector<OutputSource> output_sources(const std::vector<std::string>& select_list,
                                         const Columns& columns);

// Rows that passed the whole-record check, packed from their stored fields
// as `sources` project them, with no value built on the way. A long text
// or blob of a record that lies in its leaf stays in the leaf's image,
// which the result then shares: images never change once cached, and
// copying every body of a table of documents cost more in first touches
// of fresh memory than the walk itself.
class StoredRowPacker {
 public:
  // The shortest text or blob kept in its leaf's image rather than copied:
  // the image a row keeps is then at most a few times the bytes it gives,
  // where a short field of a row of many small ones could keep a whole
  // page for a few bytes.
  static constexpr size_t kHeldFieldBytes = 1024;

  explicit StoredRowPacker(const std::vector<OutputSource>& sources)
      : sources_(sources), fields_(sources.size()) {}

  // The row under `key`, whose field j `raw(j, serial, body)` gives as
  // stored (false: the record has no field j, read as Null); `image` (may
  // be null) is the cached image of its leaf. A spilled record's bytes lie
  // in a buffer of the walk's, outside the image, and are copied.
  template <class Raw>
  void add(PackedRows& out, int64_t key, const vmn::store::PageRef* image, Raw&& raw) {
    // As addresses: the bytes are compared with the image's bounds.
    const uintptr_t image_start = image ? reinterpret_cast<uintptr_t>((*image)->data()) : 0;
    const uintptr_t image_end = image ? image_start + (*image)->size() : 0;
    bool holds = false;
    for (size_t i = 0; i < sources_.size(); ++i) {
      const FieldRef& ref = sources_[i].ref;
      PackedRows::Field& f = fields_[i];
      f = PackedRows::Field();
      int64_t serial = 0;
      std::span<const uint8_t> body;
      if (ref.kind == FieldRef::Kind::Field) {
        if (raw(ref.index, serial, body)) {
          f = stored_field(serial, body);
          const auto at = reinterpret_cast<uintptr_t>(body.data());
          f.held = f.length >= kHeldFieldBytes && at >= image_start && at + body.size() <= image_end;
          holds = holds || f.held;
        }
      } else if (ref.kind == FieldRef::Kind::RowKey) {
        f.kind = Value::Kind::Int;
        f.i = key;
      }
    }
    if (holds && keeper_.get() != image->get()) keeper_ = *image;
    out.add_fields(fields_, holds ? &keeper_ : nullptr);
  }

 private:
  const std::vector<OutputSource>& sources_;
  std::vector<PackedRows::Field> fields_;
  PackedRows::Keeper keeper_;  // the image of the leaf the last row held bytes of
};

// finish_select for rows read whole: ORDER BY (stable), LIMIT 0, OFFSET,
// LIMIT and projection ("rowid" read as the label or the row key), with the
// same rows and values finish_select gives for the same rows as RowMaps.
QueryResult finish_found(std::vector<FoundRow> rows, const Plan& plan, const Columns& columns,
                         std::optional<int64_t> limit, std::optional<int64_t> offset);

// The catch-all path: the table's rows, filtered, then aggregated or
// sorted, sliced and projected. With `pack`, rows that need no sorting are
// packed as they are read instead of kept as value vectors. With `chain`
// and `run`, a full scan lays DELETE's memo of the leaf chain out anew,
// and charts a lookup's run, when they hold nothing current
// (ScanSpec::remember, ScanSpec::chart).
Result<QueryResult> scan_select(Store& store, uint32_t root, const Columns& columns,
                                const Plan& plan, const Expr* where, std::optional<int64_t> limit,
                                std::optional<int64_t> offset, bool pack = false,
                                LeafChain* chain = nullptr, SoundRun* run = nullptr);

}  // namespace vmn::engine::exec
