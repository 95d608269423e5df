// ExactIndexCore: an exact (brute-force) cosine k-nearest-neighbour index over
// float32 rows stored under signed 64-bit labels.
//
// Rows are scaled to unit length when stored (or stored as zeros when their
// length is zero, NaN or cannot be scaled), so a search costs one dot product
// per live row. Deletion is soft: a slot keeps its row and label and only
// gains a flag. Slots are appended and never moved, so slot order is stable
// and ties in a search are broken by it.
//
// Results are fixed bit for bit: every sum runs in float32, in index order,
// without fused multiply-add, whichever SIMD kernel scores the rows, and the
// parallel search returns exactly what the serial one would.
//
// Thread-safety: none of its own. The caller serialises every call on one
// core (see GuardedIndex); `knn` may fan out to the shared thread pool, which
// only reads the core while the caller waits.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vmn/platform/try.hpp"

namespace vmn::vec {

struct VecError {
  enum class Kind {
    Invalid,     // a refused argument: label absent, wrong length, shrink below count
    NoMemory,    // an allocation failed; nothing changed
    Io,          // the operating system refused a file operation
    Format,      // a file that is not a sound index file
    Poisoned,    // an earlier call failed midway while holding the index lock
    Forked,      // this process was forked while another thread changed the index
  };
  Kind kind;
  std::string message;
};

template <class T>
using Result = std::expected<T, VecError>;

// One search hit.
struct Candidate {
  float distance;
  int64_t label;
};

struct KnnResult {
  std::vector<int64_t> labels;  // best first
  std::vector<float> distances;
};

// Slot counts at which `knn` goes parallel, and the slots per parallel chunk.
inline constexpr uint64_t kParallelMinSlots = 32768;
inline constexpr uint64_t kChunkSlots = 8192;

class ExactIndexCore {
 public:
  // Reserves room for `max_elements` rows up front. NoMemory when that room
  // cannot be had (including sizes that do not fit in memory arithmetic).
  static Result<ExactIndexCore> create(uint64_t dim, uint64_t max_elements);

  ExactIndexCore(ExactIndexCore&&) noexcept = default;
  ExactIndexCore& operator=(ExactIndexCore&&) noexcept = default;

  // Inserts a row, or replaces (and revives) the row of a known label.
  // Strong guarantee: on failure nothing changed.
  Result<void> add_item(std::span<const float> vector, int64_t label);
  // As add_item, for a row that normalise_rows already scaled: stored as given.
  Result<void> add_normalised(std::span<const float> unit_row, int64_t label);

  // The min(k, live) nearest live rows by cosine distance, best first; equal
  // distances in slot order. NaN distances rank after every number.
  Result<KnnResult> knn(std::span<const float> query, uint64_t k) const;
  // Up to k hits among the live slots [start, end) for an already normalised
  // query, best first.
  Result<std::vector<Candidate>> scan_range(std::span<const float> query, uint64_t k,
                                            uint64_t start, uint64_t end) const;

  Result<void> mark_deleted(int64_t label);
  Result<void> unmark_deleted(int64_t label);
  // The stored rows of `labels`, concatenated (dim floats each), in order.
  Result<std::vector<float>> get_items(std::span<const int64_t> labels) const;
  Result<void> resize_index(uint64_t new_size);

  uint64_t get_current_count() const { return labels_.size(); }
  uint64_t get_max_elements() const { return max_elements_; }
  uint64_t dim() const { return dim_; }
  Result<std::vector<int64_t>> get_ids_list() const;
  bool is_deleted_slot(uint64_t slot) const { return deleted_[slot] != 0; }

  // The index file (layout: docs/formats.md). `save` writes through a
  // temporary file beside `path` and renames it over `path`.
  Result<void> save(const std::string& path) const;
  static Result<ExactIndexCore> load(const std::string& path, uint64_t max_elements);
  // The file format alone, from bytes already in memory.
  Result<std::vector<uint8_t>> serialize() const;
  static Result<ExactIndexCore> deserialize(std::span<const uint8_t> file, uint64_t max_elements);

 private:
  ExactIndexCore(uint64_t dim, uint64_t max_elements) : dim_(dim), max_elements_(max_elements) {}
  Result<void> store(std::span<const float> vector, int64_t label, bool normalised);
  Result<void> append_new(std::span<const float> vector, int64_t label, bool normalised);
  static void write_row(std::span<const float> vector, float* dst, bool normalised);
  const float* row(uint64_t slot) const { return vectors_.data() + slot * dim_; }

  std::vector<float> vectors_;    // slot-major rows, n * dim_
  std::vector<int64_t> labels_;   // per slot
  std::vector<uint8_t> deleted_;  // per slot, 1 = soft-deleted
  std::unordered_map<int64_t, uint64_t> slot_of_;
  uint64_t dim_ = 0;
  uint64_t max_elements_ = 0;  // soft capacity: reported and raised, never refuses
};

// Scales `x` to unit length into `out` (same length): the squares summed in
// float32 in index order, then each element divided by the root. A sum that
// is zero or NaN gives zeros.
void normalise(std::span<const float> x, float* out);
// The same for `count` consecutive rows, several at once in SIMD lanes with
// identical results. `out` may be `in`.
void normalise_rows(const float* in, size_t count, size_t dim, float* out);

// The temporary file a save to `path` writes first: the extension of the last
// component replaced by "tmp-vecidx", or ".tmp-vecidx" appended when it has none.
std::string temp_path_for(const std::string& path);

}  // namespace vmn::vec
