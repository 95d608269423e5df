// B-tree page layout, pager page I/O and cache, free list.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vmn/store/btree/page.hpp"
#include "vmn/store/freelist.hpp"
#include "vmn/store/pager.hpp"

namespace vmn::store {
namespace {

class TempStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("dorra_page_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "s.db").string();
    auto p = Pager::open(path_);
    ASSERT_TRUE(p) << p.error().to_string();
    pager_ = std::move(*p);
  }
  void TearDown() override {
    pager_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<Pager> pager_;
};

TEST(Page, EmptyLeafAndTypes) {
  auto img = page::build_leaf(std::vector<Bytes>{}, 0);
  ASSERT_TRUE(img);
  EXPECT_EQ((*img)[0], 13);
  EXPECT_EQ((*img)[5], 0x1f);
  EXPECT_EQ((*img)[6], 0xfc);
  PageData zero{};
  EXPECT_EQ(page::page_type(zero).error().to_string(), "integrity violation: unknown page-type byte 0x00");
  zero[0] = 7;
  EXPECT_EQ(page::page_type(zero).error().detail(), "unknown page-type byte 0x07");
}

TEST(Page, CellPointerBounds) {
  PageData img{};
  img[0] = 13;
  img[4] = 1;
  for (int ptr : {11, 8188}) {
    img[12] = static_cast<std::uint8_t>(ptr >> 8);
    img[13] = static_cast<std::uint8_t>(ptr);
    auto r = page::leaf_cell_pointer(img, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "leaf cell 0 pointer " + std::to_string(ptr) + " outside usable area");
  }
  for (int ptr : {12, 8187}) {
    img[12] = static_cast<std::uint8_t>(ptr >> 8);
    img[13] = static_cast<std::uint8_t>(ptr);
    EXPECT_TRUE(page::leaf_cell_pointer(img, 0));
  }
  EXPECT_EQ(page::read_u32_at(img, 8190).error().detail(), "page read of 4 bytes at 8190 is out of bounds");
  img[0] = 5;
  img[12] = 0x1f;
  img[13] = 0xf9;  // 8185
  EXPECT_EQ(page::parse_interior(img).error().detail(), "interior cell 0 pointer 8185 outside usable area");
}

TEST(Page, CellSizesAndFit) {
  EXPECT_EQ(page::cell_size(1, 8157), 1u + 2 + 8157);
  EXPECT_EQ(page::cell_size(1, 8158), 1u + 2 + 4);
  Bytes big(8157, 'a');
  std::vector<Bytes> one{page::make_inline_cell(1, big)};
  EXPECT_TRUE(page::build_leaf(one, 0));
  one.push_back(page::make_inline_cell(2, big));
  EXPECT_EQ(page::build_leaf(one, 0).error().detail(), "leaf page overflow while packing cells");
  EXPECT_EQ(page::build_interior({1, 2}, {3, 4}).error().detail(), "interior node: 2 children for 2 keys");
}

TEST(Page, InteriorRoundTripAndChildIndex) {
  auto img = page::build_interior({-5, 10, 20}, {2, 3, 4, 5});
  ASSERT_TRUE(img);
  auto node = page::parse_interior(*img);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->keys, (std::vector<std::int64_t>{-5, 10, 20}));
  EXPECT_EQ(node->children, (std::vector<std::uint32_t>{2, 3, 4, 5}));
  EXPECT_EQ(*page::interior_child_index(*img, 10), 2u);  // equal to a separator: right child
  EXPECT_EQ(*page::interior_child_index(*img, -6), 0u);
  EXPECT_EQ(*page::interior_child(*img, 3), 5u);
}

// Keys of every varint length round-trip, and a page damaged in any of the
// ways a cell can be reports the fault the checked reads name, wherever the
// damaged cell stands.
TEST(Page, InteriorKeysOfEveryLengthAndDamagedCells) {
  std::vector<std::int64_t> keys{INT64_MIN, -1, 0, 1, 127, 128, 16383, 16384, (1 << 21) - 1, 1 << 21};
  for (int bits = 28; bits <= 56; bits += 7) keys.push_back((std::int64_t{1} << bits) - 1);
  keys.push_back(std::int64_t{1} << 56);
  keys.push_back(INT64_MAX);
  std::sort(keys.begin(), keys.end());
  std::vector<std::uint32_t> children;
  for (std::size_t i = 0; i <= keys.size(); ++i) children.push_back(static_cast<std::uint32_t>(0x01020304u * (i + 1)));
  auto img = page::build_interior(keys, children);
  ASSERT_TRUE(img);
  auto node = page::parse_interior(*img);
  ASSERT_TRUE(node) << node.error().to_string();
  EXPECT_EQ(node->keys, keys);
  EXPECT_EQ(node->children, children);

  auto set_ptr = [](PageData& d, std::size_t i, std::size_t ptr) {
    d[12 + 2 * i] = static_cast<std::uint8_t>(ptr >> 8);
    d[13 + 2 * i] = static_cast<std::uint8_t>(ptr);
  };
  struct Case {
    const char* what;
    std::size_t cell;     // the cell damaged
    std::size_t pointer;  // its new pointer (0: leave it)
    std::size_t count;    // the page's cell count (0: leave it)
    std::string detail;
  };
  const std::size_t n = keys.size();
  const std::vector<Case> cases{
      {"pointer below the header", 3, 11, 0, "interior cell 3 pointer 11 outside usable area"},
      {"pointer past the usable area", n - 1, 8185, 0,
       "interior cell " + std::to_string(n - 1) + " pointer 8185 outside usable area"},
      {"key running into the trailer", 5, 8184, 0, "varint: buffer too short"},
      {"one cell more than the page holds", 0, 0, n + 1,
       "interior cell " + std::to_string(n) + " pointer 0 outside usable area"},
  };
  for (const Case& c : cases) {
    PageData d = *img;
    if (c.pointer != 0) set_ptr(d, c.cell, c.pointer);
    if (c.count != 0) {
      d[3] = static_cast<std::uint8_t>(c.count >> 8);
      d[4] = static_cast<std::uint8_t>(c.count);
    }
    // A key whose every byte says another follows, to the page's end.
    if (c.pointer == 8184) std::fill(d.begin() + 8188, d.end(), std::uint8_t{0xff});
    auto r = page::parse_interior(d);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().detail(), c.detail) << c.what;
  }
  // The last cell's key may end in the trailer bytes when it is whole.
  PageData d = *img;
  set_ptr(d, 0, 8184);
  d[8188] = 0x81;
  d[8189] = 0x00;
  auto tail = page::parse_interior(d);
  ASSERT_TRUE(tail) << tail.error().to_string();
  EXPECT_EQ(tail->keys[0], 128);
  EXPECT_EQ(tail->children[0], (std::uint32_t{d[8184]} << 24) | (d[8185] << 16) | (d[8186] << 8) | d[8187]);
}

