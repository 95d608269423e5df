// Column-index lookups. AND and OR chains are taken as flat operand lists,
// so a chain of any length costs no stack depth.
#include "exec/lookup.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <type_traits>

#include "exec/columns.hpp"
#include "exec/leaf_mark.hpp"
#include "exec/scan_filter.hpp"
#include "exec/scan_record.hpp"
#include "vmn/engine/exec/insert.hpp"

namespace vmn::engine::exec {

namespace {

bool indexed(const ColumnIndex& index, const std::string& name) {
  return std::find(index.columns.begin(), index.columns.end(), name) != index.columns.end();
}

}  // namespace

bool collect_index_terms(const Expr& expr, const ColumnIndex& index, std::vector<IndexTerm>& out) {
  if (const auto* in = expr.as<InListExpr>()) {
    const auto* col = in->expr ? in->expr->as<ColumnExpr>() : nullptr;
    if (col == nullptr || !indexed(index, col->name)) return false;
    const size_t mark = out.size();
    for (const auto& item : in->list) {
      const auto* lit = item.as<LiteralExpr>();
      if (lit == nullptr) {
        out.resize(mark);
        return false;
      }
      out.push_back(IndexTerm{col->name, lit->value});
    }
    return true;
  }
  const auto* bin = expr.as<BinaryExpr>();
  if (bin == nullptr) return false;
  if (bin->op == "=" || bin->op == "==") {
    const Expr* l = bin->left.get();
    const Expr* r = bin->right.get();
    if (l == nullptr || r == nullptr) return false;
    for (int side = 0; side < 2; ++side) {
      const auto* col = (side == 0 ? l : r)->as<ColumnExpr>();
      const auto* lit = (side == 0 ? r : l)->as<LiteralExpr>();
      if (col != nullptr && lit != nullptr && indexed(index, col->name)) {
        out.push_back(IndexTerm{col->name, lit->value});
        return true;
      }
    }
    return false;
  }
  if (bin->op == "OR") {
    // Every operand must be answerable; terms in operand order.
    const size_t mark = out.size();
    for (const Expr* operand : ast::chain_operands(expr, "OR")) {
      if (!collect_index_terms(*operand, index, out)) {
        out.resize(mark);
        return false;
      }
    }
    return true;
  }
  if (bin->op == "AND") {
    // The first answerable operand alone; the full WHERE is tested on every
    // row found.
    for (const Expr* operand : ast::chain_operands(expr, "AND")) {
      const size_t mark = out.size();
      if (collect_index_terms(*operand, index, out)) return true;
      out.resize(mark);
    }
    return false;
  }
  return false;
}

std::optional<std::vector<IndexTerm>> index_terms(const Expr& where, const ColumnIndex& index) {
  std::vector<IndexTerm> terms;
  if (!collect_index_terms(where, index, terms) || terms.empty()) return std::nullopt;
  return terms;
}

namespace {

namespace page = vmn::store::page;

// A cached leaf marked sound, as a look through the cache finds it without
// loading or counting anything: the leaf after it, its largest key, and
// the records on it that spill, with the pages of their chains.
struct SoundLeaf {
  uint32_t next = 0;
  std::optional<int64_t> first_key, last_key;
  std::vector<SoundRun::Spill> spills;
};
std::optional<SoundLeaf> sound_leaf(vmn::store::Pager& pager, uint32_t p) {
  auto peeked = pager.peek_page_marked(p);
  if (!peeked || peeked->loaded || !peeked->marked) return std::nullopt;
  const page::Image image = vmn::store::bytes_of(peeked->image);
  auto type = page::page_type(image);
  if (!type || *type != page::PageType::Leaf) return std::nullopt;
  SoundLeaf leaf{page::right_pointer(image), std::nullopt, std::nullopt, {}};
  const size_t n = page::cell_count_and_content_start(image).cell_count;
  if (n > 0) {
    auto first = page::leaf_key(image, 0), last = page::leaf_key(image, n - 1);
    if (!first || !last) return std::nullopt;
    leaf.first_key = *first;
    leaf.last_key = *last;
  }
  if (peeked->spill_reads > 0) {
    uint64_t pages = 0;
    const bool parsed = LeafMark::each_spilled_cell(image, [&](const page::LeafCell& cell) {
      const uint64_t chain = LeafMark::chain_length(cell);
      leaf.spills.emplace_back(cell.key, static_cast<uint32_t>(std::min<uint64_t>(chain, UINT32_MAX)));
      pages += chain;
      return true;
    });
    // As the mark counted them, or the look does not know the leaf.
    if (!parsed || pages != peeked->spill_reads) return std::nullopt;
  }
  return leaf;
}

// run.spills made again from run.spills_of.
void gather_spills(SoundRun& run) {
  run.list_spills.clear();
  run.spills.clear();
  for (const auto& [leaf, spills] : run.spills_of) run.spills.insert(run.spills.end(), spills.begin(), spills.end());
  std::sort(run.spills.begin(), run.spills.end());
  run.spill_bits.clear();
  if (run.spills.empty()) return;
  const auto span = static_cast<uint64_t>(run.spills.back().first) - static_cast<uint64_t>(run.spills.front().first);
  if (span / 64 > std::max<uint64_t>(run.spills.size(), 1024)) return;
  run.spill_base = run.spills.front().first;
  run.spill_bits.assign(span / 64 + 1, 0);
  for (const auto& [key, reads] : run.spills) {
    const uint64_t at = static_cast<uint64_t>(key) - static_cast<uint64_t>(run.spill_base);
    run.spill_bits[at / 64] |= uint64_t{1} << (at % 64);
  }
}

// Where the leaf's records spill, they are kept in `run`; true when the
// leaf's entry changed.
bool keep_spills(SoundRun& run, uint32_t p, SoundLeaf& leaf) {
  auto it = run.spills_of.find(p);
  if (it == run.spills_of.end()) {
    if (leaf.spills.empty()) return false;
    run.spills_of.emplace(p, std::move(leaf.spills));
    return true;
  }
  if (it->second == leaf.spills) return false;
  if (leaf.spills.empty()) {
    run.spills_of.erase(it);
  } else {
    it->second = std::move(leaf.spills);
  }
  return true;
}

// The tree's leftmost leaf as the cached pages from `root` down say, or
// none when one of them is not cached.
std::optional<uint32_t> cached_first_leaf(vmn::store::Pager& pager, uint32_t root) {
  uint32_t p = root;
  for (int depth = 0; depth < 64; ++depth) {
    auto peeked = pager.peek_page_marked(p);
    if (!peeked || peeked->loaded) return std::nullopt;
    const page::Image image = vmn::store::bytes_of(peeked->image);
    auto type = page::page_type(image);
    if (!type) return std::nullopt;
    if (*type == page::PageType::Leaf) return p;
    auto child = page::interior_child(image, 0);
    if (!child) return std::nullopt;
    p = *child;
  }
  return std::nullopt;
}

// Looks along the whole chain, through the cache only: every leaf must be
// cached and marked, or `run` stays not valid. The mark is taken before
// the first look, so a change made to any of them since shows in the
// record. With `most`, a chain of more leaves is given up as it is met.
void chart_run(SoundRun& run, vmn::store::Pager& pager, uint32_t root,
               std::optional<uint64_t> most = std::nullopt) {
  run.clear();
  // A look that found a leaf unmarked ends there at once while it still is.
  if (run.blocked != 0 && !sound_leaf(pager, run.blocked)) return;
  run.blocked = 0;
  run.mark = pager.change_mark();
  auto first = cached_first_leaf(pager, root);
  if (!first) return;
  for (uint32_t p = *first;;) {
    auto leaf = sound_leaf(pager, p);
    if (!leaf) {
      run.blocked = p;
      run.clear();
      return;
    }
    if (!run.add(p)) {  // the chain loops
      run.clear();
      return;
    }
    if (most && run.leaves.size() > *most) {
      run.clear();
      run.longer_than = *most;
      return;
    }
    keep_spills(run, p, *leaf);
    run.first_of.push_back(leaf->first_key);
    run.last_of.push_back(leaf->last_key);
    run.reach.push_back(leaf->last_key ? leaf->last_key : run.reach.empty() ? std::nullopt : run.reach.back());
    if (leaf->next == 0) {
      run.last_leaf = p;
      run.last_key = leaf->last_key;
      break;
    }
    p = leaf->next;
  }
  gather_spills(run);
  run.longer_than = 0;
  run.valid = true;
}

// Whether `run` still holds: every leaf the cache replaced or dropped since
// its mark is cached again, marked, and leads on to the same leaf (the last
// one's largest key taken again). Moves the mark past what it read.
bool run_still_sound(SoundRun& run, vmn::store::Pager& pager) {
  if (!run.valid) return false;
  std::vector<uint32_t> changed;
  if (!pager.changes_since(run.mark, changed)) return false;
  const uint64_t end = run.mark + changed.size();
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  bool spills_moved = false;
  for (uint32_t p : changed) {
    if (run.interior.contains(p)) run.descents = SoundRun::Descents::Unknown;
    const std::optional<uint32_t> place = run.place(p);
    if (!place) continue;
    auto leaf = sound_leaf(pager, p);
    if (!leaf || leaf->next != run.next_of(*place) || leaf->last_key != run.last_of[*place]) return false;
    // The descents hold while the interior pages and the leaves' key
    // ranges do: a write that kept the leaf's keys (an UPDATE of a row)
    // leaves them as charted, where charting them again after every write
    // cost the next lookup of a document store more than its walk.
    if (leaf->first_key != run.first_of[*place]) {
      run.first_of[*place] = leaf->first_key;
      run.descents = SoundRun::Descents::Unknown;
    }
    if (keep_spills(run, p, *leaf)) spills_moved = true;
  }
  if (spills_moved) gather_spills(run);
  run.mark = end;
  return true;
}

void chart_descents(SoundRun& run, vmn::store::Pager& pager, uint32_t root);

}  // namespace

RunRecorder::RunRecorder(vmn::store::Pager& pager, SoundRun& run, uint32_t root, uint64_t mark)
    : pager_(pager), run_(run), root_(root), mark_(mark) {
  run_.clear();
  run_.blocked = 0;
  run_.longer_than = 0;
  // The file's pages bound the leaves and their page numbers; mapped, what
  // is reserved and never written costs nothing.
  auto pages = pager.header_u32(vmn::store::HDR_PAGE_COUNT);
  const size_t most = pages ? size_t{*pages} + 1 : 0;
  run_.leaves.reserve(most);
  run_.place_of.reserve(most);
  run_.last_of.reserve(most);
  run_.reach.reserve(most);
  run_.first_of.reserve(most);
}

void RunRecorder::leaf(uint32_t page_no, page::Image image, bool sound, bool spills) {
  if (!ok_) return;
  const uint32_t next = page::right_pointer(image);
  std::optional<int64_t> first_key, last_key;
  if (const size_t n = page::cell_count_and_content_start(image).cell_count; n > 0) {
    auto first = page::leaf_key(image, 0), last = page::leaf_key(image, n - 1);
    if (!first || !last) ok_ = false;
    if (first && last) {
      first_key = *first;
      last_key = *last;
    }
  }
  if (!ok_ || !sound || !run_.add(page_no)) {
    ok_ = false;
    return;
  }
  if (spills) spilled_.push_back(page_no);
  run_.first_of.push_back(first_key);
  run_.last_of.push_back(last_key);
  run_.reach.push_back(last_key ? last_key : run_.reach.empty() ? std::nullopt : run_.reach.back());
  if (next == 0) {
    run_.last_leaf = page_no;
    run_.last_key = last_key;
  }
}

void RunRecorder::end() {
  if (!ok_ || run_.leaves.empty() || run_.last_leaf == 0) {
    run_.clear();
    return;
  }
  for (uint32_t p : spilled_) {
    auto leaf = sound_leaf(pager_, p);
    const uint32_t place = *run_.place(p);
    if (!leaf || leaf->next != run_.next_of(place) || leaf->last_key != run_.last_of[place]) {
          run_.clear();
      return;
    }
    keep_spills(run_, p, *leaf);
  }
  gather_spills(run_);
  run_.mark = mark_;
  run_.valid = true;
  // The look at the interior pages (half a millisecond over 40,000 leaves)
  // is taken here, where the walk dwarfs it, rather than by the first
  // lookup that needs it. Only a shape found even is kept: a page that
  // failed to read may read well by the time a lookup asks.
  chart_descents(run_, pager_, root_);
  if (run_.descents != SoundRun::Descents::Even) {
    run_.descents = SoundRun::Descents::Unknown;
    run_.interior.clear();
    run_.depth = 0;
  }
}

bool run_wants_walk(vmn::store::Pager& pager, const SoundRun& run) {
  return !pager.is_read_only() && (!run.valid || !pager.change_record_reaches(run.mark));
}

namespace {

// Looks at the interior pages above the run's leaves for run.descents
// (one the cache does not hold is read and kept, but not on a read-only
// pager, where it ends the look): every one parsing, its separators not
// descending, every leaf at one depth and one of the run's, each leaf's
// keys (as the run keeps them: its leaves are cached and marked as it
// knows them, so none is opened) within the bounds the separators above
// it give (a descent goes to the child past the separators not above the
// key). Then a descent of any
// key reads run.depth pages, never fails, and lands on the leaf holding it.
void chart_descents(SoundRun& run, vmn::store::Pager& pager, uint32_t root) {
  run.interior.clear();
  run.depth = 0;
  run.descents = SoundRun::Descents::Uneven;
  struct Frame {
    uint32_t page;
    uint32_t depth;
    std::optional<int64_t> lo, hi;  // keys from lo on, below hi
  };
  size_t leaves = 0;
  // A leaf of the run is cached and marked as the run knows it (its keys
  // kept with it), so it is not opened again: a child that is one is
  // looked at where its parent lists it. False: the shape is uneven.
  auto run_leaf = [&](uint32_t at, uint32_t depth, const std::optional<int64_t>& lo,
                      const std::optional<int64_t>& hi) {
    if (run.depth != 0 && run.depth != depth + 1) return false;
    run.depth = depth + 1;
    const std::optional<int64_t>& first = run.first_of[at];
    const std::optional<int64_t>& last = run.last_of[at];
    if (first && last && ((lo && *first < *lo) || (hi && *last >= *hi))) return false;
    ++leaves;
    return true;
  };
  std::vector<Frame> frames{{root, 0, std::nullopt, std::nullopt}};
  while (!frames.empty()) {
    const Frame f = frames.back();
    frames.pop_back();
    if (f.depth >= 64) return;
    if (const std::optional<uint32_t> at = run.place(f.page)) {
      if (!run_leaf(*at, f.depth, f.lo, f.hi)) return;
      continue;
    }
    auto peeked = pager.peek_page_marked(f.page);
    if (!peeked) return;
    // A lookup walks the chain over the leaves near its first keys, so the
    // pages above them stay unread after an open: left out, the shape was
    // never known and every lookup under a LIMIT read all of its kind's
    // thousands of rows. Kept as a scan keeps what it reads (no read is
    // counted), a later change or drop of the page shows in the change
    // record as any cached page's does. A read-only pager records no change
    // and charts anew at each statement, so it reads none for this.
    if (peeked->loaded) {
      if (pager.is_read_only()) return;
      pager.keep_peeked(f.page, *peeked);
    }
    const page::Image image = vmn::store::bytes_of(peeked->image);
    auto type = page::page_type(image);
    if (!type) return;
    if (*type != page::PageType::Interior || !run.interior.insert(f.page).second) return;
    auto node = page::parse_interior(image);
    if (!node) return;
    for (size_t j = 0; j < node->children.size(); ++j) {
      if (j > 0 && j < node->keys.size() && node->keys[j] < node->keys[j - 1]) return;
      const std::optional<int64_t> lo = j == 0 ? f.lo : std::optional<int64_t>(node->keys[j - 1]);
      const std::optional<int64_t> hi = j < node->keys.size() ? std::optional<int64_t>(node->keys[j]) : f.hi;
      if (f.depth + 1 >= 64) return;
      if (const std::optional<uint32_t> at = run.place(node->children[j])) {
        if (!run_leaf(*at, f.depth + 1, lo, hi)) return;
        continue;
      }
      frames.push_back({node->children[j], f.depth + 1, lo, hi});
    }
  }
  if (leaves == run.leaves.size() && run.depth > 0) run.descents = SoundRun::Descents::Even;
}

// The pages a lookup would read along the chains of the records of `run`
// under `keys` (ascending), had it looked them up.
uint64_t spilled_reads(const SoundRun& run, std::span<const int64_t> keys) {
  uint64_t reads = 0;
  if (run.spills.empty() || keys.empty()) return 0;
  if (!run.spill_bits.empty()) {
    // Each key tested on its own (a merge waits on every step's load), and
    // the few that spill summed.
    const uint64_t bits = run.spill_bits.size() * 64;
    const uint64_t* const words = run.spill_bits.data();
    const auto base = static_cast<uint64_t>(run.spill_base);
    for (const int64_t key : keys) {
      const uint64_t at = static_cast<uint64_t>(key) - base;
      if (at < bits && (words[at / 64] >> (at % 64) & 1) != 0) {
        auto it = std::lower_bound(run.spills.begin(), run.spills.end(), SoundRun::Spill{key, 0});
        for (; it != run.spills.end() && it->first == key; ++it) reads += it->second;
      }
    }
    return reads;
  }
  // Both ascending: one merge, without a branch to mispredict at each step,
  // where a search of the keys for each spilled record (hundreds of them
  // against thousands of keys) took a third of a LIMIT lookup's time.
  const int64_t* first = keys.data();
  const int64_t* const last = first + keys.size();
  const SoundRun::Spill* spill =
      std::to_address(std::lower_bound(run.spills.begin(), run.spills.end(), SoundRun::Spill{*first, 0}));
  const SoundRun::Spill* const spills_end = std::to_address(run.spills.end());
  while (spill != spills_end && first != last) {
    const int64_t k = *first, s = spill->first;
    reads += k == s ? spill->second : 0;
    first += k < s;
    spill += k >= s;
  }
  return reads;
}

// What `run` remembers of the spilled reads under all the keys of `list`
// (of the map with stamp `map_stamp`), or null.
const uint64_t* remembered_spills(const SoundRun& run, uint64_t map_stamp, const RowList* list) {
  for (const SoundRun::ListSpills& l : run.list_spills) {
    if (l.list == list && l.map_stamp == map_stamp) return &l.reads;
  }
  return nullptr;
}

void remember_spills(SoundRun& run, uint64_t map_stamp, const RowList* list, uint64_t reads) {
  if (run.list_spills.size() >= SoundRun::kListSpillsKept) run.list_spills.erase(run.list_spills.begin());
  run.list_spills.push_back({map_stamp, list, reads});
}

// The keys a lookup walk has not reached: those past `after`, of the keys
// it was handed (`held`, from the first past `after` on) or, fed them a
// piece at a time, of the index's list (`list`).
struct KeysLeft {
  std::span<const int64_t> held;
  const RowList* list = nullptr;
  uint64_t map_stamp = 0;  // of the map holding `list`
  int64_t after = 0;

