// The read of the whole table that DELETE makes for the keys an index gave
// it, and its memo of the leaf chain: the walk that passes over the leaves
// the memo knows as unchanged and sound, and how the memo follows the
// change record.
#include "exec/delete_chain.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "exec/full_walk.hpp"
#include "exec/leaf_walk.hpp"
#include "vmn/platform/code_path.hpp"
#include "vmn/platform/try.hpp"
#include "vmn/store/btree/cursor.hpp"
#include "vmn/store/btree/overflow.hpp"
#include "vmn/store/btree/page.hpp"
#include "vmn/store/store.hpp"

namespace vmn::engine::exec {

namespace vs = vmn::store;
namespace page = vmn::store::page;

namespace {

// scan_for_keys's walk: every record on a leaf not marked sound is checked
// whole; those under the wanted keys are decoded (the columns asked for),
// wherever they lie.
class KeysCheck : public MarkingVisitor<KeysCheck> {
 public:
  VMN_DELETE_PATH
  KeysCheck(size_t columns, const std::vector<bool>* decode, const std::vector<int64_t>& want,
            std::vector<KeyedValues>& found)
      : want_(want), found_(found), columns_(columns) {
    const std::vector<bool> all(columns, true);
    check_ = FieldPlan::of({}, 0, nullptr, true);
    decode_ = FieldPlan::of(decode != nullptr ? *decode : all, columns, nullptr, true);
    // On a marked leaf every record passed the whole-record check: the
    // fields not wanted need no second one (a document's body is most of
    // its record, and each of its lines a miss after other writes).
    decode_marked_ = FieldPlan::of(decode != nullptr ? *decode : all, columns, nullptr, false);
  }

  bool page(bool marked, page::Image image) {
    LeafMark::page(marked, image);
    if (!marked) return true;
    // A marked leaf is opened only when it may hold the next wanted key:
    // the keys and the leaves both ascend.
    if (next_ == want_.size()) return false;
    size_t n = page::cell_count_and_content_start(image).cell_count;
    if (n == 0) return false;
    auto hi = page::leaf_key(image, n - 1);
    return !hi || want_[next_] <= *hi;
  }

  // A marked leaf without spilled records that page() opened for a wanted
  // key. Its records all passed the whole-record check and its keys ascend
  // (the mark), so passing over the others reads nothing: each wanted key
  // is found by a search, and its record, read by `record_at(i, key,
  // record, overflow)` as the walk reads cell i, is handed to on_record.
  // After a run of writes the leaf is out of the caches, and going through
  // its cells brought each of them in. A store failure is the outer error,
  // as the walk's own; a record that does not decode, the inner one.
  template <class RecordAt>
  VMN_DELETE_PATH
  vs::StorageResult<Status> marked_leaf(page::Image image, RecordAt&& record_at) {
    const size_t n = page::cell_count_and_content_start(image).cell_count;
    auto hi = page::leaf_key(image, n - 1);
    if (!hi) return std::unexpected(std::move(hi).error());
    for (; next_ < want_.size() && want_[next_] <= *hi; ++next_) {
      auto i = page::leaf_lower_bound(image, want_[next_]);
      if (!i) return std::unexpected(std::move(i).error());
      if (*i >= n) continue;
      int64_t key = 0;
      std::span<const uint8_t> record;
      bool overflow = false;
      if (auto read = record_at(*i, key, record, overflow); !read) return std::unexpected(std::move(read).error());
      if (key != want_[next_]) continue;
      if (Status r = on_record(key, record, overflow); !r) return r;
    }
    return Status{};
  }

  VMN_DELETE_PATH
  Status on_record(int64_t key, std::span<const uint8_t> record, bool overflow) {
    while (next_ < want_.size() && want_[next_] < key) ++next_;
    const bool wanted = next_ < want_.size() && want_[next_] == key;
    if (marked() && !wanted) return {};
    auto r = fields_.parse(record);
    if (r) {
      if (wanted) {
        std::vector<Value> values(columns_);
        r = fields_.run(marked() ? decode_marked_ : decode_, &values);
        if (r) found_.push_back(KeyedValues{key, std::move(values)});
      } else {
        r = fields_.run(check_, nullptr);
      }
    }
    if (!r) return std::unexpected(row_decode_error(r.error()));
    // Decoded or checked, the record passed the whole-record check.
    note_record(overflow, true);
    return {};
  }