// A seek's searches: the child index (separators <= key), the child there
// and the leaf's lower bound agree with a search over the key list for keys
// of every length, and a damaged probe gives the checked reads' error.
TEST(Page, SearchesInPlaceAgreeAndReportDamage) {
  std::vector<std::int64_t> keys{INT64_MIN, -300, -1, 0, 1, 127, 128, 16383, 16384};
  for (int bits = 21; bits <= 56; bits += 7) keys.push_back(std::int64_t{1} << bits);
  keys.push_back(INT64_MAX);
  std::vector<std::uint32_t> children(keys.size() + 1);
  for (std::size_t i = 0; i < children.size(); ++i) children[i] = 0x01020300u + static_cast<std::uint32_t>(i);
  auto interior = page::build_interior(keys, children);
  std::vector<Bytes> cells;
  for (std::int64_t k : keys) cells.push_back(page::make_inline_cell(k, Bytes{1, 2}));
  auto leaf = page::build_leaf(cells, 0);
  ASSERT_TRUE(interior && leaf);
  for (std::int64_t k : keys) {
    for (int step : {-1, 0, 1}) {
      std::int64_t probe;
      if (__builtin_add_overflow(k, step, &probe)) continue;
      const auto upper = static_cast<std::size_t>(std::upper_bound(keys.begin(), keys.end(), probe) - keys.begin());
      const auto lower = static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), probe) - keys.begin());
      EXPECT_EQ(*page::interior_child_index(*interior, probe), upper) << probe;
      auto at = page::interior_child_for(*interior, probe);
      ASSERT_TRUE(at) << probe;
      EXPECT_EQ(at->index, upper) << probe;
      EXPECT_EQ(at->child, children[upper]) << probe;
      EXPECT_EQ(*page::leaf_lower_bound(*leaf, probe), lower) << probe;
    }
  }
  // The middle cell is the first probe of both searches.
  const std::size_t mid = keys.size() / 2, slot = 12 + 2 * mid;
  struct Case {
    const char* what;
    std::size_t pointer;  // the middle cell's new pointer
    bool runs_off;        // every byte from the pointer to the page's end says another follows
    std::string interior_error, leaf_error;
  };
  const std::string m = std::to_string(mid);
  const Case cases[] = {
      {"pointer into the header", 11, false, "interior cell " + m + " pointer 11 outside usable area",
       "leaf cell " + m + " pointer 11 outside usable area"},
      {"pointer past the usable area", 8188, false, "interior cell " + m + " pointer 8188 outside usable area",
       "leaf cell " + m + " pointer 8188 outside usable area"},
      {"interior pointer too near the end", 8185, false,
       "interior cell " + m + " pointer 8185 outside usable area", ""},
      {"key running off the page", 8184, true, "varint: buffer too short", "varint: buffer too short"},
  };
  for (const Case& c : cases) {
    PageData pages[2] = {*interior, *leaf};
    for (PageData& d : pages) {
      d[slot] = static_cast<std::uint8_t>(c.pointer >> 8);
      d[slot + 1] = static_cast<std::uint8_t>(c.pointer);
      if (c.runs_off) std::fill(d.begin() + static_cast<std::ptrdiff_t>(c.pointer), d.end(), std::uint8_t{0xff});
    }
    auto i = page::interior_child_index(pages[0], 5);
    ASSERT_FALSE(i) << c.what;
    EXPECT_EQ(i.error().detail(), c.interior_error) << c.what;
    auto step = page::interior_child_for(pages[0], 5);
    ASSERT_FALSE(step) << c.what;
    EXPECT_EQ(step.error().detail(), c.interior_error) << c.what;
    auto l = page::leaf_lower_bound(pages[1], 5);
    if (c.leaf_error.empty()) {
      EXPECT_TRUE(l) << c.what;
      continue;
    }
    ASSERT_FALSE(l) << c.what;
    EXPECT_EQ(l.error().detail(), c.leaf_error) << c.what;
  }
  // A cell count past the page is left to the checked search.
  PageData d = *interior;
  d[3] = 0x0f;
  d[4] = 0xff;
  EXPECT_FALSE(page::interior_child_index(d, 5));
  EXPECT_FALSE(page::interior_child_for(d, 5));
}

