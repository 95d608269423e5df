// Evaluation of WHERE texts over one fixed row. The conditions go through the
// parser and binding, so the tree-shape coercion (column text against a
// numeric literal or bound parameter) is covered as it happens in queries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vmn/engine/exec/bind.hpp"
#include "vmn/engine/eval/eval.hpp"
#include "vmn/engine/parse/parser.hpp"

namespace vmn::engine {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 2^63 is one past INT64_MAX and a double holds it exactly, so -kTwo63 equals INT64_MIN while
// kTwo63 lies just above every int64.
constexpr double kTwo63 = 9223372036854775808.0;

Value I(int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::real(v); }
Value T(std::string v) { return Value::text(std::move(v)); }

const RowMap& fixture_row() {
  // Built once and shared by every case; the columns cover null, NaN, -0.0, both int64 ends, empty
  // text, blobs, a two-byte UTF-8 letter and numeric-looking texts.
  static const RowMap row = eval::row_from_record({
      {"a", I(5)},
      {"t5", T("5")},
      {"t05", T("05")},
      {"t50", T("5.0")},
      {"n", Value::null()},
      {"nan", F(kNaN)},
      {"negzero", F(-0.0)},
      {"big", I(INT64_MAX)},
      {"small", I(INT64_MIN)},
      {"s", T("abc")},
      {"e", T("")},
      {"b", Value::blob({0})},
      {"bad", Value::blob({0xff, 'x'})},
      {"u", T("\xC3\x84")},  // Ä
      {"c", T("from c")},
  });
  return row;
}

Expr where_of(std::string_view where) {
  // The condition is wrapped in a full SELECT, so it goes through the same parser path as a real
  // query.
  auto st = parser::parse("SELECT * FROM t WHERE " + std::string(where));
  EXPECT_TRUE(st.has_value()) << where << ": " << st.error().message();
  // On a parse failure the expectation above has already failed, and an empty Expr is returned so
  // that the test can go on.
  if (!st) return Expr();
  return *st->as<SelectStmt>()->where_clause;
}

// Parses, binds with `params`, evaluates over the fixture row.
EvalResult run(std::string_view where, std::vector<Value> params = {}) {
  Expr parsed = where_of(where);
  // Binding gets the parameters in order; check_surplus fails when a case passes more values than
  // the condition has placeholders.
  BindContext ctx(std::move(params), std::nullopt);
  auto bound = exec::bind_parameters(ctx, parsed);
  EXPECT_TRUE(bound.has_value()) << where;
  EXPECT_TRUE(exec::check_surplus(ctx).has_value()) << where;
  if (!bound) return EvalResult();
  return eval::evaluate(*bound, fixture_row());
}

std::string show(const EvalResult& r) {
  if (r.is_truth()) {
    // The array is indexed by the integer value of Truth, so its order must follow the enum:
    // False, True, Unknown.
    static const char* names[] = {"False", "True", "Unknown"};
    return names[static_cast<int>(r.truth_value())];
  }
  return r.value().debug();
}

// Same result; a NaN value equals a NaN value.
bool same(const EvalResult& a, const EvalResult& b) {
  // NaN never compares equal under ==, so two Float results that are both NaN are taken as the
  // same before falling back to operator==.
  if (a.is_value() && b.is_value() && a.value().is_float() && b.value().is_float() &&
      std::isnan(a.value().as_float()) && std::isnan(b.value().as_float())) {
    return true;
  }
  return a == b;
}

struct Case {
  const char* where;
  EvalResult want;
  std::vector<Value> params = {};
};

constexpr Truth kT = Truth::True, kF = Truth::False, kU = Truth::Unknown;

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EvalResult got = run(c.where, c.params);
    EXPECT_TRUE(same(got, c.want)) << c.where << ": got " << show(got) << ", want " << show(c.want);
  }
}

