// The leaf walk on two threads against the walk on one, on stores damaged
// in chosen leaves and overflow pages: the same cells handed over in the
// same order, the same outcome (the first failure in walk order), the same
// cells and page reads counted, the same pages left in the cache and the
// same leaves marked.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "exec/leaf_walk.hpp"
#include "script_harness.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/store/btree/cursor.hpp"
#include "vmn/store/btree/page.hpp"
#include "vmn/store/store.hpp"

namespace vmn::engine {
namespace {

namespace vs = vmn::store;
using testing::TempDir;

// Takes every cell's key; a key in `bad` fails as a record that does not
// decode. A leaf whose cells all passed (none spilling) is marked.
struct Keys : exec::MarkingVisitor<Keys> {
  explicit Keys(std::vector<int64_t>* k, const std::set<int64_t>* b) : keys(k), bad(b) {}
  std::vector<int64_t>* keys;
  const std::set<int64_t>* bad;

  Status on_record(int64_t key, std::span<const uint8_t>, bool overflow) {
    if (bad->contains(key)) return std::unexpected(EngineError::operational("bad record " + std::to_string(key)));
    note_record(overflow, true);
    keys->push_back(key);
    return {};
  }
};

// What a walk leaves behind.
struct Outcome {
  std::string status;
  std::vector<int64_t> keys;
  uint64_t cells = 0;
  uint64_t reads = 0;
  std::vector<uint32_t> cached;
  std::vector<uint32_t> marked;
};

class LeafWalkOnTwoThreads : public ::testing::Test {
 protected:
  std::string path() { return dir.file("leaves.db"); }

  std::unique_ptr<vs::Store> open() {
    auto s = vs::Store::open(path());
    EXPECT_TRUE(s) << s.error().to_string();
    return std::move(*s);
  }

  // Rows 1..n of 120 bytes: some 65 leaves under one interior page.
  void fill(int n = 4000) {
    auto s = open();
    ASSERT_TRUE(s->begin_write());
    auto r = s->create_tree();
    ASSERT_TRUE(r);
    root = *r;
    for (int k = 1; k <= n; ++k) {
      std::vector<uint8_t> value(120, static_cast<uint8_t>(k));
      ASSERT_TRUE(s->tree(root).insert(k, value));
    }
    ASSERT_TRUE(s->commit());
    s.reset();
    fill_chain();
    ASSERT_GT(leaves.size(), 40u);
  }

  void fill_chain() {
    auto s = open();
    leaves.clear();
    auto first = vs::BTreeCursor(s->pager(), root).first_leaf();
    ASSERT_TRUE(first);
    for (uint32_t p = *first; p != 0;) {
      leaves.push_back(p);
      auto image = s->pager().read_page(p);
      ASSERT_TRUE(image);
      p = vs::page::right_pointer(vs::bytes_of(*image));
    }
  }

  // Changes the bytes of `page_no` under a good checksum.
  void rewrite(uint32_t page_no, const std::function<void(std::vector<uint8_t>&)>& change) {
    auto s = open();
    auto image = s->pager().read_page(page_no);
    ASSERT_TRUE(image);
    std::vector<uint8_t> bytes((*image)->begin(), (*image)->end());
    change(bytes);
    ASSERT_TRUE(s->begin_write());
    ASSERT_TRUE(s->pager().write_page(page_no, bytes));
    ASSERT_TRUE(s->commit());
  }

  // Walks a store opened afresh (twice when `again`, the second time over
  // what the first marked) and tells what the last walk left behind.
  Outcome walk(bool split, const std::set<int64_t>& bad, bool again = false) {
    auto s = open();
    Outcome out;
    for (int round = 0; round < (again ? 2 : 1); ++round) {
      out = Outcome{};
      const uint64_t before = s->cells_visited_count();
      const uint64_t reads_before = s->pager().read_count();
      std::vector<int64_t> front, back;
      Keys first{&front, &bad}, second{&back, &bad};
      if (split) {
        auto both = exec::walk_leaves_split(*s, root, first, second, 0);
        out.status = both ? "ok" : both.error().to_string();
        if (both && *both) front.insert(front.end(), back.begin(), back.end());
      } else {
        auto st = exec::walk_leaves(*s, root, first);
        out.status = st ? "ok" : st.error().to_string();
      }
      out.keys = front;
      out.cells = s->cells_visited_count() - before;
      out.reads = s->pager().read_count() - reads_before;
    }
    auto pages = s->db_size();
    EXPECT_TRUE(pages);
    for (uint32_t p = 1; p <= *pages; ++p) {
      if (s->pager().cached_address(p) != nullptr) out.cached.push_back(p);
    }
    for (uint32_t p : leaves) {
      auto leaf = s->pager().read_page_marked(p, false);
      if (leaf && leaf->marked) out.marked.push_back(p);
    }
    return out;
  }

