// Overflow chains, page splits, page-read counts and the facade's row
// counts, on small stores built through the cursor and the Store facade.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "be.hpp"
#include "btree/chain_reader.hpp"
#include "btree/split.hpp"
#include "vmn/store/btree/cursor.hpp"
#include "vmn/store/btree/leaf_hints.hpp"
#include "vmn/store/btree/overflow.hpp"
#include "vmn/store/btree/page.hpp"
#include "vmn/store/freelist.hpp"
#include "vmn/store/store.hpp"

namespace vmn::store {
namespace {

Bytes fill(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DORRA_LEAF_MAX_CELLS");
    dir_ = std::filesystem::temp_directory_path() /
           ("dorra_tree_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "t.db").string();
    auto s = Store::open(path_);
    ASSERT_TRUE(s) << s.error().to_string();
    store_ = std::move(*s);
    auto root = store_->create_tree();
    ASSERT_TRUE(root);
    root_ = *root;
  }
  void TearDown() override {
    ::unsetenv("DORRA_LEAF_MAX_CELLS");
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  Pager& pager() { return store_->pager(); }
  PageRef page(std::uint32_t p) { return *pager().read_page(p); }
  std::uint32_t db_size() { return *store_->db_size(); }
  void insert(std::int64_t k, const Bytes& v) {
    auto r = store_->tree(root_).insert(k, v);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // A fresh store, in a write transaction, whose root leaf holds keys 0,
  // 10, ..., 90, key 30's record on overflow pages when `spilled_30`.
  void fresh_leaf_of_ten(bool spilled_30) {
    TearDown();
    SetUp();
    ASSERT_TRUE(store_->begin_write());
    for (std::int64_t k = 0; k < 100; k += 10) {
      insert(k, fill(k == 30 && spilled_30 ? MAX_INLINE_PAYLOAD + 1 : 40, static_cast<std::uint8_t>(k)));
    }
  }
  page::InteriorNode interior(std::uint32_t p) { return *page::parse_interior(bytes_of(page(p))); }
  std::vector<std::int64_t> keys(std::uint32_t p) { return *page::parse_leaf(bytes_of(page(p))); }
  std::vector<std::string> check() { return *store_->check_integrity(root_); }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
  std::uint32_t root_ = 0;
  // Each leaf of the tree must equal a fresh packing of its own cells;
  // `cells_seen` (when given) receives the number of cells on the leaves.
  void expect_leaves_canonical(const std::string& when, std::size_t* cells_seen = nullptr) {
    auto leaf = BTreeCursor(pager(), root_).first_leaf();
    ASSERT_TRUE(leaf);
    std::size_t seen = 0;
    for (std::uint32_t p = *leaf; p != 0;) {
      auto img = page(p);
      std::vector<Bytes> cells;
      std::size_t n = page::cell_count_and_content_start(bytes_of(img)).cell_count;
      for (std::size_t i = 0; i < n; ++i) {
        auto cell = page::leaf_cell_bytes(bytes_of(img), i);
        ASSERT_TRUE(cell);
        cells.emplace_back(cell->begin(), cell->end());
      }
      seen += n;
      auto packed = page::build_leaf(cells, page::right_pointer(bytes_of(img)));
      ASSERT_TRUE(packed);
      EXPECT_TRUE(std::equal(packed->begin(), packed->begin() + USABLE_SIZE, img->begin()))
          << when << ", leaf " << p;
      p = page::right_pointer(bytes_of(img));
    }
    if (cells_seen != nullptr) *cells_seen = seen;
  }
};

std::size_t be16(const PageData& d, std::size_t at) { return std::size_t{d[at]} << 8 | d[at + 1]; }


// --- leaf hints ---------------------------------------------------------------

// The hints give the leaves in chain order through several levels of
// interior pages (keyless ones among them), from the leftmost or from
// where a key's descent lands, and only from the cache: a
// walk of a store that has cached nothing yet gets none, and counts and
// visits exactly what a walk with them does.
TEST_F(TreeTest, LeafHintsFollowTheChainFromTheCacheOnly) {
  ::setenv("DORRA_LEAF_MAX_CELLS", "4", 1);
  auto deep = [&] {
    auto top = page(root_);
    return *page::page_type(bytes_of(top)) == page::PageType::Interior &&
           *page::page_type(bytes_of(page(interior(root_).children[0]))) == page::PageType::Interior;
  };
  std::int64_t k = 0;
  for (; k < 2000 && !deep(); ++k) insert(k, fill(2000));
  ASSERT_TRUE(deep());
  for (const std::int64_t end = k + 60; k < end; ++k) insert(k, fill(2000));
  ::unsetenv("DORRA_LEAF_MAX_CELLS");

  auto walk = [&](std::vector<std::uint32_t>& leaves) {
    pager().reset_read_count();
    auto r = BTreeCursor(pager(), root_).full_scan_leaves(
        [&](std::uint32_t p, const Pager::MarkedPage&) -> StorageResult<bool> {
          leaves.push_back(p);
          return true;
        });
    EXPECT_TRUE(r);
    return pager().read_count();
  };
  auto hinted = [&] {
    LeafHints hints(pager(), root_);
    std::vector<std::uint32_t> out;
    for (std::uint32_t p; (p = hints.next()) != 0;) out.push_back(p);
    return out;
  };

  store_.reset();
  auto reopened = Store::open(path_);
  ASSERT_TRUE(reopened);
  store_ = std::move(*reopened);
  EXPECT_TRUE(hinted().empty()) << "nothing cached";
  std::vector<std::uint32_t> cold, warm;
  const std::uint64_t cold_reads = walk(cold);
  // The walk read the first interior page of each level only: the hints
  // end with that page's leaves.
  const std::vector<std::uint32_t> some = hinted();
  EXPECT_FALSE(some.empty());
  EXPECT_LT(some.size(), cold.size());
  EXPECT_TRUE(std::equal(some.begin(), some.end(), cold.begin()));
  for (std::int64_t key = 0; key < k; ++key) ASSERT_TRUE(store_->tree(root_).get(key));
  EXPECT_EQ(hinted(), cold);
  // From a key: the leaf its descent lands on, then on along the chain.
  for (const std::int64_t key : {std::int64_t{0}, k / 3, k - 1, k + 100}) {
    auto at = BTreeCursor(pager(), root_).seek(key);
    ASSERT_TRUE(at);
    const auto from = std::find(cold.begin(), cold.end(), at->leaf);
    ASSERT_NE(from, cold.end());
    LeafHints hints(pager(), root_, key);
    std::vector<std::uint32_t> out;
    for (std::uint32_t p; (p = hints.next()) != 0;) out.push_back(p);
    EXPECT_EQ(out, std::vector<std::uint32_t>(from, cold.end())) << "key " << key;
  }
  const std::size_t cached = pager().cached_pages();
  EXPECT_EQ(walk(warm), cold_reads);
  EXPECT_EQ(warm, cold);
  EXPECT_EQ(pager().cached_pages(), cached);
}

// --- overflow chains --------------------------------------------------------

// The header is edited where it lies only while the cache alone holds it:
// an image of page 1 handed out before keeps the bytes it had, edit after
// edit, and each edit is counted and noted as a write of the page.
TEST_F(TreeTest, HeaderEditsLeaveAHeldHeaderAsItWas) {
  ASSERT_TRUE(store_->begin_write());
  ASSERT_TRUE(pager().append_page());  // the header now dirty
  const std::uint32_t pages = db_size();
  auto held = pager().read_page(1);
  ASSERT_TRUE(held);
  const Bytes before((*held)->begin(), (*held)->end());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "held" : "let go");
    const std::uint64_t writes = pager().page_writes();
    const std::uint64_t mark = pager().change_mark();
    ASSERT_TRUE(pager().append_page());
    ASSERT_TRUE(pager().write_header_u32(HDR_FREE_COUNT, 7 + round));
    EXPECT_EQ(pager().page_writes() - writes, 3u);  // the new page, and the header twice
    std::vector<std::uint32_t> changed;
    std::vector<std::uint8_t> kept;
    ASSERT_TRUE(pager().changes_since(mark, changed, kept));
    EXPECT_EQ(std::count(changed.begin(), changed.end(), 1u), 2);
    EXPECT_EQ(db_size(), pages + 1 + round);
    EXPECT_EQ(*pager().header_u32(HDR_FREE_COUNT), 7u + round);
    if (round == 0) {
      EXPECT_EQ(Bytes((*held)->begin(), (*held)->end()), before);
      held = {};
    }
  }
  ASSERT_TRUE(store_->commit());
  EXPECT_EQ(db_size(), pages + 2);
  EXPECT_EQ(*pager().header_u32(HDR_FREE_COUNT), 8u);
}

TEST_F(TreeTest, ChainLayoutAtPageBoundaries) {
  ASSERT_TRUE(pager().begin_write());
  struct Case {
    std::size_t len;
    std::size_t pages;
  };
  for (Case c : {Case{8158, 1}, Case{8184, 1}, Case{8185, 2}, Case{16368, 2}, Case{16369, 3}}) {
    Bytes v = fill(c.len, static_cast<std::uint8_t>(c.len));
    std::uint32_t before = db_size();
    auto first = overflow::write_chain(pager(), v);
    ASSERT_TRUE(first);
    EXPECT_EQ(db_size() - before, c.pages) << c.len;
    // The last page carries the rest of the value, then zeros.
    std::uint32_t p = *first;
    for (std::size_t k = 1; k < c.pages; ++k) p = *page::read_u32_at(bytes_of(page(p)), 0);
    auto last = page(p);
    EXPECT_EQ(*page::read_u32_at(bytes_of(last), 0), 0u);
    std::size_t rest = c.len - (c.pages - 1) * overflow::kPayloadPerPage;
    EXPECT_TRUE(std::equal(v.end() - static_cast<std::ptrdiff_t>(rest), v.end(), last->begin() + 4));
    EXPECT_TRUE(std::all_of(last->begin() + 4 + static_cast<std::ptrdiff_t>(rest), last->begin() + USABLE_SIZE,
                            [](std::uint8_t b) { return b == 0; }));
    auto back = overflow::read_chain(pager(), *first, c.len);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
  }
  EXPECT_EQ(overflow::write_chain(pager(), Bytes{}).error().detail(), "overflow: payload must be non-empty");
}

TEST_F(TreeTest, ChainReadAndFreeErrors) {
  ASSERT_TRUE(pager().begin_write());
  auto first = overflow::write_chain(pager(), fill(3 * overflow::kPayloadPerPage));
  ASSERT_TRUE(first);
  std::uint32_t f = *first;
  auto detail = [&](std::uint64_t len) { return overflow::read_chain(pager(), f, len).error().detail(); };
  std::string from = "overflow chain from page " + std::to_string(f);
  EXPECT_EQ(detail(3 * 8184 + 1), from + ": collected 24552 of 24553 bytes");
  EXPECT_EQ(detail(2 * 8184 - 1), from + ": exceeds declared 16367 bytes");
  // A last page holding more than is missing gives only what is missing.
  EXPECT_EQ(overflow::read_chain(pager(), f, 2 * 8184 + 5)->size(), 2u * 8184 + 5);

  // The last page links back to the first: a cycle, for reads and frees.
  std::uint32_t second = *page::read_u32_at(bytes_of(page(f)), 0);
  std::uint32_t third = *page::read_u32_at(bytes_of(page(second)), 0);
  PageData img = *page(third);
  img[0] = static_cast<std::uint8_t>(f >> 24);
  img[1] = static_cast<std::uint8_t>(f >> 16);
  img[2] = static_cast<std::uint8_t>(f >> 8);
  img[3] = static_cast<std::uint8_t>(f);
  ASSERT_TRUE(pager().write_page(third, img));
  EXPECT_EQ(detail(1 << 20), "overflow chain cycle at page " + std::to_string(f));

  // A link past the end fails before that page is read.
  img[0] = img[1] = 0;
  img[2] = 0x7f;
  img[3] = 0xff;
  ASSERT_TRUE(pager().write_page(third, img));
  pager().reset_read_count();
  auto r = overflow::read_chain(pager(), f, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "page 32767 out of bounds (db_size=" + std::to_string(db_size()) + ")");
  EXPECT_EQ(pager().read_count(), 3u);

  img[2] = static_cast<std::uint8_t>(f >> 8);
  img[3] = static_cast<std::uint8_t>(f);
  ASSERT_TRUE(pager().write_page(third, img));
  auto freed = overflow::free_chain(pager(), f);
  ASSERT_FALSE(freed);
  EXPECT_EQ(freed.error().detail(), "overflow chain cycle during free at page " + std::to_string(f));
  // A damaged link naming the header page: the header is never made a trunk.
  std::uint32_t pages = db_size();
  freed = overflow::free_chain(pager(), 1);
  ASSERT_FALSE(freed);
  EXPECT_EQ(freed.error().to_string(),
            "freelist corruption: free page 1 outside the store (db_size=" + std::to_string(pages) + ")");
  EXPECT_EQ(db_size(), pages);
  ASSERT_TRUE(pager().rollback());
}

TEST_F(TreeTest, ReplacingAcrossTheInlineLimit) {
  insert(1, fill(100));
  insert(1, fill(8158));  // the cell turns into an overflow cell
  auto leaf = page(root_);
  auto cell = page::leaf_cell(bytes_of(leaf), 0);
  ASSERT_TRUE(cell);
  EXPECT_TRUE(cell->overflow);
  EXPECT_EQ(*store_->free_page_count(), 0u);
  insert(1, fill(5));  // and back: its chain is freed
  EXPECT_EQ(*store_->free_page_count(), 1u);
  EXPECT_EQ(**store_->tree(root_).get(1), fill(5));
  EXPECT_EQ(check(), std::vector<std::string>{});
}

TEST_F(TreeTest, RewrittenLeavesAreCanonicallyPacked) {
  // Inserts at every position, growing and shrinking replacements and
  // overflow cells: each leaf must equal a fresh packing of its own cells.
  ASSERT_TRUE(store_->begin_write());
  std::uint64_t seed = 42;
  auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull, seed >> 33; };
  for (int op = 0; op < 3000; ++op) {
    std::int64_t key = static_cast<std::int64_t>(next() % 400) - 200;
    std::size_t len = next() % 10 == 0 ? 9000 : next() % 300;
    insert(key, fill(len, static_cast<std::uint8_t>(op)));
  }
  ASSERT_NO_FATAL_FAILURE(expect_leaves_canonical("after the inserts"));
  EXPECT_EQ(check(), std::vector<std::string>{});
  ASSERT_TRUE(store_->commit());
}

// Removals that borrow, merge and redistribute: the leaves they write are
// laid out from the records both leaves held, inline ones as they lay in
// the pages read, in buffers that held other pages before. Each leaf must
// equal a fresh packing of its own cells (nothing of an earlier page left in
// its free gap) and the tree must hold the model's, spilled records
// included, at every size down to empty, with the cell-count bound at its
// default and small enough to make full leaves lend.
TEST_F(TreeTest, RebalancedLeavesArePackedAnew) {
  for (const char* bound : {"", "6"}) {
    SCOPED_TRACE(testing::Message() << "bound '" << bound << "'");
    TearDown();  // a fresh store per bound; the fixture clears the bound
    SetUp();
    if (*bound) ::setenv("DORRA_LEAF_MAX_CELLS", bound, 1);
    ASSERT_TRUE(store_->begin_write());
    std::map<std::int64_t, Bytes> model;
    std::uint64_t seed = 11;
    auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull, seed >> 33; };
    for (std::int64_t k = 0; k < 300; ++k) {
      const std::uint64_t kind = next() % 10;
      const std::size_t len = kind < 4 ? 10 + next() % 900 : kind < 9 ? 2000 + next() % 5000 : 8200 + next() % 9000;
      insert(k, model[k] = fill(len, static_cast<std::uint8_t>(k)));
    }
    ASSERT_TRUE(store_->commit());
    std::vector<std::int64_t> order;
    for (const auto& [k, v] : model) order.push_back(k);
    for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[next() % i]);
    ASSERT_TRUE(store_->begin_write());
    for (std::size_t i = 0; i < order.size(); ++i) {
      ASSERT_TRUE(store_->tree(root_).remove(order[i]));
      model.erase(order[i]);
      if (i % 7 != 0 && i + 1 != order.size()) continue;
      const std::string when = "after " + std::to_string(i + 1) + " removals";
      ASSERT_NO_FATAL_FAILURE(expect_leaves_canonical(when));
      for (const auto& [k, v] : model) ASSERT_EQ(**store_->tree(root_).get(k), v) << when << ", key " << k;
    }
    EXPECT_EQ(check(), std::vector<std::string>{});
    ASSERT_TRUE(store_->commit());
  }
}

