// The two COUNT(*) memos of the read path: which plans they serve and the
// one-row result they answer with.
#pragma once

#include <string>

#include "vmn/engine/parse/ast.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/exec/plan.hpp"

namespace vmn::engine::conn {

inline constexpr size_t kFilteredCountLimit = 64;

// A plain table COUNT(*): no WHERE, GROUP BY, ORDER BY or expression items.
bool plain_count(const Plan& plan);
// A COUNT(*) with a WHERE and otherwise as plain_count; the caller checks
// that no parameters were given. A WHERE that calls datetime may read the
// clock ('now'), so a count taken under it cannot be reused and is not
// memoised.
bool filtered_count(const Plan& plan);
ExecResult count_result(const Plan& plan, int64_t count);

}  // namespace vmn::engine::conn
