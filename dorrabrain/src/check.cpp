// Integrity checker.
#include "vmn/store/check.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "be.hpp"
#include "vmn/store/btree/cursor.hpp"
#include "vmn/store/btree/overflow.hpp"
#include "vmn/store/btree/page.hpp"
#include "vmn/store/freelist.hpp"

namespace vmn::store::check {

namespace {

using PageSet = std::unordered_set<std::uint32_t>;

// Formats page numbers as "[3, 7, 9]", in the order given, for the messages below.
std::string list_text(const std::vector<std::uint32_t>& pages) {
  std::string out = "[";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(pages[i]);
  }
  return out + "]";
}

// The pages present in both sets, sorted ascending so that a message listing them does not depend
// on the unordered sets' iteration order.
std::vector<std::uint32_t> shared_sorted(const PageSet& a, const PageSet& b) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t p : a)
    if (b.contains(p)) out.push_back(p);
  std::sort(out.begin(), out.end());
  return out;
}

std::string s(std::uint64_t v) { return std::to_string(v); }
std::string s(std::int64_t v) { return std::to_string(v); }
std::string s(std::uint32_t v) { return std::to_string(v); }
// The unused int parameter keeps this overload distinct where std::size_t is the same type as
// std::uint64_t. Without it the two would declare the same function and fail to compile. Callers
// pass 0.
std::string s(std::size_t v, int) { return std::to_string(v); }

// Walks one tree from its root and collects problem messages rather than stopping at the first.
// check_file then reads the public fields: tree_pages and overflow_pages for the orphan and
// overlap checks, and leaf_order for the key and sibling checks.
class Checker {
 public:
  Checker(Pager& pager, std::uint32_t db_size) : pager_(pager), db_size_(db_size) {}

  std::optional<std::size_t> check_page(std::uint32_t p, std::size_t depth, std::optional<std::int64_t> lower,
                                        std::optional<std::int64_t> upper);
  void check_chain(std::uint32_t first, std::uint64_t declared);

  Pager& pager_;
  std::uint32_t db_size_;
  std::vector<std::string> problems;
  PageSet tree_pages, overflow_pages;
  // Leaves in the order the walk reaches them, which for a sound tree is left to right.
  std::vector<std::uint32_t> leaf_order;

 private:
  std::optional<std::size_t> check_leaf(std::uint32_t p, const PageRef& image, std::size_t depth,
                                        std::optional<std::int64_t> lower, std::optional<std::int64_t> upper);
  // One interior page on the explicit stack: its key bounds, its parsed node, the index of its
  // next child, and the leaf depths reported by the children finished so far.
  struct Frame {
    std::uint32_t page;
    std::size_t depth;
    std::optional<std::int64_t> lower, upper;
    page::InteriorNode node;
    std::size_t next = 0;  // next child to check
    std::vector<std::size_t> depths;
  };
  struct Visit {
    bool pushed = false;               // an interior page now on the stack
    std::optional<std::size_t> depth;  // a leaf's depth when not pushed
  };
  Visit enter(std::uint32_t p, std::size_t depth, std::optional<std::int64_t> lower,
              std::optional<std::int64_t> upper, std::vector<Frame>& stack);
};

