// Overflow chains: values longer than a leaf cell holds live on a singly
// linked list of pages. Layout: docs/formats.md.
//
// Thread-safety: none of its own; runs inside the caller's tree operation.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "vmn/store/btree/page.hpp"
#include "vmn/store/error.hpp"
#include "vmn/store/pager.hpp"
#include "vmn/store/value.hpp"

namespace vmn::store::overflow {

inline constexpr std::size_t kPayloadPerPage = 8184;
// The pages of a chain that holds `length` bytes.
inline constexpr std::uint64_t chain_pages(std::uint64_t length) {
  return (length + kPayloadPerPage - 1) / kPayloadPerPage;
}

StorageResult<std::uint32_t> write_chain(Pager& pager, std::span<const std::uint8_t> value);
StorageResult<Bytes> read_chain(Pager& pager, std::uint32_t first, std::uint64_t length);
// Appends the value to `out` (avoids a copy for callers that build buffers).
StorageStatus read_chain_into(Pager& pager, std::uint32_t first, std::uint64_t length, Bytes& out);
// Where a chain read takes its pages from: Pager::read_page, or a reader that
// must leave the cache and the read count as they are (a walk's reader
// thread, which notes what it read for the walk to count in its turn).
using PageSource = std::function<StorageResult<PageRef>(std::uint32_t page_no)>;
StorageResult<Bytes> read_chain(Pager& pager, std::uint32_t first, std::uint64_t length, const PageSource& read);
StorageStatus free_chain(Pager& pager, std::uint32_t first);

// The overflow chains of the records of leaf `image`, as its cells give
// them, in cell order (what Pager::mark_page takes for a leaf whose records
// spill); false when a cell does not parse or names no whole chain.
bool leaf_chains(page::Image image, std::vector<Pager::Chain>& out);

}  // namespace vmn::store::overflow
