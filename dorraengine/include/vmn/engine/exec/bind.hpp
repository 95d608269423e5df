// Parameter binding: replaces the "?" and ":name" placeholders of a statement
// by literals holding the caller's values.
//
// Binding never changes a parsed tree: it builds bound copies, so a cached
// statement can be bound again with other parameters. An IN list of at least
// 16 text literals (after binding) gets a lookup set, shared by every copy of
// the bound node. A 300,000-term AND/OR chain is bound without recursing per
// node.
//
// One BindContext serves one execution of one statement: the executor binds
// its clauses in the statement's order through it, then calls check_surplus.
// Every failure is a Programming EngineError.
//
// Thread-safety: a BindContext belongs to one thread; the functions are pure
// apart from consuming the context's parameters.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vmn/engine/parse/ast.hpp"
#include "vmn/engine/error.hpp"

namespace vmn::engine {

// Lists of this many text literals or more get a lookup set.
inline constexpr size_t kInListSetMin = 16;

struct BindContext {
  // Consumed from the front by moving `next_positional` along: the caller's
  // vector is taken over as it is, where a queue of its own allocated and
  // moved every value again for each statement.
  std::vector<Value> positional;
  size_t next_positional = 0;
  std::optional<std::map<std::string, Value>> named;       // absent: no mapping passed
  bool positional_used = false;
  bool named_used = false;

  BindContext() = default;
  BindContext(std::vector<Value> params, std::optional<std::map<std::string, Value>> names)
      : positional(std::move(params)), named(std::move(names)) {}

  size_t positional_left() const { return positional.size() - next_positional; }
  // The next positional value; only when positional_left() is not zero.
  Value take_next_positional() { return std::move(positional[next_positional++]); }
};

namespace exec {

// A bound copy of `expr`: placeholders become literals.
Result<Expr> bind_parameters(BindContext& ctx, const Expr& expr);
// Element by element; the first error ends the list.
Result<std::vector<Expr>> bind_list(BindContext& ctx, const std::vector<Expr>& exprs);
// (output name, expression) items; names are copied unchanged.
Result<std::vector<Projection>> bind_projections(BindContext& ctx,
                                                 const std::vector<Projection>& items);
// An optional WHERE clause; absent stays absent.
Result<std::optional<Expr>> bind_optional(BindContext& ctx, const std::optional<Expr>& expr);
Result<std::optional<Expr>> bind_optional(BindContext& ctx, const Expr* expr);
// LIMIT or OFFSET: `literal` unchanged unless the clause was written as "?",
// which takes the next positional value (absent when none is left).
Result<std::optional<int64_t>> bind_limit_param(BindContext& ctx, std::optional<int64_t> literal,
                                                bool written_as_param);
// "Incorrect number of bindings supplied: N surplus parameter(s)" when
// positional values are left.
Status check_surplus(const BindContext& ctx);

}  // namespace exec
}  // namespace vmn::engine
