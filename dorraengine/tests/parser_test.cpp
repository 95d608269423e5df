/*
 * Tests of the SQL parser that compare whole output strings: parse_dump folds each parse into
 * either the tree's dump or "ERR: " plus the message, so one table of cases can hold both outcomes
 * and any difference shows as a full-string mismatch. The error table pins the exact wording and
 * token positions, and the tree table pins precedence, select-list forms, DML and the rebuilt DDL
 * text. Further tests check that rebuilt DDL parses back to itself, the nesting-depth and IN-list
 * limits, deep copies that still share an IN-list cache, very long AND/OR chains, two ast helpers,
 * and the token cursor driven by hand-built tokens. Each test parses its own statements, so no
 * state passes between them.
 */
#include <gtest/gtest.h>

#include <string>

#include "vmn/engine/parse/parser.hpp"

namespace vmn::engine {
namespace {

// A failed parse also has to carry the Operational error class, so a case with the right message
// but the wrong class still fails.
std::string parse_dump(std::string_view sql) {
  auto r = parser::parse(sql);
  if (!r) {
    // The check is non-fatal: the message is still returned, so the caller's string comparison
    // reports the case as well.
    EXPECT_EQ(r.error().error_class(), ErrorClass::Operational) << sql;
    return "ERR: " + r.error().message();
  }
  return ast::dump(*r);
}

// In the error table want leaves out the "ERR: " prefix, which the loop adds; in the tree table
// want is the whole dump.
struct Case {
  std::string sql;
  std::string want;
};

// Every message of the statement, expression and SELECT parsers and of the
// token cursor, with the exact wording and token positions.
TEST(Parser, Errors) {
  // Positions count tokens, not characters: in "SELECT a FROM t;" the tokens are SELECT 0, a 1,
  // FROM 2, t 3, so ';' is at position 4, and in "INSERT OR ABORT" the word ABORT is at 2.
  // Messages that name a token type, such as PUNCT or EOF, carry no position.
  const Case cases[] = {
      // statement dispatch
      {"", "empty SQL statement"},
      {"  -- nothing", "empty SQL statement"},
      {"WITH x AS (SELECT 1) SELECT a FROM x", "CTEs (WITH ... AS) are not supported in this SQL subset"},
      {"Vacuum", "unsupported statement type: 'Vacuum'"},
      {"replace into t (a) values (1)", "unsupported statement type: 'replace'"},
      {"'str'", "unsupported statement type: ''str''"},
      {"select * from t union select * from u", "UNION is not supported; set operations are outside the supported grammar"},
      {"SELECT a FROM t intersect SELECT a FROM u", "INTERSECT is not supported; set operations are outside the supported grammar"},
      {"DELETE FROM t Except SELECT a FROM u", "EXCEPT is not supported; set operations are outside the supported grammar"},
      {"SELECT a FROM t;", "unexpected trailing tokens after statement: ';' at position 4"},
      {"INSERT INTO t (a) VALUES (1), (2)", "unexpected trailing tokens after statement: ',' at position 10"},
      {"INSERT OR ABORT INTO t (a) VALUES (1)", "expected IGNORE or REPLACE after OR, got 'ABORT' at position 2"},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO ABORT", "expected NOTHING or UPDATE after DO, got 'ABORT'"},
      {"INSERT INTO t VALUES (1)", "expected '(', got 'VALUES' at position 3"},
      {"INSERT INTO t () VALUES (1)", "expected identifier or name, got PUNCT (')')"},
      {"UPDATE t SET a = EXCLUDED.a", "unexpected keyword EXCLUDED in expression context"},
      {"UPDATE t SET a = COALESCE(EXCLUDED.a, a)", "unexpected keyword EXCLUDED in expression context"},
      {"INSERT INTO t (a) VALUES (EXCLUDED.a) ON CONFLICT (a) DO NOTHING",
       "unexpected keyword EXCLUDED in expression context"},
      // Only the assigned value may read EXCLUDED, not the next clause.
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET a = 1 WHERE EXCLUDED.a = 1",
       "unexpected trailing tokens after statement: 'WHERE' at position 21"},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET a = EXCLUDED",
       "expected '.', got '' at position 21"},
      {"DELETE t", "expected 'FROM', got 't' at position 1"},
      {"UPDATE t SET", "expected identifier or name, got EOF ('')"},
      // token cursor
      {"SELECT a b WHERE", "expected 'FROM', got 'WHERE' at position 3"},
      {"SELECT a FROM t LIMIT ?x", "unexpected trailing tokens after statement: 'x' at position 6"},
      {"SELECT a FROM t LIMIT 'x'", "expected token type INTEGER, got STRING (''x'')"},
      {"SELECT a FROM t LIMIT 1 OFFSET :o", "expected token type INTEGER, got NAMED_PARAM (':o')"},
      {"SELECT a FROM t GROUP BY a HAVING COUNT(*) > ?", "expected token type INTEGER, got PLACEHOLDER ('?')"},
      {"SELECT a FROM t ORDER BY 1.5", "expected identifier or name, got REAL ('1.5')"},
      {"SELECT a FROM t ORDER BY 10000000000000000000.0", "expected identifier or name, got REAL ('10000000000000000000')"},
      {"SELECT a FROM t ORDER BY 007", "expected identifier or name, got INTEGER ('7')"},
      {"SELECT a FROM t ORDER BY [my col] ,", "expected identifier or name, got EOF ('')"},
      {"SELECT [my col] FROM t LIMIT [my col]", "expected token type INTEGER, got IDENT ('my col')"},
      {"SELECT a FROM t WHERE a IS NOT x", "expected 'NULL', got 'x' at position 8"},
      // expressions
      {"SELECT a FROM t WHERE a OVER (x)", "window functions (OVER) are not supported in this SQL subset"},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u)", "subquery in IN (...) is not supported; use parameterized IN (?, ...) instead"},
      {"SELECT a FROM t WHERE a IN (1, SELECT b FROM u)", "subquery in IN (...) is not supported; use parameterized IN (?, ...) instead"},
      {"SELECT a FROM t WHERE a IN ()", "unexpected token ')' in expression"},
      {"SELECT a FROM t WHERE a = (SELECT 1)", "subquery is not supported in this SQL subset"},
      {"SELECT a FROM t WHERE COALESCE(a) = 1", "COALESCE expects exactly 2 arguments, got 1"},
      {"SELECT a FROM t WHERE COALESCE(a, b, c) = 1", "COALESCE expects exactly 2 arguments, got 3"},
      {"SELECT a FROM t WHERE t.a = EXCLUDED.a", "unexpected keyword EXCLUDED in expression context"},
      {"SELECT a FROM t WHERE a = ", "unexpected token '' in expression"},
      {"SELECT a FROM t WHERE = 1", "unexpected token '=' in expression"},
      {"SELECT a FROM t WHERE DATETIME() = 1", "unexpected token ')' in expression"},
      {"SELECT a FROM t WHERE a = x'abc'", "non-hexadecimal number found in fromhex() arg at position 3"},
      {"SELECT a FROM t WHERE a = 1 = 2", "unexpected trailing tokens after statement: '=' at position 8"},
      {"SELECT a FROM t WHERE a = f(1)", "unexpected trailing tokens after statement: '(' at position 8"},
      {"SELECT a FROM t WHERE a = t.", "expected identifier or name, got EOF ('')"},
      // SELECT
      {"SELECT DISTINCT a FROM t", "DISTINCT is not supported in this SQL subset"},
      {"SELECT lower(a) FROM t", "function calls are not supported in the SELECT list; use COUNT(*) or SUM(col) for aggregates, or COALESCE(col, lit)"},
      {"SELECT DATETIME(ts) AS d FROM t", "function calls are not supported in the SELECT list; use COUNT(*) or SUM(col) for aggregates, or COALESCE(col, lit)"},
      {"SELECT rank() OVER (ORDER BY a) FROM t", "window functions (OVER) are not supported in this SQL subset"},
      {"SELECT COALESCE(a, 0, 1) AS x FROM t", "COALESCE expects exactly 2 arguments, got 3"},
      {"SELECT a, COALESCE(b, 0) AS b0, COUNT(*) FROM t", "a grouped COUNT(*) select list supports only plain columns beside the aggregate"},
      {"SELECT COALESCE(a, 0) FROM t", "a COALESCE projection requires an output name (use AS <name>)"},
      {"SELECT ? FROM t", "a COALESCE projection requires an output name (use AS <name>)"},
      {"SELECT a FROM", "expected table name, got ''"},
      {"SELECT a FROM 'x'", "expected table name, got ''x''"},
      {"select a from t1 left join t2 on t1.x = t2.x", "JOIN (left) is not supported; only single-table queries are allowed"},
      {"SELECT a FROM t JOIN u", "JOIN (JOIN) is not supported; only single-table queries are allowed"},
      {"SELECT a FROM t HAVING COUNT(*) > 1", "HAVING without GROUP BY is not supported"},
      {"SELECT a FROM t GROUP BY a HAVING COUNT(*) LIKE 2", "HAVING COUNT(*) expects a comparison operator, got 'LIKE'"},
      {"SELECT a FROM t GROUP BY a HAVING SUM(b) > 1", "expected 'COUNT', got 'SUM' at position 8"},
      {"SELECT SUM(a) AS s FROM t", "expected 'FROM', got 'AS' at position 5"},
      {"SELECT MAX(a), b FROM t", "expected 'FROM', got ',' at position 5"},
      {"SELECT t.a FROM t", "expected 'FROM', got '.' at position 2"},
      {"SELECT a FROM t1, t2", "unexpected trailing tokens after statement: ',' at position 4"},
      {"SELECT a FROM t OFFSET 5", "unexpected trailing tokens after statement: 'OFFSET' at position 4"},
      {"SELECT *, a FROM t", "expected 'FROM', got ',' at position 2"},
      {"SELECT a, * FROM t", "expected identifier or name, got PUNCT ('*')"},
      {"SELECT COUNT(a) FROM t", "expected '*', got 'a' at position 3"},
      {"SELECT a FROM t ORDER BY a, b, c", "unexpected trailing tokens after statement: ',' at position 9"},
      // lexer errors pass through unchanged
      {"SELECT a FROM t WHERE a = -1", "unexpected token near: -1"},
  };
  // A statement that wrongly parses yields its dump rather than "ERR: ...", so it fails this
  // comparison too.
  for (const auto& c : cases) EXPECT_EQ(parse_dump(c.sql), "ERR: " + c.want) << "sql: " << c.sql;
}

