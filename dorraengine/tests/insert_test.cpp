// INSERT of one row: values, DEFAULTs, affinity, NOT NULL, labels, row keys,
// errors, and the statement's own transaction against the caller's.
#include <limits>

#include "exec/insert_rows.hpp"
#include "insert_fixture.hpp"
#include "vmn/engine/catalog/affinity.hpp"
#include "vmn/engine/exec/insert.hpp"

namespace vmn::engine::testing {
namespace {

// Adds nothing to InsertFixture: each test builds its tables with create and reads them back
// through rows, whose lines read "key: values" in ascending key order.
class InsertTest : public InsertFixture {};

// One INSERT with its positional parameters and the row it should leave. The loop adds the "key: "
// prefix, so the cases must stay in the order they are stored.
struct RowCase {
  const char* sql;
  std::vector<Value> params;
  const char* stored;  // the row as row_text shows it
};

// All cases write into the same table t, so i and x show their DEFAULTs 7 and 'dx' in every row
// that does not set them. BLOB converts nothing, while w, whose type word is unknown, behaves as
// TEXT.
TEST_F(InsertTest, DefaultsNullsAndAffinityPerDeclaredType) {
  create(
      "CREATE TABLE t (i INTEGER DEFAULT 7, r REAL, x TEXT DEFAULT 'dx', n NUMERIC, b BLOB, "
      "w WIDGET)");
  const std::vector<RowCase> cases = {
      // Omitted, explicit NULL, and listed-without-value all take the DEFAULT.
      {"INSERT INTO t (r) VALUES (1)", {}, "Int(7) | Float(1) | Text(\"dx\") | Null | Null | Null"},
      {"INSERT INTO t (i, x) VALUES (NULL, ?)", {Value::null()},
       "Int(7) | Null | Text(\"dx\") | Null | Null | Null"},
      {"INSERT INTO t (i, x, n) VALUES (1)", {}, "Int(1) | Null | Text(\"dx\") | Null | Null | Null"},
      // INTEGER: integral floats and integer texts become Int, others stay.
      {"INSERT INTO t (i) VALUES (?)", {T("42")}, "Int(42) | Null | Text(\"dx\") | Null | Null | Null"},
      {"INSERT INTO t (i) VALUES (?)", {F(3.0)}, "Int(3) | Null | Text(\"dx\") | Null | Null | Null"},
      {"INSERT INTO t (i) VALUES (?)", {T("2.5")}, "Float(2.5) | Null | Text(\"dx\") | Null | Null | Null"},
      {"INSERT INTO t (i) VALUES ('abc')", {}, "Text(\"abc\") | Null | Text(\"dx\") | Null | Null | Null"},
      // REAL, TEXT, NUMERIC, BLOB and an unknown type word (TEXT).
      {"INSERT INTO t (r) VALUES (?)", {T("2.5")}, "Int(7) | Float(2.5) | Text(\"dx\") | Null | Null | Null"},
      {"INSERT INTO t (x) VALUES (5)", {}, "Int(7) | Null | Text(\"5\") | Null | Null | Null"},
      {"INSERT INTO t (x) VALUES (?)", {F(1.5)}, "Int(7) | Null | Text(\"1.5\") | Null | Null | Null"},
      {"INSERT INTO t (n) VALUES (?)", {T("7")}, "Int(7) | Null | Text(\"dx\") | Int(7) | Null | Null"},
      {"INSERT INTO t (n) VALUES (?)", {T("7.25")}, "Int(7) | Null | Text(\"dx\") | Float(7.25) | Null | Null"},
      {"INSERT INTO t (b) VALUES (?)", {T("5")}, "Int(7) | Null | Text(\"dx\") | Null | Text(\"5\") | Null"},
      {"INSERT INTO t (w) VALUES (?)", {I(9)}, "Int(7) | Null | Text(\"dx\") | Null | Null | Text(\"9\")"},
      // Expressions are evaluated; a truth is stored as 1 or 0, Unknown as NULL.
      {"INSERT INTO t (r) VALUES (datetime('2024-03-07'))", {},
       "Int(7) | Text(\"2024-03-07 00:00:00\") | Text(\"dx\") | Null | Null | Null"},
      {"INSERT INTO t (n, b) VALUES ((1 = 1), (? = 2))", {I(3)},
       "Int(7) | Null | Text(\"dx\") | Int(1) | Int(0) | Null"},
      {"INSERT INTO t (i, n) VALUES ((NULL = 1), COALESCE(?, 4))", {Value::null()},
       "Int(7) | Null | Text(\"dx\") | Int(4) | Null | Null"},
      // Names are matched exactly: other case and unknown names are dropped.
      {"INSERT INTO t (I, nope, r) VALUES (1, 2, 3)", {},
       "Int(7) | Float(3) | Text(\"dx\") | Null | Null | Null"},
      // A name given twice: the later value wins.
      {"INSERT INTO t (i, i) VALUES (1, 2)", {}, "Int(2) | Null | Text(\"dx\") | Null | Null | Null"},
      // Values beyond the column list are ignored.
      {"INSERT INTO t (i) VALUES (1, 2)", {}, "Int(1) | Null | Text(\"dx\") | Null | Null | Null"},
  };
  // No row is ever removed, so row keys run 1, 2, 3 with the cases. For example, the third case
  // lists n without a value and must come back as 3: Int(1) | Null | Text("dx") | Null | Null |
  // Null.
  for (size_t n = 0; n < cases.size(); ++n) {
    const RowCase& c = cases[n];
    auto r = insert(c.sql, c.params);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().to_string();
    EXPECT_EQ(r->rowcount, 1);
    // t has no vec_label INTEGER PRIMARY KEY column, so no label is handed out and lastrowid stays
    // empty.
    EXPECT_FALSE(r->lastrowid);
    auto stored = rows("t");
    // Checks that each case adds exactly one row, so a case that stored nothing or two rows cannot
    // pass on the last row alone.
    ASSERT_EQ(stored.size(), n + 1);
    EXPECT_EQ(stored.back(), std::to_string(n + 1) + ": " + c.stored) << c.sql;
  }
}

// Columns are checked in declared order, not list order: with (c, b) and b NULL the message still
// names b. d never fails because its DEFAULT 'z' fills it.
TEST_F(InsertTest, NotNullNamesTheFirstFailingColumnInDeclaredOrder) {
  create("CREATE TABLE t (a TEXT, b TEXT NOT NULL, c TEXT NOT NULL, d TEXT NOT NULL DEFAULT 'z')");
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"INSERT INTO t (a) VALUES (1)", "NOT NULL constraint failed: t.b"},
      {"INSERT INTO t (c, b) VALUES (1, NULL)", "NOT NULL constraint failed: t.b"},
      {"INSERT INTO t (b) VALUES (1)", "NOT NULL constraint failed: t.c"},
      {"INSERT INTO t (B, C) VALUES (1, 1)", "NOT NULL constraint failed: t.b"},
  };
  // Each case must fail, so t stays empty until the INSERT below.
  for (const auto& [sql, message] : cases) {
    auto r = insert(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().error_class(), ErrorClass::Operational);
    EXPECT_EQ(r.error().message(), message);
  }
  // NULL for a NOT NULL column with a DEFAULT stores the DEFAULT.
  ASSERT_TRUE(insert("INSERT INTO t (b, c, d) VALUES (1, 2, NULL)"));
  // The row gets key 1 because keys come from the largest stored key plus one, and the four
  // failures stored nothing. a has no DEFAULT and stays Null, while b and c turn the integers 1
  // and 2 into text.
  EXPECT_EQ(rows("t"), std::vector<std::string>{"1: Null | Text(\"1\") | Text(\"2\") | Text(\"z\")"});
}

