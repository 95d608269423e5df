// DELETE's memo of a table's leaf chain (leaf_chain.hpp) against a twin
// connection that forgets it before every DELETE, and so walks the whole
// table each time: the memo, laid out by a DELETE or by another
// statement's full scan, follows the chain as
// leaves empty, merge and split, keeps leaves whose records spill to
// overflow pages as sound, keeps a leaf whose rows were rewritten under
// their keys with its mark, and must count and find what the walk counts
// and finds, and report a damaged overflow page wherever the walk does.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "record_pages.hpp"
#include "script_harness.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/exec/leaf_chain.hpp"
#include "vmn/engine/index/index.hpp"
#include "vmn/store/btree/cursor.hpp"
#include "vmn/store/btree/page.hpp"

namespace vmn::engine {
namespace {

using testing::TempDir;

std::string outcome(const Result<ExecResult>& r) {
  return r ? "rowcount " + std::to_string(r->rowcount) : "error " + r.error().to_string();
}

// What one statement left on a store's counters.
struct Counts {
  uint64_t reads = 0, scans = 0, cells = 0;
  bool operator==(const Counts&) const = default;
};

Counts counts_of(BackingConnection& c) {
  return {c.store->pager().read_count(), c.store->full_scan_count(), c.store->cells_visited_count()};
}

std::string text(const Counts& c) {
  return "reads " + std::to_string(c.reads) + ", scans " + std::to_string(c.scans) + ", cells " +
         std::to_string(c.cells);
}

// Bodies of 1.5 to 6 KiB, one in five past what a leaf holds inline (some
// over two overflow pages): a leaf holds one to four records, so DELETEs
// empty leaves, and UPDATEs that grow a body split them in the middle.
std::string body(std::mt19937_64& gen) {
  const size_t size = gen() % 5 == 0 ? 8200 + gen() % 12000 : 1500 + gen() % 4500;
  return std::string(size, static_cast<char>('a' + gen() % 26));
}

class Twins {
 public:
  Twins() {
    auto m = BackingConnection::open(dir_.file("memo.db"));
    EXPECT_TRUE(m) << m.error().to_string();
    memo.emplace(std::move(*m));
    auto w = BackingConnection::open(dir_.file("walk.db"));
    EXPECT_TRUE(w) << w.error().to_string();
    walk.emplace(std::move(*w));
  }

  // Runs on both; the outcomes must agree, and for a DELETE the counters.
  // The twin forgets its memo before each statement, so its DELETEs walk
  // the whole table, and before a DELETE its cache lets every clean image
  // go, and with them the marks of sound leaves (those holding spilled
  // records too), so that it checks every record again.
  void both(const std::string& sql, const std::vector<Value>& params = {}) {
    const bool erase = sql.starts_with("DELETE");
    walk->leaf_chains.clear();
    if (erase) {
      walk->store->pager().set_cache_budget(0);
      walk->store->pager().set_cache_budget(std::nullopt);
    }
    for (BackingConnection* c : {&*memo, &*walk}) {
      c->store->pager().reset_read_count();
      c->store->reset_full_scan_count();
      c->store->reset_cells_visited_count();
    }
    auto mine = memo->execute(sql, params);
    const Counts memo_counts = counts_of(*memo);
    auto theirs = walk->execute(sql, params);
    const Counts walk_counts = counts_of(*walk);
    ASSERT_EQ(outcome(mine), outcome(theirs)) << log_ << sql;
    if (erase) {
      EXPECT_EQ(text(memo_counts), text(walk_counts)) << log_ << sql;
    }
    log_ += sql + (params.empty() ? "" : " [" + params[0].debug() + "]") + "\n";
  }

  // The id index that lets DELETE by id take the memo's way.
  void build_id_index() { both("SELECT * FROM t WHERE id = ? LIMIT 1", {Value::text("d0")}); }

  std::optional<BackingConnection> memo, walk;

