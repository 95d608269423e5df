// GROUP BY's memo of a table's marked leaves (group_memo.hpp) against a twin
// connection that forgets it before every statement, and so reads every
// leaf's cells: across writes, rollbacks, leaves that split and empty,
// builds of the column index that seed the memo, and grouped select lists
// of several shapes over the same table, both must answer alike and count
// the same reads, full scans and cells; a leaf damaged on disk must be
// reported by the GROUP BY after the memo.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "record_pages.hpp"
#include "script_harness.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/exec/group_memo.hpp"
#include "vmn/store/btree/cursor.hpp"
#include "vmn/store/btree/page.hpp"

namespace vmn::engine {
namespace {

using testing::TempDir;

std::string outcome(const Result<ExecResult>& r) {
  if (!r) return "error " + r.error().to_string();
  EXPECT_FALSE(r->packed.has_value());
  std::string out;
  if (r->columns) {
    for (const auto& name : *r->columns) out += name + " ";
  }
  for (const auto& row : r->rows) {
    out += "\n";
    for (const Value& v : row.values) out += v.debug() + " ";
  }
  return out;
}

std::string counts_of(BackingConnection& c) {
  return "reads " + std::to_string(c.store->pager().read_count()) + ", scans " +
         std::to_string(c.store->full_scan_count()) + ", cells " + std::to_string(c.store->cells_visited_count());
}

void reset_counts(BackingConnection& c) {
  c.store->pager().reset_read_count();
  c.store->reset_full_scan_count();
  c.store->reset_cells_visited_count();
}

// Grouped select lists over one table: the groups' counts, their first
// rows' other columns, HAVING, ORDER BY by the count, OFFSET and LIMIT, a
// number column (Int and Float keys), and two columns in turn over one memo.
const char* const kGroupings[] = {
    "SELECT kind, COUNT(*) FROM t GROUP BY kind",
    "SELECT COUNT(*) AS c, kind, id, n FROM t GROUP BY kind",
    "SELECT kind, COUNT(*) AS c FROM t GROUP BY kind HAVING COUNT(*) > 3 ORDER BY c DESC",
    "SELECT kind FROM t GROUP BY kind LIMIT 3 OFFSET 1",
    "SELECT n, COUNT(*), id FROM t GROUP BY n",
    "SELECT kind, COUNT(*) FROM t GROUP BY kind",
};

// Bodies of 1.5 to 6 KiB, one in six past what a leaf holds inline: a leaf
// holds one to four records.
std::string body(std::mt19937_64& gen) {
  const size_t size = gen() % 6 == 0 ? 8300 + gen() % 9000 : 1500 + gen() % 4500;
  return std::string(size, static_cast<char>('a' + gen() % 26));
}

Value kind(std::mt19937_64& gen) {
  switch (gen() % 8) {
    case 0: return Value();
    case 1: return Value::integer(static_cast<int64_t>(gen() % 3));
    case 2: return Value::real(1.0);
    default: return Value::text("kind" + std::to_string(gen() % 6));
  }
}

class Twins {
 public:
  Twins() {
    for (auto [c, name] : {std::pair{&memo, "memo.db"}, std::pair{&walk, "walk.db"}}) {
      auto opened = BackingConnection::open(dir_.file(name));
      EXPECT_TRUE(opened) << opened.error().to_string();
      c->emplace(std::move(*opened));
    }
  }

  // Both forget their column indexes, as a batch of INSERTs makes them do:
  // the next lookup builds them again.
  void forget_indexes() {
    memo->col_indexes.clear();
    walk->col_indexes.clear();
    log_ += "(column indexes forgotten)\n";
  }

  // Runs on both; the outcomes must agree, and for a GROUP BY the counters.
  void both(const std::string& sql, const std::vector<Value>& params = {}) {
    walk->group_memos.clear();
    reset_counts(*memo);
    reset_counts(*walk);
    auto mine = memo->execute(sql, params);
    const std::string memo_counts = counts_of(*memo);
    auto theirs = walk->execute(sql, params);
    const std::string walk_counts = counts_of(*walk);
    ASSERT_EQ(outcome(mine), outcome(theirs)) << log_ << sql;
    if (sql.find("GROUP BY") != std::string::npos) {
      EXPECT_EQ(memo_counts, walk_counts) << log_ << sql;
    }
    log_ += sql + "\n";
  }

  std::optional<BackingConnection> memo, walk;

