// Reads through a table's OrderedIndex: MIN/MAX of the ordered column, and
// ORDER BY on it under a positive LIMIT (a descending top-N read with at
// most text lower bounds in WHERE, and the general ordered read).
//
// The reads walk the ordered map from one end (or from a lower bound found
// by searching the map), fetch the rows each entry names and test them
// against the full WHERE, stopping after the entry that brings enough rows;
// all rows of one key are taken together, so sorting them afterwards keeps
// exactly the order a scan would give. A row key the tree no longer holds
// is skipped.
//
// Thread-safety: runs under the connection's mutex; builds the index record
// handed in (which it borrows for the call).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec/scan.hpp"
#include "vmn/engine/exec/exec.hpp"
#include "vmn/engine/index/index.hpp"
#include "vmn/engine/exec/plan.hpp"

namespace vmn::engine::exec {

// The text lower bound of a WHERE for the top-N read: `applicable` is false
// when WHERE holds anything but ">"/">=" tests of the column against texts
// that do not read as numbers, joined by AND.
struct TextBound {
  bool applicable = false;
  std::optional<std::string> text;  // the greatest bound; none for no test
};
TextBound text_lower_bound(const Expr& where, const std::string& column);

// The plan of a descending top-N read, or none when it does not apply.
struct TopNPlan {
  std::optional<std::string> bound;
  int64_t limit = 0;
};
// `limit`, `offset` and `where` are the bound (resolved) ones.
std::optional<TopNPlan> ordered_limit_plan(const Plan& plan, const std::string& column,
                                           std::optional<int64_t> limit,
                                           std::optional<int64_t> offset, const Expr* where);

// The greatest ordered-index key that an AND-joined ">"/">=" test of
// `column` against a literal puts below every row the WHERE keeps; none
// without such a test.
std::optional<IndexKey> ordered_lower_bound(const Expr* where, const std::string& column);

// Entries whose key is not below `bound` (and, under a number bound, the
// NaN entry, which `>=` keeps), ascending (descending when `reverse`).
// Pointers into `index.map`, valid until it changes.
using OrderedEntry = OrderedIndexMap::value_type;
std::vector<const OrderedEntry*> ordered_index_entries(const OrderedIndex& index, bool reverse,
                                                       const std::optional<IndexKey>& bound);

// Row keys from the greatest key down to the text `bound` (inclusive),
// whole entries at a time, until at least `n` are taken.
std::vector<int64_t> ordered_index_range(const OrderedIndex& index, int64_t n,
                                         const std::optional<std::string>& bound);

// MIN or MAX of the ordered column (the plan's aggregate must name it).
Result<QueryResult> ordered_extreme(const Plan& plan, vmn::store::Store& store, uint32_t root,
                                    const Columns& columns, OrderedIndex& index,
                                    const Expr* where, std::optional<int64_t> limit);

// ORDER BY the ordered column under a positive LIMIT, finished (sorted,
// sliced, projected); none when the plan is not such a read.
Result<std::optional<QueryResult>> ordered_select(const Plan& plan, vmn::store::Store& store,
                                                  uint32_t root, const Columns& columns,
                                                  OrderedIndex& index, const Expr* where,
                                                  std::optional<int64_t> limit,
                                                  std::optional<int64_t> offset);

}  // namespace vmn::engine::exec