 private:
  TempDir dir_;
  std::string log_;
};

TEST(DeleteMemo, CountsAndFindsAsTheWalkingTwin) {
  for (uint64_t seed : {1, 2}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 gen(seed);
    Twins t;
    t.both("CREATE TABLE t (id TEXT, n INTEGER, body TEXT)");
    t.both("CREATE UNIQUE INDEX t_id ON t (id)");
    int next = 0;
    std::vector<int> live;
    // A short body fits the last leaf beside others, where a long one
    // splits it.
    auto insert = [&](bool short_body = false) {
      const std::string b = short_body ? std::string(20 + gen() % 200, 's') : body(gen);
      t.both("INSERT INTO t (id, n, body) VALUES (?, ?, ?)",
             {Value::text("d" + std::to_string(next)), Value::integer(next), Value::text(b)});
      live.push_back(next++);
    };
    for (int i = 0; i < 100; ++i) insert();
    t.build_id_index();
    bool in_txn = false;
    for (int step = 0; step < 300 && !::testing::Test::HasFailure(); ++step) {
      const uint64_t roll = gen() % 100;
      if (roll < 36 && !live.empty()) {
        const size_t at = gen() % live.size();
        t.both("DELETE FROM t WHERE id = ?", {Value::text("d" + std::to_string(live[at]))});
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (roll < 42) {
        t.both("DELETE FROM t WHERE id = ?", {Value::text("missing")});
      } else if (roll < 56) {
        insert();
      } else if (roll < 64) {
        insert(true);
      } else if (roll < 80 && !live.empty()) {
        t.both("UPDATE t SET body = ? WHERE id = ?",
               {Value::text(body(gen)), Value::text("d" + std::to_string(live[gen() % live.size()]))});
      } else if (roll < 88 && !live.empty()) {
        // The row rewritten under its key, often at the same size: a
        // marked leaf keeps its mark, and the memo the leaf.
        t.both("UPDATE t SET n = ? WHERE id = ?", {Value::integer(static_cast<int64_t>(gen() % 1000)),
                                                   Value::text("d" + std::to_string(live[gen() % live.size()]))});
      } else if (roll < 91) {
        // A scan of another statement, which marks the leaves it checks;
        // with no memo it lays one out, which the next DELETE follows.
        const bool forget = gen() % 2 == 0;
        if (forget) t.memo->leaf_chains.clear();
        t.both(gen() % 3 != 0 ? "SELECT * FROM t" : "SELECT * FROM t WHERE n > 500");
        if (forget) {
          EXPECT_TRUE(t.memo->leaf_chains[t.memo->table_roots.at("t")].valid);
        }
      } else if (!in_txn) {
        t.both("BEGIN");
        in_txn = true;
      } else {
        // A rollback puts rows back: the lists of ids are taken again.
        const bool commit = gen() % 3 != 0;
        t.both(commit ? "COMMIT" : "ROLLBACK");
        in_txn = false;
        if (!commit) {
          auto ids = t.walk->execute("SELECT n FROM t");
          ASSERT_TRUE(ids);
          live.clear();
          for (const auto& row : ids->rows) live.push_back(static_cast<int>(row.values[0].as_int()));
          t.build_id_index();
        }
      }
    }
    if (in_txn) t.both("COMMIT");
    // DELETEs alone, which only empty and merge leaves: the memo keeps the
    // places they leave until they are many, then lays itself out anew.
    t.both("BEGIN");
    for (int i = 0; i < 60 && !live.empty() && !::testing::Test::HasFailure(); ++i) {
      const size_t at = gen() % live.size();
      t.both("DELETE FROM t WHERE id = ?", {Value::text("d" + std::to_string(live[at]))});
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    }
    t.both("COMMIT");
  }
}

// Leaves of many short rows, a few spilled among them: a DELETE by id
// takes most rows from between the first and the last of their leaf, and
// the memo keeps such a leaf without reading it again, unless the row took
// overflow pages with it or a write before changed the leaf otherwise.
TEST(DeleteMemo, KeepsLeavesThatLostARowFromInside) {
  std::mt19937_64 gen(7);
  Twins t;
  t.both("CREATE TABLE t (id TEXT, n INTEGER, body TEXT)");
  t.both("CREATE UNIQUE INDEX t_id ON t (id)");
  int next = 0;
  std::vector<int> live;
  auto insert = [&] {
    const size_t size = gen() % 8 == 0 ? 8200 + gen() % 4000 : 20 + gen() % 300;
    t.both("INSERT INTO t (id, n, body) VALUES (?, ?, ?)",
           {Value::text("d" + std::to_string(next)), Value::integer(next), Value::text(std::string(size, 'b'))});
    live.push_back(next++);
  };
  for (int i = 0; i < 400; ++i) insert();
  t.build_id_index();
  auto erase = [&](size_t at) {
    t.both("DELETE FROM t WHERE id = ?", {Value::text("d" + std::to_string(live[at]))});
    live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
  };
  erase(0);  // lays the memo out
  for (int round = 0; round < 2 && !::testing::Test::HasFailure(); ++round) {
    t.both("BEGIN");
    for (int step = 0; step < 150 && !live.empty() && !::testing::Test::HasFailure(); ++step) {
      const uint64_t roll = gen() % 10;
      if (roll < 7) {
        erase(gen() % live.size());
      } else if (roll < 8) {
        insert();
      } else {
        t.both("UPDATE t SET n = ? WHERE id = ?", {Value::integer(static_cast<int64_t>(gen() % 1000)),
                                                   Value::text("d" + std::to_string(live[gen() % live.size()]))});
      }
    }
    t.both(round == 0 ? "COMMIT" : "ROLLBACK");
  }
}

// The descent to the first leaf is counted, not made, while the change
// record names none of its pages, or only its leaf rewritten under its
// keys: a table of one leaf grown a level by INSERTs, DELETEs from its front that empty the first leaf and move its
// place, and shrunk back to one leaf, each DELETE counted as the walk
// counts it.
TEST(DeleteMemo, FollowsTheDescentToTheFirstLeaf) {
  Twins t;
  t.both("CREATE TABLE t (id TEXT, n INTEGER, body TEXT)");
  t.both("CREATE UNIQUE INDEX t_id ON t (id)");
  int next = 0;
  auto insert = [&](size_t size) {
    t.both("INSERT INTO t (id, n, body) VALUES (?, ?, ?)",
           {Value::text("d" + std::to_string(next)), Value::integer(next), Value::text(std::string(size, 'b'))});
    ++next;
  };
  auto erase = [&](int id) { t.both("DELETE FROM t WHERE id = ?", {Value::text("d" + std::to_string(id))}); };
  for (int i = 0; i < 20; ++i) insert(300);
  t.build_id_index();
  erase(next + 1);  // none: lays the memo out
  // A row of the first leaf rewritten under its key leaves the descent as
  // it was.
  auto rewrite = [&](int id) {
    t.both("UPDATE t SET n = ? WHERE id = ?", {Value::integer(-id), Value::text("d" + std::to_string(id))});
  };
  int front = 0;
  for (; front < 5; ++front) {
    rewrite(front + 1);
    erase(front);
  }
  t.both("BEGIN");
  for (int i = 0; i < 300 && !::testing::Test::HasFailure(); ++i) {
    insert(1000);
    if (i % 10 == 0) erase(front++);
    if (i % 10 == 5) rewrite(front);
  }
  t.both("COMMIT");
  for (; front < next - 2 && !::testing::Test::HasFailure(); ++front) erase(front);
}

// The memo's read counts, however they were laid out (leaves pushed, set,
// cut off, or a tail replaced in one pass as a split in the middle of the
// chain does), sum every prefix as the plain counts do.
TEST(ReadCounts, SumsEveryPrefixAsThePlainCounts) {
  std::mt19937_64 gen(7);
  ReadCounts counts;
  std::vector<uint64_t> plain;
  for (int step = 0; step < 3000 && !::testing::Test::HasFailure(); ++step) {
    const uint64_t roll = gen() % 10;
    if (roll < 4) {
      plain.push_back(gen() % 5);
      counts.push(plain.back());
    } else if (roll < 6 && !plain.empty()) {
      const size_t i = gen() % plain.size();
      plain[i] = gen() % 5;
      counts.set(i, plain[i]);
    } else if (roll < 7) {
      plain.resize(std::min(plain.size(), static_cast<size_t>(gen() % 70)));
      counts.truncate(plain.size());
    } else {
      // From anywhere, to a chain shorter or longer than before.
      const size_t from = gen() % (plain.size() + 2);
      const size_t n = from + gen() % 40;
      plain.resize(n);
      for (size_t i = std::min(from, n); i < n; ++i) plain[i] = gen() % 5;
      counts.replace_tail(from, n, [&](size_t i) { return plain[i]; });
    }
    ASSERT_EQ(counts.size(), plain.size());
    uint64_t sum = 0;
    for (size_t i = 0; i <= plain.size(); ++i) {
      ASSERT_EQ(counts.before(i), sum) << "step " << step << ", prefix " << i;
      if (i < plain.size()) sum += plain[i];
    }
  }
}

// DELETE by id takes the row from the id index before the column index;
// an entry of it that names a row holding another id, or a row that is
// gone, must not delete that row or miss the one holding the id: the rows
// come from the table then.
TEST(DeleteById, AStaleIdEntryTakesTheRowsFromTheTable) {
  for (const bool gone : {false, true}) for (const bool placeholder : {false, true}) {
    SCOPED_TRACE(gone ? "names a row that is gone" : "names another row");
    SCOPED_TRACE(placeholder ? "id = ?" : "id = 'r3'");
    TempDir dir;
    auto opened = BackingConnection::open(dir.file("ids.db"));
    ASSERT_TRUE(opened) << opened.error().to_string();
    BackingConnection& c = *opened;
    ASSERT_TRUE(c.execute("CREATE TABLE t (id TEXT, n INTEGER)"));
    for (int i = 1; i <= 5; ++i) {
      ASSERT_TRUE(c.execute("INSERT INTO t (id, n) VALUES (?, ?)",
                            {Value::text("r" + std::to_string(i)), Value::integer(i)}));
    }
    ASSERT_TRUE(c.execute("SELECT * FROM t WHERE id = 'r1' LIMIT 1"));  // the id index
    ASSERT_TRUE(c.execute("SELECT * FROM t WHERE id = 'r1'"));          // the column index
    IdIndex& ids = c.id_index("t");
    ASSERT_TRUE(ids.built);
    IdIndexMap& m = ids.make_private();
    auto it = m.find("r3");
    ASSERT_NE(it, m.end());
    it->row = gone ? 99 : 4;
    auto deleted = placeholder ? c.execute("DELETE FROM t WHERE id = ?", {Value::text("r3")})
                               : c.execute("DELETE FROM t WHERE id = 'r3'");
    EXPECT_EQ(outcome(deleted), "rowcount 1");
    auto left = c.execute("SELECT n FROM t ORDER BY n");
    ASSERT_TRUE(left);
    std::string ns;
    for (const auto& row : left->rows) ns += std::to_string(row.values[0].as_int()) + " ";
    EXPECT_EQ(ns, "1 2 4 5 ");
  }
}

// DELETE by id reads `id = ?` where it stands and binds the WHERE only
// when something must evaluate it: every way of writing it must delete and
// refuse what the bound WHERE does, and the row it deletes must leave every
// in-memory index.
TEST(DeleteById, DeletesAndRefusesAsTheBoundWhereAndEveryIndexForgetsTheRow) {
  struct Case {
    const char* sql;
    std::vector<Value> params;
    NamedParams named;
    const char* outcome;
  };
  const Value r3 = Value::text("r3");
  const std::vector<Case> cases = {
      {"DELETE FROM t WHERE id = ?", {r3}, std::nullopt, "rowcount 1"},
      {"DELETE FROM t WHERE ? == id", {r3}, std::nullopt, "rowcount 1"},
      {"DELETE FROM t WHERE id = 'r3'", {}, std::nullopt, "rowcount 1"},
      {"DELETE FROM t WHERE id = :x", {}, std::map<std::string, Value>{{"x", r3}}, "rowcount 1"},
      {"DELETE FROM t WHERE id = ?", {Value::integer(3)}, std::nullopt, "rowcount 0"},
      {"DELETE FROM t WHERE id = ?", {r3, Value::text("r4")}, std::nullopt,
       "error Incorrect number of bindings supplied: 1 surplus parameter(s)"},
      {"DELETE FROM t WHERE id = ?", {}, std::nullopt,
       "error Incorrect number of bindings supplied: too few parameters for '?' placeholders"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.sql) + " with " + std::to_string(k.params.size()) + " parameter(s)");
    TempDir dir;
    auto opened = BackingConnection::open(dir.file("ids.db"));
    ASSERT_TRUE(opened) << opened.error().to_string();
    BackingConnection& c = *opened;
    ASSERT_TRUE(c.execute("CREATE TABLE t (id TEXT, kind TEXT, n INTEGER)"));
    ASSERT_TRUE(c.execute("CREATE UNIQUE INDEX t_id ON t (id)"));
    ASSERT_TRUE(c.execute("CREATE INDEX t_kind ON t (kind)"));
    ASSERT_TRUE(c.execute("CREATE INDEX t_n ON t (n)"));
    for (int i = 1; i <= 5; ++i) {
      ASSERT_TRUE(c.execute("INSERT INTO t (id, kind, n) VALUES (?, 'k', ?)",
                            {Value::text("r" + std::to_string(i)), Value::integer(i)}));
    }
    // Every in-memory index built before the DELETE.
    auto ns = [&](const char* sql) {
      auto r = c.execute(sql);
      if (!r) return "error " + r.error().to_string();
      std::string out;
      for (const auto& row : r->rows) out += std::to_string(row.values[0].as_int()) + " ";
      return out;
    };
    const char* reads[] = {"SELECT n FROM t WHERE id = 'r3' LIMIT 1", "SELECT n FROM t WHERE id = 'r3'",
                           "SELECT n FROM t WHERE kind = 'k'", "SELECT n FROM t WHERE n = 3",
                           "SELECT n FROM t ORDER BY n LIMIT 10"};
    for (const char* sql : reads) ASSERT_NE(ns(sql).substr(0, 5), "error") << sql;
    ASSERT_TRUE(c.id_index("t").built);

    auto r = c.execute(k.sql, k.params, k.named);
    const std::string got = r ? "rowcount " + std::to_string(r->rowcount) : "error " + r.error().message();
    EXPECT_EQ(got, k.outcome);
    const bool gone = std::string(k.outcome) == "rowcount 1";
    const std::vector<std::string> want = {gone ? "" : "3 ", gone ? "" : "3 ", gone ? "1 2 4 5 " : "1 2 3 4 5 ",
                                           gone ? "" : "3 ", gone ? "1 2 4 5 " : "1 2 3 4 5 "};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(ns(reads[i]), want[i]) << reads[i];
    // The readers above pass over an entry naming a row that is gone; the
    // entries themselves must go with it.
    constexpr int64_t kRow = 3;
    EXPECT_EQ(exec::id_index_lookup(c.id_index("t"), "r3").has_value(), !gone);
    const ColumnIndex& columns = c.col_indexes.at("t");
    ASSERT_TRUE(columns.built);
    for (const auto& [column, value] : {std::pair{"id", Value::text("r3")}, std::pair{"kind", Value::text("k")},
                                        std::pair{"n", Value::integer(kRow)}}) {
      const auto& rows = exec::col_index_lookup(*columns.map, column, *exec::index_key_text(value));
      EXPECT_EQ(rows.contains(kRow), !gone) << column;
    }
    const OrderedIndex& ordered = c.ordered_indexes.at("t");
    ASSERT_TRUE(ordered.built);
    EXPECT_EQ(ordered.map->find(exec::sort_key_of(Value::integer(kRow))) != ordered.map->end(), !gone);
    // The UNIQUE key is free again only when the row went.
    auto again = c.execute("INSERT OR IGNORE INTO t (id, kind, n) VALUES ('r3', 'k', 6)");
    EXPECT_EQ(outcome(again), gone ? "rowcount 1" : "rowcount 0");
  }
}

// A leaf holding a record on overflow pages, remembered as sound by the
// memo, and then one of those pages damaged: every DELETE must report it as
// the whole walk does, and once mended count what the walk counts.
class DamagedChain : public ::testing::TestWithParam<const char*> {};

TEST_P(DamagedChain, IsReportedByTheDeleteAfterTheMemo) {
  const std::string how = GetParam();
  TempDir dir;
  auto opened = BackingConnection::open(dir.file("records.db"));
  ASSERT_TRUE(opened) << opened.error().to_string();
  BackingConnection& c = *opened;
  ASSERT_TRUE(c.execute("CREATE TABLE t (id TEXT, body TEXT)"));
  ASSERT_TRUE(c.execute("CREATE UNIQUE INDEX t_id ON t (id)"));
  for (int i = 1; i <= 40; ++i) {
    const size_t size = i == 20 ? 9000 : 3000;
    ASSERT_TRUE(c.execute("INSERT INTO t (id, body) VALUES (?, ?)",
                          {Value::text("r" + std::to_string(i)), Value::text(std::string(size, 'x'))}));
  }
  ASSERT_TRUE(c.execute("SELECT * FROM t WHERE id = 'r1' LIMIT 1"));  // the id index
  auto& pager = c.store->pager();
  auto erase_missing = [&] {
    pager.reset_read_count();
    auto r = c.execute("DELETE FROM t WHERE id = 'missing'");
    return std::make_pair(outcome(r), pager.read_count());
  };
  const auto sound = erase_missing();  // the whole walk, remembered
  ASSERT_EQ(sound.first, "rowcount 0");
  EXPECT_EQ(erase_missing(), sound) << "through the memo";

  // The first overflow page of row 20 (key 20).
  auto first = testing::first_overflow_page(pager, c.table_roots.at("t"), 20);
  ASSERT_TRUE(first);
  auto held = pager.read_page(*first);
  ASSERT_TRUE(held);
  const std::vector<uint8_t> original((*held)->begin(), (*held)->end());

  std::string want;
  if (how == std::string("written")) {
    // Linked to itself, under a good checksum.
    std::vector<uint8_t> looped = original;
    for (int b = 0; b < 4; ++b) looped[b] = static_cast<uint8_t>(*first >> (24 - 8 * b));
    ASSERT_TRUE(c.execute("BEGIN"));
    ASSERT_TRUE(pager.write_page(*first, looped));
    ASSERT_TRUE(c.execute("COMMIT"));
    want = "overflow chain cycle at page " + std::to_string(*first);
  } else {
    // A bad checksum on disk, found once the cache lets the page go.
    c.store->set_cache_pages(1);
    {
      std::fstream f(dir.file("records.db"), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(std::streamoff{*first - 1} * vmn::store::PAGE_SIZE + 8191);
      f.put('\x5a');
    }
    c.store->set_cache_pages(std::nullopt);
    want = "checksum";
  }
  for (int round = 0; round < 2; ++round) {
    const auto damaged = erase_missing();
    EXPECT_NE(damaged.first.find(want), std::string::npos) << how << ", round " << round << ": " << damaged.first;
    auto whole = c.execute("SELECT * FROM t");
    EXPECT_EQ(damaged.first, outcome(whole)) << how << ", round " << round;
  }

  if (how == std::string("written")) {
    ASSERT_TRUE(c.execute("BEGIN"));
    ASSERT_TRUE(pager.write_page(*first, original));
    ASSERT_TRUE(c.execute("COMMIT"));
    EXPECT_EQ(erase_missing(), sound) << "mended";
    EXPECT_EQ(erase_missing(), sound) << "mended, through the memo";
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, DamagedChain, ::testing::Values("written", "on disk"));

// Two records of one leaf on overflow pages, the leaf remembered as sound;
// one record's chain damaged by a write of its page in a transaction of
// its own, then the other record rewritten by an UPDATE, which vouches for
// its new chain: the memo learns the leaf's chains anew without reading it
// whole only where the pages it did not know were written by the rewrite,
// so the DELETE still reports the damage, as the whole walk does.
TEST(DeleteMemo, ARewrittenRecordVouchesForItsOwnChainOnly) {
  TempDir dir;
  auto opened = BackingConnection::open(dir.file("records.db"));
  ASSERT_TRUE(opened) << opened.error().to_string();
  BackingConnection& c = *opened;
  ASSERT_TRUE(c.execute("CREATE TABLE t (id TEXT, n INTEGER, body TEXT)"));
  ASSERT_TRUE(c.execute("CREATE UNIQUE INDEX t_id ON t (id)"));
  for (int i = 1; i <= 40; ++i) {
    const size_t size = i >= 20 && i <= 22 ? 9000 : 3000;
    ASSERT_TRUE(c.execute("INSERT INTO t (id, n, body) VALUES (?, 0, ?)",
                          {Value::text("r" + std::to_string(i)), Value::text(std::string(size, 'x'))}));
  }
  ASSERT_TRUE(c.execute("SELECT * FROM t WHERE id = 'r1' LIMIT 1"));  // the id index
  auto& pager = c.store->pager();
  const uint32_t root = c.table_roots.at("t");
  auto leaf_of = [&](int64_t key) { return vmn::store::BTreeCursor(pager, root).seek(key)->leaf; };
  // Two spilled records on one leaf: the one damaged, the one rewritten.
  int64_t damaged = leaf_of(20) == leaf_of(21) ? 20 : 21;
  ASSERT_EQ(leaf_of(damaged), leaf_of(damaged + 1));
  const std::string rewritten = "r" + std::to_string(damaged + 1);
  ASSERT_EQ(outcome(c.execute("DELETE FROM t WHERE id = 'missing'")), "rowcount 0");
  ASSERT_TRUE(c.leaf_chains.at(root).valid);

  // Not valid UTF-8 in the body's text, under a good checksum.
  auto first = testing::first_overflow_page(pager, root, damaged);
  ASSERT_TRUE(first);
  auto held = pager.read_page(*first);
  ASSERT_TRUE(held);
  std::vector<uint8_t> bytes((*held)->begin(), (*held)->end());
  bytes[100] = 0xff;
  ASSERT_TRUE(c.execute("BEGIN"));
  ASSERT_TRUE(pager.write_page(*first, bytes));
  ASSERT_TRUE(c.execute("COMMIT"));
  ASSERT_EQ(outcome(c.execute("UPDATE t SET n = 1 WHERE id = ?", {Value::text(rewritten)})), "rowcount 1");

  const std::string reported = outcome(c.execute("DELETE FROM t WHERE id = 'missing'"));
  EXPECT_NE(reported.find("row decode"), std::string::npos) << reported;
  EXPECT_EQ(reported, outcome(c.execute("SELECT * FROM t")));
}

}  // namespace
}  // namespace vmn::engine