// Replacements that keep a cell's size are written over in a copy of the
// leaf; the result must still be the canonical packing, and the contents
// must match, whatever the cell's place in its leaf and its payload length.
TEST_F(TreeTest, SameSizeReplacementsKeepLeavesPacked) {
  struct Case {
    const char* name;
    std::size_t len;  // every payload of the run
    int keys;
  };
  const Case cases[] = {{"empty payloads", 0, 600},
                        {"small", 13, 400},
                        {"several per leaf", 700, 60},
                        {"one per leaf", MAX_INLINE_PAYLOAD, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // a fresh store per case
    SetUp();
    std::map<std::int64_t, Bytes> want;
    ASSERT_TRUE(store_->begin_write());
    for (int k = 0; k < c.keys; ++k) {
      want[k] = fill(c.len, static_cast<std::uint8_t>(k));
      insert(k, want[k]);
    }
    // Every key over, then a size change among same-size ones, then the
    // same again: first, last and middle cells of every leaf are rewritten.
    for (int round = 0; round < 3; ++round) {
      // Each round in a transaction of its own: pages written and stamped
      // by one commit are the ones the next round copies.
      ASSERT_TRUE(store_->commit());
      ASSERT_TRUE(store_->begin_write());
      for (int k = 0; k < c.keys; ++k) {
        const bool resize = round == 1 && k % 7 == 3 && c.len > 0 && c.len < MAX_INLINE_PAYLOAD;
        want[k] = fill(resize ? c.len - 1 : c.len, static_cast<std::uint8_t>(k + 31 * round));
        insert(k, want[k]);
      }
    }
    ASSERT_TRUE(store_->commit());
    for (const auto& [k, v] : want) ASSERT_EQ(**store_->tree(root_).get(k), v) << k;
    // And as the file holds them.
    store_.reset();
    auto reopened = Store::open(path_);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    store_ = std::move(*reopened);
    for (const auto& [k, v] : want) ASSERT_EQ(**store_->tree(root_).get(k), v) << "reopened, key " << k;
    ASSERT_NO_FATAL_FAILURE(expect_leaves_canonical("reopened"));
    EXPECT_EQ(check(), std::vector<std::string>{});
  }
}

// A rewrite of a leaf the open transaction wrote already (same size,
// another size, a new cell) edits the cached image itself. In both journal
// modes the old contents must come back on rollback, must be what a holder
// of the image keeps reading, and each leaf must be the packing a rebuild
// would have given.
TEST_F(TreeTest, InPlaceRewritesRollBackAndLeaveHeldImagesAlone) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
    TearDown();  // a fresh store per case
    SetUp();
    if (wal) {
      ASSERT_TRUE(store_->enable_wal_mode());
    }
    ASSERT_TRUE(store_->begin_write());
    for (int k = 0; k < 10; ++k) insert(k, fill(40, static_cast<std::uint8_t>(k)));
    ASSERT_TRUE(store_->commit());
    const std::uint32_t writes = static_cast<std::uint32_t>(pager().page_writes());

    // Rolled back: the first rewrite edits the clean leaf where it lies (no
    // one else holds it), the next ones the same image.
    ASSERT_TRUE(store_->begin_write());
    for (int k : {3, 4, 3}) insert(k, fill(40, 200));
    EXPECT_GE(pager().page_writes(), writes + 3u);  // each edit counts as a write
    ASSERT_TRUE(store_->rollback());
    for (int k = 0; k < 10; ++k) {
      ASSERT_EQ(**store_->tree(root_).get(k), fill(40, static_cast<std::uint8_t>(k))) << k;
    }

    // Held: an image a reader took after the first rewrite keeps its bytes
    // through the next rewrite, which then writes a new image.
    ASSERT_TRUE(store_->begin_write());
    insert(5, fill(40, 100));
    PageRef held = page(root_);
    const Bytes before(held->begin(), held->end());
    insert(6, fill(40, 101));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), held->begin()));
    EXPECT_NE(page(root_).get(), held.get());
    held.reset();
    insert(7, fill(40, 102));  // the cache alone holds it again: edited where it is
    ASSERT_TRUE(store_->commit());

    std::map<std::int64_t, Bytes> want;
    for (int k = 0; k < 10; ++k) want[k] = fill(40, static_cast<std::uint8_t>(k));
    want[5] = fill(40, 100);
    want[6] = fill(40, 101);
    want[7] = fill(40, 102);

    // Inserts at every position and replacements that grow and shrink,
    // repacked where the leaf lies: rolled back once, then committed. Each
    // leaf must be the canonical packing of its cells, and hold the model's.
    auto expect_model = [&](const std::map<std::int64_t, Bytes>& model, const char* when) {
      for (const auto& [k, v] : model) ASSERT_EQ(**store_->tree(root_).get(k), v) << when << ", key " << k;
      std::size_t cells_seen = 0;
      ASSERT_NO_FATAL_FAILURE(expect_leaves_canonical(when, &cells_seen));
      EXPECT_EQ(cells_seen, model.size()) << when;
    };
    for (const bool keep : {false, true}) {
      std::map<std::int64_t, Bytes> model = want;
      std::uint64_t seed = 7;
      auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull, seed >> 33; };
      ASSERT_TRUE(store_->begin_write());
      for (int op = 0; op < 1500; ++op) {
        const auto k = static_cast<std::int64_t>(next() % 300);
        model[k] = fill(next() % 260, static_cast<std::uint8_t>(op));
        insert(k, model[k]);
      }
      expect_model(model, "in the transaction");
      if (keep) {
        ASSERT_TRUE(store_->commit());
        want = model;
      } else {
        ASSERT_TRUE(store_->rollback());
        expect_model(want, "rolled back");
      }
    }
    store_.reset();
    auto reopened = Store::open(path_);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    store_ = std::move(*reopened);
    for (const auto& [k, v] : want) ASSERT_EQ(**store_->tree(root_).get(k), v) << "reopened, key " << k;
    EXPECT_EQ(check(), std::vector<std::string>{});
  }
}

// The first write of a clean leaf in a transaction (same size, grown,
// shrunk, a new key at either end or between) edits the cached image itself
// when no one else holds it, and writes a new image when a reader does. Both
// ways must give the same leaf, leave the reader's bytes alone, count one
// page write, come back as they were on rollback and reach the file on
// commit, in both journal modes; the leaf's mark stays only for a vouched
// value.
TEST_F(TreeTest, FirstWriteOfACleanLeafEditsItWhenNoOneHoldsIt) {
  struct Case {
    const char* name;
    std::int64_t key;
    std::size_t len;
  };
  const Case cases[] = {
      {"same size", 30, 40}, {"grown", 30, 90}, {"shrunk", 30, 5},
      {"new key first", -5, 40}, {"new key between", 35, 40}, {"new key last", 500, 40},
  };
  auto bytes_now = [&] {
    PageRef img = page(root_);
    return Bytes(img->begin(), img->end());
  };
  for (const bool wal : {false, true}) {
    for (const Case& c : cases) {
      std::optional<Bytes> edited_leaf;
      for (const bool held : {false, true}) {
        for (const bool vouched : {false, true}) {
          SCOPED_TRACE(testing::Message() << (wal ? "write-ahead log, " : "rollback journal, ") << c.name
                                          << (held ? ", held" : "") << (vouched ? ", vouched" : ""));
          TearDown();  // a fresh store per case
          SetUp();
          if (wal) {
            ASSERT_TRUE(store_->enable_wal_mode());
          }
          std::map<std::int64_t, Bytes> want;
          ASSERT_TRUE(store_->begin_write());
          for (std::int64_t k = 0; k < 100; k += 10) {
            want[k] = fill(40, static_cast<std::uint8_t>(k));
            insert(k, want[k]);
          }
          ASSERT_TRUE(store_->commit());
          const Bytes clean = bytes_now();
          const std::uint64_t writes = pager().page_writes();

          for (const bool keep : {false, true}) {
            pager().mark_page(root_, pager().read_page_marked(root_, false)->image);
            PageRef reader = held ? page(root_) : nullptr;
            ASSERT_TRUE(store_->begin_write());
            auto r = store_->tree(root_).insert(c.key, fill(c.len, 77), vouched);
            ASSERT_TRUE(r) << r.error().to_string();
            if (reader) {
              EXPECT_TRUE(std::equal(clean.begin(), clean.end(), reader->begin()));
              EXPECT_NE(page(root_).get(), reader.get());
            }
            const Bytes now = bytes_now();
            // The trailer is stamped at the commit: the cells and header are
            // what both ways must agree on.
            if (!edited_leaf) edited_leaf = now;
            EXPECT_TRUE(std::equal(now.begin(), now.begin() + USABLE_SIZE, edited_leaf->begin()));
            EXPECT_EQ(pager().read_page_marked(root_, false)->marked, vouched);
            if (!keep) {
              EXPECT_EQ(pager().page_writes(), writes + 1);
              ASSERT_TRUE(store_->rollback());
              EXPECT_EQ(bytes_now(), clean);
              for (const auto& [k, v] : want) ASSERT_EQ(**store_->tree(root_).get(k), v) << "key " << k;
              EXPECT_EQ(store_->tree(root_).get(c.key)->has_value(), want.contains(c.key));
            } else {
              ASSERT_TRUE(store_->commit());
              want[c.key] = fill(c.len, 77);
            }
          }
          store_.reset();
          auto reopened = Store::open(path_);
          ASSERT_TRUE(reopened) << reopened.error().to_string();
          store_ = std::move(*reopened);
          for (const auto& [k, v] : want) ASSERT_EQ(**store_->tree(root_).get(k), v) << "reopened, key " << k;
          EXPECT_TRUE(std::equal(edited_leaf->begin(), edited_leaf->begin() + USABLE_SIZE, page(root_)->begin()));
          EXPECT_EQ(check(), std::vector<std::string>{});
        }
      }
    }
  }
}

