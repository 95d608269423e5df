// BTreeCursor: every key-level operation on one table B-tree (signed 64-bit
// keys, byte-string values): descent, lookups, insert or replace, delete,
// largest key, scans. Built afresh for each operation; holds no state
// between operations beyond the descent path of the last seek.
//
// Thread-safety: a cursor borrows the pager for one operation; the caller
// holds the store exclusively (Store's caller lock) while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "vmn/store/btree/overflow.hpp"
#include "vmn/store/btree/page.hpp"
#include "vmn/store/error.hpp"
#include "vmn/store/pager.hpp"
#include "vmn/store/value.hpp"

namespace vmn::store {

struct PathFrame {
  std::uint32_t page_no;
  std::size_t child_index;
};

struct Entry {
  std::int64_t key;
  Bytes value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Where a lookup found its key: the leaf, the cell's place in it and the
// interior pages above, with the pager's write mark at the time. A write of
// the same key in the same transaction, with no page written since, lands
// there without descending again (see Tree::insert_along). Holds no page
// image, so it keeps no page from being edited in place.
struct RowTrail {
  static constexpr std::size_t kMaxDepth = 16;
  std::uint32_t root = 0;
  std::int64_t key = 0;
  std::uint32_t leaf = 0;
  std::size_t index = 0;
  std::size_t depth = 0;
  PathFrame path[kMaxDepth];
  bool right_edge = false;
  WriteMark mark;  // transaction 0: no trail
};

namespace cursor {
// DORRA_LEAF_MAX_CELLS, read at every call: an unsigned decimal with an
// optional leading "+"; anything else (or unset) gives 9999.
std::uint64_t leaf_max_cells();
// Pages a descent reads before it consults the file's header to tell a
// deep tree from child pointers that loop.
inline constexpr std::size_t kPlainDescent = 64;
}  // namespace cursor

class BTreeCursor {
 public:
  // Called with each entry of a scan; returning false stops the scan. The
  // value span is valid only during the call.
  using Visitor = std::function<bool(std::int64_t key, std::span<const std::uint8_t> value)>;

  // Does not take ownership of `pager`, which must outlive the cursor.
  BTreeCursor(Pager& pager, std::uint32_t root) : pager_(pager), root_(root) {}

  struct SeekResult {
    std::uint32_t leaf;
    std::size_t index;  // lower bound of the key in the leaf
  };
  StorageResult<SeekResult> seek(std::int64_t key);
  const std::vector<PathFrame>& path() const { return path_; }

  // With `path`, the pages read on the way, the root first and the leaf
  // last, in place of what it held.
  StorageResult<std::uint32_t> first_leaf(std::vector<std::uint32_t>* path = nullptr);
  StorageResult<std::optional<std::int64_t>> max_key();
  StorageResult<std::optional<Bytes>> get(std::int64_t key);
  // get's read with the value handed to `visit` where it lies (copied only
  // when it spills to overflow pages), valid during the call: the same page
  // reads and errors. False when the tree does not hold the key.
  using ValueVisitor = std::function<void(std::span<const std::uint8_t> value)>;
  StorageResult<bool> get_in_place(std::int64_t key, const ValueVisitor& visit);
  // The same, also leaving in `trail` where a present key lies (its mark
  // is the caller's to fill); a key not found, or a tree deeper than a
  // trail holds, leaves `trail` without one.
  StorageResult<bool> get_in_place(std::int64_t key, const ValueVisitor& visit, RowTrail& trail);
  // Reads a cell's whole value, inline or from its overflow chain.
  StorageResult<Bytes> read_payload(page::Image image, const page::LeafCell& cell);
  static StorageResult<Bytes> read_payload(Pager& pager, page::Image image, const page::LeafCell& cell);
  // The same, with a spilled value's chain pages read through `read`.
  static StorageResult<Bytes> read_payload(Pager& pager, page::Image image, const page::LeafCell& cell,
                                           const overflow::PageSource& read);
  static StorageResult<Entry> read_leaf_entry(Pager& pager, page::Image image, std::size_t index);
  // An inline cell's value where it lies in the page, checked as
  // read_payload checks it.
  static StorageResult<page::Image> payload_in_page(page::Image image, const page::LeafCell& cell);

