// The leaf-chain walk of a table, for visitors of records: the way
// through a table that counts cells visited and no page reads. A visitor
// has the members of FullWalk's visitors (full_walk.hpp) and is called
// without an indirect call per cell; the answer of its page() is not read,
// as every cell is visited.
//
// Thread-safety: runs on the caller's thread under the connection's mutex;
// walk_leaves_split also reads pages and visits leaves on a thread of its
// own, which has ended when it returns.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exec/full_walk.hpp"
#include "vmn/platform/aside_thread.hpp"

namespace vmn::engine::exec {

namespace leaf_walk_detail {

// Unordered: every cell visited, but the keys do not ascend strictly, so
// the leaf must not be marked (leaf_mark.hpp).
enum class LeafEnd { Done, Unordered, Stopped };

// An overflow page the reader ahead read for a spilled record, for the walk
// to count and keep when it takes the leaf over, as its own read of the
// page would have; no image where that read failed.
struct ChainRead {
  uint32_t page_no = 0;
  std::optional<vs::Pager::PeekedPage> page;
};

// Visits the cells of one leaf in order, adding one to `visited` for each.
// Stopped when visit.cell asks to stop. A record that spills is read along
// its overflow chain through the cache, or, with `peeked` (the reader
// ahead), through peeks noted there.
template <class Visit>
Result<LeafEnd> visit_cells(vs::Pager& pager, page::Image image, Visit& visit, uint64_t& visited,
                            std::vector<ChainRead>* peeked = nullptr) {
  size_t n = page::cell_count_and_content_start(image).cell_count;
  page::ImagePrefetch ahead;
  // The reader ahead reads pages the cache does not hold, and asking it
  // for the next leaf at every leaf took the cache's lock out of the walk's
  // hands often enough to slow it (a build over documents: 10-15%).
  ahead.start(peeked == nullptr ? pager.cached_address(page::right_pointer(image)) : nullptr, n);
  LeafMark::KeyOrder keys;
  for (size_t i = 0; i < n; ++i) {
    ahead.step(i);
    page::prefetch_leaf_cell(image, i + 6);
    // A plain cell, not a result: the quick parse is the usual way, and
    // a result would be cleared for every cell.
    page::LeafCell cell;
    if (!page::leaf_cell_quick(image, i, cell)) {
      auto slow = page::leaf_cell(image, i);
      if (!slow) return converted(std::move(slow).error());
      cell = *slow;
    }
    keys.next(i, cell.key);
    vs::Bytes spilled;
    std::span<const uint8_t> record;
    if (cell.overflow) {
      visit.reading_chain(pager);
      auto whole = peeked == nullptr ? vs::BTreeCursor::read_payload(pager, image, cell)
                                     : vs::BTreeCursor::read_payload(pager, image, cell, [&](uint32_t p) {
                                         auto got = pager.peek_page_marked(p);
                                         if (!got) {
                                           peeked->push_back({p, std::nullopt});
                                           return vs::StorageResult<vs::PageRef>(std::unexpected(got.error()));
                                         }
                                         peeked->push_back({p, *got});
                                         return vs::StorageResult<vs::PageRef>(got->image);
                                       });
      if (!whole) return converted(std::move(whole).error());
      spilled = std::move(*whole);
      record = spilled;
    } else {
      uint64_t end = cell.payload_offset + cell.payload_len;
      if (end > image.size()) {
        return converted(vs::StorageError::integrity(
            "leaf cell payload spans [" + std::to_string(cell.payload_offset) + ", " +
            std::to_string(end) + ") past the page"));
      }
      record = image.subspan(cell.payload_offset, static_cast<size_t>(cell.payload_len));
    }
    ++visited;
    Result<bool> go_on = visit.cell(cell.key, record, cell.overflow);
    if (!go_on) return std::unexpected(std::move(go_on).error());
    if (!*go_on) return LeafEnd::Stopped;
  }
  return keys.ascending() ? LeafEnd::Done : LeafEnd::Unordered;
}

// What a walk reports for page `p` of the leaf chain when its image is not
// a leaf's; nothing for a leaf.
inline std::optional<vs::StorageError> not_a_leaf(page::Image image, uint32_t p) {
  auto type = page::page_type(image);
  if (!type) return std::move(type).error();
  if (*type != page::PageType::Leaf) {
    return vs::StorageError::integrity("leaf chain reaches non-leaf page " + std::to_string(p));
  }
  return std::nullopt;
}

// A chain that comes back to a leaf it passed, from its first leaf `first`.
inline std::unexpected<EngineError> chain_loops(uint32_t first) {
  return converted(vs::StorageError::integrity("leaf chain from page " + std::to_string(first) + " loops"));
}

// What the reader ahead found on one leaf, for the walk to take over in
// its turn: what the walk would have read, counted, met and marked there.
struct AheadLeaf {
  uint32_t page_no = 0;
  vs::Pager::PeekedPage leaf;  // no image when its read failed
  std::vector<ChainRead> chain_reads;  // in the order the walk reads them
  uint64_t cells = 0;
  std::optional<EngineError> error;
  bool stopped = false;  // visit.cell asked to stop
  bool mark = false;     // visit.page_end marked it
  std::vector<vs::Pager::Chain> chains;  // what the mark watches, of a leaf whose records spill
  bool sound = false;    // as the walk tells its chart
  bool spills = false;
  uint32_t next = 0;
};

// Stands in for the pager in visit.page_end on the reader ahead: a mark is
// set only when the walk takes the leaf over, after the chain pages are
// kept as the walk's own reads would have kept them.
struct MarkLater {
  AheadLeaf& leaf;
  void mark_page(uint32_t, const vs::PageRef&) { leaf.mark = true; }
  void mark_page(uint32_t, const vs::PageRef&, std::span<const vs::Pager::Chain> chains, uint64_t) {
    leaf.mark = true;
    leaf.chains.assign(chains.begin(), chains.end());
  }
};

// The reader ahead: the leaf chain from `start` on, as walk_leaves would
// visit it, through peeks that leave the page cache and the read count as
// they are, overflow pages included. It ends at the chain's end, after a
// leaf that fails or stops the visit, or after `limit` leaves. What it
// throws (memory running out) leaves it.
template <class Visit>
void read_ahead(vs::Pager& pager, uint32_t start, uint64_t limit, Visit& visit, std::vector<AheadLeaf>& out) {
  vs::Pager::ReadAhead file_ahead;
  for (uint32_t p = start; p != 0 && out.size() < limit;) {
    AheadLeaf rec;
    rec.page_no = p;
    auto leaf = pager.peek_page_marked(p, &file_ahead);
    if (!leaf) {
      rec.error = EngineError::from_storage(std::move(leaf).error());
      out.push_back(std::move(rec));
      return;
    }
    rec.leaf = std::move(*leaf);
    page::Image image = vs::bytes_of(rec.leaf.image);
    if (auto bad = not_a_leaf(image, p)) {
      rec.error = EngineError::from_storage(std::move(*bad));
      out.push_back(std::move(rec));
      return;
    }
    (void)visit.page(rec.leaf.marked, image);
    Result<LeafEnd> end = visit_cells(pager, image, visit, rec.cells, &rec.chain_reads);
    if (!end) {
      rec.error = std::move(end).error();
      out.push_back(std::move(rec));
      return;
    }
    if (*end == LeafEnd::Stopped) {
      rec.stopped = true;
      out.push_back(std::move(rec));
      return;
    }
    MarkLater later{rec};
    if (*end == LeafEnd::Done) visit.page_end(later, p, rec.leaf.image);
    rec.sound = *end == LeafEnd::Done && visit.sound();
    rec.spills = visit.spills();
    rec.next = page::right_pointer(image);
    p = rec.next;
    out.push_back(std::move(rec));
  }
}

// The share of the leaves the reader ahead visits, the last ones. It only
// peeks, where the walk keeps each page and marks it, and the walk takes
// over what the reader found once it gets there: at half each, a build
// over documents had the reader done 10-25 ms before the walk reached its
// first leaf.
inline constexpr double kReaderShare = 0.55;

// The first leaf of the subtree in which the leaf `1 - kReaderShare` of the
// way along the tree's leaves falls, taking every subtree of a page as
// holding as many leaves, found through the interior pages alone (peeked:
// the cache stays as it is). Nothing where the tree looks smaller than
// `min_leaves` leaves or a page on the way is not as expected: the walk
// then goes alone.
struct Middle {
  uint32_t leaf;
  double leaves;  // in the tree, as many under each page as under the ones passed
};
inline std::optional<Middle> middle_leaf(vs::Pager& pager, uint32_t root, uint64_t min_leaves) {
  double at = 1 - kReaderShare;  // of the subtree under p
  double leaves = 1;
  uint32_t p = root;
  for (int depth = 0; depth < 32; ++depth) {
    auto peeked = pager.peek_page_marked(p);
    if (!peeked) return std::nullopt;
    page::Image image = vs::bytes_of(peeked->image);
    auto type = page::page_type(image);
    if (!type) return std::nullopt;
    if (*type == page::PageType::Leaf) {
      if (depth == 0 || leaves < static_cast<double>(min_leaves)) return std::nullopt;
      return Middle{p, leaves};
    }
    const size_t children = size_t{page::cell_count_and_content_start(image).cell_count} + 1;
    leaves *= static_cast<double>(children);
    const double x = at * static_cast<double>(children);
    const size_t j = std::min(static_cast<size_t>(x), children - 1);
    at = x - static_cast<double>(j);
    auto child = page::interior_child(image, j);
    if (!child) return std::nullopt;
    p = *child;
  }
  return std::nullopt;
}

// What walk_leaves_split tells of the leaves it took when it is given no
// chart.
struct NoChart {
  void leaf(uint32_t, page::Image, bool, bool) {}
  void end() {}
};

struct CountCells {
  vs::Pager& pager;
  uint64_t& n;
  ~CountCells() {
    if (n) pager.add_cells_visited(n);
  }
};

}  // namespace leaf_walk_detail

// Visits every cell of the tree's leaf chain in key order: leaf pages are
// read uncounted, each cell adds one to the cells-visited counter (in one
// addition per page, also when the walk ends early or fails). `visit` is
// told of each leaf first (visit.page, with the leaf's mark), then of each
// cell (visit.cell), and of the leaf's end (visit.page_end) when every cell
// of it was visited.
//
// With `again`, the walk starts at that leaf (the first leaf, as an earlier
// walk of the same statement found it) and counts nothing: a second look
// at what the statement has read already.
//
// A visitor with passes_over_marked() answering true is told of a marked
// leaf and its end, but not of its cells, which are counted all the same,
// as are the pages of their overflow chains.
template <class Visit>
Status walk_leaves(Store& store, uint32_t root, Visit& visit,
                   std::optional<uint32_t> again = std::nullopt) {
  vs::Pager& pager = store.pager();
  auto first = again ? vs::StorageResult<uint32_t>(*again) : vs::BTreeCursor(pager, root).first_leaf();
  if (!first) return converted(std::move(first).error());
  auto db_size = store.db_size();
  if (!db_size) return converted(std::move(db_size).error());
  uint64_t visited = 0;
  struct Flush {
    vs::Pager& pager;
    uint64_t& n;
    bool counted;
    ~Flush() {
      if (n && counted) pager.add_cells_visited(n);
    }
  } flush{pager, visited, !again};
  uint64_t steps = 0;
  vs::Pager::ReadAhead file_ahead;
  for (uint32_t p = *first; p != 0;) {
    // A sound chain visits each page at most once.
    if (++steps > *db_size) return leaf_walk_detail::chain_loops(*first);
    auto leaf = pager.read_page_marked(p, false, &file_ahead);
    if (!leaf) return converted(std::move(leaf).error());
    page::Image image = vs::bytes_of(leaf->image);
    if (auto bad = leaf_walk_detail::not_a_leaf(image, p)) return converted(std::move(*bad));
    (void)visit.page(leaf->marked, image);
    if constexpr (requires { visit.passes_over_marked(); }) {
      // A marked leaf's cells all parsed, lie inside the page, and their
      // overflow chains, read whole, are as the cache holds them, so
      // visiting them could meet nothing: they are only counted, chain
      // pages and all.
      if (leaf->marked && visit.passes_over_marked()) {
        visited += page::cell_count_and_content_start(image).cell_count;
        pager.add_reads(leaf->spill_reads);
        visit.page_end(pager, p, leaf->image);
        p = page::right_pointer(image);
        continue;
      }
    }
    auto end = leaf_walk_detail::visit_cells(pager, image, visit, visited);
    if (!end) return std::unexpected(std::move(end).error());
    if (*end == leaf_walk_detail::LeafEnd::Stopped) return {};
    if (*end == leaf_walk_detail::LeafEnd::Done) visit.page_end(pager, p, leaf->image);
    p = page::right_pointer(image);
  }
  return {};
}

// walk_leaves on two threads for a large tree: a reader ahead visits the
// last leaves of the tree (kReaderShare of them) with `second` (read_ahead), while
// this thread walks from the first leaf with `first`. Once this walk comes
// to the leaf the reader started at, it takes over what the reader found,
// leaf by leaf in walk order, and goes on with `second` where the reader
// ended. What the walk leaves behind is what walk_leaves leaves: the cells
// counted, the pages read and kept in the cache, the leaves marked, and
// the first failure in walk order; what the reader did past that failure,
// or on a chain this walk never brings it to, is dropped. Visitors also
// have a page_end templated on the pager; one with expect_leaves(n) is told
// about how many leaves it will visit. True when `second` took part (what it
// gathered follows what `first` gathered), false when `first` went alone.
// A tree of fewer than about `min_leaves` leaves is walked on this thread.
//
// With `chart` (a RunRecorder), each leaf is told to it in walk order as
// chart->leaf(page, image, sound, spills), sound once every cell of it was
// seen in ascending key order and found sound, and chart->end() once the
// walk went along the whole chain.
template <class Visit, class Chart = leaf_walk_detail::NoChart>
Result<bool> walk_leaves_split(Store& store, uint32_t root, Visit& first, Visit& second, uint64_t min_leaves,
                               Chart* chart = nullptr) {
  namespace d = leaf_walk_detail;
  vs::Pager& pager = store.pager();
  auto head = vs::BTreeCursor(pager, root).first_leaf();
  if (!head) return converted(std::move(head).error());
  auto db_size = store.db_size();
  if (!db_size) return converted(std::move(db_size).error());
  uint64_t visited = 0;
  d::CountCells count{pager, visited};
  std::vector<d::AheadLeaf> ahead;
  // Declared before the reader, so that it ends after the reader's join.
  std::optional<vs::PageImageStock> images;
  // Joined on every way out. The reader is not cut short when the walk
  // ends without it: that happens only on a damaged chain or a failure.
  vmn::AsideThread reader;
  // The leaf the reader starts at, 0 once the walk took it over or when
  // there is no reader.
  uint32_t meet = 0;
  if (auto middle = d::middle_leaf(pager, root, min_leaves); middle && middle->leaf != *head && *db_size > 1) {
    // A damaged interior page may claim more leaves than the file holds.
    const double leaves = std::min(middle->leaves, static_cast<double>(*db_size));
    const double theirs = leaves * d::kReaderShare;
    if constexpr (requires { first.expect_leaves(1.0); }) {
      first.expect_leaves(leaves - theirs);
      second.expect_leaves(theirs);
    }
    // Only pages the cache does not hold are loaded: a table read before
    // needs few new images, if any.
    const size_t cached = pager.held_pages();
    images.emplace(std::min(static_cast<size_t>(theirs), *db_size > cached ? *db_size - cached : 0));
    if (reader.start([&, start = middle->leaf, limit = uint64_t{*db_size} - 1] {
          vs::PageImageStock::Use use(*images);
          d::read_ahead(pager, start, limit, second, ahead);
        }))
      meet = middle->leaf;
  }
  Visit* visit = &first;
  bool took = false;
  uint64_t steps = 0;
  vs::Pager::ReadAhead file_ahead;
  for (uint32_t p = *head; p != 0;) {
    if (p == meet) {
      meet = 0;
      reader.join();
      took = true;
      visit = &second;
      for (auto& rec : ahead) {
        if (++steps > *db_size) return d::chain_loops(*head);
        if (rec.leaf.image) pager.keep_peeked(rec.page_no, rec.leaf);
        // Taken before the chain pages are kept, as the walk's visitor takes
        // it before it reads them (LeafMark::reading_chain).
        const uint64_t chains_from = rec.chain_reads.empty() ? 0 : pager.change_mark();
        for (const d::ChainRead& r : rec.chain_reads) pager.count_peeked_read(r.page_no, r.page ? &*r.page : nullptr);
        visited += rec.cells;
        if (rec.error) return std::unexpected(std::move(*rec.error));
        if (rec.stopped) return took;
        if (rec.mark && rec.chains.empty()) pager.mark_page(rec.page_no, rec.leaf.image);
        if (rec.mark && !rec.chains.empty()) pager.mark_page(rec.page_no, rec.leaf.image, rec.chains, chains_from);
        if (chart != nullptr) chart->leaf(rec.page_no, vs::bytes_of(rec.leaf.image), rec.sound, rec.spills);
        p = rec.next;
      }
      reader.rethrow_failure();
      continue;
    }
    // A sound chain visits each page at most once.
    if (++steps > *db_size) return d::chain_loops(*head);
    auto leaf = pager.read_page_marked(p, false, &file_ahead);
    if (!leaf) return converted(std::move(leaf).error());
    page::Image image = vs::bytes_of(leaf->image);
    if (auto bad = d::not_a_leaf(image, p)) return converted(std::move(*bad));
    (void)visit->page(leaf->marked, image);
    auto end = d::visit_cells(pager, image, *visit, visited);
    if (!end) return std::unexpected(std::move(end).error());
    if (*end == d::LeafEnd::Stopped) return took;
    if (*end == d::LeafEnd::Done) visit->page_end(pager, p, leaf->image);
    if (chart != nullptr) chart->leaf(p, image, *end == d::LeafEnd::Done && visit->sound(), visit->spills());
    p = page::right_pointer(image);
  }
  if (chart != nullptr) chart->end();
  return took;
}

}  // namespace vmn::engine::exec
