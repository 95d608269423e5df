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
// `other_roots` exempts exactly the pages listed from the orphan scan, not
// the pages below them: a file of several trees passes every page of the
// others (tree_pages of each), or their interior pages, leaves and overflow
// chains read as orphaned.
StorageResult<std::vector<std::string>> check_file(Pager& pager, std::uint32_t root,
                                                   const std::vector<std::uint32_t>& other_roots);

// Every page of the tree at `root`, ascending: interior pages, leaves and
// overflow chain pages. Pages outside 1..db_size are left out, and the walk
// stops quietly where the tree is damaged (check_file of the tree reports
// that); no page is visited twice.
std::vector<std::uint32_t> tree_pages(Pager& pager, std::uint32_t root, std::uint32_t db_size);

}  // namespace vmn::store::check
