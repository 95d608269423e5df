// Delete with leaf and interior rebalance, on trees laid out page by page so
// that each case starts from exactly the shape it needs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "be.hpp"
#include "btree/delete.hpp"
#include "btree/split.hpp"
#include "vmn/store/btree/overflow.hpp"
#include "vmn/store/btree/cursor.hpp"
#include "vmn/store/btree/page.hpp"
#include "vmn/store/check.hpp"
#include "vmn/store/freelist.hpp"
#include "vmn/store/store.hpp"

namespace vmn::store {
namespace {

using Keys = std::vector<std::int64_t>;
using Pages = std::vector<std::uint32_t>;

// A cell to lay out: key and value length (the value bytes follow the key).
struct Cell {
  std::int64_t key;
  std::size_t len = 3;
};

Bytes value_of(std::int64_t key, std::size_t len) {
  Bytes v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(key * 7 + i);
  return v;
}

std::vector<Cell> run(std::int64_t from, std::int64_t to, std::size_t len = 3) {
  std::vector<Cell> out;
  for (std::int64_t k = from; k < to; ++k) out.push_back({k, len});
  return out;
}

// An interior page's cells moved one byte down, out of the place a build
// gives them: it still parses, but is not packed.
void move_cells_down(PageData& page, std::size_t cells) {
  const std::size_t content = be::get16(page.data() + 5);
  std::memmove(page.data() + content - 1, page.data() + content, USABLE_SIZE - content);
  page[USABLE_SIZE - 1] = 0;
  for (std::size_t j = 0; j < cells; ++j) {
    std::uint8_t* slot = page.data() + page::kHeaderSize + 2 * j;
    be::put16(slot, static_cast<std::uint16_t>(be::get16(slot) - 1));
  }
  be::put16(page.data() + 5, static_cast<std::uint16_t>(content - 1));
}

class DeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("dorra_delete_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto s = Store::open((dir_ / "s.db").string());
    ASSERT_TRUE(s) << s.error().to_string();
    store_ = std::move(*s);
    auto r = store_->create_tree();
    ASSERT_TRUE(r);
    root_ = *r;
    ASSERT_TRUE(store_->begin_write());
  }
  void TearDown() override {
    ::unsetenv("DORRA_LEAF_MAX_CELLS");
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  Pager& pager() { return store_->pager(); }
  std::uint32_t page() {
    auto p = freelist::allocate(pager());
    EXPECT_TRUE(p);
    return p ? *p : 0;
  }
  Pages pages(std::size_t n) {
    Pages out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(page());
    return out;
  }
  void leaf(std::uint32_t pg, const std::vector<Cell>& cells, std::uint32_t next) {
    std::vector<Entry> entries;
    for (const Cell& c : cells) entries.push_back(Entry{c.key, value_of(c.key, c.len)});
    ASSERT_TRUE(split::write_leaf_entries(pager(), pg, entries, next));
  }
  // Leaves chained in the given order, the last one ending the chain.
  void leaves(const Pages& pgs, const std::vector<std::vector<Cell>>& cells) {
    for (std::size_t i = 0; i < pgs.size(); ++i) leaf(pgs[i], cells[i], i + 1 < pgs.size() ? pgs[i + 1] : 0);
  }
  void node(std::uint32_t pg, const Keys& keys, const Pages& children) {
    auto img = page::build_interior(keys, children);
    ASSERT_TRUE(img) << img.error().to_string();
    ASSERT_TRUE(pager().write_page(pg, *img));
  }
  Keys keys_of(std::uint32_t pg) {
    auto img = pager().read_page(pg);
    EXPECT_TRUE(img);
    auto keys = page::parse_leaf(bytes_of(*img));
    EXPECT_TRUE(keys);
    return *keys;
  }
  page::InteriorNode node_of(std::uint32_t pg) {
    auto img = pager().read_page(pg);
    EXPECT_TRUE(img);
    EXPECT_EQ((**img)[0], page::kInterior) << "page " << pg;
    auto n = page::parse_interior(bytes_of(*img));
    EXPECT_TRUE(n);
    return *n;
  }
  bool is_leaf(std::uint32_t pg) { return (**pager().read_page(pg))[0] == page::kLeaf; }
  std::set<std::uint32_t> free_pages() {
    auto all = freelist::walk(pager());
    EXPECT_TRUE(all);
    return std::set<std::uint32_t>(all->begin(), all->end());
  }
  bool remove(std::int64_t key) {
    auto r = BTreeCursor(pager(), root_).remove(key);
    EXPECT_TRUE(r) << r.error().to_string();
    return r && *r;
  }
  void expect_clean() {
    auto problems = check::check_file(pager(), root_, {2, 3});
    ASSERT_TRUE(problems);
    EXPECT_EQ(*problems, std::vector<std::string>{});
  }
  void expect_content(const std::vector<Cell>& cells) {
    auto all = BTreeCursor(pager(), root_).full_scan();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      EXPECT_EQ((*all)[i].key, cells[i].key);
      EXPECT_EQ((*all)[i].value, value_of(cells[i].key, cells[i].len)) << "key " << cells[i].key;
    }
  }

  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
  std::uint32_t root_ = 0;
};

// --- fill rules ----------------------------------------------------------------

TEST_F(DeleteTest, LeafUnderflowStartsBelowHalfAPage) {
  // One cell with a one-byte key and a two-byte length: 12 + 2 + 3 + len.
  auto a = page();
  node(root_, {}, {a});
  for (auto [len, under] : {std::pair{4077u, false}, {4076u, true}}) {
    leaf(a, {{1, len}}, 0);
    EXPECT_EQ(*btree_delete::leaf_underfull(pager(), a), under) << len;
  }
  leaf(a, {}, 0);
  EXPECT_TRUE(*btree_delete::leaf_underfull(pager(), a));
  ::setenv("DORRA_LEAF_MAX_CELLS", "10", 1);
  leaf(a, run(1, 5, 1100), 0);  // full enough by bytes, 4 < 10 / 2 cells
  EXPECT_TRUE(*btree_delete::leaf_underfull(pager(), a));
  leaf(a, run(1, 6, 1100), 0);
  EXPECT_FALSE(*btree_delete::leaf_underfull(pager(), a));
}

TEST(DeleteRules, InteriorUnderflowUsesOneMeasureAtATime) {
  EXPECT_TRUE(btree_delete::interior_underfull({}));
  Keys small(100), big(700);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::int64_t>(i);
  EXPECT_TRUE(btree_delete::interior_underfull(small));
  EXPECT_FALSE(btree_delete::interior_underfull(big));
  ::setenv("DORRA_LEAF_MAX_CELLS", "4", 1);
  EXPECT_TRUE(btree_delete::interior_underfull({1}));
  EXPECT_FALSE(btree_delete::interior_underfull({1, 2}));
  EXPECT_FALSE(btree_delete::interior_underfull(small));  // bytes no longer count
  ::unsetenv("DORRA_LEAF_MAX_CELLS");
}

TEST(DeleteRules, RedistributeTakesTheMostEvenCut) {
  auto entries = [](std::vector<std::size_t> lens) {
    std::vector<Entry> out;
    for (std::size_t i = 0; i < lens.size(); ++i) out.push_back(Entry{std::int64_t(i), Bytes(lens[i], 1)});
    return out;
  };
  EXPECT_EQ(btree_delete::redistribute(entries({5})).error().detail(), "redistribute needs at least two cells");
  auto r = btree_delete::redistribute(entries({3000, 4000, 4000}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.size(), 2u);  // 7022 | 4017 beats 3017 | 8022
  auto even = btree_delete::redistribute(entries({100, 100, 100, 100}));
  EXPECT_EQ(even->first.size(), 2u);
  auto tie = btree_delete::redistribute(entries({100, 100, 100}));
  EXPECT_EQ(tie->first.size(), 1u);  // equal larger shares: the first cut
  EXPECT_EQ(btree_delete::redistribute(entries({8157, 8157, 8157})).error().detail(),
            "redistribute: no split keeps both halves within one page");
}

TEST(DeleteRules, InteriorSplitPointKeepsAKeyOnEachSide) {
  EXPECT_EQ(btree_delete::interior_split_point({1, 2}).error().detail(),
            "interior redistribute: no split keeps both halves within one page");
  EXPECT_EQ(*btree_delete::interior_split_point({1, 2, 3}), 1u);
  EXPECT_EQ(*btree_delete::interior_split_point({1, 2, 3, 4, 5, 6}), 2u);
  for (const char* bound : {"1", "0"}) {
    ::setenv("DORRA_LEAF_MAX_CELLS", bound, 1);
    EXPECT_EQ(*btree_delete::interior_split_point({1, 2, 3}), 1u);
  }
  EXPECT_FALSE(btree_delete::interior_split_point({1, 2, 3, 4}));  // one side would hold 2 keys
  ::unsetenv("DORRA_LEAF_MAX_CELLS");
}

// --- leaf rebalance --------------------------------------------------------------

TEST_F(DeleteTest, RootLeafNeverRebalancesAndStaysALeaf) {
  leaf(root_, {{1}, {2}}, 0);
  EXPECT_FALSE(remove(3));
  EXPECT_TRUE(remove(1));
  EXPECT_TRUE(remove(2));
  EXPECT_TRUE(is_leaf(root_));
  EXPECT_EQ(keys_of(root_), Keys{});
  expect_clean();
}

// A separator is set as a rebuild of the parent from its lists sets it,
// byte for byte and with the same reads and writes, whether the key takes
// its place in the page (a packed parent, a key of the same length) or the
// page is built anew; a separator the page lacks is an error either way.
TEST_F(DeleteTest, SeparatorsAreSetAsARebuildSetsThem) {
  struct Case {
    const char* name;
    std::size_t index;
    std::int64_t key;
    bool packed;
    bool stray;         // stray bytes between the cell pointers and the cells
    const char* error;  // part of the error, or null
  };
  const Case cases[] = {
      {"same length", 2, 333, true, false, nullptr},
      {"same length, last", 4, 555, true, false, nullptr},
      {"same length, stray bytes", 2, 333, true, true, nullptr},
      {"longer", 2, 1 << 20, true, false, nullptr},
      {"shorter", 2, 3, true, false, nullptr},
      {"same length, page not packed", 2, 333, false, false, nullptr},
      {"missing separator", 5, 333, true, false, "rebalance: separator 5 missing from page "},
  };
  const Keys keys{100, 200, 300, 400, 500};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // a fresh store per case
    SetUp();
    const std::uint32_t parent = page();
    const Pages children = pages(6);
    node(parent, keys, children);
    if (!c.packed) {
      auto img = pager().read_page(parent);
      ASSERT_TRUE(img);
      PageData moved = **img;
      move_cells_down(moved, keys.size());
      ASSERT_TRUE(pager().write_page(parent, moved));
      ASSERT_FALSE(page::packed_interior(bytes_of(*pager().read_page(parent)), children.back()));
    }
    if (c.stray) {
      auto img = pager().read_page(parent);
      ASSERT_TRUE(img);
      PageData strayed = **img;
      strayed[page::kHeaderSize + 2 * keys.size() + 3] = 0x5a;
      ASSERT_TRUE(pager().write_page(parent, strayed));
    }
    // Committed, so that the image carries its checksum.
    ASSERT_TRUE(store_->commit());
    ASSERT_TRUE(store_->begin_write());
    const std::uint64_t reads = pager().read_count(), writes = pager().page_writes();
    auto r = btree_delete::set_separator(pager(), {}, parent, c.index, c.key);
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(pager().read_count() - reads, 1u);
    EXPECT_EQ(pager().page_writes() - writes, 1u);
    Keys want = keys;
    want[c.index] = c.key;
    auto built = page::build_interior(want, children);
    ASSERT_TRUE(built);
    auto now = pager().read_page(parent);
    ASSERT_TRUE(now);
    EXPECT_TRUE(std::equal(built->begin(), built->end(), (*now)->begin()));
    EXPECT_EQ(node_of(parent).keys, want);
  }
}

// A separator and a child beside it leave the parent as a rebuild from the
// shortened lists leaves it, byte for byte and with the same reads and
// writes, whether the cell goes where it lies (a packed parent) or the
// page is built anew; a separator the page lacks is an error either way.
TEST_F(DeleteTest, ChildrenAreRemovedAsARebuildRemovesThem) {
  struct Case {
    const char* name;
    std::size_t key_index, child_index;
    bool packed;
    bool stray;  // stray bytes between the cell pointers and the cells
    const char* error;
  };
  const Case cases[] = {
      {"first, its left child", 0, 0, true, false, nullptr},
      {"first, its right child", 0, 1, true, false, nullptr},
      {"middle, left child", 2, 2, true, false, nullptr},
      {"middle, right child", 2, 3, true, false, nullptr},
      {"last, left child", 4, 4, true, false, nullptr},
      {"last, the right pointer", 4, 5, true, false, nullptr},
      {"middle, right child, stray bytes", 2, 3, true, true, nullptr},
      {"middle, right child, page not packed", 2, 3, false, false, nullptr},
      {"missing separator", 5, 5, true, false, "rebalance: separator 5 missing from page "},
  };
  const Keys keys{100, 200, 30000, 400, 5000000};  // keys of three lengths
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // a fresh store per case
    SetUp();
    const std::uint32_t parent = page();
    const Pages children = pages(6);
    node(parent, keys, children);
    auto img = pager().read_page(parent);
    ASSERT_TRUE(img);
    PageData changed = **img;
    if (!c.packed) move_cells_down(changed, keys.size());
    if (c.stray) changed[page::kHeaderSize + 2 * keys.size() + 3] = 0x5a;
    ASSERT_TRUE(pager().write_page(parent, changed));
    ASSERT_EQ(page::packed_interior(bytes_of(*pager().read_page(parent)), children.back()).has_value(), c.packed);
    // Committed, so that the image carries its checksum.
    ASSERT_TRUE(store_->commit());
    ASSERT_TRUE(store_->begin_write());
    const std::uint64_t reads = pager().read_count(), writes = pager().page_writes();
    auto r = btree_delete::remove_child(pager(), {}, parent, c.key_index, c.child_index);
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(pager().read_count() - reads, 1u);
    EXPECT_EQ(pager().page_writes() - writes, 1u);
    Keys want_keys = keys;
    Pages want_children = children;
    want_keys.erase(want_keys.begin() + static_cast<std::ptrdiff_t>(c.key_index));
    want_children.erase(want_children.begin() + static_cast<std::ptrdiff_t>(c.child_index));
    auto built = page::build_interior(want_keys, want_children);
    ASSERT_TRUE(built);
    auto now = pager().read_page(parent);
    ASSERT_TRUE(now);
    EXPECT_TRUE(std::equal(built->begin(), built->end(), (*now)->begin()));
    EXPECT_EQ(node_of(parent).keys, want_keys);
    EXPECT_EQ(node_of(parent).children, want_children);
  }
}

