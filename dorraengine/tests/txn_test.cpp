// The connection's transaction state against every way of ending or
// extending a transaction: the flags afterwards, what is left of the
// per-table caches, the rowcount, and which rows a fresh open finds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "script_harness.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/index/index.hpp"

namespace vmn::engine {
namespace {

using testing::TempDir;

enum class State { Idle, Open, Stale, Broken };
enum class Op { Commit, Rollback, CommitText, RollbackText, BeginText, ManyInsert, ManyUpdate };
// FailCommit arms the store's commit fail point around the operation.
enum class Outcome { Ok, BadRow, FailCommit };
// What is left of t's caches: all of them, none, or (after a bulk INSERT)
// only the UNIQUE-key map.
enum class Caches { Kept, Cleared, UniqueOnly, Mixed };

struct Case {
  State state;
  Op op;
  Outcome outcome;
  const char* error;  // "" for success, else the start of the message
  bool in_txn_after;
  bool stale_after;
  Caches caches;
  std::optional<int64_t> rowcount;
  // Rows as a fresh open finds them (a + n, in key order), after whatever
  // transaction the operation left open has been committed.
  const char* rows;
};

constexpr const char* kCommitRefused = "cannot commit - a statement failed after changing";
constexpr const char* kNotNull = "NOT NULL constraint failed: t.a";
constexpr const char* kInjected = "io error: injected failure";

// Seeded rows: x1, y2. An open transaction has added z3; a stale one also
// failed a statement that changed nothing; a broken one failed an INSERT
// after the statement had written its row's label mark.
const Case kCases[] = {
    // commit()
    {State::Idle, Op::Commit, Outcome::Ok, "", false, false, Caches::Kept, {}, "x1 y2"},
    {State::Open, Op::Commit, Outcome::Ok, "", false, false, Caches::Kept, {}, "x1 y2 z3"},
    {State::Stale, Op::Commit, Outcome::Ok, "", false, false, Caches::Cleared, {}, "x1 y2 z3"},
    {State::Broken, Op::Commit, Outcome::Ok, kCommitRefused, false, false, Caches::Cleared, {}, "x1 y2"},
    {State::Idle, Op::Commit, Outcome::FailCommit, "", false, false, Caches::Kept, {}, "x1 y2"},
    {State::Open, Op::Commit, Outcome::FailCommit, kInjected, true, false, Caches::Kept, {}, "x1 y2 z3"},
    {State::Stale, Op::Commit, Outcome::FailCommit, kInjected, true, true, Caches::Kept, {}, "x1 y2 z3"},
    // COMMIT as text
    {State::Idle, Op::CommitText, Outcome::Ok, "cannot commit - no transaction is active", false, false,
     Caches::Kept, {}, "x1 y2"},
    {State::Open, Op::CommitText, Outcome::Ok, "", false, false, Caches::Kept, {}, "x1 y2 z3"},
    {State::Stale, Op::CommitText, Outcome::Ok, "", false, false, Caches::Cleared, {}, "x1 y2 z3"},
    {State::Broken, Op::CommitText, Outcome::Ok, kCommitRefused, false, false, Caches::Cleared, {}, "x1 y2"},
    {State::Open, Op::CommitText, Outcome::FailCommit, kInjected, true, false, Caches::Kept, {}, "x1 y2 z3"},
    {State::Stale, Op::CommitText, Outcome::FailCommit, kInjected, true, true, Caches::Kept, {}, "x1 y2 z3"},
    // rollback() and ROLLBACK
    {State::Idle, Op::Rollback, Outcome::Ok, "", false, false, Caches::Cleared, {}, "x1 y2"},
    {State::Open, Op::Rollback, Outcome::Ok, "", false, false, Caches::Cleared, {}, "x1 y2"},
    {State::Stale, Op::Rollback, Outcome::Ok, "", false, false, Caches::Cleared, {}, "x1 y2"},
    {State::Broken, Op::Rollback, Outcome::Ok, "", false, false, Caches::Cleared, {}, "x1 y2"},
    {State::Idle, Op::RollbackText, Outcome::Ok, "cannot rollback - no transaction is active", false, false,
     Caches::Kept, {}, "x1 y2"},
    {State::Open, Op::RollbackText, Outcome::Ok, "", false, false, Caches::Cleared, {}, "x1 y2"},
    {State::Stale, Op::RollbackText, Outcome::Ok, "", false, false, Caches::Cleared, {}, "x1 y2"},
    {State::Broken, Op::RollbackText, Outcome::Ok, "", false, false, Caches::Cleared, {}, "x1 y2"},
    // BEGIN
    {State::Idle, Op::BeginText, Outcome::Ok, "", true, false, Caches::Kept, {}, "x1 y2"},
    {State::Open, Op::BeginText, Outcome::Ok, "cannot start a transaction within a transaction", true, false,
     Caches::Kept, {}, "x1 y2 z3"},
    {State::Stale, Op::BeginText, Outcome::Ok, "cannot start a transaction within a transaction", true, true,
     Caches::Kept, {}, "x1 y2 z3"},
    // executemany INSERT: the bulk path when idle, row by row inside the
    // caller's transaction otherwise.
    {State::Idle, Op::ManyInsert, Outcome::Ok, "", false, false, Caches::UniqueOnly, 2, "x1 y2 m10 m11"},
    {State::Idle, Op::ManyInsert, Outcome::BadRow, kNotNull, false, false, Caches::UniqueOnly, {}, "x1 y2"},
    {State::Idle, Op::ManyInsert, Outcome::FailCommit, kInjected, false, false, Caches::UniqueOnly, {}, "x1 y2"},
    {State::Open, Op::ManyInsert, Outcome::Ok, "", true, false, Caches::Kept, 2, "x1 y2 z3 m10 m11"},
    {State::Open, Op::ManyInsert, Outcome::BadRow, kNotNull, true, true, Caches::Kept, {}, "x1 y2 z3 m10"},
    {State::Stale, Op::ManyInsert, Outcome::Ok, "", true, true, Caches::Kept, 2, "x1 y2 z3 m10 m11"},
    // executemany UPDATE: its own transaction when idle.
    {State::Idle, Op::ManyUpdate, Outcome::Ok, "", false, false, Caches::Kept, 2, "u1 v2"},
    {State::Idle, Op::ManyUpdate, Outcome::BadRow, kNotNull, false, false, Caches::Cleared, {}, "x1 y2"},
    {State::Idle, Op::ManyUpdate, Outcome::FailCommit, kInjected, true, false, Caches::Kept, {}, "u1 v2"},
    {State::Open, Op::ManyUpdate, Outcome::Ok, "", true, false, Caches::Kept, 2, "u1 v2 z3"},
    {State::Open, Op::ManyUpdate, Outcome::BadRow, kNotNull, true, true, Caches::Kept, {}, "u1 y2 z3"},
    {State::Stale, Op::ManyUpdate, Outcome::Ok, "", true, true, Caches::Kept, 2, "u1 v2 z3"},
    {State::Broken, Op::ManyUpdate, Outcome::Ok, "", true, true, Caches::Kept, 2, "x1 y2"},
};

const char* name(State s) {
  static const char* n[] = {"idle", "open", "stale", "broken"};
  return n[static_cast<int>(s)];
}
const char* name(Op o) {
  static const char* n[] = {"commit()", "rollback()", "COMMIT", "ROLLBACK", "BEGIN", "many INSERT",
                            "many UPDATE"};
  return n[static_cast<int>(o)];
}
const char* name(Outcome o) {
  static const char* n[] = {"ok", "bad row", "failing commit"};
  return n[static_cast<int>(o)];
}

// A store with t seeded and its caches warm, on a connection of its own.
struct Rig {
  Rig() {
    reopen();
    run("CREATE TABLE t(id TEXT, a TEXT NOT NULL, n INTEGER)");
    run("CREATE INDEX t_a ON t(a)");
    run("INSERT INTO t(id, a, n) VALUES ('r1', 'x', 1)");
    run("INSERT INTO t(id, a, n) VALUES ('r2', 'y', 2)");
    run("CREATE TABLE l(vec_label INTEGER PRIMARY KEY, a NOT NULL)");
    warm();
  }

