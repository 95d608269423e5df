// The column names an expression reads, so that scans decode only those
// columns of each record.
//
// Thread-safety: pure functions over a borrowed expression tree.
#pragma once

#include <string>
#include <unordered_set>

#include "vmn/engine/parse/ast.hpp"

namespace vmn::engine::exec {

using ColumnSet = std::unordered_set<std::string>;

// The names `expr` reads; empty when there is no expression.
ColumnSet referenced_columns(const Expr* expr);

// Adds every Column and EXCLUDED name of `expr` to `out`. Walks with its own
// stack: AND/OR chains may be far deeper than the call stack allows.
void collect_columns(const Expr& expr, ColumnSet& out);

}  // namespace vmn::engine::exec