TEST(Eval, ComparisonsOfLiterals) {
  // 9007199254740993 is 2^53 + 1, which no double holds, so it is compared exactly as an integer:
  // greater than 9007199254740992.0 and not equal to it. A bare literal '1' against 1 is True, but
  // ' 1' with a leading space is not.
  check({
      {"1 = NULL", kU},          {"NULL = NULL", kU},        {"NULL <> 1", kU},
      {"1 = '1'", kT},           {"1 = '+1'", kT},           {"1 = ' 1'", kF},
      {"1 < ' 1'", kT},          {"1 = '1.0'", kF},          {"1.0 = '1'", kT},
      {"1.0 = '1e0'", kT},       {"1.0 = ' 1'", kF},         {"2 = 2.0", kT},
      {"3 < 3.5", kT},           {"'a' < 'b'", kT},          {"'B' < 'a'", kT},
      {"'ab' > 'a'", kT},        {"X'00' > 'zzz'", kT},      {"5 < 'a'", kT},
      {"5 == 5", kT},            {"5 != 5", kF},             {"5 <> 6", kT},
      {"5 <= 5", kT},            {"5 >= 6", kF},             {"X'0001' > X'00'", kT},
      {"9007199254740993 > 9007199254740992.0", kT},
      {"9007199254740993 = 9007199254740992.0", kF},
      {"? > ?", kT, {I(-3), F(-3.5)}},
      {"? < ?", kT, {F(-3.5), I(-3)}},
      {"'inf' = ?", kT, {F(std::numeric_limits<double>::infinity())}},
  });
}

TEST(Eval, NaNNegativeZeroAndTheInt64Ends) {
  // The int64 ends are checked against neighbouring doubles: INT64_MAX (2^63 - 1) is below 2^63
  // and above 2^63 - 1024. INT64_MIN equals -2^63 and is above -2^63 - 2048.
  check({
      // A NaN is Equal to every number under the comparison operators.
      {"nan = 5", kT},
      {"? = 5", kT, {F(kNaN)}},
      {"nan < 5", kF},
      {"nan = 'x'", kF},  // number before text
      {"nan = nan", kT},
      {"negzero = 0", kT},
      {"negzero = 0.0", kT},
      {"negzero < 0", kF},
      {"? = ?", kF, {I(9007199254740993), F(9007199254740992.0)}},
      {"? < ?", kT, {I(9007199254740991), F(9007199254740992.0)}},
      {"? = ?", kT, {I(9007199254740992), F(9007199254740992.0)}},
      {"big < ?", kT, {F(kTwo63)}},
      {"big = ?", kF, {F(kTwo63)}},
      {"big > ?", kT, {F(9223372036854774784.0)}},  // largest double below 2^63
      {"small = ?", kT, {F(-kTwo63)}},
      {"small > ?", kT, {F(-9223372036854777856.0)}},  // next double below -2^63
      {"small < ?", kT, {F(-9223372036854774784.0)}},
      {"big > ?", kT, {F(-std::numeric_limits<double>::infinity())}},
      {"big < ?", kT, {F(std::numeric_limits<double>::infinity())}},
      {"big = ?", kT, {I(INT64_MAX)}},
      {"small < big", kT},
  });
}

TEST(Eval, ColumnTextAgainstNumericLiteralComparesAsText) {
  // Text column "05" against the literal 5 is False, and "5.0" matches only 5.0, because the
  // literal is compared as text. "5" > 10 holds because "5" sorts after "10". Against another
  // column, "05" still equals Int 5.
  check({
      {"t5 = 5", kT},
      {"t5 = ?", kT, {I(5)}},
      {"5 = t5", kT},
      {"t05 = 5", kF},
      {"t05 = ?", kF, {I(5)}},
      {"t50 = 5", kF},
      {"t50 = 5.0", kT},
      {"t50 = ?", kT, {F(5.0)}},
      // Column against column keeps the number-versus-text coercion.
      {"t05 = a", kT},
      {"a = t05", kT},
      // Text against text: "10" sorts before "5".
      {"t5 > 10", kT},
      {"t.a = 5", kU},  // rows carry "a", not "t.a"
      {"missing = 1", kU},
  });
}

TEST(Eval, NullLogicNotAndIsNull) {
  // Unknown OR True gives True, Unknown AND False gives False, and NOT Unknown stays Unknown. As
  // truth values, 0, 0.0 and '' are false, while NaN and the one-byte blob are true.
  check({
      {"n IS NULL", kT},
      {"n IS NOT NULL", kF},
      {"(a = NULL) IS NULL", kT},
      {"a IS NOT NULL", kT},
      {"(a = 5) IS NULL", kF},
      {"NOT (a = NULL)", kU},
      {"(a = NULL) OR 1", kT},
      {"(a = NULL) AND 0", kF},
      {"(a = NULL) AND 1", kU},
      {"(a = NULL) OR 0", kU},
      {"NOT 0", kT},
      {"NOT 0.0", kT},
      {"NOT nan", kF},
      {"NOT ''", kT},
      {"NOT 'x'", kF},
      {"NOT n", kU},
      {"NOT b", kF},
      {"NOT (a = 5)", kF},
      {"a = 5 AND s = 'abc' AND NOT (e = 'x')", kT},
  });
}