// The tree walk keeps its own stack (a sound tree built with a small
// DORRA_LEAF_MAX_CELLS can be thousands of levels deep). Messages come out
// in the order of a recursive pre-order walk, with each interior page's
// depth comparison after its children.
std::optional<std::size_t> Checker::check_page(std::uint32_t root, std::size_t, std::optional<std::int64_t>,
                                               std::optional<std::int64_t>) {
  // Only root is used: the walk always begins at depth 0 with no bounds.
  std::vector<Frame> stack;
  Visit first = enter(root, 0, std::nullopt, std::nullopt, stack);
  if (!first.pushed) return first.depth;
  std::optional<std::size_t> result;
  while (!stack.empty()) {
    // f is only used before enter is called and after all children finish. enter may push and
    // reallocate the stack, which is why the line after the call indexes the stack afresh instead
    // of using f.
    Frame& f = stack.back();
    if (f.next < f.node.children.size()) {
      std::size_t i = f.next++;
      const auto& keys = f.node.keys;
      // Child i gets the range [keys[i-1], keys[i]), and the outer children inherit the frame's
      // bounds. With keys {10, 20} and bounds (none, 50), the children get (none, 10), [10, 20)
      // and [20, 50).
      auto lo = i > 0 ? std::optional<std::int64_t>(keys[i - 1]) : f.lower;
      auto hi = i < keys.size() ? std::optional<std::int64_t>(keys[i]) : f.upper;
      std::uint32_t child = f.node.children[i];
      std::size_t depth = f.depth + 1;
      Visit v = enter(child, depth, lo, hi, stack);  // may reallocate the stack
      // When enter pushed, the child's frame is now on top and reports its depth later. A page
      // that failed reports no depth and is left out of the comparison.
      if (!v.pushed && v.depth) stack[stack.size() - 1].depths.push_back(*v.depth);
      continue;
    }
    // All children are done: every reported depth must equal the first, which is then passed to
    // the parent. A frame whose children all failed passes nothing up.
    std::optional<std::size_t> done;
    if (!f.depths.empty()) {
      for (std::size_t i = 1; i < f.depths.size(); ++i) {
        if (f.depths[i] != f.depths[0]) {
          problems.push_back("page " + s(f.page) + ": subtrees have leaves at different depths (" +
                             s(f.depths[0], 0) + " vs " + s(f.depths[i], 0) + ")");
        }
      }
      done = f.depths[0];
    }
    stack.pop_back();
    if (stack.empty()) result = done;
    else if (done) stack.back().depths.push_back(*done);
  }
  return result;
}

// Validates one page reached at `depth` and either checks it at once as a leaf or pushes it as a
// frame. Any failure records a message and returns an empty Visit, so that page's subtree is
// skipped.
Checker::Visit Checker::enter(std::uint32_t p, std::size_t depth, std::optional<std::int64_t> lower,
                              std::optional<std::int64_t> upper, std::vector<Frame>& stack) {
  if (p == 0 || p > db_size_) {
    problems.push_back("page " + s(p) + ": page number out of allocated range (db_size=" + s(db_size_) + ")");
    return {};
  }
  // The page is recorded before it is read, so a second reference to it, from a cycle or a shared
  // child, stops here and the page is not walked twice.
  if (!tree_pages.insert(p).second) {
    problems.push_back("page " + s(p) + ": referenced more than once (cycle or double-reference)");
    return {};
  }
  auto image = pager_.read_page(p);
  if (!image) {
    problems.push_back("page " + s(p) + ": read error: " + image.error().to_string());
    return {};
  }
  auto type = page::page_type(bytes_of(*image));
  if (!type) {
    problems.push_back("page " + s(p) + ": " + type.error().to_string());
    return {};
  }
  if (*type == page::PageType::Leaf) return Visit{false, check_leaf(p, *image, depth, lower, upper)};
  auto node = page::parse_interior(bytes_of(*image));
  if (!node) {
    problems.push_back("page " + s(p) + ": interior decode error: " + node.error().to_string());
    return {};
  }
  const auto& keys = node->keys;
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i - 1] >= keys[i]) {
      problems.push_back("page " + s(p) + ": interior keys not strictly in order at position " + s(i, 0) +
                         " (keys[" + s(i - 1, 0) + "]=" + s(keys[i - 1]) + ", keys[" + s(i, 0) + "]=" + s(keys[i]) +
                         ")");
    }
  }
  // A child out of range is only noted here; the frame is still pushed, and enter reports that
  // child again when the walk reaches it.
  for (std::uint32_t c : node->children) {
    if (c == 0 || c > db_size_) {
      problems.push_back("page " + s(p) + ": child page " + s(c) + " out of allocated range (db_size=" +
                         s(db_size_) + ")");
    }
  }
  stack.push_back(Frame{p, depth, lower, upper, std::move(*node), 0, {}});
  return Visit{true, std::nullopt};
}