TEST(Parser, Trees) {
  const Case cases[] = {
      // precedence and predicates
      {"SELECT * FROM t WHERE a = 1 OR b = 2 AND c = 3",
       "select table=t columns=[*] where=(OR (= a 1) (AND (= b 2) (= c 3)))"},
      {"SELECT * FROM t WHERE NOT a = 1 AND b",
       "select table=t columns=[*] where=(AND (NOT (= a 1)) b)"},
      {"SELECT * FROM t WHERE (a = 1 OR b) AND c <> 3",
       "select table=t columns=[*] where=(AND (OR (= a 1) b) (<> c 3))"},
      {"SELECT * FROM t WHERE a OR b OR c",
       "select table=t columns=[*] where=(OR (OR a b) c)"},
      {"SELECT * FROM t WHERE x IN (1, 2) AND y not in ('a') AND z NOT LIKE 'a%' AND w LIKE ?",
       "select table=t columns=[*] where=(AND (AND (AND (IN x [ 1 2 ]) (NOT (IN y [ 'a' ]))) "
       "(NOT LIKE z 'a%')) (LIKE w ?))"},
      {"SELECT * FROM t WHERE a IS NULL OR b IS NOT NULL",
       "select table=t columns=[*] where=(OR (ISNULL a) (NOTNULL b))"},
      {"SELECT * FROM t WHERE NOT NOT = 1", "select table=t columns=[*] where=(NOT (= NOT 1))"},
      {"SELECT * FROM t WHERE t.a >= :p AND b != 2.5 AND c <= x'0aFF'",
       "select table=t columns=[*] where=(AND (AND (>= t.a :p) (!= b 2.5f)) (<= c x'0aff'))"},
      {"SELECT * FROM t WHERE a = TRUE OR b = false OR c = null OR d = [order]",
       "select table=t columns=[*] where=(OR (OR (OR (= a 1) (= b 0)) (= c NULL)) (= d order))"},
      {"SELECT * FROM t WHERE a = 'it\\'s' AND b = ''",
       "select table=t columns=[*] where=(AND (= a 'it\\'s') (= b ''))"},
      {"SELECT * FROM t WHERE COALESCE(a, 0) > DATETIME(ts, 'localtime')",
       "select table=t columns=[*] where=(> (COALESCE a 0) (datetime ts 'localtime'))"},
      // the four select-list forms
      {"SELECT a, b FROM t", "select table=t columns=[a b]"},
      {"SELECT a AS x FROM t", "select table=t proj=[x:a]"},
      {"SELECT a b FROM t", "select table=t proj=[b:a]"},
      {"SELECT a, 1, 'x', 2.0, x'00', NULL, 1.25 FROM t",
       "select table=t proj=[a:a 1:1 x:'x' 2:2f NULL:x'00' NULL:NULL 1.25:1.25f]"},
      {"SELECT COALESCE(DATETIME(ts), 'none') AS d, ? AS p FROM t",
       "select table=t proj=[d:(COALESCE (datetime ts) 'none') p:?]"},
      {"SELECT COUNT(*) FROM t", "select table=t agg=count"},
      {"SELECT count(*) AS n FROM t", "select table=t agg=count agg_alias=n"},
      {"SELECT COUNT(*) n FROM t", "select table=t agg=count agg_alias=n"},
      {"SELECT sum(a) FROM t", "select table=t agg=sum agg_col=a"},
      {"SELECT MIN(a) FROM t", "select table=t agg=min agg_col=a"},
      {"SELECT max(a) FROM t", "select table=t agg=max agg_col=a"},
      {"SELECT COUNT(*), a FROM t GROUP BY a",
       "select table=t grouped=[count:COUNT(*): col:a:a] count_name=COUNT(*) group_by=a"},
      {"SELECT COUNT(*) AS c, a FROM t GROUP BY a",
       "select table=t grouped=[count:c: col:a:a] count_name=c group_by=a"},
      {"SELECT a AS k, COUNT(*) AS c FROM t GROUP BY a HAVING COUNT(*) <> 1",
       "select table=t grouped=[col:k:a count:c:] count_name=c group_by=a having=!= 1"},
      {"SELECT a FROM t GROUP BY a HAVING COUNT(*) >= 2",
       "select table=t columns=[a] group_by=a having=>= 2"},
      // ORDER BY, LIMIT, OFFSET
      {"SELECT a FROM t ORDER BY DATETIME(ts) DESC, a",
       "select table=t columns=[a] order=[ts desc datetime, a]"},
      {"SELECT a FROM t ORDER BY a ASC LIMIT 10 OFFSET 5",
       "select table=t columns=[a] order=[a] limit=10 offset=5"},
      {"SELECT a FROM t LIMIT ? OFFSET ?", "select table=t columns=[a] limit=? offset=?"},
      {"SELECT * FROM sqlite_master", "select table=sqlite_master columns=[*]"},
      // INSERT / UPDATE / DELETE
      {"INSERT INTO t (a, b) VALUES (?, 'x')", "insert table=t columns=[a b] values=[? 'x']"},
      {"INSERT OR IGNORE INTO t (a) VALUES (1)", "insert or_ignore table=t columns=[a] values=[1]"},
      {"insert or replace into t (a) values (:a)", "insert or_replace table=t columns=[a] values=[:a]"},
      {"INSERT INTO t (a, b) VALUES (1, 2)",  // the parser does not compare counts
       "insert table=t columns=[a b] values=[1 2]"},
      {"INSERT INTO t (a) VALUES (?) ON CONFLICT (a) DO UPDATE SET a = excluded.a, b = 1",
       "insert table=t columns=[a] values=[?] conflict=[a] do=update set=[a:excluded.a b:1]"},
      {"INSERT INTO t (a) VALUES (?) ON CONFLICT (a) DO UPDATE SET d = COALESCE(EXCLUDED.d, d), "
       "e = (Excluded.e IS NULL OR excluded.e IN (1, EXCLUDED.f)), f = DATETIME(EXCLUDED.f)",
       "insert table=t columns=[a] values=[?] conflict=[a] do=update set=[d:(COALESCE excluded.d d) "
       "e:(OR (ISNULL excluded.e) (IN excluded.e [ 1 excluded.f ])) f:(datetime excluded.f)]"},
      {"INSERT INTO t (a) VALUES (?) ON CONFLICT (a) DO NOTHING",
       "insert table=t columns=[a] values=[?] conflict=[a] do=nothing"},
      {"UPDATE t SET a = 1, b = ? WHERE c = 2", "update table=t set=[a:1 b:?] where=(= c 2)"},
      {"DELETE FROM t", "delete table=t"},
      {"DELETE FROM t WHERE a IN (?, ?)", "delete table=t where=(IN a [ ? ? ])"},
      // DDL rebuild and kind
      {"create table t(a integer default 1.0, b text)",
       "ddl kind=create_table sql=create table t ( a integer default 1 , b text )"},
      {"CREATE INDEX i ON t([my col])", "ddl kind=create_index sql=CREATE INDEX i ON t ( [my col] )"},
      {"CREATE UNIQUE INDEX ix ON t(a)", "ddl kind=create_index sql=CREATE UNIQUE INDEX ix ON t ( a )"},
      {"create index ix on t(a)", "ddl kind=create_index sql=create index ix on t ( a )"},
      {"CREATE TABLE IF NOT EXISTS t(a)", "ddl kind=create_table sql=CREATE TABLE IF NOT EXISTS t ( a )"},
      {"CREATE TEMP TABLE t(a)", "ddl kind=create_table sql=CREATE TEMP TABLE t ( a )"},
      {"CREATE TABLE t (s TEXT DEFAULT 'a  b', x REAL DEFAULT 0.50, y BLOB DEFAULT X'0A')",
       "ddl kind=create_table sql=CREATE TABLE t ( s TEXT DEFAULT 'a  b' , x REAL DEFAULT 0.5 , "
       "y BLOB DEFAULT X'0A' )"},
      {"DROP TABLE IF EXISTS t", "ddl kind=drop_table sql=DROP TABLE IF EXISTS t"},
      // A whole REAL beyond the 64-bit range keeps its fraction, or the
      // rebuilt text would lex as an overflowing integer.
      {"CREATE TABLE t (a REAL DEFAULT 10000000000000000000.0, b DEFAULT 9223372036854775807.0)",
       "ddl kind=create_table sql=CREATE TABLE t ( a REAL DEFAULT 10000000000000000000.0 , "
       "b DEFAULT 9223372036854775808.0 )"},
      {"ALTER TABLE t ADD COLUMN c TEXT DEFAULT 'do not drop me'",
       "ddl kind=alter_add_column sql=ALTER TABLE t ADD COLUMN c TEXT DEFAULT 'do not drop me'"},
      {"ALTER TABLE t ADD COLUMN renamed TEXT",
       "ddl kind=alter_add_column sql=ALTER TABLE t ADD COLUMN renamed TEXT"},
      {"alter table t drop column c", "ddl kind=alter_drop_column sql=alter table t drop column c"},
      {"ALTER TABLE t RENAME TO u", "ddl kind=alter_rename_table sql=ALTER TABLE t RENAME TO u"},
      {"ALTER TABLE [drop] RENAME TO u", "ddl kind=alter_rename_table sql=ALTER TABLE [drop] RENAME TO u"},
      {"PRAGMA table_info(t)", "ddl kind=pragma sql=PRAGMA table_info ( t )"},
      {"pragma journal_mode = wal", "ddl kind=pragma sql=pragma journal_mode = wal"},
      {"EXPLAIN QUERY PLAN SELECT a FROM t WHERE b = 'x'",
       "ddl kind=pragma sql=SELECT a FROM t WHERE b = 'x'"},
      {"EXPLAIN", "ddl kind=pragma sql="},
      {"EXPLAIN SELECT [a b] FROM t", "ddl kind=pragma sql=SELECT a b FROM t"},
  };
  // Any parse failure dumps as "ERR: ..." and so cannot match an expected tree.
  for (const auto& c : cases) EXPECT_EQ(parse_dump(c.sql), c.want) << "sql: " << c.sql;
}

