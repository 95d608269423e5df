// DELETE's read of the whole table for the rows an index named, with its
// memo of the leaf chain (leaf_chain.hpp).
//
// Thread-safety: under the owning connection's mutex, as every statement.
#pragma once

#include <cstdint>
#include <vector>

#include "exec/scan.hpp"
#include "vmn/engine/exec/leaf_chain.hpp"

namespace vmn::engine::exec {

// The read of the whole table that DELETE makes, for a caller that knows
// from an index which rows it may want: one full scan with the counters,
// leaf reads and errors of a full scan that checks every record, of which
// only the records under `keys` (ascending, no repeats) are decoded, over
// every column or with `decode` over the columns it sets (the others Null),
// into `found` in key order; a key without a record is left out. Leaves
// that a scan found sound before are not read again. `first_leaf` receives
// the first leaf's page number.
struct KeyedValues {
  int64_t key = 0;
  std::vector<Value> values;
};
// With `chain`, the memo of what the last such scan found lets the scan
// pass over the leaves that have not changed since (leaf_chain.hpp), with
// the same counters, reads and errors.
Status scan_for_keys(Store& store, uint32_t root, const Columns& columns,
                     const std::vector<int64_t>& keys, std::vector<KeyedValues>& found,
                     uint32_t& first_leaf, LeafChain* chain = nullptr,
                     const std::vector<bool>* decode = nullptr);

// DELETE's memo laid out anew from a full walk's leaves as the walk goes,
// as scan_for_keys does when it reads the whole chain: a full scan of
// another statement leaves the memo for the next DELETE, which then
// follows the change record from here instead of reading every leaf.
class ChainRecorder {
 public:
  // Forgets what `chain` held. `mark`: the pager's change mark, taken
  // before the walk began.
  ChainRecorder(vmn::store::Pager& pager, LeafChain& chain, uint64_t mark);
  // A leaf the walk went through or passed over, in chain order, with the
  // walk's sound(), checked() and spills() for it (full_walk.hpp).
  void leaf(uint32_t page_no, const vmn::store::Pager::MarkedPage& leaf, bool sound, bool checked,
            bool spills);
  // The walk read the whole chain and ended well: the memo holds from the
  // mark when every leaf fitted and the keys ascend, else it is cleared.
  void end();

 private:
  vmn::store::Pager& pager_;
  LeafChain& chain_;
  uint64_t mark_;
  bool ok_ = true;
};

// Whether a full scan should lay `chain` out anew: it holds nothing, or
// the change record no longer reaches back to when it was laid out.
bool chain_wants_walk(vmn::store::Pager& pager, const LeafChain& chain);

}  // namespace vmn::engine::exec