  bool empty() const { return list != nullptr ? list->empty() || list->back() <= after : held.empty(); }
  int64_t back() const { return list != nullptr ? list->back() : held.back(); }
  // How many lie above `key`.
  uint64_t above(int64_t key) const {
    if (list != nullptr) return list->count_above(std::max(key, after));
    return static_cast<uint64_t>(held.end() - std::upper_bound(held.begin(), held.end(), key));
  }
  uint64_t spilled(SoundRun& run) const {
    if (list == nullptr) return spilled_reads(run, held);
    if (run.spills.empty()) return 0;
    // Those of the whole list (remembered) less those of the keys the walk
    // reached, mostly a few.
    uint64_t before = 0;
    list->for_each_span_upto(after, [&](std::span<const int64_t> keys) { before += spilled_reads(run, keys); });
    return list_spilled(run) - before;
  }

 private:
  uint64_t list_spilled(SoundRun& run) const {
    if (const uint64_t* known = remembered_spills(run, map_stamp, list)) return *known;
    uint64_t reads = 0;
    list->for_each_span_above(INT64_MIN, [&](std::span<const int64_t> keys) { reads += spilled_reads(run, keys); });
    remember_spills(run, map_stamp, list, reads);
    return reads;
  }
};

// Whether a lookup walk standing on `leaf`, able to visit `leaves_left` more
// leaves and looking for `keys_left` (ascending), may end now: every leaf
// left to it is one of `run`'s (charted now when it is not good), so none
// can fail, and its last key lies on the chain's last leaf at the latest.
// The keys past the leaves its budget reaches are looked up one by one,
// which count: each one's descent, as the run's interior pages give it
// (and only when they are known sound), and the leaf read again. The
// reads it would have made along the chains of the spilled records among
// its keys count as well. All of it is counted as it ends.
bool may_end_walk(SoundRun& run, vmn::store::Pager& pager, uint32_t root, uint32_t leaf,
                  uint64_t leaves_left, const KeysLeft& keys_left) {
  // A read-only pager keeps no change record, so its run is charted for
  // every statement: only as far as the walk's budget reaches, which the
  // walk would read itself, and never past it.
  if (!run_still_sound(run, pager)) {
    if (!pager.is_read_only()) {
      chart_run(run, pager, root);
    } else if (run.longer_than == 0 || run.longer_than < leaves_left + 1) {
      chart_run(run, pager, root, leaves_left + 1);
    } else {
      return false;
    }
  }
  if (!run.valid || !run.last_key || (!keys_left.empty() && keys_left.back() > *run.last_key)) return false;
  const std::optional<uint32_t> at = run.place(leaf);
  if (!at) return false;
  uint64_t alone = 0;  // keys left to the lookups one by one
  if (const uint64_t reached = *at + leaves_left; reached + 1 < run.reach.size()) {
    const std::optional<int64_t>& walked = run.reach[reached];
    alone = walked ? keys_left.above(*walked) : keys_left.above(INT64_MIN);
    if (alone > 0 && run.descents == SoundRun::Descents::Unknown) chart_descents(run, pager, root);
    if (alone > 0 && run.descents != SoundRun::Descents::Even) return false;
  }
  pager.add_reads(alone * (uint64_t{run.depth} + 1) + keys_left.spilled(run));
  return true;
}

// The leaf of `run` whose keys reach `key`, 0 when none: a hint only, so
// the run is not checked as still sound.
uint32_t leaf_hint(const SoundRun& run, int64_t key) {
  if (!run.valid || run.reach.size() != run.leaves.size()) return 0;
  const auto at = std::lower_bound(run.reach.begin(), run.reach.end(), key,
                                   [](const std::optional<int64_t>& r, int64_t k) { return !r || *r < k; });
  return at == run.reach.end() ? 0 : run.leaves[static_cast<size_t>(at - run.reach.begin())];
}

// Of a lookup walk about to read `leaf`, looking for `want` next, with
// `budget` leaves left to it: the leaves from that one on it may pass
// unread (BTreeCursor::EarlyEnd::pass), those `run` vouches for (cached and
// marked as it knows them, so read without a fault or a change to the
// cache) before the first whose largest key is not below `want`.
vmn::store::BTreeCursor::Passed pass_leaves(SoundRun& run, vmn::store::Pager& pager, uint32_t leaf,
                                            int64_t want, uint64_t budget) {
  if (!run.valid) return {};
  const std::optional<uint32_t> at = run.place(leaf);
  if (!at || !run_still_sound(run, pager)) return {};
  // Leaf by leaf rather than a search of `reach`: the walk stops at the
  // first leaf holding a key from `want` on, whether or not the chain's
  // keys ascend.
  uint64_t passed = 0;
  for (size_t p = *at; p < run.leaves.size() && passed < budget; ++p, ++passed) {
    if (run.last_of[p] && *run.last_of[p] >= want) break;
  }
  if (passed == 0) return {};
  return {passed, run.next_of(*at + static_cast<uint32_t>(passed) - 1)};
}

// The rows the index names for WHERE's terms that WHERE keeps, in ascending
// key order, each handed to `keep(key, values)` with every column decoded;
// false when the lookup does not apply. With `wanted`, only the first
// `wanted` kept rows are handed over: every later record is still read and
// checked, as its error (or its overflow chain's) must end the lookup all
// the same, but WHERE is not tested on it and nothing of it is decoded.
//
// With `run` as well, the walk ends once the wanted rows are kept, where
// what it leaves unread could change nothing the lookup tells (may_end_walk).
template <class Keep>
Result<bool> lookup_each(vmn::store::Store& store, uint32_t root, const Columns& columns,
                         const Expr& where, ColumnIndex& index, std::optional<size_t> wanted,
                         SoundRun* run, GroupMemo* group, Keep&& keep) {
  // A keeper that takes a record's stored fields is handed those of every
  // record that passed the whole check, with the image of its leaf, and
  // decoded values otherwise.
  constexpr bool kStored = std::is_invocable_v<Keep&, int64_t, const RecordFields&, const vmn::store::PageRef*>;
  auto terms = index_terms(where, index);
  if (!terms) return false;
  if (auto st = ensure_col_index(index, store, root, columns, group, run); !st)
    return std::unexpected(std::move(st).error());

  // The keys' memory is kept for the thread's next lookup (up to a size):
  // a kind's thousands of keys in fresh memory cost page faults on every
  // statement.
  struct KeyBuffer {
    std::vector<int64_t> keys;
    KeyBuffer() : keys(std::move(spare())) { keys.clear(); }
    ~KeyBuffer() {
      if (keys.capacity() <= (size_t{1} << 17)) spare() = std::move(keys);
    }
    static std::vector<int64_t>& spare() {
      thread_local std::vector<int64_t> kept;
      return kept;
    }
  } buffer;
  std::vector<int64_t>& keys = buffer.keys;
  // Under a LIMIT the walk mostly ends within the first keys of a kind's
  // thousands: one list alone is handed to it a piece at a time, as far as
  // it goes, where copying it whole read more memory than the rest of the
  // lookup.
  const bool feed_one = wanted && run != nullptr;
  const RowList* fed = nullptr;
  const RowList* only = nullptr;  // the one list, when there is one
  // Every stored value `=` keeps must be reached by some key text, or the
  // index cannot answer and the scan runs instead.
  size_t lists = 0;
  for (const auto& term : *terms) {
    auto texts = equal_key_texts(index, term.column, term.value);
    if (!texts) return false;
    for (const auto& text : *texts) {
      const RowList& rows = col_index_lookup(*index.map, term.column, text);
      if (rows.empty()) continue;
      only = ++lists == 1 ? &rows : nullptr;
      if (lists == 1 && feed_one) {
        fed = &rows;
        continue;
      }
      if (fed != nullptr) {
        fed->append_to(keys);
        fed = nullptr;
      }
      rows.append_to(keys);
    }
  }
  RowList::const_iterator feed_at;
  size_t piece = 64;
  // The next piece of the list fed, each twice the last.
  auto feed = [&] {
    if (feed_at == fed->end()) return false;
    for (size_t k = 0; k < piece && feed_at != fed->end(); ++k, ++feed_at) keys.push_back(*feed_at);
    piece *= 2;
    return true;
  };
  if (fed != nullptr) {
    feed_at = fed->begin();
    feed();
  }
  // One list is ascending without repeats already; a sort of a kind's
  // thousands of rows cost more than the rest of a lookup under a LIMIT.
  // Of several, sorting makes the repeats neighbours; a hash set would cost
  // an allocation per key for the one or few keys a point lookup finds.
  if (lists > 1) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }

