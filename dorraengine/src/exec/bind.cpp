// Parameter binding: bound copies of expression trees.
//
// Only AND/OR chains can be deep (the parser bounds every other nesting), so
// a chain is flattened with ast::chain_operands, its operands bound left to
// right (the order a left-first walk would take), and the chain rebuilt.
#include <cmath>

#include "vmn/engine/catalog/affinity.hpp"
#include "vmn/engine/exec/bind.hpp"
#include "vmn/platform/try.hpp"

namespace vmn::engine::exec {

namespace {

// Raised by whichever placeholder kind arrives second. Each take sets its own flag before testing
// the other's, so the statement fails at its first placeholder of the other kind.
constexpr std::string_view kMixed =
    "cannot mix named (:name) and positional (?) parameters in one statement";

std::unexpected<EngineError> prog_error(std::string message) {
  return std::unexpected(EngineError::programming(std::move(message)));
}

// Takes the next positional value. Too few values is an error here, whereas bind_limit_param gives
// no limit instead. The flag is set even when the call then fails.
Result<Value> take_positional(BindContext& ctx) {
  ctx.positional_used = true;
  if (ctx.named_used) return prog_error(std::string(kMixed));
  if (ctx.positional_left() == 0) {
    return prog_error(
        "Incorrect number of bindings supplied: too few parameters for '?' placeholders");
  }
  return ctx.take_next_positional();
}

// Looks the name up in the supplied dict and returns a copy of its value. A missing dict and a
// missing key fail with different messages. Keys that the statement never names are not checked.
Result<Value> take_named(BindContext& ctx, const std::string& name) {
  ctx.named_used = true;
  if (ctx.positional_used) return prog_error(std::string(kMixed));
  if (!ctx.named) {
    return prog_error("a :name placeholder requires a dict param (none supplied for " + name + ")");
  }
  auto it = ctx.named->find(name);
  if (it == ctx.named->end()) return prog_error("no value supplied for named parameter " + name);
  return it->second;
}

// An empty box binds to an empty box, so an absent operand stays absent instead of failing.
Result<ExprBox> bind_box(BindContext& ctx, const ExprBox& e) {
  if (!e) return ExprBox();
  VMN_LET(b, bind_parameters(ctx, *e));
  return std::make_unique<Expr>(std::move(*b));
}

// Binds the list before the probe, so positional values go to the list items first. The lookup set
// is built only when there are at least kInListSetMin items and every bound item is a text
// literal. Placeholders count here, because binding has already turned them into literals.
Result<Expr> bind_in_list(BindContext& ctx, const InListExpr& in) {
  VMN_LET(items, bind_list(ctx, in.list));
  VMN_LET(probe, bind_box(ctx, in.expr));
  std::shared_ptr<InListCache> set;
  // A short list starts as false, so the loop below stops at once and no set is built.
  bool all_text = items->size() >= kInListSetMin;
  for (const Expr& item : *items) {
    if (!all_text) break;
    const auto* lit = item.as<LiteralExpr>();
    all_text = lit != nullptr && lit->value.is_text();
  }
  if (all_text) {
    set = std::make_shared<InListCache>();
    set->reserve(items->size());
    for (const Expr& item : *items) set->insert(item.as<LiteralExpr>()->value.as_text());
  }
  return Expr(InListExpr{std::move(*items), std::move(*probe), std::move(set)});
}

// Binds the flattened operands left to right and folds them back left-deep: a AND b AND c comes
// back as (a AND b) AND c, whatever grouping it had before. The loop keeps the chain's length off
// the call stack.
Result<Expr> bind_chain(BindContext& ctx, const Expr& e, const std::string& op) {
  auto operands = ast::chain_operands(e, op);
  VMN_LET(acc, bind_parameters(ctx, *operands[0]));
  Expr chain = std::move(*acc);
  for (size_t i = 1; i < operands.size(); ++i) {
    VMN_LET(next, bind_parameters(ctx, *operands[i]));
    chain = Expr::binary(op, std::move(chain), std::move(*next));
  }
  return chain;
}

Result<Expr> bind_node(BindContext& ctx, const Expr& e) {
  return std::visit(
      [&](const auto& n) -> Result<Expr> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, PlaceholderExpr>) {
          VMN_LET(v, take_positional(ctx));
          return Expr::literal(std::move(*v));
        } else if constexpr (std::is_same_v<T, NamedParamExpr>) {
          VMN_LET(v, take_named(ctx, n.name));
          return Expr::literal(std::move(*v));
        } else if constexpr (std::is_same_v<T, BinaryExpr>) {
          // A node with a missing side is not flattened and takes the plain binary path instead.
          if ((n.op == "AND" || n.op == "OR") && n.left && n.right) return bind_chain(ctx, e, n.op);
          VMN_LET(l, bind_box(ctx, n.left));
          VMN_LET(r, bind_box(ctx, n.right));
          return Expr(BinaryExpr{n.op, std::move(*l), std::move(*r)});
        } else if constexpr (std::is_same_v<T, UnaryExpr>) {
          VMN_LET(o, bind_box(ctx, n.operand));
          return Expr(UnaryExpr{n.op, std::move(*o)});
        } else if constexpr (std::is_same_v<T, IsNullExpr>) {
          VMN_LET(o, bind_box(ctx, n.expr));
          return Expr(IsNullExpr{std::move(*o), n.negated});
        } else if constexpr (std::is_same_v<T, InListExpr>) {
          return bind_in_list(ctx, n);
        } else if constexpr (std::is_same_v<T, CoalesceExpr>) {
          VMN_LET(args, bind_list(ctx, n.args));
          return Expr(CoalesceExpr{std::move(*args)});
        } else if constexpr (std::is_same_v<T, FunctionExpr>) {
          VMN_LET(args, bind_list(ctx, n.args));
          return Expr(FunctionExpr{n.name, std::move(*args)});
        } else {
          // Leaves hold no placeholders and are copied unchanged.
          return Expr(n);  // Literal, Column, Excluded
        }
      },
      e.node);
}

}  // namespace

