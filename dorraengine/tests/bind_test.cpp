// Parameter binding: (statement, parameters) -> the bound statement's dump
// or the exact error message. Each statement is bound in the order its
// executor uses, followed by the surplus check.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vmn/engine/exec/bind.hpp"
#include "vmn/engine/parse/parser.hpp"
#include "vmn/platform/try.hpp"

namespace vmn::engine {
namespace {

using Named = std::optional<std::map<std::string, Value>>;

// Short builders for the three value kinds used in the tables below.
Value I(int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::real(v); }
Value T(std::string v) { return Value::text(std::move(v)); }

// A bound copy of `st`, binding clauses in the executors' order.
Result<Statement> bind_statement(const Statement& st, BindContext& ctx) {
  // Binding works on a copy, so the parsed statement stays untouched; bind_text checks this by
  // comparing dumps taken before and after.
  Statement out = st;
  if (auto* s = out.as<SelectStmt>()) {
    // SELECT binds the projections, then WHERE, then LIMIT, then OFFSET, so positional values are
    // taken in that order: a "?" in the select list takes the first value.
    VMN_LET(proj, exec::bind_projections(ctx, s->projections));
    s->projections = std::move(*proj);
    VMN_LET(where, exec::bind_optional(ctx, s->where_clause));
    s->where_clause = std::move(*where);
    VMN_LET(limit, exec::bind_limit_param(ctx, s->limit, s->limit_is_param));
    s->limit = *limit;
    VMN_LET(offset, exec::bind_limit_param(ctx, s->offset, s->offset_is_param));
    s->offset = *offset;
    // Once bound, LIMIT and OFFSET hold plain values, so both parameter flags are cleared and the
    // result no longer marks them as placeholders.
    s->limit_is_param = s->offset_is_param = false;
  } else if (auto* i = out.as<InsertStmt>()) {
    // INSERT binds only its VALUES list; placeholders in an ON CONFLICT ... DO UPDATE SET are left
    // as they are, as a case in the table shows.
    VMN_LET(values, exec::bind_list(ctx, i->values));
    i->values = std::move(*values);
  } else if (auto* u = out.as<UpdateStmt>()) {
    // UPDATE binds its SET values left to right, then WHERE.
    for (Assignment& a : u->assignments) {
      VMN_LET(v, exec::bind_parameters(ctx, a.value));
      a.value = std::move(*v);
    }
    VMN_LET(where, exec::bind_optional(ctx, u->where_clause));
    u->where_clause = std::move(*where);
  } else if (auto* d = out.as<DeleteStmt>()) {
    VMN_LET(where, exec::bind_optional(ctx, d->where_clause));
    d->where_clause = std::move(*where);
  }
  // The surplus check runs after every clause has bound. A statement of any other kind binds
  // nothing, so each positional value it receives counts as surplus.
  VMN_TRY(exec::check_surplus(ctx));
  return out;
}

// The bound WHERE (or whole statement when `whole`) dump, or "error: " and
// the message; checks that the parsed statement is unchanged.
std::string bind_text(std::string_view sql, std::vector<Value> params, Named named = std::nullopt) {
  // A parse failure is returned with a "parse: " prefix, so a table case can expect a statement
  // that never reaches binding.
  auto st = parser::parse(sql);
  if (!st) return "parse: " + st.error().message();
  std::string before = ast::dump(*st);
  BindContext ctx(std::move(params), std::move(named));
  auto bound = bind_statement(*st, ctx);
  EXPECT_EQ(ast::dump(*st), before) << sql;
  if (!bound) {
    // Every binding failure is expected to be of the Programming error class, whatever its
    // message.
    EXPECT_EQ(bound.error().error_class(), ErrorClass::Programming) << sql;
    return "error: " + bound.error().message();
  }
  return ast::dump(*bound);
}

// One table row. `named` as nullopt means no dict was supplied, which differs from supplying an
// empty one.
struct Case {
  const char* sql;
  std::vector<Value> params;
  Named named;
  const char* want;  // a dump, or "error: " + message
};

const Named kNone = std::nullopt;
Named names(std::map<std::string, Value> m) { return m; }

constexpr const char* kTooFew =
    "error: Incorrect number of bindings supplied: too few parameters for '?' placeholders";
constexpr const char* kMixed =
    "error: cannot mix named (:name) and positional (?) parameters in one statement";

// Named lookup is case-sensitive (X does not match x), unused names in the dict are allowed, a
// :name placeholder with no dict is an error even when positional values are given, and mixing
// both styles fails wherever the second style appears.
TEST(Bind, Table) {
  const Case cases[] = {
      {"SELECT * FROM t WHERE a = 1", {}, kNone, "select table=t columns=[*] where=(= a 1)"},
      {"SELECT * FROM t WHERE a = 1", {I(1)}, kNone,
       "error: Incorrect number of bindings supplied: 1 surplus parameter(s)"},
      {"SELECT * FROM t", {I(1), I(2)}, kNone,
       "error: Incorrect number of bindings supplied: 2 surplus parameter(s)"},
      {"SELECT * FROM t WHERE a = ? AND b = ?", {I(1), I(2), I(3)}, kNone,
       "error: Incorrect number of bindings supplied: 1 surplus parameter(s)"},
      {"SELECT * FROM t WHERE a = ? AND b = ?", {I(1)}, kNone, kTooFew},
      {"SELECT * FROM t WHERE a = ? AND b = ?", {I(INT64_MIN), F(-0.0)}, kNone,
       "select table=t columns=[*] where=(AND (= a -9223372036854775808) (= b -0f))"},
      {"SELECT * FROM t WHERE a = :x OR b = :x", {}, names({{"x", I(1)}}),
       "select table=t columns=[*] where=(OR (= a 1) (= b 1))"},
      {"SELECT * FROM t WHERE a = :x OR b = :x", {}, names({{"y", I(1)}}),
       "error: no value supplied for named parameter x"},
      {"SELECT * FROM t WHERE a = :x OR b = :x", {}, names({{"X", I(1)}}),
       "error: no value supplied for named parameter x"},
      {"SELECT * FROM t WHERE a = :x OR b = :x", {}, kNone,
       "error: a :name placeholder requires a dict param (none supplied for x)"},
      {"SELECT * FROM t WHERE a = :x OR b = :x", {I(1)}, kNone,
       "error: a :name placeholder requires a dict param (none supplied for x)"},
      {"SELECT * FROM t WHERE a = :x", {}, names({{"x", T("v")}, {"unused", I(2)}}),
       "select table=t columns=[*] where=(= a 'v')"},
      {"SELECT * FROM t WHERE a = :x LIMIT ?", {}, names({{"x", I(1)}}), kMixed},
      {"SELECT * FROM t WHERE a = ? AND b = :y", {I(1)}, names({{"y", I(2)}}), kMixed},
      {"SELECT * FROM t WHERE a = :y AND b = ?", {I(1)}, names({{"y", I(2)}}), kMixed},
      {"SELECT * FROM t LIMIT ? OFFSET :o", {I(1)}, names({{"o", I(2)}}),
       "parse: expected token type INTEGER, got NAMED_PARAM (':o')"},
      // IN: the items bind before the tested expression.
      {"SELECT * FROM t WHERE ? IN (?, ?)", {I(1), I(2), I(3)}, kNone,
       "select table=t columns=[*] where=(IN 3 [ 1 2 ])"},
      {"SELECT * FROM t WHERE a NOT IN (?, x, COALESCE(?, 1))", {T("p"), Value::null()}, kNone,
       "select table=t columns=[*] where=(NOT (IN a [ 'p' x (COALESCE NULL 1) ]))"},
      {"SELECT * FROM t WHERE datetime(?, ?) IS NOT NULL", {I(0), T("unixepoch")}, kNone,
       "select table=t columns=[*] where=(NOTNULL (datetime 0 'unixepoch'))"},
      {"SELECT * FROM t WHERE b = ?", {Value::blob({0xde, 0xad})}, kNone,
       "select table=t columns=[*] where=(= b x'dead')"},
      // The select list binds before WHERE.
      {"SELECT COALESCE(a, ?) AS x FROM t WHERE b = ?", {I(1), I(2)}, kNone,
       "select table=t proj=[x:(COALESCE a 1)] where=(= b 2)"},
      // UPDATE: SET in order, then WHERE.
      {"UPDATE t SET a = ?, b = ? WHERE c = ?", {I(1), I(2), I(3)}, kNone,
       "update table=t set=[a:1 b:2] where=(= c 3)"},
      {"DELETE FROM t WHERE c = :c", {}, names({{"c", F(1.5)}}), "delete table=t where=(= c 1.5f)"},
      // INSERT binds the VALUES only; DO UPDATE SET keeps its placeholders.
      {"INSERT INTO t (a, b) VALUES (?, ?) ON CONFLICT (a) DO UPDATE SET b = ?", {I(1), I(2)},
       kNone,
       "insert table=t columns=[a b] values=[1 2] conflict=[a] do=update set=[b:?]"},
      {"INSERT INTO t (a, b) VALUES (?, :b)", {I(1)}, names({{"b", I(2)}}), kMixed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bind_text(c.sql, c.params, c.named), c.want) << c.sql;
  }
}

// Integer text with an optional sign is accepted, but not an exponent, a leading space or a value
// past 64 bits; those, NULL and blob give no limit at all. Floats truncate toward zero (2.9 to 2,
// -2.9 to -2), NaN gives 0, and out-of-range floats clamp to the 64-bit bounds.
TEST(Bind, LimitAndOffsetParameters) {
  struct LimitCase {
    std::vector<Value> params;
    std::optional<int64_t> want;
  };
  const LimitCase cases[] = {
      {{}, std::nullopt},
      {{I(7)}, 7},
      {{I(-1)}, -1},
      {{T("10")}, 10},
      {{T("+10")}, 10},
      {{T("-3")}, -3},
      {{T("1e1")}, std::nullopt},
      {{T(" 10")}, std::nullopt},
      {{T("99999999999999999999")}, std::nullopt},
      {{Value::null()}, std::nullopt},
      {{Value::blob({1})}, std::nullopt},
      {{F(2.9)}, 2},
      {{F(-2.9)}, -2},
      {{F(std::nan(""))}, 0},
      {{F(1e300)}, INT64_MAX},
      {{F(-std::numeric_limits<double>::infinity())}, INT64_MIN},
  };
  for (const LimitCase& c : cases) {
    BindContext ctx(c.params, std::nullopt);
    // 99 stands as the parsed literal; since the clause is flagged as a placeholder, the supplied
    // value replaces it.
    auto got = exec::bind_limit_param(ctx, 99, true);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << (c.params.empty() ? "none" : c.params[0].debug());
    // The positional value is used up even when it yields no limit.
    EXPECT_EQ(ctx.positional_left(), 0u);  // consumed whatever it was
  }
  // Not written as "?": the literal, and nothing consumed or flagged.
  BindContext ctx({I(1)}, names({{"x", I(1)}}));
  EXPECT_EQ(exec::bind_limit_param(ctx, 5, false).value(), std::optional<int64_t>(5));
  EXPECT_EQ(exec::bind_limit_param(ctx, std::nullopt, false).value(), std::optional<int64_t>());
  EXPECT_FALSE(ctx.positional_used);
  EXPECT_EQ(ctx.positional_left(), 1u);

  EXPECT_EQ(bind_text("SELECT * FROM t LIMIT ? OFFSET ?", {I(3), I(4)}),
            "select table=t columns=[*] limit=3 offset=4");
  // With one value for LIMIT ? OFFSET ?, OFFSET gets nothing and simply drops out instead of
  // raising the too-few error that expression placeholders raise.
  EXPECT_EQ(bind_text("SELECT * FROM t LIMIT ? OFFSET ?", {I(3)}),
            "select table=t columns=[*] limit=3");
  // Likewise WHERE takes the only value, and LIMIT ends up unset without an error.
  EXPECT_EQ(bind_text("SELECT * FROM t WHERE a = ? LIMIT ?", {I(1)}),
            "select table=t columns=[*] where=(= a 1)");
}

// Builds "a IN (...)" from `items` (SQL texts), binds with `params`.
Expr bound_in(const std::vector<std::string>& items, std::vector<Value> params) {
  // Items are joined with ", " after the first: {"1", "?"} gives "a IN (1, ?)".
  std::string sql = "SELECT * FROM t WHERE a IN (";
  for (size_t i = 0; i < items.size(); ++i) sql += (i ? ", " : "") + items[i];
  auto st = parser::parse(sql + ")");
  EXPECT_TRUE(st.has_value());
  BindContext ctx(std::move(params), std::nullopt);
  auto bound = exec::bind_parameters(ctx, *st->as<SelectStmt>()->where_clause);
  EXPECT_TRUE(bound.has_value());
  // On a parse or bind failure the EXPECTs above record it and an empty Expr is returned so the
  // test can go on.
  return bound ? std::move(*bound) : Expr();
}

// The IN list gets a lookup set only from 16 items, and only when each bound item is text: one
// integer or NULL among them means no set. Bound parameters count as their values, so 16 text
// parameters build a set and one integer parameter prevents it.
TEST(Bind, InListLookupSet) {
  auto texts = [](size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back("'v" + std::to_string(i) + "'");
    return v;
  };
  // A non-null cache pointer is how the test detects that a lookup set was built.
  auto has_set = [](const Expr& e) { return e.as<InListExpr>()->cache != nullptr; };
  EXPECT_FALSE(has_set(bound_in(texts(15), {})));
  EXPECT_TRUE(has_set(bound_in(texts(16), {})));
  auto with_int = texts(16);
  with_int[7] = "7";
  EXPECT_FALSE(has_set(bound_in(with_int, {})));
  auto with_null = texts(16);
  with_null[0] = "NULL";
  EXPECT_FALSE(has_set(bound_in(with_null, {})));
  std::vector<Value> params;
  for (int i = 0; i < 16; ++i) params.push_back(T("p" + std::to_string(i)));
  Expr from_params = bound_in(std::vector<std::string>(16, "?"), params);
  ASSERT_TRUE(has_set(from_params));
  EXPECT_EQ(from_params.as<InListExpr>()->cache->size(), 16u);
  EXPECT_TRUE(from_params.as<InListExpr>()->cache->contains("p15"));
  params[3] = I(3);
  EXPECT_FALSE(has_set(bound_in(std::vector<std::string>(16, "?"), params)));

  // Copies of the bound node share its one set.
  Expr copy = from_params;
  Expr copy2 = copy;
  EXPECT_EQ(copy.as<InListExpr>()->cache, from_params.as<InListExpr>()->cache);
  // The count of 3 is the bound node and its two copies, all holding the same set.
  EXPECT_EQ(copy2.as<InListExpr>()->cache.use_count(), 3);
  // Binding again builds a set of its own; the parsed list never gets one.
  Expr again = bound_in(texts(16), {});
  // A second binding of an equal list builds its own set rather than reusing the first.
  EXPECT_NE(again.as<InListExpr>()->cache, from_params.as<InListExpr>()->cache);
}

// The first "?" takes one of the two values, then ":x" raises the mixing error, so the third
// placeholder is never reached and one value is left.
TEST(Bind, FailedPassLeavesTheContextConsumedOnlyUpToTheError) {
  auto st = parser::parse("SELECT * FROM t WHERE a = ? AND b = :x AND c = ?");
  ASSERT_TRUE(st.has_value());
  BindContext ctx({I(1), I(2)}, names({{"x", I(1)}}));
  auto r = exec::bind_parameters(ctx, *st->as<SelectStmt>()->where_clause);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("error: " + r.error().message(), kMixed);
  // Exactly one value remains: the one the third placeholder would have taken.
  EXPECT_EQ(ctx.positional_left(), 1u);
}

}  // namespace
}  // namespace vmn::engine
