// Internal helpers of the row building in insert_rows.cpp.
#pragma once

#include <cstdint>
#include <string_view>

#include "vmn/engine/catalog.hpp"

namespace vmn::engine::exec {

// The value a new row stores in `column`: `supplied` (taken) when it is
// present and not NULL, else the column's DEFAULT, else NULL; then the
// column's affinity.
Value stored_value(const ColumnDef& column, Value* supplied, uint8_t kept_kinds = 0);

// The value kinds (bit 1 << Value::Kind) that the affinity of a column of the
// canonical type `type` stores unchanged, so a row need not go through the
// conversion for them.
uint8_t kinds_kept_by_affinity(std::string_view type);

}  // namespace vmn::engine::exec
