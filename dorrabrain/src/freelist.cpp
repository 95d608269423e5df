// The free list: trunk pages listing leaf pages, its head and count in the
// header (layout: docs/formats.md, "Free-list pages").
#include "vmn/store/freelist.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "be.hpp"

namespace vmn::store::freelist {

std::size_t trunk_capacity(std::size_t page_len) {
  std::size_t usable = std::min(page_len, USABLE_SIZE);
  return usable < 8 ? 0 : (usable - 8) / 4;
}

StorageResult<Trunk> parse_trunk(std::span<const std::uint8_t> page) {
  if (page.size() < 8) return fail(StorageError::freelist_corruption("trunk page too short"));
  Trunk t;
  t.next = be::get32(page.data());
  std::uint32_t count = be::get32(page.data() + 4);
  std::size_t cap = trunk_capacity(page.size());
  if (count > cap) {
    return fail(StorageError::freelist_corruption("trunk leaf_count " + std::to_string(count) +
                                                  " exceeds capacity " + std::to_string(cap)));
  }
  t.leaves.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) t.leaves.push_back(be::get32(page.data() + 8 + 4 * i));
  return t;
}

PageData encode_trunk(const Trunk& trunk) {
  PageData out{};
  be::put32(out.data(), trunk.next);
  be::put32(out.data() + 4, static_cast<std::uint32_t>(trunk.leaves.size()));
  for (std::size_t i = 0; i < trunk.leaves.size(); ++i) be::put32(out.data() + 8 + 4 * i, trunk.leaves[i]);
  return out;
}

namespace {

StorageResult<Trunk> read_trunk(Pager& pager, std::uint32_t page_no, PageRef* image = nullptr) {
  auto page = pager.read_page(page_no);
  if (!page) return fail(page.error());
  auto trunk = parse_trunk(bytes_of(*page));
  if (image != nullptr) *image = std::move(*page);
  return trunk;
}

// Writes trunk `page_no`, read as `image`, as encode_trunk(trunk) writes it,
// where `trunk` is the image's own list with one slot changed: slot `at`
// taken (a leaf appended) or given back (the last leaf taken). An image that
// the cache alone holds is edited where it lies (Pager::edit_in_place_first)
// when every byte past its old list is zero, as the encoding that wrote it
// left them: a transaction freeing or allocating page after page otherwise
// built and copied a whole page for each four bytes.
StorageStatus write_trunk(Pager& pager, std::uint32_t page_no, const PageRef& image, const Trunk& trunk,
                          std::size_t at) {
  const std::uint8_t* d = image->data();
  const std::size_t used = 8 + 4 * std::max(trunk.leaves.size(), at + 1);  // past both lists
  // Zero when the first byte is and each byte equals the next: the page is
  // read once, not against 8 KiB of zeros as well.
  const bool zero_past =
      used <= USABLE_SIZE &&
      (used == USABLE_SIZE || (d[used] == 0 && std::memcmp(d + used, d + used + 1, USABLE_SIZE - used - 1) == 0));
  if (zero_past) {
    const auto count = static_cast<std::uint32_t>(trunk.leaves.size());
    const std::uint32_t slot = at < trunk.leaves.size() ? trunk.leaves[at] : 0;
    auto edited = pager.edit_in_place_first(page_no, image, false, [&](std::uint8_t* bytes) {
      be::put32(bytes + 4, count);
      be::put32(bytes + 8 + 4 * at, slot);
    });
    if (!edited) return fail(edited.error());
    if (*edited) return {};
  }
  return pager.write_page(page_no, encode_trunk(trunk));
}

StorageStatus add_to_count(Pager& pager, int delta) {
  auto count = pager.header_u32(HDR_FREE_COUNT);
  if (!count) return fail(count.error());
  std::uint32_t v = *count;
  if (delta < 0) v = v == 0 ? 0 : v - 1;
  else v = v == UINT32_MAX ? v : v + 1;
  return pager.write_header_u32(HDR_FREE_COUNT, v);
}

}  // namespace

