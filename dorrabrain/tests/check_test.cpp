// The integrity checker on hand-built trees: each case writes a few pages
// into an open transaction (the checker reads through the cache) and
// compares the whole list of problem lines, in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vmn/store/btree/page.hpp"
#include "vmn/store/check.hpp"
#include "vmn/store/freelist.hpp"
#include "vmn/store/store.hpp"

namespace vmn::store {
namespace {

using Lines = std::vector<std::string>;

// A store whose pages 4.. are free for the case to fill.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("dorra_check_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "c.db").string();
    auto s = Store::open(path_);
    ASSERT_TRUE(s) << s.error().to_string();
    store_ = std::move(*s);
    ASSERT_TRUE(pager().begin_write());
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  Pager& pager() { return store_->pager(); }
  // Grows the store to `n` pages.
  void pages(std::uint32_t n) {
    while (*pager().header_u32(HDR_PAGE_COUNT) < n) ASSERT_TRUE(pager().append_page());
  }
  void leaf(std::uint32_t p, std::vector<std::int64_t> keys, std::uint32_t next) {
    std::vector<Bytes> cells;
    for (auto k : keys) cells.push_back(page::make_inline_cell(k, Bytes{1, 2, 3}));
    auto img = page::build_leaf(cells, next);
    ASSERT_TRUE(img);
    ASSERT_TRUE(pager().write_page(p, *img));
  }
  void interior(std::uint32_t p, std::vector<std::int64_t> keys, std::vector<std::uint32_t> children) {
    auto img = page::build_interior(keys, children);
    ASSERT_TRUE(img);
    ASSERT_TRUE(pager().write_page(p, *img));
  }
  // An overflow page whose next link is `next`.
  void chain_page(std::uint32_t p, std::uint32_t next) {
    PageData img;
    img.fill(0x61);
    for (int i = 0; i < 4; ++i) img[i] = static_cast<std::uint8_t>(next >> (24 - 8 * i));
    ASSERT_TRUE(pager().write_page(p, img));
  }
  Lines check(std::uint32_t root) {
    auto r = store_->check_integrity(root);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : Lines{"<failed>"};
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
};

std::string orphan(int p) {
  return "page " + std::to_string(p) + ": allocated but not reachable from the tree and not on the freelist (orphaned page)";
}

TEST_F(CheckTest, CleanSingleLeafAndRootOutOfRange) {
  pages(4);
  leaf(4, {1, 2, 3}, 0);
  EXPECT_EQ(check(4), Lines{});
  EXPECT_EQ(check(9), Lines{"page 9: root page number out of allocated range (db_size=4)"});
  EXPECT_EQ(check(0), Lines{"page 0: root page number out of allocated range (db_size=4)"});
}

TEST_F(CheckTest, TrailingPagesAndZeroPageCount) {
  pages(4);
  leaf(4, {1}, 0);
  ASSERT_TRUE(pager().commit());
  std::filesystem::resize_file(path_, 6 * PAGE_SIZE);
  EXPECT_EQ(check(4), Lines{"file has 6 pages but header db_size=4: 2 trailing pages past the recorded extent"});
  ASSERT_TRUE(pager().begin_write());
  ASSERT_TRUE(pager().write_header_u32(HDR_PAGE_COUNT, 0));
  EXPECT_EQ(check(4), (Lines{"file has 6 pages but header db_size=0: 6 trailing pages past the recorded extent",
                             "db_size=0: invalid (must be >= 1)"}));
}

TEST_F(CheckTest, PageCountBeyondEveryPageThatExists) {
  pages(4);
  leaf(4, {1}, 0);
  ASSERT_TRUE(pager().commit());
  pager().set_cache_budget(0);  // only the pinned header stays cached
  ASSERT_TRUE(pager().begin_write());
  ASSERT_TRUE(pager().write_header_u32(HDR_PAGE_COUNT, 0x7fffffff));
  EXPECT_EQ(check(4), (Lines{"header db_size=2147483647 exceeds the 5 pages held by the file, its log and the cache",
                             orphan(5)}));
}

TEST_F(CheckTest, LeafOrderAndSeparatorBounds) {
  pages(4);
  leaf(4, {5, 3}, 0);
  EXPECT_EQ(check(4), (Lines{"page 4: leaf keys not strictly in order at position 1 (keys[0]=5, keys[1]=3)",
                             "cross-page key ordering violation: global key sequence not strictly ascending at "
                             "position 1 (key[0]=5, key[1]=3)"}));
  // A key equal to the separator belongs to the right child.
  pages(6);
  interior(4, {10}, {5, 6});
  leaf(5, {1, 10}, 6);
  leaf(6, {11}, 0);
  EXPECT_EQ(check(4), Lines{"page 5: leaf key 10 at/above subtree upper bound 10 (misrouting separator)"});
}

TEST_F(CheckTest, InteriorProblemsInWalkOrder) {
  pages(6);
  interior(4, {20, 10}, {5, 6, 99});
  leaf(5, {1}, 6);
  leaf(6, {15}, 0);
  EXPECT_EQ(check(4), (Lines{
                          "page 4: interior keys not strictly in order at position 1 (keys[0]=20, keys[1]=10)",
                          "page 4: child page 99 out of allocated range (db_size=6)",
                          "page 6: leaf key 15 below subtree lower bound 20 (misrouting separator)",
                          "page 6: leaf key 15 at/above subtree upper bound 10 (misrouting separator)",
                          "page 99: page number out of allocated range (db_size=6)",
                      }));
}

TEST_F(CheckTest, SharedChildUnknownTypeAndDepths) {
  pages(5);
  interior(4, {10}, {5, 5});
  leaf(5, {1}, 0);
  EXPECT_EQ(check(4), Lines{"page 5: referenced more than once (cycle or double-reference)"});

  pages(8);
  PageData zero{};
  ASSERT_TRUE(pager().write_page(6, zero));
  interior(4, {10}, {5, 6});
  EXPECT_EQ(check(4), (Lines{"page 6: integrity violation: unknown page-type byte 0x00", orphan(7), orphan(8)}));

  interior(4, {10}, {5, 6});
  leaf(5, {1}, 7);
  interior(6, {20}, {7, 8});
  leaf(7, {15}, 8);
  leaf(8, {25}, 0);
  EXPECT_EQ(check(4), Lines{"page 4: subtrees have leaves at different depths (1 vs 2)"});
}

TEST_F(CheckTest, SiblingChain) {
  pages(7);
  interior(4, {10, 20}, {5, 6, 7});
  leaf(5, {1}, 7);  // skips 6
  leaf(6, {15}, 7);
  leaf(7, {25}, 0);
  EXPECT_EQ(check(4), Lines{"leaf sibling chain order does not match tree-walk order: sibling=[5, 7], "
                            "tree-walk=[5, 6, 7]"});
  leaf(5, {1}, 6);
  leaf(7, {25}, 5);  // back to the first leaf: only the cycle is told
  EXPECT_EQ(check(4), Lines{"leaf sibling chain cycle: page 5 visited twice"});
  leaf(7, {25}, 40);
  EXPECT_EQ(check(4), Lines{"leaf sibling link points to out-of-range page 40 (db_size=7)"});
}

TEST_F(CheckTest, FreeListAgainstTree) {
  pages(7);
  interior(4, {10}, {5, 7});
  leaf(5, {1}, 7);
  leaf(7, {11}, 0);
  ASSERT_TRUE(freelist::free_page(pager(), 6));  // the head trunk
  ASSERT_TRUE(freelist::free_page(pager(), 7));  // a leaf of it, still in the tree
  EXPECT_EQ(check(4), Lines{"pages on both the live tree and the freelist: [7]"});

  // A walk that fails leaves its pages orphaned and the count unmatched.
  interior(4, {10}, {5, 8});
  pages(8);
  leaf(8, {11}, 0);
  leaf(5, {1}, 8);
  PageData bad{};
  bad[6] = 0x07;
  bad[7] = 0xfe;  // leaf_count 2046
  ASSERT_TRUE(pager().write_page(6, bad));
  EXPECT_EQ(check(4), (Lines{"freelist corruption: freelist corruption: trunk leaf_count 2046 exceeds capacity 2045",
                             orphan(6), orphan(7),
                             "freelist count mismatch: header says 2, actual freelist has 0 pages"}));
}

TEST_F(CheckTest, OtherRootsAreExemptButNotTheirSubtrees) {
  pages(6);
  leaf(4, {1}, 0);
  interior(3, {}, {5});  // page 3 roots another tree whose leaf is page 5
  leaf(5, {2}, 0);
  leaf(6, {3}, 0);
  EXPECT_EQ(check(4), (Lines{orphan(5), orphan(6)}));
  // Checking root 6 passes pages 2 and 3; checking root 3 only page 2, so
  // page 4 is then an orphan.
  EXPECT_EQ(check(6), (Lines{orphan(4), orphan(5)}));
  EXPECT_EQ(check(3), (Lines{orphan(4), orphan(6)}));
}

// Two trees of interior pages, several leaves and an overflow chain each,
// their pages interleaved in the file. Each passes the whole-file check only
// when every page of the other counts as held; a page left out of that set
// is an orphan, and so is every page below the other root when only the
// root is given.
TEST_F(CheckTest, TwoTreesOverSeveralLeaves) {
  auto a = store_->create_tree(), b = store_->create_tree();
  ASSERT_TRUE(a && b);
  const Bytes row(1000, 0x5a), big(2 * 8184, 0x33);
  for (std::int64_t k = 1; k <= 60; ++k) {
    for (std::uint32_t root : {*a, *b}) ASSERT_TRUE(store_->tree(root).insert(k, k == 30 ? big : row));
  }
  const std::uint32_t db_size = *pager().header_u32(HDR_PAGE_COUNT);
  const std::vector<std::uint32_t> pages_a = check::tree_pages(pager(), *a, db_size);
  const std::vector<std::uint32_t> pages_b = check::tree_pages(pager(), *b, db_size);
  auto checked = [&](std::uint32_t root, std::vector<std::uint32_t> others) {
    others.insert(others.begin(), {2, 3});
    auto r = check::check_file(pager(), root, others);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : Lines{"<failed>"};
  };
  auto check_beside = [&](std::uint32_t root, const std::vector<std::uint32_t>& mine, std::uint32_t other,
                          const std::vector<std::uint32_t>& theirs) {
    SCOPED_TRACE(root);
    auto type = page::page_type(bytes_of(*pager().read_page(root)));
    ASSERT_TRUE(type && *type == page::PageType::Interior);
    ASSERT_GT(mine.size(), 10u);
    EXPECT_EQ(checked(root, theirs), Lines{});
    Lines below;
    for (std::uint32_t p : theirs)
      if (p != other) below.push_back(orphan(static_cast<int>(p)));
    EXPECT_EQ(checked(root, {other}), below);
    for (std::uint32_t p : theirs) {
      std::vector<std::uint32_t> held = theirs;
      std::erase(held, p);
      EXPECT_EQ(checked(root, held), Lines{orphan(static_cast<int>(p))});
    }
  };
  check_beside(*a, pages_a, *b, pages_b);
  check_beside(*b, pages_b, *a, pages_a);
}

TEST_F(CheckTest, OverflowChains) {
  pages(7);
  auto overflow_leaf = [&](std::uint64_t declared, std::uint32_t first) {
    auto img = page::build_leaf(std::vector<Bytes>{page::make_overflow_cell(1, declared, first)}, 0);
    ASSERT_TRUE(img);
    ASSERT_TRUE(pager().write_page(4, *img));
  };
  overflow_leaf(8185, 5);
  chain_page(5, 0);
  EXPECT_EQ(check(4), (Lines{"overflow chain starting at page 5: collected 8184 bytes < declared 8185", orphan(6),
                             orphan(7)}));
  chain_page(5, 6);
  chain_page(6, 7);
  chain_page(7, 0);
  EXPECT_EQ(check(4), (Lines{"overflow chain starting at page 5: 24552 bytes exceeds declared 8185 by a full page "
                             "(leaked overflow pages)",
                             "overflow chain starting at page 5: reassembly error: integrity violation: overflow "
                             "chain from page 5: exceeds declared 8185 bytes"}));
  chain_page(7, 5);
  EXPECT_EQ(check(4), Lines{"overflow chain cycle at page 5"});
  chain_page(7, 30);
  EXPECT_EQ(check(4), Lines{"overflow chain page 30 out of range (db_size=7)"});
  // A chain page that is also on the free list.
  overflow_leaf(8158, 5);
  chain_page(5, 0);
  ASSERT_TRUE(freelist::free_page(pager(), 5));
  EXPECT_EQ(check(4), (Lines{orphan(6), orphan(7), "pages are both on the freelist and overflow pages: [5]"}));
}

}  // namespace
}  // namespace vmn::store