  // True when the key was new, false when its value was replaced.
  // `vouched`: the caller vouches for the value as a leaf's marker would
  // (Pager::mark_page), so a marked leaf rewritten in place with it stays
  // marked; a split leaves its leaves unmarked.
  StorageResult<bool> insert(std::int64_t key, std::span<const std::uint8_t> value, bool vouched = false);
  // insert for a key that `trail` (of this tree) says lies where a lookup
  // found it, with no page written since: the leaf is read again, the
  // interior pages above it are counted as read as the descent would read
  // them, and the insert goes on from there. A leaf that does not hold the
  // key at that place sends the insert down from the root.
  StorageResult<bool> insert_along(const RowTrail& trail, std::int64_t key, std::span<const std::uint8_t> value,
                                   bool vouched = false);
  // After an insert: when it went down the right pointers to the last leaf
  // and put a new key past its last cell there, without a split, the pages
  // max_key now reads to find that key (which it returns); else 0.
  std::size_t right_edge_reads() const { return right_edge_reads_; }
  // True when the key was present and removed.
  StorageResult<bool> remove(std::int64_t key);

  StorageResult<std::vector<Entry>> full_scan();
  StorageResult<std::vector<Entry>> range_scan(std::int64_t lo, std::int64_t hi);
  StorageResult<std::vector<Entry>> get_many(const std::vector<std::int64_t>& keys);
  // get_many's entries handed to `visit` one by one, in key order, with the
  // same page reads and errors; the value span is valid only during the
  // call, so a caller that only reads it copies nothing. A walk of many
  // keys over leaves the cache does not hold has a thread of its own load
  // the far part of them, to the same outcome (btree/chain_reader.hpp).
  using EntryVisitor = std::function<void(std::int64_t key, std::span<const std::uint8_t> value)>;
  // How a get_many_each may end before its last key. Once `done()` (asked
  // after each row handed over; never, when not given) says the caller
  // wants no more rows, the walk asks `may_end(leaf, leaves_left)` whether
  // what it has yet to do from the leaf it stands on, with at most
  // `leaves_left` more leaves visited, could neither fail nor count a page
  // read; yes ends it there, no lets it go on to the end as get_many_each,
  // and is not asked again. The walk leaves in `leaves_visited` how many
  // leaves it visited.
  //
  // Before the walk reads a leaf past its first, it asks `pass(leaf, want,
  // budget)` (when given) how many leaves from that one on, along the
  // chain, it may count as visited without reading them: at most `budget`,
  // each one cached as the walk would read it, sound, and holding no key
  // from `want` (the next key sought) on, so that reading it could neither
  // fail nor hand over a row, nor change the cache (the walk's reads are
  // uncounted). `next` is the leaf the chain reaches after them (0 past
  // the last). The walk then goes on from there exactly as if it had read
  // them.
  //
  // With `more` given, the keys come a piece at a time: the walk starts on
  // those `keys` holds, which must ascend, and asks `more()` to append the
  // next piece to them (ascending on from the last) when it reaches their
  // end; false says every key was given. `all` and `largest` are the count
  // and the largest of every key. A walk that ends early then never asks
  // for the keys it would not have reached, and walks, counts and ends
  // exactly as with every key held from the start.
  struct Passed {
    std::uint64_t leaves = 0;
    std::uint32_t next = 0;
  };
  struct EarlyEnd {
    std::function<bool()> done;
    std::function<bool(std::uint32_t leaf, std::uint64_t leaves_left)> may_end;
    std::function<Passed(std::uint32_t leaf, std::int64_t want, std::uint64_t budget)> pass;
    std::function<bool()> more;
    std::size_t all = 0;
    std::int64_t largest = 0;
    // The leaf the caller believes holds `key` (0: unknown), asked only to
    // fetch the cache's lines of the keys looked up one by one a key or two
    // ahead: a wrong answer costs a useless prefetch, nothing else.
    std::function<std::uint32_t(std::int64_t key)> leaf_hint;
    // With `marks` set, the walk leaves in `leaf`, before it hands over a
    // row, the cached image of the leaf that holds the row's cell (the
    // value lies in it unless it spills), and in `marked` whether that
    // image carries the sound-leaf mark (Pager::mark_page), both for the
    // time of the hand-over: a caller that checks each record whole need
    // not check one the mark vouches for.
    bool marks = false;
    const PageRef* leaf = nullptr;
    bool marked = false;
    std::uint64_t leaves_visited = 0;
  };
  StorageStatus get_many_each(const std::vector<std::int64_t>& keys, const EntryVisitor& visit,
                              EarlyEnd* end = nullptr);
  // Streaming forms of the scans, with the same page reads and counters.
  StorageStatus full_scan_each(const Visitor& visit);
  // The full scan a leaf at a time, with full_scan_each's counters, page
  // reads and chain checks: `visit` gets each leaf with its page number and
  // mark (Pager::read_page_marked) and reads its cells with leaf_record;
  // returning false ends the scan.
  using LeafVisitor = std::function<StorageResult<bool>(std::uint32_t page_no, const Pager::MarkedPage& leaf)>;
  StorageStatus full_scan_leaves(const LeafVisitor& visit);
  // Asked before each leaf of the scan is read: how many leaves from this
  // one on along the chain (at most `most`, the steps left before the walk
  // would call the chain a loop) the caller answers for from what it holds,
  // having counted their reads (Pager::count_marked_reads), and the leaf
  // after them, so that the scan goes on there without reading them; none
  // to have this one read and visited.
  using LeafPass = std::function<Passed(std::uint32_t page_no, std::uint64_t most)>;
  StorageStatus full_scan_leaves(const LeafVisitor& visit, const LeafPass& pass);
  // Cell `index` of a leaf: its key, and its record in `record` (borrowed
  // from the image, or from `spill` after a read along its overflow chain,
  // flagged in `overflow`), with the errors a full scan gives for the cell.
  static StorageResult<std::int64_t> leaf_record(Pager& pager, page::Image image, std::size_t index,
                                                 Bytes& spill, std::span<const std::uint8_t>& record,
                                                 bool& overflow);
  StorageStatus range_scan_each(std::int64_t lo, std::int64_t hi, const Visitor& visit);
  // The leaves from `start` along the chain, each checked to be a leaf,
  // read counted; `visit` returns false to stop. full_scan_leaves is this
  // from the first leaf, after counting the scan.
  StorageStatus walk_leaf_pages(std::uint32_t start, const LeafVisitor& visit, const LeafPass* pass = nullptr);

