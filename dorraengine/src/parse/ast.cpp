// Copy and destruction work through an explicit stack, so that a chain of
// hundreds of thousands of AND terms costs heap, not call stack.
#include "vmn/engine/parse/ast.hpp"

#include <cstdio>

#include "vmn/engine/parse/lexer.hpp"

namespace vmn::engine {

namespace {

struct CopyJob {
  const Expr* src;
  Expr* dst;
};

// Copies one node's own fields; children are left as fresh placeholders and
// queued, so `dst` is complete once every queued job has run.
void copy_shallow(const Expr& src, Expr& dst, std::vector<CopyJob>& jobs) {
  auto box = [&](const ExprBox& from) -> ExprBox {
    if (!from) return nullptr;
    auto to = std::make_unique<Expr>();
    jobs.push_back({from.get(), to.get()});
    return to;
  };
  auto list = [&](const std::vector<Expr>& from) {
    std::vector<Expr> to(from.size());
    for (size_t i = 0; i < from.size(); ++i) jobs.push_back({&from[i], &to[i]});
    return to;
  };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, BinaryExpr>) {
          dst.node = BinaryExpr{n.op, box(n.left), box(n.right)};
        } else if constexpr (std::is_same_v<T, UnaryExpr>) {
          dst.node = UnaryExpr{n.op, box(n.operand)};
        } else if constexpr (std::is_same_v<T, IsNullExpr>) {
          dst.node = IsNullExpr{box(n.expr), n.negated};
        } else if constexpr (std::is_same_v<T, InListExpr>) {
          // `to` is sized before any job points into it, so the pointers hold.
          dst.node = InListExpr{list(n.list), box(n.expr), n.cache};
        } else if constexpr (std::is_same_v<T, CoalesceExpr>) {
          dst.node = CoalesceExpr{list(n.args)};
        } else if constexpr (std::is_same_v<T, FunctionExpr>) {
          dst.node = FunctionExpr{n.name, list(n.args)};
        } else {
          dst.node = n;
        }
      },
      src.node);
}

bool has_children(const Expr& e) {
  return !(e.as<LiteralExpr>() || e.as<PlaceholderExpr>() || e.as<NamedParamExpr>() ||
           e.as<ColumnExpr>() || e.as<ExcludedExpr>());
}

// Moves the children of `e` that have children of their own onto `out` and
// frees the others at once (a leaf's destructor does not recurse), leaving
// `e` childless. Most trees are a node over leaves, and then `out` is never
// allocated.
void detach_children(Expr& e, std::vector<Expr>& out) {
  auto take = [&](ExprBox& b) {
    if (b) {
      if (has_children(*b)) out.push_back(std::move(*b));
      b.reset();
    }
  };
  auto take_list = [&](std::vector<Expr>& v) {
    for (Expr& x : v) {
      if (has_children(x)) out.push_back(std::move(x));
    }
    v.clear();
  };
  if (auto* b = e.as<BinaryExpr>()) {
    take(b->left);
    take(b->right);
  } else if (auto* u = e.as<UnaryExpr>()) {
    take(u->operand);
  } else if (auto* n = e.as<IsNullExpr>()) {
    take(n->expr);
  } else if (auto* in = e.as<InListExpr>()) {
    take(in->expr);
    take_list(in->list);
  } else if (auto* c = e.as<CoalesceExpr>()) {
    take_list(c->args);
  } else if (auto* f = e.as<FunctionExpr>()) {
    take_list(f->args);
  }
}

}  // namespace

Expr::Expr(const Expr& other) {
  std::vector<CopyJob> jobs;
  if (!has_children(other)) {  // most copies are single leaves: no job list
    copy_shallow(other, *this, jobs);
    return;
  }
  jobs.push_back({&other, this});
  while (!jobs.empty()) {
    CopyJob job = jobs.back();
    jobs.pop_back();
    copy_shallow(*job.src, *job.dst, jobs);
  }
}

Expr& Expr::operator=(const Expr& other) {
  if (this != &other) *this = Expr(other);
  return *this;
}

Expr::~Expr() {
  if (!has_children(*this)) return;
  std::vector<Expr> pending;
  detach_children(*this, pending);
  while (!pending.empty()) {
    Expr e = std::move(pending.back());
    pending.pop_back();
    detach_children(e, pending);
  }
}

Expr Expr::binary(std::string op, Expr left, Expr right) {
  return Expr(BinaryExpr{std::move(op), std::make_unique<Expr>(std::move(left)),
                         std::make_unique<Expr>(std::move(right))});
}

Expr Expr::unary(std::string op, Expr operand) {
  return Expr(UnaryExpr{std::move(op), std::make_unique<Expr>(std::move(operand))});
}

namespace ast {

EngineError surplus_bindings_error(uint64_t count) {
  return EngineError::programming("Incorrect number of bindings supplied: " +
                                  std::to_string(count) + " surplus parameter(s)");
}

std::vector<const Expr*> chain_operands(const Expr& e, std::string_view op) {
  std::vector<const Expr*> rights;
  const Expr* cur = &e;
  while (const auto* b = cur->as<BinaryExpr>()) {
    if (b->op != op || !b->left || !b->right) break;
    rights.push_back(b->right.get());
    cur = b->left.get();
  }
  std::vector<const Expr*> out;
  out.reserve(rights.size() + 1);
  out.push_back(cur);
  out.insert(out.end(), rights.rbegin(), rights.rend());
  return out;
}

}  // namespace ast
}  // namespace vmn::engine