  void reopen() {
    c.reset();
    auto opened = BackingConnection::open(dir.file("records.db"));
    ASSERT_TRUE(opened) << opened.error().to_string();
    c.emplace(std::move(*opened));
  }

  void run(const std::string& sql) {
    auto r = c->execute(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
  }

  // Builds t's column and id indexes and its UNIQUE-key map, as reads and
  // writes would.
  void warm() {
    run("SELECT n FROM t WHERE a = 'x'");
    ASSERT_TRUE(c->col_indexes.contains("t") && c->col_indexes.at("t").built);
    auto cols = c->catalog.column_names("t");
    ASSERT_TRUE(exec::ensure_id_index(c->id_index("t"), *c->store, c->table_roots.at("t"), *cols));
    c->unique_keys_for("t");
  }

  Caches caches() const {
    const bool col = c->col_indexes.contains("t") && c->col_indexes.at("t").built;
    const bool id = c->id_indexes.contains("t") && c->id_indexes.at("t").built;
    const bool unique = c->unique_keys.contains("t");
    if (col && id && unique) return Caches::Kept;
    if (!col && !id && unique) return Caches::UniqueOnly;
    if (!col && !id && !unique) return Caches::Cleared;
    return Caches::Mixed;
  }

  std::string stored_rows() {
    reopen();
    auto r = c->execute("SELECT a, n FROM t");
    if (!r) return r.error().to_string();
    std::string out;
    for (const auto& row : r->rows)
      out += (out.empty() ? "" : " ") + row.values[0].as_text() + std::to_string(row.values[1].as_int());
    return out;
  }

  void enter(State s) {
    if (s == State::Idle) return;
    run("BEGIN");
    run("INSERT INTO t(id, a, n) VALUES ('r3', 'z', 3)");
    if (s == State::Stale) {
      ASSERT_FALSE(c->execute("INSERT INTO nowhere(a) VALUES (1)"));
    } else if (s == State::Broken) {
      auto r = c->execute("INSERT INTO l(a) VALUES (NULL)");
      ASSERT_FALSE(r);
      ASSERT_EQ(r.error().message(), "NOT NULL constraint failed: l.a");
    }
    ASSERT_EQ(c->txn_stale, s != State::Open);
  }

  // The operation's outcome as (error text or "", rowcount of executemany).
  std::pair<std::string, std::optional<int64_t>> perform(Op op, Outcome outcome) {
    using Row = std::vector<Value>;
    auto T = [](const char* s) { return Value::text(s); };
    auto I = [](int64_t n) { return Value::integer(n); };
    auto status = [](Status s) { return std::pair{s ? std::string() : s.error().message(), std::optional<int64_t>()}; };
    auto result = [](const Result<ExecResult>& r, bool many) {
      return std::pair{r ? std::string() : r.error().message(),
                       r && many ? std::optional<int64_t>(r->rowcount) : std::nullopt};
    };
    const Value bad = outcome == Outcome::BadRow ? Value::null() : T("m");
    const Value bad_a = outcome == Outcome::BadRow ? Value::null() : T("v");
    switch (op) {
      case Op::Commit: return status(c->commit());
      case Op::Rollback: return status(c->rollback());
      case Op::CommitText: return result(c->execute("COMMIT"), false);
      case Op::RollbackText: return result(c->execute("ROLLBACK"), false);
      case Op::BeginText: return result(c->execute("BEGIN"), false);
      case Op::ManyInsert:
        return result(c->executemany("insert INTO t(id, a, n) VALUES (?, ?, ?)",
                                     {Row{T("m1"), T("m"), I(10)}, Row{T("m2"), bad, I(11)}}),
                      true);
      case Op::ManyUpdate:
        return result(c->executemany("UPDATE t SET a = ? WHERE id = ?",
                                     {Row{T("u"), T("r1")}, Row{bad_a, T("r2")}}),
                      true);
    }
    return {};
  }

  TempDir dir;
  std::optional<BackingConnection> c;
};

TEST(TxnTable, StateByOperationByOutcome) {
  for (const Case& k : kCases) {
    SCOPED_TRACE(std::string(name(k.state)) + " / " + name(k.op) + " / " + name(k.outcome));
#ifndef VMN_TEST_HOOKS
    if (k.outcome == Outcome::FailCommit) continue;
#endif
    Rig rig;
    if (::testing::Test::HasFatalFailure()) return;
    rig.enter(k.state);
    if (::testing::Test::HasFatalFailure()) return;
    auto& c = rig.c;
    if (k.outcome == Outcome::FailCommit) ::setenv("DORRA_FAIL_POINT", "commit.after_first_page", 1);
    auto [error, rowcount] = rig.perform(k.op, k.outcome);
    ::unsetenv("DORRA_FAIL_POINT");
    if (*k.error) {
      EXPECT_TRUE(error.starts_with(k.error)) << error;
    } else {
      EXPECT_EQ(error, "");
    }
    EXPECT_EQ(c->in_transaction, k.in_txn_after);
    EXPECT_EQ(c->txn_stale, k.stale_after);
    EXPECT_EQ(c->store->pager().in_transaction(), k.in_txn_after);
    EXPECT_EQ(rig.caches(), k.caches);
    EXPECT_EQ(rowcount, k.rowcount);
    // Whatever is still open is committed; a broken transaction refuses.
    if (c->in_transaction) {
      const bool broken = c->txn_broken;
      auto done = c->commit();
      EXPECT_EQ(done.has_value(), !broken) << (done ? "" : done.error().message());
    }
    EXPECT_FALSE(c->in_transaction);
    EXPECT_EQ(rig.stored_rows(), k.rows);
  }
}

}  // namespace
}  // namespace vmn::engine