// Wraps inner in levels copies of open and close; close follows the inner text, so nested(2,
// "COALESCE(", "a", ", 0)") gives "COALESCE(COALESCE(a, 0), 0)".
std::string nested(int levels, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// Exact text reported once nesting passes 50; the tests compare it after the "ERR: " prefix that
// parse_dump adds.
const char kDepth[] = "expression nesting depth exceeds maximum of 50; simplify the predicate";

// The meta table stores the rebuilt text and replays it through the parser at
// every open, so a rebuilt text must rebuild to itself with the same kind.
// Texts stored before bracketed names were re-bracketed have no brackets;
// they still parse, and keep reading as they always did.
TEST(Parser, DdlRebuildIsStableOnReplay) {
  // Inputs whose first rebuild may differ from the input (spacing, 1.50 becoming 1.5); what must
  // hold is that the rebuild reproduces itself.
  const char* texts[] = {
      "CREATE TABLE [my table] ([my col] INTEGER PRIMARY KEY, [order] TEXT DEFAULT 'a -- b')",
      "CREATE INDEX [my idx] ON [my table]([my col])",
      "create unique index ix on t (a) where a = 2.0",
      "CREATE TABLE t (r REAL DEFAULT 1.50, big REAL DEFAULT 100000000000000000000.0, b BLOB DEFAULT x'00')",
      "ALTER TABLE t ADD COLUMN c TEXT DEFAULT 'do not drop me'",
      "ALTER TABLE [t x] DROP COLUMN [rename]",
      "ALTER TABLE t RENAME TO [u v]",
      "DROP TABLE IF EXISTS [drop]",
      "PRAGMA table_info([t x])",
      // as stored before: a bracketed name rebuilt without its brackets
      "CREATE INDEX i ON t ( my col )",
      "CREATE TABLE t ( my col INTEGER )",
  };
  // Each text is parsed twice: once as written and once from its own rebuilt sql.
  for (const char* text : texts) {
    auto first = parser::parse(text);
    ASSERT_TRUE(first) << text;
    // Every text here is DDL, so the result is read as a DdlStmt without a null check.
    const auto& d1 = *first->as<DdlStmt>();
    auto again = parser::parse(d1.sql);
    ASSERT_TRUE(again) << d1.sql;
    const auto& d2 = *again->as<DdlStmt>();
    // The second rebuild is compared with the first, not with the input, because the first rebuild
    // already normalizes spacing and numbers.
    EXPECT_EQ(d2.sql, d1.sql) << text;
    EXPECT_EQ(d2.kind, d1.kind) << text;
  }
  // A stored text with a bare two-word name rebuilds unchanged, spaces and all, rather than
  // failing or gaining brackets.
  EXPECT_EQ(parse_dump("CREATE INDEX i ON t ( my col )"),
            "ddl kind=create_index sql=CREATE INDEX i ON t ( my col )");
}

// The limit is 50 levels: 50 parentheses pass and 51 fail.
TEST(Parser, NestingLimit) {
  std::string base = "SELECT a FROM t WHERE ";
  EXPECT_TRUE(parser::parse(base + nested(50, "(", "a = 1", ")")));
  EXPECT_EQ(parse_dump(base + nested(51, "(", "a = 1", ")")), std::string("ERR: ") + kDepth);
  // A function call counts as a level, so 50 parentheses around DATETIME(a) make 51 and fail,
  // while 50 nested DATETIME calls alone pass.
  EXPECT_EQ(parse_dump(base + nested(50, "(", "DATETIME(a) = 1", ")")),
            std::string("ERR: ") + kDepth);
  EXPECT_TRUE(parser::parse(base + nested(50, "DATETIME(", "a", ")") + " = 1"));
  // COALESCE counts like DATETIME, so deep COALESCE cannot exhaust the stack.
  EXPECT_TRUE(parser::parse(base + nested(50, "COALESCE(", "a", ", 0)") + " = 1"));
  EXPECT_EQ(parse_dump(base + nested(51, "COALESCE(", "a", ", 0)") + " = 1"),
            std::string("ERR: ") + kDepth);
  // 200000 levels must return the same depth error instead of recursing that deep, so the check
  // fires as soon as the depth passes 50.
  EXPECT_EQ(parse_dump(base + nested(200000, "COALESCE(", "a", ", 0)") + " = 1"),
            std::string("ERR: ") + kDepth);
  // The select list applies the same limit to COALESCE projections.
  EXPECT_EQ(parse_dump("SELECT " + nested(51, "COALESCE(", "a", ", 0)") + " AS x FROM t"),
            std::string("ERR: ") + kDepth);
  // Unclosed parentheses report the depth error rather than a missing ')', because the depth is
  // passed before the input ends.
  EXPECT_EQ(parse_dump(base + std::string(200000, '(')), std::string("ERR: ") + kDepth);
}

TEST(Parser, InListLimit) {
  // Builds an IN list of n placeholders; in_list(3) is "SELECT a FROM t WHERE a IN (?, ?, ?)".
  auto in_list = [](int n) {
    std::string s = "SELECT a FROM t WHERE a IN (?";
    for (int i = 1; i < n; ++i) s += ", ?";
    return s + ")";
  };
  auto ok = parser::parse(in_list(1000));
  ASSERT_TRUE(ok);
  // The WHERE clause is the IN expression itself with no AND around it, so it is cast directly;
  // ASSERT_NE stops the test before a failed cast is dereferenced.
  const auto* in = ok->as<SelectStmt>()->where_clause->as<InListExpr>();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->list.size(), 1000u);
  // One item past the limit of 1000 is rejected with its own message, separate from the depth
  // limit.
  EXPECT_EQ(parse_dump(in_list(1001)),
            "ERR: IN list exceeds maximum allowed size of 1000; reduce the number of items or "
            "use a temporary table");
}

