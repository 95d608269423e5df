// Statement and expression trees of the SQL dialect.
//
// The tree records exactly the shapes the dialect accepts (one table, one
// VALUES row, at most two ORDER BY terms, ...), so later stages never meet a
// shape they cannot run. Everything is a plain value with deep copy; the one
// shared part is the membership cache of an InList, whose handle is copied.
//
// AND/OR chains are left-deep and may hold hundreds of thousands of terms, so
// copying and destroying an Expr never recurse per node; consumers walk a
// chain with `ast::chain_operands` instead of recursing down its left spine.
//
// Thread-safety: plain values; a tree may be read from several threads, but an
// InList cache must not be changed while other copies are read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "vmn/engine/error.hpp"

namespace vmn::engine {

struct Expr;
using ExprBox = std::unique_ptr<Expr>;
// Text members of an IN list, attached by parameter binding to speed up
// membership tests; shared between copies of the expression.
using InListCache = std::unordered_set<std::string>;

struct LiteralExpr {
  Value value;
};
struct PlaceholderExpr {};
struct NamedParamExpr {
  std::string name;  // without the colon
};
struct ColumnExpr {
  std::string name;  // "col" or "table.col"
};
struct ExcludedExpr {
  std::string column;
};
struct BinaryExpr {
  // "OR", "AND", "LIKE", "NOT LIKE", "=", "!=", "<>", "<", "<=", ">", ">="
  std::string op;
  ExprBox left;
  ExprBox right;
};
struct UnaryExpr {
  std::string op;  // "NOT"
  ExprBox operand;
};
struct IsNullExpr {
  ExprBox expr;
  bool negated = false;  // IS NOT NULL
};
struct InListExpr {
  std::vector<Expr> list;  // 1..1000 items
  ExprBox expr;
  std::shared_ptr<InListCache> cache;
};
struct CoalesceExpr {
  std::vector<Expr> args;  // exactly 2
};
struct FunctionExpr {
  std::string name;  // "datetime"
  std::vector<Expr> args;
};

struct Expr {
  using Node = std::variant<LiteralExpr, PlaceholderExpr, NamedParamExpr, ColumnExpr,
                            ExcludedExpr, BinaryExpr, UnaryExpr, IsNullExpr, InListExpr,
                            CoalesceExpr, FunctionExpr>;
  Node node;

  Expr() = default;  // Literal Null
  Expr(Node n) : node(std::move(n)) {}
  Expr(const Expr& other);
  Expr& operator=(const Expr& other);
  Expr(Expr&&) noexcept = default;
  Expr& operator=(Expr&&) noexcept = default;
  ~Expr();

  static Expr literal(Value v) { return Expr(LiteralExpr{std::move(v)}); }
  static Expr column(std::string name) { return Expr(ColumnExpr{std::move(name)}); }
  static Expr binary(std::string op, Expr left, Expr right);
  static Expr unary(std::string op, Expr operand);

  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&node);
  }
};

struct OrderTerm {
  std::string column;
  bool descending = false;
  bool datetime = false;  // written as DATETIME(column)
};

struct GroupedItem {
  std::string role;  // "col" or "count"
  std::string output_name;
  std::string column;  // empty for the COUNT(*) entry
};

struct Projection {
  std::string output_name;
  Expr expr;
};

struct Assignment {
  std::string column;
  Expr value;
};

struct SelectStmt {
  std::string table;
  std::vector<std::string> columns;  // plain names, or the single "*"
  std::vector<Projection> projections;
  std::vector<GroupedItem> grouped_items;
  std::optional<std::string> aggregate_func;  // "count", "sum", "min", "max"
  std::optional<std::string> aggregate_column;
  std::optional<std::string> aggregate_alias;
  std::optional<std::string> count_output_name;
  std::optional<Expr> where_clause;
  std::optional<std::string> group_by;
  std::optional<std::string> having_op;  // "<>" is stored as "!="
  std::optional<int64_t> having_count;
  std::optional<OrderTerm> order_first;
  std::optional<OrderTerm> order_second;
  std::optional<int64_t> limit;
  bool limit_is_param = false;
  std::optional<int64_t> offset;
  bool offset_is_param = false;
};

struct InsertStmt {
  std::string table;
  std::vector<std::string> columns;
  std::vector<Expr> values;
  std::vector<std::string> conflict_columns;
  std::optional<std::string> conflict_action;  // "nothing" or "update"
  std::vector<Assignment> conflict_assignments;
  bool or_ignore = false;
  bool or_replace = false;
};

struct UpdateStmt {
  std::string table;
  std::vector<Assignment> assignments;
  std::optional<Expr> where_clause;
};

struct DeleteStmt {
  std::string table;
  std::optional<Expr> where_clause;
};

// kind: "pragma", "drop_table", "alter_rename_table", "alter_drop_column",
// "alter_add_column", "create_table", "create_index".
struct DdlStmt {
  std::string kind;
  std::string sql;  // the statement rebuilt from its tokens
};

struct Statement {
  using Node = std::variant<SelectStmt, InsertStmt, UpdateStmt, DeleteStmt, DdlStmt>;
  Node node;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&node);
  }
};

namespace ast {

// Programming error "Incorrect number of bindings supplied: N surplus parameter(s)".
EngineError surplus_bindings_error(uint64_t count);

// The operands of the left-deep chain of `op` ("AND" or "OR") rooted at `e`,
// left to right; a node that is not such a Binary is a chain of one.
std::vector<const Expr*> chain_operands(const Expr& e, std::string_view op);

// Canonical one-line debug forms, e.g. "(OR (= a 1) (AND b c))".
std::string dump(const Expr& e);
std::string dump(const Statement& s);

}  // namespace ast
}  // namespace vmn::engine