// The packed interior pages the edits are tried on, as build_interior lays
// them out: keys of every varint length, and a page of hundreds of keys;
// children 500, 501, ...
struct PackedInterior {
  std::vector<std::int64_t> keys;
  std::vector<std::uint32_t> children;
  PageData page;
};
std::vector<PackedInterior> packed_interiors() {
  std::vector<std::int64_t> every{INT64_MIN, -1, 0, 1, 127, 128, 16383, 16384, (1 << 21) - 1, 1 << 21};
  for (int bits = 28; bits <= 56; bits += 7) every.push_back((std::int64_t{1} << bits) - 1);
  every.push_back(std::int64_t{1} << 56);  // nine bytes led by 0x80
  every.push_back(INT64_MAX);
  std::vector<std::int64_t> many;
  for (std::int64_t i = 0; i < 700; ++i) many.push_back(20000 + 3 * i);
  std::vector<PackedInterior> out;
  for (std::vector<std::int64_t> keys : {every, many}) {
    std::vector<std::uint32_t> children;
    for (std::size_t i = 0; i <= keys.size(); ++i) children.push_back(static_cast<std::uint32_t>(500 + i));
    auto built = page::build_interior(keys, children);
    EXPECT_TRUE(built) << keys.size() << " keys";
    if (built) out.push_back({std::move(keys), std::move(children), *built});
  }
  return out;
}

// Bytes that build_interior leaves zero made otherwise on a page of `n`
// cells: the free gap, the trailer and the unused header bytes.
void litter_interior(PageData& d, std::size_t n) {
  const std::size_t start = page::cell_count_and_content_start(d).content_start;
  std::fill(d.begin() + 12 + 2 * n, d.begin() + start, std::uint8_t{0xaa});
  std::fill(d.begin() + USABLE_SIZE, d.end(), std::uint8_t{0xbb});
  d[1] = d[2] = d[7] = 0xcc;
}

