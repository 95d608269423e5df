// GROUP BY's memo of a table's marked leaves.
#include "vmn/engine/exec/group_memo.hpp"

namespace vmn::engine {

void GroupMemo::use(size_t field, size_t columns) {
  if (field == field_ && columns == columns_) return;
  clear();
  field_ = field;
  columns_ = columns;
}

void GroupMemo::clear() {
  field_ = SIZE_MAX;
  columns_ = 0;
  keys_.clear();
  numbers_.clear();
  leaves_.clear();
  positions_.clear();
  unused_ = 0;
  tallies_.clear();
  dropped_ = 0;
}

std::optional<uint32_t> GroupMemo::key_number(const std::string& key) {
  if (auto it = numbers_.find(key); it != numbers_.end()) return it->second;
  if (keys_.size() >= kMaxKeys) return std::nullopt;
  const auto n = static_cast<uint32_t>(keys_.size());
  keys_.push_back(key);
  numbers_.emplace(key, n);
  return n;
}

void GroupMemo::put(uint32_t page, uint64_t serial, uint32_t next, std::span<const Tally> tallies) {
  Leaf* leaf = nullptr;
  auto [at, added] = positions_.emplace(page, static_cast<uint32_t>(leaves_.size()));
  if (!added) {
    leaf = &leaves_[at->second];
    dropped_ += leaf->size;
  }
  // The tallies of leaves remembered again are let go once they are half.
  if (dropped_ > 4096 && 2 * dropped_ > tallies_.size()) {
    std::vector<Tally> kept;
    kept.reserve(tallies_.size() - dropped_ + tallies.size());
    for (Leaf& l : leaves_) {
      const auto begin = static_cast<uint32_t>(kept.size());
      if (l.page != page) kept.insert(kept.end(), tallies_.begin() + l.begin, tallies_.begin() + l.begin + l.size);
      l.begin = begin;
      if (l.page == page) l.size = 0;
    }
    tallies_ = std::move(kept);
    dropped_ = 0;
  }
  if (tallies_.size() + tallies.size() > kMaxTallies) {
    // No room: the leaf is forgotten, its entry kept unused.
    positions_.erase(at);
    if (leaf != nullptr) {
      leaf->page = 0;
      leaf->size = 0;
      ++unused_;
    }
    return;
  }
  Leaf entry{page, next, serial, static_cast<uint32_t>(tallies_.size()), static_cast<uint32_t>(tallies.size())};
  tallies_.insert(tallies_.end(), tallies.begin(), tallies.end());
  if (leaf != nullptr) {
    *leaf = entry;
  } else {
    leaves_.push_back(entry);
  }
}

}  // namespace vmn::engine
