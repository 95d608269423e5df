// Canonical debug text of statements and expressions. Tests compare these
// strings, so the form is stable: S-expressions for expressions, key=value
// fields for statements. AND/OR chains are printed without recursing down
// their left spine.
#include <cstdio>

#include "vmn/engine/parse/ast.hpp"
#include "vmn/engine/parse/lexer.hpp"

namespace vmn::engine::ast {

namespace {

// Floats get a trailing 'f', so a float can never print the same as an Int. Blobs print as x'…'
// with two lowercase hex digits per byte, e.g. bytes 0x0a 0xff give x'0aff'.
void dump_value(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "NULL";
      break;
    case Value::Kind::Int:
      out += std::to_string(v.as_int());
      break;
    case Value::Kind::Float:
      out += real_token_text(v.as_float());
      out += 'f';
      break;
    case Value::Kind::Text:
      out += '\'' + v.as_text() + '\'';
      break;
    case Value::Kind::Blob: {
      out += "x'";
      // Room for two hex digits plus the terminating NUL that snprintf always writes.
      char buf[3];
      for (uint8_t b : v.as_blob()) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
      }
      out += '\'';
      break;
    }
  }
}

// Declared ahead because dump_list and dump_expr call each other.
void dump_expr(const Expr& e, std::string& out);

void dump_list(const std::vector<Expr>& v, std::string& out) {
  for (const Expr& x : v) {
    out += ' ';
    dump_expr(x, out);
  }
}

// Appends to `out` rather than returning a string, so nested calls share one buffer.
void dump_expr(const Expr& e, std::string& out) {
  if (const auto* b = e.as<BinaryExpr>()) {
    // chain_operands walks the left spine into a flat list in source order. All opening
    // parentheses go out first, one per operand after the first, and each later operand closes
    // one. For ((a AND b) AND c), ops is [a, b, c]: "(AND (AND " then "a", " b)", " c)" gives
    // "(AND (AND a b) c)". This is the text the recursive form would print, but without one call
    // per link.
    if (b->op == "AND" || b->op == "OR") {
      auto ops = chain_operands(e, b->op);
      for (size_t i = 1; i < ops.size(); ++i) out += "(" + b->op + " ";
      dump_expr(*ops[0], out);
      for (size_t i = 1; i < ops.size(); ++i) {
        out += ' ';
        dump_expr(*ops[i], out);
        out += ')';
      }
      return;
    }
    // Other binary operators recurse into both sides. Only the AND/OR left spine above is
    // iterative.
    out += "(" + b->op + " ";
    dump_expr(*b->left, out);
    out += ' ';
    dump_expr(*b->right, out);
    out += ')';
  } else if (const auto* l = e.as<LiteralExpr>()) {
    dump_value(l->value, out);
  } else if (e.as<PlaceholderExpr>()) {
    out += '?';
  } else if (const auto* n = e.as<NamedParamExpr>()) {
    out += ':' + n->name;
  } else if (const auto* c = e.as<ColumnExpr>()) {
    out += c->name;
  } else if (const auto* x = e.as<ExcludedExpr>()) {
    out += "excluded." + x->column;
  } else if (const auto* u = e.as<UnaryExpr>()) {
    out += "(" + u->op + " ";
    dump_expr(*u->operand, out);
    out += ')';
  } else if (const auto* in = e.as<IsNullExpr>()) {
    // A negated IS NULL prints as NOTNULL.
    out += in->negated ? "(NOTNULL " : "(ISNULL ";
    dump_expr(*in->expr, out);
    out += ')';
  } else if (const auto* il = e.as<InListExpr>()) {
    out += "(IN ";
    dump_expr(*il->expr, out);
    // dump_list puts a space before every item, so [1, 2] prints as "[ 1 2 ])" and an empty list
    // as "[ ])".
    out += " [";
    dump_list(il->list, out);
    out += " ])";
  } else if (const auto* co = e.as<CoalesceExpr>()) {
    // Arguments follow the name with a space before each one. A call with no arguments prints as
    // "(COALESCE)".
    out += "(COALESCE";
    dump_list(co->args, out);
    out += ')';
  } else if (const auto* f = e.as<FunctionExpr>()) {
    out += "(" + f->name;
    dump_list(f->args, out);
    out += ')';
  }
}

// Space-separated, with no leading or trailing space. An empty vector gives "".
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out;
}

// Each field starts with a space, so fields follow the statement word as " key=value".
void field(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  out += key;
  out += '=';
  out += value;
}