TEST(Eval, InLists) {
  // With no match, a NULL item makes the result Unknown rather than False, for IN and NOT IN
  // alike. A truth item such as (1 = 1) is compared as Int 1.
  check({
      {"1 IN (2, NULL)", kU},
      {"1 IN (1, NULL)", kT},
      {"NULL IN (1)", kU},
      {"1 NOT IN (2, NULL)", kU},
      {"1 NOT IN (2, 3)", kT},
      {"'5' IN (5)", kT},
      {"a IN (n, 5)", kT},
      {"a IN ((1 = 1), 5)", kT},
      {"1 IN ((1 = 1))", kT},  // the truth item counts as Int 1
      {"? IN (?, ?)", kT, {I(2), I(3), I(3)}},
      {"? IN (?, ?)", kF, {I(1), I(2), I(3)}},
  });
}

TEST(Eval, CoalesceGivesValues) {
  // Truth arguments come out as values, True as 1 and False as 0. An Unknown truth is skipped like
  // NULL, so (a = NULL) falls through to 7.
  check({
      {"COALESCE(NULL, NULL)", EvalResult(Value::null())},
      {"COALESCE(NULL, 0)", EvalResult(I(0))},
      {"COALESCE((a = 5), 7)", EvalResult(I(1))},
      {"COALESCE((a = 6), 7)", EvalResult(I(0))},
      {"COALESCE((a = NULL), 7)", EvalResult(I(7))},
      {"COALESCE(n, s)", EvalResult(T("abc"))},
      {"COALESCE(nan, 1)", EvalResult(F(kNaN))},
  });
}

TEST(Eval, Like) {
  // '_' matches one byte, so the two-byte 'Ä' in u needs '__'. Backslash has no escape meaning.
  // Numbers are matched by their text, and a NULL operand gives Unknown, also under NOT LIKE.
  check({
      {"'ABC' LIKE 'a%'", kT},
      {"'abc' LIKE 'a_c'", kT},
      {"'ac' LIKE 'a_c'", kF},
      {"'abc' LIKE '%'", kT},
      {"'' LIKE '%%'", kT},
      {"'' LIKE '_'", kF},
      {"'a\\b' LIKE 'a\\b'", kT},  // no escape character
      {"'a\\b' LIKE 'a\\%'", kT},
      {"'ab' LIKE 'a\\%'", kF},
      {"123 LIKE '1%'", kT},
      {"1.5 LIKE '1.5'", kT},
      {"u LIKE '_'", kF},
      {"u LIKE '__'", kT},
      {"u LIKE '\xC3\xA4'", kF},  // only ASCII letters fold
      {"'\xC3\x84" "Bc' LIKE '\xC3\x84" "bC'", kT},
      {"'mississippi' LIKE '%iss%ppi'", kT},
      {"'mississippi' LIKE '%iss%pi%x'", kF},
      {"'abcabcabd' LIKE '%abc%abd'", kT},
      {"'aXbXc' LIKE 'a%b%c%'", kT},
      {"'abcb' LIKE '%b%c'", kF},
      {"'aaa' LIKE '%a%a%a%a'", kF},
      {"b LIKE '_'", kT},
      {"bad LIKE '____'", kT},  // 0xFF becomes U+FFFD, three bytes
      {"n LIKE '%'", kU},
      {"s LIKE n", kU},
      {"s LIKE 5", kF},
      {"s NOT LIKE 'a%'", kF},
      {"s NOT LIKE 'b%'", kT},
      {"n NOT LIKE 'a'", kU},
  });
}

// Folding covers exactly A-Z: the letters at either end pair with their
// lower case, and the neighbours of both ranges ('@' '[' '`' '{', which sit
// 0x20 apart like the letters) stay themselves.
TEST(Eval, LikeFoldsExactlyTheAsciiLetters) {
  check({
      {"'A' LIKE 'a'", kT}, {"'a' LIKE 'A'", kT}, {"'Z' LIKE 'z'", kT}, {"'z' LIKE 'Z'", kT},
      {"'@' LIKE '`'", kF}, {"'`' LIKE '@'", kF}, {"'[' LIKE '{'", kF}, {"'{' LIKE '['", kF},
      {"'@[`{' LIKE '@[`{'", kT}, {"'xZy' LIKE '_z_'", kT}, {"'AZ' LIKE '%z'", kT},
  });
}

