// Overflow chains (layout: docs/formats.md, "Overflow pages"). A value of n
// bytes takes ceil(n / 8184) pages; its length lives in the owning cell.
#include "vmn/store/btree/overflow.hpp"

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "be.hpp"
#include "vmn/store/freelist.hpp"

namespace vmn::store::overflow {

// Allocates every page of the chain before writing any, so each page's next pointer is known when
// it is written. Each page holds a 4-byte big-endian next pointer, then up to kPayloadPerPage
// value bytes, with the rest zero.
StorageResult<std::uint32_t> write_chain(Pager& pager, std::span<const std::uint8_t> value) {
  if (value.empty()) return integrity_fail("overflow: payload must be non-empty");
  const auto n_pages = static_cast<std::size_t>(chain_pages(value.size()));
  std::vector<std::uint32_t> pages;
  pages.reserve(n_pages);
  for (std::size_t i = 0; i < n_pages; ++i) {
    auto p = freelist::allocate(pager);
    if (!p) return fail(p.error());
    pages.push_back(*p);
  }
  PageData image;
  for (std::size_t k = 0; k < n_pages; ++k) {
    image.fill(0);
    // A next pointer of 0 marks the last page.
    be::put32(image.data(), k + 1 < n_pages ? pages[k + 1] : 0);
    std::size_t from = k * kPayloadPerPage;
    // Only the last page is partial: at 8184 bytes a page, 10000 bytes take pages of 8184 and
    // 1816.
    std::size_t len = std::min(kPayloadPerPage, value.size() - from);
    std::memcpy(image.data() + 4, value.data() + from, len);
    if (auto w = pager.write_page(pages[k], image); !w) return fail(w.error());
    pager.note_keys_kept(pages[k], Pager::kChainWritten);
  }
  return pages.front();
}

namespace {

// Follows the chain from first, appending exactly length bytes to out, and reads pages through
// source when it is given. Each of these is damage: a page past the file's page count, a page
// visited twice, a chain that ends short, or a page still linked onward when less than a page's
// bytes remain.
StorageStatus read_chain_from(Pager& pager, std::uint32_t first, std::uint64_t length, Bytes& out,
                              const PageSource* source) {
  auto db_size = pager.header_u32(HDR_PAGE_COUNT);
  if (!db_size) return fail(db_size.error());
  // A length no chain within the file could carry is damage, not a reason to
  // reserve gigabytes.
  std::uint64_t max_bytes = std::uint64_t{*db_size} * kPayloadPerPage;
  std::uint64_t collected = 0;
  if (length <= max_bytes) out.reserve(out.size() + static_cast<std::size_t>(length));
  std::unordered_set<std::uint32_t> visited;
  for (std::uint32_t p = first;;) {
    if (p == 0) {
      if (collected >= length) return {};
      return integrity_fail("overflow chain from page " + std::to_string(first) + ": collected " +
                            std::to_string(collected) + " of " + std::to_string(length) + " bytes");
    }
    if (!visited.insert(p).second) return integrity_fail("overflow chain cycle at page " + std::to_string(p));
    if (p > *db_size) return fail(StorageError::page_out_of_bounds(p, *db_size));
    auto page = source != nullptr ? (*source)(p) : pager.read_page(p);
    if (!page) return fail(page.error());
    const std::uint8_t* data = (*page)->data();
    std::uint32_t next = be::get32(data);
    // Take length 10000: the first page links on with 10000 missing and takes 8184. The second has
    // next 0 and takes min(1816, 8184). Then p becomes 0 with collected equal to length. take
    // never exceeds missing, so collected never passes length.
    std::uint64_t missing = length - collected;
    std::size_t take;
    if (next == 0) {
      take = static_cast<std::size_t>(std::min<std::uint64_t>(missing, kPayloadPerPage));
    } else {
      if (missing < kPayloadPerPage) {
        return integrity_fail("overflow chain from page " + std::to_string(first) + ": exceeds declared " +
                              std::to_string(length) + " bytes");
      }
      take = kPayloadPerPage;
    }
    out.insert(out.end(), data + 4, data + 4 + take);
    collected += take;
    p = next;
  }
}

}  // namespace

// Appends to out, keeping what it already held.
StorageStatus read_chain_into(Pager& pager, std::uint32_t first, std::uint64_t length, Bytes& out) {
  return read_chain_from(pager, first, length, out, nullptr);
}

StorageResult<Bytes> read_chain(Pager& pager, std::uint32_t first, std::uint64_t length) {
  Bytes out;
  if (auto r = read_chain_from(pager, first, length, out, nullptr); !r) return fail(r.error());
  return out;
}

StorageResult<Bytes> read_chain(Pager& pager, std::uint32_t first, std::uint64_t length, const PageSource& read) {
  Bytes out;
  if (auto r = read_chain_from(pager, first, length, out, &read); !r) return fail(r.error());
  return out;
}

StorageStatus free_chain(Pager& pager, std::uint32_t first) {
  std::unordered_set<std::uint32_t> visited;
  for (std::uint32_t p = first; p != 0;) {
    // Each next pointer is read before its page goes to the freelist, and a repeated page stops
    // the walk before it is freed twice.
    if (!visited.insert(p).second) {
      return integrity_fail("overflow chain cycle during free at page " + std::to_string(p));
    }
    auto page = pager.read_page(p);
    if (!page) return fail(page.error());
    std::uint32_t next = be::get32((*page)->data());
    if (auto r = freelist::free_page(pager, p); !r) return r;
    p = next;
  }
  return {};
}

// Appends the first page and page count of each overflow chain the leaf's cells point to. Returns
// false on a cell that cannot be read or whose chain size is out of range.
bool leaf_chains(page::Image image, std::vector<Pager::Chain>& out) {
  const std::size_t n = page::cell_count_and_content_start(image).cell_count;
  for (std::size_t i = 0; i < n; ++i) {
    page::LeafCell cell;
    if (!page::leaf_cell_quick(image, i, cell)) {
      auto slow = page::leaf_cell(image, i);
      if (!slow) return false;
      cell = *slow;
    }
    if (!cell.overflow) continue;
    auto first = page::read_u32_at(image, cell.payload_offset);
    const std::uint64_t pages = chain_pages(cell.payload_len);
    if (!first || pages == 0 || pages > UINT32_MAX) return false;
    out.push_back({*first, static_cast<std::uint32_t>(pages)});
  }
  return true;
}

}  // namespace vmn::store::overflow