// A parent found packed is marked, and so is each image an edit in place
// leaves: the next edit takes the layout on the mark's word. Edit after edit
// on the marked images, the parent stays what a rebuild of its lists gives,
// with one read and one write each, and the leaf's rebalance reads the same
// siblings from it as from a parsed one.
TEST_F(DeleteTest, EditsOfAMarkedParentGiveTheRebuild) {
  Keys keys{100, 200, 30000, 400, 5000000, 6000};  // keys of three lengths
  Pages children = pages(7);
  const std::uint32_t parent = page();
  node(parent, keys, children);
  ASSERT_TRUE(store_->commit());
  ASSERT_TRUE(store_->begin_write());
  ASSERT_FALSE(pager().read_page_marked(parent, false)->marked);

  auto around = btree_delete::read_children_around(pager(), parent, children[2], 2);
  ASSERT_TRUE(around) << around.error().to_string();
  EXPECT_EQ(around->count, 7u);
  EXPECT_EQ(around->before, children[1]);
  EXPECT_EQ(around->at, children[2]);
  EXPECT_EQ(around->after, children[3]);
  ASSERT_TRUE(pager().read_page_marked(parent, false)->marked);

  struct Edit {
    const char* name;
    bool separator;  // set_separator(index, key), else remove_child(index, child)
    std::size_t index;
    std::int64_t key_or_child;
  };
  const Edit edits[] = {
      {"remove a middle cell and its right child", false, 2, 3},
      {"set a separator of the same length", true, 1, 250},
      {"remove the first cell and its left child", false, 0, 0},
      {"remove the last cell and the right pointer", false, 3, 4},
      {"set the last separator", true, 2, 5000001},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    const std::uint64_t reads = pager().read_count(), writes = pager().page_writes();
    if (e.separator) {
      ASSERT_TRUE(btree_delete::set_separator(pager(), {}, parent, e.index, e.key_or_child));
      keys[e.index] = e.key_or_child;
    } else {
      ASSERT_TRUE(btree_delete::remove_child(pager(), {}, parent, e.index, static_cast<std::size_t>(e.key_or_child)));
      keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(e.index));
      children.erase(children.begin() + static_cast<std::ptrdiff_t>(e.key_or_child));
    }
    EXPECT_EQ(pager().read_count() - reads, 1u);
    EXPECT_EQ(pager().page_writes() - writes, 1u);
    auto built = page::build_interior(keys, children);
    ASSERT_TRUE(built);
    auto now = pager().read_page_marked(parent, false);
    ASSERT_TRUE(now);
    EXPECT_TRUE(std::equal(built->begin(), built->end(), now->image->begin()));
    EXPECT_TRUE(now->marked);
    auto last = btree_delete::read_children_around(pager(), parent, children.back(), children.size() - 1);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->count, children.size());
    EXPECT_EQ(last->before, children[children.size() - 2]);
    EXPECT_EQ(last->at, children.back());
    EXPECT_EQ(last->after, 0u);
  }
}