// Cells entered where they lie on a packed interior page must give the
// bytes build_interior gives for the grown lists, whatever lies in the
// free gap, the trailer and the unused header bytes; a page laid out any
// other way must be left to the general path.
TEST(Page, CellsEnteredIntoAPackedInteriorGiveTheRebuild) {
  const std::vector<std::int64_t> seps{77, std::int64_t{1} << 40, -5};  // 1, 6 and 9 bytes
  const std::vector<std::uint32_t> fresh{9001, 9002, 9003};
  for (const auto& [keys, children, built] : packed_interiors()) {
    const std::size_t n = keys.size();
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, n / 2, n - 1, n}) {
      for (std::size_t k = 1; k <= seps.size(); ++k) {
        for (const bool litter : {false, true}) {
          SCOPED_TRACE(std::to_string(n) + " keys, child " + std::to_string(at) + ", " + std::to_string(k) +
                       " new" + (litter ? ", litter in the gap, trailer and header" : ""));
          PageData d = built;
          if (litter) litter_interior(d, n);
          auto p = page::packed_interior(d, children[at]);
          ASSERT_TRUE(p);
          EXPECT_EQ(p->at, at);
          std::vector<std::int64_t> grown_keys = keys;
          std::vector<std::uint32_t> grown_children = children;
          grown_keys.insert(grown_keys.begin() + static_cast<std::ptrdiff_t>(at), seps.begin(),
                            seps.begin() + static_cast<std::ptrdiff_t>(k));
          grown_children.insert(grown_children.begin() + static_cast<std::ptrdiff_t>(at) + 1, fresh.begin(),
                                fresh.begin() + static_cast<std::ptrdiff_t>(k));
          EXPECT_EQ(p->used + page::interior_cells_size(std::span(seps).first(k)), page::interior_size(grown_keys));
          std::vector<std::uint32_t> pages{children[at]};
          pages.insert(pages.end(), fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(k));
          page::insert_into_packed_interior(d.data(), *p, std::span(seps).first(k), pages);
          auto want = page::build_interior(grown_keys, grown_children);
          ASSERT_TRUE(want);
          EXPECT_TRUE(d == *want);
        }
      }
    }
  }

  // Pages of raw cells (child 1000 + i, key bytes as given), packed.
  auto pack = [](const std::vector<std::vector<std::uint8_t>>& keys) {
    PageData d{};
    std::size_t start = USABLE_SIZE;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      start -= 4 + keys[i].size();
      d[start + 2] = static_cast<std::uint8_t>((1000 + i) >> 8);
      d[start + 3] = static_cast<std::uint8_t>(1000 + i);
      std::copy(keys[i].begin(), keys[i].end(), d.begin() + static_cast<std::ptrdiff_t>(start) + 4);
      d[12 + 2 * i] = static_cast<std::uint8_t>(start >> 8);
      d[13 + 2 * i] = static_cast<std::uint8_t>(start);
    }
    d[0] = page::kInterior;
    d[3] = 0;
    d[4] = static_cast<std::uint8_t>(keys.size());
    d[5] = static_cast<std::uint8_t>(start >> 8);
    d[6] = static_cast<std::uint8_t>(start);
    d[11] = 99;  // the right pointer
    return d;
  };
  const std::vector<std::uint8_t> one{0x05}, two{0x81, 0x00}, nine_56{0x80, 0xc0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
  ASSERT_TRUE(page::packed_interior(pack({one, two, nine_56}), 1001));
  ASSERT_TRUE(page::packed_interior(pack({one, two, nine_56}), 99));
  const std::vector<std::uint8_t> eight{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
  ASSERT_TRUE(page::packed_interior(pack({eight, one, eight}), 1002));
  struct Case {
    const char* what;
    PageData page;
    std::uint32_t child;
  };
  auto swapped = pack({one, two, one});
  std::swap(swapped[12], swapped[14]);
  std::swap(swapped[13], swapped[15]);
  auto gap = pack({one, two});  // the second cell moved a byte down
  const std::size_t second = USABLE_SIZE - 5 - 6;
  std::copy(gap.begin() + second, gap.begin() + second + 6, gap.begin() + second - 1);
  gap[second + 5] = 0;
  gap[15] -= 1;
  gap[6] -= 1;
  auto leaf_typed = pack({one});
  leaf_typed[0] = page::kLeaf;
  auto too_many = pack({one});
  too_many[3] = 0x10;
  auto into_trailer = pack({one});
  into_trailer[12] = 8184 >> 8;
  into_trailer[13] = 8184 & 0xff;
  const std::vector<Case> not_packed{
      {"a key led by a byte that adds nothing", pack({one, {0x80, 0x05}}), 1000},
      {"nine bytes for a key that needs fewer", pack({{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x05}}), 1000},
      {"a key of ten bytes", pack({{0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x05}}), 1000},
      {"a key that stops before its cell ends", pack({{0x05, 0x05}}), 1000},
      {"a key that goes on past its cell", pack({one, {0x81, 0x81}}), 1000},
      {"eight bytes of a key that goes on", pack({{0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81}}), 1000},
      {"cells out of order", swapped, 1000},
      {"a gap between cells", gap, 1000},
      {"a leaf", leaf_typed, 1000},
      {"more cells than the page holds", too_many, 1000},
      {"a cell reaching into the trailer", into_trailer, 1000},
      {"no such child", pack({one, two}), 1234},
  };
  for (const Case& c : not_packed) EXPECT_FALSE(page::packed_interior(c.page, c.child)) << c.what;
}

// A separator and the child on either side of it taken from a packed
// interior page, into another page or in the page itself, must give the
// bytes build_interior gives for the shortened lists, whatever lay in the
// free gap, the trailer and the unused header bytes; a separator of the
// same length set where it lies likewise.
TEST(Page, CellsTakenFromAPackedInteriorGiveTheRebuild) {
  for (const auto& [keys, children, built] : packed_interiors()) {
    const std::size_t n = keys.size();
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, n / 2, n - 1}) {
      for (std::size_t child : {at, at + 1}) {
        for (const bool litter : {false, true}) {
          for (const bool in_place : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + " keys, separator " + std::to_string(at) + ", child " +
                         std::to_string(child) + (litter ? ", litter" : "") + (in_place ? ", in place" : ""));
            PageData d = built;
            if (litter) litter_interior(d, n);
            auto p = page::packed_interior(d, children[at]);
            ASSERT_TRUE(p);
            std::vector<std::int64_t> short_keys = keys;
            std::vector<std::uint32_t> short_children = children;
            short_keys.erase(short_keys.begin() + static_cast<std::ptrdiff_t>(at));
            short_children.erase(short_children.begin() + static_cast<std::ptrdiff_t>(child));
            auto want = page::build_interior(short_keys, short_children);
            ASSERT_TRUE(want);
            PageData out{};
            std::fill(out.begin(), out.end(), std::uint8_t{0xdd});
            std::uint8_t* to = in_place ? d.data() : out.data();
            const std::size_t freed = page::remove_from_packed_interior(to, d, *p, at, child);
            EXPECT_TRUE(std::equal(want->begin(), want->end(), to));
            EXPECT_EQ(p->used - freed, page::interior_size(short_keys));
          }
        }
      }
    }
    // A separator set where it lies: one of its own length, and one of
    // another length, refused with the page unchanged.
    for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      SCOPED_TRACE(std::to_string(n) + " keys, separator " + std::to_string(at) + " set");
      PageData d = built;
      auto p = page::packed_interior(d, children[at]);
      ASSERT_TRUE(p);
      const std::int64_t same_length = keys[at] == INT64_MAX ? INT64_MAX - 1 : keys[at] ^ 1;
      if (page::packed_interior_key_fits(d.data(), at, same_length)) {
        std::vector<std::int64_t> set_keys = keys;
        set_keys[at] = same_length;
        EXPECT_TRUE(page::replace_packed_interior_key(d.data(), *p, at, same_length));
        auto want = page::build_interior(set_keys, children);
        ASSERT_TRUE(want);
        EXPECT_TRUE(d == *want);
      }
      const PageData before = d;
      // One byte against nine: keys 0 to 127 take one, negative ones nine.
      const std::int64_t other_length = keys[at] >= 0 && keys[at] < 128 ? INT64_MIN : 5;
      EXPECT_FALSE(page::packed_interior_key_fits(d.data(), at, other_length));
      EXPECT_FALSE(page::replace_packed_interior_key(d.data(), *p, at, other_length));
      EXPECT_TRUE(d == before);
    }
  }
}