TEST_F(InsertTest, ErrorsAndTheirClasses) {
  create("CREATE TABLE t (a TEXT, b TEXT)");
  // ghost has a root page but no catalog entry. Its INSERT therefore gets past the step that
  // reports "insert: unknown table" and fails in the catalog lookup with that lookup's own
  // message.
  roots_["ghost"] = roots_.at("t");  // a root page the catalog does not know
  struct ErrorCase {
    const char* sql;
    std::vector<Value> params;
    // Left as {}, this means no named parameters at all, which the first :x case reports as a
    // missing dict; a map without x gives the second message instead.
    NamedParams named;
    ErrorClass cls;
    const char* message;
  };
  // Surplus counts are parameters minus placeholders: three parameters for one ? gives 2, and one
  // parameter for none gives 1.
  const std::vector<ErrorCase> cases = {
      {"INSERT INTO nope (a) VALUES (1)", {}, {}, ErrorClass::Operational, "insert: unknown table nope"},
      {"INSERT INTO T (a) VALUES (1)", {}, {}, ErrorClass::Operational, "insert: unknown table T"},
      {"INSERT INTO ghost (a) VALUES (1)", {}, {}, ErrorClass::Operational,
       "catalog: unknown table ghost"},
      {"INSERT INTO t (a, b) VALUES (?, ?)", {I(1)}, {}, ErrorClass::Programming,
       "Incorrect number of bindings supplied: too few parameters for '?' placeholders"},
      {"INSERT INTO t (a) VALUES (?)", {I(1), I(2), I(3)}, {}, ErrorClass::Programming,
       "Incorrect number of bindings supplied: 2 surplus parameter(s)"},
      {"INSERT INTO t (a) VALUES (1)", {I(1)}, {}, ErrorClass::Programming,
       "Incorrect number of bindings supplied: 1 surplus parameter(s)"},
      {"INSERT INTO t (a) VALUES (:x)", {}, {}, ErrorClass::Programming,
       "a :name placeholder requires a dict param (none supplied for x)"},
      {"INSERT INTO t (a) VALUES (:x)", {}, std::map<std::string, Value>{{"y", I(1)}},
       ErrorClass::Programming, "no value supplied for named parameter x"},
      {"INSERT INTO t (a, b) VALUES (?, :x)", {I(1)}, std::map<std::string, Value>{{"x", I(1)}},
       ErrorClass::Programming, "cannot mix named (:name) and positional (?) parameters in one statement"},
  };
  // Snapshots the store file so that a write by any failing statement shows as a difference after
  // the loop.
  std::string before = file_bytes();
  for (const ErrorCase& c : cases) {
    auto r = insert(c.sql, c.params, c.named);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().error_class(), c.cls) << c.sql;
    EXPECT_EQ(r.error().message(), c.message) << c.sql;
  }
  EXPECT_TRUE(file_bytes() == before) << "the store file changed";
  // Named parameters that no placeholder uses are fine.
  auto ok = insert("INSERT INTO t (a) VALUES (:x)", {}, std::map<std::string, Value>{{"x", I(1)}, {"z", I(2)}});
  ASSERT_TRUE(ok) << ok.error().to_string();
  // The unused z is ignored, and the Int 1 bound to x is stored as Text under the TEXT affinity of
  // a.
  EXPECT_EQ(rows("t"), std::vector<std::string>{"1: Text(\"1\") | Null"});
}

