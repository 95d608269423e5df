// ExactIndexCore: storage, updates and the k-nearest-neighbour search.
//
// Ranking. Hits are ordered by distance ascending, equal distances by slot
// ascending: the order a stable sort by distance of the slot-ordered hits
// gives, made a total order so that NaN distances (from infinite elements)
// cannot break the sort: they rank after every number. Because the order is
// total over distinct slots, picking the first k with a bounded heap gives
// the same list as sorting every hit and cutting, and merging per-chunk
// first-k lists gives the same list as one serial scan.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <unistd.h>
#include <stdexcept>

#include "kernels.hpp"
#include "vmn/vec/exact_index.hpp"
#include "vmn/platform/thread_pool.hpp"

namespace vmn::vec {

namespace {

struct Hit {
  float distance;
  uint64_t slot;
};

// Strict total order: every number ranks before every NaN, smaller distances come first, and ties
// (equal distances or two NaNs) go by slot. For example, {0.2, 9} ranks after {0.2, 5}, and {NaN,
// 1} ranks after {0.9, 7}.
bool hit_before(const Hit& a, const Hit& b) {
  const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
  // Exactly one side is NaN, so `a` comes first only when `b` is the NaN one.
  if (an != bn) return bn;
  if (!an && a.distance != b.distance) return a.distance < b.distance;
  return a.slot < b.slot;
}

VecError no_memory() { return {VecError::Kind::NoMemory, "out of memory"}; }

// A reservation larger than the machine's memory is refused up front rather
// than left to the allocator, whose answer for absurd sizes depends on the
// overcommit policy.
bool fits_in_memory(uint64_t count, uint64_t item_size) {
  // Computed once, on first use, as a thread-safe static. If sysconf fails, no limit applies,
  // because every count then compares against all ones.
  static const uint64_t physical = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : ~uint64_t{0};
  }();
  uint64_t bytes = 0;
  // Refuses both a product that overflows 64 bits (count 2^62 with item size 8) and a byte total
  // above physical memory.
  return !__builtin_mul_overflow(count, item_size, &bytes) && bytes <= physical;
}
VecError invalid(std::string msg) { return {VecError::Kind::Invalid, std::move(msg)}; }
std::string label_text(int64_t label) { return "label " + std::to_string(label); }

// The first `k` hits in rank order, kept in a max-heap while scanning.
class TopK {
 public:
  // Fills the caller's vector, so capacity reserved there is reused. Once k hits are reserved,
  // offering never allocates.
  TopK(uint64_t k, std::vector<Hit>& heap) : k_(k), heap_(heap) { heap_.clear(); }
  // With `hit_before` as the comparator, the heap's front is the worst-ranked hit kept so far. A
  // new hit replaces it only if the new hit ranks before it. The `k_ > 0` test stops `front()`
  // being read on an empty heap when k is 0.
  void offer(Hit h) {
    if (heap_.size() < k_) {
      heap_.push_back(h);
      std::push_heap(heap_.begin(), heap_.end(), hit_before);
    } else if (k_ > 0 && hit_before(h, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), hit_before);
      heap_.back() = h;
      std::push_heap(heap_.begin(), heap_.end(), hit_before);
    }
  }
  // `sort_heap` under `hit_before` leaves the list in rank order, best first.
  void finish() { std::sort_heap(heap_.begin(), heap_.end(), hit_before); }

 private:
  uint64_t k_;
  std::vector<Hit>& heap_;
};