TEST(Eval, DatetimeCalls) {
  // The -1 parameter with 'unixepoch' is one second before 1970-01-01 00:00:00. An Int argument
  // with no modifier gives NULL, as does a NULL time.
  check({
      {"datetime('2024-03-07') = '2024-03-07 00:00:00'", kT},
      {"datetime('2024-03-07', 5) IS NULL", kT},  // a non-text modifier is empty
      {"datetime(?, 'unixepoch')", EvalResult(T("1969-12-31 23:59:59")), {I(-1)}},
      {"datetime(a)", EvalResult(Value::null())},
      {"datetime(n, 'utc') IS NULL", kT},
  });
}

TEST(Eval, WhereKeepsOnlyTrue) {
  // A row is kept only on True: empty text, 0.0, NULL and an Unknown comparison all drop it, while
  // NaN, a non-empty blob and Int 5 keep it.
  const std::pair<const char*, bool> cases[] = {
      {"'abc'", true}, {"''", false}, {"0.0", false}, {"nan", true},   {"n", false},
      {"a", true},     {"b", true},   {"e", false},   {"1 = NULL", false},
  };
  for (auto [where, keep] : cases) {
    EXPECT_EQ(exec::row_matches(where_of(where), fixture_row()) == Truth::True, keep) << where;
  }
}

TEST(Eval, NodesTheParserNeverBuildsReadAsNull) {
  const RowMap& row = fixture_row();
  auto lit = [](Value v) { return Expr::literal(std::move(v)); };
  // Trees built by hand skip the parser. Lowercase or mixed-case "and", "Or", "like" and "not" are
  // still recognised. An unknown operator such as "~" or forty '=' signs gives Unknown.
  EXPECT_EQ(eval::evaluate(Expr::binary("~", lit(I(1)), lit(I(1))), row), EvalResult(kU));
  EXPECT_EQ(eval::evaluate(Expr::binary("and", lit(I(1)), lit(I(0))), row), EvalResult(kF));
  EXPECT_EQ(eval::evaluate(Expr::binary("Or", lit(I(1)), lit(I(0))), row), EvalResult(kT));
  EXPECT_EQ(eval::evaluate(Expr::binary(std::string(40, '='), lit(I(1)), lit(I(1))), row),
            EvalResult(kU));
  EXPECT_EQ(eval::evaluate(Expr::binary("like", lit(T("A")), lit(T("a"))), row), EvalResult(kT));
  // Unary minus, unbound placeholders, excluded references and unknown functions all evaluate to
  // NULL, as do "DATETIME" in capitals and datetime with no arguments.
  EXPECT_EQ(eval::evaluate(Expr::unary("-", lit(I(1))), row), EvalResult(Value::null()));
  EXPECT_EQ(eval::evaluate(Expr::unary("not", lit(I(1))), row), EvalResult(kF));
  EXPECT_EQ(eval::evaluate(Expr(PlaceholderExpr{}), row), EvalResult(Value::null()));
  EXPECT_EQ(eval::evaluate(Expr(NamedParamExpr{"x"}), row), EvalResult(Value::null()));
  EXPECT_EQ(eval::evaluate(Expr(ExcludedExpr{"a"}), row), EvalResult(Value::null()));
  std::vector<Expr> args;
  args.push_back(lit(T("2024-01-01")));
  EXPECT_EQ(eval::evaluate(Expr(FunctionExpr{"foo", args}), row), EvalResult(Value::null()));
  EXPECT_EQ(eval::evaluate(Expr(FunctionExpr{"DATETIME", args}), row), EvalResult(Value::null()));
  EXPECT_EQ(eval::evaluate(Expr(FunctionExpr{"datetime", {}}), row), EvalResult(Value::null()));
}

