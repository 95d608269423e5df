// PRAGMA text helpers, the PRAGMAs through the connection, and the raw
// adapter's pre-check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "script_harness.hpp"
#include "vmn/engine/conn/conn.hpp"

namespace vmn::engine {
namespace {

using testing::TempDir;

// A result as one line: "columns a,b; rows (..),(..)", or "empty".
std::string shown(const Result<ExecResult>& r) {
  // An error result is shown as "error " plus its message, so a case can expect a failure's text,
  // as the INSERT under query_only does below.
  if (!r) return "error " + r.error().message();
  // "empty" needs both no columns and no rows; a header with no rows shows as "columns ...; rows",
  // which is the form of no_info and no_list.
  if (r->columns->empty() && r->rows.empty()) return "empty";
  std::string out = "columns";
  // The first name follows a space and each later one a comma, so columns a and b give "columns
  // a,b".
  for (size_t i = 0; i < r->columns->size(); ++i) out += (i ? "," : " ") + (*r->columns)[i];
  out += "; rows";
  for (const auto& row : r->rows) {
    out += " (";
    // Each value is shown by its debug() form, such as Int(0), Text("a") or Null, with commas
    // between the values of a row.
    for (size_t i = 0; i < row.values.size(); ++i) out += (i ? "," : "") + row.values[i].debug();
    out += ")";
  }
  return out;
}

TEST(PragmaText, ValueTableArgAndNumbers) {
  // The value after '=' loses its surrounding spaces and every trailing semicolon.
  EXPECT_EQ(conn::pragma_value("PRAGMA CACHE_SIZE =  -2000 ;; "), "-2000");
  // With no '=' there is no value, and the result is the empty string.
  EXPECT_EQ(conn::pragma_value("PRAGMA CACHE_SIZE"), "");
  // Spaces inside the parentheses and double quotes around the name are removed.
  EXPECT_EQ(conn::pragma_table_arg("PRAGMA table_info( \"Items\" )"), "Items");
  EXPECT_EQ(conn::pragma_table_arg("PRAGMA table_info(['x'])"), "x");
  // A closing parenthesis before the opening one gives no argument.
  EXPECT_EQ(conn::pragma_table_arg("PRAGMA table_info)x("), "");
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {{"5000", 5000}, {"+7", 7}, {"-3", -3}, {"", std::nullopt}, {"-", std::nullopt},
               {"+", std::nullopt}, {"1 2", std::nullopt}, {"+-1", std::nullopt},
               {"9223372036854775807", std::numeric_limits<int64_t>::max()},
               {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
               {"9223372036854775808", std::nullopt}, {"abc", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(conn::pragma_int(c.text), c.want) << c.text;
}

TEST(PragmaText, CachePagesForNegativeSizes) {
  // A negative size is KiB: 2000 KiB in 8 KiB pages is 2000 / 8 = 250.
  EXPECT_EQ(conn::cache_pages_for(-2000), 250u);
  // A magnitude below one page still gives one page.
  EXPECT_EQ(conn::cache_pages_for(-1), 1u);
  // The magnitude of INT64_MIN in KiB, as 8 KiB pages, computed without the
  // signed overflow of negating it.
  EXPECT_EQ(conn::cache_pages_for(std::numeric_limits<int64_t>::min()), uint64_t{1} << 60);
}

TEST(RawPrecheck, Outcomes) {
  using K = conn::PrecheckOutcome::Kind;
  // flag_in is the query_only flag before the call and flag_out the flag after it. raw_precheck
  // changes the flag only in the QueryOnlySet cases.
  struct Case {
    bool flag_in;
    const char* sql;
    K kind;
    bool flag_out;
  } cases[] = {
      {false, "  PRAGMA query_only = on; ", K::QueryOnlySet, true},
      {true, "pragma query_only=0", K::QueryOnlySet, false},
      {true, "PRAGMA query_only='1'", K::QueryOnlySet, false},
      {true, "PRAGMA query_only", K::QueryOnlyRead, true},
      {true, "INSERT INTO t (a) VALUES (1)", K::ReadOnlyWrite, true},
      {true, "INSERT\tINTO t (a) VALUES (1)", K::ReadOnlyWrite, true},
      {true, "-- c\nINSERT INTO t (a) VALUES (1)", K::ReadOnlyWrite, true},
      {true, "-- c\nDROP TABLE t", K::ReadOnlyWrite, true},
      {true, "\n\tDELETE\tFROM t", K::ReadOnlyWrite, true},
      {true, "-- c\nCREATE TABLE u (a)", K::ReadOnlyWrite, true},
      {true, "ALTER\tTABLE t ADD COLUMN b", K::ReadOnlyWrite, true},
      {true, "SELECT a FROM t", K::PassOn, true},
      {true, "-- INSERT\nSELECT a FROM t", K::PassOn, true},
      {true, "BEGIN", K::PassOn, true},
      // Only the plain form is the adapter's own; the others go on to the
      // connection, which answers them as unknown PRAGMAs.
      {true, "PRAGMA QUERY_ONLY", K::QueryOnlyRead, true},
      {true, "PRAGMA QUERY_ONL", K::PassOn, true},
      {true, "pragma\tquery_only=0", K::PassOn, true},
      {true, "-- c\nPRAGMA query_only=0", K::PassOn, true},
      {false, "INSERT INTO t (a) VALUES (1)", K::PassOn, false},
  };
  // Per the cases, a write verb is caught after spaces, tabs or a leading comment, but only while
  // the flag is set. With the flag clear the same INSERT passes on. A write verb inside a comment
  // does not count.
  for (const auto& c : cases) {
    bool flag = c.flag_in;
    auto out = conn::raw_precheck(flag, c.sql);
    EXPECT_EQ(out.kind, c.kind) << c.sql;
    EXPECT_EQ(flag, c.flag_out) << c.sql;
  }
  bool flag = false;
  // The text returned for the statement is trimmed of its surrounding spaces.
  EXPECT_EQ(conn::raw_precheck(flag, "  select 1  ").text, "select 1");
}

// One connection through a sequence of PRAGMAs; each row sees the state the
// rows before it left.
TEST(PragmaConn, Answers) {
  TempDir dir;
  // The open result is dereferenced unchecked, so a failed open ends the test. The temporary
  // directory gives each test a fresh file.
  auto c = *BackingConnection::open(dir.file("records.db"));
  // The three index forms (plain, unique, partial) give the index_list rows of list.
  for (const char* sql : {"CREATE TABLE Items(a INTEGER NOT NULL DEFAULT 3, b TEXT, id TEXT PRIMARY KEY)",
                          "CREATE INDEX a_ix ON Items(a)", "CREATE UNIQUE INDEX b_ix ON Items(b)",
                          "CREATE INDEX p_ix ON Items(a) WHERE b IS NOT NULL"})
    ASSERT_TRUE(c.execute(sql)) << sql;
  // Row a has notnull 1 and default Int(3); id has pk 1.
  const std::string info =
      "columns cid,name,type,notnull,dflt_value,pk; rows (Int(0),Text(\"a\"),Text(\"INTEGER\"),Int(1),"
      "Int(3),Int(0)) (Int(1),Text(\"b\"),Text(\"TEXT\"),Int(0),Null,Int(0)) "
      "(Int(2),Text(\"id\"),Text(\"TEXT\"),Int(0),Null,Int(1))";
  const std::string no_info = "columns cid,name,type,notnull,dflt_value,pk; rows";
  // Indexes appear newest first: p_ix, created last, has seq 0. Only p_ix is partial and only b_ix
  // is unique.
  const std::string list =
      "columns seq,name,unique,origin,partial; rows (Int(0),Text(\"p_ix\"),Int(0),Text(\"c\"),Int(1)) "
      "(Int(1),Text(\"b_ix\"),Int(1),Text(\"c\"),Int(0)) (Int(2),Text(\"a_ix\"),Int(0),Text(\"c\"),Int(0))";
  const std::string no_list = "columns seq,name,unique,origin,partial; rows";
  struct Case {
    const char* sql;
    std::string want;
  } cases[] = {
      {"PRAGMA journal_mode", "columns journal_mode; rows (Text(\"wal\"))"},
      {"PRAGMA journal_mode=delete", "columns journal_mode; rows (Text(\"wal\"))"},
      {"PRAGMA foreign_keys", "columns foreign_keys; rows (Int(1))"},
      {"pragma foreign_keys", "columns foreign_keys; rows (Int(1))"},
      {"PRAGMA foreign_keys=ON", "empty"},
      {"PRAGMA foreign_keys;", "empty"},
      {"PRAGMA busy_timeout", "columns busy_timeout; rows (Int(0))"},
      {"PRAGMA busy_timeout=5000", "columns busy_timeout; rows (Int(5000))"},
      {"PRAGMA busy_timeout=x", "columns busy_timeout; rows (Int(5000))"},
      {"PRAGMA busy_timeout = -5 ;;", "columns busy_timeout; rows (Int(-5))"},
      {"PRAGMA busy_timeout=9223372036854775808", "columns busy_timeout; rows (Int(-5))"},
      {"PRAGMA busy_timeout=-9223372036854775808", "columns busy_timeout; rows (Int(-9223372036854775808))"},
      {"PRAGMA busy_timeoutx=+7", "columns busy_timeout; rows (Int(7))"},
      {"PRAGMA query_only", "columns query_only; rows (Int(0))"},
      {"PRAGMA query_only=On", "empty"},
      {"PRAGMA query_only", "columns query_only; rows (Int(1))"},
      {"INSERT INTO Items(a) VALUES (1)", "error attempt to write a readonly database"},
      {"PRAGMA query_only=yes", "empty"},
      {"PRAGMA query_only", "columns query_only; rows (Int(0))"},
      {"PRAGMA query_only=true;", "empty"},
      {"PRAGMA query_only=", "empty"},
      {"PRAGMA query_only", "columns query_only; rows (Int(0))"},
      {"PRAGMA table_info(Items)", info},
      {"PRAGMA table_info(\"Items\")", info},
      {"PRAGMA table_info( 'Items' );", info},
      {"PRAGMA table_info([Items])", info},
      {"PRAGMA table_info(items)", no_info},
      {"PRAGMA table_info", no_info},
      {"PRAGMA index_list(Items)", list},
      {"PRAGMA index_list([Items])", list},
      {"PRAGMA index_list(nothing)", no_list},
      {"PRAGMA  journal_mode", "empty"},
      {"PRAGMA cache_siz", "empty"},
      {"PRAGMA user_version", "empty"},
      {"PRAGMA wal_checkpoint(TRUNCATE)", "empty"},
      {"  PRAGMA cache_size  ", "empty"},
  };
  // Cases share the connection in order. busy_timeout keeps its last good value when the value is
  // unreadable or out of range (5000 after "x", -5 after 2^63). The "busy_timeoutx" prefix is
  // still answered as busy_timeout. query_only reads 1 only after "On"; "yes", "true" and an empty
  // value all leave it 0. Table names in table_info match case-sensitively.
  for (const auto& k : cases) EXPECT_EQ(shown(c.execute(k.sql)), k.want) << k.sql;
  // 7 is the value last set, by the busy_timeoutx=+7 row.
  EXPECT_EQ(c.busy_timeout, 7);
  // None of the cases, the refused INSERT included, leaves a transaction open or marked stale.
  EXPECT_FALSE(c.in_transaction || c.txn_stale);
}

TEST(PragmaConn, JournalModeSwitchesOnlyOnWal) {
  TempDir dir;
  auto c = *BackingConnection::open(dir.file("records.db"));
  ASSERT_TRUE(c.execute("PRAGMA journal_mode=delete"));
  // "walx" is not "wal", so the mode stays as it is.
  ASSERT_TRUE(c.execute("PRAGMA journal_mode = walx"));
  EXPECT_FALSE(c.store->pager().is_wal_mode());
  // Lower case, spaces around '=' and a trailing semicolon still select WAL.
  ASSERT_TRUE(c.execute("pragma journal_mode = wal;"));
  EXPECT_TRUE(c.store->pager().is_wal_mode());
  ASSERT_TRUE(c.execute("CREATE TABLE t(a)"));
  // The checkpoint is asked for once the table's pages have been written through the log.
  ASSERT_TRUE(c.execute("PRAGMA wal_checkpoint"));
}

#ifdef VMN_TEST_HOOKS
TEST(PragmaConn, StoreFailuresAreReturned) {
  TempDir dir;
  auto c = *BackingConnection::open(dir.file("records.db"));
  ::setenv("DORRA_FAIL_POINT", "wal.write_header", 1);
  auto wal = c.execute("PRAGMA journal_mode=WAL");
  ::unsetenv("DORRA_FAIL_POINT");
  ASSERT_FALSE(wal);
  EXPECT_EQ(wal.error().error_class(), ErrorClass::StorageIo);
  ASSERT_TRUE(c.execute("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE(c.execute("CREATE TABLE t(a)"));
  ::setenv("DORRA_FAIL_POINT", "wal.checkpoint.copy", 1);
  auto cp = c.execute("PRAGMA wal_checkpoint(FULL)");
  ::unsetenv("DORRA_FAIL_POINT");
  ASSERT_FALSE(cp);
  EXPECT_EQ(cp.error().error_class(), ErrorClass::StorageIo);
  // A failed checkpoint copy still leaves the table readable.
  EXPECT_TRUE(c.execute("SELECT a FROM t"));
}
#else
TEST(PragmaConn, StoreFailuresAreReturned) { GTEST_SKIP() << "fail points need -DVMN_TEST_HOOKS=ON"; }
#endif

// The page budget as the cache shows it: a warm cache is trimmed to the
// budget a value gives, and left whole by the values that give none (or one
// no cache reaches). The cases run in order, each budget below the last. The
// ends of the 64-bit range must not overflow (the UndefinedBehaviorSanitizer
// build checks the negation).
TEST(PragmaConn, CacheSizeBudgets) {
  TempDir dir;
  auto c = *BackingConnection::open(dir.file("records.db"));
  ASSERT_TRUE(c.execute("CREATE TABLE t(a)"));
  std::vector<std::vector<Value>> rows;
  // 600 rows of 3000 bytes warm the cache beyond 260 pages, so the first real budget of 250 trims
  // it.
  for (int i = 0; i < 600; ++i) rows.push_back({Value::text(std::string(3000, static_cast<char>('a' + i % 26)))});
  ASSERT_TRUE(c.executemany("INSERT INTO t(a) VALUES (?)", std::move(rows)));
  const size_t all = c.store->pager().cached_pages();
  ASSERT_GT(all, 260u);
  struct Case {
    const char* sql;
    // This holds because every budget below is smaller than the one before it, so each trim shows
    // in cached_pages.
    size_t pages;  // 0: the whole warm cache
  } cases[] = {
      {"PRAGMA cache_size", 0},
      {"PRAGMA cache_size=abc", 0},
      {"PRAGMA cache_size=-", 0},
      {"PRAGMA cache_size=1 0", 0},
      {"PRAGMA cache_size=-9223372036854775808", 0},
      {"PRAGMA cache_size=9223372036854775807", 0},
      {"PRAGMA cache_size=99999999999999999999", 0},
      {"PRAGMA cache_size=-9223372036854775807", 0},
      {"PRAGMA cache_size=-2000", 250},
      {"PRAGMA cache_size=5", 5},
      {"PRAGMA cache_size=+3", 3},
      {"PRAGMA cache_size = -16 ;", 2},
      {"PRAGMA cache_size=-1", 1},
      {"PRAGMA cache_size=0", 1},
  };
  for (const auto& k : cases) {
    auto r = c.execute(k.sql);
    EXPECT_EQ(shown(r), "empty") << k.sql;
    // 0 stands for the whole warm cache; -16 KiB gives 16 / 8 = 2 pages, and both -1 and 0 give 1.
    EXPECT_EQ(c.store->pager().cached_pages(), k.pages ? k.pages : all) << k.sql;
  }
  // Without a budget the pages of a commit stay cached.
  ASSERT_TRUE(c.execute("INSERT INTO t(a) VALUES ('x')"));
  // The count is read after the INSERT has committed.
  EXPECT_GT(c.store->pager().cached_pages(), 1u);
}

}  // namespace
}  // namespace vmn::engine