// Ascending keys appended statement after statement go below the last
// cell of a leaf the insert before laid out, without reading its cells
// again. Whatever else wrote the leaf in between (a same-size rewrite, one
// that shrinks the last cell, a removal, another writer's image or edit
// with bytes left in the free gap, a commit, a rollback), each leaf must
// stay the canonical packing of its cells and hold the model's, in the
// transaction, after it and in the file.
TEST_F(TreeTest, AppendsAfterOtherWritesKeepLeavesPacked) {
  enum class Between { Nothing, SameSize, Shrink, Remove, GapImage, GapEdit, Commit, Rollback };
  struct Case {
    const char* name;
    Between between;
  };
  const Case cases[] = {
      {"appends only", Between::Nothing},
      {"same-size rewrite of the last cell", Between::SameSize},
      {"last cell shrunk", Between::Shrink},
      {"last cell removed", Between::Remove},
      {"image written with bytes in the gap", Between::GapImage},
      {"edit leaving bytes in the gap", Between::GapEdit},
      {"commit", Between::Commit},
      {"rollback", Between::Rollback},
  };
  // The last leaf, where the next append lands.
  auto last_leaf = [&] {
    std::uint32_t p = root_;
    for (;;) {
      PageRef img = page(p);
      if ((*img)[0] == page::kLeaf) return p;
      p = page::right_pointer(bytes_of(img));
    }
  };
  // Bytes in the free gap of leaf `p`, leaving its cells as they are.
  auto gap_bytes = [&](std::uint32_t p, std::uint8_t* d) {
    const auto [n, top] = page::cell_count_and_content_start({d, PAGE_SIZE});
    const std::size_t floor = page::kHeaderSize + 2 * std::size_t{n};
    if (top > floor) d[floor + (top - floor) / 2] = static_cast<std::uint8_t>(0xA5 + p);
  };
  for (const bool wal : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (wal ? "write-ahead log, " : "rollback journal, ") << c.name);
      TearDown();  // a fresh store per case
      SetUp();
      if (wal) {
        ASSERT_TRUE(store_->enable_wal_mode());
      }
      std::map<std::int64_t, Bytes> want, model;
      ASSERT_TRUE(store_->begin_write());
      std::int64_t key = 0;
      for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 9; ++i, ++key) {
          model[key] = fill(30 + static_cast<std::size_t>(key * 13 % 170), static_cast<std::uint8_t>(key));
          insert(key, model[key]);
        }
        const std::int64_t last = model.rbegin()->first;
        const std::uint32_t leaf = last_leaf();
        switch (c.between) {
          case Between::Nothing:
            break;
          case Between::SameSize:
            model[last] = fill(model[last].size(), 99);
            insert(last, model[last]);
            break;
          case Between::Shrink:
            model[last] = fill(model[last].size() / 2, 98);
            insert(last, model[last]);
            break;
          case Between::Remove:
            ASSERT_TRUE(store_->tree(root_).remove(last));
            model.erase(last);
            break;
          case Between::GapImage: {
            PageRef img = page(leaf);
            Bytes raw(img->begin(), img->end());
            img.reset();
            gap_bytes(leaf, raw.data());
            ASSERT_TRUE(pager().write_page(leaf, raw));
            break;
          }
          case Between::GapEdit: {
            PageRef img = page(leaf);
            ASSERT_TRUE(pager().edit_in_place(leaf, img, false, [&](std::uint8_t* d) { gap_bytes(leaf, d); }));
            break;
          }
          case Between::Commit:
            ASSERT_TRUE(store_->commit());
            want = model;
            ASSERT_TRUE(store_->begin_write());
            break;
          case Between::Rollback:
            if (round % 2 == 1) {
              ASSERT_TRUE(store_->rollback());
              model = want;
              key = model.empty() ? 0 : model.rbegin()->first + 1;
            } else {
              ASSERT_TRUE(store_->commit());
              want = model;
            }
            ASSERT_TRUE(store_->begin_write());
            break;
        }
        // Read back, then appended to again: the leaf's bytes must be the
        // packing of its cells once the next insert has rewritten it.
        if (c.between == Between::GapImage || c.between == Between::GapEdit) continue;
        ASSERT_NO_FATAL_FAILURE(expect_leaves_canonical("round " + std::to_string(round)));
      }
      insert(key, fill(50, 7));
      model[key] = fill(50, 7);
      std::size_t cells_seen = 0;
      ASSERT_NO_FATAL_FAILURE(expect_leaves_canonical("in the transaction", &cells_seen));
      EXPECT_EQ(cells_seen, model.size());
      for (const auto& [k, v] : model) ASSERT_EQ(**store_->tree(root_).get(k), v) << "key " << k;
      ASSERT_TRUE(store_->commit());
      store_.reset();
      auto reopened = Store::open(path_);
      ASSERT_TRUE(reopened) << reopened.error().to_string();
      store_ = std::move(*reopened);
      for (const auto& [k, v] : model) ASSERT_EQ(**store_->tree(root_).get(k), v) << "reopened, key " << k;
      ASSERT_NO_FATAL_FAILURE(expect_leaves_canonical("reopened"));
      EXPECT_EQ(check(), std::vector<std::string>{});
    }
  }
}

// --- page split -------------------------------------------------------------

// A leaf's mark survives a rewrite in place with a value its caller vouches
// for (same size, new size, a new key), and only that: an unvouched value,
// a value that spills to overflow pages, and a split of unvouched values
// all drop it. An interior page a split marks is one laid out packed. The
// mark's serial is new at each mark and at each rewrite that keeps it, the
// same while the image stays, and 0 without a mark or for an image the cache
// no longer holds.
TEST_F(TreeTest, VouchedRewritesKeepTheLeafMark) {
  ASSERT_TRUE(store_->begin_write());
  for (int k = 0; k < 10; ++k) insert(k, fill(50));
  std::set<std::uint64_t> serials;
  auto marked = [&] {
    auto leaf = pager().read_page_marked(root_, false);
    EXPECT_TRUE(leaf);
    if (!leaf) return false;
    EXPECT_EQ(leaf->serial != 0, leaf->marked);
    EXPECT_EQ(pager().mark_serial(root_, leaf->image), leaf->serial);
    if (leaf->marked) serials.insert(leaf->serial);
    return leaf->marked;
  };
  // A serial seen before: the image with the mark is the same one.
  auto kept_serial = [&] { return pager().read_page_marked(root_, false)->serial; };
  auto mark = [&] { pager().mark_page(root_, pager().read_page_marked(root_, false)->image); };
  auto put = [&](std::int64_t k, const Bytes& v, bool vouched) {
    auto r = store_->tree(root_).insert(k, v, vouched);
    ASSERT_TRUE(r) << r.error().to_string();
  };
  mark();
  ASSERT_TRUE(marked());
  const std::uint64_t first = kept_serial();
  const PageRef first_image = pager().read_page_marked(root_, false)->image;
  mark();  // marked already: the same serial
  EXPECT_EQ(kept_serial(), first);
  put(3, fill(50, 9), true);  // same size, overwritten in place
  EXPECT_TRUE(marked());
  EXPECT_EQ(pager().mark_serial(root_, first_image), 0u) << "a replaced image";
  put(4, fill(80), true);  // rebuilt
  EXPECT_TRUE(marked());
  put(20, fill(30), true);  // a new key
  EXPECT_TRUE(marked());
  EXPECT_EQ(serials.size(), 4u) << "each rewrite that keeps the mark names a new image";
  put(5, fill(50, 3), false);
  EXPECT_FALSE(marked());
  put(7, fill(50, 4), true);  // vouching brings no mark back
  EXPECT_FALSE(marked());
  mark();
  EXPECT_TRUE(marked());
  EXPECT_EQ(serials.size(), 5u) << "a mark after an unvouched write";
  mark();
  put(6, fill(MAX_INLINE_PAYLOAD + 1), true);
  EXPECT_FALSE(marked());
  put(6, fill(50), false);
  mark();
  ASSERT_TRUE(marked());
  for (int k = 100; k < 400; ++k) put(k, fill(50), false);  // the root leaf splits
  ASSERT_TRUE(store_->commit());
  for (std::uint32_t p = 2; p <= db_size(); ++p) {
    auto leaf = pager().read_page_marked(p, false);
    ASSERT_TRUE(leaf);
    const page::Image image = bytes_of(leaf->image);
    if (image[0] == page::kInterior && leaf->marked) {
      EXPECT_TRUE(page::packed_interior(image, page::right_pointer(image))) << "page " << p;
      continue;
    }
    EXPECT_FALSE(leaf->marked) << "page " << p;
  }
  EXPECT_EQ(check(), std::vector<std::string>{});
}

// A vouched record that outgrows its full, marked leaf splits it: every leaf
// the split writes holds cells of the marked image or the vouched one, and
// keeps a mark; an unvouched one leaves none.
TEST_F(TreeTest, VouchedRecordThatOutgrowsItsLeafSplitsItMarked) {
  for (const bool vouched : {true, false}) {
    SCOPED_TRACE(vouched ? "vouched" : "not vouched");
    TearDown();  // a fresh store per case
    SetUp();
    ASSERT_TRUE(store_->begin_write());
    // Leaves of eight records of 1,000 bytes, under an interior root.
    for (std::int64_t k = 0; k < 40; ++k) insert(k, fill(1000, static_cast<std::uint8_t>(k)));
    auto at = BTreeCursor(pager(), root_).seek(20);
    ASSERT_TRUE(at);
    ASSERT_NE(at->leaf, root_);
    const std::uint32_t full = at->leaf;
    const std::size_t cells = page::cell_count_and_content_start(bytes_of(*pager().read_page(full))).cell_count;
    ASSERT_GE(cells, 7u);
    pager().mark_page(full, pager().read_page_marked(full, false)->image);
    const std::uint32_t before = db_size();
    auto r = store_->tree(root_).insert(20, fill(2000, 9), vouched);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_GT(db_size(), before) << "the leaf split";
    for (std::uint32_t p : {full, before + 1}) {
      auto leaf = pager().read_page_marked(p, false);
      ASSERT_TRUE(leaf);
      ASSERT_EQ(bytes_of(leaf->image)[0], page::kLeaf) << "page " << p;
      EXPECT_EQ(leaf->marked, vouched) << "page " << p;
    }
    ASSERT_TRUE(store_->commit());
    EXPECT_EQ(check(), std::vector<std::string>{});
  }
}

