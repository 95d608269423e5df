// eval::evaluate: one expression over one working row, three-valued.
//
// Recursion follows the tree except along AND/OR chains: a long chain is
// flattened with ast::chain_operands and folded left to right, so the depth
// of recursion is bounded by the parser's nesting limit, not by the number of
// terms.
#include <cmath>

#include "vmn/engine/catalog/affinity.hpp"
#include "vmn/engine/eval/eval.hpp"

namespace vmn::engine::eval {

namespace {

// Chains whose left spine is shorter than this are evaluated by plain
// recursion, which needs no operand list.
constexpr size_t kShortChain = 32;

// Kleene logic: False dominates AND, True dominates OR, and Unknown wins otherwise.
Truth kleene_and(Truth a, Truth b) {
  if (a == Truth::False || b == Truth::False) return Truth::False;
  if (a == Truth::Unknown || b == Truth::Unknown) return Truth::Unknown;
  return Truth::True;
}

Truth kleene_or(Truth a, Truth b) {
  if (a == Truth::True || b == Truth::True) return Truth::True;
  if (a == Truth::Unknown || b == Truth::Unknown) return Truth::Unknown;
  return Truth::False;
}

Truth from_bool(bool b) { return b ? Truth::True : Truth::False; }

Truth negate(Truth t) {
  if (t == Truth::Unknown) return t;
  return t == Truth::True ? Truth::False : Truth::True;
}

// Operator texts are matched without regard to ASCII letter case. The known
// ones are at most 8 bytes long, so a longer text is copied no further.
struct UpperOp {
  char buf[16];
  size_t len = 0;
  explicit UpperOp(std::string_view op) {
    if (op.size() >= sizeof buf) {
      len = 0;
      buf[0] = '\0';
      return;
    }
    for (char c : op) buf[len++] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string_view view() const { return {buf, len}; }
};

// Walks left children with exactly the same op text for at most kShortChain steps. It returns true
// if the spine ends sooner.
bool short_spine(const BinaryExpr& b) {
  const Expr* cur = b.left.get();
  for (size_t n = 0; n < kShortChain; ++n) {
    const auto* l = cur ? cur->as<BinaryExpr>() : nullptr;
    if (l == nullptr || l->op != b.op) return true;
    cur = l->left.get();
  }
  return false;
}

Truth eval_chain(const Expr& e, const BinaryExpr& b, bool is_and, const RowMap& row) {
  auto combine = is_and ? kleene_and : kleene_or;
  // Both sides are always evaluated (datetime('now') may be read twice).
  if (b.op != (is_and ? "AND" : "OR") || short_spine(b)) {
    Truth l = b.left ? truth(evaluate(*b.left, row)) : Truth::Unknown;
    Truth r = b.right ? truth(evaluate(*b.right, row)) : Truth::Unknown;
    return combine(l, r);
  }
  auto operands = ast::chain_operands(e, b.op);
  // The flattened operands are folded left to right with the same Kleene table as the recursive
  // path, so the result does not depend on which path ran.
  Truth acc = truth(evaluate(*operands[0], row));
  for (size_t i = 1; i < operands.size(); ++i) {
    acc = combine(acc, truth(evaluate(*operands[i], row)));
  }
  return acc;
}

// A missing child reads as Null.
Value eval_value(const ExprBox& e, const RowMap& row) {
  if (!e) return Value::null();
  return evaluate(*e, row).into_value();
}

// The tree-shape coercion: a column's text against a numeric literal
// compares as text against the literal's text.
void coerce_by_shape(const Expr& le, Value& l, const Expr& re, Value& r) {
  auto numeric = [](const Value& v) { return v.is_int() || v.is_float(); };
  // With column "007" against literal 7, the literal becomes "7" and the pair compares as two
  // texts. So they differ, and compare's own numeric coercion no longer applies.
  if (le.as<ColumnExpr>() && l.is_text() && re.as<LiteralExpr>() && numeric(r)) {
    r = Value::text(number_text(r));
  } else if (le.as<LiteralExpr>() && numeric(l) && re.as<ColumnExpr>() && r.is_text()) {
    l = Value::text(number_text(l));
  }
}

EvalResult eval_binary(const Expr& e, const BinaryExpr& b, const RowMap& row) {
  UpperOp upper(b.op);
  std::string_view op = upper.view();
  if (op == "AND" || op == "OR") return eval_chain(e, b, op == "AND", row);
  Value l = eval_value(b.left, row);
  Value r = eval_value(b.right, row);
  // LIKE returns before the shape coercion, so its operands are passed on unchanged.
  if (op == "LIKE") return like(l, r);
  if (op == "NOT LIKE") return negate(like(l, r));
  if (b.left && b.right) coerce_by_shape(*b.left, l, *b.right, r);
  return compare(op, l, r);
}

// For a plain value, NOT 0 and NOT '' are True, NOT 'abc' is False, and NOT of Null is Unknown.
Truth eval_not(const EvalResult& r) {
  if (r.is_truth()) return negate(r.truth_value());
  const Value& v = r.value();
  switch (v.kind()) {
    case Value::Kind::Null:
      return Truth::Unknown;
    case Value::Kind::Int:
      return from_bool(v.as_int() == 0);
    case Value::Kind::Float:
      return from_bool(v.as_float() == 0.0);
    case Value::Kind::Text:
      return from_bool(v.as_text().empty());
    case Value::Kind::Blob:
      return from_bool(v.as_blob().empty());
  }
  return Truth::Unknown;
}

// The cache serves only text probes. Otherwise a Null item makes a miss Unknown: 1 IN (2, NULL) is
// Unknown, while 1 IN (1, NULL) is True.
Truth eval_in(const InListExpr& in, const RowMap& row) {
  Value probe = eval_value(in.expr, row);
  if (probe.is_null()) return Truth::Unknown;
  if (in.cache && probe.is_text()) return from_bool(in.cache->contains(probe.as_text()));
  bool unknown = false;
  for (const Expr& item : in.list) {
    EvalResult r = evaluate(item, row);
    if (r.is_null_like()) {
      unknown = true;
      continue;
    }
    if (compare("=", probe, std::move(r).into_value()) == Truth::True) return Truth::True;
  }
  return unknown ? Truth::Unknown : Truth::False;
}

// Returns the first argument that is not null-like, else Null, also for an empty list.
EvalResult eval_coalesce(const CoalesceExpr& c, const RowMap& row) {
  for (const Expr& arg : c.args) {
    EvalResult r = evaluate(arg, row);
    if (!r.is_null_like()) return std::move(r).into_value();
  }
  return Value::null();
}

// datetime is the only function evaluated. Any other name, or datetime without arguments, gives
// Null.
EvalResult eval_function(const FunctionExpr& f, const RowMap& row) {
  if (f.name != "datetime" || f.args.empty()) return Value::null();
  Value first = evaluate(f.args[0], row).into_value();
  if (f.args.size() == 1) return datetime(first);
  std::vector<EvalResult> rest;
  rest.reserve(f.args.size() - 1);
  for (size_t i = 1; i < f.args.size(); ++i) rest.push_back(evaluate(f.args[i], row));
  // A modifier that is not text becomes an empty string, which makes datetime_modified return
  // Null.
  auto modifiers = modifier_texts(rest);
  return datetime_modified(first, modifiers);
}

}  // namespace

EvalResult evaluate(const Expr& expr, const RowMap& row) {
  return std::visit(
      [&](const auto& n) -> EvalResult {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, LiteralExpr>) {
          return n.value;
        } else if constexpr (std::is_same_v<T, ColumnExpr>) {
          return row_get(row, n.name);
        } else if constexpr (std::is_same_v<T, BinaryExpr>) {
          return eval_binary(expr, n, row);
        } else if constexpr (std::is_same_v<T, UnaryExpr>) {
          // NOT is the only unary operator; any other reads as Null. A missing operand gives
          // Unknown.
          if (UpperOp(n.op).view() != "NOT") return Value::null();
          if (!n.operand) return Truth::Unknown;
          return eval_not(evaluate(*n.operand, row));
        } else if constexpr (std::is_same_v<T, IsNullExpr>) {
          bool is_null = !n.expr || evaluate(*n.expr, row).is_null_like();
          // XOR with negated: IS NOT NULL is True exactly when the value is not null-like. A
          // missing operand counts as null.
          return from_bool(is_null != n.negated);
        } else if constexpr (std::is_same_v<T, InListExpr>) {
          return eval_in(n, row);
        } else if constexpr (std::is_same_v<T, CoalesceExpr>) {
          return eval_coalesce(n, row);
        } else if constexpr (std::is_same_v<T, FunctionExpr>) {
          return eval_function(n, row);
        } else {
          // Placeholder, NamedParam (unbound) and Excluded read as NULL.
          return Value::null();
        }
      },
      expr.node);
}

Truth truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return Truth::Unknown;
    case Value::Kind::Int:
      return from_bool(v.as_int() != 0);
    case Value::Kind::Float:
      // Written as !(x == 0.0) so that NaN, which equals nothing, counts as true.
      return from_bool(!(v.as_float() == 0.0));  // NaN is true
    case Value::Kind::Text:
      return from_bool(!v.as_text().empty());
    case Value::Kind::Blob:
      return from_bool(!v.as_blob().empty());
  }
  return Truth::Unknown;
}