// A parent that is not packed is parsed, with the parse's errors, and not
// marked.
TEST_F(DeleteTest, ParentsNotPackedAreParsedAndNotMarked) {
  const Pages children = pages(3);
  const std::uint32_t parent = page();
  node(parent, {10, 20}, children);
  auto img = pager().read_page(parent);
  ASSERT_TRUE(img);
  PageData moved = **img;
  move_cells_down(moved, 2);
  ASSERT_TRUE(pager().write_page(parent, moved));
  ASSERT_FALSE(page::packed_interior(bytes_of(*pager().read_page(parent)), children[0]));
  auto around = btree_delete::read_children_around(pager(), parent, children[0], 0);
  ASSERT_TRUE(around) << around.error().to_string();
  EXPECT_EQ(around->count, 3u);
  EXPECT_EQ(around->at, children[0]);
  EXPECT_EQ(around->after, children[1]);
  EXPECT_FALSE(pager().read_page_marked(parent, false)->marked);

  const std::uint32_t a_leaf = page();
  leaf(a_leaf, {{1}}, 0);
  auto not_interior = btree_delete::read_children_around(pager(), a_leaf, children[0], 0);
  ASSERT_FALSE(not_interior);
  EXPECT_NE(not_interior.error().to_string().find("is not an interior page"), std::string::npos);
}