  // `want_detail`, when given, is a further part of the failure's text.
  void expect_same(const std::set<int64_t>& bad, const std::string& want_status,
                   const std::string& want_detail = "") {
    SCOPED_TRACE("want " + want_status + " " + want_detail);
    for (bool again : {false, true}) {
      SCOPED_TRACE(again ? "over marked leaves" : "fresh");
      Outcome one = walk(false, bad, again);
      Outcome two = walk(true, bad, again);
      EXPECT_NE(one.status.find(want_status), std::string::npos) << one.status;
      EXPECT_NE(one.status.find(want_detail), std::string::npos) << one.status;
      EXPECT_EQ(two.status, one.status);
      // A failed walk's keys are thrown away.
      if (one.status == "ok") {
        EXPECT_EQ(two.keys, one.keys);
      }
      EXPECT_EQ(two.cells, one.cells);
      EXPECT_EQ(two.reads, one.reads);
      EXPECT_EQ(two.cached, one.cached);
      EXPECT_EQ(two.marked, one.marked);
    }
  }

  // The first key of a leaf, by its place in the chain.
  int64_t first_key(size_t leaf) {
    auto s = open();
    auto image = s->pager().read_page(leaves[leaf]);
    EXPECT_TRUE(image);
    auto key = vs::page::leaf_key(vs::bytes_of(*image), 0);
    EXPECT_TRUE(key);
    return *key;
  }