// Scores the live slots [start, end) into `out` (cleared), best first, at
// most k. `out` must have room for min(k, end - start) hits: no allocation.
void scan(const float* vectors, const uint8_t* deleted, uint64_t dim, const float* query,
          uint64_t k, uint64_t start, uint64_t end, std::vector<Hit>& out) {
  constexpr uint64_t kBlock = 256;
  // Scores go into a stack buffer, so the scan allocates only through `out`.
  float dots[kBlock];
  const kernels::DotsFn dot = kernels::dot_kernel();
  TopK top(k, out);
  for (uint64_t b = start; b < end; b += kBlock) {
    const uint64_t count = std::min(kBlock, end - b);
    // Deleted rows are scored along with the rest of the block and dropped just after, which keeps
    // the kernel working on contiguous rows.
    dot(vectors + b * dim, count, dim, query, dots);
    for (uint64_t i = 0; i < count; ++i) {
      if (deleted[b + i]) continue;
      // Rows and query are unit length here, so a dot product of 0.8 gives distance 0.2. Lower
      // distance means closer.
      top.offer({1.0f - dots[i], b + i});
    }
  }
  top.finish();
}

}  // namespace

// The sum of squares runs in element order in float, the same order as the sumsq kernels. A zero
// sum or a NaN sum fails `s > 0`, so the output becomes all zeros. An infinite sum divides by
// infinity.
void normalise(std::span<const float> x, float* out) {
  float s = 0.0f;
  for (float v : x) s = s + v * v;
  if (s > 0.0f) {
    kernels::divide_kernel()(x.data(), x.size(), std::sqrt(s), out);
  } else {
    std::fill(out, out + x.size(), 0.0f);
  }
}

// Row by row this gives the bits `normalise` gives. All sums of a block are taken before any row
// of it is written, so `out` may be `in`.
void normalise_rows(const float* in, size_t count, size_t dim, float* out) {
  constexpr size_t kBlock = 256;
  float sums[kBlock];
  const kernels::SumSqFn sumsq = kernels::sumsq_kernel();
  const kernels::DivideFn divide = kernels::divide_kernel();
  for (size_t b = 0; b < count; b += kBlock) {
    const size_t m = std::min(kBlock, count - b);
    sumsq(in + b * dim, m, dim, sums);
    for (size_t i = 0; i < m; ++i) {
      const float* x = in + (b + i) * dim;
      float* y = out + (b + i) * dim;
      if (sums[i] > 0.0f) {
        divide(x, dim, std::sqrt(sums[i]), y);
      } else {
        std::fill(y, y + dim, 0.0f);
      }
    }
  }
}

Result<ExactIndexCore> ExactIndexCore::create(uint64_t dim, uint64_t max_elements) {
  ExactIndexCore core(dim, max_elements);
  uint64_t floats = 0;
  // Both size checks run before anything is reserved, so an impossible request returns NoMemory
  // without touching the allocator.
  if (__builtin_mul_overflow(dim, max_elements, &floats) || !fits_in_memory(floats, sizeof(float)) ||
      !fits_in_memory(max_elements, sizeof(int64_t) + 1 + 32))
    return std::unexpected(no_memory());
  // `reserve` throws `length_error` past `max_size` and `bad_alloc` when memory runs out. Both
  // become NoMemory. `max_elements` is only a soft capacity, since `append_new` grows past it.
  try {
    core.vectors_.reserve(floats);
    core.labels_.reserve(max_elements);
    core.deleted_.reserve(max_elements);
    core.slot_of_.reserve(max_elements);
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory());
  } catch (const std::length_error&) {
    return std::unexpected(no_memory());
  }
  return core;
}

Result<void> ExactIndexCore::add_item(std::span<const float> vector, int64_t label) {
  return store(vector, label, false);
}

Result<void> ExactIndexCore::add_normalised(std::span<const float> unit_row, int64_t label) {
  return store(unit_row, label, true);
}

// The length is checked first. A known label has its row overwritten in place, and a new label is
// appended at the next slot.
Result<void> ExactIndexCore::store(std::span<const float> vector, int64_t label, bool normalised) {
  if (vector.size() != dim_)
    return std::unexpected(invalid("vector length " + std::to_string(vector.size()) +
                                   " != index dim " + std::to_string(dim_)));
  auto it = slot_of_.find(label);
  if (it != slot_of_.end()) {
    const uint64_t s = it->second;
    write_row(vector, vectors_.data() + s * dim_, normalised);
    // Adding a label that was deleted brings it back.
    deleted_[s] = 0;
    return {};
  }
  return append_new(vector, label, normalised);
}