TEST_F(DeleteTest, BorrowFromRightSetsSeparatorToSiblingsNewFirstKey) {
  auto [a, b] = std::pair{page(), page()};
  leaves({a, b}, {{{1}, {2}}, run(10, 16, 1000)});
  node(root_, {10}, {a, b});
  EXPECT_TRUE(remove(2));
  EXPECT_EQ(keys_of(a), (Keys{1, 10}));
  EXPECT_EQ(keys_of(b), (Keys{11, 12, 13, 14, 15}));
  EXPECT_EQ(node_of(root_).keys, Keys{11});
  expect_clean();
}

TEST_F(DeleteTest, BorrowFromLeftSetsSeparatorToBorrowedKey) {
  auto [a, b] = std::pair{page(), page()};
  leaves({a, b}, {run(1, 7, 1000), {{10}, {11}}});
  node(root_, {10}, {a, b});
  EXPECT_TRUE(remove(11));
  EXPECT_EQ(keys_of(a), (Keys{1, 2, 3, 4, 5}));
  EXPECT_EQ(keys_of(b), (Keys{6, 10}));
  EXPECT_EQ(node_of(root_).keys, Keys{6});
  expect_clean();
}

TEST_F(DeleteTest, MergeUnderOneKeyRootCollapsesIntoRootPage) {
  auto [a, b] = std::pair{page(), page()};
  leaves({a, b}, {{{1}, {2}}, {{10}}});  // one cell never lends by bytes
  node(root_, {10}, {a, b});
  EXPECT_TRUE(remove(2));
  EXPECT_TRUE(is_leaf(root_));
  EXPECT_EQ(keys_of(root_), (Keys{1, 10}));
  EXPECT_EQ(free_pages(), (std::set<std::uint32_t>{a, b}));
  expect_clean();
}

TEST_F(DeleteTest, CellBoundDecidesWhetherASiblingLends) {
  // With a bound of 10 a right sibling lends only from 6 cells on.
  struct Case {
    std::int64_t right_cells;
    bool borrows;
  };
  for (Case c : {Case{5, false}, Case{6, true}}) {
    SCOPED_TRACE(c.right_cells);
    ::setenv("DORRA_LEAF_MAX_CELLS", "10", 1);
    auto [a, b] = std::pair{page(), page()};
    leaves({a, b}, {{{1}, {2}}, run(10, 10 + c.right_cells)});
    node(root_, {10}, {a, b});
    EXPECT_TRUE(remove(2));
    if (c.borrows) {
      EXPECT_EQ(keys_of(a), (Keys{1, 10}));
      EXPECT_EQ(node_of(root_).keys, Keys{11});
    } else {
      EXPECT_TRUE(is_leaf(root_));
      EXPECT_EQ(keys_of(root_).size(), 1u + c.right_cells);
    }
    expect_clean();
    ASSERT_TRUE(store_->rollback());
    ASSERT_TRUE(store_->begin_write());
  }
}

TEST_F(DeleteTest, MergeIgnoresTheCellBound) {
  ::setenv("DORRA_LEAF_MAX_CELLS", "4", 1);
  auto [a, b] = std::pair{page(), page()};
  leaves({a, b}, {run(1, 21), run(30, 32)});  // 20 small cells: underfull by bytes
  node(root_, {30}, {a, b});
  EXPECT_TRUE(remove(20));
  EXPECT_TRUE(is_leaf(root_));
  EXPECT_EQ(keys_of(root_).size(), 21u);
  expect_clean();
}

