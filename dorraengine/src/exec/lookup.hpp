// Column-index lookups for WHERE: the (column, value) terms a WHERE can be
// answered from, and the rows the column index names for them.
//
// Thread-safety: runs under the connection's mutex; builds the index record
// handed in.
#pragma once

#include <optional>
#include <vector>

#include "exec/scan.hpp"
#include "exec/select.hpp"
#include "vmn/engine/exec/sound_run.hpp"
#include "vmn/engine/index/index.hpp"

namespace vmn::engine::exec {

struct IndexTerm {
  std::string column;
  Value value;
};

// Appends the terms of `expr`; false when the expression cannot be answered
// from the index (the caller drops what was appended).
bool collect_index_terms(const Expr& expr, const ColumnIndex& index, std::vector<IndexTerm>& out);
std::optional<std::vector<IndexTerm>> index_terms(const Expr& where, const ColumnIndex& index);

// The rows the index names for WHERE's terms that WHERE keeps, ascending
// by row key; none when the lookup does not apply.
Result<std::optional<std::vector<RowMap>>> index_lookup_rows(vmn::store::Store& store,
                                                             uint32_t root,
                                                             const Columns& columns,
                                                             const Expr& where,
                                                             ColumnIndex& index);
// The same rows as FoundRows (every column at its position), for a caller
// that reads them whole: no working row is built for a kept row. With
// `wanted`, only the first `wanted` of them, for a caller that uses no
// more; the lookup still fails as the whole one would, with the same page
// reads. With `run` (the table's, kept between statements) as well, the
// records past those rows are left unread where that changes neither.
// With `group` (the table's GROUP BY memo), a build of the index the
// lookup makes seeds it.
Result<std::optional<std::vector<FoundRow>>> index_lookup_found(vmn::store::Store& store,
                                                                uint32_t root,
                                                                const Columns& columns,
                                                                const Expr& where,
                                                                ColumnIndex& index,
                                                                std::optional<size_t> wanted = std::nullopt,
                                                                SoundRun* run = nullptr,
                                                                GroupMemo* group = nullptr);
// The same rows as index_lookup_found gives them, for a caller without
// ORDER BY that takes them packed: each row kept past the first `skip` goes
// in as `sources` project it, from its stored fields, where decoding every
// text into a value of its own only for it to be copied into the result
// cost an allocation per text (and left the next statement's allocations
// to sort the chunks they freed).
Result<std::optional<PackedRows>> index_lookup_packed(vmn::store::Store& store,
                                                     uint32_t root,
                                                     const Columns& columns,
                                                     const Expr& where,
                                                     ColumnIndex& index,
                                                     std::optional<size_t> wanted,
                                                     size_t skip,
                                                     const std::vector<OutputSource>& sources,
                                                     SoundRun* run = nullptr,
                                                     GroupMemo* group = nullptr);

// A lookup's run (sound_run.hpp) charted from a full walk's leaves as the
// walk goes, where chart_run would look at every leaf through the cache
// afterwards: a full scan of the table leaves it for the next lookup under
// a LIMIT. A leaf the walk found sound and whose records lie inline is
// marked by the walk itself unless its image was replaced or dropped, which
// the change record since the mark taken before the walk shows (and the
// lookup's next look reads); a leaf holding spilled records is looked at
// through the cache once the walk has ended, as chart_run looks at it.
class RunRecorder {
 public:
  // Forgets what `run` held. `root`: the table's; `mark`: the pager's change
  // mark, taken before the walk began.
  RunRecorder(vmn::store::Pager& pager, SoundRun& run, uint32_t root, uint64_t mark);
  // A leaf the walk went through or passed over, in chain order, with the
  // walk's sound() and spills() for it (full_walk.hpp).
  void leaf(uint32_t page_no, vmn::store::page::Image image, bool sound, bool spills);
  // The walk read the whole chain and ended well.
  void end();

 private:
  vmn::store::Pager& pager_;
  SoundRun& run_;
  uint32_t root_;
  uint64_t mark_;
  bool ok_ = true;
  std::vector<uint32_t> spilled_;  // leaves to look at once the walk ended
};

// Whether a full scan should chart `run`: it holds nothing, or the change
// record no longer reaches back to its mark. Never on a read-only pager,
// whose runs are charted for each statement.
bool run_wants_walk(vmn::store::Pager& pager, const SoundRun& run);

}  // namespace vmn::engine::exec