// A marked leaf holding a record on overflow pages keeps its mark, and the
// reads of the chain it counts, through vouched rewrites of its inline
// records, which carry the spilled one over as it was; replacing or
// removing the spilled record drops the mark, and so does any later change
// to a page of the chain, which the mark still watches.
TEST_F(TreeTest, VouchedRewritesKeepTheMarkOfALeafWithASpilledRecord) {
  struct Case {
    const char* name;
    std::function<void()> act;
    bool kept;
  };
  auto put = [&](std::int64_t k, const Bytes& v) {
    auto r = store_->tree(root_).insert(k, v, true);
    ASSERT_TRUE(r) << r.error().to_string();
  };
  auto remove = [&](std::int64_t k) {
    auto r = store_->tree(root_).remove(k);
    ASSERT_TRUE(r) << r.error().to_string();
  };
  const Case cases[] = {
      {"same size", [&] { put(1, fill(200, 5)); }, true},
      {"grown", [&] { put(1, fill(300, 5)); }, true},
      {"a new key", [&] { put(9, fill(100, 5)); }, true},
      {"an inline record removed", [&] { remove(3); }, true},
      {"the spilled record made inline", [&] { put(2, fill(100, 5)); }, false},
      {"the spilled record rewritten", [&] { put(2, fill(MAX_INLINE_PAYLOAD + 9000, 6)); }, false},
      {"the spilled record removed", [&] { remove(2); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // a fresh store per case
    SetUp();
    ASSERT_TRUE(store_->begin_write());
    for (std::int64_t k = 0; k < 4; ++k) insert(k, fill(k == 2 ? MAX_INLINE_PAYLOAD + 9000 : 200, 1));
    auto leaf = pager().read_page_marked(root_, false);
    ASSERT_TRUE(leaf);
    auto cell = page::leaf_cell(bytes_of(leaf->image), 2);
    ASSERT_TRUE(cell && cell->overflow);
    const std::uint32_t first = *page::read_u32_at(bytes_of(leaf->image), cell->payload_offset);
    Pager::Chain chain{first, 0};
    for (std::uint32_t p = first; p != 0; p = be::get32((*pager().read_page(p))->data())) ++chain.pages;
    ASSERT_GE(chain.pages, 2u);
    pager().mark_page(root_, leaf->image, std::span<const Pager::Chain>(&chain, 1), pager().change_mark());
    ASSERT_TRUE(pager().read_page_marked(root_, false)->marked);
    ASSERT_EQ(pager().read_page_marked(root_, false)->spill_reads, chain.pages);
    c.act();
    auto after = pager().read_page_marked(root_, false);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->marked, c.kept);
    if (!c.kept) continue;
    EXPECT_EQ(after->spill_reads, chain.pages);
    // A page of the chain changed: the leaf's mark goes with it.
    const std::uint32_t last = be::get32((*pager().read_page(first))->data());
    auto tail = pager().read_page(last);
    ASSERT_TRUE(tail);
    const std::uint64_t before = pager().change_mark();
    ASSERT_TRUE(pager().write_page(last, Bytes((*tail)->begin(), (*tail)->end())));
    EXPECT_FALSE(pager().read_page_marked(root_, false)->marked);
    // Noted as a change of the leaf, told apart as one of its mark alone,
    // and then as the chain page's own.
    std::vector<std::uint32_t> changed;
    std::vector<std::uint8_t> kept;
    ASSERT_TRUE(pager().changes_since(before, changed, kept));
    EXPECT_EQ(changed, (std::vector<std::uint32_t>{root_, last}));
    EXPECT_EQ(kept, (std::vector<std::uint8_t>{Pager::kMarkDropped, Pager::kNotKept}));
  }
}

// A vouched record that spills, joining a marked leaf, leaves it marked
// with the chain it was written to, as a scan that read the chain would
// mark it; an unvouched one, or a leaf not marked before, leaves it
// unmarked.
TEST_F(TreeTest, ASpilledRecordJoiningAMarkedLeafMarksItWithItsChain) {
  const std::size_t len = MAX_INLINE_PAYLOAD + 9000;
  for (const bool marked : {true, false}) {
    for (const bool vouched : {true, false}) {
      SCOPED_TRACE(testing::Message() << "marked " << marked << ", vouched " << vouched);
      TearDown();  // a fresh store per case
      SetUp();
      ASSERT_TRUE(store_->begin_write());
      for (std::int64_t k = 0; k < 3; ++k) insert(k, fill(200, 1));
      if (marked) pager().mark_page(root_, pager().read_page_marked(root_, false)->image);
      auto r = store_->tree(root_).insert(9, fill(len, 7), vouched);
      ASSERT_TRUE(r) << r.error().to_string();
      const auto leaf = pager().read_page_marked(root_, false);
      ASSERT_EQ(page::cell_count_and_content_start(bytes_of(leaf->image)).cell_count, 4u) << "no split";
      EXPECT_EQ(leaf->marked, marked && vouched);
      EXPECT_EQ(leaf->spill_reads, marked && vouched ? overflow::chain_pages(len) : 0u);
      if (!leaf->marked) continue;
      // The mark watches the new chain.
      auto cell = page::leaf_cell(bytes_of(leaf->image), 3);
      ASSERT_TRUE(cell && cell->overflow);
      const std::uint32_t first = *page::read_u32_at(bytes_of(leaf->image), cell->payload_offset);
      auto page = pager().read_page(first);
      ASSERT_TRUE(pager().write_page(first, Bytes((*page)->begin(), (*page)->end())));
      EXPECT_FALSE(pager().read_page_marked(root_, false)->marked);
    }
  }
}

// A leaf marked again after one of its records left it watches only its
// chains of now: the pages of the chain freed with that record, which the
// store soon writes as other pages, leave the new mark alone, while a page
// of a chain it still holds drops it.
TEST_F(TreeTest, AChainFreedWithItsRecordNoLongerWatchesTheLeaf) {
  ASSERT_TRUE(store_->begin_write());
  for (std::int64_t k = 0; k < 4; ++k) insert(k, fill(k >= 2 ? MAX_INLINE_PAYLOAD + 9000 : 200, 1));
  auto chains_now = [&] {
    std::vector<Pager::Chain> chains;
    EXPECT_TRUE(overflow::leaf_chains(bytes_of(pager().read_page_marked(root_, false)->image), chains));
    return chains;
  };
  auto pages_of = [&](const Pager::Chain& chain) {
    std::vector<std::uint32_t> pages;
    for (std::uint32_t p = chain.first; p != 0; p = be::get32((*pager().read_page(p))->data())) pages.push_back(p);
    return pages;
  };
  auto mark = [&](const std::vector<Pager::Chain>& chains) {
    pager().mark_page(root_, pager().read_page_marked(root_, false)->image, chains, pager().change_mark());
    return pager().read_page_marked(root_, false)->marked;
  };
  auto write_again = [&](std::uint32_t p) {
    auto image = pager().read_page(p);
    ASSERT_TRUE(image);
    ASSERT_TRUE(pager().write_page(p, Bytes((*image)->begin(), (*image)->end())));
  };
  const std::vector<Pager::Chain> both = chains_now();
  ASSERT_EQ(both.size(), 2u);
  const std::vector<std::uint32_t> kept = pages_of(both[0]), freed = pages_of(both[1]);
  ASSERT_GE(freed.size(), 2u) << "at most one page of a freed chain is written as it is freed";
  ASSERT_TRUE(mark(both));
  auto r = store_->tree(root_).remove(3);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_FALSE(pager().read_page_marked(root_, false)->marked);
  ASSERT_TRUE(mark(chains_now()));
  for (std::uint32_t p : freed) write_again(p);
  EXPECT_TRUE(pager().read_page_marked(root_, false)->marked);
  EXPECT_EQ(pager().read_page_marked(root_, false)->spill_reads, kept.size());
  write_again(kept.back());
  EXPECT_FALSE(pager().read_page_marked(root_, false)->marked);
}

// The change record tells a rewrite of one record under its key by a
// vouched one (the leaf's other cells, keys and link as they were) from
// every other change, whether or not the leaf is marked, and where the old
// or the new record spills, that its chains moved.
TEST_F(TreeTest, TheChangeRecordNotesRecordsRewrittenUnderTheirKeys) {
  struct Case {
    const char* name;
    std::int64_t key;
    std::size_t len;
    bool vouched;
    bool marked;
    bool old_spilled;  // key 30's record before, on overflow pages
    std::uint8_t want;
  };
  const Case cases[] = {
      {"same size", 30, 40, true, true, false, Pager::kInlineKept},
      {"grown", 30, 90, true, true, false, Pager::kInlineKept},
      {"leaf not marked", 30, 40, true, false, false, Pager::kInlineKept},
      {"new key", 35, 40, true, true, false, Pager::kNotKept},
      {"new key last", 500, 40, true, true, false, Pager::kNotKept},
      {"not vouched", 30, 40, false, true, false, Pager::kNotKept},
      {"spilled", 30, MAX_INLINE_PAYLOAD + 1, true, true, false, Pager::kChainsMoved},
      {"spilled, not vouched", 30, MAX_INLINE_PAYLOAD + 1, false, true, false, Pager::kNotKept},
      {"over a spilled record", 30, 40, true, false, true, Pager::kChainsMoved},
      {"spilled over a spilled record", 30, MAX_INLINE_PAYLOAD + 900, true, false, true, Pager::kChainsMoved},
      {"new spilled key", 35, MAX_INLINE_PAYLOAD + 1, true, true, false, Pager::kNotKept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_leaf_of_ten(c.old_spilled);
    if (c.marked) pager().mark_page(root_, pager().read_page_marked(root_, false)->image);
    const std::uint64_t mark = pager().change_mark();
    auto r = store_->tree(root_).insert(c.key, fill(c.len, 77), c.vouched);
    ASSERT_TRUE(r) << r.error().to_string();
    std::vector<std::uint32_t> changed;
    std::vector<std::uint8_t> kept;
    ASSERT_TRUE(pager().changes_since(mark, changed, kept));
    ASSERT_EQ(changed.size(), kept.size());
    // The leaf's write is the last change; the new chain's pages come
    // before, each noted as written whole.
    ASSERT_FALSE(changed.empty());
    EXPECT_EQ(changed.back(), root_);
    std::size_t chain_pages = 0;
    for (std::size_t i = 0; i + 1 < changed.size(); ++i) {
      if (kept[i] == Pager::kChainWritten) ++chain_pages;
      else EXPECT_EQ(kept[i], Pager::kNotKept) << "page " << changed[i];
    }
    const std::size_t spilled = c.len > MAX_INLINE_PAYLOAD ? (c.len + overflow::kPayloadPerPage - 1) / overflow::kPayloadPerPage : 0;
    EXPECT_EQ(chain_pages, spilled);
    EXPECT_EQ(kept.back(), c.want);
    ASSERT_TRUE(store_->commit());
  }
}

// A removal vouches for the leaf it leaves only where its bounds stay and
// no overflow pages went with the record: an inline record between the
// first and the last, whether or not the leaf is marked.
TEST_F(TreeTest, TheChangeRecordNotesRecordsRemovedFromInsideTheirLeaf) {
  struct Case {
    const char* name;
    std::int64_t key;
    bool marked;
    std::uint8_t want;
  };
  const Case cases[] = {
      {"inside", 40, true, Pager::kInlineRemoved},
      {"inside, leaf not marked", 40, false, Pager::kInlineRemoved},
      {"first", 0, true, Pager::kNotKept},
      {"last", 90, true, Pager::kNotKept},
      {"spilled, inside", 30, true, Pager::kNotKept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_leaf_of_ten(true);
    if (c.marked) pager().mark_page(root_, pager().read_page_marked(root_, false)->image);
    const std::uint64_t mark = pager().change_mark();
    auto r = store_->tree(root_).remove(c.key);
    ASSERT_TRUE(r) << r.error().to_string();
    std::vector<std::uint32_t> changed;
    std::vector<std::uint8_t> kept;
    ASSERT_TRUE(pager().changes_since(mark, changed, kept));
    ASSERT_EQ(std::count(changed.begin(), changed.end(), root_), 1);
    const auto at = std::find(changed.begin(), changed.end(), root_) - changed.begin();
    EXPECT_EQ(kept[static_cast<std::size_t>(at)], c.want);
    // The mark counts the reads of the leaf's chains: it goes with one.
    EXPECT_EQ(pager().read_page_marked(root_, false)->marked, c.marked && c.key != 30);
    ASSERT_TRUE(store_->commit());
  }
}

// A leaf a split writes is marked when every cell on it is sound as a scan
// would find it: moved inline from a marked leaf, or the new one when its
// writer vouched for it. Any other leaf of the split is unmarked.
TEST_F(TreeTest, SplitsMarkTheLeavesOfSoundCells) {
  struct Case {
    const char* name;
    bool marked;          // the leaf that splits
    bool vouched;         // the new value
    bool spilled_before;  // a cell of the leaf on overflow pages
  };
  const Case cases[] = {
      {"marked, vouched", true, true, false},
      {"marked, not vouched", true, false, false},
      {"not marked, vouched", false, true, false},
      {"a cell of the leaf spills, vouched", true, true, true},
      {"a cell of the leaf spills, not vouched", true, false, true},
  };
  for (const Case& c : cases) {
    for (const std::size_t len : {3000, 7000}) {  // the new cell with others, or alone
      SCOPED_TRACE(testing::Message() << c.name << ", " << len);
      TearDown();  // a fresh store per case
      SetUp();
      ASSERT_TRUE(store_->begin_write());
      std::map<std::int64_t, Bytes> want;
      for (std::int64_t k = 0; k < 12; ++k) {
        want[k] = fill(k == 11 && c.spilled_before ? MAX_INLINE_PAYLOAD + 1 : 2000, static_cast<std::uint8_t>(k));
        insert(k, want[k]);
      }
      auto leaf_of = [&](std::int64_t k) {
        auto at = BTreeCursor(pager(), root_).seek(k);
        EXPECT_TRUE(at);
        return at ? at->leaf : 0;
      };
      const std::uint32_t last = leaf_of(11);
      ASSERT_NE(last, root_);
      std::vector<std::int64_t> keys;  // those of the leaf that splits
      for (const auto& [k, v] : want) {
        if (leaf_of(k) == last) keys.push_back(k);
      }
      if (c.marked) pager().mark_page(last, pager().read_page_marked(last, false)->image);
      const std::uint32_t pages = db_size();
      want[100] = fill(len, 99);
      auto r = store_->tree(root_).insert(100, want[100], c.vouched);
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_GT(db_size(), pages) << "no split";
      keys.push_back(100);
      for (const bool committed : {false, true}) {
        if (committed) {
          ASSERT_TRUE(store_->commit());
        }
        std::map<std::uint32_t, std::pair<bool, bool>> leaves;  // page: (holds old keys, holds the new)
        for (std::int64_t k : keys) {
          auto& held = leaves[leaf_of(k)];
          (k == 100 ? held.second : held.first) = true;
        }
        EXPECT_GT(leaves.size(), 1u);
        for (const auto& [p, held] : leaves) {
          // A spilled value read from the marked leaf goes on a new chain,
          // with which its page is marked.
          const bool sound_old = !held.first || c.marked;
          const bool sound_new = !held.second || c.vouched;
          EXPECT_EQ(pager().read_page_marked(p, false)->marked, sound_old && sound_new)
              << "page " << p << (held.first ? ", old keys" : "") << (held.second ? ", the new key" : "")
              << (committed ? ", committed" : "");
        }
        // The mark counts the reads of the spilled value's one chain page.
        const auto spilled = pager().read_page_marked(leaf_of(11), false);
        EXPECT_EQ(spilled->spill_reads, spilled->marked && c.spilled_before ? 1u : 0u);
      }
      for (const auto& [k, v] : want) ASSERT_EQ(**store_->tree(root_).get(k), v) << "key " << k;
      EXPECT_EQ(check(), std::vector<std::string>{});
    }
  }
}

// The leaves a rebalance writes after a removal are marked when every cell
// on them came inline from a leaf marked without chains: a DELETE that
// empties or joins a leaf otherwise left it to be read whole by the next
// scan. A record from an unmarked leaf, or one on overflow pages, leaves
// them unmarked.
TEST_F(TreeTest, RebalancesMarkTheLeavesOfSoundCells) {
  struct Case {
    const char* name;
    bool first_marked;  // the leaf that empties; every other leaf is marked
    bool spilled;       // a cell of the second leaf on overflow pages
    bool watched;       // the marks watch the leaves' chains, as a scan's do
  };
  const Case cases[] = {
      {"both marked", true, false, true},
      {"first not marked", false, false, true},
      {"a cell spills", true, true, true},
      {"a cell spills, its chain not watched", true, true, false},
  };
  for (const Case& c : cases) {
    for (const std::size_t len : {2000, 1200}) {  // a merge, or a borrow
      SCOPED_TRACE(testing::Message() << c.name << ", " << len);
      TearDown();  // a fresh store per case
      SetUp();
      ASSERT_TRUE(store_->begin_write());
      std::map<std::int64_t, Bytes> want;
      for (std::int64_t k = 0; k < 24; ++k) insert(k, want[k] = fill(len, static_cast<std::uint8_t>(k)));
      // Leaves in key order, with their keys.
      auto leaves = [&] {
        std::vector<std::pair<std::uint32_t, std::vector<std::int64_t>>> out;
        for (const auto& [k, v] : want) {
          const std::uint32_t p = BTreeCursor(pager(), root_).seek(k)->leaf;
          if (out.empty() || out.back().first != p) out.emplace_back(p, std::vector<std::int64_t>{});
          out.back().second.push_back(k);
        }
        return out;
      };
      auto before = leaves();
      ASSERT_GE(before.size(), 3u);
      if (c.spilled) {
        const std::int64_t k = before[1].second.front();
        ASSERT_TRUE(store_->tree(root_).insert(k, want[k] = fill(MAX_INLINE_PAYLOAD + 1, 9)));
        before = leaves();
      }
      for (std::size_t i = 0; i < before.size(); ++i) {
        if (i == 0 && !c.first_marked) continue;
        const std::uint32_t p = before[i].first;
        const PageRef image = pager().read_page_marked(p, false)->image;
        std::vector<Pager::Chain> chains;
        ASSERT_TRUE(overflow::leaf_chains(bytes_of(image), chains));
        if (!c.watched) chains.clear();
        pager().mark_page(p, image, chains, pager().change_mark());
        ASSERT_TRUE(pager().read_page_marked(p, false)->marked);
      }
      std::set<std::int64_t> joined(before[0].second.begin(), before[0].second.end());
      joined.insert(before[1].second.begin(), before[1].second.end());
      // Keys of the first leaf go until it is rebalanced with the second.
      for (std::int64_t k = 0;; ++k) {
        ASSERT_TRUE(store_->tree(root_).remove(k));
        want.erase(k);
        joined.erase(k);
        auto now = leaves();
        if (now.size() == before.size() && now[1] == before[1]) continue;
        for (const auto& [p, keys] : now) {
          const bool written = joined.contains(keys.front());
          EXPECT_EQ(pager().read_page_marked(p, false)->marked, !written || (c.first_marked && c.watched))
              << "page " << p << " after key " << k << (written ? ", written" : "");
        }
        break;
      }
      for (const auto& [k, v] : want) ASSERT_EQ(**store_->tree(root_).get(k), v) << "key " << k;
      EXPECT_EQ(check(), std::vector<std::string>{});
      ASSERT_TRUE(store_->commit());
    }
  }
}

// The page reads an insert that splits a leaf counts, by the shape of the
// split: the leaf read at the start and again for its next-leaf pointer, and
// every page of the split read once when the leaves are linked. The leaves
// end up linked in key order, the last to the old leaf's successor.
TEST_F(TreeTest, LeafSplitsCountTheirReadsAndLinkTheLeaves) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::size_t>> before;  // key, value size
    std::int64_t key;
    std::size_t size;
    std::uint64_t reads;
  };
  std::vector<std::pair<std::int64_t, std::size_t>> three_leaves;
  for (std::int64_t k = 0; k < 45; ++k) three_leaves.push_back({2 * k, 500});
  const Case cases[] = {
      {"root leaf, two pages", {{0, 4000}, {2, 4000}}, 4, 500, 7},
      {"root leaf, three pages", {{0, 4000}, {2, 4000}}, 1, 8000, 8},
      {"first of three leaves", three_leaves, 1, 500, 8},
      {"with an overflow cell", {{0, 9000}, {2, 4000}, {3, 3000}}, 1, 3000, 14},
  };
  for (const Case& c : cases) {
    // A store of its own: the integrity check reads the whole file.
    store_.reset();
    std::filesystem::remove(path_);
    auto opened = Store::open(path_);
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);
    ASSERT_TRUE(store_->begin_write());
    auto root = store_->create_tree();
    ASSERT_TRUE(root);
    auto tree = store_->tree(*root);
    for (const auto& [k, n] : c.before) ASSERT_TRUE(tree.insert(k, fill(n, static_cast<std::uint8_t>(k))));
    const std::uint32_t pages = db_size();
    pager().reset_read_count();
    ASSERT_TRUE(tree.insert(c.key, fill(c.size, 9)));
    EXPECT_EQ(pager().read_count(), c.reads) << c.name;
    EXPECT_GT(db_size(), pages) << c.name;
    // The chain from the leftmost leaf holds every key once, in order.
    std::uint32_t p = *root;
    while (page::page_type(bytes_of(page(p))).value() != page::PageType::Leaf) p = interior(p).children.front();
    std::vector<std::int64_t> chain;
    for (; p != 0; p = page::right_pointer(bytes_of(page(p)))) {
      auto ks = keys(p);
      chain.insert(chain.end(), ks.begin(), ks.end());
    }
    std::vector<std::int64_t> want{c.key};
    for (const auto& [k, n] : c.before) want.push_back(k);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(chain, want) << c.name;
    EXPECT_EQ(*store_->check_integrity(*root), std::vector<std::string>{}) << c.name;
    ASSERT_TRUE(store_->commit());
  }
}