 private:
  const std::vector<int64_t>& want_;
  size_t next_ = 0;
  std::vector<KeyedValues>& found_;
  size_t columns_ = 0;
  FieldPlan check_;
  FieldPlan decode_;
  FieldPlan decode_marked_;
  RecordFields fields_;
};

std::optional<int64_t> cell_key(page::Image image, size_t i) {
  page::LeafCell cell;
  if (page::leaf_cell_quick(image, i, cell)) return cell.key;
  auto slow = page::leaf_key(image, i);
  if (!slow) return std::nullopt;
  return *slow;
}

// The keys of one leaf, when they ascend strictly from cell to cell. Those
// of a marked leaf do (full_walk.hpp), so its first and last cells give
// its smallest and largest: the walk passes over a marked leaf's cells, and
// reading each of them here would bring every one into the cache.
bool leaf_keys(page::Image image, bool marked, LeafChain::Leaf& leaf) {
  size_t n = page::cell_count_and_content_start(image).cell_count;
  leaf.empty = n == 0;
  if (marked && n > 0) {
    auto lo = cell_key(image, 0), hi = cell_key(image, n - 1);
    if (!lo || !hi) return false;
    leaf.lo = *lo;
    leaf.hi = *hi;
    return true;
  }
  for (size_t i = 0; i < n; ++i) {
    auto k = cell_key(image, i);
    if (!k) return false;
    if (i > 0 && *k <= leaf.hi) return false;
    if (i == 0) leaf.lo = *k;
    leaf.hi = *k;
  }
  return true;
}

uint64_t leaf_reads(const LeafChain::Leaf& leaf) { return leaf.gone ? 0 : 1 + leaf.spilled; }

// Whether the keys of leaves [from, to), replaced where they stand (when
// `to` is the chain's end, which may have moved, `reads` may hold fewer
// or more leaves), ascend from the leaves before them to the first leaf
// after them that holds keys; lays out their counts, and the reach up to
// that leaf, past which it is as it was.
bool chain_ascends_over(LeafChain& chain, size_t from, size_t to) {
  const size_t n = chain.leaves.size();
  chain.reach.resize(n);
  if (to == n) {
    chain.reads.replace_tail(from, n, [&](size_t i) { return leaf_reads(chain.leaves[i]); });
  } else {
    for (size_t i = from; i < to; ++i) {
      if (i < chain.reads.size()) {
        chain.reads.set(i, leaf_reads(chain.leaves[i]));
      } else {
        chain.reads.push(leaf_reads(chain.leaves[i]));
      }
    }
  }
  int64_t reach = from > 0 ? chain.reach[from - 1] : INT64_MIN;
  bool any = reach != INT64_MIN;
  for (size_t i = 0; i < from; ++i) {
    if (any) break;
    any = !chain.leaves[i].empty;
  }
  for (size_t i = from; i < n; ++i) {
    const LeafChain::Leaf& leaf = chain.leaves[i];
    if (!leaf.empty) {
      if (any && leaf.lo <= reach) return false;
      if (i >= to) return true;  // from here on the reach is as it was
      reach = leaf.hi;
      any = true;
    }
    chain.reach[i] = reach;
  }
  return true;
}

// The same from leaf `from` to the chain's end, laid out anew (the leaves
// before it as they were).
bool chain_ascends(LeafChain& chain, size_t from = 0) {
  const size_t n = chain.leaves.size();
  if (from > n) from = n;
  return chain_ascends_over(chain, from, n);
}

// `marked`: the image's mark, for a leaf whose records lie inline.
LeafChain::Leaf chain_leaf(uint32_t page_no, page::Image bytes, bool marked, bool& ok) {
  LeafChain::Leaf leaf;
  leaf.page = page_no;
  // A marked leaf is what a walk would pass over: no record spills, each
  // passed the whole-record check.
  leaf.sound = marked;
  ok = leaf_keys(bytes, marked, leaf) && ok;
  return leaf;
}

void set_at(LeafChain& chain, uint32_t page_no, uint32_t value) {
  if (page_no >= chain.at.size()) chain.at.resize(size_t{page_no} + 1, 0);
  chain.at[page_no] = value;
}

// The overflow pages of the records of leaf `image`, which the walk has
// just read along their chains, appended to `out` in the order read: from
// the cache, uncounted. False when a chain is not as that read found it.
bool chain_pages(vs::Pager& pager, page::Image image, ChainArray<uint32_t>& out) {
  return LeafMark::each_spilled_cell(image, [&](const page::LeafCell& cell) {
    auto first = page::read_u32_at(image, cell.payload_offset);
    if (!first) return false;
    // The read took a page per 8,184 bytes, and may have met one more that
    // carried none.
    uint64_t steps = cell.payload_len / vs::overflow::kPayloadPerPage + 2;
    for (uint32_t p = *first; p != 0;) {
      if (steps-- == 0) return false;
      auto held = pager.read_page_marked(p, false);
      if (!held) return false;
      auto next = page::read_u32_at(vs::bytes_of(held->image), 0);
      if (!next) return false;
      out.push_back(p);
      p = *next;
    }
    return true;
  });
}

// What the walk found on the leaf at position i, which it just went
// through (read whole, its chains read) or passed over: whether it is
// sound, and the overflow pages that the page map must name for it. The
// pages of the chains it held before leave the map. `sound`, `checked`
// and `spills` are the walk's (FullWalk) for the leaf.
void remember_walk(vs::Pager& pager, LeafChain& chain, size_t i, bool sound, bool checked, bool spills,
                   page::Image image) {
  LeafChain::Leaf& leaf = chain.leaves[i];
  const uint32_t tag = static_cast<uint32_t>(i + 1) | LeafChain::kChainPage;
  for (uint32_t k = 0; k < leaf.spilled; ++k) {
    const uint32_t p = chain.spill[leaf.spill_at + k];
    if (p < chain.at.size() && chain.at[p] == tag) chain.at[p] = 0;
  }
  leaf.spilled = 0;
  // A leaf marked with its chains is sound as well, but its chain pages
  // must be in the map all the same: a pass over it counts them.
  leaf.sound = sound && !spills;
  if (leaf.sound || !checked) return;
  const size_t from = chain.spill.size();
  if (!chain_pages(pager, image, chain.spill)) {
    chain.spill.resize(from);
    return;
  }
  leaf.sound = true;
  leaf.spill_at = static_cast<uint32_t>(from);
  leaf.spilled = static_cast<uint32_t>(chain.spill.size() - from);
  for (size_t k = from; k < chain.spill.size(); ++k) set_at(chain, chain.spill[k], tag);
}

size_t live_spill(const LeafChain& chain) {
  size_t live = 0;
  for (const LeafChain::Leaf& leaf : chain.leaves) live += leaf.spilled;
  return live;
}

void compact_spill(LeafChain& chain) {
  ChainArray<uint32_t> kept;
  kept.reserve(live_spill(chain));
  for (LeafChain::Leaf& leaf : chain.leaves) {
    const uint32_t from = leaf.spill_at;
    leaf.spill_at = static_cast<uint32_t>(kept.size());
    kept.insert(kept.end(), chain.spill.begin() + from, chain.spill.begin() + from + leaf.spilled);
  }
  chain.spill = std::move(kept);
}

// Takes leaf i's page, and the overflow pages of its chains, out of the
// page map.
void forget_pages(LeafChain& chain, size_t i) {
  const LeafChain::Leaf& leaf = chain.leaves[i];
  const uint32_t tag = static_cast<uint32_t>(i + 1) | LeafChain::kChainPage;
  if (leaf.page < chain.at.size() && chain.at[leaf.page] == i + 1) chain.at[leaf.page] = 0;
  for (uint32_t k = 0; k < leaf.spilled; ++k) {
    const uint32_t p = chain.spill[leaf.spill_at + k];
    if (p < chain.at.size() && chain.at[p] == tag) chain.at[p] = 0;
  }
}

// Sound leaf i, a record of which a vouched write replaced where the old
// or the new one spills (Pager::kChainsMoved): its other cells, keys,
// link and chains are as the memo knew them, so only its chain pages are
// learned anew, from the cache, and it stays sound. `last`: each page the
// change record names since the memo's mark with what its last change
// there was, by page. A chain page of the leaf named there must have been
// written last as a chain's page (the new chain; not one a rollback, the
// cache or a write of any other kind changed), and every other one must be
// one of its chain pages the memo knew; else false, and the leaf is to be
// read again.
bool rechain(vs::Pager& pager, LeafChain& chain, size_t i,
             const std::vector<std::pair<uint32_t, uint8_t>>& last) {
  LeafChain::Leaf& leaf = chain.leaves[i];
  if (i >= chain.reads.size() || !pager.is_cached(leaf.page)) return false;
  auto held = pager.read_page_marked(leaf.page, false);
  if (!held) return false;
  const uint32_t tag = static_cast<uint32_t>(i + 1) | LeafChain::kChainPage;
  const size_t from = chain.spill.size();
  bool ok = chain_pages(pager, vs::bytes_of(held->image), chain.spill);
  for (size_t k = from; ok && k < chain.spill.size(); ++k) {
    const uint32_t p = chain.spill[k];
    auto named = std::lower_bound(last.begin(), last.end(), p, [](const auto& e, uint32_t q) { return e.first < q; });
    ok = named != last.end() && named->first == p ? named->second == vs::Pager::kChainWritten
                                                   : p < chain.at.size() && chain.at[p] == tag;
  }
  if (!ok) {
    chain.spill.resize(from);
    return false;
  }
  for (uint32_t k = 0; k < leaf.spilled; ++k) {
    const uint32_t p = chain.spill[leaf.spill_at + k];
    if (p < chain.at.size() && chain.at[p] == tag) chain.at[p] = 0;
  }
  leaf.spill_at = static_cast<uint32_t>(from);
  leaf.spilled = static_cast<uint32_t>(chain.spill.size() - from);
  for (size_t k = from; k < chain.spill.size(); ++k) set_at(chain, chain.spill[k], tag);
  chain.reads.set(i, leaf_reads(leaf));
  return true;
}

// Whether a change noted so (note_keys_kept) left its leaf a leaf with its
// keys, bounds and link as they were.
bool kept_leaf(uint8_t kept) {
  return kept == vs::Pager::kInlineKept || kept == vs::Pager::kInlineRemoved || kept == vs::Pager::kChainsMoved ||
         kept == vs::Pager::kMarkDropped;
}

// Puts leaf i in the page map; false when its page is there already (the
// chain would meet it twice).
bool place(LeafChain& chain, size_t i) {
  const uint32_t page_no = chain.leaves[i].page;
  if (page_no < chain.at.size() && chain.at[page_no] != 0) return false;
  set_at(chain, page_no, static_cast<uint32_t>(i + 1));
  chain.max_page = std::max(chain.max_page, page_no);
  return true;
}

// The memo brought up to the chain as the change record leaves it, before
// anything is counted. Each leaf the record names, or one of whose
// overflow pages it names, is to be read again (`redo`, positions in
// chain order, with the leaves not sound), but for a change its writer
// vouched for (note_keys_kept) of a sound leaf, which stays sound (rechain
// learns its chains anew where they moved), and from each changed leaf the
// chain is followed through the cache along its new links (leaves gone,
// merged or split) until it meets a leaf the record does not name, whose
// own link is as the memo knows it; a changed leaf of the memo met on the
// way is taken as found there (its page may have been freed and used
// again). The leaves found take the places of those they replace where
// they are as many (or at the chain's end), else the memo is laid out
// anew. `from`: the first position whose leaf changed. False when the memo
// does not fit: a page to follow that the cache does not hold or that is
// not a leaf, a link back to a leaf carried over, or a page met twice; the
// whole chain is then read.
//
// With `relayout` null, a memo laid out anew is laid out; else, where it
// would be, nothing is changed and *relayout is set instead (but for
// rechain's chains, learned again alike when the next walk follows the
// same changes).
bool follow_changes(vs::Pager& pager, LeafChain& chain, const std::vector<uint32_t>& changes,
                    const std::vector<uint8_t>& kept, uint32_t db_size, std::vector<uint32_t>& redo,
                    size_t& from, bool* relayout = nullptr) {
  const size_t n = chain.leaves.size();
  // A page of the descent to the first leaf changed: the next walk
  // descends again. The leaf itself rewritten with its keys vouched for
  // is still the leaf that descent ends on.
  for (size_t c = 0; c < changes.size() && !chain.first_path.empty(); ++c) {
    const uint32_t p = changes[c];
    if (p == chain.first_path.back() && kept_leaf(kept[c])) continue;
    if (std::find(chain.first_path.begin(), chain.first_path.end(), p) != chain.first_path.end()) {
      chain.first_path.clear();
    }
  }
  // 1: the leaf changed; 2: only an overflow page of it. Kept all zero
  // between walks.
  chain.state.resize(n, 0);
  std::vector<uint32_t> named;
  struct Reset {
    LeafChain& chain;
    std::vector<uint32_t>& named;
    ~Reset() {
      for (uint32_t i : named) {
        if (i < chain.state.size()) chain.state[i] = 0;
      }
    }
  } reset{chain, named};
  // Sound leaves a record of which was replaced with its chains.
  std::vector<uint32_t> moved;
  for (size_t c = 0; c < changes.size(); ++c) {
    const uint32_t p = changes[c];
    const uint32_t a = p < chain.at.size() ? chain.at[p] : 0;
    if (a == 0) continue;
    const uint32_t i = (a & ~LeafChain::kChainPage) - 1;
    // Only notes of a leaf's own page below: a page the memo knows as a
    // leaf that was written as a chain's page, say, is a change like any.
    const bool leaf_page = (a & LeafChain::kChainPage) == 0;
    // The leaf's image as it was: the change of its chain's page that
    // took its mark comes next, and counts.
    if (leaf_page && kept[c] == vs::Pager::kMarkDropped) continue;
    // A record replaced under its key by one its writer vouched for, or an
    // inline one taken out between the leaf's first and last
    // (note_keys_kept): a sound leaf stays what the memo knows, its other
    // records and their chains as they were; only its image is new, and
    // its chain pages where the record spilled.
    const bool vouched = kept[c] == vs::Pager::kInlineKept || kept[c] == vs::Pager::kInlineRemoved ||
                         kept[c] == vs::Pager::kChainsMoved;
    if (leaf_page && vouched && chain.leaves[i].sound) {
      if (kept[c] == vs::Pager::kChainsMoved) moved.push_back(i);
      continue;
    }
    if (chain.state[i] == 0) named.push_back(i);
    if ((a & LeafChain::kChainPage) == 0) {
      chain.state[i] = 1;
    } else if (chain.state[i] == 0) {
      chain.state[i] = 2;
    }
  }
  if (!moved.empty()) {
    std::sort(moved.begin(), moved.end());
    moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
    // Each page named, once, with its last change.
    std::vector<std::pair<uint32_t, uint8_t>> last;
    last.reserve(changes.size());
    for (size_t c = changes.size(); c-- > 0;) last.emplace_back(changes[c], kept[c]);
    std::stable_sort(last.begin(), last.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    last.erase(std::unique(last.begin(), last.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               last.end());
    for (uint32_t i : moved) {
      // Changed otherwise as well: followed, or read again.
      if (chain.state[i] == 1) continue;
      // The pages of its old chain, freed, are named: not a change of it.
      if (rechain(pager, chain, i, last)) {
        chain.state[i] = 0;
      } else if (chain.state[i] == 0) {
        named.push_back(i);
        chain.state[i] = 2;
      }
    }
  }
  std::sort(named.begin(), named.end());

  struct Segment {
    size_t from, to;   // the memo's leaves replaced
    size_t at, count;  // the leaves found, in `found`
  };
  std::vector<Segment> segments;
  std::vector<LeafChain::Leaf> found;
  size_t pos = 0;  // the memo's leaves before this one are carried over or replaced
  uint64_t steps = 0;
  for (uint32_t i : named) {
    if (chain.state[i] != 1 || i < pos) continue;
    // Leaf i is reached: the leaf before it is carried over unchanged.
    Segment seg{i, n, found.size(), 0};
    for (uint32_t p = chain.leaves[i].page;;) {
      if (++steps > db_size || !pager.is_cached(p)) return false;
      auto leaf = pager.read_page_marked(p, false);
      if (!leaf) return false;
      page::Image image = vs::bytes_of(leaf->image);
      auto type = page::page_type(image);
      if (!type || *type != page::PageType::Leaf) return false;
      bool ok = true;
      // A leaf marked with its chains is read again like an unmarked one,
      // so that its chain pages enter the page map (remember_walk).
      found.push_back(chain_leaf(p, image, leaf->marked && leaf->spill_reads == 0, ok));
      if (!ok) return false;
      const uint32_t q = page::right_pointer(image);
      if (q == 0) break;
      const uint32_t a = q < chain.at.size() ? chain.at[q] : 0;
      if (a != 0 && (a & LeafChain::kChainPage) == 0 && chain.state[a - 1] != 1) {
        // Back to a leaf carried over already: the chain loops.
        if (a - 1 <= i) return false;
        seg.to = a - 1;
        break;
      }
      p = q;
    }
    seg.count = found.size() - seg.at;
    pos = seg.to;
    segments.push_back(seg);
  }

  // Carried over and read again: named for an overflow page, or not sound.
  auto carried_again = [&](size_t i) { return chain.state[i] == 2; };
  from = segments.empty() ? n : segments.front().from;
  // In place: no more leaves found than they replace (the rest of the
  // places left), or at the chain's end; and not too many places left.
  bool in_place = true;
  size_t gone = chain.gone;
  for (const Segment& seg : segments) {
    if (seg.count > seg.to - seg.from && seg.to != n) in_place = false;
    if (seg.to != n && seg.count < seg.to - seg.from) gone += seg.to - seg.from - seg.count;
  }
  if (gone > 16 && gone > n / 4) in_place = false;
  if (!in_place && relayout != nullptr) {
    *relayout = true;
    return true;
  }
  if (in_place) {
    for (const Segment& seg : segments) {
      for (size_t k = seg.from; k < seg.to; ++k) {
        forget_pages(chain, k);
        if (chain.leaves[k].gone) --chain.gone;
      }
    }
    size_t end = n;  // the new chain's length
    if (!segments.empty() && segments.back().to == n) {
      end = segments.back().from + segments.back().count;
      chain.leaves.resize(end);
      chain.state.resize(std::max(end, n), 0);
    }
    std::vector<uint32_t> placed;
    for (const Segment& seg : segments) {
      for (size_t k = 0; k < seg.count; ++k) {
        chain.leaves[seg.from + k] = found[seg.at + k];
        if (!place(chain, seg.from + k)) return false;
        if (!chain.leaves[seg.from + k].sound) placed.push_back(static_cast<uint32_t>(seg.from + k));
      }
      for (size_t k = seg.from + seg.count; k < seg.to && k < end; ++k) {
        LeafChain::Leaf left;
        left.gone = true;
        left.sound = true;
        chain.leaves[k] = left;
        ++chain.gone;
      }
    }
    // In chain order: the leaves placed, those carried over named for an
    // overflow page, and those not sound.
    size_t s = 0;
    auto inside = [&](size_t i) {
      while (s < segments.size() && segments[s].to <= i) ++s;
      return s < segments.size() && segments[s].from <= i;
    };
    std::vector<uint32_t> carried;
    for (uint32_t i : named) {
      if (i < end && carried_again(i) && !inside(i)) carried.push_back(i);
    }
    s = 0;
    for (uint32_t i : chain.unsound) {
      if (i < end && !inside(i)) carried.push_back(i);
    }
    redo = std::move(placed);
    redo.insert(redo.end(), carried.begin(), carried.end());
    std::sort(redo.begin(), redo.end());
    redo.erase(std::unique(redo.begin(), redo.end()), redo.end());
    if (chain.leaves.size() > db_size) return false;
    if (end != n) chain.reads.truncate(std::min(end, segments.back().from));
    for (const Segment& seg : segments) {
      // The last may reach to the chain's new end.
      if (!chain_ascends_over(chain, seg.from, seg.to == n ? end : seg.to)) return false;
    }
    return true;
  }

  // Laid out anew from the first changed leaf on (from the start when the
  // places left are to go): the page map names every leaf there at its
  // new place.
  const size_t keep = gone > 16 && gone > n / 4 ? 0 : from;
  redo.clear();
  for (uint32_t i : named) {
    if (i < keep && carried_again(i)) redo.push_back(i);
  }
  for (uint32_t i : chain.unsound) {
    if (i < keep) redo.push_back(i);
  }
  std::sort(redo.begin(), redo.end());
  redo.erase(std::unique(redo.begin(), redo.end()), redo.end());
  std::vector<LeafChain::Leaf> tail;
  tail.reserve(n - keep + found.size());
  pos = keep;
  auto carry = [&](size_t upto) {
    for (; pos < upto; ++pos) {
      const LeafChain::Leaf& leaf = chain.leaves[pos];
      if (leaf.gone) continue;
      if (carried_again(pos) || !leaf.sound) redo.push_back(static_cast<uint32_t>(keep + tail.size()));
      tail.push_back(leaf);
    }
  };
  for (const Segment& seg : segments) {
    carry(seg.from);
    for (size_t k = 0; k < seg.count; ++k) {
      if (!found[seg.at + k].sound) redo.push_back(static_cast<uint32_t>(keep + tail.size()));
      tail.push_back(found[seg.at + k]);
    }
    pos = seg.to;
  }
  carry(n);
  for (size_t i = keep; i < n; ++i) {
    forget_pages(chain, i);
    if (chain.leaves[i].gone) --chain.gone;
  }
  chain.leaves.resize(keep);
  chain.leaves.insert(chain.leaves.end(), tail.begin(), tail.end());
  chain.state.assign(std::max(chain.leaves.size(), n), 0);
  named.clear();
  for (size_t i = keep; i < chain.leaves.size(); ++i) {
    if (!place(chain, i)) return false;
  }
  // The overflow pages of the sound leaves carried over, at their new
  // places; a leaf read again names its own after the read.
  size_t r = 0;
  for (size_t i = keep; i < chain.leaves.size(); ++i) {
    LeafChain::Leaf& leaf = chain.leaves[i];
    while (r < redo.size() && redo[r] < i) ++r;
    if (r < redo.size() && redo[r] == i) {
      leaf.spilled = 0;
      continue;
    }
    for (uint32_t k = 0; k < leaf.spilled; ++k) {
      set_at(chain, chain.spill[leaf.spill_at + k], static_cast<uint32_t>(i + 1) | LeafChain::kChainPage);
    }
  }
  from = keep;
  return chain.leaves.size() <= db_size && chain_ascends(chain, from);
}

// walk_remembered's walk of the whole chain from its first leaf, which lays
// the memo out anew (`path`: the descent to that leaf). Out of line: a
// DELETE after others follows the memo and asks for all of its code path
// at once (code_path.hpp).
template <class Visit>
[[gnu::noinline]] Status walk_laying_out(vs::Pager& pager, vs::BTreeCursor& cursor, FullWalk<Visit>& walk,
                                         LeafChain& chain, uint64_t mark, uint32_t first_leaf,
                                         std::vector<uint32_t>& path) {
  ChainRecorder record(pager, chain, mark);
  auto scanned = cursor.walk_leaf_pages(
      first_leaf, [&](uint32_t page_no, const vs::Pager::MarkedPage& leaf) -> vs::StorageResult<bool> {
        auto go_on = walk.leaf(page_no, leaf);
        if (go_on) record.leaf(page_no, leaf, walk.sound(), walk.checked(), walk.spills());
        return go_on;
      });
  VMN_TRY(walk.finish(std::move(scanned)));
  record.end();
  if (chain.valid) chain.first_path = std::move(path);
  return {};
}

// scan_for_keys's full scan with the memo of the chain: the walk of
// walk_full, page reads and counters alike, where a leaf `chain` knows as
// unchanged and sound is read only when it holds a wanted key, else only
// counted (with its overflow pages). Without a memo that fits (none yet,
// the change record too short, a changed leaf now linking where the
// memo cannot follow, keys out of order, another first leaf), the whole
// chain is read as walk_full does and remembered. Whether the memo fits is
// learned from cached images before anything is counted, so both ways
// count and fail alike.
template <class Visit>
VMN_DELETE_PATH
Status walk_remembered(Store& store, uint32_t root, Visit& visit, LeafChain& chain,
                       const std::vector<int64_t>& keys, uint32_t& first_leaf) {
  vs::Pager& pager = store.pager();
  const uint64_t mark = pager.change_mark();
  // The leaves to read again (changed, or not sound), in chain order.
  std::vector<uint32_t> redo;
  size_t from = 0;
  bool fits = chain.valid;
  if (fits) {
    std::vector<uint32_t> changes;
    std::vector<uint8_t> kept;
    auto db_size = store.db_size();
    fits = pager.changes_since(chain.mark, changes, kept) && db_size && chain.leaves.size() <= *db_size &&
           chain.max_page <= *db_size && follow_changes(pager, chain, changes, kept, *db_size, redo, from);
  }
  chain.valid = false;  // until this walk has ended well
  chain.behind = false;

  FullWalk<Visit> walk(pager, visit, &first_leaf);
  pager.add_full_scan();
  vs::BTreeCursor cursor(pager, root);
  // A descent over pages that are as the last one read them (the change
  // record names none of them) would find the same leaf: counted, not
  // made. The cache holds them still, as it would have noted letting one
  // go, so the reads would have failed in nothing; one deep enough to
  // consult the header is made.
  std::vector<uint32_t> path;
  if (fits && !chain.first_path.empty() && chain.first_path.size() <= vs::cursor::kPlainDescent) {
    pager.add_reads(chain.first_path.size());
    first_leaf = chain.first;
    path = std::move(chain.first_path);
  } else {
    auto first = cursor.first_leaf(&path);
    if (!first) return converted(std::move(first).error());
    first_leaf = *first;
  }

  if (!fits || chain.leaves.empty() || first_leaf != chain.first || chain.leaves[0].page != first_leaf) {
    return walk_laying_out(pager, cursor, walk, chain, mark, first_leaf, path);
  }

  const size_t n = chain.leaves.size();
  // The leaves that may hold a wanted key (keys and leaves both ascend).
  std::vector<uint32_t> wanted;
  for (int64_t k : keys) {
    size_t i = static_cast<size_t>(std::lower_bound(chain.reach.begin(), chain.reach.end(), k) -
                                   chain.reach.begin());
    if (i < n && !chain.leaves[i].empty && chain.leaves[i].lo <= k) wanted.push_back(static_cast<uint32_t>(i));
  }
  // (position, read again), in chain order; a leaf both wanted and read
  // again comes first and is read.
  std::vector<std::pair<uint32_t, bool>> visits;
  visits.reserve(redo.size() + wanted.size());
  for (uint32_t i : redo) visits.emplace_back(i, true);
  for (uint32_t i : wanted) visits.emplace_back(i, false);
  std::inplace_merge(visits.begin(), visits.begin() + static_cast<std::ptrdiff_t>(redo.size()), visits.end(),
                     [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : a.second > b.second; });
  chain.unsound.clear();

  bool spills_moved = false;  // some leaf's overflow pages changed
  size_t done = 0;  // leaves before this position are counted or visited
  auto finish_reads = [&](size_t upto) {
    if (upto > done) pager.add_reads(chain.reads.before(upto) - chain.reads.before(done));
    done = std::max(done, upto);
  };
  for (const auto& [i, read_again] : visits) {
    if (i < done) continue;  // repeated
    LeafChain::Leaf& leaf = chain.leaves[i];
    finish_reads(i);
    done = i + 1;
    vs::StorageResult<bool> go_on = true;
    if (read_again) {
      auto read = pager.read_page_marked(leaf.page, true);
      if (!read) return walk.finish(std::unexpected(std::move(read).error()));
      go_on = walk.leaf(leaf.page, *read);
      if (go_on) {
        const uint32_t before = leaf.spilled;
        remember_walk(pager, chain, i, walk.sound(), walk.checked(), walk.spills(), vs::bytes_of(read->image));
        if (leaf.spilled != before) {
          // Counted from now on with its chains as read; the reads up to
          // it are counted already.
          chain.reads.set(i, leaf_reads(leaf));
          spills_moved = true;
        }
      }
    } else {
      pager.add_reads(1);
      // Unchanged since the last walk, so the cache still holds the image
      // that walk found sound. Holding the images here instead would make
      // every later first write to a leaf copy its page.
      auto held = pager.read_page_marked(leaf.page, false);
      if (!held) return walk.finish(std::unexpected(std::move(held).error()));
      // Passed over, its overflow pages are counted as the full scan reads
      // them (the walk counts a marked leaf's spill_reads); gone through,
      // they were read.
      go_on = walk.leaf(leaf.page, vs::Pager::MarkedPage{std::move(held->image), true, leaf.spilled});
    }
    if (!go_on) return walk.finish(std::unexpected(std::move(go_on).error()));
    if (!leaf.sound) chain.unsound.push_back(i);
    if (!*go_on) {
      // Stopped: the rest of the chain is neither read nor known.
      VMN_TRY(walk.finish({}));
      chain.clear();
      return {};
    }
  }
  finish_reads(n);
  VMN_TRY(walk.finish({}));
  // Chains of leaves read again: the chains they held before are dropped
  // once they outweigh the rest.
  if (spills_moved && chain.spill.size() > 4096 && chain.spill.size() > 2 * live_spill(chain)) {
    compact_spill(chain);
  }
  chain.mark = mark;
  chain.valid = true;
  chain.first_path = std::move(path);
  return {};
}

}  // namespace

// Leaves a write may pay to shift in the memo, for each write followed
// since the memo was last laid out anew from a leaf on.
constexpr uint64_t kRelayoutWrites = 4;

void catch_up(Store& store, LeafChain& chain) {
  vs::Pager& pager = store.pager();
  if (!chain.valid || chain.behind || pager.is_read_only()) return;
  const uint64_t mark = pager.change_mark();
  if (mark == chain.mark) return;
  std::vector<uint32_t> changes;
  std::vector<uint8_t> kept;
  std::vector<uint32_t> redo;
  size_t from = 0;
  auto db_size = store.db_size();
  bool relayout = false;
  bool fits = pager.changes_since(chain.mark, changes, kept) && db_size &&
              chain.leaves.size() <= *db_size && chain.max_page <= *db_size &&
              follow_changes(pager, chain, changes, kept, *db_size, redo, from, &relayout);
  ++chain.writes_since_layout;
  if (fits && relayout) {
    // Leaves split or merged inside the chain: laying the memo out anew
    // from there costs a pass over the rest of it. Done here while the
    // writes since the last such pass outweigh it, it costs each write a
    // few leaves' worth; else writes that split leaf after leaf would each
    // pay for all of it, and the next DELETE follows them all at once.
    // Followed again, the changes give what they gave the first time.
    if (chain.leaves.size() - from > kRelayoutWrites * chain.writes_since_layout) {
      chain.behind = true;
      return;
    }
    redo.clear();
    fits = follow_changes(pager, chain, changes, kept, *db_size, redo, from);
    chain.writes_since_layout = 0;
  }
  if (!fits) {
    chain.clear();
    return;
  }
  // The leaves to read again: the unsound ones (every one of them is in
  // `redo`) and those a change named; the next walk reads them whole.
  for (uint32_t i : redo) chain.leaves[i].sound = false;
  chain.unsound.assign(redo.begin(), redo.end());
  chain.mark = mark;
  // Chains learned anew leave the pages of the old ones behind in `spill`;
  // looked at each time it doubles, the dropped ones go once they
  // outweigh the rest.
  if (chain.spill.size() > std::max<size_t>(4096, chain.spill_check)) {
    if (chain.spill.size() > 2 * live_spill(chain)) compact_spill(chain);
    chain.spill_check = 2 * chain.spill.size();
  }
}

ChainRecorder::ChainRecorder(vs::Pager& pager, LeafChain& chain, uint64_t mark)
    : pager_(pager), chain_(chain), mark_(mark) {
  chain_.clear();
  // The file's pages bound the leaves, their overflow pages and their page
  // numbers; mapped, what is reserved and never written costs nothing.
  auto pages = pager.header_u32(vs::HDR_PAGE_COUNT);
  const size_t most = pages ? size_t{*pages} + 1 : 0;
  chain_.leaves.reserve(most);
  chain_.reach.reserve(most);
  chain_.reads.reserve(most);
  chain_.at.reserve(most);
  chain_.unsound.reserve(most);
}

void ChainRecorder::leaf(uint32_t page_no, const vs::Pager::MarkedPage& leaf, bool sound, bool checked,
                         bool spills) {
  if (!ok_) return;
  LeafChain& chain = chain_;
  const auto at = static_cast<uint32_t>(chain.leaves.size());
  if (at == 0) chain.first = page_no;
  if (page_no < chain.at.size() && chain.at[page_no] != 0) ok_ = false;
  set_at(chain, page_no, at + 1);
  chain.leaves.push_back(chain_leaf(page_no, vs::bytes_of(leaf.image), leaf.marked, ok_));
  remember_walk(pager_, chain, at, sound, checked, spills, vs::bytes_of(leaf.image));
  if (!chain.leaves.back().sound) chain.unsound.push_back(at);
  chain.max_page = std::max(chain.max_page, page_no);
}

void ChainRecorder::end() {
  if (ok_ && !chain_.leaves.empty() && chain_ascends(chain_)) {
    chain_.mark = mark_;
    chain_.valid = true;
  } else {
    chain_.clear();
  }
}

bool chain_wants_walk(vs::Pager& pager, const LeafChain& chain) {
  return !pager.is_read_only() && (!chain.valid || !pager.change_record_reaches(chain.mark));
}

VMN_DELETE_PATH
Status scan_for_keys(Store& store, uint32_t root, const Columns& columns,
                     const std::vector<int64_t>& keys, std::vector<KeyedValues>& found,
                     uint32_t& first_leaf, LeafChain* chain, const std::vector<bool>* decode) {
  KeysCheck check(columns.size(), decode, keys, found);
  first_leaf = 0;
  const size_t before = found.size();
  auto r = chain != nullptr && !store.pager().is_read_only()
               ? walk_remembered(store, root, check, *chain, keys, first_leaf)
               : walk_full(store, root, check, &first_leaf);
  if (!r) found.resize(before);
  return r;
}

}  // namespace vmn::engine::exec
