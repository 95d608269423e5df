// Integrity checker: verifies one table B-tree together with the file's page
// accounting and reports every problem as a fixed line of text. Never
// repairs and does not stop at the first problem.
//
// Thread-safety: runs on the caller's thread while the caller holds the
// store; reads only, through the pager's counted read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vmn/store/error.hpp"
#include "vmn/store/pager.hpp"

namespace vmn::store::check {

// Problems in the order found; empty when clean. Fails only when the header
// cannot be read or a leaf cannot be re-read for the global key order.
StorageResult<std::vector<std::string>> check_file(Pager& pager, std::uint32_t root,
                                                   const std::vector<std::uint32_t>& other_roots);

}  // namespace vmn::store::check