// A merge leaves the left leaf as a rebuild of the joined cells lays it
// out and marks it when both leaves were marked, whether it writes the
// right leaf's cells into the left one's image where it lies or builds the
// page anew: for a left leaf laid out otherwise, and for an image another
// holder still reads, which must keep its bytes.
TEST_F(DeleteTest, AMergedLeafIsTheRebuildMarkedAsOne) {
  struct Case {
    const char* name;
    bool left_marked, right_marked;
    bool left_moved;  // the left leaf's cells a byte off their packed places
    bool held;        // the left leaf's image held by a reader
  };
  const Case cases[] = {
      {"both marked", true, true, false, false},
      {"the left one not marked", false, true, false, false},
      {"the right one not marked", true, false, false, false},
      {"the left one laid out otherwise", true, true, true, false},
      {"the left one's image held", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const Pages p = pages(3);
    // The last leaf, left without key 21, joins the one before it, which
    // cannot lend: the middle one is the left leaf of the merge, read but
    // not written before it.
    leaves(p, {{{1, 100}}, {{10, 1500}, {11, 1500}}, {{20, 1000}, {21, 1000}}});
    node(root_, {10, 20}, p);
    if (c.left_moved) {
      PageData img = **pager().read_page(p[1]);
      const std::size_t content = be::get16(img.data() + 5);
      std::memmove(img.data() + content - 1, img.data() + content, USABLE_SIZE - content);
      img[USABLE_SIZE - 1] = 0;
      for (std::size_t j = 0; j < 2; ++j) {
        std::uint8_t* slot = img.data() + page::kHeaderSize + 2 * j;
        be::put16(slot, static_cast<std::uint16_t>(be::get16(slot) - 1));
      }
      be::put16(img.data() + 5, static_cast<std::uint16_t>(content - 1));
      ASSERT_TRUE(pager().write_page(p[1], img));
      ASSERT_EQ(keys_of(p[1]), (Keys{10, 11}));
    }
    for (std::size_t i : {1, 2}) {
      if (i == 1 ? !c.left_marked : !c.right_marked) continue;
      pager().mark_page(p[i], pager().read_page_marked(p[i], false)->image);
    }
    PageRef held;
    PageData held_bytes{};
    if (c.held) {
      held = *pager().read_page(p[1]);
      held_bytes = *held;
    }
    EXPECT_TRUE(remove(21));
    EXPECT_EQ(node_of(root_).keys, Keys{10});
    EXPECT_EQ(keys_of(p[1]), (Keys{10, 11, 20}));
    EXPECT_TRUE(free_pages().contains(p[2]));
    const PageRef merged = *pager().read_page(p[1]);
    std::vector<Bytes> cells;
    for (std::size_t i = 0; i < 3; ++i) {
      auto cell = page::leaf_cell_bytes(bytes_of(merged), i);
      ASSERT_TRUE(cell);
      cells.emplace_back(cell->begin(), cell->end());
    }
    auto want = page::build_leaf(cells, 0);
    ASSERT_TRUE(want);
    EXPECT_TRUE(*merged == *want);
    EXPECT_EQ(pager().read_page_marked(p[1], false)->marked, c.left_marked && c.right_marked);
    if (c.held) {
      EXPECT_TRUE(*held == held_bytes);
    }
    expect_content({{1, 100}, {10, 1500}, {11, 1500}, {20, 1000}});
    expect_clean();
  }
}

TEST_F(DeleteTest, RedistributesWhenTheJoinedCellsDoNotFit) {
  auto [a, b] = std::pair{page(), page()};
  leaves({a, b}, {{{1, 3000}, {2}}, {{10, 4000}, {11, 4000}}});
  node(root_, {10}, {a, b});
  EXPECT_TRUE(remove(2));
  EXPECT_EQ(keys_of(a), (Keys{1, 10}));
  EXPECT_EQ(keys_of(b), Keys{11});
  EXPECT_EQ(node_of(root_).keys, Keys{11});
  expect_content({{1, 3000}, {10, 4000}, {11, 4000}});
  expect_clean();
}

TEST_F(DeleteTest, LongValuesKeepTheirBytesThroughEveryRewrite) {
  // A borrow, a redistribution, then a merge and the root collapse, with
  // values on overflow chains and one inline value that nearly fills a page;
  // the checker's orphan and leak messages catch any chain left behind.
  auto [a, b] = std::pair{page(), page()};
  std::vector<Cell> left{{1, 8158}, {2, 20000}, {3, 9}};
  std::vector<Cell> right{{10, 16369}, {11, 8157}};
  leaves({a, b}, {left, right});
  node(root_, {10}, {a, b});
  std::vector<Cell> all = left;
  all.insert(all.end(), right.begin(), right.end());
  for (std::int64_t k : {3, 2, 11, 1}) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(remove(k));
    std::erase_if(all, [k](const Cell& c) { return c.key == k; });
    expect_content(all);
    expect_clean();
  }
}

TEST_F(DeleteTest, OnlyChildOfKeylessParentStaysUnderfull) {
  auto [a, b, c, n, k] = std::tuple{page(), page(), page(), page(), page()};
  leaves({a, b, c}, {run(1, 3), run(5, 11, 1000), {{20}}});
  node(n, {5}, {a, b});
  node(k, {}, {c});
  node(root_, {20}, {n, k});
  EXPECT_TRUE(remove(20));
  EXPECT_EQ(keys_of(c), Keys{});
  EXPECT_EQ(node_of(k).children, Pages{c});
  expect_clean();
}

TEST_F(DeleteTest, LastKeyGoneReleasesEveryPageBelowTheRoot) {
  // Two empty siblings that no delete will ever join again, and the last key
  // alone under a keyless page.
  Pages lv = pages(3);
  auto [n, k] = std::pair{page(), page()};
  leaves(lv, {{}, {}, {{30, 9000}}});
  node(n, {10}, {lv[0], lv[1]});
  node(k, {}, {lv[2]});
  node(root_, {20}, {n, k});
  EXPECT_TRUE(remove(30));
  EXPECT_TRUE(is_leaf(root_));
  EXPECT_EQ(keys_of(root_), Keys{});
  auto freed = free_pages();
  EXPECT_EQ(freed.size() + 4, *store_->db_size());  // the overflow page too
  for (std::uint32_t p : {lv[0], lv[1], lv[2], n, k}) EXPECT_TRUE(freed.count(p)) << p;
  expect_clean();
}

TEST_F(DeleteTest, EmptyingALeafBesideKeysReadsAsLeavingItACell) {
  // Leaf a merges into its sibling either way; only the first case empties
  // it. With the sibling's keys kept, the tree's right edge is not read to
  // learn whether any key is left.
  struct Case {
    std::vector<Cell> a;
    std::int64_t key;
  };
  std::vector<std::uint64_t> reads;
  for (const Case& c : {Case{{{1}}, 1}, Case{{{1}, {2}}, 2}}) {
    auto [a, b, d] = std::tuple{page(), page(), page()};
    leaves({a, b, d}, {c.a, run(10, 14), run(20, 24)});
    node(root_, {10, 20}, {a, b, d});
    pager().reset_read_count();
    EXPECT_TRUE(remove(c.key));
    reads.push_back(pager().read_count());
    EXPECT_EQ(node_of(root_).children, (Pages{a, d}));
    expect_clean();
    ASSERT_TRUE(store_->rollback());
    ASSERT_TRUE(store_->begin_write());
  }
  EXPECT_EQ(reads[0], reads[1]);
}

// --- interior rebalance ------------------------------------------------------------