TEST_F(TreeTest, RootLeafSplitKeepsTheRootPage) {
  ASSERT_TRUE(store_->begin_write());
  std::int64_t k = 0;
  std::uint32_t pages = db_size();
  while (db_size() == pages) insert(k++, fill(500));
  std::int64_t last = k - 1;
  auto root = interior(root_);
  ASSERT_EQ(root.keys, std::vector<std::int64_t>{last});  // the new key alone on the right
  ASSERT_EQ(root.children.size(), 2u);
  std::uint32_t left = root.children[0], right = root.children[1];
  EXPECT_GT(left, right);  // the left leaf moved to the page the push-down allocated
  EXPECT_EQ(keys(right), std::vector<std::int64_t>{last});
  EXPECT_EQ(keys(left).size(), static_cast<std::size_t>(last));
  EXPECT_EQ(page::right_pointer(bytes_of(page(left))), right);
  EXPECT_EQ(page::right_pointer(bytes_of(page(right))), 0u);
  EXPECT_EQ(check(), std::vector<std::string>{});
  ASSERT_TRUE(store_->commit());
}

TEST_F(TreeTest, LargeCellBetweenTwoSplitsIntoThree) {
  insert(1, fill(4000));
  insert(3, fill(4000));
  insert(2, fill(8000));
  auto root = interior(root_);
  EXPECT_EQ(root.keys, (std::vector<std::int64_t>{2, 3}));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(keys(root.children[i]), std::vector<std::int64_t>{static_cast<std::int64_t>(i + 1)});
  }
  EXPECT_EQ(**store_->tree(root_).get(2), fill(8000));
  EXPECT_EQ(check(), std::vector<std::string>{});
}

TEST_F(TreeTest, CellCountLimitOnLeavesAndInteriorPages) {
  ::setenv("DORRA_LEAF_MAX_CELLS", "4", 1);
  for (std::int64_t k = 0; k < 5; ++k) insert(k, fill(10));
  // The fifth key went through the split, which found one page enough.
  EXPECT_EQ(db_size(), 4u);
  EXPECT_EQ(keys(root_).size(), 5u);

  // Leaves split by bytes; the fifth separator splits the root into a node
  // of four keys and a node of none, and moves up.
  ::setenv("DORRA_LEAF_MAX_CELLS", "4", 1);
  std::int64_t k = 5;
  for (;; ++k) {
    insert(k, fill(2000));
    auto top = page(root_);
    if (*page::page_type(bytes_of(top)) != page::PageType::Interior) continue;
    auto node = interior(root_);
    if (*page::page_type(bytes_of(page(node.children[0]))) == page::PageType::Interior) break;
    ASSERT_LE(node.keys.size(), 4u);
  }
  auto root = interior(root_);
  ASSERT_EQ(root.keys.size(), 1u);
  auto left = interior(root.children[0]), right = interior(root.children[1]);
  EXPECT_EQ(left.keys.size(), 4u);
  EXPECT_EQ(right.keys.size(), 0u);
  EXPECT_EQ(right.children.size(), 1u);
  EXPECT_EQ(keys(right.children[0]), std::vector<std::int64_t>{k});
  EXPECT_EQ(root.keys[0], k);
  EXPECT_EQ(check(), std::vector<std::string>{});

  // Limit 0: every new key goes to the split; a replacement that fits does not.
  ::setenv("DORRA_LEAF_MAX_CELLS", "0", 1);
  insert(k + 1, fill(10));
  insert(k + 1, fill(11));
  EXPECT_EQ(check(), std::vector<std::string>{});
}

// An interior list spread over several pages: read back through the pushed
// down root, the nodes and separators give the lists again in order, and
// every node but the last was closed only by a key it had no room for.
TEST_F(TreeTest, InteriorSplitSpreadsOverSeveralPages) {
  struct Case {
    const char* bound;  // DORRA_LEAF_MAX_CELLS, nullptr for the default
    std::size_t small, large;
  };
  for (const Case& c : {Case{nullptr, 600, 900}, Case{nullptr, 1, 1300}, Case{"100", 150, 200}}) {
    if (c.bound != nullptr) ::setenv("DORRA_LEAF_MAX_CELLS", c.bound, 1);
    else ::unsetenv("DORRA_LEAF_MAX_CELLS");
    const std::size_t bound = c.bound != nullptr ? 100 : 9999;
    std::vector<std::int64_t> keys;
    for (std::size_t i = 0; i < c.small; ++i) keys.push_back(static_cast<std::int64_t>(i * 3));
    for (std::size_t i = 0; i < c.large; ++i) keys.push_back((std::int64_t{1} << 56) + static_cast<std::int64_t>(i));
    std::vector<std::uint32_t> children;
    for (std::size_t i = 0; i <= keys.size(); ++i) children.push_back(static_cast<std::uint32_t>(100000 + i));
    ASSERT_TRUE(store_->begin_write());
    auto r = split::split_interior(pager(), {}, root_, keys, children);
    ASSERT_TRUE(r) << r.error().to_string();
    auto root = interior(root_);
    ASSERT_GE(root.children.size(), 3u) << c.small << "+" << c.large;
    std::vector<std::int64_t> all_keys;
    std::vector<std::uint32_t> all_children;
    for (std::size_t g = 0; g < root.children.size(); ++g) {
      auto node = interior(root.children[g]);
      EXPECT_LE(node.keys.size(), bound);
      all_keys.insert(all_keys.end(), node.keys.begin(), node.keys.end());
      all_children.insert(all_children.end(), node.children.begin(), node.children.end());
      if (g + 1 == root.children.size()) break;
      const std::int64_t next = root.keys[g];
      all_keys.push_back(next);
      auto grown = node.keys;
      grown.push_back(next);
      EXPECT_TRUE(node.keys.size() == bound || !page::interior_fits(grown)) << "node " << g << " closed early";
    }
    EXPECT_EQ(all_keys, keys);
    EXPECT_EQ(all_children, children);
    ASSERT_TRUE(store_->rollback());
  }
}

