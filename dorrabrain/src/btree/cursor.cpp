// B-tree cursor: descent, lookups and delete (insert.cpp inserts, scan.cpp scans).
#include "vmn/store/btree/cursor.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "btree/chain_reader.hpp"
#include "btree/cursor_pages.hpp"
#include "btree/delete.hpp"
#include "btree/split.hpp"
#include "vmn/platform/code_path.hpp"
#include "vmn/store/btree/leaf_hints.hpp"
#include "vmn/store/btree/overflow.hpp"

namespace vmn::store {

namespace cursor {

std::uint64_t leaf_max_cells() {
  constexpr std::uint64_t kDefault = 9999;
  const char* s = std::getenv("DORRA_LEAF_MAX_CELLS");
  if (s == nullptr) return kDefault;
  if (*s == '+') ++s;
  if (*s == '\0') return kDefault;
  std::uint64_t v = 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return kDefault;
    unsigned d = static_cast<unsigned>(*s - '0');
    if (v > (UINT64_MAX - d) / 10) return kDefault;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace cursor

using cursor::cell_count;
using cursor::type_of;

namespace {

[[gnu::noinline, gnu::cold]] std::unexpected<StorageError> descent_loops(std::uint32_t root) {
  return integrity_fail("btree descent from root " + std::to_string(root) + " revisits a page");
}

// A descent that passes more pages than the file holds revisits a page: the
// child pointers of a damaged tree loop. (Sound trees can be deep: with a
// small DORRA_LEAF_MAX_CELLS the interior split leaves keyless nodes.)
// The header is consulted only once a descent gets unusually deep.
class DepthLimit {
 public:
  explicit DepthLimit(Pager& pager) : pager_(pager) {}
  StorageStatus check(std::size_t depth, std::uint32_t root) {
    if (depth < cursor::kPlainDescent) return {};
    return check_deep(depth, root);
  }

 private:
  // Out of line, as a descent this deep is rare: a DELETE asks for all of
  // its code path at once (code_path.hpp).
  [[gnu::noinline]] StorageStatus check_deep(std::size_t depth, std::uint32_t root) {
    if (limit_ == 0) {
      auto pages = pager_.header_u32(HDR_PAGE_COUNT);
      if (!pages) return fail(pages.error());
      limit_ = std::uint64_t{*pages} + 1;
    }
    if (depth >= limit_) return descent_loops(root);
    return {};
  }

  Pager& pager_;
  std::uint64_t limit_ = 0;  // 0 until the header is read
};

}  // namespace

StorageResult<BTreeCursor::Landing> BTreeCursor::descend(std::int64_t key, bool keep_path, RowTrail* trail) {
  if (keep_path) path_.clear();
  right_edge_ = keep_path;
  std::size_t frames = 0;
  DepthLimit limit(pager_);
  std::uint32_t p = root_;
  for (std::size_t depth = 0;; ++depth) {
    if (auto r = limit.check(depth, root_); !r) return fail(r.error());
    auto image = pager_.read_page(p);
    if (!image) return fail(image.error());
    auto type = type_of(*image);
    if (!type) return fail(type.error());
    if (*type == page::PageType::Leaf) {
      auto idx = page::leaf_lower_bound(bytes_of(*image), key);
      if (!idx) return fail(idx.error());
      return Landing{p, *idx, std::move(*image)};
    }
    auto step = page::interior_child_for(bytes_of(*image), key);
    if (!step) return fail(step.error());
    if (keep_path) {
      path_.push_back(PathFrame{p, step->index});
      right_edge_ = right_edge_ && step->index == cell_count(*image);
    } else if (trail != nullptr) {
      if (frames < RowTrail::kMaxDepth) trail->path[frames] = PathFrame{p, step->index};
      trail->right_edge = trail->right_edge && step->index == cell_count(*image);
      trail->depth = ++frames;
    }
    p = step->child;
  }
}

StorageResult<BTreeCursor::SeekResult> BTreeCursor::seek(std::int64_t key) {
  // Room for the usual depth at once, rather than growing at each level.
  path_.reserve(4);
  auto land = descend(key, true);
  if (!land) return fail(land.error());
  return SeekResult{land->leaf, land->index};
}

VMN_DELETE_PATH
StorageResult<std::uint32_t> BTreeCursor::first_leaf(std::vector<std::uint32_t>* path) {
  DepthLimit limit(pager_);
  if (path != nullptr) path->clear();
  std::uint32_t p = root_;
  for (std::size_t depth = 0;; ++depth) {
    if (auto r = limit.check(depth, root_); !r) return fail(r.error());
    auto image = pager_.read_page(p);
    if (!image) return fail(image.error());
    if (path != nullptr) path->push_back(p);
    auto type = type_of(*image);
    if (!type) return fail(type.error());
    if (*type == page::PageType::Leaf) return p;
    auto child = page::interior_child(bytes_of(*image), 0);
    if (!child) return fail(child.error());
    p = *child;
  }
}

StorageResult<std::optional<std::int64_t>> BTreeCursor::max_key() {
  // Down the right pointers; the rightmost leaf can be empty (a leaf that is
  // the only child of a keyless interior page is never rebalanced), and then
  // the walk turns back to the nearest subtree on the left that holds a key.
  // Answering "empty" there would hand callers that number rows by the
  // largest key plus one the key 1 again, over a live row.
  struct Frame {
    std::uint32_t page_no;
    std::vector<std::uint32_t> children;  // parsed only when the walk turns back
    std::size_t taken = 0;
  };
  std::vector<Frame> stack;
  DepthLimit limit(pager_);
  std::size_t reads = 0;
  auto read = [&](std::uint32_t p) -> StorageResult<PageRef> {
    // A sound tree reads each page at most twice here (once more to parse
    // an interior page when turning back).
    if (auto r = limit.check(reads++ / 2, root_); !r) return fail(r.error());
    return pager_.read_page(p);
  };
  std::uint32_t p = root_;
  for (;;) {
    auto image = read(p);
    if (!image) return fail(image.error());
    auto type = type_of(*image);
    if (!type) return fail(type.error());
    if (*type == page::PageType::Interior) {
      stack.push_back(Frame{p, {}, SIZE_MAX});
      p = page::right_pointer(bytes_of(*image));
      continue;
    }
    std::size_t n = cell_count(*image);
    if (n > 0) {
      auto k = page::leaf_key(bytes_of(*image), n - 1);
      if (!k) return fail(k.error());
      return std::optional<std::int64_t>(*k);
    }
    // Turn back: the deepest level with an unvisited child on the left.
    for (;;) {
      if (stack.empty()) return std::optional<std::int64_t>();
      Frame& f = stack.back();
      if (f.taken == SIZE_MAX) {
        auto again = read(f.page_no);
        if (!again) return fail(again.error());
        auto node = page::parse_interior(bytes_of(*again));
        if (!node) return fail(node.error());
        f.children = std::move(node->children);
        f.taken = f.children.size() - 1;
      }
      if (f.taken == 0) {
        stack.pop_back();
        continue;
      }
      p = f.children[--f.taken];
      break;
    }
  }
}

StorageResult<Bytes> BTreeCursor::read_payload(Pager& pager, page::Image image, const page::LeafCell& cell,
                                               const overflow::PageSource& read) {
  if (!cell.overflow) return read_payload(pager, image, cell);
  auto first = page::read_u32_at(image, cell.payload_offset);
  if (!first) return fail(first.error());
  return overflow::read_chain(pager, *first, cell.payload_len, read);
}

StorageResult<Bytes> BTreeCursor::read_payload(Pager& pager, page::Image image, const page::LeafCell& cell) {
  if (cell.overflow) {
    auto first = page::read_u32_at(image, cell.payload_offset);
    if (!first) return fail(first.error());
    return overflow::read_chain(pager, *first, cell.payload_len);
  }
  auto in_page = payload_in_page(image, cell);
  if (!in_page) return fail(in_page.error());
  return Bytes(in_page->begin(), in_page->end());
}

StorageResult<page::Image> BTreeCursor::payload_in_page(page::Image image, const page::LeafCell& cell) {
  std::uint64_t end = cell.payload_offset + cell.payload_len;
  if (end > image.size()) {
    return integrity_fail("leaf cell payload spans [" + std::to_string(cell.payload_offset) + ", " +
                          std::to_string(end) + ") past the page");
  }
  return image.subspan(cell.payload_offset, cell.payload_len);
}

StorageResult<Bytes> BTreeCursor::read_payload(page::Image image, const page::LeafCell& cell) {
  return read_payload(pager_, image, cell);
}

StorageResult<Entry> BTreeCursor::read_leaf_entry(Pager& pager, page::Image image, std::size_t index) {
  auto cell = page::leaf_cell(image, index);
  if (!cell) return fail(cell.error());
  auto value = read_payload(pager, image, *cell);
  if (!value) return fail(value.error());
  return Entry{cell->key, std::move(*value)};
}

// A lookup reads the leaf it lands on twice, as a seek and then for the
// cell: the descent's image serves the second read, which is still counted.
// Nothing can change the page between the two, and the leaf is already the
// cache's most recently used page, so the cache is left as that read would
// leave it.
StorageResult<std::optional<Bytes>> BTreeCursor::get(std::int64_t key) {
  auto land = descend(key, false);
  if (!land) return fail(land.error());
  pager_.add_reads(1);
  page::Image image = bytes_of(land->image);
  if (land->index >= cell_count(land->image)) return std::optional<Bytes>();
  auto cell = page::leaf_cell(image, land->index);
  if (!cell) return fail(cell.error());
  if (cell->key != key) return std::optional<Bytes>();
  auto value = read_payload(image, *cell);
  if (!value) return fail(value.error());
  return std::optional<Bytes>(std::move(*value));
}

StorageResult<bool> BTreeCursor::get_in_place(std::int64_t key, const ValueVisitor& visit, RowTrail& trail) {
  trail.mark = {};
  trail.root = 0;
  trail.depth = 0;
  trail.right_edge = true;
  return get_in_place_at(key, visit, &trail);
}

StorageResult<bool> BTreeCursor::get_in_place(std::int64_t key, const ValueVisitor& visit) {
  return get_in_place_at(key, visit, nullptr);
}

StorageResult<bool> BTreeCursor::get_in_place_at(std::int64_t key, const ValueVisitor& visit, RowTrail* trail,
                                                  EarlyEnd* marks) {
  auto land = descend(key, false, trail);
  if (!land) return fail(land.error());
  pager_.add_reads(1);
  if (land->index >= cell_count(land->image)) return false;
  page::Image image = bytes_of(land->image);
  auto cell = page::leaf_cell(image, land->index);
  if (!cell) return fail(cell.error());
  if (cell->key != key) return false;
  if (trail != nullptr && trail->depth <= RowTrail::kMaxDepth) {
    trail->root = root_;
    trail->key = key;
    trail->leaf = land->leaf;
    trail->index = land->index;
  }
  if (marks != nullptr && marks->marks) {
    marks->leaf = &land->image;
    marks->marked = pager_.mark_serial(land->leaf, land->image) != 0;
  }
  if (!cell->overflow && cell->payload_offset + cell->payload_len <= image.size()) {
    visit(image.subspan(cell->payload_offset, static_cast<std::size_t>(cell->payload_len)));
    return true;
  }
  // Spilled, or read_payload's error.
  auto value = read_payload(image, *cell);
  if (!value) return fail(value.error());
  visit(*value);
  return true;
}


VMN_DELETE_PATH
StorageResult<bool> BTreeCursor::remove(std::int64_t key) {
  // The fill rules read the cell-count bound from the environment at each
  // use, once or more after this removal: after a run of other statements
  // those reads took 1.3-2 us of a DELETE by id, 0.5-0.7 us when asked for
  // here.
  vmn::platform::prefetch_getenv();
  auto s = seek(key);
  if (!s) return fail(s.error());
  btree_delete::LeafFill fill;
  auto removed = btree_delete::remove_from_leaf(pager_, s->leaf, key, &fill);
  if (!removed) return fail(removed.error());
  if (!*removed) return false;
  bool emptied = false;
  bool keys_kept = false;
  if (!path_.empty()) {
    {
      // Let go before the rebalance, which may write the leaf's own image
      // in place only while nothing else holds it.
      auto leaf = pager_.read_page(s->leaf);
      if (!leaf) return fail(leaf.error());
      emptied = cell_count(*leaf) == 0;
    }
    auto underfull = btree_delete::leaf_underfull(pager_, s->leaf, fill);
    if (!underfull) return fail(underfull.error());
    if (*underfull) {
      vmn::platform::prefetch_rebalance_path();
      if (auto r = btree_delete::rebalance_leaf(pager_, path_, s->leaf, &keys_kept); !r) return fail(r.error());
    }
  }
  if (auto r = page::shrink_root(pager_, root_); !r) return fail(r.error());
  // Only a delete that empties its leaf can have taken the tree's last key,
  // and not when the rebalance moved a sibling's cells: asking the tree for
  // its largest key then only read the right edge, which a run of other
  // writes has left out of the caches.
  if (emptied && !keys_kept) {
    if (auto r = btree_delete::release_empty_tree(pager_, root_); !r) return fail(r.error());
  }
  return true;
}


StorageResult<std::vector<Entry>> BTreeCursor::get_many(const std::vector<std::int64_t>& keys) {
  std::vector<Entry> out;
  auto st = get_many_each(keys, [&out](std::int64_t k, std::span<const std::uint8_t> v) {
    out.push_back(Entry{k, Bytes(v.begin(), v.end())});
  });
  if (!st) return fail(st.error());
  return out;
}

namespace {

// Where a batch lookup stands in one leaf of `n` cells: at cell `pos`,
// whose key is `key`; `last` is the leaf's last key, once read.
struct LeafSpot {
  std::size_t n = 0;
  std::size_t pos = 0;
  std::int64_t key = 0;
  std::optional<std::int64_t> last;
};

// Moves `at` to the first cell whose key is not below `want`; false when
// `want` lies past the leaf's last key (in a later leaf, if anywhere).
//
// Each key read is a cache miss on a leaf the caches do not hold, so the
// leaf's first key anchors the walk and its last is read only for a key
// that may lie beyond it: rows are appended under the largest key plus
// one, so a wanted key usually sits where the distance from the anchor
// says.
StorageResult<bool> seek_in_leaf(page::Image image, std::int64_t want, LeafSpot& at) {
  if (want <= at.key) return true;
  // Keys ascend by at least one from cell to cell, so the cell `d` places
  // on from `pos` holds a key of at least `want`.
  const std::uint64_t d = static_cast<std::uint64_t>(want) - static_cast<std::uint64_t>(at.key);
  std::size_t hi;
  std::int64_t hi_key;
  if (d < at.n - at.pos) {
    hi = at.pos + static_cast<std::size_t>(d);
    auto k = page::leaf_key(image, hi);
    if (!k) return fail(k.error());
    hi_key = *k;
  } else {
    if (!at.last) {
      auto k = page::leaf_key(image, at.n - 1);
      if (!k) return fail(k.error());
      at.last = *k;
    }
    if (want > *at.last) return false;
    hi = at.n - 1;
    hi_key = *at.last;
  }
  // The first key of (pos, hi] that is not below `want`.
  std::size_t lo = at.pos + 1;
  std::size_t top = hi;
  while (lo < top) {
    std::size_t mid = lo + (top - lo) / 2;
    auto k = page::leaf_key(image, mid);
    if (!k) return fail(k.error());
    if (*k < want) lo = mid + 1;
    else top = mid;
  }
  if (lo == hi) {
    at.key = hi_key;
  } else {
    auto k = page::leaf_key(image, lo);
    if (!k) return fail(k.error());
    at.key = *k;
  }
  at.pos = lo;
  return true;
}

// The cell key `want` likely sits in (keys mostly run on by one), fetched
// while the row at `at` is visited: a leaf holding a few wanted rows would
// otherwise wait for each one's lines in turn.
void prefetch_likely_cell(page::Image image, const LeafSpot& at, std::int64_t want) {
  if (want <= at.key || static_cast<std::uint64_t>(want) - static_cast<std::uint64_t>(at.key) >= at.n - at.pos) return;
  const std::size_t i =
      at.pos + static_cast<std::size_t>(static_cast<std::uint64_t>(want) - static_cast<std::uint64_t>(at.key));
  if (auto cell = page::leaf_cell_pointer(image, i)) {
    __builtin_prefetch(image.data() + *cell);
    if (*cell + 64 < image.size()) __builtin_prefetch(image.data() + *cell + 64);
  }
}

// Cell `i` handed to `visit`: read_leaf_entry's checks and errors, without
// the copy of an inline payload.
StorageStatus visit_cell(Pager& pager, page::Image image, std::size_t i, const BTreeCursor::EntryVisitor& visit) {
  auto cell = page::leaf_cell(image, i);
  if (!cell) return fail(cell.error());
  if (cell->overflow) {
    auto value = BTreeCursor::read_payload(pager, image, *cell);
    if (!value) return fail(value.error());
    visit(cell->key, *value);
    return {};
  }
  std::uint64_t end = cell->payload_offset + cell->payload_len;
  if (end > image.size()) {
    return integrity_fail("leaf cell payload spans [" + std::to_string(cell->payload_offset) + ", " +
                          std::to_string(end) + ") past the page");
  }
  visit(cell->key, image.subspan(cell->payload_offset, static_cast<std::size_t>(cell->payload_len)));
  return {};
}

// Where a walk that may end early stands: the leaf it is on and how many
// more its budget lets it visit; `ended` once the caller let it end.
struct EndAt {
  const BTreeCursor::EarlyEnd* end = nullptr;
  std::uint32_t leaf = 0;
  std::uint64_t leaves_left = 0;
  bool asked = false;
  bool ended = false;

  void after_visit() {
    if (end == nullptr || asked || !end->done || !end->done()) return;
    asked = true;
    ended = end->may_end(leaf, leaves_left);
  }
};

// The ascending keys of a get_many_each: those held, and the caller's next
// pieces (EarlyEnd::more) asked for as the walk reaches their end.
class WalkKeys {
 public:
  WalkKeys(const std::vector<std::int64_t>& held, const BTreeCursor::EarlyEnd* end)
      : held_(held), end_(end != nullptr && end->more ? end : nullptr) {}

  // Whether there is a key `i`, asking for more as needed.
  bool has(std::size_t i) const {
    while (i >= held_.size()) {
      if (end_ == nullptr) return false;
      if (!end_->more()) end_ = nullptr;
    }
    return true;
  }
  std::int64_t operator[](std::size_t i) const { return held_[i]; }
  std::size_t all() const { return fed_ ? fed_->all : held_.size(); }
  std::int64_t back() const { return fed_ ? fed_->largest : held_.back(); }

 private:
  const std::vector<std::int64_t>& held_;
  mutable const BTreeCursor::EarlyEnd* end_;  // null once every key was given
  const BTreeCursor::EarlyEnd* fed_ = end_;
};

// Visits the rows of the keys of `sorted` from `next` on that the leaf
// holds, moving `next` past them, up to the first key past the leaf's
// last; where the walk stopped in the leaf.
StorageResult<LeafSpot> visit_in_leaf(Pager& pager, page::Image image, LeafSpot at, const WalkKeys& sorted,
                                      std::size_t& next, const BTreeCursor::EntryVisitor& visit, EndAt& end_at) {
  while (sorted.has(next)) {
    const std::int64_t want = sorted[next];
    auto in_leaf = seek_in_leaf(image, want, at);
    if (!in_leaf) return fail(in_leaf.error());
    if (!*in_leaf) break;
    if (std::size_t after = next + 1; sorted.has(after)) {
      while (sorted.has(after) && sorted[after] == want) ++after;
      if (sorted.has(after)) prefetch_likely_cell(image, at, sorted[after]);
    }
    if (at.key == want) {
      if (auto r = visit_cell(pager, image, at.pos, visit); !r) return fail(r.error());
    }
    while (sorted.has(next) && sorted[next] == want) ++next;
    if (at.key == want) {
      end_at.after_visit();
      if (end_at.ended) break;
    }
  }
  return at;
}

// The next leaf's first lines are in by now: fetches the cell its first key
// is read from, and the cell `want` likely sits in (keys run on by one from
// this leaf's last, as rows are appended).
void prefetch_next_leaf(page::Image ahead, const LeafSpot& at, std::int64_t want) {
  const std::size_t count = page::cell_count_and_content_start(ahead).cell_count;
  auto fetch = [&](std::uint64_t i) {
    if (i >= count) return;
    if (auto cell = page::leaf_cell_pointer(ahead, static_cast<std::size_t>(i))) {
      __builtin_prefetch(ahead.data() + *cell);
    }
  };
  fetch(0);
  const auto step = static_cast<std::int64_t>(at.n - at.pos);
  if (at.key <= INT64_MAX - step && want > at.key + step) {
    fetch(static_cast<std::uint64_t>(want) - static_cast<std::uint64_t>(at.key + step));
  }
}

// A walk for fewer keys than this reads its leaves itself: starting a
// reader costs about what loading a few leaves does.
constexpr std::size_t kReadAheadKeys = 1024;
// The share of the walk's keys before the reader's first leaf. The walk
// spends some 8 us on a leaf it loads and 2 us on one the reader loaded,
// the reader 6-7 us loading one: from a little under half way along, the
// reader is done about when the walk gets there.
constexpr double kReaderFrom = 0.45;

}  // namespace

StorageStatus BTreeCursor::get_many_each(const std::vector<std::int64_t>& keys, const EntryVisitor& visit,
                                         EarlyEnd* end) {
  if (keys.empty()) return {};
  // Keys out of order would be missed by the chain walk; sort a copy of
  // keys not already in order (a caller's keys usually are). Keys fed a
  // piece at a time ascend.
  std::vector<std::int64_t> copy;
  if ((end == nullptr || !end->more) && !std::is_sorted(keys.begin(), keys.end())) {
    copy = keys;
    std::sort(copy.begin(), copy.end());
  }
  const WalkKeys sorted(copy.empty() ? keys : copy, end);
  auto s = seek(sorted[0]);
  if (!s) return fail(s.error());
  std::size_t next = 0;
  const std::uint64_t allowed = 3 * sorted.all() + 4;
  std::uint64_t budget = allowed;
  // The next leaf of the chain, read one leaf early (its outcome is looked
  // at only when the walk gets there) so that the lines its first probes
  // read are on their way while this leaf's keys are found: a few rows a
  // leaf leave little else to overlap the misses with.
  std::optional<StorageResult<PageRef>> early;
  std::uint32_t early_page = 0;
  // Leaves with a row or two each, ten between wanted keys: the walk's
  // misses on the leaves' cache slots and share counts are taken early too,
  // once it goes past its first leaf (a lookup of one row never does, and
  // charting the hints would cost it more than its read).
  std::optional<LeafPrefetch> ahead;
  // Once a leaf was passed unread the walk no longer goes leaf by leaf, and
  // hints along the chain would only cost their charting.
  bool passed_any = false;
  // Many rows over leaves the cache does not hold: the far part of their
  // loads is left to a reader (chain_reader.hpp). Not for a walk that may
  // end early, which the reader would only outrun, nor with a bounded
  // cache, which would not keep all that the reader holds for the walk.
  const bool may_read_ahead = (end == nullptr || (!end->done && !end->more)) &&
                              sorted.all() >= kReadAheadKeys && !pager_.is_read_only() &&
                              !pager_.cache_bounded();
  std::optional<ChainReader> reader;
  // Leaves the cache does not hold, laid out in file order, come a run at
  // a time rather than with a system call each.
  Pager::ReadAhead file_ahead;
  auto read_leaf = [&](std::uint32_t p) -> StorageResult<PageRef> {
    if (reader) {
      if (auto taken = reader->take(p)) return std::move(*taken);
    }
    auto leaf = pager_.read_page_marked(p, false, &file_ahead);
    if (!leaf) return std::unexpected(std::move(leaf).error());
    return std::move(leaf->image);
  };
  EndAt end_at{end};
  for (std::uint32_t p = s->leaf; sorted.has(next) && p != 0 && budget > 0; --budget) {
    if (p != s->leaf && end != nullptr && end->pass) {
      if (const Passed passed = end->pass(p, sorted[next], budget); passed.leaves > 0) {
        budget -= std::min(passed.leaves, budget);
        p = passed.next;
        early.reset();
        passed_any = true;
        if (p == 0 || budget == 0) break;
      }
    }
    if (p != s->leaf && !passed_any) {
      if (!ahead) {
        ahead.emplace(pager_, root_, s->leaf, sorted[0]);
        ahead->arrive(s->leaf);
      }
      ahead->arrive(p);
    }
    auto leaf = early && early_page == p ? std::move(*early) : read_leaf(p);
    early.reset();
    if (!leaf) return fail(leaf.error());
    auto type = type_of(*leaf);
    if (!type) return fail(type.error());
    if (*type != page::PageType::Leaf) return integrity_fail("leaf chain reaches non-leaf page " + std::to_string(p));
    page::Image image = bytes_of(*leaf);
    std::size_t n = cell_count(*leaf);
    if (n > 0 && end != nullptr && end->marks) {
      end->leaf = &*leaf;
      end->marked = pager_.mark_serial(p, *leaf) != 0;
    }
    if (n > 0) {
      auto first = page::leaf_key(image, 0);
      if (!first) return fail(first.error());
      // Only when the last wanted key lies past where this leaf's keys end
      // if they run on by one: a lookup of a few rows of one leaf reads no
      // leaf more than before.
      const std::uint32_t following = page::right_pointer(image);
      if (following != 0 && budget > 1 && sorted.back() > *first &&
          static_cast<std::uint64_t>(sorted.back()) - static_cast<std::uint64_t>(*first) >= n) {
        if (p == s->leaf && may_read_ahead && pager_.cached_address(following) == nullptr) {
          // Past this leaf, so that the walk meets the reader's first leaf
          // on its way (a leaf of short rows may hold that many keys).
          const auto from = static_cast<std::size_t>(static_cast<double>(sorted.all()) * kReaderFrom);
          if (auto last = page::leaf_key(image, n - 1); last && *last < sorted[from]) {
            reader.emplace(pager_, root_, sorted[from], sorted.back(), budget - 1);
          }
        }
        early = read_leaf(following);
        early_page = following;
        if (*early) {
          const auto* ahead = reinterpret_cast<const char*>((**early)->data());
          __builtin_prefetch(ahead);
          __builtin_prefetch(ahead + 64);
        }
      }
      end_at.leaf = p;
      end_at.leaves_left = budget - 1;
      auto at = visit_in_leaf(pager_, image, LeafSpot{n, 0, *first, std::nullopt}, sorted, next, visit, end_at);
      if (!at) return fail(at.error());
      if (end_at.ended) {
        end->leaves_visited = allowed - budget + 1;
        return {};
      }
      if (early && *early && sorted.has(next)) prefetch_next_leaf(bytes_of(**early), *at, sorted[next]);
    }
    p = page::right_pointer(image);
  }
  if (end != nullptr) end->leaves_visited = allowed - budget;
  // The keys left, if any, are looked up one by one: what the reader loaded
  // past where the walk gave up goes now, and it reads no more.
  reader.reset();
  // The keys left lie leaves apart, their leaves' cache slots, images and
  // cells mostly out of cache: each key's descent waited on them in turn.
  // Where the caller knows where the keys lie, each is fetched a step
  // before the next needs it: the slot of the leaf three keys on, the
  // image's first lines of the leaf two keys on (its slot now at hand) and
  // the cells of the next key's leaf (where the image's first lines tell).
  const bool hinted = end != nullptr && end->leaf_hint;
  auto hint = [&](std::size_t i) { return hinted && sorted.has(i) ? end->leaf_hint(sorted[i]) : 0; };
  std::uint32_t inside = hint(next + 1);
  std::uint32_t near = hint(next + 2);
  if (hinted) pager_.prefetch_pages(inside, near);
  while (sorted.has(next)) {
    std::int64_t want = sorted[next];
    if (hinted) {
      const std::uint32_t far = hint(next + 3);
      pager_.prefetch_pages(near, far, inside, page::prefetch_few_cells);
      inside = near;
      near = far;
    }
    // get's reads and errors, with an inline record handed over from the
    // leaf's image: copying each one cost a lookup of documents more than
    // the descent.
    auto found = get_in_place_at(want, [&](std::span<const std::uint8_t> value) { visit(want, value); }, nullptr, end);
    if (!found) return fail(found.error());
    while (sorted.has(next) && sorted[next] == want) ++next;
  }
  return {};
}

}  // namespace vmn::store