TEST_F(DeleteTest, UnderfullInteriorRotatesFromTheRight) {
  ::setenv("DORRA_LEAF_MAX_CELLS", "4", 1);
  Pages lv = pages(6);
  auto [n, m] = std::pair{page(), page()};
  leaves(lv, {{{1}, {2}}, {{10}, {11}}, {{20}, {21}}, {{30}, {31}}, {{40}, {41}}, {{50}, {51}}});
  node(n, {10}, {lv[0], lv[1]});
  node(m, {30, 40, 50}, {lv[2], lv[3], lv[4], lv[5]});
  node(root_, {20}, {n, m});
  EXPECT_TRUE(remove(2));  // the leaves merge, N is left without keys
  EXPECT_EQ(node_of(root_).keys, Keys{30});
  auto nn = node_of(n), mm = node_of(m);
  EXPECT_EQ(nn.keys, Keys{20});
  EXPECT_EQ(nn.children, (Pages{lv[0], lv[2]}));
  EXPECT_EQ(mm.keys, (Keys{40, 50}));
  EXPECT_EQ(mm.children, (Pages{lv[3], lv[4], lv[5]}));
  expect_clean();
}

TEST_F(DeleteTest, UnderfullInteriorRotatesFromTheLeft) {
  ::setenv("DORRA_LEAF_MAX_CELLS", "4", 1);
  Pages lv = pages(6);
  auto [m, n] = std::pair{page(), page()};
  leaves(lv, {{{1}, {2}}, {{10}, {11}}, {{20}, {21}}, {{30}, {31}}, {{40}, {41}}, {{50}, {51}}});
  node(m, {10, 20, 30}, {lv[0], lv[1], lv[2], lv[3]});
  node(n, {50}, {lv[4], lv[5]});
  node(root_, {40}, {m, n});
  EXPECT_TRUE(remove(51));
  EXPECT_EQ(node_of(root_).keys, Keys{30});
  auto nn = node_of(n);
  EXPECT_EQ(nn.keys, Keys{40});
  EXPECT_EQ(nn.children, (Pages{lv[3], lv[4]}));
  EXPECT_EQ(node_of(m).keys, (Keys{10, 20}));
  expect_clean();
}

TEST_F(DeleteTest, KeylessNeighbourMergesAndTheRootLosesALevel) {
  // A bound of 0 still lets a merged page hold one key, as the split does.
  for (const char* bound : {"4", "0"}) {
    SCOPED_TRACE(bound);
    ::setenv("DORRA_LEAF_MAX_CELLS", bound, 1);
    Pages lv = pages(3);
    auto [n, k] = std::pair{page(), page()};
    leaves(lv, {{{1}, {2}}, {{10}}, {{20}}});
    node(n, {10}, {lv[0], lv[1]});
    node(k, {}, {lv[2]});
    node(root_, {20}, {n, k});
    EXPECT_TRUE(remove(2));
    auto r = node_of(root_);
    EXPECT_EQ(r.keys, Keys{20});
    EXPECT_EQ(r.children, (Pages{lv[0], lv[2]}));
    EXPECT_EQ(free_pages(), (std::set<std::uint32_t>{lv[1], k, n}));
    expect_content({{1}, {10}, {20}});
    expect_clean();
    ASSERT_TRUE(store_->rollback());
    ASSERT_TRUE(store_->begin_write());
  }
}

TEST_F(DeleteTest, InteriorPagesTooFullToMergeAreCutAnew) {
  // Nine-byte keys: 272 of them stay under half a page, and the joined
  // 546 keys overflow one.
  auto [l, r] = std::pair{page(), page()};
  Keys lk, rk;
  Pages lc, rc;
  for (int i = 0; i < 272; ++i) lk.push_back(-1000000 + i);
  for (int i = 0; i < 273; ++i) rk.push_back(-500000 + i);
  for (std::size_t i = 0; i <= lk.size(); ++i) lc.push_back(static_cast<std::uint32_t>(100 + i));
  for (std::size_t i = 0; i <= rk.size(); ++i) rc.push_back(static_cast<std::uint32_t>(1000 + i));
  node(l, lk, lc);
  node(r, rk, rc);
  node(root_, {-600000}, {l, r});
  ASSERT_TRUE(btree_delete::interior_underfull(lk));
  ASSERT_TRUE(btree_delete::interior_underfull(Keys(rk.begin() + 1, rk.end())));
  ASSERT_TRUE(btree_delete::merge_or_redistribute_interior(pager(), {}, l, r, root_, 0));
  auto nl = node_of(l), nr = node_of(r), top = node_of(root_);
  EXPECT_EQ(nl.keys.size() + nr.keys.size() + 1, 546u);
  EXPECT_LE(std::max(nl.keys.size(), nr.keys.size()) - std::min(nl.keys.size(), nr.keys.size()), 1u);
  ASSERT_EQ(top.keys.size(), 1u);
  EXPECT_LT(nl.keys.back(), top.keys[0]);
  EXPECT_LT(top.keys[0], nr.keys.front());
  EXPECT_EQ(nl.children.front(), 100u);
  EXPECT_EQ(nr.children.back(), rc.back());
  EXPECT_EQ(nl.children.size() + nr.children.size(), lc.size() + rc.size());
}

TEST_F(DeleteTest, LongerSeparatorSplitsAFullParent) {
  // A root of 1022 two-byte-varint separators fills its page to the byte;
  // a borrow that brings up a three-byte key makes it split.
  Pages lv = pages(1023);
  Keys seps;
  for (int j = 0; j < 1022; ++j) seps.push_back(200 + 10 * j);
  std::vector<std::vector<Cell>> cells;
  cells.push_back({{100}});
  for (int j = 1; j < 1022; ++j) cells.push_back({{seps[j - 1]}});
  cells.back().push_back({seps[1020] + 1});
  std::vector<Cell> last{{seps[1021]}};
  for (int k = 20000; k < 20006; ++k) last.push_back({k, 1000});
  cells.push_back(last);
  leaves(lv, cells);
  node(root_, seps, lv);
  ASSERT_EQ(page::interior_size(seps), USABLE_SIZE);
  EXPECT_TRUE(remove(seps[1020] + 1));
  auto top = node_of(root_);
  EXPECT_EQ(top.keys, Keys{20000});  // the new separator went up
  ASSERT_EQ(top.children.size(), 2u);
  EXPECT_EQ(node_of(top.children[0]).keys.size(), 1021u);
  EXPECT_EQ(node_of(top.children[1]).keys, Keys{});
  expect_clean();
}

