// libFuzzer target for binding and evaluation: a random WHERE text over a
// random row, with random parameters. Checks, beyond "no crash":
//  - a binding failure is a Programming error with one of the fixed texts;
//  - the bound condition evaluates alike when each of its literals is
//    instead written as "?" with the value passed positionally, or as
//    ":name" with the value passed in a mapping (and the rebound trees are
//    the same tree);
//  - an IN lookup set answers as the item-by-item comparison does.
// The input's tail (read by FuzzedDataProvider from the end) picks the row
// and the parameters; the rest is the WHERE text.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "vmn/engine/exec/bind.hpp"
#include "vmn/engine/eval/eval.hpp"
#include "vmn/engine/parse/parser.hpp"

using namespace vmn::engine;

namespace {

constexpr std::string_view kBindMessages[] = {
    "cannot mix named (:name) and positional (?) parameters in one statement",
    "Incorrect number of bindings supplied: too few parameters for '?' placeholders",
    "a :name placeholder requires a dict param (none supplied for ",
    "no value supplied for named parameter ",
};

Value random_value(FuzzedDataProvider& fdp) {
  static constexpr double kFloats[] = {0.0,
                                       -0.0,
                                       0.5,
                                       -3.5,
                                       9007199254740992.0,
                                       9223372036854775808.0,
                                       -9223372036854775808.0,
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN(),
                                       1e300};
  static constexpr int64_t kInts[] = {0, 1, -1, 5, 9007199254740993, INT64_MAX, INT64_MIN,
                                      -62167219201};
  static const char* const kTexts[] = {"",    "5",   "05",        "5.0",        "abc", "ABC",
                                       "now", "1e3", " 86400 ", "2024-03-07 10:00+01", "\xC3\x84"};
  switch (fdp.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return Value::null();
    case 1:
      return Value::integer(fdp.PickValueInArray(kInts));
    case 2:
      return Value::integer(fdp.ConsumeIntegral<int64_t>());
    case 3:
      return Value::real(fdp.PickValueInArray(kFloats));
    case 4:
      return Value::real(fdp.ConsumeFloatingPoint<double>());
    case 5:
      return Value::text(fdp.PickValueInArray(kTexts));
    case 6:
      return Value::text(fdp.ConsumeRandomLengthString(12));
    default: {
      auto bytes = fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, 4));
      return Value::blob(std::move(bytes));
    }
  }
}

enum class Mode { Positional, Named, NoSets };

// Rewrites a bound tree: each literal becomes "?" (its value appended to
// `values` in binding order) or ":pN" (entered in `named`), or, in NoSets,
// stays and every IN lookup set is dropped. Binding order: operands left to
// right, the items of an IN list before its tested expression.
struct Rewriter {
  Mode mode;
  std::vector<Value> values;
  std::map<std::string, Value> named;

  ExprBox boxed(const ExprBox& b) {
    return b ? std::make_unique<Expr>(rewrite(*b)) : nullptr;
  }
  std::vector<Expr> list(const std::vector<Expr>& v) {
    std::vector<Expr> out;
    for (const Expr& e : v) out.push_back(rewrite(e));
    return out;
  }