 private:
  StorageStatus visit_leaf(const PageRef& leaf, std::size_t from, std::optional<std::int64_t> lo,
                           std::optional<std::int64_t> hi, const Visitor& visit, bool& stop);
  StorageStatus walk_chain(std::uint32_t start, std::optional<std::int64_t> lo, std::optional<std::int64_t> hi,
                           const Visitor& visit);
  StorageResult<Bytes> new_cell(std::int64_t key, std::span<const std::uint8_t> value);
  // The seek's descent, also handing over the leaf's image; the path is
  // recorded only when `keep_path` (a lookup has no use for it).
  struct Landing {
    std::uint32_t leaf;
    std::size_t index;
    PageRef image;
  };
  // With `trail` (and not `keep_path`), the path goes into the trail, its
  // depth counted past what it holds.
  StorageResult<Landing> descend(std::int64_t key, bool keep_path, RowTrail* trail = nullptr);
  // get_in_place, filling `trail` (made empty by the caller) when given,
  // and telling `marks` of the leaf when it asks (EarlyEnd::marks).
  StorageResult<bool> get_in_place_at(std::int64_t key, const ValueVisitor& visit, RowTrail* trail,
                                      EarlyEnd* marks = nullptr);
  // insert's work once the leaf is found (path_ and right_edge_ set).
  StorageResult<bool> insert_landed(Landing land, std::int64_t key, std::span<const std::uint8_t> value,
                                    bool vouched);
  // Marks `leaf` as it is now cached with the chains of its records, whose
  // pages the pager holds as they were at change mark `since`; nothing
  // when it is marked already or a cell does not parse.
  void mark_with_chains(std::uint32_t leaf, std::uint64_t since);

  Pager& pager_;
  std::uint32_t root_;
  std::vector<PathFrame> path_;
  // The trail an insert_along landed by: its path is taken into path_ only
  // when a split is to climb it.
  const RowTrail* along_ = nullptr;
  const std::vector<PathFrame>& path_of_landing() {
    if (along_ != nullptr) {
      path_.assign(along_->path, along_->path + along_->depth);
      along_ = nullptr;
    }
    return path_;
  }
  // Whether the last descent that kept its path took every interior page's
  // right pointer.
  bool right_edge_ = false;
  std::size_t right_edge_reads_ = 0;
};

}  // namespace vmn::store