// A split's new pages enter a packed parent where its cells lie when they
// fit, and the parent must then be the page a rebuild gives, whether the
// transaction wrote it already (edited in the cache) or not (a copy), and a
// rollback must bring the old page back; one byte or one cell too many
// spreads the parent instead.
TEST_F(TreeTest, SplitEntersNewPagesIntoAPackedParent) {
  struct Case {
    const char* what;
    const char* bound;     // DORRA_LEAF_MAX_CELLS, nullptr for the default
    std::size_t keys;      // three-byte keys on the parent
    std::int64_t sep;      // the one new separator
    bool fits;
  };
  // 907 cells of 9 bytes leave 13 bytes: a cell of a 7-byte key fits them
  // exactly, one of an 8-byte key does not.
  const Case cases[] = {
      {"fills the page to its last byte", nullptr, 907, std::int64_t{1} << 42, true},
      {"one byte past the page", nullptr, 907, std::int64_t{1} << 49, false},
      {"reaches the cell bound", "50", 49, 20000 + 3 * 49, true},
      {"one cell past the bound", "50", 50, 20000 + 3 * 50, false},
  };
  for (const Case& c : cases) {
    for (const bool written : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (written ? ", parent written in this transaction" : ", parent clean"));
      if (c.bound != nullptr) ::setenv("DORRA_LEAF_MAX_CELLS", c.bound, 1);
      else ::unsetenv("DORRA_LEAF_MAX_CELLS");
      std::vector<std::int64_t> keys;
      std::vector<std::uint32_t> children;
      for (std::size_t i = 0; i < c.keys; ++i) keys.push_back(20000 + 3 * static_cast<std::int64_t>(i));
      for (std::size_t i = 0; i <= c.keys; ++i) children.push_back(static_cast<std::uint32_t>(100000 + i));
      auto before = page::build_interior(keys, children);
      ASSERT_TRUE(before);
      // What a rollback brings back (the trailer aside, which a commit fills).
      PageData committed = written ? *page(root_) : *before;
      ASSERT_TRUE(store_->begin_write());
      ASSERT_TRUE(pager().write_page(root_, *before));
      if (!written) {
        ASSERT_TRUE(store_->commit());
        ASSERT_TRUE(store_->begin_write());
      }
      const std::size_t at = c.keys;  // the right pointer splits
      auto r = split::update_parent(pager(), {}, root_, children[at], {7}, {c.sep});
      ASSERT_TRUE(r) << r.error().to_string();
      keys.push_back(c.sep);
      children.push_back(7);
      if (c.fits) {
        auto want = page::build_interior(keys, children);
        ASSERT_TRUE(want);
        EXPECT_TRUE(*page(root_) == *want);
      } else {
        auto root = interior(root_);  // spread and pushed down
        ASSERT_EQ(root.children.size(), 2u);
        auto left = interior(root.children[0]), right = interior(root.children[1]);
        left.keys.push_back(root.keys[0]);
        left.keys.insert(left.keys.end(), right.keys.begin(), right.keys.end());
        left.children.insert(left.children.end(), right.children.begin(), right.children.end());
        EXPECT_EQ(left.keys, keys);
        EXPECT_EQ(left.children, children);
      }
      ASSERT_TRUE(store_->rollback());
      EXPECT_TRUE(std::equal(committed.begin(), committed.begin() + USABLE_SIZE, page(root_)->begin()));
    }
  }
}

// A packed parent with no room spreads from where its cells lie; the same
// lists on a parent laid out otherwise (its first two cells' places
// swapped) take the general path, parsed and rebuilt. Both must leave the
// same pages behind.
TEST_F(TreeTest, PackedParentSpreadsAsTheRebuildDoes) {
  struct Case {
    const char* what;
    const char* bound;  // DORRA_LEAF_MAX_CELLS, nullptr for the default
    std::size_t small, large;  // keys of three and of nine bytes
    std::vector<std::int64_t> seps;
  };
  const std::int64_t big = std::int64_t{1} << 60;
  const Case cases[] = {
      {"full by bytes, one new cell", nullptr, 908, 0, {25000}},
      {"full by bytes, three new cells", nullptr, 900, 5, {1, big + 100, -3}},
      {"a node filled to its last byte", nullptr, 907, 0, {std::int64_t{1} << 42, 5}},
      {"nine-byte keys", nullptr, 4, 542, {big - 1}},
      {"many nodes by the bound", "7", 40, 3, {5, 6}},
      {"one key a node", "1", 6, 0, {9, 10, 11}},
      {"no key a node", "0", 5, 0, {9}},
  };
  for (const Case& c : cases) {
    if (c.bound != nullptr) ::setenv("DORRA_LEAF_MAX_CELLS", c.bound, 1);
    else ::unsetenv("DORRA_LEAF_MAX_CELLS");
    std::vector<std::int64_t> keys;
    for (std::size_t i = 0; i < c.small; ++i) keys.push_back(20000 + 3 * static_cast<std::int64_t>(i));
    for (std::size_t i = 0; i < c.large; ++i) keys.push_back(big + 1000 + static_cast<std::int64_t>(i));
    std::vector<std::uint32_t> children;
    for (std::size_t i = 0; i <= keys.size(); ++i) children.push_back(static_cast<std::uint32_t>(100000 + i));
    const std::size_t n = keys.size();
    auto packed = page::build_interior(keys, children);
    ASSERT_TRUE(packed);
    PageData swapped = *packed;  // cells 0 and 1 (of one length) trade places
    const std::size_t len = USABLE_SIZE - be16(swapped, 12);
    ASSERT_EQ(be16(swapped, 12) - be16(swapped, 14), len);
    std::swap_ranges(swapped.begin() + USABLE_SIZE - len, swapped.begin() + USABLE_SIZE,
                     swapped.begin() + USABLE_SIZE - 2 * len);
    std::swap(swapped[12], swapped[14]);
    std::swap(swapped[13], swapped[15]);
    ASSERT_TRUE(page::packed_interior(*packed, children[0]));
    ASSERT_FALSE(page::packed_interior(swapped, children[0]));
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, n / 2, n - 1, n}) {
      SCOPED_TRACE(std::string(c.what) + ", child " + std::to_string(at));
      std::vector<std::uint32_t> fresh;
      for (std::size_t j = 0; j < c.seps.size(); ++j) fresh.push_back(static_cast<std::uint32_t>(7 + j));
      std::vector<std::vector<PageData>> after;
      const std::size_t pages_before = db_size();
      for (const PageData* parent : {&*packed, &swapped}) {
        ASSERT_TRUE(store_->begin_write());
        ASSERT_TRUE(pager().write_page(root_, *parent));
        auto r = split::update_parent(pager(), {}, root_, children[at], fresh, c.seps);
        ASSERT_TRUE(r) << r.error().to_string();
        std::vector<PageData> pages;
        for (std::uint32_t p = 1; p <= db_size(); ++p) {
          PageData d = *page(p);
          std::fill(d.begin() + USABLE_SIZE, d.end(), std::uint8_t{0});
          pages.push_back(d);
        }
        after.push_back(std::move(pages));
        ASSERT_TRUE(store_->rollback());
      }
      ASSERT_EQ(after[0].size(), after[1].size());
      for (std::size_t p = 0; p < after[0].size(); ++p) EXPECT_TRUE(after[0][p] == after[1][p]) << "page " << p + 1;
      EXPECT_GE(after[0].size(), pages_before + 2);  // spread and pushed down
    }
  }
}

TEST_F(TreeTest, SplitFindsNoOldChildInItsParent) {
  ASSERT_TRUE(store_->begin_write());
  for (std::int64_t k = 0; k < 8; ++k) insert(k * 10, fill(1000));
  std::uint32_t child = interior(root_).children[0];
  auto r = split::update_parent(pager(), {}, root_, child + 1000, {child}, {5});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "split: old child not found in parent");
  ASSERT_TRUE(store_->rollback());
}

TEST_F(TreeTest, OverflowPayloadsSurviveSplits) {
  ASSERT_TRUE(store_->begin_write());
  for (std::int64_t k = 0; k < 30; ++k) insert(k, fill(k % 3 == 0 ? 20000 : 1500, static_cast<std::uint8_t>(k)));
  ASSERT_TRUE(store_->commit());
  for (std::int64_t k = 0; k < 30; ++k) {
    EXPECT_EQ(**store_->tree(root_).get(k), fill(k % 3 == 0 ? 20000 : 1500, static_cast<std::uint8_t>(k)));
  }
  EXPECT_EQ(check(), std::vector<std::string>{});
}

// --- counters ---------------------------------------------------------------

TEST_F(TreeTest, PageReadCounts) {
  Tree t = store_->tree(root_);
  insert(5, fill(3));
  pager().reset_read_count();
  ASSERT_TRUE(t.get(5));
  EXPECT_EQ(pager().read_count(), 2u);
  ASSERT_TRUE(t.range_scan(5, 4));
  EXPECT_EQ(pager().read_count(), 2u);  // hi < lo reads nothing

  ASSERT_TRUE(store_->begin_write());
  for (std::int64_t k = 0; k < 200; ++k) insert(k, fill(300));
  ASSERT_TRUE(store_->commit());
  auto root = interior(root_);
  std::size_t leaves = root.children.size();
  ASSERT_GE(leaves, 3u);  // two levels: h = 2
  struct Case {
    const char* what;
    std::function<void()> op;
    std::uint64_t reads;
  };
  std::int64_t second_leaf_first = root.keys[0];
  std::vector<Case> cases = {
      {"get", [&] { ASSERT_TRUE(t.get(150)); }, 3},
      {"get_in_place", [&] { ASSERT_TRUE(t.get_in_place(150, [](std::span<const std::uint8_t>) {})); }, 3},
      {"max_key", [&] { ASSERT_TRUE(t.max_key()); }, 2},
      {"full_scan", [&] { ASSERT_TRUE(t.full_scan()); }, 2 + leaves},
      {"range within one leaf", [&] { ASSERT_TRUE(t.range_scan(1, 2)); }, 3},
      {"range over two leaves", [&] { ASSERT_TRUE(t.range_scan(second_leaf_first - 1, second_leaf_first)); }, 4},
      {"get_many", [&] { ASSERT_EQ(t.get_many({5, 5, 7})->size(), 2u); }, 2},
      // Walked in key order, whatever the order asked: the chain from 5 on.
      {"get_many out of order", [&] { ASSERT_EQ(t.get_many({second_leaf_first, 5, 5})->size(), 2u); }, 2},
      // The chain walk is uncounted; a key past it falls back to a get.
      {"get_many with a fallback", [&] { ASSERT_EQ(t.get_many({5, 100000})->size(), 1u); }, 2 + 3},
      {"insert without split", [&] { insert(3, fill(300)); }, 3},
  };
  for (const auto& c : cases) {
    pager().reset_read_count();
    store_->reset_full_scan_count();
    c.op();
    EXPECT_EQ(pager().read_count(), c.reads) << c.what;
    EXPECT_EQ(store_->full_scan_count(), std::string(c.what) == "full_scan" ? 1u : 0u) << c.what;
  }
}

// get_many against one get per key, over leaves whose keys run
// consecutively in stretches and jump elsewhere (the search's guess of a
// key's place lands on it, before it or after it), with keys asked twice,
// out of order, between rows and past the last row.
// Keys past what the walk along the chain may read are looked up one by
// one: those rows come whole, inline or spilled, and count a descent each.
TEST_F(TreeTest, GetManyLooksUpKeysPastItsWalkOneByOne) {
  Tree t = store_->tree(root_);
  ASSERT_TRUE(store_->begin_write());
  for (std::int64_t k = 1; k <= 400; ++k) insert(k, fill(k % 50 == 0 ? 9000 : 2000, static_cast<std::uint8_t>(k)));
  ASSERT_TRUE(store_->commit());
  const std::vector<std::int64_t> keys = {1, 150, 250, 300, 350, 400, 401};
  std::vector<Entry> want;
  for (std::int64_t k : keys) {
    auto v = t.get(k);
    ASSERT_TRUE(v);
    if (*v) want.push_back(Entry{k, **v});
  }
  pager().reset_read_count();
  auto got = t.get_many(keys);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
  // The walk's budget (3 leaves a key and 4: 25) ends before key 150's leaf,
  // the 38th; each key from there on reads its descent.
  EXPECT_GE(pager().read_count(), 5u * 2);
}

TEST_F(TreeTest, GetManyFindsWhatGetFinds) {
  Tree t = store_->tree(root_);
  ASSERT_TRUE(store_->begin_write());
  std::vector<std::int64_t> stored;
  for (std::int64_t k = 1; k <= 600; ++k) {
    if (k % 97 < 5 || (k > 300 && k % 3 == 0)) continue;
    insert(k * (k > 450 ? 7 : 1), fill(100, static_cast<std::uint8_t>(k)));
    stored.push_back(k * (k > 450 ? 7 : 1));
  }
  ASSERT_TRUE(store_->commit());
  ASSERT_GE(interior(root_).children.size(), 4u);
  const std::vector<std::vector<std::int64_t>> asks = {
      stored,
      {1, 2, 3, 97, 98, 99, 100, 101, 102, 103, 104, 300, 301, 302, 303, 304},
      {4200, 9, 9, 450, 3157, 3164, 3165, 5000, 0, -3, 4193},
      {5, 200, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410},
  };
  for (const auto& keys : asks) {
    std::vector<Entry> want;
    std::vector<std::int64_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (std::int64_t k : sorted) {
      auto v = t.get(k);
      ASSERT_TRUE(v);
      if (*v) want.push_back(Entry{k, **v});
    }
    auto got = t.get_many(keys);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << keys.size() << " keys from " << keys.front();
  }
}