TEST_F(InsertTest, LabelsAreInjectedBurnedAndReported) {
  create("CREATE TABLE v (vec_label INTEGER PRIMARY KEY, a TEXT NOT NULL)");
  create("CREATE TABLE plain (vec_label INTEGER, a TEXT)");
  auto r1 = insert("INSERT INTO v (a) VALUES ('x')");
  ASSERT_TRUE(r1) << r1.error().to_string();
  EXPECT_EQ(r1->lastrowid, 1);
  // A NOT NULL failure after the label was handed out still uses it up.
  auto bad = insert("INSERT INTO v (a) VALUES (NULL)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "NOT NULL constraint failed: v.a");
  // r3 gets 3, not 2, because labels count every hand-out; the row itself still lands at row key
  // 2.
  auto r3 = insert("INSERT INTO v (a) VALUES ('y')");
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->lastrowid, 3);
  // Named in the list (in any case): no label, and VEC_LABEL stores nothing.
  auto named = insert("INSERT INTO v (vec_label, a) VALUES (10, 'z')");
  ASSERT_TRUE(named);
  EXPECT_FALSE(named->lastrowid);
  auto upper = insert("INSERT INTO v (VEC_LABEL, a) VALUES (11, 'w')");
  ASSERT_TRUE(upper);
  EXPECT_FALSE(upper->lastrowid);
  // Row keys and labels differ here: row key 2 holds label 3. Row 4 holds Null because VEC_LABEL
  // does not match vec_label exactly, so the 11 is dropped and no label fills the column.
  EXPECT_EQ(rows("v"), (std::vector<std::string>{"1: Int(1) | Text(\"x\")", "2: Int(3) | Text(\"y\")",
                                                  "3: Int(10) | Text(\"z\")", "4: Null | Text(\"w\")"}));
  // Not a primary key: no label.
  auto p = insert("INSERT INTO plain (a) VALUES ('x')");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->lastrowid);
  // The mark was committed with each label and survives a reopen.
  open();
  auto r4 = insert("INSERT INTO v (a) VALUES ('q')");
  ASSERT_TRUE(r4);
  // The next label is 4 after the reopen, not 11. The explicit values 10 and 11 did not move the
  // mark, which follows only the labels 1 to 3 handed out.
  EXPECT_EQ(r4->lastrowid, 4);
}

