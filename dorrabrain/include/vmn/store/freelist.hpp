// The free list: pages no tree needs, kept on a chain of trunk pages and
// handed out again before the file grows. Layout: docs/formats.md.
//
// Thread-safety: none of its own; runs inside the caller's tree operation.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "vmn/store/error.hpp"
#include "vmn/store/pager.hpp"

namespace vmn::store::freelist {

struct Trunk {
  std::uint32_t next = 0;
  std::vector<std::uint32_t> leaves;
};

std::size_t trunk_capacity(std::size_t page_len);
StorageResult<Trunk> parse_trunk(std::span<const std::uint8_t> page);
PageData encode_trunk(const Trunk& trunk);

// A page for the caller to fill (old contents are not cleared).
StorageResult<std::uint32_t> allocate(Pager& pager);
StorageStatus free_page(Pager& pager, std::uint32_t page_no);
// Every page on the list, trunks and leaves.
StorageResult<std::unordered_set<std::uint32_t>> walk(Pager& pager);

}  // namespace vmn::store::freelist