// A leaf whose next link is damaged (past the end of the file, or naming a
// page that is not a leaf): get_many answers keys up to that leaf as get
// does and fails only when a key lies beyond it, with the error of the page
// it then reaches. Keys go by two, so a leaf's keys end past where keys
// running on by one would.
TEST_F(TreeTest, GetManyFailsOnlyWhenItReachesADamagedLink) {
  ASSERT_TRUE(store_->begin_write());
  for (std::int64_t k = 0; k < 200; ++k) insert(2 * k, fill(300, static_cast<std::uint8_t>(k)));
  const auto children = interior(root_).children;
  ASSERT_GE(children.size(), 4u);
  const std::uint32_t second = children[1];
  const std::vector<std::int64_t> held = keys(second);
  const std::int64_t beyond = keys(children[2]).front();
  const PageData sound = *page(second);
  struct Case {
    const char* what;
    std::uint32_t next;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"past the end", 0x7f000000u, "page 2130706432 out of bounds (db_size=" + std::to_string(db_size()) + ")"},
      {"the root", root_, "integrity violation: leaf chain reaches non-leaf page " + std::to_string(root_)},
  };
  for (const auto& c : cases) {
    PageData img = sound;
    img[8] = static_cast<std::uint8_t>(c.next >> 24);
    img[9] = static_cast<std::uint8_t>(c.next >> 16);
    img[10] = static_cast<std::uint8_t>(c.next >> 8);
    img[11] = static_cast<std::uint8_t>(c.next);
    ASSERT_TRUE(pager().write_page(second, img));
    Tree t = store_->tree(root_);
    for (const std::vector<std::int64_t>& ask : {std::vector<std::int64_t>{0, held.front(), held.back()},
                                                 std::vector<std::int64_t>{held.back()}}) {
      auto got = t.get_many(ask);
      ASSERT_TRUE(got) << c.what << ": " << got.error().to_string();
      ASSERT_EQ(got->size(), ask.size()) << c.what;
      for (std::size_t i = 0; i < ask.size(); ++i) {
        EXPECT_EQ((*got)[i].key, ask[i]) << c.what;
        EXPECT_EQ((*got)[i].value, fill(300, static_cast<std::uint8_t>(ask[i] / 2))) << c.what;
      }
    }
    auto failed = t.get_many({held.back(), beyond});
    ASSERT_FALSE(failed) << c.what;
    EXPECT_EQ(failed.error().to_string(), c.error) << c.what;
  }
  ASSERT_TRUE(store_->rollback());
}

// --- the reader ahead of a long walk ------------------------------------------

// A table of 5,539 rows of 250 bytes (some 200 leaves), every 211th row
// spilling, reopened by each `cold()` with nothing cached.
class ReaderAheadTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    ASSERT_TRUE(store_->begin_write());
    for (std::int64_t k = 1; k <= 6000; ++k) {
      if (k % 13 == 0) continue;
      insert(k, fill(k % 211 == 0 ? 9000 : 250, static_cast<std::uint8_t>(k)));
      stored_.push_back(k);
    }
    ASSERT_TRUE(store_->commit());
    auto first = BTreeCursor(pager(), root_).first_leaf();
    ASSERT_TRUE(first);
    for (std::uint32_t p = *first; p != 0; p = page::right_pointer(bytes_of(page(p)))) leaves_.push_back(p);
    ASSERT_GT(leaves_.size(), 150u);
  }
  void cold() {
    store_.reset();
    auto s = Store::open(path_);
    ASSERT_TRUE(s) << s.error().to_string();
    store_ = std::move(*s);
  }
  std::vector<std::uint32_t> cached() {
    std::vector<std::uint32_t> out;
    for (std::uint32_t p = 1; p <= db_size(); ++p) {
      if (pager().cached_image(p)) out.push_back(p);
    }
    return out;
  }
  std::vector<std::int64_t> stored_;
  std::vector<std::uint32_t> leaves_;  // in chain order
};

// The reader hands the walk a leaf it loaded, kept in the cache as the
// walk's own read would keep it (Pager::take_peeked); nothing where the
// cache holds the page by then, before its first leaf or past its last;
// leaves the walk passed over are dropped and stay out of the cache.
TEST_F(ReaderAheadTest, ChainReaderThreadHandsOverWhatAReadWouldFind) {
  const std::size_t from = leaves_.size() / 2, to = from + 8;
  const std::int64_t from_key = keys(leaves_[from])[3], last_key = keys(leaves_[to]).front();
  std::vector<PageData> on_file;
  for (std::size_t i = from; i <= to; ++i) on_file.push_back(*page(leaves_[i]));
  auto expect_taken = [&](ChainReader& reader, std::size_t i) {
    auto got = reader.take(leaves_[i]);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(**got, on_file[i - from]) << i;
    EXPECT_EQ(pager().cached_image(leaves_[i]), *got) << i;
  };
  cold();
  ChainReader reader(pager(), root_, from_key, last_key, 1000);
  EXPECT_FALSE(reader.take(leaves_[from - 1]));
  ASSERT_TRUE(pager().read_page_uncounted(leaves_[from + 1]));
  expect_taken(reader, from);
  EXPECT_FALSE(reader.take(leaves_[from + 1]));  // cached by then
  expect_taken(reader, from + 3);
  EXPECT_FALSE(pager().cached_image(leaves_[from + 2]));
  expect_taken(reader, to);
  EXPECT_FALSE(reader.take(leaves_[to + 1]));  // past the last key
  EXPECT_FALSE(pager().cached_image(leaves_[to + 1]));
}

// A walk of many keys over leaves the cache does not hold leaves the far
// part of them to the reader: what it hands over, the error it ends on,
// the reads it counts and the pages the cache holds after it are those of
// the walk alone (a walk that may end early, given `done`, has no reader).
TEST_F(ReaderAheadTest, GetManyWithAReaderThreadReadsAsTheWalkAlone) {
  struct Outcome {
    std::vector<Entry> rows;
    std::string error;
    std::uint64_t reads = 0, cells = 0;
    std::vector<std::uint32_t> cached;
  };
  auto walk = [&](const std::vector<std::int64_t>& keys, bool alone) {
    cold();
    Outcome out;
    BTreeCursor::EarlyEnd never;
    never.done = [] { return false; };
    pager().reset_read_count();
    pager().reset_cells_visited();
    auto st = BTreeCursor(pager(), root_).get_many_each(
        keys, [&](std::int64_t k, std::span<const std::uint8_t> v) { out.rows.push_back(Entry{k, Bytes(v.begin(), v.end())}); },
        alone ? &never : nullptr);
    if (!st) out.error = st.error().to_string();
    out.reads = pager().read_count();
    out.cells = pager().cells_visited();
    out.cached = cached();
    return out;
  };
  std::vector<std::int64_t> thirds_and_absent;
  for (std::size_t i = 0; i < stored_.size(); i += 3) thirds_and_absent.push_back(stored_[i]);
  for (std::int64_t k : {13, 2600, 5993, 6001, 9000}) thirds_and_absent.push_back(k);
  std::sort(thirds_and_absent.begin(), thirds_and_absent.end());
  const std::vector<std::int64_t> second_half(stored_.begin() + stored_.size() / 2, stored_.end());
  // The leaves a walk from `key` to the chain's end keeps: none that its
  // runs of reads took in beyond them.
  std::vector<std::int64_t> last_keys;
  for (std::uint32_t p : leaves_) last_keys.push_back(keys(p).back());
  const std::set<std::uint32_t> all_leaves(leaves_.begin(), leaves_.end());
  auto kept_from = [&](std::int64_t key) {
    const auto at = std::lower_bound(last_keys.begin(), last_keys.end(), key) - last_keys.begin();
    std::vector<std::uint32_t> out(leaves_.begin() + at, leaves_.end());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto leaves_kept = [&](const std::vector<std::uint32_t>& cached) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t p : cached)
      if (all_leaves.contains(p)) out.push_back(p);
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::int64_t> keys;
    std::size_t damaged = 0;  // index into leaves_, 0 for none
  };
  const std::vector<Case> cases = {
      {"every key", stored_},
      {"every third key and keys not held", thirds_and_absent},
      {"the second half", second_half},
      {"a damaged leaf in the reader's part", stored_, leaves_.size() * 3 / 4},
      {"a damaged leaf in the walk's part", stored_, leaves_.size() / 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A byte of the leaf flipped under its checksum in the file, and back
    // after the case.
    auto flip = [&] {
      store_.reset();
      int fd = ::open(path_.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      const off_t at = off_t{leaves_[c.damaged] - 1} * PAGE_SIZE + 200;
      std::uint8_t byte = 0;
      ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
      byte ^= 0xff;
      ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
      ::close(fd);
    };
    if (c.damaged != 0) flip();
    const Outcome alone = walk(c.keys, true), read_ahead = walk(c.keys, false);
    if (c.damaged != 0) {
      EXPECT_NE(alone.error.find("checksum"), std::string::npos) << alone.error;
    } else {
      EXPECT_EQ(alone.error, "");
      EXPECT_EQ(alone.rows.size(), c.keys.size() - (c.keys.size() == thirds_and_absent.size() ? 5 : 0));
      EXPECT_EQ(leaves_kept(alone.cached), kept_from(c.keys.front()));
    }
    EXPECT_EQ(read_ahead.rows, alone.rows);
    EXPECT_EQ(read_ahead.error, alone.error);
    EXPECT_EQ(read_ahead.reads, alone.reads);
    EXPECT_EQ(read_ahead.cells, alone.cells);
    EXPECT_EQ(read_ahead.cached, alone.cached);
    if (c.damaged != 0) flip();
  }
}

// get_in_place hands over what get returns, with the same page reads:
// values inline (up to the largest that stays inline), spilled to overflow
// pages (from one byte past it), empty, and keys not held.
TEST_F(TreeTest, GetInPlaceSeesWhatGetReturns) {
  Tree t = store_->tree(root_);
  ASSERT_TRUE(store_->begin_write());
  for (std::int64_t k = 1; k <= 300; ++k) {
    std::size_t len = k % 7 == 0 ? 0 : 40 + k % 90;
    if (k % 50 == 0) len = 3 * PAGE_SIZE;
    if (k % 50 == 24) len = MAX_INLINE_PAYLOAD;
    if (k % 50 == 25) len = MAX_INLINE_PAYLOAD + 1;
    insert(k * 2, fill(len, static_cast<std::uint8_t>(k)));
  }
  ASSERT_TRUE(store_->commit());
  for (std::int64_t k : {2, 14, 48, 50, 100, 101, 300, 600, 601, -1}) {
    pager().reset_read_count();
    auto want = t.get(k);
    ASSERT_TRUE(want);
    const std::uint64_t get_reads = pager().read_count();
    pager().reset_read_count();
    Bytes seen;
    int calls = 0;
    auto held = t.get_in_place(k, [&](std::span<const std::uint8_t> v) {
      seen.assign(v.begin(), v.end());
      ++calls;
    });
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, want->has_value()) << k;
    EXPECT_EQ(calls, *held ? 1 : 0) << k;
    if (*want) {
      EXPECT_EQ(seen, **want) << k;
    }
    EXPECT_EQ(pager().read_count(), get_reads) << k;
  }
}

TEST_F(TreeTest, RowCountsFollowChangesAndRollbacks) {
  Tree t = store_->tree(root_);
  for (std::int64_t k = 0; k < 10; ++k) insert(k, fill(3));
  EXPECT_EQ(*t.row_count(), 10u);
  insert(10, fill(3));
  EXPECT_EQ(*t.row_count(), 11u);
  insert(10, fill(4));
  EXPECT_EQ(*t.row_count(), 11u);
  ASSERT_TRUE(t.remove(999));
  EXPECT_EQ(*t.row_count(), 11u);
  ASSERT_TRUE(t.remove(10));
  EXPECT_EQ(*t.row_count(), 10u);

  ASSERT_TRUE(store_->begin_write());
  insert(50, fill(3));
  insert(51, fill(3));
  EXPECT_EQ(*t.row_count(), 12u);
  ASSERT_TRUE(store_->rollback());
  EXPECT_EQ(*t.row_count(), 10u);
  EXPECT_EQ(t.full_scan()->size(), 10u);

  auto empty = store_->create_tree();
  ASSERT_TRUE(empty);
  Tree e = store_->tree(*empty);
  EXPECT_EQ(*e.row_count(), 0u);
  store_->adjust_row_count(*empty, -1);  // saturates at 0
  EXPECT_EQ(*e.row_count(), 0u);
  ASSERT_TRUE(store_->rollback());  // nothing open: succeeds, counts recomputed
  EXPECT_EQ(*t.row_count(), 10u);

  ASSERT_TRUE(store_->begin_write());
  auto again = store_->begin_write();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().detail(), "begin_write: a transaction is already open");
  insert(60, fill(3));
  ASSERT_TRUE(store_->rollback());  // the first snapshot still holds
  EXPECT_EQ(*t.row_count(), 10u);
}

