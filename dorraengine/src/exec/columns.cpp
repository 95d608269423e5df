/*
 * Gathers the column and EXCLUDED names an expression reads into a set, walking the tree with an
 * explicit stack rather than recursion. collect_columns adds to a set the caller owns, so several
 * expressions can share one set; referenced_columns starts a fresh set and returns it empty for a
 * null expression.
 */
#include "exec/columns.hpp"

#include <vector>

namespace vmn::engine::exec {

ColumnSet referenced_columns(const Expr* expr) {
  ColumnSet out;
  if (expr) collect_columns(*expr, out);
  return out;
}

void collect_columns(const Expr& expr, ColumnSet& out) {
  std::vector<const Expr*> todo{&expr};
  auto push = [&todo](const ExprBox& e) {
    if (e) todo.push_back(e.get());
  };
  while (!todo.empty()) {
    const Expr* e = todo.back();
    todo.pop_back();
    if (const auto* c = e->as<ColumnExpr>()) {
      out.insert(c->name);
    } else if (const auto* x = e->as<ExcludedExpr>()) {
      out.insert(x->column);
    } else if (const auto* b = e->as<BinaryExpr>()) {
      // Right is pushed before left so that the left side is popped first; the set that results
      // does not depend on this order.
      push(b->right);
      push(b->left);
    } else if (const auto* u = e->as<UnaryExpr>()) {
      push(u->operand);
    } else if (const auto* n = e->as<IsNullExpr>()) {
      push(n->expr);
    } else if (const auto* in = e->as<InListExpr>()) {
      for (const Expr& item : in->list) todo.push_back(&item);
      push(in->expr);
    } else if (const auto* co = e->as<CoalesceExpr>()) {
      for (const Expr& a : co->args) todo.push_back(&a);
    } else if (const auto* f = e->as<FunctionExpr>()) {
      for (const Expr& a : f->args) todo.push_back(&a);
    }
  }
}

}  // namespace vmn::engine::exec