TEST_F(InsertTest, RowKeyIsTheLargestPlusOneAndReusesRemovedKeys) {
  create("CREATE TABLE t (a INTEGER)");
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(insert("INSERT INTO t (a) VALUES (?)", {I(i)}));
  // Removals go straight to the tree under t's root page, bypassing the INSERT path, to show how
  // the next row key is chosen.
  auto tree = store_->tree(roots_.at("t"));
  for (int64_t k : {3, 4, 5}) ASSERT_TRUE(tree.remove(k));
  // With keys 1 and 2 left, the largest is 2, so the new row takes 3, a key that was removed.
  ASSERT_TRUE(insert("INSERT INTO t (a) VALUES (6)"));
  EXPECT_EQ(rows("t"), (std::vector<std::string>{"1: Int(1)", "2: Int(2)", "3: Int(6)"}));
  for (int64_t k : {1, 2, 3}) ASSERT_TRUE(tree.remove(k));
  // An empty table starts again at key 1.
  ASSERT_TRUE(insert("INSERT INTO t (a) VALUES (7)"));
  EXPECT_EQ(rows("t"), std::vector<std::string>{"1: Int(7)"});
}

TEST_F(InsertTest, NoRowKeyPastTheLargestInteger) {
  create("CREATE TABLE v (vec_label INTEGER PRIMARY KEY, a TEXT)");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto tree = store_->tree(roots_.at("v"));
  // Stores a row directly at the largest int64 key, so the next key, largest plus one, would
  // overflow.
  ASSERT_TRUE(tree.insert(kMax, vmn::store::codec::encode_record({I(0), T("top")})));
  std::vector<std::string> before = rows("v");
  auto r = insert("INSERT INTO v (a) VALUES ('next')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_class(), ErrorClass::Operational);
  EXPECT_EQ(r.error().message(), "insert: row key out of range in table v");
  // A batch fails as a whole: neither row is stored, as the comparison with before confirms.
  auto many = insert_many("INSERT INTO v (a) VALUES (?)", {{T("x")}, {T("y")}});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "insert: row key out of range in table v");
  EXPECT_EQ(rows("v"), before);
  // Below the top the table still takes rows once the top key is gone; the
  // failed single INSERT and the failed batch used up labels 1 and 2.
  ASSERT_TRUE(tree.remove(kMax));
  auto after = insert("INSERT INTO v (a) VALUES ('again')");
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(rows("v"), std::vector<std::string>{"1: Int(3) | Text(\"again\")"});
}