// Copying a statement must duplicate every node yet keep the same shared IN-list cache object.
TEST(Parser, CopyIsDeepAndSharesInListCache) {
  auto st = parser::parse("SELECT a FROM t WHERE a IN ('x', 'y') AND b = 1");
  ASSERT_TRUE(st);
  auto* where = &*st->as<SelectStmt>()->where_clause;
  // The left operand of the AND is the IN expression, because AND joins the IN test and b = 1.
  auto* in = where->as<BinaryExpr>()->left->as<InListExpr>();
  // The cache is installed by hand so that the copy has a non-null pointer to compare.
  in->cache = std::make_shared<InListCache>(InListCache{"x", "y"});

  Statement copy = *st;
  EXPECT_EQ(ast::dump(copy), ast::dump(*st));
  auto* cwhere = &*copy.as<SelectStmt>()->where_clause;
  auto* cin = cwhere->as<BinaryExpr>()->left->as<InListExpr>();
  // Same cache pointer but a different node address: the cache is shared while the node is copied.
  EXPECT_EQ(cin->cache.get(), in->cache.get());
  EXPECT_NE(cin, in);
  // Changing the copy leaves the original alone.
  cwhere->as<BinaryExpr>()->right->as<BinaryExpr>()->op = ">";
  cin->list[0] = Expr::literal(Value::text("z"));
  EXPECT_EQ(ast::dump(*st), "select table=t columns=[a] where=(AND (IN a [ 'x' 'y' ]) (= b 1))");
  EXPECT_EQ(ast::dump(copy), "select table=t columns=[a] where=(AND (IN a [ 'z' 'y' ]) (> b 1))");
}

