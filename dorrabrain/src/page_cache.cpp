// The pager's page cache and page input/output.
//
// Images are shared immutable buffers: a read hands out a reference, a write
// replaces the cached buffer with a new one, so a reader never sees a later
// write. A dirty page's checksum is stamped once, on the image that is
// committed (a page appended as zeros at once), not at each of its rewrites;
// images of dirty pages handed out before that carry an unstamped trailer,
// which nothing reads. Checksums are tested whenever a page is loaded. Page
// 1 is pinned; dirty pages are never evicted.
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "be.hpp"
#include "vmn/platform/aside_thread.hpp"
#include "vmn/platform/code_path.hpp"
#include "vmn/store/pager.hpp"
#include "vmn/store/wal.hpp"

namespace vmn::store {

namespace {

// Shared by every pager, so that no two marked images of the process carry
// one serial, even of two pagers that a connection had one after another.
std::uint64_t next_mark_serial() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

StorageResult<std::uint32_t> Pager::page_count_locked() {
  // Every page read asks for the count: with page 1 cached it is read where
  // it lies, as touching it would, without taking and dropping a reference
  // to the image (two atomic updates per read).
  if (auto it = cache_.pages.find(1); it != cache_.pages.end()) {
    it->second.stamp = ++cache_.stamp;
    return be::get32(it->second.image->data() + HDR_PAGE_COUNT);
  }
  auto page1 = touch_or_load_locked(1);
  if (!page1) return fail(page1.error());
  return be::get32((*page1)->data() + HDR_PAGE_COUNT);
}

StorageResult<PageRef> Pager::touch_or_load_locked(std::uint32_t page_no) {
  auto it = cache_.pages.find(page_no);
  if (it != cache_.pages.end()) {
    it->second.stamp = ++cache_.stamp;
    return it->second.image;
  }
  if (auto kept = cache_.clean.find(page_no); kept != cache_.clean.end()) {
    Entry e = std::move(kept->second);
    cache_.clean.erase(kept);
    e.stamp = ++cache_.stamp;
    PageRef image = e.image;
    cache_.pages.emplace(page_no, std::move(e));
    enforce_budget_locked(page_no);
    return image;
  }
  auto loaded = load_page(page_no);
  if (!loaded) return fail(loaded.error());
  cache_.pages.emplace(page_no, Entry{*loaded, ++cache_.stamp, false});
  enforce_budget_locked(page_no);
  return std::move(*loaded);
}

StorageResult<PageRef> Pager::load_uncounted(std::uint32_t page_no, ReadAhead* ahead) {
  std::uint64_t since;
  {
    std::lock_guard lock(cache_mu_);
    since = cache_.changed_base + cache_.changed.size();
  }
  auto loaded = ahead != nullptr ? load_page_ahead(page_no, *ahead, since) : load_page(page_no);
  if (!loaded) return fail(loaded.error());
  if (read_only_) return loaded;
  std::lock_guard lock(cache_mu_);
  keep_uncounted_locked(page_no, *loaded, since);
  return loaded;
}

bool Pager::changed_since_locked(std::uint32_t page_no, std::uint64_t since) const {
  if (since < cache_.changed_base) return true;
  for (std::uint64_t i = since - cache_.changed_base; i < cache_.changed.size(); ++i) {
    if (cache_.changed[i] == page_no) return true;
  }
  return false;
}

void Pager::keep_uncounted_locked(std::uint32_t page_no, const PageRef& image, std::uint64_t since) {
  // A write of the page while it was loaded wins; so does a counted read.
  if (cache_.pages.contains(page_no) || changed_since_locked(page_no, since)) return;
  if (cache_.budget && cache_.clean.size() >= *cache_.budget && !cache_.clean.empty()) {
    drop_clean_locked(cache_.clean.begin());
  }
  if (!cache_.budget || *cache_.budget > 0) cache_.clean.emplace(page_no, Entry{image, 0, false});
}

StorageResult<Pager::PeekedPage> Pager::peek_page_marked(std::uint32_t page_no, ReadAhead* ahead) {
  std::uint64_t since;
  {
    std::lock_guard lock(cache_mu_);
    auto count = page_count_locked();
    if (!count) return fail(count.error());
    if (page_no == 0 || page_no > *count) return fail(StorageError::page_out_of_bounds(page_no, *count));
    if (auto it = cache_.pages.find(page_no); it != cache_.pages.end()) {
      return PeekedPage{it->second.image, it->second.marked, false, 0, it->second.spill_reads};
    }
    if (auto kept = cache_.clean.find(page_no); kept != cache_.clean.end()) {
      return PeekedPage{kept->second.image, kept->second.marked, false, 0, kept->second.spill_reads};
    }
    since = cache_.changed_base + cache_.changed.size();
  }
  auto loaded = ahead != nullptr ? load_page_ahead(page_no, *ahead, since) : load_page(page_no);
  if (!loaded) return fail(loaded.error());
  return PeekedPage{std::move(*loaded), false, true, since};
}

void Pager::keep_peeked(std::uint32_t page_no, const PeekedPage& page) {
  if (!page.loaded || read_only_) return;
  std::lock_guard lock(cache_mu_);
  // An uncounted read would have found the page kept already.
  if (cache_.clean.contains(page_no)) return;
  keep_uncounted_locked(page_no, page.image, page.since);
}

std::optional<PageRef> Pager::take_peeked(std::uint32_t page_no, const PeekedPage& page) {
  if (!page.loaded) return std::nullopt;
  std::lock_guard lock(cache_mu_);
  // A file cut short since is the read's to report.
  if (auto count = page_count_locked(); !count || page_no > *count) return std::nullopt;
  if (cache_.pages.contains(page_no) || cache_.clean.contains(page_no) || changed_since_locked(page_no, page.since)) {
    return std::nullopt;
  }
  if (!read_only_) keep_uncounted_locked(page_no, page.image, page.since);
  return page.image;
}

void Pager::count_peeked_read(std::uint32_t page_no, const PeekedPage* page) {
  reads_.fetch_add(1, std::memory_order_relaxed);
  if (page == nullptr) return;
  std::lock_guard lock(cache_mu_);
  if (page->loaded && !cache_.pages.contains(page_no) && !cache_.clean.contains(page_no) &&
      !changed_since_locked(page_no, page->since)) {
    cache_.pages.emplace(page_no, Entry{page->image, ++cache_.stamp, false});
    enforce_budget_locked(page_no);
    return;
  }
  // Held by now, or changed or dropped since the peek: what the read would
  // have found. Its bytes were read already; a failure here only leaves the
  // page out of the cache.
  (void)touch_or_load_locked(page_no);
}

StorageResult<bool> Pager::newer_than_file_locked(std::uint32_t page_no, PageData& image) {
  // While a rollback's old pages are not all back on disk, the main file
  // may hold pages of the failed commit: the old images are served instead.
  if (writer_.restore) {
    for (const auto& r : writer_.restore->records) {
      if (r.page_no == page_no) {
        std::memcpy(image.data(), r.image.data(), PAGE_SIZE);
        return true;
      }
    }
  }
  if (!writer_.wal) return false;
  return writer_.wal->read_frame_into(page_no, image);
}

StorageResult<PageRef> Pager::load_page(std::uint32_t page_no) {
  if (fence_) return load_page_read_only(page_no);
  // Every path below fills the whole image or fails.
  auto image = new_page_image();
  bool found = false;
  {
    std::lock_guard lock(writer_mu_);
    auto newer = newer_than_file_locked(page_no, *image);
    if (!newer) return fail(newer.error());
    found = *newer;
  }
  if (!found) {
    auto r = read_file_at(*image, std::uint64_t{page_no - 1} * PAGE_SIZE);
    if (!r) return fail(r.error());
  }
  std::uint32_t want = stored_checksum(*image);
  std::uint32_t got = page_checksum(*image);
  if (want != got) return fail(StorageError::crc_mismatch(page_no, want, got));
  return PageRef(std::move(image));
}

StorageResult<PageRef> Pager::load_page_ahead(std::uint32_t page_no, ReadAhead& ahead, std::uint64_t since) {
  // A read-only pager reads through its snapshot's fence, page by page.
  if (fence_) return load_page(page_no);
  if (page_no >= ahead.first && page_no - ahead.first < ahead.pages.size()) {
    std::shared_ptr<PageData> image = std::move(ahead.pages[page_no - ahead.first]);
    ahead.last = page_no;
    if (image) {
      // Written since the run was read (the cache may have let it go
      // since), or the record of changes too short to tell: loaded anew.
      std::lock_guard lock(cache_mu_);
      if (changed_since_locked(page_no, ahead.since)) image.reset();
    }
    if (image && stored_checksum(*image) == page_checksum(*image)) return PageRef(std::move(image));
    return load_page(page_no);  // which reports what is wrong with it, if anything
  }
  // Leaves laid out in file order may have an overflow or interior page
  // between them.
  constexpr std::uint32_t kGap = 4;
  const bool in_order = ahead.last != 0 && page_no > ahead.last && page_no - ahead.last <= kGap;
  ahead.run = in_order ? std::min(ahead.run * 2, ReadAhead::kMaxRun) : 1;
  ahead.last = page_no;
  ahead.pages.clear();
  std::uint64_t pages = 1;
  if (ahead.run > 1) {
    std::lock_guard lock(cache_mu_);
    if (auto count = page_count_locked(); count && *count >= page_no) {
      pages = std::min<std::uint64_t>(ahead.run, std::uint64_t{*count} - page_no + 1);
    }
  }
  if (pages < 2) return load_page(page_no);
  std::vector<std::shared_ptr<PageData>> images(pages);
  std::vector<std::span<std::uint8_t>> bufs(pages);
  for (std::size_t i = 0; i < pages; ++i) {
    images[i] = new_page_image();
    bufs[i] = std::span<std::uint8_t>(images[i]->data(), PAGE_SIZE);
  }
  // Whatever fails here (a run past the file's end, say) leaves the page to
  // be loaded alone.
  if (!read_file_scattered(bufs, std::uint64_t{page_no - 1} * PAGE_SIZE)) return load_page(page_no);
  {
    // The log's frames and a rollback's old pages stand for the file's
    // bytes, as in load_page.
    std::lock_guard lock(writer_mu_);
    for (std::size_t i = 0; i < pages; ++i) {
      if (!newer_than_file_locked(static_cast<std::uint32_t>(page_no + i), *images[i])) {
        images.resize(i);  // this one and those after it are loaded alone
        break;
      }
    }
  }
  ahead.first = page_no;
  ahead.since = since;
  ahead.pages = std::move(images);
  return load_page_ahead(page_no, ahead, since);
}

StorageResult<PageRef> Pager::read_page(std::uint32_t page_no) {
  reads_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(cache_mu_);
  auto count = page_count_locked();
  if (!count) return fail(count.error());
  if (page_no == 0 || page_no > *count) return fail(StorageError::page_out_of_bounds(page_no, *count));
  return touch_or_load_locked(page_no);
}

StorageResult<PageRef> Pager::read_page_uncounted(std::uint32_t page_no) {
  {
    std::lock_guard lock(cache_mu_);
    auto count = page_count_locked();
    if (!count) return fail(count.error());
    if (page_no == 0 || page_no > *count) return fail(StorageError::page_out_of_bounds(page_no, *count));
    auto it = cache_.pages.find(page_no);
    if (it != cache_.pages.end()) return it->second.image;
    if (auto kept = cache_.clean.find(page_no); kept != cache_.clean.end()) return kept->second.image;
  }
  return load_uncounted(page_no);
}

VMN_DELETE_PATH
StorageResult<Pager::MarkedPage> Pager::read_page_marked(std::uint32_t page_no, bool counted, ReadAhead* ahead) {
  if (counted) reads_.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t since = 0;  // for a counted read through `ahead`
  {
    std::lock_guard lock(cache_mu_);
    auto count = page_count_locked();
    if (!count) return fail(count.error());
    if (page_no == 0 || page_no > *count) return fail(StorageError::page_out_of_bounds(page_no, *count));
    auto it = cache_.pages.find(page_no);
    if (it != cache_.pages.end()) {
      if (counted) it->second.stamp = ++cache_.stamp;
      return MarkedPage{it->second.image, it->second.marked, it->second.spill_reads,
                        it->second.serial};
    }
    if (counted && (ahead == nullptr || cache_.clean.contains(page_no))) {
      auto loaded = touch_or_load_locked(page_no);
      if (!loaded) return fail(loaded.error());
      return MarkedPage{std::move(*loaded), false};
    }
    if (!counted) {
      if (auto kept = cache_.clean.find(page_no); kept != cache_.clean.end()) {
        return MarkedPage{kept->second.image, kept->second.marked, kept->second.spill_reads,
                          kept->second.serial};
      }
    }
    since = cache_.changed_base + cache_.changed.size();
  }
  if (!counted) {
    auto loaded = load_uncounted(page_no, ahead);
    if (!loaded) return fail(loaded.error());
    return MarkedPage{std::move(*loaded), false};
  }
  // A counted read through `ahead`: loaded outside the lock, then kept as
  // touch_or_load_locked keeps what it loads, unless the cache holds the
  // page by now or it changed meanwhile (the cache's answer then).
  auto loaded = load_page_ahead(page_no, *ahead, since);
  if (!loaded) return fail(loaded.error());
  std::lock_guard lock(cache_mu_);
  if (cache_.pages.contains(page_no) || cache_.clean.contains(page_no) || changed_since_locked(page_no, since)) {
    auto held = touch_or_load_locked(page_no);
    if (!held) return fail(held.error());
    return MarkedPage{std::move(*held), false};
  }
  cache_.pages.emplace(page_no, Entry{*loaded, ++cache_.stamp, false});
  enforce_budget_locked(page_no);
  return MarkedPage{std::move(*loaded), false};
}

void Pager::mark_page(std::uint32_t page_no, const PageRef& image) {
  std::lock_guard lock(cache_mu_);
  Entry* e = nullptr;
  if (auto it = cache_.pages.find(page_no); it != cache_.pages.end()) {
    if (it->second.image == image) e = &it->second;
  } else if (auto kept = cache_.clean.find(page_no); kept != cache_.clean.end() && kept->second.image == image) {
    e = &kept->second;
  }
  if (e != nullptr && !e->marked) {
    e->marked = true;
    e->serial = next_mark_serial();
  }
}

std::size_t Pager::count_marked_reads(std::span<const MarkedRead> reads, std::uint32_t ahead) {
  if (reads.empty()) return 0;
  std::lock_guard lock(cache_mu_);
  for (const MarkedRead& r : reads) cache_.pages.prefetch(r.page_no);
  if (ahead != 0) cache_.pages.prefetch(ahead);
  // The page count is asked once for all: it cannot change under the lock,
  // and page 1, whose place in the eviction order a read moves, is never
  // evicted.
  auto count = page_count_locked();
  if (!count) return 0;
  std::size_t counted = 0;
  std::uint64_t pages_read = 0;
  for (const MarkedRead& r : reads) {
    if (r.page_no == 0 || r.page_no > *count) break;
    auto it = cache_.pages.find(r.page_no);
    if (it == cache_.pages.end() || !it->second.marked || it->second.serial != r.serial) break;
    pages_read += 1 + std::uint64_t{it->second.spill_reads};
    it->second.stamp = ++cache_.stamp;
    ++counted;
  }
  reads_.fetch_add(pages_read, std::memory_order_relaxed);
  return counted;
}

std::uint64_t Pager::mark_serial(std::uint32_t page_no, const PageRef& image) {
  std::lock_guard lock(cache_mu_);
  const Entry* e = nullptr;
  if (auto it = cache_.pages.find(page_no); it != cache_.pages.end()) {
    e = &it->second;
  } else if (auto kept = cache_.clean.find(page_no); kept != cache_.clean.end()) {
    e = &kept->second;
  }
  return e != nullptr && e->image == image && e->marked ? e->serial : 0;
}

Pager::Entry* Pager::entry_locked(std::uint32_t page_no) {
  if (auto it = cache_.pages.find(page_no); it != cache_.pages.end()) return &it->second;
  if (auto kept = cache_.clean.find(page_no); kept != cache_.clean.end()) return &kept->second;
  return nullptr;
}

void Pager::mark_page(std::uint32_t page_no, const PageRef& image, std::span<const Chain> chains,
                      std::uint64_t since) {
  if (chains.empty()) return mark_page(page_no, image);
  std::lock_guard lock(cache_mu_);
  Entry* leaf = entry_locked(page_no);
  if (leaf == nullptr || leaf->image != image || leaf->marked) return;
  // The pages named changed since the chains were read: few or none, as a
  // walk that reads a leaf writes nothing; past a few, the mark is not
  // worth the look.
  const std::uint64_t end = cache_.changed_base + cache_.changed.size();
  if (since < cache_.changed_base || since > end || end - since > 64) return;
  const auto changed_from = cache_.changed.begin() + static_cast<std::ptrdiff_t>(since - cache_.changed_base);
  std::vector<std::uint32_t> pages;
  for (const Chain& chain : chains) {
    std::uint32_t p = chain.first;
    for (std::uint32_t k = 0; k < chain.pages; ++k) {
      const Entry* e = p == page_no ? nullptr : entry_locked(p);
      if (e == nullptr || std::find(changed_from, cache_.changed.end(), p) != cache_.changed.end()) return;
      pages.push_back(p);
      p = be::get32(e->image->data());
    }
    if (chain.pages == 0 || p != 0) return;
  }
  const auto id = static_cast<std::uint32_t>(next_mark_serial());
  for (std::uint32_t p : pages) {
    std::vector<PageCache::Watch>& leaves = cache_.watchers[p];
    auto listed = std::find_if(leaves.begin(), leaves.end(), [&](const PageCache::Watch& w) { return w.leaf == page_no; });
    if (listed != leaves.end()) {
      listed->id = id;
    } else {
      leaves.push_back({page_no, id});
    }
  }
  // The lookups above may not move entries; none was inserted since.
  leaf = entry_locked(page_no);
  leaf->marked = true;
  leaf->spill_reads = static_cast<std::uint32_t>(pages.size());
  leaf->serial = next_mark_serial();
  leaf->watch = id;
}

StorageResult<PageRef> Pager::ensure_present(std::uint32_t page_no) {
  std::lock_guard lock(cache_mu_);
  return touch_or_load_locked(page_no);
}

void Pager::put_dirty_locked(std::uint32_t page_no, std::shared_ptr<PageData> image, bool stamp_now,
                             const PageData* keep_from) {
  if (stamp_now) be::put32(image->data() + USABLE_SIZE, page_checksum(*image));
  page_writes_.fetch_add(1, std::memory_order_relaxed);
  note_change_locked(page_no);
  cache_.clean.erase(page_no);
  Entry& e = cache_.pages[page_no];
  // A writer vouches for the cells it wrote; the cells it carried over from
  // the marked image keep their chains, which the mark watches still.
  if (keep_from == nullptr || e.image.get() != keep_from) unmark(e);
  if (e.marked) e.serial = next_mark_serial();
  e.packed = false;
  e.image = std::move(image);
  e.crc_pending = !stamp_now;
  e.stamp = ++cache_.stamp;
  if (!e.dirty) {
    e.dirty = true;
    cache_.dirty.push_back(page_no);
  }
  enforce_budget_locked(std::nullopt);
}

void Pager::stamp_dirty_locked() {
  std::vector<PageData*> images;
  for (std::uint32_t p : cache_.dirty) {
    Entry& e = cache_.pages.at(p);
    if (!e.crc_pending) continue;
    // Only the cache holds the image when its count is 1 (a copy can be
    // taken only under the cache lock), so it may be stamped in place.
    std::shared_ptr<PageData> image = e.image.use_count() == 1 ? std::const_pointer_cast<PageData>(e.image)
                                                               : std::make_shared<PageData>(*e.image);
    images.push_back(image.get());
    e.image = std::move(image);
    e.crc_pending = false;
  }
  auto stamp = [](std::span<PageData* const> part) {
    for (PageData* image : part) be::put32(image->data() + USABLE_SIZE, page_checksum(*image));
  };
  // A large commit's checksums read every page it wrote, mostly from memory
  // rather than cache: another core takes half of them. The images are the
  // cache's alone, and the lock is held until both halves are stamped.
  constexpr std::size_t kSplitFrom = 256;
  const std::span<PageData* const> all(images);
  if (all.size() >= kSplitFrom) {
    const std::size_t half = all.size() / 2;
    AsideThread aside;
    if (aside.start([&] { stamp(all.subspan(half)); })) {
      stamp(all.first(half));
      aside.join();
      return;
    }
  }
  stamp(all);
}

StorageStatus Pager::write_page(std::uint32_t page_no, std::span<const std::uint8_t> bytes) {
  if (bytes.size() != PAGE_SIZE) {
    return integrity_fail("write_page: data length " + std::to_string(bytes.size()) + " != page_size " +
                          std::to_string(PAGE_SIZE));
  }
  if (auto r = journal_original_page(page_no); !r) return r;
  auto image = new_page_image();
  std::memcpy(image->data(), bytes.data(), PAGE_SIZE);
  std::lock_guard lock(cache_mu_);
  put_dirty_locked(page_no, std::move(image));
  return {};
}

StorageStatus Pager::write_page(std::uint32_t page_no, std::shared_ptr<PageData> image) {
  if (auto r = journal_original_page(page_no); !r) return r;
  std::lock_guard lock(cache_mu_);
  put_dirty_locked(page_no, std::move(image));
  return {};
}

StorageStatus Pager::write_page_keeping_mark(std::uint32_t page_no, std::shared_ptr<PageData> image,
                                             const PageRef& from) {
  if (auto r = journal_original_page(page_no); !r) return r;
  std::lock_guard lock(cache_mu_);
  put_dirty_locked(page_no, std::move(image), false, from.get());
  return {};
}

std::uint8_t* Pager::editable_locked(std::uint32_t page_no, const PageRef& mine, bool dirty,
                                     bool packed_only) {
  auto it = cache_.pages.find(page_no);
  if (it == cache_.pages.end()) return nullptr;
  const Entry& e = it->second;
  // Copies are taken only under this lock, so a count of two (the cache
  // and `mine`) stays two while the bytes change: no reader can see them
  // change under it. A clean image is edited only by edit_in_place_first,
  // which journals the page's original before the edit and makes the image
  // dirty with it, so that a rollback drops it and reads the page again.
  if (e.dirty != dirty || e.image != mine || e.image.use_count() != 2) return nullptr;
  if (packed_only && !e.packed) return nullptr;
  return std::const_pointer_cast<PageData>(e.image)->data();
}

void Pager::note_first_edit_locked(std::uint32_t page_no, bool keep_mark, bool packed) {
  note_edit_locked(page_no, keep_mark, packed);
  cache_.clean.erase(page_no);
  cache_.pages.find(page_no)->second.dirty = true;
  cache_.dirty.push_back(page_no);
  enforce_budget_locked(std::nullopt);
}

void Pager::note_edit_locked(std::uint32_t page_no, bool keep_mark, bool packed) {
  Entry& e = cache_.pages.find(page_no)->second;
  page_writes_.fetch_add(1, std::memory_order_relaxed);
  note_change_locked(page_no);
  if (!keep_mark) unmark(e);
  if (e.marked) e.serial = next_mark_serial();
  e.packed = packed;
  e.crc_pending = true;
  e.stamp = ++cache_.stamp;
}

StorageResult<std::uint32_t> Pager::append_page() {
  if (auto r = journal_original_page(1); !r) return fail(r.error());
  std::lock_guard lock(cache_mu_);
  auto page1 = touch_or_load_locked(1);
  if (!page1) return fail(page1.error());
  std::uint32_t n = be::get32((*page1)->data() + HDR_PAGE_COUNT);
  if (n == UINT32_MAX) return integrity_fail("append_page: page count limit reached");
  put_dirty_locked(n + 1, std::make_shared<PageData>(), true);
  edit_header_locked(*page1, [n](std::uint8_t* header) { be::put32(header + HDR_PAGE_COUNT, n + 1); });
  return n + 1;
}

StorageResult<std::uint32_t> Pager::header_u32(std::size_t offset) {
  std::lock_guard lock(cache_mu_);
  auto page1 = touch_or_load_locked(1);
  if (!page1) return fail(page1.error());
  return be::get32((*page1)->data() + offset);
}

StorageResult<std::uint64_t> Pager::commit_counter() {
  std::lock_guard lock(cache_mu_);
  auto page1 = touch_or_load_locked(1);
  if (!page1) return fail(page1.error());
  return be::get64((*page1)->data() + HDR_COMMIT_COUNTER);
}

template <class Edit>
StorageStatus Pager::edit_header(Edit&& edit) {
  if (auto r = journal_original_page(1); !r) return r;
  std::lock_guard lock(cache_mu_);
  auto page1 = touch_or_load_locked(1);
  if (!page1) return fail(page1.error());
  edit_header_locked(*page1, edit);
  return {};
}

template <class Edit>
void Pager::edit_header_locked(const PageRef& page1, Edit&& edit) {
  // A transaction that allocates or frees page after page changes four
  // bytes of the header each time: once the header is dirty and the cache
  // alone holds it, the edit goes where it lies, as an edit_in_place would,
  // instead of onto a copy of the whole page.
  if (std::uint8_t* bytes = editable_locked(1, page1, true)) {
    edit(bytes);
    note_edit_locked(1, false);
    return;
  }
  auto header = std::make_shared<PageData>(*page1);
  edit(header->data());
  put_dirty_locked(1, std::move(header));
}

StorageStatus Pager::write_header_u32(std::size_t offset, std::uint32_t value) {
  return edit_header([&](std::uint8_t* page1) { be::put32(page1 + offset, value); });
}

StorageStatus Pager::write_header_u64(std::size_t offset, std::uint64_t value) {
  return edit_header([&](std::uint8_t* page1) { be::put64(page1 + offset, value); });
}

StorageResult<std::uint64_t> Pager::sum_chain_u16(std::uint32_t start, std::size_t count_offset,
                                                  std::size_t next_offset,
                                                  const std::function<void(std::span<const std::uint8_t>)>& each) {
  std::uint32_t pages = 0;
  {
    std::lock_guard lock(cache_mu_);
    auto count = page_count_locked();
    if (!count) return fail(count.error());
    pages = *count;
  }
  std::uint64_t sum = 0;
  std::uint64_t steps = 0;
  // A table's leaves laid out in file order come a run at a time, where a
  // read for each leaf cost a system call per page (counting a million
  // rows' 21,000 leaves at an open: some 160 ms of a core, beside the
  // decode of the sidecar on the others).
  ReadAhead ahead;
  for (std::uint32_t p = start; p != 0;) {
    if (p > pages) return fail(StorageError::page_out_of_bounds(p, pages));
    // A chain in a sound file visits each page once; more steps than pages
    // means the chain loops.
    if (++steps > pages) return integrity_fail("page chain from page " + std::to_string(start) + " loops");
    // The lock is taken page by page: a whole table's chain read from the
    // file under it held off every other reader of the cache as long.
    PageRef image;
    std::uint64_t since = 0;
    {
      std::lock_guard lock(cache_mu_);
      if (auto it = cache_.pages.find(p); it != cache_.pages.end()) image = it->second.image;
      since = cache_.changed_base + cache_.changed.size();
    }
    if (!image) {
      auto loaded = load_page_ahead(p, ahead, since);
      if (!loaded) return fail(loaded.error());
      image = std::move(*loaded);
    }
    if (each) each(std::span<const std::uint8_t>(image->data(), image->size()));
    sum += be::get16(image->data() + count_offset);
    p = be::get32(image->data() + next_offset);
  }
  return sum;
}

void Pager::enforce_budget_locked(std::optional<std::uint32_t> exempt) {
  if (!cache_.budget || cache_.pages.size() <= *cache_.budget) return;
  if (cache_.pages.size() <= cache_.dirty.size() + 1) return;  // nothing evictable
  std::vector<std::pair<std::uint64_t, std::uint32_t>> victims;
  for (const auto& [page_no, e] : cache_.pages) {
    if (e.dirty || page_no == 1 || (exempt && *exempt == page_no)) continue;
    victims.emplace_back(e.stamp, page_no);
  }
  std::size_t excess = cache_.pages.size() - static_cast<std::size_t>(*cache_.budget);
  std::size_t n = std::min(excess, victims.size());
  std::partial_sort(victims.begin(), victims.begin() + static_cast<std::ptrdiff_t>(n), victims.end());
  for (std::size_t i = 0; i < n; ++i) {
    cache_.pages.erase(victims[i].second);
    note_change_locked(victims[i].second);
  }
}

void Pager::drop_dirty_locked() {
  for (std::uint32_t p : cache_.dirty) {
    cache_.pages.erase(p);
    note_change_locked(p);
  }
  cache_.dirty.clear();
}

void Pager::drop_clean_locked(PageMap<Entry>::iterator it) {
  // A kept image read again is loaded anew: a memo of what the cache held
  // must learn that it no longer holds it, as for any other dropped image.
  note_change_locked(it->first);
  cache_.clean.erase(it);
}

void Pager::unwatch_locked(std::uint32_t page_no) {
  if (cache_.watchers.empty()) return;
  auto it = cache_.watchers.find(page_no);
  if (it == cache_.watchers.end()) return;
  const std::vector<PageCache::Watch> leaves = std::move(it->second);
  cache_.watchers.erase(it);
  for (const PageCache::Watch& w : leaves) {
    // Only flags change: no entry moves under the caller's iterators.
    Entry* e = entry_locked(w.leaf);
    if (e == nullptr || !e->marked || e->spill_reads == 0 || e->watch != w.id) continue;
    unmark(*e);
    note_change_locked(w.leaf);
    cache_.keys_kept.back() = kMarkDropped;
  }
}

void Pager::note_change_locked(std::uint32_t page_no) {
  unwatch_locked(page_no);
  // Long enough to reach back over a few thousand writes to the full scan
  // that laid a memo out (a write notes its leaf, a split two more pages):
  // following that many changes costs a memo far less than reading every
  // leaf again. 160-320 KiB.
  constexpr std::size_t kKept = 32768;
  if (cache_.changed.size() >= 2 * kKept) {
    cache_.changed.erase(cache_.changed.begin(), cache_.changed.begin() + kKept);
    cache_.keys_kept.erase(cache_.keys_kept.begin(), cache_.keys_kept.begin() + kKept);
    cache_.changed_base += kKept;
  }
  cache_.changed.push_back(page_no);
  cache_.keys_kept.push_back(0);
}

void Pager::note_keys_kept(std::uint32_t page_no, KeysKept how) {
  std::lock_guard lock(cache_mu_);
  if (!cache_.changed.empty() && cache_.changed.back() == page_no) cache_.keys_kept.back() = how;
}

std::uint64_t Pager::change_mark() {
  std::lock_guard lock(cache_mu_);
  return cache_.changed_base + cache_.changed.size();
}

bool Pager::change_record_reaches(std::uint64_t mark) {
  if (read_only_) return false;
  std::lock_guard lock(cache_mu_);
  return mark >= cache_.changed_base && mark <= cache_.changed_base + cache_.changed.size();
}

bool Pager::changes_since(std::uint64_t mark, std::vector<std::uint32_t>& out) {
  if (read_only_) return false;
  std::lock_guard lock(cache_mu_);
  const std::uint64_t end = cache_.changed_base + cache_.changed.size();
  if (mark < cache_.changed_base || mark > end) return false;
  out.insert(out.end(), cache_.changed.begin() + static_cast<std::ptrdiff_t>(mark - cache_.changed_base),
             cache_.changed.end());
  return true;
}

bool Pager::changes_since(std::uint64_t mark, std::vector<std::uint32_t>& out, std::vector<std::uint8_t>& kept) {
  if (read_only_) return false;
  std::lock_guard lock(cache_mu_);
  const std::uint64_t end = cache_.changed_base + cache_.changed.size();
  if (mark < cache_.changed_base || mark > end) return false;
  const auto from = static_cast<std::ptrdiff_t>(mark - cache_.changed_base);
  out.insert(out.end(), cache_.changed.begin() + from, cache_.changed.end());
  kept.insert(kept.end(), cache_.keys_kept.begin() + from, cache_.keys_kept.end());
  return true;
}

void Pager::set_cache_budget(std::optional<std::uint64_t> pages) {
  std::lock_guard lock(cache_mu_);
  cache_.budget = pages;
  enforce_budget_locked(std::nullopt);
  while (pages && cache_.clean.size() > *pages) drop_clean_locked(cache_.clean.begin());
}

std::size_t Pager::cached_pages() {
  std::lock_guard lock(cache_mu_);
  return cache_.pages.size();
}

std::size_t Pager::held_pages() {
  std::lock_guard lock(cache_mu_);
  return cache_.pages.size() + cache_.clean.size();
}

bool Pager::cache_bounded() {
  std::lock_guard lock(cache_mu_);
  return cache_.budget.has_value();
}

const void* Pager::cached_address(std::uint32_t page_no) {
  std::lock_guard lock(cache_mu_);
  if (auto it = cache_.pages.find(page_no); it != cache_.pages.end()) return it->second.image.get();
  if (auto kept = cache_.clean.find(page_no); kept != cache_.clean.end()) return kept->second.image.get();
  return nullptr;
}

PageRef Pager::cached_image(std::uint32_t page_no) {
  std::lock_guard lock(cache_mu_);
  if (auto it = cache_.pages.find(page_no); it != cache_.pages.end()) return it->second.image;
  if (auto kept = cache_.clean.find(page_no); kept != cache_.clean.end()) return kept->second.image;
  return nullptr;
}

void Pager::prefetch_pages(std::uint32_t near, std::uint32_t far, std::uint32_t inside,
                           void (*look)(std::span<const std::uint8_t> image)) {
  std::lock_guard lock(cache_mu_);
  if (far != 0) cache_.pages.prefetch(far);
  if (inside != 0 && look != nullptr) {
    if (auto it = cache_.pages.find(inside); it != cache_.pages.end()) look(bytes_of(it->second.image));
  }
  if (near == 0) return;
  auto it = cache_.pages.find(near);
  if (it == cache_.pages.end()) return;
  const auto at = reinterpret_cast<std::uintptr_t>(it->second.image.get());
  // new_page_image's allocate_shared keeps the share count just before
  // the bytes; a counted read adds to it.
  __builtin_prefetch(reinterpret_cast<const void*>(at - 16), 1);
  __builtin_prefetch(reinterpret_cast<const void*>(at));
}

bool Pager::is_cached(std::uint32_t page_no) {
  std::lock_guard lock(cache_mu_);
  return cache_.pages.contains(page_no);
}

}  // namespace vmn::store