// On a page the check finds packed, the layout taken on the mark's word is
// the one the check gives: the first cell leading to the child (children
// may repeat), the right pointer after every cell, none for a stranger.
TEST(Page, KnownPackedInteriorAgreesWithTheCheck) {
  auto same = [](const std::optional<page::PackedInterior>& a, const std::optional<page::PackedInterior>& b) {
    if (!a || !b) return !a && !b;
    return a->count == b->count && a->content == b->content && a->at == b->at && a->used == b->used;
  };
  struct Case {
    const char* what;
    std::vector<std::int64_t> keys;
    std::vector<std::uint32_t> children;
  };
  std::vector<std::int64_t> many;
  std::vector<std::uint32_t> many_children{400};
  for (std::int64_t i = 0; i < 700; ++i) {
    many.push_back(i * 1000003);  // one to five bytes
    many_children.push_back(static_cast<std::uint32_t>(401 + i));
  }
  const Case cases[] = {
      {"no cells", {}, {77}},
      {"one cell", {5}, {70, 71}},
      {"keys of one to nine bytes", {-1, 0, 200, 1 << 20, std::int64_t{1} << 56}, {60, 61, 62, 63, 64, 65}},
      {"children repeated, the right pointer among them", {1, 2, 3}, {5, 6, 5, 6}},
      {"700 cells", many, many_children},
  };
  for (const Case& c : cases) {
    auto built = page::build_interior(c.keys, c.children);
    ASSERT_TRUE(built) << c.what;
    std::vector<std::uint32_t> asked = c.children;
    asked.push_back(9999);  // on no page
    for (std::uint32_t child : asked) {
      SCOPED_TRACE(std::string(c.what) + ", child " + std::to_string(child));
      auto checked = page::packed_interior(*built, child);
      ASSERT_EQ(checked.has_value(), child != 9999);
      EXPECT_TRUE(same(page::packed_interior_known(*built, child), checked));
    }
  }
}

TEST_F(TempStore, NewFileAndBounds) {
  EXPECT_EQ(std::filesystem::file_size(path_), 3u * PAGE_SIZE);
  EXPECT_EQ(*pager_->header_u32(HDR_PAGE_COUNT), 3u);
  pager_->reset_read_count();
  auto r0 = pager_->read_page(0);
  ASSERT_FALSE(r0);
  EXPECT_EQ(r0.error().to_string(), "page 0 out of bounds (db_size=3)");
  EXPECT_EQ(pager_->read_count(), 1u);
  EXPECT_EQ(pager_->read_page(4).error().to_string(), "page 4 out of bounds (db_size=3)");
  ASSERT_TRUE(pager_->begin_write());
  EXPECT_EQ(*pager_->append_page(), 4u);
  auto p4 = pager_->read_page(4);
  ASSERT_TRUE(p4);
  EXPECT_EQ(stored_checksum(bytes_of(*p4)), page_checksum(bytes_of(*p4)));
  ASSERT_TRUE(pager_->rollback());
  EXPECT_EQ(pager_->read_page(4).error().to_string(), "page 4 out of bounds (db_size=3)");
  EXPECT_EQ(std::filesystem::file_size(path_), 3u * PAGE_SIZE);
  Bytes hundred(100);
  EXPECT_EQ(pager_->write_page(2, hundred).error().detail(), "write_page: data length 100 != page_size 8192");
}

TEST_F(TempStore, SecondOpenIsLocked) {
  auto again = Pager::open(path_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "io error: store is locked: try_lock failed because the operation would block");
  EXPECT_EQ(again.error().io_kind(), IoKind::WouldBlock);
  pager_->set_cache_budget(0);  // page 2 is read from the file again
  ASSERT_TRUE(pager_->close());
  ASSERT_TRUE(pager_->close());
  EXPECT_EQ(pager_->read_page(2).error().to_string(), "io error: pager file already closed");
  EXPECT_TRUE(Pager::open(path_));
}

TEST_F(TempStore, BudgetEvictsLeastRecentlyUsed) {
  ASSERT_TRUE(pager_->begin_write());
  ASSERT_TRUE(pager_->append_page());
  ASSERT_TRUE(pager_->commit());
  pager_->set_cache_budget(0);
  pager_->set_cache_budget(2);
  for (std::uint32_t p : {2u, 3u, 4u}) ASSERT_TRUE(pager_->read_page(p));
  EXPECT_TRUE(pager_->is_cached(1));
  EXPECT_TRUE(pager_->is_cached(4));
  EXPECT_FALSE(pager_->is_cached(3));
  EXPECT_FALSE(pager_->is_cached(2));
  // A dirty page stays even with a budget of 0.
  ASSERT_TRUE(pager_->begin_write());
  PageData z{};
  ASSERT_TRUE(pager_->write_page(3, z));
  pager_->set_cache_budget(0);
  EXPECT_TRUE(pager_->is_cached(3));
  ASSERT_TRUE(pager_->rollback());
  // Uncounted reads do not fill the cache.
  pager_->reset_read_count();
  ASSERT_TRUE(pager_->read_page_uncounted(2));
  EXPECT_FALSE(pager_->is_cached(2));
  EXPECT_EQ(pager_->read_count(), 0u);
}