// Each assignment prints as column:expression inside brackets, e.g. "[a:1 b:(+ b 1)]".
void dump_assignments(std::string& out, std::string_view key, const std::vector<Assignment>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    s += (i ? " " : "") + v[i].column + ":" + dump(v[i].value);
  }
  field(out, key, s + "]");
}

// A descending datetime term on ts prints as "ts desc datetime".
std::string order_text(const OrderTerm& t) {
  return t.column + (t.descending ? " desc" : "") + (t.datetime ? " datetime" : "");
}

void dump_select(const SelectStmt& s, std::string& out) {
  out += "select";
  field(out, "table", s.table);
  if (!s.columns.empty()) field(out, "columns", "[" + join(s.columns) + "]");
  if (!s.projections.empty()) {
    std::string p = "[";
    for (size_t i = 0; i < s.projections.size(); ++i) {
      p += (i ? " " : "") + s.projections[i].output_name + ":" + dump(s.projections[i].expr);
    }
    field(out, "proj", p + "]");
  }
  if (!s.grouped_items.empty()) {
    std::string g = "[";
    for (size_t i = 0; i < s.grouped_items.size(); ++i) {
      const auto& it = s.grouped_items[i];
      g += (i ? " " : "") + it.role + ":" + it.output_name + ":" + it.column;
    }
    field(out, "grouped", g + "]");
  }
  if (s.count_output_name) field(out, "count_name", *s.count_output_name);
  if (s.aggregate_func) field(out, "agg", *s.aggregate_func);
  if (s.aggregate_column) field(out, "agg_col", *s.aggregate_column);
  if (s.aggregate_alias) field(out, "agg_alias", *s.aggregate_alias);
  if (s.where_clause) field(out, "where", dump(*s.where_clause));
  if (s.group_by) field(out, "group_by", *s.group_by);
  // The comparison and count form one value separated by a space, e.g. "having=> 2".
  if (s.having_op) field(out, "having", *s.having_op + " " + std::to_string(*s.having_count));
  if (s.order_first) {
    std::string o = order_text(*s.order_first);
    if (s.order_second) o += ", " + order_text(*s.order_second);
    field(out, "order", "[" + o + "]");
  }
  // A literal limit prints its number and a bound one prints "?", both under the key "limit".
  // Offset below works the same way.
  if (s.limit) field(out, "limit", std::to_string(*s.limit));
  if (s.limit_is_param) field(out, "limit", "?");
  if (s.offset) field(out, "offset", std::to_string(*s.offset));
  if (s.offset_is_param) field(out, "offset", "?");
}

void dump_insert(const InsertStmt& s, std::string& out) {
  out += "insert";
  if (s.or_ignore) out += " or_ignore";
  if (s.or_replace) out += " or_replace";
  field(out, "table", s.table);
  field(out, "columns", "[" + join(s.columns) + "]");
  std::string v = "[";
  for (size_t i = 0; i < s.values.size(); ++i) v += (i ? " " : "") + dump(s.values[i]);
  field(out, "values", v + "]");
  // The conflict target, action and SET list print only when an ON CONFLICT action was parsed.
  if (s.conflict_action) {
    field(out, "conflict", "[" + join(s.conflict_columns) + "]");
    field(out, "do", *s.conflict_action);
    if (!s.conflict_assignments.empty()) dump_assignments(out, "set", s.conflict_assignments);
  }
}

}  // namespace

std::string dump(const Expr& e) {
  std::string out;
  dump_expr(e, out);
  return out;
}

// A statement of any kind not matched here yields an empty string.
std::string dump(const Statement& st) {
  std::string out;
  if (const auto* s = st.as<SelectStmt>()) {
    dump_select(*s, out);
  } else if (const auto* i = st.as<InsertStmt>()) {
    dump_insert(*i, out);
  } else if (const auto* u = st.as<UpdateStmt>()) {
    out += "update";
    field(out, "table", u->table);
    dump_assignments(out, "set", u->assignments);
    if (u->where_clause) field(out, "where", dump(*u->where_clause));
  } else if (const auto* d = st.as<DeleteStmt>()) {
    out += "delete";
    field(out, "table", d->table);
    if (d->where_clause) field(out, "where", dump(*d->where_clause));
  } else if (const auto* ddl = st.as<DdlStmt>()) {
    out += "ddl";
    field(out, "kind", ddl->kind);
    field(out, "sql", ddl->sql);
  }
  return out;
}

}  // namespace vmn::engine::ast