  Expr rewrite(const Expr& e) {
    if (const auto* lit = e.as<LiteralExpr>()) {
      if (mode == Mode::NoSets) return e;
      if (mode == Mode::Positional) {
        values.push_back(lit->value);
        return Expr(PlaceholderExpr{});
      }
      std::string name = "p" + std::to_string(named.size());
      named[name] = lit->value;
      return Expr(NamedParamExpr{name});
    }
    if (const auto* b = e.as<BinaryExpr>()) {
      if ((b->op == "AND" || b->op == "OR") && b->left && b->right) {
        auto ops = ast::chain_operands(e, b->op);
        Expr acc = rewrite(*ops[0]);
        for (size_t i = 1; i < ops.size(); ++i) acc = Expr::binary(b->op, std::move(acc), rewrite(*ops[i]));
        return acc;
      }
      ExprBox l = boxed(b->left);
      ExprBox r = boxed(b->right);
      return Expr(BinaryExpr{b->op, std::move(l), std::move(r)});
    }
    if (const auto* u = e.as<UnaryExpr>()) return Expr(UnaryExpr{u->op, boxed(u->operand)});
    if (const auto* n = e.as<IsNullExpr>()) return Expr(IsNullExpr{boxed(n->expr), n->negated});
    if (const auto* in = e.as<InListExpr>()) {
      std::vector<Expr> items = list(in->list);
      ExprBox probe = boxed(in->expr);
      return Expr(InListExpr{std::move(items), std::move(probe), nullptr});
    }
    if (const auto* c = e.as<CoalesceExpr>()) return Expr(CoalesceExpr{list(c->args)});
    if (const auto* f = e.as<FunctionExpr>()) return Expr(FunctionExpr{f->name, list(f->args)});
    return e;
  }
};

bool same(const EvalResult& a, const EvalResult& b) {
  if (a.is_value() && b.is_value() && a.value().is_float() && b.value().is_float()) {
    double x = a.value().as_float(), y = b.value().as_float();
    return (std::isnan(x) && std::isnan(y)) || std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  RowMap row;
  for (const char* col : {"a", "b", "c", "d"}) {
    if (fdp.ConsumeBool()) row.set(col, random_value(fdp));
  }
  std::vector<Value> params(fdp.ConsumeIntegralInRange<size_t>(0, 4));
  for (Value& p : params) p = random_value(fdp);
  std::optional<std::map<std::string, Value>> names;
  if (fdp.ConsumeBool()) {
    names.emplace();
    for (const char* n : {"x", "y"}) {
      if (fdp.ConsumeBool()) (*names)[n] = random_value(fdp);
    }
  }
  std::string where = fdp.ConsumeRemainingBytesAsString();

  auto st = parser::parse("SELECT * FROM t WHERE " + where);
  if (!st) return 0;
  const auto* select = st->as<SelectStmt>();
  if (select == nullptr || !select->where_clause) return 0;
  const Expr& parsed = *select->where_clause;
  (void)eval::evaluate(parsed, row);  // unbound placeholders read as NULL

  BindContext ctx(params, names);
  auto bound = exec::bind_parameters(ctx, parsed);
  if (!bound) {
    if (bound.error().error_class() != ErrorClass::Programming) std::abort();
    bool known = false;
    for (auto m : kBindMessages) known = known || bound.error().message().starts_with(m);
    if (!known) std::abort();
    return 0;
  }
  (void)exec::check_surplus(ctx);

  int64_t clock_before = eval::now_seconds();
  EvalResult want = eval::evaluate(*bound, row);
  if (exec::row_matches(*bound, row) != eval::truth(want)) std::abort();
  std::string bound_dump = ast::dump(*bound);

  std::vector<EvalResult> others;
  for (Mode mode : {Mode::Positional, Mode::Named, Mode::NoSets}) {
    Rewriter rw{mode, {}, {}};
    Expr rewritten = rw.rewrite(*bound);
    BindContext again(std::move(rw.values),
                      mode == Mode::Named ? std::optional(std::move(rw.named)) : std::nullopt);
    auto rebound = exec::bind_parameters(again, rewritten);
    if (!rebound || !exec::check_surplus(again)) std::abort();
    if (ast::dump(*rebound) != bound_dump) std::abort();
    others.push_back(eval::evaluate(mode == Mode::NoSets ? rewritten : *rebound, row));
  }
  // 'now' may tick between two evaluations; only then may they differ.
  bool clock_moved = eval::calls_datetime(*bound) && eval::now_seconds() != clock_before;
  if (!clock_moved) {
    for (const EvalResult& r : others) {
      if (!same(r, want)) std::abort();
    }
  }
  return 0;
}