// The change record tells a holder of images which pages the cache no
// longer holds as they were: each write, each page a rollback drops and each
// eviction is listed; reads and commits are not.
TEST_F(TempStore, ChangeRecordListsWritesRollbacksAndEvictions) {
  ASSERT_TRUE(pager_->begin_write());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pager_->append_page());
  ASSERT_TRUE(pager_->commit());
  auto since = [&](std::uint64_t mark) {
    std::vector<std::uint32_t> out;
    EXPECT_TRUE(pager_->changes_since(mark, out));
    // Page 1 is left out: a commit may rewrite the header.
    std::erase(out, 1u);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  std::uint64_t m = pager_->change_mark();
  for (std::uint32_t p : {2u, 3u, 4u, 5u}) ASSERT_TRUE(pager_->read_page(p));
  EXPECT_EQ(since(m), std::vector<std::uint32_t>{});

  PageData z{};
  ASSERT_TRUE(pager_->begin_write());
  ASSERT_TRUE(pager_->write_page(3, z));
  const std::uint64_t written = pager_->change_mark();
  ASSERT_TRUE(pager_->commit());
  EXPECT_EQ(since(m), std::vector<std::uint32_t>{3});
  EXPECT_EQ(since(written), std::vector<std::uint32_t>{});

  m = pager_->change_mark();
  ASSERT_TRUE(pager_->begin_write());
  ASSERT_TRUE(pager_->write_page(4, z));
  const std::uint64_t before_rollback = pager_->change_mark();
  ASSERT_TRUE(pager_->rollback());
  EXPECT_EQ(since(m), std::vector<std::uint32_t>{4});
  EXPECT_EQ(since(before_rollback), std::vector<std::uint32_t>{4});

  auto pages = pager_->header_u32(HDR_PAGE_COUNT);
  ASSERT_TRUE(pages);
  std::vector<std::uint32_t> evicted;
  for (std::uint32_t p = 2; p <= *pages; ++p) {
    ASSERT_TRUE(pager_->read_page(p));
    if (p < *pages) evicted.push_back(p);  // all but page 1 and the latest read
  }
  m = pager_->change_mark();
  pager_->set_cache_budget(2);
  EXPECT_EQ(since(m), evicted);
  pager_->set_cache_budget(std::nullopt);

  // A mark past the end or before what is kept is refused.
  std::vector<std::uint32_t> out;
  EXPECT_FALSE(pager_->changes_since(pager_->change_mark() + 1, out));
  m = pager_->change_mark();
  ASSERT_TRUE(pager_->begin_write());
  for (int i = 0; i < 70000; ++i) ASSERT_TRUE(pager_->write_page(2, z));
  ASSERT_TRUE(pager_->commit());
  EXPECT_FALSE(pager_->changes_since(m, out));
  EXPECT_FALSE(pager_->change_record_reaches(m));
  EXPECT_TRUE(pager_->changes_since(pager_->change_mark() - 1, out));
  EXPECT_TRUE(pager_->change_record_reaches(pager_->change_mark() - 1));
  EXPECT_FALSE(pager_->change_record_reaches(pager_->change_mark() + 1));
}

// Uncounted reads keep their images apart from the cache: no count, no
// cached page, no budget slot taken from counted reads. A page written
// after such a read is never served from the old image, also once the
// cache has let the written page go.
TEST_F(TempStore, UncountedReadsKeepImagesApart) {
  ASSERT_TRUE(pager_->begin_write());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pager_->append_page());
  ASSERT_TRUE(pager_->commit());
  auto pages = pager_->header_u32(HDR_PAGE_COUNT);
  ASSERT_TRUE(pages);
  const std::uint32_t p = *pages;
  pager_->set_cache_budget(1);  // page 1 alone
  pager_->set_cache_budget(std::nullopt);
  pager_->reset_read_count();
  const std::size_t cached = pager_->cached_pages();
  for (int round = 0; round < 2; ++round) {
    auto r = pager_->read_page_uncounted(p);
    ASSERT_TRUE(r);
    EXPECT_EQ((**r)[100], 0);
  }
  EXPECT_FALSE(pager_->is_cached(p));
  EXPECT_EQ(pager_->cached_pages(), cached);
  EXPECT_EQ(pager_->read_count(), 0u);

  PageData z{};
  z[100] = 7;
  ASSERT_TRUE(pager_->begin_write());
  ASSERT_TRUE(pager_->write_page(p, z));
  ASSERT_TRUE(pager_->commit());
  pager_->set_cache_budget(1);
  EXPECT_FALSE(pager_->is_cached(p));
  auto r = pager_->read_page_uncounted(p);
  ASSERT_TRUE(r);
  EXPECT_EQ((**r)[100], 7);
  auto marked = pager_->read_page_marked(p, false);
  ASSERT_TRUE(marked);
  EXPECT_EQ((*marked->image)[100], 7);
  pager_->set_cache_budget(std::nullopt);

  // A rolled-back write leaves the committed image.
  ASSERT_TRUE(pager_->begin_write());
  z[100] = 9;
  ASSERT_TRUE(pager_->write_page(p, z));
  ASSERT_TRUE(pager_->rollback());
  r = pager_->read_page_uncounted(p);
  ASSERT_TRUE(r);
  EXPECT_EQ((**r)[100], 7);

  // After close only cached pages stay readable.
  pager_->set_cache_budget(1);
  ASSERT_TRUE(pager_->read_page_uncounted(p));
  ASSERT_TRUE(pager_->close());
  r = pager_->read_page_uncounted(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_kind(), IoKind::NotConnected);
}