// Long AND/OR chains: parse, copy, walk and free without deep recursion.
TEST(Parser, LongChainsStayOffTheStack) {
  constexpr int kTerms = 300000;
  std::string sql = "DELETE FROM t WHERE a = ?";
  // Each term adds about ten characters, so reserving twelve per term builds the 300000-term
  // string without repeated reallocation.
  sql.reserve(kTerms * 12);
  // Every thousandth joiner is OR. Since AND binds tighter, the 299 ORs split the chain into 300
  // operands, each an AND chain of 1000 terms (the first term plus joiners 1 to 999), which are
  // the 300 and 300000 checked below.
  for (int i = 1; i < kTerms; ++i) sql += (i % 1000 == 0) ? " OR a = ?" : " AND a = ?";
  auto st = parser::parse(sql);
  ASSERT_TRUE(st);
  {
    Statement copy = *st;
    const Expr& w = *copy.as<DeleteStmt>()->where_clause;
    // chain_operands flattens the OR chain into a list instead of walking it recursively.
    auto ors = ast::chain_operands(w, "OR");
    EXPECT_EQ(ors.size(), 300u);
    size_t terms = 0;
    for (const Expr* o : ors) terms += ast::chain_operands(*o, "AND").size();
    EXPECT_EQ(terms, static_cast<size_t>(kTerms));
    // Copy assignment into an existing Expr is a separate path from the copy construction above,
    // so it is tested too; comparing dump lengths checks that the whole chain came across.
    Expr assigned;
    assigned = w;
    EXPECT_EQ(ast::dump(assigned).size(), ast::dump(w).size());
  }
}