// --- the largest key ---------------------------------------------------------------

TEST_F(DeleteTest, MaxKeyTurnsBackPastEmptyRightmostLeaves) {
  // Empty leaves that are only children of keyless pages, two levels deep.
  Pages lv = pages(3);
  auto [k1, k2, n] = std::tuple{page(), page(), page()};
  leaves(lv, {{{5}, {7}}, {}, {}});
  node(k1, {}, {lv[1]});
  node(n, {20}, {k1, lv[2]});  // sound shape is not needed for the walk
  node(k2, {}, {n});
  node(root_, {10}, {lv[0], k2});
  EXPECT_EQ(*BTreeCursor(pager(), root_).max_key(), std::optional<std::int64_t>(7));
  leaf(lv[0], {}, lv[1]);
  EXPECT_EQ(*BTreeCursor(pager(), root_).max_key(), std::nullopt);
}

TEST_F(DeleteTest, MaxKeyAfterKeylessSplitAndDeleteOfNewestKey) {
  // The shape the interior split leaves behind under a bound of 4: the newest
  // leaf alone under a keyless page. Numbering rows by the largest key plus
  // one must not come back to key 1.
  ::setenv("DORRA_LEAF_MAX_CELLS", "4", 1);
  ASSERT_TRUE(store_->commit());
  Tree t = store_->tree(root_);
  for (std::int64_t k = 1; k <= 11; ++k) ASSERT_TRUE(t.insert(k, value_of(k, 3000)));
  auto top = node_of(root_);
  ASSERT_EQ(top.keys, Keys{11});
  ASSERT_EQ(node_of(top.children[1]).keys, Keys{});
  ASSERT_TRUE(t.remove(11));
  std::uint32_t rightmost = node_of(top.children[1]).children[0];
  ASSERT_EQ(keys_of(rightmost), Keys{});
  auto max = t.max_key();
  ASSERT_TRUE(max);
  ASSERT_EQ(*max, std::optional<std::int64_t>(10));
  ASSERT_TRUE(t.insert(**max + 1, value_of(99, 5)));
  EXPECT_EQ(*t.get(1), std::optional<Bytes>(value_of(1, 3000)));
  EXPECT_EQ(t.full_scan()->size(), 11u);
  ASSERT_TRUE(store_->begin_write());
  expect_clean();
}

// An insert tells how many pages max_key reads next, when its key went down
// the right pointers past the last cell of the last leaf without a split;
// max_key must then read exactly that many and find that key. Keys
// appended in order, then below a separator the deletes left behind (the
// walk turns back past the emptied last leaf), in the middle and over a
// present key: those tell nothing.
TEST_F(DeleteTest, InsertsDownTheRightEdgeTellMaxKeysReads) {
  ::setenv("DORRA_LEAF_MAX_CELLS", "4", 1);
  ASSERT_TRUE(store_->commit());
  Tree t = store_->tree(root_);
  for (std::int64_t k = 1; k <= 11; ++k) ASSERT_TRUE(t.insert(k, value_of(k, 3000)));
  ASSERT_TRUE(t.remove(11));
  ASSERT_TRUE(t.remove(10));
  struct Step {
    std::int64_t key;
    std::size_t len;
    bool tells;  // whether the insert must tell
  };
  const Step steps[] = {
      {10, 5, false},   // below the separator 11 that the deletes left: the last leaf stays empty
      {12, 5, true},    // past every separator, into the emptied last leaf
      {13, 5, true},    {14, 5, true},
      {4, 7, false},    // present
      {15, 3000, true}, // the fourth cell
      {16, 5, false},   // the split path (here it keeps the five cells on one leaf)
      {30, 5, false},   // the leaf past its bound: the split path again
  };
  ASSERT_TRUE(store_->begin_write());
  std::size_t told = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.key);
    BTreeCursor cursor(pager(), root_);
    ASSERT_TRUE(cursor.insert(st.key, value_of(st.key, st.len)));
    const std::size_t reads = cursor.right_edge_reads();
    EXPECT_EQ(reads > 0, st.tells);
    if (reads == 0) continue;
    ++told;
    pager().reset_read_count();
    auto max = BTreeCursor(pager(), root_).max_key();
    ASSERT_TRUE(max);
    EXPECT_EQ(*max, std::optional<std::int64_t>(st.key));
    EXPECT_EQ(pager().read_count(), reads);
  }
  EXPECT_EQ(told, 4u);
  expect_clean();
}

// --- damage ---------------------------------------------------------------------

// A leaf image with `cells` placed at `at` (in cell order; 0 places a cell
// right below the one before it), the rest zero.
PageData raw_leaf(const std::vector<Bytes>& cells, const std::vector<std::size_t>& at, std::uint32_t next) {
  PageData d{};
  std::size_t top = USABLE_SIZE, low = USABLE_SIZE;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::size_t where = at[i] ? at[i] : top - cells[i].size();
    std::memcpy(d.data() + where, cells[i].data(), cells[i].size());
    d[page::kHeaderSize + 2 * i] = static_cast<std::uint8_t>(where >> 8);
    d[page::kHeaderSize + 2 * i + 1] = static_cast<std::uint8_t>(where);
    top = where;
    low = std::min(low, where);
  }
  d[0] = page::kLeaf;
  d[3] = static_cast<std::uint8_t>(cells.size() >> 8);
  d[4] = static_cast<std::uint8_t>(cells.size());
  d[5] = static_cast<std::uint8_t>(low >> 8);
  d[6] = static_cast<std::uint8_t>(low);
  d[11] = static_cast<std::uint8_t>(next);
  return d;
}