TEST_F(TempStore, ChecksumMismatchIsReported) {
  pager_.reset();
  {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(PAGE_SIZE + 8191);
    f.put('\x5a');
  }
  auto p = Pager::open(path_);
  ASSERT_TRUE(p);
  auto r = (*p)->read_page(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::CrcMismatch);
  EXPECT_EQ(r.error().page_no(), 2u);
  EXPECT_EQ(r.error().expected() & 0xff, 0x5au);
}

TEST_F(TempStore, FreeListLifoDoubleFreeAndFullTrunk) {
  ASSERT_TRUE(pager_->begin_write());
  EXPECT_EQ(*freelist::allocate(*pager_), 4u);  // empty list: append
  EXPECT_EQ(*pager_->header_u32(HDR_FREE_COUNT), 0u);
  ASSERT_TRUE(freelist::free_page(*pager_, 4));
  EXPECT_EQ(*pager_->header_u32(HDR_FREELIST_HEAD), 4u);
  EXPECT_EQ(*pager_->header_u32(HDR_FREE_COUNT), 1u);
  EXPECT_EQ(*freelist::allocate(*pager_), 4u);
  EXPECT_EQ(*pager_->header_u32(HDR_FREELIST_HEAD), 0u);

  std::vector<std::uint32_t> pages;
  for (int i = 0; i < 2050; ++i) pages.push_back(*pager_->append_page());
  for (std::uint32_t p : pages) ASSERT_TRUE(freelist::free_page(*pager_, p));
  auto dbl = freelist::free_page(*pager_, pages.back());
  ASSERT_FALSE(dbl);
  EXPECT_EQ(dbl.error().to_string(), "freelist corruption: double free: page " + std::to_string(pages.back()) +
                                         " is already on the head trunk");
  // pages[0] is the first trunk with 2045 leaves; pages[2046] starts a new trunk.
  EXPECT_EQ(*pager_->header_u32(HDR_FREELIST_HEAD), pages[2046]);
  auto all = freelist::walk(*pager_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2050u);
  EXPECT_EQ(*pager_->header_u32(HDR_FREE_COUNT), 2050u);
  EXPECT_EQ(*freelist::allocate(*pager_), pages.back());  // last in, first out
  ASSERT_TRUE(pager_->commit());

  PageData bad{};
  bad[7] = 0xfe;
  bad[6] = 0x07;  // leaf_count 2046
  EXPECT_EQ(freelist::parse_trunk(bad).error().detail(), "trunk leaf_count 2046 exceeds capacity 2045");
}