TEST(Ast, SurplusBindings) {
  // Surplus bindings are a Programming error, unlike the Operational parse errors, and the message
  // carries the count.
  auto e = ast::surplus_bindings_error(1);
  EXPECT_EQ(e.error_class(), ErrorClass::Programming);
  EXPECT_EQ(e.message(), "Incorrect number of bindings supplied: 1 surplus parameter(s)");
  // to_string gives the same text as message for this error.
  EXPECT_EQ(ast::surplus_bindings_error(2).to_string(),
            "Incorrect number of bindings supplied: 2 surplus parameter(s)");
}

TEST(Ast, ChainOperandsOfSingleNode) {
  // A node that is not the named operator counts as a one-element chain.
  Expr c = Expr::column("a");
  auto ops = ast::chain_operands(c, "AND");
  ASSERT_EQ(ops.size(), 1u);
  // The element is the node's own address, so the flattening returns pointers, not copies.
  EXPECT_EQ(ops[0], &c);
}

}  // namespace
}  // namespace vmn::engine

namespace vmn::engine {
namespace {

// Token lists the lexer never produces still fail cleanly.
TEST(Parser, CursorOnCraftedTokens) {
  // Only kind and text are set; every other Token field keeps its default.
  auto tok = [](TokenKind k, std::string text) {
    Token t;
    t.kind = k;
    t.text = std::move(text);
    return t;
  };
  // The Parser is built straight from a token list, so a Blob token with non-hex text reaches
  // parse_primary without the lexer.
  Parser blob({tok(TokenKind::Blob, "x'zz'"), tok(TokenKind::Eof, "")});
  auto r = blob.parse_primary();
  ASSERT_FALSE(r);
  // Called directly, the message has no " at position N" suffix, unlike the same failure through
  // parser::parse in the error table.
  EXPECT_EQ(r.error().message(), "non-hexadecimal number found in fromhex() arg");

  // expect compares rendered text, so a STRING never matches a word.
  Parser str({tok(TokenKind::String, "'FROM'"), tok(TokenKind::Eof, "")});
  // A String token whose text is 'FROM' is not the word FROM.
  EXPECT_FALSE(str.match_words({"FROM"}));
  // The error quotes the token's rendered text with its own quotes, which gives the doubled
  // quotes.
  EXPECT_EQ(str.expect("FROM").error().message(), "expected 'FROM', got ''FROM'' at position 0");
  // Matching the rendered text succeeds even though the case differs, and it consumes the String
  // token.
  EXPECT_TRUE(str.expect("'from'"));
  // Nothing moves past the end marker.
  EXPECT_EQ(str.next_token().kind, TokenKind::Eof);
  EXPECT_EQ(str.next_token().kind, TokenKind::Eof);
  // Index 1 is the end marker: expect advanced the cursor from 0, and neither next_token call
  // moved it further.
  EXPECT_EQ(str.pos(), 1u);
}

}  // namespace
}  // namespace vmn::engine
