// Row building for the writers: decoding a stored record into a working row,
// and the DEFAULT, affinity and NOT NULL rules of a new row.
//
// `exec::execute_insert` and `exec::execute_insert_many` themselves are
// declared with the other executor entry points in exec.hpp; the helpers here
// are shared with SELECT, UPDATE, DELETE and the conflict clauses.
//
// Thread-safety: pure functions over values the caller owns.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vmn/engine/catalog/catalog.hpp"
#include "vmn/engine/error.hpp"
#include "vmn/engine/eval/eval.hpp"

namespace vmn::engine {

// What an INSERT supplied, by column name exactly as its column list spells
// it, before DEFAULTs and affinity.
using NewRowMap = std::unordered_map<std::string, Value>;

namespace exec {

// A stored record as a working row over `column_names`: missing trailing
// values read as NULL, values beyond the names are dropped. A record that
// does not decode gives the Operational "row decode: " error.
Result<RowMap> decode_row(std::span<const uint8_t> record,
                          const std::vector<std::string>& column_names);

// The new row's values in declared column order: the supplied value when it
// is present and not NULL, else the column's DEFAULT, else NULL; each through
// the column's affinity; then the NOT NULL check.
Result<std::vector<Value>> enforce_not_null(const std::vector<ColumnDef>& columns,
                                            const NewRowMap& row, std::string_view table);

// Only the NOT NULL check, over a finished row: "NOT NULL constraint failed: "
// table "." column, for the first column in declared order that fails.
Status check_not_null(const std::vector<ColumnDef>& columns, const std::vector<Value>& values,
                      std::string_view table);

}  // namespace exec
}  // namespace vmn::engine
