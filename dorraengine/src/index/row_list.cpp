// Chunk upkeep of RowList: split on overflow, merge and fold back to a flat
// vector as a list empties, so each change stays bounded by the chunk size.
#include "vmn/engine/index/row_list.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "vmn/platform/code_path.hpp"

namespace vmn::engine {

static_assert(RowList::kFlatMax < RowList::kChunkMax, "a flat list must fit one chunk");

void RowList::Flat::insert_at(size_t pos, int64_t key) {
  if (size_ == cap_) {
    const uint32_t cap = cap_ < 4 ? 4 : cap_ * 2;
    auto* keys = new int64_t[cap];
    std::memcpy(keys, data(), size_ * sizeof(int64_t));
    release();
    heap_ = keys;
    cap_ = cap;
  }
  int64_t* keys = data();
  std::memmove(keys + pos + 1, keys + pos, (size_ - pos) * sizeof(int64_t));
  keys[pos] = key;
  ++size_;
}

void RowList::Flat::erase_at(size_t pos) {
  int64_t* keys = data();
  std::memmove(keys + pos, keys + pos + 1, (size_ - pos - 1) * sizeof(int64_t));
  --size_;
}

void RowList::Flat::assign(const int64_t* keys, size_t n) {
  if (n > cap_) {
    auto* fresh = new int64_t[n];
    release();
    heap_ = fresh;
    cap_ = static_cast<uint32_t>(n);
  }
  if (n != 0) std::memmove(data(), keys, n * sizeof(int64_t));
  size_ = static_cast<uint32_t>(n);
}

void RowList::const_iterator::step_chunk() {
  if (chunks_ != nullptr && ++chunk_ != chunks_->end()) {
    p_ = chunk_->second.data();
    end_ = p_ + chunk_->second.size();
    return;
  }
  p_ = end_ = nullptr;
}

RowList::RowList(std::initializer_list<int64_t> keys) {
  for (int64_t k : keys) insert(k);
}

RowList::RowList(const RowList& o) : flat_(o.flat_) {}

RowList& RowList::operator=(const RowList& o) {
  if (this != &o) flat_ = o.flat_;
  return *this;
}

namespace {

// The first chunk whose fence is above `key`.
template <class Chunks>
auto fence_above(Chunks& chunks, int64_t key) {
  return std::upper_bound(chunks.begin(), chunks.end(), key,
                          [](int64_t k, const auto& chunk) { return k < chunk.first; });
}

}  // namespace

RowList::Chunks::iterator RowList::chunk_for(int64_t key) {
  auto it = fence_above(big()->chunks, key);
  return it == big()->chunks.begin() ? it : std::prev(it);
}

bool RowList::insert(int64_t key) {
  if (big() == nullptr) {
    if (flat_.empty() || flat_.back() < key) {
      flat_.push_back(key);
    } else {
      auto pos = std::lower_bound(flat_.begin(), flat_.end(), key);
      if (*pos == key) return false;
      flat_.insert_at(static_cast<size_t>(pos - flat_.begin()), key);
    }
    if (flat_.size() > kFlatMax) to_chunks();
    return true;
  }
  // A new row's key is mostly above every key held (rows are numbered as
  // they come): such a key goes to the last chunk without a search.
  auto last = std::prev(big()->chunks.end());
  auto it = key >= last->first ? last : chunk_for(key);
  std::vector<int64_t>& keys = it->second;
  auto pos = std::lower_bound(keys.begin(), keys.end(), key);
  if (pos != keys.end() && *pos == key) return false;
  keys.insert(pos, key);
  ++big()->size;
  // Only the first chunk takes keys below its fence; lowered, the fence
  // stays below the next one.
  if (key < it->first) it->first = key;
  if (it->second.size() > kChunkMax) {
    std::vector<int64_t>& full = it->second;
    const size_t half = full.size() / 2;
    std::vector<int64_t> upper(full.begin() + static_cast<std::ptrdiff_t>(half), full.end());
    full.resize(half);
    const int64_t fence = upper.front();
    big()->chunks.emplace(std::next(it), fence, std::move(upper));
  }
  return true;
}

VMN_DELETE_PATH
bool RowList::erase(int64_t key) {
  if (big() == nullptr) {
    auto pos = std::lower_bound(flat_.begin(), flat_.end(), key);
    if (pos == flat_.end() || *pos != key) return false;
    flat_.erase_at(static_cast<size_t>(pos - flat_.begin()));
    return true;
  }
  auto it = chunk_for(key);
  std::vector<int64_t>& keys = it->second;
  auto pos = std::lower_bound(keys.begin(), keys.end(), key);
  if (pos == keys.end() || *pos != key) return false;
  keys.erase(pos);
  --big()->size;
  if (keys.empty()) {
    big()->chunks.erase(it);
  } else if (auto next = std::next(it);
             next != big()->chunks.end() && keys.size() + next->second.size() <= kChunkMax / 2) {
    // Every key of the next chunk is above this chunk's keys, so appending
    // keeps the order, and this chunk's fence stays valid.
    keys.insert(keys.end(), next->second.begin(), next->second.end());
    big()->chunks.erase(next);
  }
  if (big()->size <= kFlatMax / 4) to_flat();
  return true;
}

void RowList::push_back(int64_t key) {
  assert(empty() || !contains(key));
  if (big() == nullptr) {
    flat_.push_back(key);
    if (flat_.size() > kFlatMax) to_chunks();
    return;
  }
  std::vector<int64_t>& last = big()->chunks.back().second;
  if (last.size() < kChunkMax) {
    last.push_back(key);
  } else {
    // Sized for the chunk it will be: grown from one key, each chunk of a
    // build was allocated and copied eight times over.
    std::vector<int64_t> chunk;
    chunk.reserve(kChunkMax);
    chunk.push_back(key);
    big()->chunks.emplace_back(key, std::move(chunk));
  }
  ++big()->size;
}

bool RowList::contains(int64_t key) const {
  if (big() == nullptr) return std::binary_search(flat_.begin(), flat_.end(), key);
  auto it = fence_above(std::as_const(big()->chunks), key);
  if (it == big()->chunks.begin()) return false;
  const std::vector<int64_t>& keys = std::prev(it)->second;
  return std::binary_search(keys.begin(), keys.end(), key);
}

void RowList::append_to(std::vector<int64_t>& out) const {
  out.reserve(out.size() + size());
  if (big() == nullptr) {
    out.insert(out.end(), flat_.begin(), flat_.end());
    return;
  }
  for (const auto& [fence, keys] : big()->chunks) out.insert(out.end(), keys.begin(), keys.end());
}

int64_t RowList::back() const {
  if (big() == nullptr) return flat_.back();
  return big()->chunks.back().second.back();
}

RowList::const_iterator RowList::upper_bound(int64_t key) const {
  const_iterator it;
  if (big() == nullptr) {
    const int64_t* at = std::upper_bound(flat_.begin(), flat_.end(), key);
    if (at != flat_.end()) {
      it.p_ = at;
      it.end_ = flat_.end();
    }
    return it;
  }
  auto chunk = fence_above(std::as_const(big()->chunks), key);
  if (chunk != big()->chunks.begin()) --chunk;
  const std::vector<int64_t>& keys = chunk->second;
  it.chunks_ = &big()->chunks;
  it.chunk_ = chunk;
  it.p_ = std::to_address(std::upper_bound(keys.begin(), keys.end(), key));
  it.end_ = keys.data() + keys.size();
  // Past the chunk's last key: the next chunk's first, if any.
  if (it.p_ == it.end_) it.step_chunk();
  return it;
}

size_t RowList::count_above(int64_t key) const {
  if (big() == nullptr) return static_cast<size_t>(flat_.end() - std::upper_bound(flat_.begin(), flat_.end(), key));
  size_t at_most = 0;  // keys not above `key`
  for (const auto& [fence, keys] : big()->chunks) {
    if (fence > key) break;
    if (keys.back() <= key) {
      at_most += keys.size();
      continue;
    }
    at_most += static_cast<size_t>(std::upper_bound(keys.begin(), keys.end(), key) - keys.begin());
    break;
  }
  return size() - at_most;
}

RowList::const_iterator RowList::begin() const {
  const_iterator it;
  if (big() != nullptr) {
    // A chunked list is never empty and holds no empty chunk.
    it.chunks_ = &big()->chunks;
    it.chunk_ = big()->chunks.begin();
    it.p_ = it.chunk_->second.data();
    it.end_ = it.p_ + it.chunk_->second.size();
  } else if (!flat_.empty()) {
    it.p_ = flat_.data();
    it.end_ = it.p_ + flat_.size();
  }
  return it;
}

bool operator==(const RowList& a, const RowList& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void RowList::to_chunks() {
  // kFlatMax < kChunkMax: the whole list fits one chunk.
  auto big = std::make_unique<Big>();
  big->size = flat_.size();
  const int64_t fence = flat_.front();
  big->chunks.emplace_back(fence, std::vector<int64_t>(flat_.begin(), flat_.end()));
  flat_.set_big(big.release());
}

void RowList::to_flat() {
  std::vector<int64_t> keys;
  keys.reserve(big()->size);
  for (auto& [fence, chunk] : big()->chunks) keys.insert(keys.end(), chunk.begin(), chunk.end());
  flat_.clear();
  flat_.assign(keys.data(), keys.size());
}

}  // namespace vmn::engine