TEST_F(TreeTest, ChainSumStopsAtZeroAndAtDamage) {
  ASSERT_TRUE(store_->begin_write());
  for (std::int64_t k = 0; k < 300; ++k) insert(k, fill(200));
  auto first = BTreeCursor(pager(), root_).first_leaf();
  ASSERT_TRUE(first);
  pager().reset_read_count();
  EXPECT_EQ(*pager().sum_chain_u16(*first, 3, 8), 300u);
  EXPECT_EQ(pager().read_count(), 0u);
  PageData img = *page(*first);
  img[8] = 0x7f;  // next leaf past the end
  img[9] = img[10] = img[11] = 0;
  ASSERT_TRUE(pager().write_page(*first, img));
  EXPECT_EQ(pager().sum_chain_u16(*first, 3, 8).error().to_string(),
            "page 2130706432 out of bounds (db_size=" + std::to_string(db_size()) + ")");
  img[8] = static_cast<std::uint8_t>(*first >> 24);
  img[9] = static_cast<std::uint8_t>(*first >> 16);
  img[10] = static_cast<std::uint8_t>(*first >> 8);
  img[11] = static_cast<std::uint8_t>(*first);  // a leaf naming itself as next
  ASSERT_TRUE(pager().write_page(*first, img));
  auto looped = pager().sum_chain_u16(*first, 3, 8);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind(), StorageError::Kind::Integrity);
  ASSERT_TRUE(store_->rollback());
}

TEST_F(TreeTest, ACountReadAlongTheChainGivesTheKeysItRead) {
  ASSERT_TRUE(store_->begin_write());
  std::vector<std::int64_t> want;
  for (std::int64_t k = 0; k < 300; ++k) {
    insert(k * 3, fill(200));
    if (k % 7 != 0) want.push_back(k * 3);
  }
  for (std::int64_t k = 0; k < 300; k += 7) ASSERT_TRUE(store_->tree(root_).remove(k * 3));
  ASSERT_TRUE(store_->commit());

  // A fresh store: the count is read along the chain, not cached.
  auto fresh = [&] {
    store_.reset();
    auto s = Store::open(path_);
    ASSERT_TRUE(s);
    store_ = std::move(*s);
  };
  fresh();
  std::optional<std::vector<std::int64_t>> got;
  EXPECT_EQ(*store_->tree_row_count(store_->tree(root_), got), want.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
  // Cached: nothing read, no keys to give.
  EXPECT_EQ(*store_->tree_row_count(store_->tree(root_), got), want.size());
  EXPECT_FALSE(got);

  // A page of the chain that is no leaf: counted as before, no keys.
  auto first = BTreeCursor(pager(), root_).first_leaf();
  ASSERT_TRUE(first);
  const std::uint32_t second = page::right_pointer(bytes_of(page(*first)));
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(store_->begin_write());
  PageData img = *page(second);
  img[0] = static_cast<std::uint8_t>(img[0] ^ 0xff);
  ASSERT_TRUE(pager().write_page(second, img));
  ASSERT_TRUE(store_->commit());
  fresh();
  EXPECT_EQ(*store_->tree_row_count(store_->tree(root_), got), want.size());
  EXPECT_FALSE(got);
}

// On a store just opened the chain's leaves, laid out in file order, are
// loaded a run at a time: the count and its keys are what loading each leaf
// alone gives, and a leaf damaged under its checksum part way into a run
// fails the count as its own load would.
TEST_F(TreeTest, ACountLoadingLeavesInRunsFindsWhatLoadsOneByOneFind) {
  ASSERT_TRUE(store_->begin_write());
  std::vector<std::int64_t> want;
  for (std::int64_t k = 0; k < 1500; ++k) {
    insert(k, fill(200));
    want.push_back(k);
  }
  ASSERT_TRUE(store_->commit());
  std::vector<std::uint32_t> leaves;
  auto first = BTreeCursor(pager(), root_).first_leaf();
  ASSERT_TRUE(first);
  for (std::uint32_t p = *first; p != 0; p = page::right_pointer(bytes_of(page(p)))) leaves.push_back(p);
  ASSERT_GT(leaves.size(), 20u);
  // Past the first, the leaves lie in file order, an interior page between
  // two at most, so runs cover them.
  for (std::size_t i = 2; i <= 16; ++i) ASSERT_LE(leaves[i] - leaves[i - 1], 2u) << i;
  auto reopen = [&] {
    store_.reset();
    auto s = Store::open(path_);
    ASSERT_TRUE(s) << s.error().to_string();
    store_ = std::move(*s);
  };
  reopen();
  std::optional<std::vector<std::int64_t>> got;
  auto count = store_->tree_row_count(store_->tree(root_), got);
  ASSERT_TRUE(count) << count.error().to_string();
  EXPECT_EQ(*count, want.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
  EXPECT_FALSE(pager().is_cached(leaves[5]));

  // The tenth leaf lies inside the run of the eighth to the fifteenth.
  store_.reset();
  {
    const int fd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::uint8_t junk = 0x5a;
    ASSERT_EQ(::pwrite(fd, &junk, 1, off_t{leaves[10] - 1} * PAGE_SIZE + 100), 1);
    ::close(fd);
  }
  reopen();
  auto damaged = store_->tree_row_count(store_->tree(root_), got);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), StorageError::Kind::CrcMismatch) << damaged.error().to_string();
}

TEST_F(TreeTest, NewRootsGoToTheEndOfTheFile) {
  insert(1, fill(20000));
  insert(1, fill(3));
  ASSERT_EQ(*store_->free_page_count(), 3u);
  std::uint32_t end = db_size();
  EXPECT_EQ(*store_->create_tree(), end + 1);
  EXPECT_EQ(*store_->create_tree(), end + 2);
  EXPECT_EQ(*store_->free_page_count(), 3u);
}

// A damaged leaf whose cell pointers fill the whole page and run one past
// it, every one naming the same small cell (whose first two bytes are a
// pointer too): an insert reports the damage instead of taking the pointer
// past the page as a cell.
TEST_F(TreeTest, InsertIntoALeafOfPointersOnly) {
  ASSERT_TRUE(store_->begin_write());
  insert(1, fill(10));
  PageData img = *page(root_);
  const std::size_t count = (img.size() - page::kHeaderSize) / 2 + 1;  // the last runs off the page
  for (std::size_t at = page::kHeaderSize; at + 1 < img.size(); at += 2) {
    img[at] = 0x1f;  // cell at 0x1f00: key 0x1f, empty payload
    img[at + 1] = 0x00;
  }
  img[3] = static_cast<std::uint8_t>(count >> 8);
  img[4] = static_cast<std::uint8_t>(count);
  img[5] = 0x1f;
  img[6] = 0x00;
  ASSERT_TRUE(pager().write_page(root_, img));
  auto r = store_->tree(root_).insert(40, fill(10));
  EXPECT_FALSE(r);
  ASSERT_TRUE(store_->rollback());
}

TEST_F(TreeTest, ReadOnlyStoreRefusesSingleChangesBeforeWriting) {
  insert(1, fill(3));
  store_.reset();
  auto ro = Store::open_read_only(path_);
  ASSERT_TRUE(ro) << ro.error().to_string();
  auto r = (*ro)->tree(root_).insert(2, fill(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "integrity violation: begin_write: pager is read-only");
  EXPECT_EQ((*ro)->tree(root_).full_scan()->size(), 1u);
  EXPECT_EQ((*ro)->autocommit().error().detail(), "begin_write: pager is read-only");
}

}  // namespace
}  // namespace vmn::store

namespace vmn::store {
namespace {

// A write that follows a lookup of the same key lands where the lookup
// found it only while nothing has moved: each case reads a key with a trail
// on one store and without on its twin, runs the same writes between on
// both, then writes the key along the trail on one and by a plain insert on
// the other. Both must count the same reads, answer alike, and hold the
// same pages after the commit.
TEST(RowTrailTest, InsertAlongATrailWritesWhatAPlainInsertWrites) {
  using Between = std::function<void(Store&, std::uint32_t root)>;
  struct Case {
    const char* name;
    const char* leaf_max_cells;  // DORRA_LEAF_MAX_CELLS, or null
    std::int64_t key;
    std::size_t len;  // the new value's length
    bool lookup_in_transaction;
    Between between;
    bool lone_tree = true;  // the integrity check knows one tree
  };
  auto put = [](Store& s, std::uint32_t root, std::int64_t k, std::size_t len) {
    auto r = s.tree(root).insert(k, fill(len, static_cast<std::uint8_t>(k)));
    ASSERT_TRUE(r) << r.error().to_string();
  };
  const Between nothing = [](Store&, std::uint32_t) {};
  const Case cases[] = {
      {"the same size", nullptr, 40, 60, true, nothing},
      {"shrunk", nullptr, 40, 10, true, nothing},
      {"grown within the leaf", nullptr, 40, 300, true, nothing},
      {"grown past the leaf, which splits", nullptr, 40, 3000, true, nothing},
      {"spilled to overflow pages", nullptr, 40, 3 * PAGE_SIZE, true, nothing},
      {"the last key of the last leaf", nullptr, 398, 2000, true, nothing},
      {"a deep tree of small nodes, the leaf split", "4", 40, 3000, true, nothing},
      {"a key inserted before it in its leaf", nullptr, 40, 60, true,
       [&](Store& s, std::uint32_t root) { put(s, root, 39, 60); }},
      {"a key removed before it in its leaf", nullptr, 40, 60, true,
       [&](Store& s, std::uint32_t root) { ASSERT_TRUE(s.tree(root).remove(38)); }},
      {"the tree grown on its right under small nodes, then the leaf split", "4", 40, 3000, true,
       [&](Store& s, std::uint32_t root) {
         for (std::int64_t k = 1000; k < 1200; ++k) put(s, root, k, 60);
       }},
      {"the tree grown on its left under small nodes, then the leaf split", "4", 40, 3000, true,
       [&](Store& s, std::uint32_t root) {
         for (std::int64_t k = -600; k < 0; ++k) put(s, root, k, 60);
       }},
      {"another tree written", nullptr, 40, 3000, true,
       [&](Store& s, std::uint32_t) {
         auto other = s.create_tree();
         ASSERT_TRUE(other);
         put(s, *other, 1, 60);
       },
       false},
      {"the lookup outside the transaction", nullptr, 40, 3000, false, nothing},
      {"a rollback between", nullptr, 40, 3000, true,
       [&](Store& s, std::uint32_t root) {
         put(s, root, 39, 60);
         ASSERT_TRUE(s.rollback());
         ASSERT_TRUE(s.begin_write());
       }},
      {"a commit between", nullptr, 40, 3000, true,
       [&](Store& s, std::uint32_t) {
         ASSERT_TRUE(s.commit());
         ASSERT_TRUE(s.begin_write());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.leaf_max_cells != nullptr) ::setenv("DORRA_LEAF_MAX_CELLS", c.leaf_max_cells, 1);
    else ::unsetenv("DORRA_LEAF_MAX_CELLS");
    const auto dir = std::filesystem::temp_directory_path() / ("dorra_row_trail_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    struct Side {
      std::unique_ptr<Store> store;
      std::uint32_t root = 0;
      std::uint64_t reads = 0;
    } sides[2];
    for (int i = 0; i < 2; ++i) {
      auto s = Store::open((dir / (i == 0 ? "along.db" : "plain.db")).string());
      ASSERT_TRUE(s) << s.error().to_string();
      sides[i].store = std::move(*s);
      auto root = sides[i].store->create_tree();
      ASSERT_TRUE(root);
      sides[i].root = *root;
      Store& st = *sides[i].store;
      ASSERT_TRUE(st.begin_write());
      for (std::int64_t k = 2; k <= 398; k += 2) put(st, *root, k, 60);
      ASSERT_TRUE(st.commit());
    }
    for (int i = 0; i < 2; ++i) {
      Side& side = sides[i];
      Store& st = *side.store;
      Tree t = st.tree(side.root);
      st.pager().reset_read_count();
      if (c.lookup_in_transaction) {
        ASSERT_TRUE(st.begin_write());
      }
      RowTrail trail;
      auto seen = i == 0 ? t.get_in_place(c.key, [](std::span<const std::uint8_t>) {}, trail)
                         : t.get_in_place(c.key, [](std::span<const std::uint8_t>) {});
      ASSERT_TRUE(seen && *seen);
      if (!c.lookup_in_transaction) {
        ASSERT_TRUE(st.begin_write());
      }
      c.between(st, side.root);
      const Bytes value = fill(c.len, 9);
      auto w = i == 0 ? t.insert_along(trail, c.key, value) : t.insert(c.key, value);
      ASSERT_TRUE(w) << w.error().to_string();
      side.reads = st.pager().read_count();
      ASSERT_TRUE(st.commit());
      auto got = t.get(c.key);
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(**got, value);
      if (c.lone_tree) {
        auto problems = st.check_integrity(side.root);
        ASSERT_TRUE(problems);
        EXPECT_EQ(*problems, std::vector<std::string>{});
      }
    }
    EXPECT_EQ(sides[0].reads, sides[1].reads);
    auto size0 = sides[0].store->db_size();
    auto size1 = sides[1].store->db_size();
    ASSERT_TRUE(size0 && size1);
    ASSERT_EQ(*size0, *size1);
    for (std::uint32_t p = 1; p <= *size0; ++p) {
      auto a = sides[0].store->pager().read_page(p);
      auto b = sides[1].store->pager().read_page(p);
      ASSERT_TRUE(a && b);
      EXPECT_TRUE(std::equal((*a)->begin(), (*a)->begin() + USABLE_SIZE, (*b)->begin())) << "page " << p;
    }
    for (Side& side : sides) side.store.reset();
    std::filesystem::remove_all(dir);
  }
  ::unsetenv("DORRA_LEAF_MAX_CELLS");
}

}  // namespace
}  // namespace vmn::store