// The fourth argument true runs each INSERT inside the transaction opened by begin_write instead
// of in one of its own.
TEST_F(InsertTest, InsideTheCallersTransactionNothingIsCommittedOrRolledBack) {
  create("CREATE TABLE t (a TEXT NOT NULL)");
  std::string before = file_bytes();
  ASSERT_TRUE(store_->begin_write());
  ASSERT_TRUE(insert("INSERT INTO t (a) VALUES (1)", {}, std::nullopt, true));
  // The failing INSERT must leave the caller's transaction open and the first row in place.
  auto bad = insert("INSERT INTO t (a) VALUES (NULL)", {}, std::nullopt, true);
  ASSERT_FALSE(bad);
  ASSERT_TRUE(store_->pager().in_transaction());
  ASSERT_TRUE(insert("INSERT INTO t (a) VALUES (2)", {}, std::nullopt, true));
  EXPECT_EQ(rows("t"), (std::vector<std::string>{"1: Text(\"1\")", "2: Text(\"2\")"}));
  // While the transaction is open the store file keeps its earlier bytes, even though rows already
  // reads both new rows.
  EXPECT_TRUE(file_bytes() == before) << "the store file changed";
  ASSERT_TRUE(store_->rollback());
  // Rollback drops both rows, including the one written before the failure.
  EXPECT_TRUE(rows("t").empty());
}

// t's full index makes each of its two inserts count, giving 2. p's partial index alone leaves 0,
// and e's partial index on embedding_pending still counts once.
TEST_F(InsertTest, WriteGenerationRisesOncePerInsertIntoAnIndexedTable) {
  create("CREATE TABLE t (a TEXT, b TEXT)");
  create("CREATE TABLE p (a TEXT)");
  create("CREATE TABLE e (embedding_pending INTEGER)");
  create_index("CREATE INDEX t_a ON t (a)");
  create_index("CREATE INDEX p_a ON p (a) WHERE a IS NOT NULL");
  create_index("CREATE INDEX e_e ON e (embedding_pending) WHERE embedding_pending = 1");
  ASSERT_TRUE(insert("INSERT INTO t (a) VALUES (1)"));
  ASSERT_TRUE(insert("INSERT INTO t (a) VALUES (2)"));
  ASSERT_TRUE(insert("INSERT INTO p (a) VALUES (1)"));
  ASSERT_TRUE(insert("INSERT INTO e (embedding_pending) VALUES (1)"));
  EXPECT_EQ(colgen("t"), 2);
  EXPECT_EQ(colgen("p"), 0);  // only a partial index: nothing in memory
  EXPECT_EQ(colgen("e"), 1);
  // A column index handed in raises it as well.
  ColumnIndex ci = ColumnIndex::make({"a"});
  // TableCaches is filled by position, and only its third slot, the column index, is set; that
  // alone lifts p from 0 to 1.
  ASSERT_TRUE(insert("INSERT INTO p (a) VALUES (2)", {}, std::nullopt, false, TableCaches{nullptr, nullptr, &ci, nullptr}));
  EXPECT_EQ(colgen("p"), 1);
  // The values must hold across a reopen, so they cannot be counts kept only by the open store.
  open();
  EXPECT_EQ(colgen("t"), 2);
  EXPECT_EQ(colgen("e"), 1);
}

}  // namespace
}  // namespace vmn::engine::testing