  if (keys.empty()) return true;

  // Each record is checked whole first (so a damaged one fails as its whole
  // decode would, kept or not). WHERE's terms of the form `column op
  // literal` are then decided from the stored fields; the columns WHERE
  // reads are decoded only for a row they leave undecided, and the rest for
  // the rows WHERE keeps. The records are read in place as the walk meets
  // them; a record error waits for the end of the walk, since a storage
  // error met later still wins over it.
  const size_t n = columns.size();
  // The plans a record needs only when its stored fields leave WHERE open
  // (or fail the check) are made at the first such record: a lookup whose
  // filter decides every row never needs them, nor WHERE's column set.
  struct OpenPlans {
    std::vector<size_t> where_fields;
    FieldPlan check, decode_where, decode_rest;
  };
  std::optional<OpenPlans> open_plans;
  auto open = [&]() -> const OpenPlans& {
    if (open_plans) return *open_plans;
    const ColumnSet reads = referenced_columns(&where);
    std::vector<bool> first(n, false), rest(n, false);
    OpenPlans& p = open_plans.emplace();
    for (size_t j = 0; j < n; ++j) {
      first[j] = reads.count(columns[j]) > 0;
      rest[j] = !first[j];
      if (first[j]) p.where_fields.push_back(j);
    }
    p.check = FieldPlan::of(first, n, nullptr, true);
    p.decode_where = FieldPlan::of(first, n, nullptr, false);
    p.decode_rest = FieldPlan::of(rest, n, nullptr, false);
    return p;
  };
  std::optional<FieldPlan> decode_all;
  // The working row below maps "_rowkey" to the row key.
  const FieldFilter filter(columns, where, true);
  RecordFields fields;
  std::vector<Value> values(n);
  RowMap scratch;
  std::optional<EngineError> record_error;
  size_t kept = 0;
  int64_t last_visited = 0;
  // The walk tells of each row's leaf: a record on a leaf marked sound
  // passed the whole check when it was marked, and its image (with its
  // chains') is unchanged since.
  vmn::store::BTreeCursor::EarlyEnd early_end;
  early_end.marks = true;
  auto visit = [&](int64_t key, std::span<const uint8_t> record) {
    last_visited = key;
    if (record_error) return;
    vmn::store::StorageResult<bool> sound = true;
    if (early_end.marked) {
      if (auto parsed = fields.parse(record); !parsed) sound = std::unexpected(std::move(parsed).error());
    } else {
      sound = fields.parse_checked(record);
    }
    if (!sound) {
      record_error = row_decode_error(sound.error());
      return;
    }
    const bool past_wanted = wanted && kept >= *wanted;
    // A field that fails: the error of the first in column order, as the
    // check with WHERE's columns decoded gives it. Once the check passes,
    // no later decode of the record can fail.
    if (!*sound) {
      values.assign(n, Value());
      if (auto r = fields.run(open().check, &values); !r) {
        record_error = row_decode_error(r.error());
        return;
      }
    }
    if (past_wanted) return;
    if (*sound) values.assign(n, Value());
    const auto verdict = filter.empty() ? FieldFilter::Verdict::Evaluate : filter.decide(fields);
    if (verdict == FieldFilter::Verdict::Reject) return;
    const FieldPlan* last = nullptr;
    if (verdict == FieldFilter::Verdict::Evaluate) {
      const OpenPlans& p = open();
      if (auto r = fields.run(p.decode_where, &values); !r) {
        record_error = row_decode_error(r.error());
        return;
      }
      for (size_t j : p.where_fields) scratch.set(std::string_view(columns[j]), values[j]);
      scratch.set("_rowkey", Value::integer(key));
      if (row_matches(where, scratch) != Truth::True) return;
      last = &p.decode_rest;
    } else {
      if (!decode_all) decode_all = FieldPlan{std::vector<FieldAction>(n, FieldAction::Decode), FieldAction::Skip};
      last = &*decode_all;
    }
    if constexpr (kStored) {
      // A record that passed the whole check is kept as stored, its fields
      // never decoded.
      if (*sound) {
        ++kept;
        keep(key, std::as_const(fields), early_end.leaf);
        return;
      }
    }
    if (auto r = fields.run(*last, &values); !r) {
      record_error = row_decode_error(r.error());
      return;
    }
    ++kept;
    keep(key, values);
  };
  bool ended = false;
  if (run != nullptr) {
    early_end.pass = [&](uint32_t leaf, int64_t want, uint64_t budget) {
      return pass_leaves(*run, store.pager(), leaf, want, budget);
    };
    if (wanted) early_end.done = [&] { return !record_error && kept >= *wanted; };
    if (fed != nullptr) {
      early_end.more = [&feed] { return feed(); };  // one pointer: held in place, not on the heap
      early_end.all = fed->size();
      early_end.largest = fed->back();
    }
    early_end.leaf_hint = [run](int64_t key) { return leaf_hint(*run, key); };
    early_end.may_end = [&](uint32_t leaf, uint64_t leaves_left) {
      // Asked right after a row handed over: the keys past it are left.
      KeysLeft left;
      if (fed != nullptr) {
        left.list = fed;
        left.map_stamp = index.map->stamp();
        left.after = last_visited;
      } else {
        left.held = std::span<const int64_t>(std::upper_bound(keys.begin(), keys.end(), last_visited), keys.end());
      }
      ended = may_end_walk(*run, store.pager(), root, leaf, leaves_left, left);
      return ended;
    };
  }
  // Called through a reference: the store's visitor holds one pointer in
  // place, where the walk's many captures would be copied to the heap.
  auto walked = store.tree(root).get_many_each(
      keys, [&visit](int64_t key, std::span<const uint8_t> record) { visit(key, record); },
      &early_end);
  if (!walked) return std::unexpected(EngineError::from_storage(std::move(walked).error()));
  // A walk along much of the table charts the run for the lookups under a
  // LIMIT that follow, for less than it cost itself: the first of them
  // would otherwise pay for the whole look alone.
  if (run != nullptr && !ended && !record_error && !store.pager().is_read_only() &&
      !run_still_sound(*run, store.pager())) {
    auto pages = store.pager().header_u32(vmn::store::HDR_PAGE_COUNT);
    if (pages && early_end.leaves_visited * 4 >= *pages) chart_run(*run, store.pager(), root);
  }
  // A whole lookup of a long list has its keys at hand: what a lookup of
  // the same list under a LIMIT counts for the keys its walk leaves is
  // summed now, where the first such lookup would read them all again.
  if (run != nullptr && !wanted && only != nullptr && keys.size() >= SoundRun::kListSpillsFrom && run->valid &&
      !run->spills.empty() && remembered_spills(*run, index.map->stamp(), only) == nullptr) {
    remember_spills(*run, index.map->stamp(), only, spilled_reads(*run, keys));
  }
  if (record_error) return std::unexpected(std::move(*record_error));
  return true;
}

}  // namespace