 private:
  TempDir dir_;
  std::string log_;
};

// With `kind` and `n` indexed, each lookup by kind after the indexes were
// forgotten builds them again, and the build hands the memo what each leaf
// it leaves marked holds.
TEST(GroupMemo, AnswersAndCountsAsTheReadingTwin) {
  for (auto [seed, indexed] : {std::pair{1, false}, std::pair{2, false}, std::pair{3, false},
                               std::pair{4, true}, std::pair{5, true}}) {
    SCOPED_TRACE("seed " + std::to_string(seed) + (indexed ? ", indexed" : ""));
    std::mt19937_64 gen(seed);
    Twins t;
    t.both("CREATE TABLE t (id TEXT, kind, n INTEGER, body TEXT)");
    if (indexed) {
      t.both("CREATE INDEX t_n ON t (n)");
      t.both("CREATE INDEX t_kind ON t (kind)");
    }
    auto look_up = [&] { t.both("SELECT id FROM t WHERE kind = ?", {kind(gen)}); };
    int next = 0;
    auto insert = [&] {
      t.both("INSERT INTO t (id, kind, n, body) VALUES (?, ?, ?, ?)",
             {Value::text("d" + std::to_string(next)), kind(gen), Value::integer(next % 7), Value::text(body(gen))});
      ++next;
    };
    for (int i = 0; i < 120; ++i) insert();
    if (indexed) {
      look_up();
      EXPECT_GT(t.memo->group_memos[t.memo->table_roots.at("t")].leaf_count(), 0u) << "seeded by the build";
    }
    for (const char* g : kGroupings) t.both(g);
    bool in_txn = false;
    for (int step = 0; step < 400 && !::testing::Test::HasFailure(); ++step) {
      const uint64_t roll = gen() % 100;
      const std::string id = "d" + std::to_string(gen() % (next + 1));
      if (indexed && roll % 5 == 0) {
        if (gen() % 2 == 0) t.forget_indexes();
        look_up();
      }
      if (roll < 35) {
        t.both(kGroupings[gen() % std::size(kGroupings)]);
      } else if (roll < 50) {
        insert();
      } else if (roll < 60) {
        t.both("UPDATE t SET kind = ? WHERE id = ?", {kind(gen), Value::text(id)});
      } else if (roll < 70) {
        t.both("UPDATE t SET body = ? WHERE id = ?", {Value::text(body(gen)), Value::text(id)});
      } else if (roll < 78) {
        t.both("UPDATE t SET n = ? WHERE id = ?", {Value::integer(static_cast<int64_t>(gen() % 7)), Value::text(id)});
      } else if (roll < 90) {
        t.both("DELETE FROM t WHERE id = ?", {Value::text(id)});
      } else if (!in_txn) {
        t.both("BEGIN");
        in_txn = true;
      } else {
        t.both(gen() % 3 != 0 ? "COMMIT" : "ROLLBACK");
        in_txn = false;
      }
    }
    if (in_txn) t.both("ROLLBACK");
    for (const char* g : kGroupings) t.both(g);
  }
}

// A chain that loops back on itself past leaves the memo knows: the walk
// passes those in batches, and must still call the chain a loop at the
// very step a walk that reads every leaf does, having counted as many
// reads.
TEST(GroupMemo, ChainThatLoopsFailsAtTheSameStep) {
  // Loops of several lengths, so that the step the walk gives up at falls
  // inside a batch for some of them.
  for (const size_t back : {1, 3, 6, 10}) {
    SCOPED_TRACE("back to leaf " + std::to_string(back));
    std::mt19937_64 gen(11);
    Twins t;
    t.both("CREATE TABLE t (id TEXT, kind, n INTEGER, body TEXT)");
    for (int i = 0; i < 200; ++i) {
      t.both("INSERT INTO t (id, kind, n, body) VALUES (?, ?, ?, ?)",
             {Value::text("d" + std::to_string(i)), Value::text("k" + std::to_string(i % 3)), Value::integer(i),
              Value::text(std::string(1500 + gen() % 3000, 'x'))});
    }
    t.both(kGroupings[0]);  // remembers every leaf
    for (BackingConnection* c : {&*t.memo, &*t.walk}) {
      const uint32_t root = c->table_roots.at("t");
      std::vector<uint32_t> leaves;
      ASSERT_TRUE(c->store->tree(root).full_scan_leaves([&](uint32_t p, const vmn::store::Pager::MarkedPage&) {
        leaves.push_back(p);
        return vmn::store::StorageResult<bool>(true);
      }));
      ASSERT_GT(leaves.size(), 40u);
      // The last leaf leads back to one near the start: only it changes.
      ASSERT_TRUE(c->execute("BEGIN"));
      ASSERT_TRUE(vmn::store::page::set_right_pointer(c->store->pager(), leaves.back(), leaves[back]));
      ASSERT_TRUE(c->execute("COMMIT"));
    }
    t.both(kGroupings[0]);
    // The twin remembers the leaves it read before the loop comes back to
    // them, so the measure is the walk's own: each step it takes before it
    // gives up (as many as the file has pages) counts a read, passed or
    // not, after the descent to the first leaf.
    auto& pager = t.memo->store->pager();
    pager.reset_read_count();
    ASSERT_TRUE(vmn::store::BTreeCursor(pager, t.memo->table_roots.at("t")).seek(0));
    const uint64_t descent = pager.read_count();
    auto pages = pager.header_u32(vmn::store::HDR_PAGE_COUNT);
    ASSERT_TRUE(pages);
    pager.reset_read_count();
    auto looped = t.memo->execute(kGroupings[0]);
    ASSERT_FALSE(looped);
    EXPECT_NE(looped.error().to_string().find("loops"), std::string::npos) << looped.error().to_string();
    EXPECT_EQ(pager.read_count(), descent + *pages);
  }
}

// Another connection's commit changes leaves this one holds marked and
// remembered: its GROUP BY must see the new rows, and count as it did.
TEST(GroupMemo, SeesAnotherConnectionsCommit) {
  TempDir dir;
  const std::string path = dir.file("records.db");
  auto opened = BackingConnection::open(path);
  ASSERT_TRUE(opened) << opened.error().to_string();
  BackingConnection& c = *opened;
  ASSERT_TRUE(c.execute("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE(c.execute("CREATE TABLE t (id TEXT, kind TEXT, body TEXT)"));
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(c.execute("INSERT INTO t (id, kind, body) VALUES (?, ?, ?)",
                          {Value::text("r" + std::to_string(i)), Value::text(i % 2 ? "a" : "b"),
                           Value::text(std::string(2500, 'x'))}));
  }
  const std::string sql = "SELECT kind, COUNT(*) FROM t GROUP BY kind";
  ASSERT_EQ(outcome(c.execute(sql)), outcome(c.execute(sql)));
  ASSERT_FALSE(c.group_memos.empty());
  {
    auto reader = BackingConnection::open_read_only(path);
    ASSERT_TRUE(reader) << reader.error().to_string();
    ASSERT_EQ(outcome(reader->execute(sql)), outcome(reader->execute(sql)));
    ASSERT_TRUE(c.execute("UPDATE t SET kind = 'c' WHERE id = 'r7'"));
    ASSERT_TRUE(reader->refresh_read_view());
    reset_counts(*reader);
    const std::string mine = outcome(reader->execute(sql));
    const std::string counted = counts_of(*reader);
    EXPECT_NE(mine.find("Text(\"c\") Int(1)"), std::string::npos) << mine;
    reader->group_memos.clear();
    reset_counts(*reader);
    EXPECT_EQ(outcome(reader->execute(sql)), mine);
    EXPECT_EQ(counts_of(*reader), counted);
  }
}

// A store of 40 rows, r1 to r40 under keys 1 to 40, of two kinds and 3,000
// bytes of body each, row 20's `row20` bytes: one to two rows a leaf.
void fill_forty(TempDir& dir, std::optional<BackingConnection>& out, size_t row20 = 3000) {
  auto opened = BackingConnection::open(dir.file("records.db"));
  ASSERT_TRUE(opened) << opened.error().to_string();
  out.emplace(std::move(*opened));
  ASSERT_TRUE(out->execute("CREATE TABLE t (id TEXT, kind TEXT, body TEXT)"));
  for (int i = 1; i <= 40; ++i) {
    ASSERT_TRUE(out->execute("INSERT INTO t (id, kind, body) VALUES (?, ?, ?)",
                             {Value::text("r" + std::to_string(i)), Value::text(i % 3 ? "a" : "b"),
                              Value::text(std::string(i == 20 ? row20 : 3000, 'x'))}));
  }
}

// A leaf remembered (by a GROUP BY, or by the build of the column index
// before any GROUP BY), then damaged on disk once the cache let it go, or
// the overflow page of one of its records: the GROUP BY after the memo
// reports it, as a GROUP BY without one does.
TEST(GroupMemo, DamageOnDiskIsReportedAfterTheMemo) {
  for (bool built : {false, true}) {
    for (bool chain : {false, true}) {
      SCOPED_TRACE(std::string(built ? "seeded by the index build" : "remembered by a GROUP BY") +
                   (chain ? ", overflow page" : ", leaf"));
      TempDir dir;
      std::optional<BackingConnection> held;
      ASSERT_NO_FATAL_FAILURE(fill_forty(dir, held, chain ? 20000 : 3000));
      BackingConnection& c = *held;
      const std::string sql = "SELECT kind, COUNT(*) FROM t GROUP BY kind";
      if (built) {
        ASSERT_TRUE(c.execute("CREATE INDEX t_kind ON t (kind)"));
        ASSERT_TRUE(c.execute("SELECT id FROM t WHERE kind = 'b'"));
        ASSERT_GT(c.group_memos[c.table_roots.at("t")].leaf_count(), 0u);
      } else {
        ASSERT_TRUE(c.execute(sql));
      }
      const std::string sound = outcome(c.execute(sql));
      ASSERT_FALSE(sound.starts_with("error")) << sound;
      auto& pager = c.store->pager();
      auto at = vmn::store::BTreeCursor(pager, c.table_roots.at("t")).seek(20);
      ASSERT_TRUE(at);
      uint32_t damaged_page = at->leaf;
      if (chain) {
        auto first = testing::first_overflow_page(pager, c.table_roots.at("t"), 20);
        ASSERT_TRUE(first);
        damaged_page = *first;
      }
      c.store->set_cache_pages(1);
      {
        std::fstream f(dir.file("records.db"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff{damaged_page - 1} * vmn::store::PAGE_SIZE + 100);
        f.put('\x5a');
      }
      c.store->set_cache_pages(std::nullopt);
      const std::string damaged = outcome(c.execute(sql));
      EXPECT_TRUE(damaged.starts_with("error")) << damaged;
      c.group_memos.clear();
      EXPECT_EQ(outcome(c.execute(sql)), damaged) << "without the memo";
    }
  }
}

// A leaf that carries a mark while it holds a record on overflow pages is
// read by every GROUP BY, so that the reads of those pages are counted as a
// walk without the memo counts them.
TEST(GroupMemo, LeafWithASpilledRecordIsReadWhateverItsMark) {
  TempDir dir;
  std::optional<BackingConnection> held;
  ASSERT_NO_FATAL_FAILURE(fill_forty(dir, held, 20000));
  BackingConnection& c = *held;
  const std::string sql = "SELECT kind, COUNT(*) FROM t GROUP BY kind";
  ASSERT_TRUE(c.execute(sql));
  auto& pager = c.store->pager();
  auto at = vmn::store::BTreeCursor(pager, c.table_roots.at("t")).seek(20);
  ASSERT_TRUE(at);
  // The walk marked the leaf once it read its chains whole.
  auto leaf = pager.read_page_marked(at->leaf, false);
  ASSERT_TRUE(leaf && leaf->marked && leaf->spill_reads > 0);
  ASSERT_TRUE(c.execute(sql));
  reset_counts(c);
  const std::string remembered = outcome(c.execute(sql));
  const std::string counted = counts_of(c);
  c.group_memos.clear();
  reset_counts(c);
  EXPECT_EQ(outcome(c.execute(sql)), remembered);
  EXPECT_EQ(counts_of(c), counted);
}

// The memo itself: leaves remembered again and again (their old counts let
// go as they pile up) are each found as last remembered, in walk order or
// out of it, and grouping by another column forgets them.
TEST(GroupMemo, KeepsTheLastOfEachLeafAsItLetsTheOldGo) {
  GroupMemo memo;
  memo.use(2, 4);
  auto tallies_for = [](uint32_t page, int round) {
    std::vector<GroupMemo::Tally> t;
    for (uint32_t k = 0; k < 1 + (page + round) % 5; ++k) t.push_back({k, page * 10 + k + static_cast<uint32_t>(round)});
    return t;
  };
  constexpr uint32_t kLeaves = 3000;
  for (int round = 0; round < 4; ++round) {
    for (uint32_t page = 2; page < 2 + kLeaves; ++page) {
      const auto t = tallies_for(page, round);
      memo.put(page, 1000 * round + page, page + 1, t);
    }
    for (bool in_order : {true, false}) {
      size_t near = 0;
      for (uint32_t i = 0; i < kLeaves; ++i) {
        const uint32_t page = 2 + (in_order ? i : (i * 7919) % kLeaves);
        const GroupMemo::Leaf* leaf = memo.at(page, near);
        ASSERT_NE(leaf, nullptr) << "page " << page << ", round " << round;
        EXPECT_EQ(leaf->serial, 1000u * round + page);
        EXPECT_EQ(leaf->next, page + 1);
        const auto want = tallies_for(page, round);
        const auto got = memo.tallies(*leaf);
        ASSERT_EQ(got.size(), want.size()) << "page " << page << ", round " << round;
        for (size_t k = 0; k < want.size(); ++k) {
          EXPECT_EQ(got[k].key, want[k].key);
          EXPECT_EQ(got[k].count, want[k].count);
        }
      }
    }
  }
  EXPECT_EQ(memo.leaf_count(), kLeaves);
  size_t near = 0;
  memo.use(2, 4);
  EXPECT_NE(memo.at(5, near), nullptr) << "the same column";
  memo.use(1, 4);
  EXPECT_EQ(memo.at(5, near), nullptr) << "another column";
}

}  // namespace
}  // namespace vmn::engine
