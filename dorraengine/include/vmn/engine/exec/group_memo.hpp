// What GROUP BY found on the marked leaves of a table, leaf by leaf: how
// many records of each group a leaf holds. A later GROUP BY by the same
// column passes over the cells of a leaf that still carries the very mark
// it was remembered with (Pager::MarkedPage::serial; a write, a reload, an
// eviction or a rollback gives the leaf another serial or none), when every
// group of the leaf already has its first row from an earlier leaf: the
// counts are integers, so adding them leaf by leaf gives what counting
// record by record gives, and nothing else of such a leaf is wanted. The
// walk counts the full scan and every leaf's read as reading it would, but
// leaves such a leaf's image untouched (Pager::count_marked_read); a marked
// leaf could not have failed.
//
// Held by the connection per table root, for one grouped column at a time
// (grouping by another forgets it); bounded by kMaxKeys group keys and
// kMaxTallies (group, count) pairs, past which leaves are no longer added,
// and a statement with more than 256 groups adds none. At 1,000,000 rows
// of the host's shape (some 25,000 leaves, each holding rows of all 20
// kinds) it holds about 500,000 pairs, 4 MB, and 2.5 MB of leaf entries.
//
// Thread-safety: the connection's, whose mutex guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vmn/store/value.hpp"
#include "vmn/store/page_map.hpp"

namespace vmn::engine {

// A group's key text: a kind tag and the value's bytes, so that Int 5,
// Float 5.0 and Text '5' are three groups, -0.0 is apart from 0.0, and all
// NaNs are one group.
void group_key_of_value(const vmn::store::Value& v, std::string& out);
// The same key from the field as stored: texts and blobs by their bytes,
// numbers by their decoded value (so one number stored in several widths
// is one group). False for a serial type that is not a value's.
bool group_key_of_stored(bool present, int64_t serial, std::span<const uint8_t> body, std::string& out);

class GroupMemo {
 public:
  static constexpr size_t kMaxKeys = 4096;
  static constexpr size_t kMaxTallies = size_t{1} << 21;

  struct Tally {
    uint32_t key = 0;  // the group key's number (key_number)
    uint32_t count = 0;
  };
  struct Leaf {
    uint32_t page = 0;
    uint32_t next = 0;  // the leaf after it (0: none), as its image says
    uint64_t serial = 0;
    uint32_t begin = 0;  // the leaf's tallies in tallies_
    uint32_t size = 0;
  };

  // Ready for grouping by the column at `field` of `columns`: what was
  // remembered for another column or another table shape is forgotten.
  void use(size_t field, size_t columns);
  void clear();
  // Whether use(field, columns) keeps what is remembered: nothing is, or
  // it was remembered for that column.
  bool keeps(size_t field, size_t columns) const {
    return field_ == SIZE_MAX || (field_ == field && columns_ == columns);
  }

  // The number of a group key text, given one if there is room; none past
  // kMaxKeys.
  std::optional<uint32_t> key_number(const std::string& key);
  size_t key_count() const { return keys_.size(); }

  // The leaf `page` as remembered with whatever serial, or null. Leaves are
  // kept in the order they were first remembered, the chain's as a walk met
  // them: `near` (the last leaf found) is where the next one is looked for
  // first, so that a walk reads the memo in order rather than hashing.
  const Leaf* at(uint32_t page, size_t& near) const {
    if (near + 1 < leaves_.size() && leaves_[near + 1].page == page) return &leaves_[++near];
    auto it = positions_.find(page);
    if (it == positions_.end()) return nullptr;
    near = it->second;
    return &leaves_[near];
  }
  // The page remembered `k` entries after the one `near` found (0: none),
  // the leaf a walk in chain order likely comes to `k` leaves on.
  uint32_t page_after(size_t near, size_t k) const {
    return near + k < leaves_.size() ? leaves_[near + k].page : 0;
  }
  std::span<const Tally> tallies(const Leaf& leaf) const {
    return std::span<const Tally>(tallies_).subspan(leaf.begin, leaf.size);
  }
  // Remembers what the leaf `page`, marked with `serial`, holds.
  void put(uint32_t page, uint64_t serial, uint32_t next, std::span<const Tally> tallies);

  size_t leaf_count() const { return leaves_.size() - unused_; }

 private:
  size_t field_ = SIZE_MAX;
  size_t columns_ = 0;
  std::vector<std::string> keys_;
  std::unordered_map<std::string, uint32_t> numbers_;
  std::vector<Leaf> leaves_;
  vmn::store::PageMap<uint32_t> positions_;  // of the leaves in leaves_
  size_t unused_ = 0;  // entries of leaves_ let go (page 0)
  std::vector<Tally> tallies_;
  size_t dropped_ = 0;  // tallies of leaves remembered again since
};

}  // namespace vmn::engine