// Checks key order, the bounds set by the parent and any overflow chain, then records the leaf and
// returns its depth even when problems were found.
std::optional<std::size_t> Checker::check_leaf(std::uint32_t p, const PageRef& image, std::size_t depth,
                                               std::optional<std::int64_t> lower, std::optional<std::int64_t> upper) {
  page::Image bytes = bytes_of(image);
  std::size_t n = page::cell_count_and_content_start(bytes).cell_count;
  std::optional<std::int64_t> prev;
  for (std::size_t c = 0; c < n; ++c) {
    auto cell = page::leaf_cell(bytes, c);
    // A cell that fails to decode is skipped without updating prev, so the next key is compared
    // with the last one decoded.
    if (!cell) {
      problems.push_back("page " + s(p) + ": cell " + s(c, 0) + " decode error: " + cell.error().to_string());
      continue;
    }
    std::int64_t k = cell->key;
    if (prev && *prev >= k) {
      problems.push_back("page " + s(p) + ": leaf keys not strictly in order at position " + s(c, 0) + " (keys[" +
                         s(c - 1, 0) + "]=" + s(*prev) + ", keys[" + s(c, 0) + "]=" + s(k) + ")");
    }
    prev = k;
    if (lower && k < *lower) {
      problems.push_back("page " + s(p) + ": leaf key " + s(k) + " below subtree lower bound " + s(*lower) +
                         " (misrouting separator)");
    }
    // The upper bound is exclusive and the lower inclusive, matching the ranges check_page hands
    // down.
    if (upper && k >= *upper) {
      problems.push_back("page " + s(p) + ": leaf key " + s(k) + " at/above subtree upper bound " + s(*upper) +
                         " (misrouting separator)");
    }
    if (cell->overflow) {
      auto first = page::read_u32_at(bytes, cell->payload_offset);
      if (!first) {
        problems.push_back("page " + s(p) + ": cell " + s(c, 0) + " overflow pointer read error: " +
                           first.error().to_string());
      } else {
        check_chain(*first, cell->payload_len);
      }
    }
  }
  leaf_order.push_back(p);
  return depth;
}

// Follows the next pointer held big-endian in each overflow page's first four bytes until 0,
// counting kPayloadPerPage per page. With P bytes per page, a declared 2P+1 needs three pages. A
// fourth page brings collected to 4P, which is at least 3P+1, so it is reported as leaked.
void Checker::check_chain(std::uint32_t first, std::uint64_t declared) {
  PageSet chain;
  std::uint64_t collected = 0;
  for (std::uint32_t v = first; v != 0;) {
    // The cycle set is per chain, while overflow_pages gathers the pages of every chain for
    // check_file.
    if (chain.contains(v)) {
      problems.push_back("overflow chain cycle at page " + s(v));
      return;
    }
    if (v > db_size_) {
      problems.push_back("overflow chain page " + s(v) + " out of range (db_size=" + s(db_size_) + ")");
      return;
    }
    chain.insert(v);
    overflow_pages.insert(v);
    auto image = pager_.read_page(v);
    if (!image) {
      problems.push_back("overflow page " + s(v) + ": read error: " + image.error().to_string());
      return;
    }
    collected += overflow::kPayloadPerPage;
    v = be::get32((*image)->data());
  }
  std::string head = "overflow chain starting at page " + s(first) + ": ";
  if (collected < declared) {
    problems.push_back(head + "collected " + s(collected) + " bytes < declared " + s(declared));
    return;
  }
  if (collected >= declared + overflow::kPayloadPerPage) {
    problems.push_back(head + s(collected) + " bytes exceeds declared " + s(declared) +
                       " by a full page (leaked overflow pages)");
  }
  // Matching page counts do not prove the content matches, so the chain is also reassembled and
  // its length compared.
  auto value = overflow::read_chain(pager_, first, declared);
  if (!value) {
    problems.push_back(head + "reassembly error: " + value.error().to_string());
  } else if (value->size() != declared) {
    problems.push_back(head + "reassembled " + s(std::uint64_t{value->size()}) + " bytes != declared " +
                       s(declared));
  }
}

}  // namespace