namespace vmn::engine::testing {
namespace {

// The shortcut past the affinity conversion holds only for kinds the
// conversion really leaves alone.
TEST(InsertAffinity, KeptKindsAreLeftAloneByTheConversion) {
  // The samples cover every kind, plus texts at the edges of numeric parsing: empty, integral,
  // fractional, non-numeric, and padded with spaces.
  const std::vector<Value> samples = {Value::null(), I(0),      I(-12),      F(2.0),
                                      F(2.5),        T(""),     T("12"),     T("2.5"),
                                      T("abc"),      T(" 7 "),  Value::blob({1, 2})};
  for (const char* type : {"INTEGER", "NUMERIC", "REAL", "TEXT", "BLOB"}) {
    // kept is a bitmask with bit (1 << kind) set for each Value kind the type is taken to leave
    // unchanged. Only those samples are compared, since other kinds may be converted.
    uint8_t kept = exec::kinds_kept_by_affinity(type);
    for (const Value& v : samples) {
      if (kept & (1u << static_cast<unsigned>(v.kind()))) {
        EXPECT_EQ(catalog::apply_affinity(v, type), v) << type << " " << v.debug();
      }
    }
  }
}

}  // namespace
}  // namespace vmn::engine::testing

namespace vmn::engine::testing {
namespace {

TEST(InsertRows, DecodeRowPadsDropsAndReportsDamage) {
  const std::vector<std::string> names = {"a", "b", "c"};
  auto short_rec = vmn::store::codec::encode_record({I(1)});
  // A record shorter than the names is padded with Null for b and c.
  auto r = exec::decode_row(short_rec, names);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries(), (std::vector<RowMap::Entry>{{"a", I(1)}, {"b", Value::null()}, {"c", Value::null()}}));
  auto long_rec = vmn::store::codec::encode_record({I(1), T("x"), F(2.5), I(9)});
  // Values past the last name are dropped, here the trailing 9.
  r = exec::decode_row(long_rec, names);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries(), (std::vector<RowMap::Entry>{{"a", I(1)}, {"b", T("x")}, {"c", F(2.5)}}));
  std::vector<uint8_t> damaged = {0x05, 0x01};
  // These bytes do not form a valid record, so the call must fail with an Operational error
  // instead of returning a partial row.
  r = exec::decode_row(damaged, names);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_class(), ErrorClass::Operational);
  EXPECT_TRUE(r.error().message().starts_with("row decode: ")) << r.error().message();
}

// By these results, b is the only column of cols that rejects NULL; a has a DEFAULT of 5 and c has
// none.
TEST(InsertRows, EnforceNotNullFromTheNewRowMap) {
  std::vector<ColumnDef> cols(3);
  cols[0] = {"a", "INTEGER", true, false, Value::integer(5)};
  cols[1] = {"b", "TEXT", false, false, std::nullopt};
  cols[2] = {"c", "REAL", true, false, std::nullopt};
  // The NULL for a takes its DEFAULT 5, and the Int 3 for b becomes Text under TEXT affinity. "C"
  // does not match c, so c comes back Null, with values in declared order.
  auto ok = exec::enforce_not_null(cols, NewRowMap{{"a", Value::null()}, {"b", I(3)}, {"C", I(1)}}, "t");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<Value>{I(5), T("3"), Value::null()}));
  auto bad = exec::enforce_not_null(cols, NewRowMap{{"a", I(1)}, {"c", I(2)}}, "t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "NOT NULL constraint failed: t.b");
  // check_not_null takes values by position. A NULL at b fails, as does a row too short to reach
  // b, while NULLs elsewhere and an empty text in b pass.
  EXPECT_FALSE(exec::check_not_null(cols, {I(1), Value::null(), I(2)}, "t"));
  EXPECT_FALSE(exec::check_not_null(cols, {I(1)}, "t"));  // a short row lacks b
  EXPECT_TRUE(exec::check_not_null(cols, {Value::null(), T(""), Value::null()}, "t"));
}

}  // namespace
}  // namespace vmn::engine::testing
