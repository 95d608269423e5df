/*
 * Tests the catalog's DDL handling by parsing SQL, applying it to a Catalog and comparing a
 * compact text dump, or the error message, with an expected string. run parses and applies one
 * statement. run_all applies a sequence to a fresh catalog, checks that every failed statement
 * leaves the catalog equal to a snapshot taken just before it, and returns the outcome of the last
 * statement. Further tests cover lenient Replay mode, renames that rewrite the stored CREATE text,
 * bracketed names, the query helpers (table_info, index_list, schema_rows, indexed_columns,
 * has_index) and which source the planner picks for a SELECT.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "vmn/engine/catalog/catalog.hpp"
#include "vmn/engine/parse/parser.hpp"
#include "vmn/engine/exec/plan.hpp"

namespace vmn::engine {
namespace {

// "t(a INTEGER pk, b TEXT notnull ='x') ix[i1:a u p]" per table, in order.
std::string dump(const Catalog& c) {
  std::string out;
  for (const TableDef& t : c.tables) {
    // The separator goes only between tables, so an empty catalog dumps as the empty string and a
    // single table has no separator.
    if (!out.empty()) out += " | ";
    out += t.name + "(";
    for (size_t i = 0; i < t.columns.size(); ++i) {
      const ColumnDef& col = t.columns[i];
      // The first column gets no leading comma because i is 0. decl_type prints as stored, so an
      // untyped column shows the TEXT recorded for it, as the cases below expect.
      out += (i ? ", " : "") + col.name + " " + col.decl_type;
      if (col.primary_key) out += " pk";
      if (!col.nullable) out += " notnull";
      // debug() gives the tagged form the expectations use, such as Text("x") or Int(7).
      if (col.default_value) out += " =" + col.default_value->debug();
    }
    out += ")";
    // Indexes live in a separate map keyed by table name. A table with no entry, or with an empty
    // list, prints no ix[] section.
    if (auto it = c.indexes.find(t.name); it != c.indexes.end() && !it->second.empty()) {
      out += " ix[";
      for (size_t i = 0; i < it->second.size(); ++i) {
        const IndexDef& d = it->second[i];
        // Each index prints as name:column, then u if it is unique and p if it is partial. For
        // example, a UNIQUE index i on a with a WHERE clause prints i:a u p.
        out += (i ? " " : "") + d.name + ":" + d.column + (d.unique ? " u" : "") +
               (d.partial ? " p" : "");
      }
      out += "]";
    }
  }
  return out;
}

// A parse error is returned before the catalog is touched. Otherwise the parsed statement goes to
// apply_ddl with mode, which defaults to Execute.
Status run(Catalog& c, std::string_view sql, DdlMode mode = DdlMode::Execute) {
  auto st = parser::parse(sql);
  if (!st) return std::unexpected(st.error());
  return c.apply_ddl(*st, mode);
}

// Runs every statement; the last result is an error text or the dump. Every
// failing statement must leave the catalog exactly as it was.
std::string run_all(const std::vector<std::string>& sqls, DdlMode mode = DdlMode::Execute) {
  Catalog c;
  std::string last;
  for (const auto& sql : sqls) {
    // A full copy is taken before each statement so that a failure can be compared against it.
    // This needs Catalog to be copyable and equality-comparable.
    Catalog before = c;
    auto r = run(c, sql, mode);
    if (!r) {
      // EXPECT rather than ASSERT, so the remaining statements still run and later cases still
      // report.
      EXPECT_EQ(c, before) << "failed statement changed the catalog: " << sql;
      // Only the last statement's outcome survives. An earlier error is overwritten by a later
      // success, so a failing case must put the faulty statement last.
      last = "ERR: " + r.error().message();
    } else {
      last = dump(c);
    }
  }
  return last;
}

// sqls run in order against one fresh catalog; want is the expected result of the last of them.
struct Case {
  std::vector<std::string> sqls;
  std::string want;
};

TEST(Catalog, DdlSequences) {
  // The expectations show several rules. Untyped columns are recorded as TEXT. A table-level
  // PRIMARY KEY marks its columns pk and not null, matching column names case-insensitively (A
  // finds a). Defaults are converted to the column's type: REAL DEFAULT 1 gives Float(1) and
  // INTEGER DEFAULT '7' gives Int(7). CHECK, UNIQUE and AUTOINCREMENT leave no trace in the dump.
  // Table names, unlike column names, match case-sensitively in DROP TABLE (T is not t).
  const Case cases[] = {
      {{"CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT NOT NULL DEFAULT 'x', c)"},
       "t(a INTEGER pk, b TEXT notnull =Text(\"x\"), c TEXT)"},
      {{"CREATE TABLE t (a, b, PRIMARY KEY (A, b))"}, "t(a TEXT pk notnull, b TEXT pk notnull)"},
      {{"CREATE TABLE t (a INT, A TEXT)"}, "ERR: duplicate column name: A"},
      {{"CREATE TABLE t (n REAL DEFAULT 1, m INTEGER DEFAULT '7', r NUMERIC DEFAULT 2.0)"},
       "t(n REAL =Float(1), m INTEGER =Int(7), r NUMERIC =Int(2))"},
      {{"CREATE TABLE t (a BLOB DEFAULT x'0102', b BLOB DEFAULT x'abc', c DEFAULT NULL, d DEFAULT TRUE)"},
       "t(a BLOB =Blob([1, 2]), b BLOB =Blob([]), c TEXT =Null, d TEXT =Text(\"TRUE\"))"},
      {{"CREATE TABLE t (a INTEGER CHECK (a > 0), b)"}, "t(a INTEGER, b TEXT)"},
      {{"CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, vec_label INTEGER UNIQUE)"},
       "t(id INTEGER pk, vec_label INTEGER)"},
      // Type arguments and constraint argument lists are skipped whole.
      {{"CREATE TABLE t (a VARCHAR(20), b DECIMAL(10,2) NOT NULL, c INT REFERENCES u(a, b) ON DELETE CASCADE, "
        "d TEXT COLLATE nocase, e DOUBLE PRECISION DEFAULT (3), FOREIGN KEY (c) REFERENCES u (x, y))"},
       "t(a TEXT, b NUMERIC notnull, c INTEGER, d TEXT, e REAL =Float(3))"},
      {{"CREATE TABLE [my table] ([my col] INTEGER, [order] TEXT)"}, "my table(my col INTEGER, order TEXT)"},
      {{"CREATE TABLE t (a DEFAULT (1, 2))"}, "ERR: DDL: unsupported DEFAULT expression"},
      {{"CREATE TABLE t (a REAL DEFAULT 10000000000000000000.0, b INTEGER DEFAULT 2.0)"},
       "t(a REAL =Float(1e+19), b INTEGER =Int(2))"},
      {{"CREATE TABLE t ()"}, "ERR: DDL: table t has no columns"},
      // Read leniently these would swallow the next column.
      {{"CREATE TABLE t (a DEFAULT, b)"}, "ERR: DDL: missing DEFAULT value for column a"},
      {{"CREATE TABLE t (a INTEGER PRIMARY, b)"}, "ERR: DDL: expected KEY, got ,"},
      {{"CREATE TABLE t (a,, b)"}, "ERR: DDL: expected column name, got ,"},
      {{"CREATE VIEW v AS SELECT a FROM t"}, "ERR: DDL: expected TABLE, got VIEW"},
      // Replacing a table keeps its position, indexes and root page.
      {{"CREATE TABLE a (x)", "CREATE TABLE b (y)", "CREATE INDEX i ON a (x)", "CREATE TABLE a (z, x)"},
       "a(z TEXT, x TEXT) ix[i:x] | b(y TEXT)"},
      // DROP TABLE
      {{"CREATE TABLE t (a)", "DROP TABLE IF EXISTS nope"}, "t(a TEXT)"},
      {{"CREATE TABLE t (a)", "DROP TABLE nope"}, "ERR: catalog: unknown table nope in DROP TABLE"},
      {{"CREATE TABLE T (a)", "DROP TABLE t"}, "ERR: catalog: unknown table t in DROP TABLE"},
      {{"CREATE TABLE t (a)", "CREATE TABLE u (b)", "CREATE INDEX i ON t (a)", "DROP TABLE t"}, "u(b TEXT)"},
      // ADD COLUMN records its constraints and default
      {{"CREATE TABLE t (a)", "ALTER TABLE t ADD COLUMN c INTEGER NOT NULL DEFAULT '5'"},
       "t(a TEXT, c INTEGER notnull =Int(5))"},
      {{"CREATE TABLE t (a)", "ALTER TABLE t ADD b VARCHAR(3) DEFAULT 'do not drop me'"},
       "t(a TEXT, b TEXT =Text(\"do not drop me\"))"},
      {{"CREATE TABLE t (a)", "ALTER TABLE t ADD COLUMN c TEXT NOT NULL"},
       "ERR: Cannot add a NOT NULL column with default value NULL"},
      {{"CREATE TABLE t (a)", "ALTER TABLE t ADD COLUMN c INTEGER PRIMARY KEY"},
       "ERR: Cannot add a PRIMARY KEY column"},
      {{"CREATE TABLE t (a)", "ALTER TABLE t ADD COLUMN A INT"}, "ERR: duplicate column name: A"},
      {{"ALTER TABLE t ADD COLUMN c"}, "ERR: catalog: unknown table t in ALTER TABLE"},
      // DROP COLUMN is strict when it runs, and drops the column's indexes.
      {{"CREATE TABLE t (a, b, c)", "CREATE INDEX ib ON t (b)", "CREATE INDEX ic ON t (c)",
        "ALTER TABLE t DROP COLUMN b"},
       "t(a TEXT, c TEXT) ix[ic:c]"},
      {{"CREATE TABLE t (a, b)", "ALTER TABLE t DROP COLUMN B"},
       "ERR: catalog: unknown column B in ALTER TABLE DROP COLUMN"},
      {{"ALTER TABLE t DROP COLUMN b"}, "ERR: catalog: unknown table t in ALTER TABLE DROP COLUMN"},
      {{"CREATE TABLE t (a)", "ALTER TABLE t DROP a"}, "ERR: cannot drop the only column of table t"},
      {{"CREATE TABLE t (a, b)", "CREATE INDEX i ON t (A)", "CREATE INDEX j ON t (b)", "ALTER TABLE t DROP a"},
       "t(b TEXT) ix[j:b]"},
      // RENAME
      {{"CREATE TABLE a (x)", "CREATE TABLE b (y)", "CREATE INDEX i ON a (x)", "ALTER TABLE a RENAME TO c"},
       "c(x TEXT) ix[i:x] | b(y TEXT)"},
      {{"CREATE TABLE a (x)", "CREATE TABLE b (y)", "ALTER TABLE a RENAME TO b"},
       "ERR: table b already exists"},
      {{"ALTER TABLE a RENAME TO b"}, "ERR: catalog: unknown table a in ALTER TABLE RENAME"},
      {{"CREATE TABLE a (x)", "ALTER TABLE a RENAME b"}, "ERR: DDL: expected TO, got B"},
      // CREATE INDEX is checked when it runs
      {{"CREATE TABLE t (a, b)", "CREATE UNIQUE INDEX i ON t (a) WHERE a > 1", "CREATE INDEX I ON t (b)"},
       "t(a TEXT, b TEXT) ix[i:a u p]"},
      {{"CREATE TABLE t (a)", "CREATE INDEX i ON u (a)"}, "ERR: catalog: unknown table u in CREATE INDEX"},
      {{"CREATE TABLE t (a)", "CREATE INDEX i ON t (b)"}, "ERR: catalog: unknown column b in CREATE INDEX"},
      {{"CREATE TABLE t (a, b)", "CREATE INDEX i ON t (a, b)"},
       "ERR: CREATE INDEX: only single-column indexes are supported"},
      {{"CREATE TABLE t (a)", "CREATE INDEX ON t (a)"}, "ERR: CREATE INDEX: missing index name"},
      {{"CREATE TABLE t (a)", "CREATE INDEX i t (a)"}, "ERR: DDL: expected ON, got T"},
      {{"CREATE TABLE t (a)", "CREATE INDEX IF NOT EXISTS i ON t (A)"}, "t(a TEXT) ix[i:A]"},
      // Lexer errors pass through
      {{"CREATE TABLE t (a) -- ok", "PRAGMA foo"}, "t(a TEXT)"},
  };
  // The message names the first and last statements so that a failing case can be picked out among
  // many.
  for (const auto& c : cases) {
    EXPECT_EQ(run_all(c.sqls), c.want) << "first: " << c.sqls.front() << " last: " << c.sqls.back();
  }
}

// Stored histories replay as leniently as they always did.
TEST(Catalog, ReplayIsLenient) {
  // In Replay mode, statements that Execute rejects go through. A DROP COLUMN of an unknown column
  // or table changes nothing. An index on a missing table is kept. An added NOT NULL column
  // without a default is recorded as nullable. A rename onto an existing name leaves two tables
  // called b.
  const Case cases[] = {
      {{"CREATE TABLE t (a)", "ALTER TABLE t DROP COLUMN B", "ALTER TABLE u DROP COLUMN x"}, "t(a TEXT)"},
      {{"CREATE INDEX i ON nope (x)", "CREATE TABLE t (a)"}, "t(a TEXT)"},
      {{"CREATE TABLE t (a)", "ALTER TABLE t ADD COLUMN c TEXT NOT NULL"}, "t(a TEXT, c TEXT)"},
      {{"CREATE TABLE a (x)", "CREATE TABLE b (y)", "ALTER TABLE a RENAME TO b"}, "b(x TEXT) | b(y TEXT)"},
  };
  // The snapshot check in run_all still applies, but every statement here succeeds, so each result
  // is a dump.
  for (const auto& c : cases) EXPECT_EQ(run_all(c.sqls, DdlMode::Replay), c.want);
  Catalog cat;
  // The index is stored under the missing table's name. index_list can read it, but dump never
  // shows it because dump walks only the tables.
  ASSERT_TRUE(run(cat, "CREATE INDEX i ON nope (x)", DdlMode::Replay));
  EXPECT_EQ(cat.index_list("nope").size(), 1u);
}

TEST(Catalog, RenameRewritesStoredText) {
  Catalog c;
  ASSERT_TRUE(run(c, "CREATE TABLE IF NOT EXISTS [Old] (x)"));
  // The root page is keyed by table name, so a rename must move it to the new key and erase the
  // old one, as the next checks require.
  c.set_root_page("Old", 7);
  ASSERT_TRUE(run(c, "ALTER TABLE Old RENAME TO New"));
  // The stored text is kept in a re-spaced token form ("( x )"). IF NOT EXISTS is preserved, and
  // the bracketed old name is replaced by the bare new one.
  EXPECT_EQ(c.create_sql.at("New"), "CREATE TABLE IF NOT EXISTS New ( x )");
  EXPECT_EQ(c.root_pages.at("New"), 7u);
  EXPECT_FALSE(c.root_pages.contains("Old"));
  ASSERT_TRUE(run(c, "ALTER TABLE New RENAME TO [new name]"));
  // A new name containing a space is written back in brackets, so the stored text still parses.
  EXPECT_EQ(c.create_sql.at("new name"), "CREATE TABLE IF NOT EXISTS [new name] ( x )");

  // The old name matches case-insensitively (T matches t) and the rest of the text, double space
  // included, is kept byte for byte. A name that does not match, or an empty bracketed name,
  // leaves the text unchanged.
  EXPECT_EQ(catalog::rewrite_create_table("create table  t(a)", "T", "u"), "create table  u(a)");
  EXPECT_EQ(catalog::rewrite_create_table("CREATE TABLE x (a)", "t", "u"), "CREATE TABLE x (a)");
  EXPECT_EQ(catalog::rewrite_create_table("CREATE TABLE [] (a)", "t", "u"), "CREATE TABLE [] (a)");
}

// A bracketed name survives the rebuild and the catalog's second lexing.
TEST(Catalog, BracketedNamesSurviveRebuild) {
  Catalog c;
  ASSERT_TRUE(run(c, "CREATE TABLE t ([my col] TEXT, b)"));
  ASSERT_TRUE(run(c, "CREATE INDEX i ON t([my col])"));
  // The statement is parsed again only to get its stored sql. parse_create_index must strip the
  // brackets from the column, giving "my col".
  auto info = catalog::parse_create_index(parser::parse("CREATE INDEX i ON t([my col])")
                                              ->as<DdlStmt>()->sql);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->column, "my col");
  EXPECT_EQ(dump(c), "t(my col TEXT, b TEXT) ix[i:my col]");
}

TEST(Catalog, Queries) {
  Catalog c;
  // The expected schema rows show SQLITE_X kept while sqlite_stat is left out.
  for (const char* sql : {"CREATE TABLE b (a INTEGER PRIMARY KEY, b TEXT NOT NULL DEFAULT 'x')",
                          "CREATE TABLE a (x)", "CREATE TABLE sqlite_stat (x)", "CREATE TABLE SQLITE_X (y)",
                          "CREATE INDEX i1 ON b (a)", "CREATE UNIQUE INDEX i2 ON b (b)",
                          "CREATE INDEX ia ON a (x) WHERE x > 1", "CREATE INDEX ia2 ON a (x) WHERE x < 1"}) {
    ASSERT_TRUE(run(c, sql)) << sql;
  }
  // Only b gets a root page, so every other row below reports 0.
  c.set_root_page("b", 4);

  auto info = c.table_info("b");
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 2u);
  const auto& r0 = (*info)[0];
  const auto& r1 = (*info)[1];
  // cid follows column order, and notnull and pk are 0 or 1. Column a has no default, so its
  // dflt_value is null rather than an empty text.
  EXPECT_EQ(std::tuple(r0.cid, r0.name, r0.type, r0.notnull, r0.pk), std::tuple(0, "a", "INTEGER", 0, 1));
  EXPECT_TRUE(r0.dflt_value.is_null());
  EXPECT_EQ(std::tuple(r1.cid, r1.name, r1.type, r1.notnull, r1.pk), std::tuple(1, "b", "TEXT", 1, 0));
  EXPECT_EQ(r1.dflt_value, Value::text("x"));
  // Table lookups are case-sensitive: B does not find b.
  EXPECT_EQ(c.table_info("B").error().message(), "catalog: unknown table B");
  EXPECT_EQ(c.column_names("A").error().message(), "catalog: unknown table A");

  auto il = c.index_list("b");
  ASSERT_EQ(il.size(), 2u);
  EXPECT_EQ(std::tuple(il[0].seq, il[0].name, il[0].unique, il[0].origin, il[0].partial),
            std::tuple(0, "i2", true, "c", false));
  EXPECT_EQ(std::tuple(il[1].seq, il[1].name, il[1].unique), std::tuple(1, "i1", false));
  // An unknown table gives an empty list rather than an error, unlike table_info.
  EXPECT_TRUE(c.index_list("nope").empty());

  std::vector<std::string> schema;
  // Tables come first in creation order, then indexes grouped by table. The index sql drops the
  // WHERE clause, and index rootpage is 0.
  for (const SchemaRow& r : c.schema_rows()) {
    schema.push_back(r.type + "|" + r.name + "|" + r.tbl_name + "|" + std::to_string(r.rootpage) + "|" +
                     (r.sql.is_text() ? r.sql.as_text() : "NULL"));
  }
  EXPECT_EQ(schema, (std::vector<std::string>{
                        "table|b|b|4|CREATE TABLE b ( a INTEGER PRIMARY KEY , b TEXT NOT NULL DEFAULT 'x' )",
                        "table|a|a|0|CREATE TABLE a ( x )",
                        "table|SQLITE_X|SQLITE_X|0|CREATE TABLE SQLITE_X ( y )",
                        "index|ia|a|0|CREATE INDEX ia ON a (x)",
                        "index|ia2|a|0|CREATE INDEX ia2 ON a (x)",
                        "index|i1|b|0|CREATE INDEX i1 ON b (a)",
                        "index|i2|b|0|CREATE UNIQUE INDEX i2 ON b (b)",
                    }));

  using Cols = std::vector<std::pair<std::string, bool>>;
  // A column with two indexes appears once. The flag is true for a's x, whose indexes are both
  // partial, and false for b's full indexes.
  EXPECT_EQ(c.indexed_columns("a"), (Cols{{"x", true}}));
  EXPECT_EQ(c.indexed_columns("b"), (Cols{{"a", false}, {"b", false}}));
  // Index names match case-insensitively (I1 finds i1), and only within the named table.
  EXPECT_TRUE(c.has_index("b", "I1"));
  EXPECT_FALSE(c.has_index("a", "i1"));
}

TEST(Planner, Sources) {
  Catalog c;
  ASSERT_TRUE(run(c, "CREATE TABLE Items (a)"));
  ASSERT_TRUE(run(c, "CREATE TABLE dbstat (a)"));
  // The statements are kept where they are: a plan reads its statement's
  // WHERE in place.
  std::deque<Statement> kept;
  // The statements go in a deque because push_back does not move earlier elements, so each plan's
  // reference to its WHERE stays valid.
  auto plan_of = [&](std::string_view sql) {
    auto st = parser::parse(sql);
    EXPECT_TRUE(st) << sql;
    kept.push_back(std::move(*st));
    // Every plan gets this catalog, a single bound parameter Int 1 and nullopt.
    return plan::plan_select(*kept.back().as<SelectStmt>(), c, {Value::integer(1)}, std::nullopt);
  };
  // sqlite_master matches in any case, and sqlite_schema maps to the same Schema source.
  EXPECT_EQ(plan_of("SELECT * FROM SQLite_Master")->source, SourceKind::Schema);
  EXPECT_EQ(plan_of("SELECT * FROM sqlite_schema")->source, SourceKind::Schema);
  // DBStat picks the Dbstat source even though a user table named dbstat exists.
  EXPECT_EQ(plan_of("SELECT * FROM DBStat")->source, SourceKind::Dbstat);
  auto p = plan_of("SELECT COUNT(*) AS n, a FROM Items WHERE a = ? GROUP BY a LIMIT 3");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->source, SourceKind::Table);
  EXPECT_EQ(p->grouped_items[0].output_name, "n");
  EXPECT_EQ(p->params, std::vector<Value>{Value::integer(1)});
  // The WHERE is dumped in prefix form; the placeholder stays a ? and is not replaced by the
  // parameter.
  EXPECT_EQ(ast::dump(*p->where_clause), "(= a ?)");
  EXPECT_EQ(p->limit, 3);
  // An unknown column does not fail planning; only an unknown table does, as the next line shows.
  EXPECT_TRUE(plan_of("SELECT missing FROM Items"));
  EXPECT_EQ(plan_of("SELECT * FROM items").error().message(), "catalog: unknown table items");
}

}  // namespace
}  // namespace vmn::engine