Truth truth(const EvalResult& r) { return r.is_truth() ? r.truth_value() : truth(r.value()); }

// Non-numbers give an empty string.
std::string number_text(const Value& v) {
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_float()) return catalog::real_to_text(v.as_float());
  return {};
}

std::vector<std::string> modifier_texts(std::span<const EvalResult> args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const EvalResult& r : args) {
    out.push_back(r.is_value() && r.value().is_text() ? r.value().as_text() : std::string());
  }
  return out;
}

bool calls_datetime(const Expr& expr) {
  // An explicit stack, so deep trees do not deepen the call stack. Leaves such as literals and
  // columns have no children and are simply popped.
  std::vector<const Expr*> stack{&expr};
  auto push = [&](const ExprBox& b) {
    if (b) stack.push_back(b.get());
  };
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* f = e->as<FunctionExpr>()) {
      if (f->name == "datetime") return true;
      for (const Expr& a : f->args) stack.push_back(&a);
    } else if (const auto* b = e->as<BinaryExpr>()) {
      push(b->left);
      push(b->right);
    } else if (const auto* u = e->as<UnaryExpr>()) {
      push(u->operand);
    } else if (const auto* n = e->as<IsNullExpr>()) {
      push(n->expr);
    } else if (const auto* in = e->as<InListExpr>()) {
      push(in->expr);
      for (const Expr& a : in->list) stack.push_back(&a);
    } else if (const auto* c = e->as<CoalesceExpr>()) {
      for (const Expr& a : c->args) stack.push_back(&a);
    }
  }
  return false;
}

}  // namespace vmn::engine::eval
