// Internal helpers of the row building in insert_rows.cpp.
#pragma once

#include "vmn/engine/catalog.hpp"

namespace vmn::engine::exec {

// The value a new row stores in `column`: `supplied` (taken) when it is
// present and not NULL, else the column's DEFAULT, else NULL; then the
// column's affinity.
Value stored_value(const ColumnDef& column, Value* supplied);

}  // namespace vmn::engine::exec
