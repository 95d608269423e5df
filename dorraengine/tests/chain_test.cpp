// 300,000-term AND and OR chains are parsed, bound, evaluated, searched and
// destroyed on a thread with a 256 KiB stack: nothing may recurse per term.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "vmn/engine/exec/bind.hpp"
#include "vmn/engine/eval/eval.hpp"
#include "vmn/engine/parse/parser.hpp"

namespace vmn::engine {
namespace {

// At this many terms, any per-term recursion would overflow the 256 KiB stack given to the test
// threads.
constexpr size_t kTerms = 300000;

// Runs `fn` on a thread whose stack is `bytes` long.
void run_on_small_stack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // This fails if bytes is below the platform's minimum stack size.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t th;
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // needs.
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // const_cast only fits the void* argument; body only calls the function. If creation fails, the
  // ASSERT returns before the join.
  ASSERT_EQ(pthread_create(&th, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

// "<first> op <term> op <term> ... op <last>"
std::string chain(const std::string& op, const std::string& first, const std::string& term,
                  const std::string& last) {
  std::string s = first;
  s.reserve(kTerms * (term.size() + op.size() + 2));
  // The loop starts at 2 so that first, the kTerms - 2 middle terms and last make exactly kTerms
  // terms.
  for (size_t i = 2; i < kTerms; ++i) s += " " + op + " " + term;
  return s + " " + op + " " + last;
}

struct ChainCase {
  std::string where;
  size_t params;  // "?" in the text, each bound to Int 5
  Truth want;
};

TEST(DeepChains, BindAndEvaluateOnASmallStack) {
  const ChainCase cases[] = {
      {chain("AND", "a = ?", "a = ?", "a = ?"), kTerms, Truth::True},
      {chain("AND", "a = 5", "(a = 5 OR b IN ('x', 'y'))", "a = 6"), 0, Truth::False},
      {chain("AND", "a = 5", "NOT (b IS NULL)", "b = NULL"), 0, Truth::Unknown},
      {chain("OR", "a = 6", "a = ?", "b = 'x'"), kTerms - 2, Truth::True},
      {chain("OR", "a = 6", "COALESCE(n, 0)", "datetime(b) IS NOT NULL"), 0, Truth::False},
      {chain("OR", "n = 1", "a > 7", "a = 6"), 0, Truth::Unknown},
  };
  // Column n is absent from the row, so a comparison on n is Unknown, as in the last case.
  RowMap row = eval::row_from_record({{"a", Value::integer(5)}, {"b", Value::text("x")}});
  for (const ChainCase& c : cases) {
    bool done = false;
    run_on_small_stack(256 * 1024, [&] {
      auto st = parser::parse("SELECT * FROM t WHERE " + c.where);
      ASSERT_TRUE(st.has_value()) << st.error().message();
      const Expr& where = *st->as<SelectStmt>()->where_clause;
      // Exactly c.params values are bound. check_surplus then confirms that none were left unused.
      BindContext ctx(std::vector<Value>(c.params, Value::integer(5)), std::nullopt);
      auto bound = exec::bind_parameters(ctx, where);
      ASSERT_TRUE(bound.has_value()) << bound.error().message();
      ASSERT_TRUE(exec::check_surplus(ctx).has_value());
      EXPECT_EQ(exec::row_matches(*bound, row), c.want);
      EXPECT_EQ(eval::evaluate(where, row).is_truth(), true);
      EXPECT_FALSE(eval::calls_datetime(*bound) && c.where.find("datetime") == std::string::npos);
      std::vector<RowMap> rows(2, row);
      exec::retain_matching(rows, *bound);
      EXPECT_EQ(rows.size(), c.want == Truth::True ? 2u : 0u);
      Expr copy = *bound;  // copies and destructors are iterative too
      // done is set last. A failed ASSERT returns only from this lambda, so done stays false and
      // the outer check reports it.
      done = true;
    });
    EXPECT_TRUE(done);
  }
}

TEST(DeepChains, CallsDatetimeAtTheFarEnd) {
  run_on_small_stack(256 * 1024, [] {
    // The datetime call is in the first of 300,000 terms, so the search must reach it without
    // recursing.
    auto st = parser::parse("SELECT * FROM t WHERE " +
                            chain("AND", "datetime(a) = 1", "a = 1", "b = 2"));
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(eval::calls_datetime(*st->as<SelectStmt>()->where_clause));
  });
}

}  // namespace
}  // namespace vmn::engine