  TempDir dir;
  uint32_t root = 0;
  std::vector<uint32_t> leaves;  // in chain order
};

TEST_F(LeafWalkOnTwoThreads, SoundTreeAndRecordFailures) {
  fill();
  const size_t n = leaves.size();
  const int64_t early = first_key(3) + 2, middle = first_key(n / 2) + 1, late = first_key(n - 4) + 5;
  struct Case {
    const char* name;
    std::set<int64_t> bad;
    const char* want;
  };
  const Case cases[] = {
      {"sound", {}, "ok"},
      {"early record", {early}, "bad record"},
      {"middle record", {middle}, "bad record"},
      {"late record", {late}, "bad record"},
      {"early and late", {late, early}, "bad record"},
      {"last key", {4000}, "bad record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(c.bad, c.want);
  }
}

// Damage to the pages themselves, with or without a bad record before it:
// the first failure in walk order wins, whichever thread met it.
TEST_F(LeafWalkOnTwoThreads, StoreFailuresInEitherHalf) {
  struct Case {
    const char* name;
    size_t leaf;  // by its place in the chain, counted from the end when from_end
    bool from_end;
    // 0 a cell pointer out of the page, 1 the middle leaf made interior, the
    // next link: 2 past the file's end, 3 to the leaf itself, 4 past the
    // middle leaf, 5 back to the middle leaf
    int damage;
    bool bad_record_before;
    const char* want;
    // "non-leaf" and "loops" stand for the chain's own two messages, with
    // the page they name filled in below.
    const char* detail = "";
  };
  const Case cases[] = {
      {"early cell pointer", 2, false, 0, false, "integrity"},
      {"late cell pointer", 3, true, 0, false, "integrity"},
      {"late cell pointer after an early bad record", 3, true, 0, true, "bad record"},
      {"middle leaf not a leaf", 0, false, 1, false, "integrity", "non-leaf"},
      {"late leaf links past the end", 5, true, 2, false, ""},
      {"late leaf links to itself", 5, true, 3, false, "integrity", "loops"},
      {"early leaf links to itself", 4, false, 3, false, "integrity", "loops"},
      {"early leaf skips the middle", 6, false, 4, false, "ok"},
      {"last leaf links to the middle", 1, true, 5, false, "integrity", "loops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fill();
    const size_t n = leaves.size();
    const size_t at = c.damage == 1 ? n / 2 : (c.from_end ? n - c.leaf : c.leaf);
    const uint32_t page_no = leaves[at];
    const uint32_t middle = leaves[n / 2];
    std::set<int64_t> bad;
    if (c.bad_record_before) bad.insert(first_key(1) + 1);
    rewrite(page_no, [&](std::vector<uint8_t>& b) {
      switch (c.damage) {
        case 0: b[vs::page::kHeaderSize + 2 * 5] = 0xff; break;
        case 1: b[0] = vs::page::kInterior; break;
        case 2: b[8] = b[9] = b[10] = b[11] = 0xff; break;
        case 3: b[8] = page_no >> 24, b[9] = page_no >> 16, b[10] = page_no >> 8, b[11] = page_no; break;
        case 4: {
          const uint32_t past = leaves[n / 2 + 3];
          b[8] = past >> 24, b[9] = past >> 16, b[10] = past >> 8, b[11] = past;
          break;
        }
        case 5: b[8] = middle >> 24, b[9] = middle >> 16, b[10] = middle >> 8, b[11] = middle; break;
      }
    });
    std::string detail = c.detail;
    if (detail == "non-leaf") detail = "leaf chain reaches non-leaf page " + std::to_string(middle);
    if (detail == "loops") detail = "leaf chain from page " + std::to_string(leaves[0]) + " loops";
    expect_same(bad, c.want, detail);
  }
}

// Records spilling to overflow pages in both halves: the reader ahead reads
// the chains of its half through peeks, and the walk counts and keeps
// those pages, and marks those leaves, as its own reads would have. A
// damaged chain or overflow page fails in walk order, whichever thread met
// it.
TEST_F(LeafWalkOnTwoThreads, SpilledRecordsInEitherHalf) {
  struct Case {
    const char* name;
    int damage;          // 0 none, 1 an overflow page's bytes under a bad checksum, 2 a chain cut short
    bool late;           // the damaged chain is the reader's (else the walk's own)
    bool bad_record_before;  // a record that does not decode, early
    const char* want;
  };
  const Case cases[] = {
      {"sound", 0, false, false, "ok"},
      {"bad record early", 0, false, true, "bad record"},
      {"late overflow page damaged", 1, true, false, "checksum"},
      {"early overflow page damaged", 1, false, false, "checksum"},
      {"late chain cut short", 2, true, false, "overflow chain"},
      {"bad record early, late chain cut short", 2, true, true, "bad record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fill();
    const size_t n = leaves.size();
    // Three spills in each half, each over three overflow pages.
    std::vector<int64_t> spilled;
    for (size_t at : {size_t{2}, n / 4, n / 2 - 3, n / 2 + 2, 3 * n / 4, n - 3}) spilled.push_back(first_key(at) + 1);
    {
      auto s = open();
      ASSERT_TRUE(s->begin_write());
      for (int64_t key : spilled) ASSERT_TRUE(s->tree(root).insert(key, std::vector<uint8_t>(20000, 7)));
      ASSERT_TRUE(s->commit());
    }
    fill_chain();
    std::set<int64_t> bad;
    if (c.bad_record_before) bad.insert(first_key(1) + 1);
    if (c.damage != 0) {
      // The chain of the last spill of the chosen half: its first page.
      const int64_t key = c.late ? spilled.back() : spilled[1];
      uint32_t chain = 0;
      {
        auto s = open();
        for (uint32_t p : leaves) {
          auto image = s->pager().read_page(p);
          ASSERT_TRUE(image);
          const vs::page::Image bytes = vs::bytes_of(*image);
          for (size_t i = 0; i < vs::page::cell_count_and_content_start(bytes).cell_count; ++i) {
            auto cell = vs::page::leaf_cell(bytes, i);
            ASSERT_TRUE(cell);
            if (cell->key == key && cell->overflow) chain = *vs::page::read_u32_at(bytes, cell->payload_offset);
          }
        }
      }
      ASSERT_NE(chain, 0u);
      if (c.damage == 1) {
        // The second page of the chain, past what the checksum covers.
        uint32_t second = 0;
        {
          auto s = open();
          auto image = s->pager().read_page(chain);
          ASSERT_TRUE(image);
          second = vs::page::read_u32_at(vs::bytes_of(*image), 0).value();
        }
        std::fstream f(path(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff{second - 1} * vs::PAGE_SIZE + 100);
        f.put('\x5a');
      } else {
        rewrite(chain, [](std::vector<uint8_t>& b) { b[0] = b[1] = b[2] = b[3] = 0; });
      }
    }
    expect_same(bad, c.want);
  }
}

// A column-index build after a reopen, on a table large enough for the
// walk to go on two threads: a chain that never reaches the middle leaf
// builds from the leaves it reaches alone, and a bad record early wins over
// a damaged leaf late.
TEST(ColumnIndexBuildOnTwoThreads, FollowsTheChainAndTheOrderOfFailures) {
  struct Case {
    const char* name;
    bool skip_middle;   // an early leaf links past the middle
    bool bad_early;     // a record that does not decode, early
    bool broken_late;   // a cell pointer out of the page, late
    std::string want;
  };
  const Case cases[] = {
      {"chain past the middle", true, false, false, "ok"},
      {"bad record early, broken leaf late", false, true, true,
       "row decode: integrity violation: record: unknown serial type 10"},
      {"broken leaf late", false, false, true, "leaf cell 5 pointer"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    auto opened = BackingConnection::open(dir.file("t.db"));
    ASSERT_TRUE(opened);
    std::optional<BackingConnection> c(std::move(*opened));
    ASSERT_TRUE(c->execute("CREATE TABLE t (id TEXT, kind TEXT, n INTEGER, body TEXT)"));
    ASSERT_TRUE(c->execute("CREATE INDEX t_n ON t (n)"));
    std::vector<std::vector<Value>> rows;
    for (int i = 1; i <= 8000; ++i) {
      rows.push_back({Value::text("r" + std::to_string(i)), Value::text("k" + std::to_string(i % 4)),
                      Value::integer(i), Value::text(std::string(90, 'a' + i % 26))});
    }
    ASSERT_TRUE(c->executemany("INSERT INTO t (id, kind, n, body) VALUES (?, ?, ?, ?)", rows));
    const uint32_t root = c->table_roots.at("t");
    vs::Pager& pager = c->store->pager();
    std::vector<uint32_t> leaves;
    auto first = vs::BTreeCursor(pager, root).first_leaf();
    ASSERT_TRUE(first);
    for (uint32_t p = *first; p != 0;) {
      leaves.push_back(p);
      auto image = pager.read_page(p);
      ASSERT_TRUE(image);
      p = vs::page::right_pointer(vs::bytes_of(*image));
    }
    const size_t n = leaves.size();
    ASSERT_GT(n, 80u);
    auto key_of = [&](size_t leaf) {
      auto image = pager.read_page(leaves[leaf]);
      auto key = vs::page::leaf_key(vs::bytes_of(*image), 1);
      EXPECT_TRUE(key);
      return *key;
    };
    const int64_t skipped = key_of(n / 2);
    auto change = [&](uint32_t page_no, const std::function<void(std::vector<uint8_t>&)>& edit) {
      auto image = pager.read_page(page_no);
      ASSERT_TRUE(image);
      std::vector<uint8_t> bytes((*image)->begin(), (*image)->end());
      edit(bytes);
      ASSERT_TRUE(c->execute("BEGIN"));
      ASSERT_TRUE(pager.write_page(page_no, bytes));
      ASSERT_TRUE(c->execute("COMMIT"));
    };
    if (k.skip_middle) {
      const uint32_t past = leaves[n / 2 + 3];
      change(leaves[5], [&](std::vector<uint8_t>& b) {
        b[8] = past >> 24, b[9] = past >> 16, b[10] = past >> 8, b[11] = past;
      });
    }
    if (k.bad_early) {
      const std::vector<uint8_t> bad = {0x02, 0x0a};
      ASSERT_TRUE(c->store->tree(root).insert(key_of(2), bad));
    }
    if (k.broken_late) change(leaves[n - 3], [](std::vector<uint8_t>& b) { b[vs::page::kHeaderSize + 10] = 0xff; });
    c.reset();
    opened = BackingConnection::open(dir.file("t.db"));
    ASSERT_TRUE(opened);
    c.emplace(std::move(*opened));
    auto r = c->execute("SELECT id FROM t WHERE n = " + std::to_string(skipped));
    const std::string got = r ? std::string("ok") : r.error().to_string();
    EXPECT_NE(got.find(k.want), std::string::npos) << got;
    // The row of a leaf the chain passes over is in no entry of the index.
    if (k.skip_middle && r) {
      EXPECT_TRUE(r->rows.empty());
    }
  }
}

}  // namespace
}  // namespace vmn::engine