void ExactIndexCore::write_row(std::span<const float> vector, float* dst, bool normalised) {
  // When `normalised` is true, the row is copied as given, and the caller vouches that it is unit
  // length.
  if (normalised)
    std::copy(vector.begin(), vector.end(), dst);
  else
    normalise(vector, dst);
}

// Every allocation happens before the first change, so a failure leaves the
// core as it was.
Result<void> ExactIndexCore::append_new(std::span<const float> vector, int64_t label, bool normalised) {
  const uint64_t n = labels_.size();
  try {
    // Capacity at least doubles, so appends cost amortised constant time. Once reserved, the
    // `insert`, `resize` and `push_back` calls after the `try` do not reallocate.
    auto grow = [](auto& v, size_t need) {
      if (v.capacity() < need) v.reserve(std::max(need, v.capacity() * 2));
    };
    grow(vectors_, vectors_.size() + dim_);
    grow(labels_, n + 1);
    grow(deleted_, n + 1);
    // The map entry is the only change made inside the `try`, and it comes last, so an earlier
    // throw leaves every member as it was.
    slot_of_.emplace(label, n);
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory());
  } catch (const std::length_error&) {
    return std::unexpected(no_memory());
  }
  if (normalised) {
    vectors_.insert(vectors_.end(), vector.begin(), vector.end());  // one pass, no zero fill
  } else {
    vectors_.resize(vectors_.size() + dim_);
    write_row(vector, vectors_.data() + n * dim_, false);
  }
  labels_.push_back(label);
  deleted_.push_back(0);
  // The soft capacity follows the count up to the next power of two. With n = 100 and max 100 it
  // becomes `bit_ceil(101)` = 128. From 2^63 on, `bit_ceil` could not be represented, so the
  // maximum value is used.
  if (n >= max_elements_)
    max_elements_ = n < (uint64_t{1} << 63) ? std::bit_ceil(n + 1) : std::numeric_limits<uint64_t>::max();
  return {};
}

Result<std::vector<Candidate>> ExactIndexCore::scan_range(std::span<const float> query, uint64_t k,
                                                          uint64_t start, uint64_t end) const {
  // The range is clamped first: an `end` past the count is cut to the count, and a `start` past
  // `end` gives an empty range. Unlike `knn`, this uses the query as given, without normalising
  // it.
  end = std::min<uint64_t>(end, labels_.size());
  start = std::min(start, end);
  if (query.size() != dim_)
    return std::unexpected(invalid("vector length " + std::to_string(query.size()) +
                                   " != index dim " + std::to_string(dim_)));
  try {
    std::vector<Hit> hits;
    // Reserving here is what `scan` requires of `out`.
    hits.reserve(std::min(k, end - start));
    scan(vectors_.data(), deleted_.data(), dim_, query.data(), k, start, end, hits);
    std::vector<Candidate> out;
    out.reserve(hits.size());
    for (const Hit& h : hits) out.push_back({h.distance, labels_[h.slot]});
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory());
  }
}

