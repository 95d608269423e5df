// Aggregates (COUNT(*), SUM, MIN, MAX over the found rows) and GROUP BY with
// HAVING COUNT(*).
//
// The accumulators take one value at a time, so the scans can feed them
// while streaming instead of holding the table's rows.
//
// SUM adds integers exactly: Ints and integer texts go into a 64-bit sum,
// and only a Float, a non-integer text, or a sum that would leave the 64-bit
// range switches to floating point, which then starts from the exact sum so
// far and adds with compensated summation. SUM never fails.
//
// Thread-safety: pure functions and plain accumulator values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/scan.hpp"
#include "vmn/engine/exec/exec.hpp"
#include "vmn/engine/exec/group_memo.hpp"
#include "vmn/engine/exec/plan.hpp"

namespace vmn::engine::exec {

class SumState {
 public:
  void add(const Value* v);  // nullptr (no such column) and Null are skipped
  Value result() const;

 private:
  void add_int(int64_t i);
  void add_float(double x);
  void to_float_mode();

  bool seen_ = false;
  bool float_mode_ = false;
  int64_t int_sum_ = 0;
  double sum_ = 0.0;
  double comp_ = 0.0;
};

// MIN or MAX: the first value with the least (greatest) key, Nulls skipped.
// Keys order as ORDER BY orders them (a NaN below every other number): with
// the bare value comparison a NaN would tie with every number and the answer
// would hang on row order, and differ from the ordered index's ends.
class ExtremeState {
 public:
  explicit ExtremeState(bool want_max) : want_max_(want_max) {}
  void add(const Value* v);
  const Value& result() const { return best_; }

 private:
  bool want_max_;
  Value best_;
};

// One aggregate over a stream of rows: "count", "sum", "min" or "max".
class Aggregator {
 public:
  explicit Aggregator(std::string func) : func_(std::move(func)), extreme_(func_ == "max") {}
  void add(const Value* column_value);
  QueryResult finish(const std::optional<std::string>& column, std::optional<int64_t> limit,
                     const std::optional<std::string>& alias) const;

 private:
  std::string func_;
  int64_t count_ = 0;
  SumState sum_;
  ExtremeState extreme_;
};

// The one output column name of an aggregate.
std::string aggregate_name(std::string_view func, const std::optional<std::string>& column,
                           const std::optional<std::string>& alias);

QueryResult aggregate(std::string_view func, const std::optional<std::string>& column,
                      const std::vector<RowMap>& rows, std::optional<int64_t> limit,
                      const std::optional<std::string>& alias);

// The grouped select list: the planned items; else a lone COUNT(*) (the
// plan's aggregate) as one "count" item; else one "col" item per select-list
// name, "*" standing for the table's columns; plain-column expression items
// become "col" items. SUM, MIN, MAX and computed items cannot be grouped.
Result<std::vector<GroupedItem>> grouped_items(const Plan& plan, const Columns& columns);

// GROUP BY over the whole table (read through the store's full scan), with
// WHERE, HAVING, ORDER BY over the output rows, OFFSET and LIMIT. `memo`:
// the table's, kept between statements (group_memo.hpp), or null.
Result<QueryResult> group_rows(const Plan& plan, const std::vector<GroupedItem>& items,
                               Store& store, uint32_t root, const Columns& columns,
                               const Expr* where, std::optional<int64_t> limit,
                               std::optional<int64_t> offset, GroupMemo* memo = nullptr);

}  // namespace vmn::engine::exec