// Whatever the layout of the leaf, a removal writes the image a packing of
// the other cells gives, and measures the fill the leaf is left with as
// reading it again would; a damaged cell it carries fails it as reading
// the cells one by one does, and a removed cell that runs past the page is
// only dropped.
TEST_F(DeleteTest, RemovalLeavesTheLeafAPackingOfTheOtherCells) {
  auto pg = page();
  Bytes chain_value(9000, 0x5a);
  auto chain = overflow::write_chain(pager(), chain_value);
  ASSERT_TRUE(chain);
  std::vector<Bytes> cells;
  for (std::int64_t k = 1; k <= 9; ++k) cells.push_back(page::make_inline_cell(k * 10, value_of(k, 40 + 30 * k)));
  cells[4] = page::make_overflow_cell(50, chain_value.size(), *chain);
  const std::size_t n = cells.size();
  std::vector<std::size_t> packed(n, 0), gap(n, 0), upward(n, 0);
  gap[5] = USABLE_SIZE - 700;  // a hole above cell 5, the rest below it again
  for (std::size_t i = 0, at = 200; i < n; at += cells[i++].size()) upward[i] = at;
  struct Layout {
    const char* name;
    std::vector<std::size_t>* at;
  } layouts[] = {{"packed", &packed}, {"hole", &gap}, {"upward", &upward}};
  for (const Layout& layout : layouts) {
    for (std::size_t gone = 0; gone < n; ++gone) {
      for (bool held : {false, true}) {
        SCOPED_TRACE(std::string(layout.name) + " without cell " + std::to_string(gone) + (held ? " held" : ""));
        PageData before = raw_leaf(cells, *layout.at, 7);
        ASSERT_TRUE(pager().write_page(pg, before));
        std::vector<page::Image> rest;
        std::size_t used = page::kHeaderSize;
        for (std::size_t i = 0; i < n; ++i) {
          if (i == gone) continue;
          rest.emplace_back(cells[i]);
          used += 2 + cells[i].size();
        }
        auto want = page::build_leaf(rest, 7);
        ASSERT_TRUE(want);
        // A reader holding the image leaves the removal a copy to write.
        auto holder = held ? pager().read_page(pg) : StorageResult<PageRef>(PageRef{});
        btree_delete::LeafFill fill;
        std::int64_t key = static_cast<std::int64_t>(gone + 1) * 10;
        auto r = btree_delete::remove_from_leaf(pager(), pg, key, &fill);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_TRUE(*r);
        auto after = pager().read_page(pg);
        ASSERT_TRUE(after);
        EXPECT_TRUE(std::equal(want->begin(), want->end(), (*after)->begin()));
        if (held) {
          EXPECT_TRUE(std::equal(before.begin(), before.end(), (**holder).begin()));
        }
        EXPECT_TRUE(fill.known);
        EXPECT_EQ(fill.cells, n - 1);
        EXPECT_EQ(fill.used, used);
        EXPECT_EQ(*btree_delete::leaf_underfull(pager(), pg, fill), *btree_delete::leaf_underfull(pager(), pg));
        if (gone == 4) {  // its chain went back to the free list; a new one for the next case
          EXPECT_TRUE(free_pages().count(*chain));
          chain = overflow::write_chain(pager(), chain_value);
          ASSERT_TRUE(chain);
          cells[4] = page::make_overflow_cell(50, chain_value.size(), *chain);
        }
      }
    }
  }

  // Damage in a cell the removal carries fails it as reading the cells one
  // by one does, the leaf left as it was.
  std::vector<Bytes> damaged = cells;
  damaged[4] = page::make_inline_cell(50, value_of(5, 40));
  damaged[6] = page::make_inline_cell(70, value_of(7, 200));
  damaged[6][1] = 0xbe;  // its length now 8,000: past the page, yet inline
  damaged[6][2] = 0x40;
  const PageData too_long = raw_leaf(damaged, packed, 0);
  PageData off_page = too_long;
  off_page[page::kHeaderSize + 2 * 6] = 0xff;  // the pointer leaves the usable area
  for (const PageData* bad : std::initializer_list<const PageData*>{&too_long, &off_page}) {
    auto expected = page::leaf_cell_bytes(page::Image(bad->data(), bad->size()), 6);
    ASSERT_FALSE(expected);
    ASSERT_TRUE(pager().write_page(pg, *bad));
    auto r = btree_delete::remove_from_leaf(pager(), pg, 30);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), expected.error().detail());
    auto after = pager().read_page(pg);
    ASSERT_TRUE(after);
    EXPECT_TRUE(std::equal(bad->begin(), bad->end(), (*after)->begin()));
  }
  // The cell past the page removed itself is only dropped.
  ASSERT_TRUE(pager().write_page(pg, too_long));
  btree_delete::LeafFill fill;
  auto r = btree_delete::remove_from_leaf(pager(), pg, 70, &fill);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fill.known);
  std::vector<page::Image> rest;
  for (std::size_t i = 0; i < n; ++i)
    if (i != 6) rest.emplace_back(damaged[i]);
  auto want = page::build_leaf(rest, 0);
  auto after = pager().read_page(pg);
  ASSERT_TRUE(want && after);
  EXPECT_TRUE(std::equal(want->begin(), want->end(), (*after)->begin()));
}

TEST_F(DeleteTest, DamagedShapesEndInErrors) {
  auto [a, x] = std::pair{page(), page()};
  leaves({a}, {{{1}, {2}}});
  node(x, {50}, {a, a});
  node(root_, {10}, {a, x});  // a leaf beside an interior page
  auto r = BTreeCursor(pager(), root_).remove(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "rebalance: page " + std::to_string(x) + " is not a leaf");

  EXPECT_EQ(btree_delete::rebalance_leaf(pager(), {PathFrame{root_, 1}}, a).error().detail(),
            "rebalance_leaf: parent child index mismatch");
  EXPECT_EQ(btree_delete::check_interior_underflow(pager(), {PathFrame{root_, 0}}, x).error().detail(),
            "check_interior_underflow: parent child index mismatch");

  node(root_, {10}, {a, a});
  EXPECT_EQ(BTreeCursor(pager(), root_).remove(1).error().detail(),
            "rebalance: page " + std::to_string(a) + " is its own sibling");

  node(root_, {10}, {a, root_});  // the right pointer loops
  auto m = BTreeCursor(pager(), root_).max_key();
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().detail().find("revisits a page"), std::string::npos);
}

}  // namespace
}  // namespace vmn::store