StorageResult<std::uint32_t> allocate(Pager& pager) {
  auto head = pager.header_u32(HDR_FREELIST_HEAD);
  if (!head) return fail(head.error());
  if (*head == 0) return pager.append_page();
  PageRef image;
  auto trunk = read_trunk(pager, *head, &image);
  if (!trunk) return fail(trunk.error());
  std::uint32_t result;
  if (!trunk->leaves.empty()) {
    result = trunk->leaves.back();
    trunk->leaves.pop_back();
    if (auto w = write_trunk(pager, *head, image, *trunk, trunk->leaves.size()); !w) return fail(w.error());
  } else {
    result = *head;
    // A trunk that names itself as next would stay the head while in use.
    if (trunk->next == *head) {
      return fail(StorageError::freelist_corruption("chain cycle: page " + std::to_string(*head) + " repeated"));
    }
    if (auto w = pager.write_header_u32(HDR_FREELIST_HEAD, trunk->next); !w) return fail(w.error());
  }
  // A damaged list must not hand out page 1 or a page past the end: the
  // commit would overwrite the header or grow the file without bound.
  auto db_size = pager.header_u32(HDR_PAGE_COUNT);
  if (!db_size) return fail(db_size.error());
  if (result < 2 || result > *db_size) {
    return fail(StorageError::freelist_corruption("free page " + std::to_string(result) +
                                                  " outside the store (db_size=" + std::to_string(*db_size) + ")"));
  }
  if (auto c = add_to_count(pager, -1); !c) return fail(c.error());
  return result;
}

StorageStatus free_page(Pager& pager, std::uint32_t page_no) {
  // Page numbers come from tree cells and chain links: in a damaged file
  // one may name the header page, which must never become a trunk.
  auto db_size = pager.header_u32(HDR_PAGE_COUNT);
  if (!db_size) return fail(db_size.error());
  if (page_no < 2 || page_no > *db_size) {
    return fail(StorageError::freelist_corruption("free page " + std::to_string(page_no) +
                                                  " outside the store (db_size=" + std::to_string(*db_size) + ")"));
  }
  auto head = pager.header_u32(HDR_FREELIST_HEAD);
  if (!head) return fail(head.error());
  if (*head == 0) {
    if (auto w = pager.write_page(page_no, encode_trunk(Trunk{})); !w) return w;
    if (auto w = pager.write_header_u32(HDR_FREELIST_HEAD, page_no); !w) return w;
    return add_to_count(pager, +1);
  }
  PageRef image;
  auto trunk = read_trunk(pager, *head, &image);
  if (!trunk) return fail(trunk.error());
  if (page_no == *head || std::find(trunk->leaves.begin(), trunk->leaves.end(), page_no) != trunk->leaves.end()) {
    return fail(StorageError::freelist_corruption("double free: page " + std::to_string(page_no) +
                                                  " is already on the head trunk"));
  }
  if (trunk->leaves.size() < trunk_capacity(PAGE_SIZE)) {
    trunk->leaves.push_back(page_no);
    if (auto w = write_trunk(pager, *head, image, *trunk, trunk->leaves.size() - 1); !w) return w;
  } else {
    if (auto w = pager.write_page(page_no, encode_trunk(Trunk{*head, {}})); !w) return w;
    if (auto w = pager.write_header_u32(HDR_FREELIST_HEAD, page_no); !w) return w;
  }
  return add_to_count(pager, +1);
}

StorageResult<std::unordered_set<std::uint32_t>> walk(Pager& pager) {
  auto db_size = pager.header_u32(HDR_PAGE_COUNT);
  if (!db_size) return fail(db_size.error());
  auto head = pager.header_u32(HDR_FREELIST_HEAD);
  if (!head) return fail(head.error());
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t t = *head; t != 0;) {
    if (!seen.insert(t).second) {
      return fail(StorageError::freelist_corruption("chain cycle: page " + std::to_string(t) + " repeated"));
    }
    if (t > *db_size) {
      return fail(StorageError::freelist_corruption("trunk page " + std::to_string(t) +
                                                    " exceeds db_size=" + std::to_string(*db_size)));
    }
    auto trunk = read_trunk(pager, t);
    if (!trunk) return fail(trunk.error());
    for (std::uint32_t leaf : trunk->leaves) {
      if (!seen.insert(leaf).second) {
        return fail(StorageError::freelist_corruption("chain cycle: leaf page " + std::to_string(leaf) +
                                                      " repeated"));
      }
    }
    t = trunk->next;
  }
  return seen;
}

}  // namespace vmn::store::freelist