Result<std::optional<std::vector<RowMap>>> index_lookup_rows(vmn::store::Store& store,
                                                             uint32_t root,
                                                             const Columns& columns,
                                                             const Expr& where,
                                                             ColumnIndex& index) {
  std::vector<RowMap> rows;
  auto applied = lookup_each(store, root, columns, where, index, std::nullopt, nullptr, nullptr,
                             [&](int64_t key, std::vector<Value>& values) {
    RowMap row;
    row.reserve(columns.size() + 1);
    for (size_t j = 0; j < columns.size(); ++j) row.set(std::string_view(columns[j]), std::move(values[j]));
    eval::row_set(row, std::string("_rowkey"), Value::integer(key));
    rows.push_back(std::move(row));
  });
  if (!applied) return std::unexpected(std::move(applied).error());
  if (!*applied) return std::optional<std::vector<RowMap>>();
  return std::optional<std::vector<RowMap>>(std::move(rows));
}

Result<std::optional<std::vector<FoundRow>>> index_lookup_found(vmn::store::Store& store,
                                                                uint32_t root,
                                                                const Columns& columns,
                                                                const Expr& where,
                                                                ColumnIndex& index,
                                                                std::optional<size_t> wanted,
                                                                SoundRun* run,
                                                                GroupMemo* group) {
  std::vector<FoundRow> rows;
  auto applied = lookup_each(store, root, columns, where, index, wanted, run, group,
                             [&](int64_t key, std::vector<Value>& values) {
    rows.push_back(FoundRow{key, std::move(values)});
  });
  if (!applied) return std::unexpected(std::move(applied).error());
  if (!*applied) return std::optional<std::vector<FoundRow>>();
  return std::optional<std::vector<FoundRow>>(std::move(rows));
}

