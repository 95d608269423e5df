// Declared column types and affinity.
//
// A declared type word maps to one of five canonical names ("INTEGER",
// "REAL", "BLOB", "NUMERIC", "TEXT"); values are converted to a column's
// canonical type before they are stored (DEFAULTs by the catalog, INSERT and
// UPDATE values by the executor). `real_to_text` is the engine's one way of
// turning a float into text.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vmn/engine/error.hpp"

namespace vmn::engine::catalog {

// Canonical name of a declared type; "TEXT" when nothing matches.
std::string normalize_type_name(std::string_view declared);

// Converts `v` to the affinity of the canonical type `type`; a value that
// cannot be converted comes back unchanged. Never fails.
Value apply_affinity(Value v, std::string_view type);

// "1.5", "100.0", "-0.0", "0.0000001"; NaN "0.0", infinities "Inf"/"-Inf".
std::string real_to_text(double v);

// Integer text: [+-]digits within the signed 64-bit range, nothing else.
std::optional<int64_t> parse_integer_text(std::string_view s);
// Float text: [+-] then inf/infinity/nan or digits[.digits][e[+-]digits];
// out-of-range magnitudes give an infinity (or a zero).
std::optional<double> parse_float_text(std::string_view s);

}  // namespace vmn::engine::catalog