Result<Expr> bind_parameters(BindContext& ctx, const Expr& expr) { return bind_node(ctx, expr); }

Result<std::vector<Expr>> bind_list(BindContext& ctx, const std::vector<Expr>& exprs) {
  std::vector<Expr> out;
  out.reserve(exprs.size());
  for (const Expr& e : exprs) {
    VMN_LET(b, bind_parameters(ctx, e));
    out.push_back(std::move(*b));
  }
  return out;
}

Result<std::vector<Projection>> bind_projections(BindContext& ctx,
                                                 const std::vector<Projection>& items) {
  std::vector<Projection> out;
  out.reserve(items.size());
  for (const Projection& p : items) {
    VMN_LET(b, bind_parameters(ctx, p.expr));
    out.push_back(Projection{p.output_name, std::move(*b)});
  }
  return out;
}

Result<std::optional<Expr>> bind_optional(BindContext& ctx, const std::optional<Expr>& expr) {
  return bind_optional(ctx, expr ? &*expr : nullptr);
}

Result<std::optional<Expr>> bind_optional(BindContext& ctx, const Expr* expr) {
  if (!expr) return std::optional<Expr>();
  VMN_LET(b, bind_parameters(ctx, *expr));
  return std::optional<Expr>(std::move(*b));
}

// A limit written as a placeholder takes one positional value and turns it into an integer, and
// too few values gives no limit. A float is truncated toward zero (2.9 gives 2, -2.9 gives -2) and
// NaN gives 0. Text goes through parse_integer_text, and any other kind gives no limit.
Result<std::optional<int64_t>> bind_limit_param(BindContext& ctx, std::optional<int64_t> literal,
                                                bool written_as_param) {
  if (!written_as_param) return literal;
  ctx.positional_used = true;
  if (ctx.named_used) return prog_error(std::string(kMixed));
  if (ctx.positional_left() == 0) return std::optional<int64_t>();
  Value v = ctx.take_next_positional();
  switch (v.kind()) {
    case Value::Kind::Int:
      return std::optional<int64_t>(v.as_int());
    case Value::Kind::Float: {
      double f = v.as_float();
      if (std::isnan(f)) return std::optional<int64_t>(0);
      // Both bounds are 2^63 in magnitude, which a double holds exactly. Beyond them the cast
      // would be undefined, so values are clamped to the int64 range first.
      if (f <= -9223372036854775808.0) return std::optional<int64_t>(INT64_MIN);
      if (f >= 9223372036854775808.0) return std::optional<int64_t>(INT64_MAX);
      return std::optional<int64_t>(static_cast<int64_t>(f));
    }
    case Value::Kind::Text:
      return catalog::parse_integer_text(v.as_text());
    default:
      return std::optional<int64_t>();
  }
}

// Runs after all binding is done: any positional value left unconsumed fails, and the error
// reports how many are left.
Status check_surplus(const BindContext& ctx) {
  if (ctx.positional_left() != 0)
    return std::unexpected(ast::surplus_bindings_error(ctx.positional_left()));
  return {};
}

}  // namespace vmn::engine::exec