Result<std::optional<PackedRows>> index_lookup_packed(vmn::store::Store& store,
                                                     uint32_t root,
                                                     const Columns& columns,
                                                     const Expr& where,
                                                     ColumnIndex& index,
                                                     std::optional<size_t> wanted,
                                                     size_t skip,
                                                     const std::vector<OutputSource>& sources,
                                                     SoundRun* run,
                                                     GroupMemo* group) {
  struct Packer {
    PackedRows& out;
    const std::vector<OutputSource>& sources;
    size_t skip;
    StoredRowPacker stored;

    void operator()(int64_t key, const RecordFields& record, const vmn::store::PageRef* image) {
      if (skip > 0) {
        --skip;
        return;
      }
      stored.add(out, key, image, [&record](size_t j, int64_t& serial, std::span<const uint8_t>& body) {
        return record.raw(j, serial, body);
      });
    }
    void operator()(int64_t key, std::vector<Value>& values) {
      if (skip > 0) {
        --skip;
        return;
      }
      const Value row_key = Value::integer(key);
      out.add_row(sources.size(), [&](size_t i) -> const Value* {
        const FieldRef& ref = sources[i].ref;
        switch (ref.kind) {
          case FieldRef::Kind::Field:
            return ref.index < values.size() ? &values[ref.index] : nullptr;
          case FieldRef::Kind::RowKey:
            return &row_key;
          case FieldRef::Kind::Absent:
            break;
        }
        return nullptr;
      });
    }
  };
  PackedRows packed;
  Packer packer{packed, sources, skip, StoredRowPacker(sources)};
  auto applied = lookup_each(store, root, columns, where, index, wanted, run, group, packer);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (!*applied) return std::optional<PackedRows>();
  return std::optional<PackedRows>(std::move(packed));
}

}  // namespace vmn::engine::exec
