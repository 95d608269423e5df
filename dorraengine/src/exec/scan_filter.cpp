#include "exec/scan_filter.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "vmn/engine/eval/eval.hpp"

namespace vmn::engine::exec {

namespace {

std::optional<uint8_t> op_code(std::string_view op) {
  if (op == "=" || op == "==") return 0;
  if (op == "!=" || op == "<>") return 1;
  if (op == "<") return 2;
  if (op == "<=") return 3;
  if (op == ">") return 4;
  if (op == ">=") return 5;
  return std::nullopt;
}

// The byte order of texts, as the evaluator orders two texts.
Ordering bytes_order(std::span<const uint8_t> a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? Ordering::Less : Ordering::Greater;
  }
  if (a.size() == b.size()) return Ordering::Equal;
  return a.size() < b.size() ? Ordering::Less : Ordering::Greater;
}

// A stored number as a value; false for a serial type that is not one.
bool stored_number(int64_t serial, std::span<const uint8_t> body, Value& out) {
  int64_t i = 0;
  double f = 0;
  bool is_float = false;
  if (!stored_number_parts(serial, body, i, f, is_float)) return false;
  out = is_float ? Value::real(f) : Value::integer(i);
  return true;
}

// The order of a stored number against the number `lit`, as
// eval::compare_values orders the two values; false for a serial type that
// is not a number's.
bool stored_number_order(int64_t serial, std::span<const uint8_t> body, const Value& lit, Ordering& out) {
  int64_t i = 0;
  double f = 0;
  bool is_float = false;
  if (!stored_number_parts(serial, body, i, f, is_float)) return false;
  if (is_float) {
    out = lit.is_float() ? eval::float_order(f, lit.as_float()) : reversed(eval::int_float_order(lit.as_int(), f));
  } else if (lit.is_float()) {
    out = eval::int_float_order(i, lit.as_float());
  } else {
    const int64_t l = lit.as_int();
    out = i < l ? Ordering::Less : (l < i ? Ordering::Greater : Ordering::Equal);
  }
  return true;
}

}  // namespace

Truth FieldFilter::truth_of(Op op, Ordering o) {
  switch (op) {
    case Op::Eq: return o == Ordering::Equal ? Truth::True : Truth::False;
    case Op::Ne: return o != Ordering::Equal ? Truth::True : Truth::False;
    case Op::Lt: return o == Ordering::Less ? Truth::True : Truth::False;
    case Op::Le: return o != Ordering::Greater ? Truth::True : Truth::False;
    case Op::Gt: return o == Ordering::Greater ? Truth::True : Truth::False;
    case Op::Ge: return o != Ordering::Less ? Truth::True : Truth::False;
  }
  return Truth::Unknown;
}

FieldFilter::FieldFilter(const std::vector<std::string>& columns, const Expr& where, bool rowkey) {
  auto conjuncts = ast::chain_operands(where, "AND");
  size_t decided = 0;
  for (const Expr* c : conjuncts) {
    const auto* b = c->as<BinaryExpr>();
    if (!b || !b->left || !b->right) continue;
    auto code = op_code(b->op);
    if (!code) continue;
    const auto* col = b->left->as<ColumnExpr>();
    const auto* lit = b->right->as<LiteralExpr>();
    bool literal_left = false;
    if (!col || !lit) {
      col = b->right->as<ColumnExpr>();
      lit = b->left->as<LiteralExpr>();
      literal_left = true;
    }
    if (!col || !lit) continue;
    if (rowkey && col->name == "_rowkey") continue;
    // The working row keeps the last of equal names.
    auto at = std::find(columns.rbegin(), columns.rend(), col->name);
    if (at == columns.rend()) continue;
    Term t;
    t.field = static_cast<size_t>(columns.rend() - at) - 1;
    t.op = static_cast<Op>(*code);
    t.op_text = b->op;
    t.literal_left = literal_left;
    t.literal = lit->value;
    if (lit->value.is_text()) {
      t.text = lit->value.as_text();
      t.text_comparable = true;
    } else if (lit->value.is_int() || lit->value.is_float()) {
      t.text = eval::number_text(lit->value);
      t.text_comparable = true;
    }
    terms_.push_back(std::move(t));
    ++decided;
  }
  complete_ = decided == conjuncts.size();
}

std::optional<Truth> FieldFilter::decide_term(const Term& t, const RecordFields& fields) {
  int64_t serial = 0;
  std::span<const uint8_t> body;
  if (t.literal.is_null()) return Truth::Unknown;
  if (!fields.raw(t.field, serial, body) || serial == 0) return Truth::Unknown;
  if (serial >= 12) {
    if ((serial & 1) != 0 || !t.text_comparable) return std::nullopt;
    Ordering o = bytes_order(body, t.text);
    if (t.literal_left) o = reversed(o);
    return truth_of(t.op, o);
  }
  // A numeric field takes no shape coercion: the plain comparison applies.
  // Against a number that is the order of the two numbers as
  // eval::compare_values finds it, taken here from the stored bytes
  // without building a value or testing the operator's text (each term of
  // a filtered read is decided for every row it reads).
  if (t.literal.is_int() || t.literal.is_float()) {
    Ordering o;
    if (!stored_number_order(serial, body, t.literal, o)) return std::nullopt;
    if (t.literal_left) o = reversed(o);
    return truth_of(t.op, o);
  }
  Value v;
  if (!stored_number(serial, body, v)) return std::nullopt;
  return t.literal_left ? eval::compare(t.op_text, t.literal, v) : eval::compare(t.op_text, v, t.literal);
}

FieldFilter::Verdict FieldFilter::decide(const RecordFields& fields) const {
  bool all_true = complete_;
  for (const Term& t : terms_) {
    std::optional<Truth> truth = decide_term(t, fields);
    if (!truth) {
      all_true = false;
    } else if (*truth != Truth::True) {
      return Verdict::Reject;
    }
  }
  return all_true ? Verdict::Accept : Verdict::Evaluate;
}

}  // namespace vmn::engine::exec