StorageResult<std::vector<std::string>> check_file(Pager& pager, std::uint32_t root,
                                                   const std::vector<std::uint32_t>& other_roots) {
  auto db_size = pager.header_u32(HDR_PAGE_COUNT);
  if (!db_size) return fail(db_size.error());
  Checker ck(pager, *db_size);
  auto& problems = ck.problems;
  // The orphan scan runs to the last page that can exist: every page up to
  // the header's count lies in the file, the log or the cache, and a damaged
  // count of billions must not turn into billions of messages.
  std::uint32_t scan_end = *db_size;
  // If file_page_count fails, both checks are skipped and scan_end stays at the header's count.
  if (auto file_pages = pager.file_page_count(); file_pages) {
    if (*file_pages > *db_size) {
      problems.push_back("file has " + s(*file_pages) + " pages but header db_size=" + s(*db_size) + ": " +
                         s(*file_pages - *db_size) + " trailing pages past the recorded extent");
    }
    // Widened to 64 bits so the sum cannot wrap.
    std::uint64_t held = std::uint64_t{*file_pages} + pager.log_frame_count() + pager.cached_pages();
    // Skipped on a read-only pager; otherwise the cap bounds the orphan scan below.
    if (!pager.is_read_only() && *db_size > held) {
      problems.push_back("header db_size=" + s(*db_size) + " exceeds the " + s(held) +
                         " pages held by the file, its log and the cache");
      scan_end = static_cast<std::uint32_t>(held);
    }
  }
  // Checked after the size comparisons, so those messages still appear for a zero count.
  if (*db_size == 0) {
    problems.push_back("db_size=0: invalid (must be >= 1)");
    return problems;
  }
  if (root == 0 || root > *db_size) {
    problems.push_back("page " + s(root) + ": root page number out of allocated range (db_size=" + s(*db_size) + ")");
    return problems;
  }
  ck.check_page(root, 0, std::nullopt, std::nullopt);

  PageSet free_pages;
  // If the freelist cannot be walked, free_pages stays empty and every free page is then also
  // reported as orphaned below.
  if (auto walked = freelist::walk(pager); walked) {
    free_pages = std::move(*walked);
  } else {
    problems.push_back("freelist corruption: " + walked.error().to_string());
  }
  if (auto both = shared_sorted(ck.tree_pages, free_pages); !both.empty()) {
    problems.push_back("pages on both the live tree and the freelist: " + list_text(both));
  }
  PageSet others(other_roots.begin(), other_roots.end());
  // Page 1 is never scanned. The p != 0 test ends the loop when scan_end is the largest uint32
  // value, where ++p wraps to 0. Only the page numbers listed in other_roots are exempt, not the
  // pages beneath them.
  for (std::uint32_t p = 2; p <= scan_end && p != 0; ++p) {
    if (ck.tree_pages.contains(p) || free_pages.contains(p) || ck.overflow_pages.contains(p) || others.contains(p))
      continue;
    problems.push_back("page " + s(p) + ": allocated but not reachable from the tree and not on the freelist (orphaned page)");
  }
  auto free_count = pager.header_u32(HDR_FREE_COUNT);
  if (!free_count) return fail(free_count.error());
  if (*free_count != free_pages.size()) {
    problems.push_back("freelist count mismatch: header says " + s(*free_count) + ", actual freelist has " +
                       s(std::uint64_t{free_pages.size()}) + " pages");
  }

  // Rereads each leaf in walk order and joins their keys into one sequence. Cells that fail to
  // decode were already reported by check_leaf and are skipped.
  std::vector<std::int64_t> keys;
  for (std::uint32_t leaf : ck.leaf_order) {
    auto image = pager.read_page(leaf);
    if (!image) return fail(image.error());
    std::size_t n = page::cell_count_and_content_start(bytes_of(*image)).cell_count;
    for (std::size_t c = 0; c < n; ++c) {
      if (auto cell = page::leaf_cell(bytes_of(*image), c)) keys.push_back(cell->key);
    }
  }
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i] <= keys[i - 1]) {
      problems.push_back("cross-page key ordering violation: global key sequence not strictly ascending at position " +
                         s(i, 0) + " (key[" + s(i - 1, 0) + "]=" + s(keys[i - 1]) + ", key[" + s(i, 0) + "]=" +
                         s(keys[i]) + ")");
      // Only the first break in the order is reported.
      break;
    }
  }

  if (!ck.leaf_order.empty()) {
    std::vector<std::uint32_t> siblings;
    PageSet visited;
    // Follows right pointers from the leftmost leaf until 0. A sound chain visits exactly the
    // pages in leaf_order, in the same order.
    for (std::uint32_t v = ck.leaf_order.front(); v != 0;) {
      if (v > *db_size) {
        problems.push_back("leaf sibling link points to out-of-range page " + s(v) + " (db_size=" + s(*db_size) + ")");
        break;
      }
      if (!visited.insert(v).second) {
        problems.push_back("leaf sibling chain cycle: page " + s(v) + " visited twice");
        break;
      }
      siblings.push_back(v);
      auto image = pager.read_page(v);
      if (!image) {
        problems.push_back("leaf " + s(v) + ": sibling read error: " + image.error().to_string());
        break;
      }
      v = page::right_pointer(bytes_of(*image));
    }
    // If the chain walk already reported a fault, the mismatch would only repeat it. The message
    // is suppressed when any message so far mentions "sibling".
    bool mentioned = std::any_of(problems.begin(), problems.end(),
                                 [](const std::string& m) { return m.find("sibling") != std::string::npos; });
    if (siblings != ck.leaf_order && !mentioned) {
      problems.push_back("leaf sibling chain order does not match tree-walk order: sibling=" + list_text(siblings) +
                         ", tree-walk=" + list_text(ck.leaf_order));
    }
  }
  if (auto both = shared_sorted(ck.tree_pages, ck.overflow_pages); !both.empty()) {
    problems.push_back("pages are both B-tree nodes and overflow pages: " + list_text(both));
  }
  if (auto both = shared_sorted(free_pages, ck.overflow_pages); !both.empty()) {
    problems.push_back("pages are both on the freelist and overflow pages: " + list_text(both));
  }
  return problems;
}

