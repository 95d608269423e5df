// WHERE conjuncts decided from stored bytes must keep exactly the rows the
// evaluator keeps, and the writers' scans must fail on damaged records as a
// whole-record decode does.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>

#include "select_fixture.hpp"

namespace vmn::engine::testing {
namespace {

class ScanFilter : public SelectFixture {
 protected:
  void SetUp() override {
    SelectFixture::SetUp();
    create("CREATE TABLE t (k INTEGER, c TEXT, d TEXT)");
    // Stored straight through the store, so no affinity: every kind a
    // column can hold, including a record without column c.
    const Value stored[] = {
        N(), I(0), I(1), I(-5), I(9007199254740993), I(std::numeric_limits<int64_t>::max()),
        F(1.0), F(1.5), F(-0.0), F(0.0), F(std::nan("")), F(1e300), T(""), T("1"), T("1.0"),
        T("5"), T("ab"), T("abc"), T("abd"), T("\xc3\xa9"), T("-0.0"), B({}), B({0x61}),
    };
    int64_t key = 1;
    for (const Value& v : stored) put("t", key, {I(key), v, T(key % 2 ? "odd" : "even")}), ++key;
    put("t", key, {I(key)});
  }
};

// Every comparison operator, with the literal on either side, against every
// kind of literal: the rows kept must be those the evaluator keeps (an OR
// with a false term hides the conjunct from the filter, not from the
// evaluator), alone and beside a second conjunct.
TEST_F(ScanFilter, KeepsWhatTheEvaluatorKeeps) {
  const char* ops[] = {"=", "==", "!=", "<>", "<", "<=", ">", ">="};
  // 2^53 as a float and as an integer: the stored 2^53 + 1 is above both,
  // which a comparison through doubles would not see.
  const Value literals[] = {N(),       I(1),      I(0),        I(-5),   F(1.0),
                            F(1.5),    F(-0.0),   F(std::nan("")), T("1"), T("ab"),
                            T(""),     T("1.0"),  T("5"),      B({0x61}),
                            F(9007199254740992.0), I(9007199254740992)};
  for (const char* op : ops) {
    for (const Value& lit : literals) {
      for (bool left : {false, true}) {
        std::string term = left ? std::string("? ") + op + " c" : std::string("c ") + op + " ?";
        for (const std::string& where : {term, term + " AND d = 'odd'", "d <> 'x' AND " + term}) {
          SCOPED_TRACE(where + " with " + show(lit));
          std::string ref = run("SELECT k FROM t WHERE (" + where + ") OR 1 = 0", {lit});
          EXPECT_EQ(run("SELECT k FROM t WHERE " + where, {lit}), ref);
          EXPECT_EQ(run("SELECT * FROM t WHERE " + where, {lit}),
                    run("SELECT * FROM t WHERE (" + where + ") OR 1 = 0", {lit}));
          EXPECT_EQ(run("SELECT COUNT(*) FROM t WHERE " + where, {lit}),
                    run("SELECT COUNT(*) FROM t WHERE (" + where + ") OR 1 = 0", {lit}));
        }
      }
    }
  }
}

class WriterScan : public SelectFixture {
 protected:
  void SetUp() override {
    SelectFixture::SetUp();
    create("CREATE TABLE t (id TEXT, n INTEGER, body TEXT)");
    for (int64_t i = 1; i <= 40; ++i) {
      put("t", i, {T("r" + std::to_string(i)), I(i), T(std::string(1500, 'a'))});
    }
  }

  Result<WriteOutcome> write(std::string_view sql, std::vector<Value> params = {}) {
    auto st = parser::parse(sql);
    if (!st) return std::unexpected(st.error());
    if (const auto* d = st->as<DeleteStmt>()) {
      return exec::execute_delete(*d, *store_, meta_, catalog_, roots_, std::move(params),
                                  std::nullopt, false, TableCaches{});
    }
    if (const auto* u = st->as<UpdateStmt>()) {
      return exec::execute_update(*u, *store_, meta_, catalog_, roots_, std::move(params),
                                  std::nullopt, false, TableCaches{});
    }
    return std::unexpected(EngineError::operational("not a write"));
  }
  std::string outcome(std::string_view sql, std::vector<Value> params = {}) {
    auto r = write(sql, std::move(params));
    if (!r) return "error: " + r.error().to_string();
    return "rowcount " + std::to_string(r->rowcount);
  }
};

// The writers read every field of every row, whatever their WHERE reads, and
// their working row has no "_rowkey": it reads as NULL.
TEST_F(WriterScan, WhatTheWritersRowHolds) {
  put("t", 41, {T("r41"), I(41), T("\xff")});
  const char* bad = "error: row decode: integrity violation: record: text column is not valid UTF-8";
  EXPECT_EQ(outcome("DELETE FROM t WHERE id = 'none'"), bad);
  EXPECT_EQ(outcome("UPDATE t SET n = 0 WHERE n = ?", {I(3)}), bad);
  EXPECT_EQ(outcome("DELETE FROM t WHERE n > 100"), bad);
  put("t", 41, {T("r41"), I(41), T("fine")});
  EXPECT_EQ(outcome("DELETE FROM t WHERE _rowkey = 3"), "rowcount 0");
  EXPECT_EQ(outcome("UPDATE t SET n = 0 WHERE _rowkey IS NULL AND id = 'r3'"), "rowcount 1");
  EXPECT_EQ(run("SELECT id FROM t WHERE n = 0"), "id\n'r3'");
  EXPECT_EQ(outcome("DELETE FROM t WHERE id = ? AND n = 0", {T("r3")}), "rowcount 1");
  EXPECT_EQ(run("SELECT COUNT(*) FROM t WHERE n < 10"), "COUNT(*)\n8");
}

// The full scan reads the whole table before decoding: a page that fails
// its checksum anywhere wins over a damaged record before it. The leaf walk
// stops at the first failure it meets.
TEST_F(WriterScan, StoreFailureWinsOverDamagedRecord) {
  put_raw("t", 0, {0x02, 0x0a});
  auto pages = store_->db_size();
  ASSERT_TRUE(pages);
  uint32_t last = *pages;
  store_.reset();
  {
    std::fstream f((dir_ / "db").string(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(last - 1) * 8192 + 4000);
    f.put('\x5a');
  }
  open();
  const std::string crc = "error: storage corruption: checksum mismatch on page " + std::to_string(last);
  for (const char* sql : {"DELETE FROM t WHERE id = 'none'", "UPDATE t SET n = 1 WHERE n = 2"}) {
    EXPECT_EQ(outcome(sql).substr(0, crc.size()), crc) << sql;
  }
  EXPECT_EQ(run("SELECT * FROM t WHERE n = 2").substr(0, crc.size()), crc);
  EXPECT_EQ(run("SELECT id FROM t WHERE n = 2"),
            "error: row decode: integrity violation: record: unknown serial type 10");
}

}  // namespace
}  // namespace vmn::engine::testing