// Frees and allocations leave the head trunk as encode_trunk lays out its
// list, byte for byte up to the trailer, however each was written; one
// write each, counted; an image of the trunk held elsewhere keeps its bytes;
// and bytes past the list that are not zero go with the next write.
TEST_F(TempStore, TrunkEditsGiveTheEncodedTrunk) {
  ASSERT_TRUE(pager_->begin_write());
  std::vector<std::uint32_t> pages;
  for (int i = 0; i < 8; ++i) pages.push_back(*pager_->append_page());
  const std::uint32_t trunk = pages[0];
  auto encoded = [&] {
    auto image = pager_->read_page(trunk);
    EXPECT_TRUE(image);
    auto list = freelist::parse_trunk(bytes_of(*image));
    EXPECT_TRUE(list);
    const PageData want = freelist::encode_trunk(*list);
    return std::equal(want.begin(), want.begin() + USABLE_SIZE, (*image)->begin());
  };
  auto one_write = [&](auto&& step) {
    const std::uint64_t writes = pager_->page_writes();
    step();
    // The trunk, and the free count in the header.
    EXPECT_EQ(pager_->page_writes() - writes, 2u);
  };
  ASSERT_TRUE(freelist::free_page(*pager_, trunk));
  for (std::size_t i = 1; i < 5; ++i) {
    one_write([&] { ASSERT_TRUE(freelist::free_page(*pager_, pages[i])); });
    EXPECT_TRUE(encoded()) << "free " << i;
  }
  auto held = pager_->read_page(trunk);
  ASSERT_TRUE(held);
  const Bytes before((*held)->begin(), (*held)->end());
  one_write([&] { ASSERT_TRUE(freelist::free_page(*pager_, pages[5])); });
  EXPECT_EQ(Bytes((*held)->begin(), (*held)->end()), before);
  held = {};
  EXPECT_TRUE(encoded());
  one_write([&] { EXPECT_EQ(*freelist::allocate(*pager_), pages[5]); });
  EXPECT_TRUE(encoded());
  // A trunk whose bytes past its list are not all zero is written whole.
  auto image = pager_->read_page(trunk);
  ASSERT_TRUE(image);
  PageData dirty = **image;
  dirty[USABLE_SIZE - 1] = 0x5a;
  ASSERT_TRUE(pager_->write_page(trunk, dirty));
  ASSERT_FALSE(encoded());
  one_write([&] { ASSERT_TRUE(freelist::free_page(*pager_, pages[6])); });
  EXPECT_TRUE(encoded());
  ASSERT_TRUE(pager_->write_page(trunk, [&] {
    PageData d = **pager_->read_page(trunk);
    d[USABLE_SIZE - 1] = 0x5a;
    return d;
  }()));
  one_write([&] { EXPECT_EQ(*freelist::allocate(*pager_), pages[6]); });
  EXPECT_TRUE(encoded());
  auto all = freelist::walk(*pager_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
  ASSERT_TRUE(pager_->commit());
  EXPECT_TRUE(encoded());
}

TEST_F(TempStore, JournalRecordsFirstImageOnly) {
  ASSERT_TRUE(pager_->begin_write());
  PageData a{}, b{};
  a[0] = 1;
  b[0] = 2;
  ASSERT_TRUE(pager_->write_page(2, a));
  ASSERT_TRUE(pager_->write_page(2, b));
  ASSERT_TRUE(pager_->rollback());
  auto p2 = pager_->read_page(2);
  ASSERT_TRUE(p2);
  EXPECT_EQ((**p2)[0], 0);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".journal"));
  EXPECT_EQ(pager_->begin_write().has_value(), true);
  EXPECT_EQ(pager_->begin_write().error().to_string(),
            "integrity violation: begin_write: a transaction is already open");
  ASSERT_TRUE(pager_->commit());
  EXPECT_EQ(pager_->commit().error().detail(), "commit: no transaction is open");
}

// Memory given to page images: images are made in it, each in a block of
// its own, until it is spent; it is unmapped once none of its images lives
// (not before), and memory too small for one image is unmapped at once.
TEST(PageMemoryTest, GivenMemoryMakesImagesUntilSpentAndIsUnmappedWhenIdle) {
  auto mapped = [](const std::uint8_t* p, std::size_t n) {
    std::vector<unsigned char> v((n + 4095) / 4096);
    return ::mincore(const_cast<std::uint8_t*>(p), n, v.data()) == 0;
  };
  trim_page_memory();
  ASSERT_EQ(given_page_memory().free + given_page_memory().used, 0u);

  auto memory = PageMemory::map(10 * PAGE_SIZE);
  ASSERT_TRUE(memory);
  std::fill_n(memory.data(), memory.size(), std::uint8_t{0xAB});  // as a read leaves it
  const std::uint8_t* lo = memory.data();
  const std::uint8_t* hi = lo + memory.size();
  give_to_page_images(std::move(memory));
  const std::size_t blocks = given_page_memory().free;
  EXPECT_GE(blocks, 9u);
  EXPECT_LE(blocks, 10u);

  // Images already recycled come first; then the given memory's, each whole.
  std::vector<std::shared_ptr<PageData>> images;
  std::vector<std::shared_ptr<PageData>> inside;
  while (given_page_memory().free > 0) {
    auto image = new_page_image();
    auto* b = image->data();
    if (b >= lo && b < hi) {
      EXPECT_LE(b + PAGE_SIZE, hi);
      std::fill(image->begin(), image->end(), static_cast<std::uint8_t>(inside.size()));
      inside.push_back(image);
    }
    images.push_back(std::move(image));
  }
  ASSERT_EQ(inside.size(), blocks);
  for (std::size_t i = 0; i < inside.size(); ++i)
    EXPECT_TRUE(std::all_of(inside[i]->begin(), inside[i]->end(), [i](std::uint8_t v) { return v == i; })) << i;
  EXPECT_EQ(given_page_memory().used, blocks);

  // In use: trimming keeps it. A freed block is made again first.
  trim_page_memory();
  ASSERT_TRUE(mapped(lo, hi - lo));
  const std::uint8_t* freed = inside.back()->data();
  std::erase(images, inside.back());
  inside.pop_back();
  EXPECT_EQ(given_page_memory().free, 1u);
  EXPECT_EQ(new_page_image()->data(), freed);

  images.clear();
  inside.clear();
  EXPECT_EQ(given_page_memory().free, blocks);
  trim_page_memory();
  EXPECT_EQ(given_page_memory().free + given_page_memory().used, 0u);
  EXPECT_FALSE(mapped(lo, hi - lo));

  auto small = PageMemory::map(PAGE_SIZE);
  ASSERT_TRUE(small);
  const std::uint8_t* s = small.data();
  give_to_page_images(std::move(small));
  EXPECT_EQ(given_page_memory().free, 0u);
  EXPECT_FALSE(mapped(s, PAGE_SIZE));
}

}  // namespace
}  // namespace vmn::store