// The lookup set of a bound list must answer exactly as the item-by-item
// comparison does, whatever the probe.
TEST(Eval, InListLookupSetAgreesWithItemComparison) {
  // The probes test case, length, type, a trailing space, and a blob with the same bytes as "k3".
  // Item 1 is the text "3", so I(3) and F(3.0) test the coercion.
  const std::vector<Value> probes = {T("k3"),  T("K3"), T("k15"), T("k16"), T("zz"), T(""),
                                     I(3),     F(3.0),  Value::null(), Value::blob({'k', '3'}),
                                     T("k3 "), T("3")};
  // 15 and 16 sit on either side of the size at which binding builds a lookup set; 40 is well past
  // it.
  for (size_t n : {15, 16, 40}) {
    for (bool with_null : {false, true}) {
      for (bool as_params : {false, true}) {
        std::string list;
        std::vector<Value> params;
        for (size_t i = 0; i < n; ++i) {
          if (!list.empty()) list += ", ";
          bool null_here = with_null && i == n / 2;
          Value v = null_here ? Value::null() : T(i == 1 ? "3" : "k" + std::to_string(i));
          if (as_params) {
            list += "?";
            params.push_back(v);
          } else {
            list += null_here ? "NULL" : "'" + v.as_text() + "'";
          }
        }
        for (const Value& probe : probes) {
          std::vector<Value> ps = params;
          ps.push_back(probe);  // the tested expression binds after the items
          Expr parsed = where_of("? IN (" + list + ")");
          BindContext ctx(std::move(ps), std::nullopt);
          auto bound = exec::bind_parameters(ctx, parsed);
          ASSERT_TRUE(bound.has_value());
          auto* in = bound->as<InListExpr>();
          ASSERT_NE(in, nullptr);
          // A set is expected only from 16 items up and only when no item is NULL. A NULL item
          // changes a miss into Unknown, which the set alone could not show.
          bool want_set = n >= 16 && !with_null;
          EXPECT_EQ(in->cache != nullptr, want_set) << n << " " << with_null;
          EvalResult via_set = eval::evaluate(*bound, fixture_row());
          // Dropping the cache makes the same bound tree compare item by item, so the two results
          // can be set side by side.
          in->cache.reset();
          EvalResult via_items = eval::evaluate(*bound, fixture_row());
          EXPECT_EQ(via_set, via_items) << probe.debug() << " in " << n << " items";
        }
      }
    }
  }
}

TEST(Eval, CallsDatetimeFindsNestedCalls) {
  // The search must reach calls nested under AND, OR, IN items and COALESCE arguments. A name like
  // x inside datetime still counts as a call.
  const std::pair<const char*, bool> cases[] = {
      {"a = 1", false},
      {"datetime(a) = 1", true},
      {"a = 1 AND (b = 2 OR c IN (1, COALESCE(n, datetime('now'))))", true},
      {"NOT (c LIKE 'x') AND n IS NULL", false},
      {"n IS NOT NULL OR COALESCE(datetime(x, 'utc'), 1) = 1", true},
  };
  for (auto [where, want] : cases) EXPECT_EQ(eval::calls_datetime(where_of(where)), want) << where;
}

// A row finds its names by walking them while narrow and through a position
// map once wide; every width on either side of the switch must agree, also
// after a copy and when a name is set again.
TEST(RowMap, NamesFoundAndReplacedAtEveryWidth) {
  // The widths run from empty up to twice kIndexedFrom plus one, covering rows below, at and above
  // the switch to the position map.
  for (size_t width = 0; width <= 2 * RowMap::kIndexedFrom + 1; ++width) {
    RowMap row;
    for (size_t i = 0; i < width; ++i) row.set("c" + std::to_string(i), I(static_cast<int64_t>(i)));
    // The copy must find names as well as the original does, whichever lookup it uses at that
    // width.
    const RowMap copy = row;
    for (const RowMap* r : {static_cast<const RowMap*>(&row), &copy}) {
      ASSERT_EQ(r->size(), width);
      for (size_t i = 0; i < width; ++i) {
        const Value* v = r->find("c" + std::to_string(i));
        ASSERT_NE(v, nullptr) << width << " c" << i;
        EXPECT_EQ(v->as_int(), static_cast<int64_t>(i));
        EXPECT_EQ(r->entries()[i].first, "c" + std::to_string(i));
      }
      EXPECT_EQ(r->find("c" + std::to_string(width)), nullptr);
      // Lookups are case-sensitive and reject the empty name: "C0" and "" are never set, so both
      // miss.
      EXPECT_EQ(r->find("C0"), nullptr);
      EXPECT_EQ(r->find(""), nullptr);
    }
    if (width == 0) continue;
    const size_t last = width - 1;
    // Setting an existing name replaces its value in place, keeping size and position. At width 1
    // the last name is c0, so c0 is set twice and "first" wins.
    row.set(std::string_view("c" + std::to_string(last)), T("again"));
    row.set("c0", T("first"));
    ASSERT_EQ(row.size(), width);
    EXPECT_EQ(row.entries().front().second.as_text(), "first");
    EXPECT_EQ(row.entries()[last].first, "c" + std::to_string(last));
    EXPECT_EQ(row.find("c" + std::to_string(last))->as_text(), last == 0 ? "first" : "again");
  }
}

}  // namespace
}  // namespace vmn::engine