Result<KnnResult> ExactIndexCore::knn(std::span<const float> query, uint64_t k) const {
  if (query.size() != dim_)
    return std::unexpected(invalid("vector length " + std::to_string(query.size()) +
                                   " != index dim " + std::to_string(dim_)));
  const uint64_t n = labels_.size();
  try {
    std::vector<float> q(dim_);
    // Stored rows are unit length, so normalising the query makes each distance 1 minus the cosine
    // similarity.
    normalise(query, q.data());
    std::vector<Hit> hits;
    if (n < kParallelMinSlots) {
      hits.reserve(std::min(k, n));
      scan(vectors_.data(), deleted_.data(), dim_, q.data(), k, 0, n, hits);
    } else {
      // Rounds up: a count of 2.5 chunks' worth gives 3 chunks, and the last one is short.
      const uint64_t chunks = (n + kChunkSlots - 1) / kChunkSlots;
      std::vector<std::vector<Hit>> parts(chunks);
      // Each part is reserved before the pool runs, so no worker allocates. Each worker writes
      // only its own `parts[c]`, so no lock is needed.
      for (auto& p : parts) p.reserve(std::min(k, kChunkSlots));
      ThreadPool::global().parallel_for(chunks, 1, [&](size_t begin, size_t end) {
        for (size_t c = begin; c < end; ++c)
          scan(vectors_.data(), deleted_.data(), dim_, q.data(), k, c * kChunkSlots,
               std::min(n, (c + 1) * kChunkSlots), parts[c]);
      });
      // Chunk lists in slot order; the total order makes the merge exact.
      size_t total = 0;
      for (const auto& p : parts) total += p.size();
      hits.reserve(total);
      for (const auto& p : parts) hits.insert(hits.end(), p.begin(), p.end());
      // Every chunk kept its own first k, so the overall first k are among the merged hits.
      // Because the order is total, `partial_sort` gives the serial scan's exact list.
      const size_t m = static_cast<size_t>(std::min<uint64_t>(k, hits.size()));
      std::partial_sort(hits.begin(), hits.begin() + m, hits.end(), hit_before);
      hits.resize(m);
    }
    KnnResult out;
    out.labels.reserve(hits.size());
    out.distances.reserve(hits.size());
    for (const Hit& h : hits) {
      out.labels.push_back(labels_[h.slot]);
      out.distances.push_back(h.distance);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory());
  }
}

// Only the flag changes. The row, label and slot stay, and searches skip the slot. An unknown
// label or a second delete fails with Invalid.
Result<void> ExactIndexCore::mark_deleted(int64_t label) {
  auto it = slot_of_.find(label);
  if (it == slot_of_.end()) return std::unexpected(invalid(label_text(label) + " not in index"));
  if (deleted_[it->second]) return std::unexpected(invalid(label_text(label) + " is already deleted"));
  deleted_[it->second] = 1;
  return {};
}

Result<void> ExactIndexCore::unmark_deleted(int64_t label) {
  auto it = slot_of_.find(label);
  if (it == slot_of_.end()) return std::unexpected(invalid(label_text(label) + " not in index"));
  if (!deleted_[it->second]) return std::unexpected(invalid(label_text(label) + " is not deleted"));
  deleted_[it->second] = 0;
  return {};
}

// All labels are resolved before any copy, so one unknown label fails the whole call. Deleted
// labels still return their rows, a repeated label returns its row twice, and each row is the
// stored unit-length form.
Result<std::vector<float>> ExactIndexCore::get_items(std::span<const int64_t> labels) const {
  std::vector<uint64_t> slots;
  try {
    slots.reserve(labels.size());
    for (int64_t label : labels) {
      auto it = slot_of_.find(label);
      if (it == slot_of_.end()) return std::unexpected(invalid(label_text(label) + " not in index"));
      slots.push_back(it->second);
    }
    uint64_t floats = 0;
    // The count times the dimension is checked for overflow before reserving, and an overflow is
    // reported as NoMemory.
    if (__builtin_mul_overflow(uint64_t{slots.size()}, dim_, &floats)) return std::unexpected(no_memory());
    std::vector<float> out;
    out.reserve(floats);
    for (uint64_t s : slots) out.insert(out.end(), row(s), row(s) + dim_);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory());
  } catch (const std::length_error&) {
    return std::unexpected(no_memory());
  }
}

// Only the soft capacity moves, and nothing is reserved. A size equal to the count is accepted;
// anything smaller is refused.
Result<void> ExactIndexCore::resize_index(uint64_t new_size) {
  if (new_size < labels_.size())
    return std::unexpected(
        invalid("cannot shrink below element count " + std::to_string(labels_.size())));
  max_elements_ = new_size;
  return {};
}

Result<std::vector<int64_t>> ExactIndexCore::get_ids_list() const {
  try {
    // The copy of the labels can throw `bad_alloc`, which becomes NoMemory.
    return labels_;
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory());
  }
}

}  // namespace vmn::vec
