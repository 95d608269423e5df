// Interior half of deletion: parent edits after a leaf borrow, merge or
// redistribution, and the rebalance of interior pages that fall under their
// fill. A merge can leave its parent underfull in turn; the climb is a loop
// over the descent path (trees built with a small DORRA_LEAF_MAX_CELLS can
// be deep), bounded by the path's length.
//
// Order of writes within one step: the node (or left page), its sibling,
// then the parent; a merged-away right page is freed after the left page is
// written and before the parent is edited. That order decides which page
// numbers later allocations reuse.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "btree/delete.hpp"
#include "btree/split.hpp"
#include "vmn/platform/code_path.hpp"
#include "vmn/store/btree/page.hpp"
#include "vmn/store/freelist.hpp"

namespace vmn::store::btree_delete {

namespace {

using Keys = std::vector<std::int64_t>;
using Children = std::vector<std::uint32_t>;

StorageStatus write_built(Pager& pager, std::uint32_t page_no, const Keys& keys, const Children& children) {
  auto built = page::build_interior(keys, children);
  if (!built) return fail(built.error());
  return pager.write_page(page_no, *built);
}

Keys without_first(const Keys& keys) { return Keys(keys.begin() + 1, keys.end()); }
Keys without_last(const Keys& keys) { return Keys(keys.begin(), keys.end() - 1); }

// Most keys a merged or re-cut interior page may hold. The split lets every
// node take its first key whatever the bound, so a bound of 0 still allows
// one; taken literally it would refuse every merge and every cut, and a
// delete under a keyless page would fail on a sound tree.
std::uint64_t key_bound() { return std::max<std::uint64_t>(cursor::leaf_max_cells(), 1); }

// Whether a sibling can give up one key (its first, or with `from_end` its
// last) and stay full enough.
bool can_lend(const Keys& keys, bool from_end) {
  std::uint64_t bound = cursor::leaf_max_cells();
  if (bound < kDefaultBound) return keys.size() > bound / 2;
  if (keys.size() < 2) return false;
  return !interior_underfull(from_end ? without_last(keys) : without_first(keys));
}

// One merge or redistribution; true when a merge left the (non-root) parent
// underfull, so the caller goes on with the parent.
StorageResult<bool> merge_or_redistribute_step(Pager& pager, const std::vector<PathFrame>& path,
                                               std::uint32_t left, std::uint32_t right, std::uint32_t parent,
                                               std::size_t index) {
  auto l = read_interior(pager, left);
  if (!l) return fail(l.error());
  auto r = read_interior(pager, right);
  if (!r) return fail(r.error());
  auto p = read_interior(pager, parent);
  if (!p) return fail(p.error());
  if (index >= p->keys.size() || p->children[index] != left || p->children[index + 1] != right) {
    return integrity_fail("check_interior_underflow: parent child index mismatch");
  }
  Keys keys = l->keys;
  keys.push_back(p->keys[index]);
  keys.insert(keys.end(), r->keys.begin(), r->keys.end());
  Children children = l->children;
  children.insert(children.end(), r->children.begin(), r->children.end());

  if (keys.size() <= key_bound() && page::interior_fits(keys)) {
    if (auto w = write_built(pager, left, keys, children); !w) return fail(w.error());
    if (auto f = freelist::free_page(pager, right); !f) return fail(f.error());
    p->keys.erase(p->keys.begin() + static_cast<std::ptrdiff_t>(index));
    p->children.erase(p->children.begin() + static_cast<std::ptrdiff_t>(index) + 1);
    if (auto w = write_built(pager, parent, p->keys, p->children); !w) return fail(w.error());
    return !path.empty() && interior_underfull(p->keys);
  }

  auto cut = interior_split_point(keys);
  if (!cut) return fail(cut.error());
  std::size_t j = *cut;
  auto at = [](auto& v, std::size_t k) { return v.begin() + static_cast<std::ptrdiff_t>(k); };
  if (auto w = write_built(pager, left, Keys(keys.begin(), at(keys, j)), Children(children.begin(), at(children, j + 1)));
      !w) {
    return fail(w.error());
  }
  if (auto w = write_built(pager, right, Keys(at(keys, j + 1), keys.end()), Children(at(children, j + 1), children.end()));
      !w) {
    return fail(w.error());
  }
  p->keys[index] = keys[j];
  if (auto w = write_interior(pager, path, parent, p->keys, p->children); !w) return fail(w.error());
  return false;
}

// Rebalances `node`, whose parent is the last frame of `path`; true when a
// merge left that parent underfull.
StorageResult<bool> rebalance_step(Pager& pager, std::vector<PathFrame> path, std::uint32_t node) {
  std::uint32_t parent = path.back().page_no;
  std::size_t i = path.back().child_index;
  path.pop_back();
  auto p = read_interior(pager, parent);
  if (!p) return fail(p.error());
  if (i >= p->children.size() || p->children[i] != node) {
    return integrity_fail("check_interior_underflow: parent child index mismatch");
  }
  if ((i + 1 < p->children.size() && p->children[i + 1] == node) || (i > 0 && p->children[i - 1] == node)) {
    return integrity_fail("rebalance: page " + std::to_string(node) + " is its own sibling");
  }
  auto n = read_interior(pager, node);
  if (!n) return fail(n.error());

  bool has_right = i + 1 < p->children.size();
  if (has_right) {
    std::uint32_t sibling = p->children[i + 1];
    auto s = read_interior(pager, sibling);
    if (!s) return fail(s.error());
    Keys grown = n->keys;
    grown.push_back(p->keys[i]);
    if (can_lend(s->keys, false) && page::interior_fits(grown)) {
      if (auto r = rotate_from_right(pager, path, node, sibling, parent, i); !r) return fail(r.error());
      return false;
    }
    if (i == 0) return merge_or_redistribute_step(pager, path, node, sibling, parent, i);
  }
  if (i == 0) return false;  // the only child of a keyless parent stays as it is

  std::uint32_t sibling = p->children[i - 1];
  auto s = read_interior(pager, sibling);
  if (!s) return fail(s.error());
  Keys grown{p->keys[i - 1]};
  grown.insert(grown.end(), n->keys.begin(), n->keys.end());
  if (can_lend(s->keys, true) && page::interior_fits(grown)) {
    if (auto r = rotate_from_left(pager, path, node, sibling, parent, i); !r) return fail(r.error());
    return false;
  }
  if (has_right) return merge_or_redistribute_step(pager, path, node, p->children[i + 1], parent, i);
  return merge_or_redistribute_step(pager, path, sibling, node, parent, i - 1);
}

}  // namespace

namespace {

// read_interior's parse of the image it read.
StorageResult<page::InteriorNode> interior_of(const PageRef& image, std::uint32_t page_no) {
  auto type = page::page_type(bytes_of(image));
  if (!type) return fail(type.error());
  if (*type != page::PageType::Interior) {
    return integrity_fail("rebalance: page " + std::to_string(page_no) + " is not an interior page");
  }
  return page::parse_interior(bytes_of(image));
}

}  // namespace

StorageResult<page::InteriorNode> read_interior(Pager& pager, std::uint32_t page_no) {
  auto image = pager.read_page(page_no);
  if (!image) return fail(image.error());
  return interior_of(*image, page_no);
}

namespace {

// The packed layout of an interior image just read (its `at` not given),
// when page::packed_interior finds it packed with `child` among its
// children. An image found so is marked, as a split marks the parents it
// finds packed (split.cpp), and a marked one is taken on the mark's word: a
// DELETE that rebalances a leaf reads its parent of hundreds of cells twice,
// and checking every cell each time was a third of its instructions. (The
// child need not be looked for again: each caller reads the children it
// wants where they lie and checks them.)
std::optional<page::PackedInterior> packed_layout(Pager& pager, std::uint32_t page_no, const Pager::MarkedPage& read,
                                                  std::uint32_t child) {
  const page::Image bytes = bytes_of(read.image);
  if (read.marked) return page::packed_interior_known(bytes);
  auto packed = page::packed_interior(bytes, child);
  if (packed) pager.mark_page(page_no, read.image);
  return packed;
}

// Writes `edited`, an edit of a packed interior image that leaves it packed,
// and marks it so.
StorageStatus write_packed(Pager& pager, std::uint32_t page_no, std::shared_ptr<PageData> edited) {
  const PageRef built = edited;
  if (auto w = pager.write_page(page_no, std::move(edited)); !w) return w;
  pager.mark_page(page_no, built);
  return {};
}

// Runs `edit(out)`, which writes at `out` the edit of `image`'s packed page
// (`out` may be the image's own bytes), on the cached image itself where
// the cache lets it be edited (Pager::edit_in_place_first), else into a
// new image written as write_packed writes it; the page stays marked
// packed either way. Written into a new image, a parent that no statement
// had touched lately cost a page of cold memory written besides the page
// read.
template <class Edit>
StorageStatus edit_packed(Pager& pager, std::uint32_t page_no, const PageRef& image, Edit&& edit) {
  auto in_place = pager.edit_in_place_first(page_no, image, false, edit);
  if (!in_place) return fail(in_place.error());
  if (*in_place) {
    pager.mark_page(page_no, image);
    return {};
  }
  auto edited = new_page_image();
  edit(edited->data());
  return write_packed(pager, page_no, std::move(edited));
}

}  // namespace

VMN_REBALANCE_PATH
StorageResult<ChildrenAround> read_children_around(Pager& pager, std::uint32_t page_no, std::uint32_t child,
                                                   std::size_t i) {
  auto read = pager.read_page_marked(page_no, true);
  if (!read) return fail(read.error());
  const PageRef& image = read->image;
  ChildrenAround out;
  auto take = [&](std::size_t count, auto&& child_at) -> StorageStatus {
    out.count = count;
    for (std::size_t j : {i - 1, i, i + 1}) {
      // i - 1 wraps to the largest size_t when i is 0: past any count.
      if (j >= count) continue;
      auto c = child_at(j);
      if (!c) return fail(c.error());
      (j < i ? out.before : j == i ? out.at : out.after) = *c;
    }
    return {};
  };
  // A packed page (every page build_interior writes) parses without error
  // into what it holds in place; parsing a parent of hundreds of keys into
  // vectors was a tenth of a DELETE that rebalances a leaf.
  const page::Image bytes = bytes_of(image);
  if (auto packed = packed_layout(pager, page_no, *read, child)) {
    auto st = take(packed->count + 1, [&](std::size_t j) { return page::interior_child(bytes, j); });
    if (!st) return fail(st.error());
    return out;
  }
  auto node = interior_of(image, page_no);
  if (!node) return fail(node.error());
  auto st = take(node->children.size(), [&](std::size_t j) -> StorageResult<std::uint32_t> { return node->children[j]; });
  if (!st) return fail(st.error());
  return out;
}

namespace {

// interior_underfull of a page of `count` keys taking `size` bytes
// (page::interior_size).
bool underfull(std::size_t count, std::size_t size) {
  if (count == 0) return true;
  std::uint64_t bound = cursor::leaf_max_cells();
  if (bound < kDefaultBound) return count < bound / 2;
  return size < kHalfPage;
}

}  // namespace

bool interior_underfull(const std::vector<std::int64_t>& keys) {
  return underfull(keys.size(), keys.empty() ? 0 : page::interior_size(keys));
}

StorageStatus write_interior(Pager& pager, std::vector<PathFrame> path, std::uint32_t page_no,
                             const std::vector<std::int64_t>& keys, const std::vector<std::uint32_t>& children) {
  if (keys.size() <= cursor::leaf_max_cells() && page::interior_fits(keys)) {
    return write_built(pager, page_no, keys, children);
  }
  return split::split_interior(pager, std::move(path), page_no, keys, children);
}

StorageStatus set_separator(Pager& pager, std::vector<PathFrame> path, std::uint32_t parent,
                            std::size_t key_index, std::int64_t key) {
  auto read = pager.read_page_marked(parent, true);
  if (!read) return fail(read.error());
  const PageRef& image = read->image;
  // A packed parent (as build_interior writes one) whose separator keeps
  // its length takes the key where it lies: the rebuild gives the same
  // bytes, and parsing and building a parent of hundreds of keys was most
  // of a DELETE that moves one record between two leaves. Reads and
  // writes are counted as the rebuild's.
  const page::Image bytes = bytes_of(image);
  if (auto packed = packed_layout(pager, parent, *read, page::right_pointer(bytes));
      packed && key_index < packed->count && packed->count <= cursor::leaf_max_cells()) {
    if (page::packed_interior_key_fits(bytes.data(), key_index, key)) {
      return edit_packed(pager, parent, image, [&](std::uint8_t* out) {
        if (out != bytes.data()) std::memcpy(out, bytes.data(), PAGE_SIZE);
        page::replace_packed_interior_key(out, *packed, key_index, key);
      });
    }
  }
  auto p = interior_of(image, parent);
  if (!p) return fail(p.error());
  if (key_index >= p->keys.size()) {
    return integrity_fail("rebalance: separator " + std::to_string(key_index) + " missing from page " +
                          std::to_string(parent));
  }
  p->keys[key_index] = key;
  return write_interior(pager, std::move(path), parent, p->keys, p->children);
}

VMN_REBALANCE_PATH
StorageStatus remove_child(Pager& pager, std::vector<PathFrame> path, std::uint32_t parent,
                           std::size_t key_index, std::size_t child_index) {
  auto read = pager.read_page_marked(parent, true);
  if (!read) return fail(read.error());
  const PageRef& image = read->image;
  // A packed parent gives up the cell where it lies, as set_separator sets
  // a key: the bytes of the rebuild, without parsing and building a page of
  // hundreds of keys for a DELETE that merged two leaves.
  const page::Image bytes = bytes_of(image);
  if (auto packed = packed_layout(pager, parent, *read, page::right_pointer(bytes));
      packed && key_index < packed->count && (child_index == key_index || child_index == key_index + 1)) {
    std::size_t freed = 0;
    if (auto w = edit_packed(pager, parent, image, [&](std::uint8_t* out) {
          freed = page::remove_from_packed_interior(out, bytes, *packed, key_index, child_index);
        });
        !w) {
      return w;
    }
    if (path.empty() || !underfull(packed->count - 1, packed->used - freed)) return {};
    return check_interior_underflow(pager, std::move(path), parent);
  }
  auto p = interior_of(image, parent);
  if (!p) return fail(p.error());
  if (key_index >= p->keys.size() || child_index >= p->children.size()) {
    return integrity_fail("rebalance: separator " + std::to_string(key_index) + " missing from page " +
                          std::to_string(parent));
  }
  p->keys.erase(p->keys.begin() + static_cast<std::ptrdiff_t>(key_index));
  p->children.erase(p->children.begin() + static_cast<std::ptrdiff_t>(child_index));
  if (auto w = write_built(pager, parent, p->keys, p->children); !w) return w;
  if (path.empty() || !interior_underfull(p->keys)) return {};
  return check_interior_underflow(pager, std::move(path), parent);
}

StorageStatus check_interior_underflow(Pager& pager, std::vector<PathFrame> path, std::uint32_t node) {
  while (!path.empty()) {
    auto up = rebalance_step(pager, path, node);
    if (!up) return fail(up.error());
    if (!*up) return {};
    node = path.back().page_no;
    path.pop_back();
  }
  return {};
}

StorageStatus rotate_from_right(Pager& pager, std::vector<PathFrame> path, std::uint32_t node,
                                std::uint32_t sibling, std::uint32_t parent, std::size_t index) {
  auto n = read_interior(pager, node);
  if (!n) return fail(n.error());
  auto s = read_interior(pager, sibling);
  if (!s) return fail(s.error());
  auto p = read_interior(pager, parent);
  if (!p) return fail(p.error());
  if (s->keys.empty() || index >= p->keys.size()) {
    return integrity_fail("rebalance: page " + std::to_string(sibling) + " has no key to lend");
  }
  n->keys.push_back(p->keys[index]);
  n->children.push_back(s->children.front());
  p->keys[index] = s->keys.front();
  s->keys.erase(s->keys.begin());
  s->children.erase(s->children.begin());
  if (auto w = write_built(pager, node, n->keys, n->children); !w) return w;
  if (auto w = write_built(pager, sibling, s->keys, s->children); !w) return w;
  return write_interior(pager, std::move(path), parent, p->keys, p->children);
}

StorageStatus rotate_from_left(Pager& pager, std::vector<PathFrame> path, std::uint32_t node,
                               std::uint32_t sibling, std::uint32_t parent, std::size_t index) {
  auto n = read_interior(pager, node);
  if (!n) return fail(n.error());
  auto s = read_interior(pager, sibling);
  if (!s) return fail(s.error());
  auto p = read_interior(pager, parent);
  if (!p) return fail(p.error());
  if (s->keys.empty() || index == 0 || index > p->keys.size()) {
    return integrity_fail("rebalance: page " + std::to_string(sibling) + " has no key to lend");
  }
  n->keys.insert(n->keys.begin(), p->keys[index - 1]);
  n->children.insert(n->children.begin(), s->children.back());
  p->keys[index - 1] = s->keys.back();
  s->keys.pop_back();
  s->children.pop_back();
  if (auto w = write_built(pager, node, n->keys, n->children); !w) return w;
  if (auto w = write_built(pager, sibling, s->keys, s->children); !w) return w;
  return write_interior(pager, std::move(path), parent, p->keys, p->children);
}

StorageStatus merge_or_redistribute_interior(Pager& pager, std::vector<PathFrame> path, std::uint32_t left,
                                             std::uint32_t right, std::uint32_t parent, std::size_t index) {
  auto up = merge_or_redistribute_step(pager, path, left, right, parent, index);
  if (!up) return fail(up.error());
  if (!*up) return {};
  return check_interior_underflow(pager, std::move(path), parent);
}

StorageResult<std::size_t> interior_split_point(const std::vector<std::int64_t>& keys) {
  std::uint64_t bound = key_bound();
  std::size_t n = keys.size();
  // Running interior sizes: left of the cut grows, right shrinks.
  std::size_t total = page::interior_size(keys) - page::kHeaderSize;
  auto cell = [&](std::size_t k) { return 2 + 4 + codec::varint_length(static_cast<std::uint64_t>(keys[k])); };
  std::optional<std::size_t> best;
  std::size_t best_larger = 0;
  std::size_t left = 0;  // cells 0..j-1
  for (std::size_t j = 1; j + 1 < n; ++j) {
    left += cell(j - 1);
    std::size_t right = total - left - cell(j);
    std::size_t lsize = page::kHeaderSize + left, rsize = page::kHeaderSize + right;
    if (j > bound || n - j - 1 > bound || lsize > USABLE_SIZE || rsize > USABLE_SIZE) continue;
    std::size_t larger = std::max(lsize, rsize);
    if (!best || larger < best_larger) {
      best = j;
      best_larger = larger;
    }
  }
  if (!best) return integrity_fail("interior redistribute: no split keeps both halves within one page");
  return *best;
}

}  // namespace vmn::store::btree_delete
