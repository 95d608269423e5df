// Bulk INSERT and the statement transaction: one transaction per batch, the
// whole batch undone by any failure (its commit's included), the handed-in
// indexes reset, the meta cache reloaded, and the write generation raised once.
#include <map>

#include "insert_fixture.hpp"
#include "vmn/engine/exec/autocommit.hpp"
#include "vmn/engine/index/index.hpp"

namespace vmn::engine::testing {
namespace {

class InsertManyTest : public InsertFixture {};

TEST_F(InsertManyTest, RowsAreWrittenInOrderAndCounted) {
  create("CREATE TABLE t (a INTEGER, b TEXT DEFAULT 'd')");
  auto r = insert_many("INSERT INTO t (a, b) VALUES (?, ?)", {{I(1), T("x")}, {I(2), Value::null()}, {T("3"), T("z")}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->rowcount, 3);
  EXPECT_FALSE(r->lastrowid);
  EXPECT_EQ(rows("t"), (std::vector<std::string>{"1: Int(1) | Text(\"x\")", "2: Int(2) | Text(\"d\")",
                                                  "3: Int(3) | Text(\"z\")"}));
  EXPECT_FALSE(store_->pager().in_transaction());
}

TEST_F(InsertManyTest, AnEmptyBatchTouchesNothing) {
  std::string before = file_bytes();
  auto r = insert_many("INSERT INTO nope (a) VALUES (?)", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rowcount, 0);
  EXPECT_FALSE(r->lastrowid);
  EXPECT_TRUE(file_bytes() == before) << "the store file changed";
}

TEST_F(InsertManyTest, LabelsOfAFailedBatchStayUsedUp) {
  create("CREATE TABLE v (vec_label INTEGER PRIMARY KEY, a TEXT NOT NULL)");
  ASSERT_TRUE(insert("INSERT INTO v (a) VALUES ('first')"));
  auto ok = insert_many("INSERT INTO v (a) VALUES (?)", {{T("x")}, {T("y")}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->lastrowid, 3);
  std::vector<std::string> before = rows("v");
  auto bad = insert_many("INSERT INTO v (a) VALUES (?)", {{T("p")}, {T("q")}, {Value::null()}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "NOT NULL constraint failed: v.a");
  EXPECT_EQ(rows("v"), before);
  EXPECT_FALSE(store_->pager().in_transaction());
  // The stored mark is back where it was; the next label follows the burned ones.
  {
    MetaCache fresh;
    Catalog c;
    RootPageMap r;
    ASSERT_TRUE(meta::load_catalog(fresh, *store_, c, r));
    EXPECT_EQ(fresh.hwm_value.at("v"), 3);
  }
  auto next = insert("INSERT INTO v (a) VALUES ('after')");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->lastrowid, 7);
  // A batch naming vec_label reports no label.
  auto named = insert_many("INSERT INTO v (vec_label, a) VALUES (?, ?)", {{I(50), T("n")}});
  ASSERT_TRUE(named);
  EXPECT_FALSE(named->lastrowid);
}

TEST_F(InsertManyTest, ARowErrorEndsTheBatchWithThatError) {
  create("CREATE TABLE t (a TEXT)");
  const std::vector<std::pair<std::vector<std::vector<Value>>, const char*>> cases = {
      {{{T("a")}, {T("b"), T("c")}}, "Incorrect number of bindings supplied: 1 surplus parameter(s)"},
      {{{T("a")}, {}}, "Incorrect number of bindings supplied: too few parameters for '?' placeholders"},
  };
  for (const auto& [batch, message] : cases) {
    auto r = insert_many("INSERT INTO t (a) VALUES (?)", batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_class(), ErrorClass::Programming);
    EXPECT_EQ(r.error().message(), message);
  }
  auto named = insert_many("INSERT INTO t (a) VALUES (:x)", {{}});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), "a :name placeholder requires a dict param (none supplied for x)");
  auto unknown = insert_many("INSERT INTO nope (a) VALUES (?)", {{T("a")}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "insert: unknown table nope");
  EXPECT_TRUE(rows("t").empty());
  EXPECT_FALSE(store_->pager().in_transaction());
}

TEST_F(InsertManyTest, AFailedBatchResetsTheIndexesHandedIn) {
  create("CREATE TABLE t (id TEXT, a TEXT NOT NULL)");
  IdIndex id;
  (*id.map)["x"] = 9;
  id.built = true;
  UniqueKeyMap unique;
  unique.map["k"] = 1;
  unique.built = true;
  ColumnIndex col = ColumnIndex::make({"a"});
  col.built = true;
  ColumnIndex reader = col;  // another holder of the same map keeps its view
  col.make_private().add("a", "tq", 4);
  OrderedIndex ord;
  ord.column = "a";
  ord.make_private()[IndexKey{2, T("q")}] = {4};
  ord.built = true;
  TableCaches caches{&id, &unique, &col, &ord};
  auto r = insert_many("INSERT INTO t (id, a) VALUES (?, ?)", {{T("p"), T("q")}, {T("r"), Value::null()}}, caches);
  ASSERT_FALSE(r);
  EXPECT_FALSE(id.built);
  EXPECT_TRUE(id.map->empty());
  EXPECT_FALSE(unique.built);
  EXPECT_TRUE(unique.map.empty());
  EXPECT_FALSE(col.built);
  EXPECT_TRUE(col.map->empty());
  EXPECT_EQ(col.columns, std::vector<std::string>{"a"});
  EXPECT_FALSE(ord.built);
  EXPECT_TRUE(ord.map->empty());
  EXPECT_EQ(ord.column, "a");
  EXPECT_TRUE(rows("t").empty());
}

TEST_F(InsertManyTest, PlainRowsEnterABuiltUniqueKeyMap) {
  create("CREATE TABLE t (k TEXT, v TEXT)");
  UniqueKeyMap unique;
  unique.columns = {"k"};
  unique.built = true;
  TableCaches caches{nullptr, &unique, nullptr, nullptr};
  ASSERT_TRUE(insert_many("INSERT INTO t (k, v) VALUES (?, ?)",
                          {{T("a"), T("1")}, {T("a"), T("2")}, {T("b"), T("3")}}, caches));
  UniqueKeyMap fresh;
  ASSERT_TRUE(exec::ensure_unique_keys(fresh, *store_, roots_.at("t"), {"k", "v"}, {"k"}));
  auto sorted = [](const UniqueKeyTable& m) {
    std::map<std::string, int64_t> out;
    for (const KeyRowTable::Entry& e : m) out.emplace(e.key(), e.row);
    return out;
  };
  EXPECT_EQ(sorted(unique.map), sorted(fresh.map));
  // So a conflict clause finds the batch's rows instead of storing a duplicate.
  auto r = insert_many("INSERT INTO t (k, v) VALUES (?, ?) ON CONFLICT (k) DO NOTHING", {{T("b"), T("4")}},
                       caches);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->rowcount, 0);
  EXPECT_EQ(rows("t").size(), 3u);
}

TEST_F(InsertManyTest, WriteGenerationRisesOncePerBatch) {
  create("CREATE TABLE t (a TEXT)");
  create("CREATE TABLE u (a TEXT)");
  create_index("CREATE INDEX t_a ON t (a)");
  // The connection hands no column index to a bulk insert; the table's
  // declared index alone decides.
  ASSERT_TRUE(insert_many("INSERT INTO t (a) VALUES (?)", {{T("1")}, {T("2")}, {T("3")}}));
  EXPECT_EQ(colgen("t"), 1);
  ColumnIndex ci = ColumnIndex::make({"a"});
  ASSERT_TRUE(insert_many("INSERT INTO t (a) VALUES (?)", {{T("4")}, {T("5")}}, TableCaches{nullptr, nullptr, &ci, nullptr}));
  EXPECT_EQ(colgen("t"), 2);
  ASSERT_TRUE(insert_many("INSERT INTO u (a) VALUES (?)", {{T("1")}, {T("2")}}));
  EXPECT_EQ(colgen("u"), 0);
  // A failed batch leaves it where it was, in the file and in the cache.
  auto bad = insert_many("INSERT INTO t (a) VALUES (?)", {{T("6")}, {T("7"), T("extra")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(colgen("t"), 2);
  open();
  EXPECT_EQ(colgen("t"), 2);
}

// Commit failures, single and bulk: the file is as before, and the counter
// rows the failed transaction had placed do not overwrite later meta rows.
struct FailPointCase {
  const char* point;
  bool wal;
  bool bulk;
};

class CommitFailureTest : public InsertFixture, public ::testing::WithParamInterface<FailPointCase> {};

TEST_P(CommitFailureTest, LeavesTheFileAndLaterDdlRowsIntact) {
#ifndef VMN_TEST_HOOKS
  GTEST_SKIP() << "fail points need -DVMN_TEST_HOOKS=ON";
#endif
  const FailPointCase& c = GetParam();
  if (c.wal) {
    ASSERT_TRUE(store_->enable_wal_mode());
  }
  create("CREATE TABLE t (a TEXT)");
  create_index("CREATE INDEX t_a ON t (a)");
  ASSERT_TRUE(store_->checkpoint());
  std::string before = file_bytes();

  // The failed transaction is the first to raise t's write generation, so it
  // placed t's counter row under a fresh meta key.
  UniqueKeyMap unique;
  unique.map["k"] = 1;
  unique.built = true;
  ::setenv("DORRA_FAIL_POINT", c.point, 1);
  auto r = c.bulk ? insert_many("INSERT INTO t (a) VALUES (?)", {{T("x")}, {T("y")}},
                                TableCaches{nullptr, &unique, nullptr, nullptr})
                  : insert("INSERT INTO t (a) VALUES ('x')");
  ::unsetenv("DORRA_FAIL_POINT");
  ASSERT_FALSE(r);
  // A failed batch commit resets what it was handed, as a failed row does.
  EXPECT_EQ(unique.built, !c.bulk);
  EXPECT_EQ(r.error().error_class(), ErrorClass::StorageIo) << r.error().to_string();
  EXPECT_FALSE(store_->pager().in_transaction());
  ASSERT_TRUE(store_->checkpoint());
  EXPECT_TRUE(file_bytes() == before) << "the store file changed";
  EXPECT_TRUE(rows("t").empty());
  EXPECT_EQ(colgen("t"), 0);

  // Meta rows written after the failure (this DDL row takes that fresh key)
  // must survive the next counter writes.
  create("CREATE TABLE later (a TEXT)");
  ASSERT_TRUE(insert("INSERT INTO t (a) VALUES ('after')"));
  ASSERT_TRUE(insert_many("INSERT INTO t (a) VALUES (?)", {{T("b1")}, {T("b2")}}));
  create("CREATE TABLE last (a TEXT)");
  ASSERT_TRUE(insert("INSERT INTO later (a) VALUES ('l')"));
  open();
  ASSERT_NE(catalog_.find_table("later"), nullptr);
  ASSERT_NE(catalog_.find_table("last"), nullptr);
  EXPECT_EQ(rows("later"), std::vector<std::string>{"1: Text(\"l\")"});
  EXPECT_EQ(rows("t"), (std::vector<std::string>{"1: Text(\"after\")", "2: Text(\"b1\")", "3: Text(\"b2\")"}));
  EXPECT_EQ(colgen("t"), 2);
}

INSTANTIATE_TEST_SUITE_P(Points, CommitFailureTest,
                         ::testing::Values(FailPointCase{"commit.after_first_page", false, false},
                                           FailPointCase{"commit.after_first_page", false, true},
                                           FailPointCase{"wal.append.sync", true, false},
                                           FailPointCase{"wal.append.sync", true, true}),
                         [](const auto& info) {
                           std::string n = std::string(info.param.wal ? "wal" : "journal") +
                                           (info.param.bulk ? "_bulk" : "_single");
                           return n;
                         });

TEST_F(InsertManyTest, AutocommitGuardFollowsTheCallersTransaction) {
  create("CREATE TABLE t (a TEXT)");
  // Outer: no store call, nothing to roll back.
  ASSERT_TRUE(store_->begin_write());
  auto outer = exec::begin_autocommit(*store_, meta_, true);
  ASSERT_TRUE(outer);
  EXPECT_TRUE(outer->outer);
  EXPECT_TRUE(outer->finished);
  exec::abandon_autocommit(*outer);
  EXPECT_TRUE(store_->pager().in_transaction());
  ASSERT_TRUE(exec::end_autocommit(*outer));
  EXPECT_TRUE(store_->pager().in_transaction());
  ASSERT_TRUE(store_->rollback());
  // Own: begin, abandon rolls back; begin, end commits.
  auto own = exec::begin_autocommit(*store_, meta_, false);
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->outer);
  EXPECT_FALSE(own->finished);
  EXPECT_TRUE(store_->pager().in_transaction());
  ASSERT_TRUE(store_->tree(roots_.at("t")).insert(1, vmn::store::codec::encode_record({T("gone")})));
  exec::abandon_autocommit(*own);
  EXPECT_FALSE(store_->pager().in_transaction());
  EXPECT_TRUE(rows("t").empty());
  auto own2 = exec::begin_autocommit(*store_, meta_, false);
  ASSERT_TRUE(own2);
  ASSERT_TRUE(store_->tree(roots_.at("t")).insert(1, vmn::store::codec::encode_record({T("kept")})));
  ASSERT_TRUE(exec::end_autocommit(*own2));
  EXPECT_TRUE(own2->finished);
  exec::abandon_autocommit(*own2);  // nothing left to undo
  EXPECT_EQ(rows("t"), std::vector<std::string>{"1: Text(\"kept\")"});
}

}  // namespace
}  // namespace vmn::engine::testing
