#include "conn/memo.hpp"

#include <vector>

namespace vmn::engine::conn {

namespace {

bool counted_table(const Plan& plan) {
  return plan.source == SourceKind::Table && plan.aggregate_func == "count" &&
         !plan.group_by && !plan.order_first && plan.projections.empty();
}

}  // namespace

bool plain_count(const Plan& plan) { return counted_table(plan) && !plan.where_clause; }

bool filtered_count(const Plan& plan) { return counted_table(plan) && plan.where_clause; }

bool calls_function(const Expr& root) {
  std::vector<const Expr*> todo{&root};
  auto push = [&](const ExprBox& b) {
    if (b) todo.push_back(b.get());
  };
  while (!todo.empty()) {
    const Expr* e = todo.back();
    todo.pop_back();
    if (e->as<FunctionExpr>()) return true;
    if (auto* b = e->as<BinaryExpr>()) {
      push(b->left);
      push(b->right);
    } else if (auto* u = e->as<UnaryExpr>()) {
      push(u->operand);
    } else if (auto* n = e->as<IsNullExpr>()) {
      push(n->expr);
    } else if (auto* in = e->as<InListExpr>()) {
      push(in->expr);
      for (auto& item : in->list) todo.push_back(&item);
    } else if (auto* c = e->as<CoalesceExpr>()) {
      for (auto& arg : c->args) todo.push_back(&arg);
    }
  }
  return false;
}

ExecResult count_result(const Plan& plan, int64_t count) {
  std::vector<std::vector<Value>> rows;
  rows.push_back({Value::integer(count)});
  return ExecResult::from_rows({plan.aggregate_alias.value_or("COUNT(*)")}, std::move(rows));
}

}  // namespace vmn::engine::conn