// Collects every page reachable from root (interior pages, leaves and overflow chain pages),
// sorted ascending. Unlike check_file it records no problems: an unreadable or undecodable page
// silently ends its branch. fresh admits only in-range page numbers not yet seen, which ends
// cycles and shared references.
std::vector<std::uint32_t> tree_pages(Pager& pager, std::uint32_t root, std::uint32_t db_size) {
  PageSet seen;
  auto fresh = [&](std::uint32_t p) { return p != 0 && p <= db_size && seen.insert(p).second; };
  std::vector<std::uint32_t> todo;
  if (fresh(root)) todo.push_back(root);
  while (!todo.empty()) {
    const std::uint32_t p = todo.back();
    todo.pop_back();
    auto image = pager.read_page(p);
    if (!image) continue;
    page::Image bytes = bytes_of(*image);
    auto type = page::page_type(bytes);
    if (!type) continue;
    if (*type != page::PageType::Leaf) {
      if (auto node = page::parse_interior(bytes))
        for (std::uint32_t child : node->children)
          if (fresh(child)) todo.push_back(child);
      continue;
    }
    const std::size_t cells = page::cell_count_and_content_start(bytes).cell_count;
    for (std::size_t c = 0; c < cells; ++c) {
      auto cell = page::leaf_cell(bytes, c);
      if (!cell || !cell->overflow) continue;
      auto next = page::read_u32_at(bytes, cell->payload_offset);
      // fresh records a chain page before it is read, so a page that then fails to read still
      // appears in the result.
      while (next && fresh(*next)) {
        auto chain_page = pager.read_page(*next);
        if (!chain_page) break;
        next = be::get32((*chain_page)->data());
      }
    }
  }
  std::vector<std::uint32_t> out(seen.begin(), seen.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vmn::store::check
