// Pager: owns one open store file (descriptor and whole-file lock), its page
// cache, the write-transaction state and the usage counters. Every page of
// the store is read and written through it; dirty pages reach the file only
// at commit. The file's layout: docs/formats.md.
//
// Thread-safety: all methods may be called from several threads. Three
// mutexes guard the page cache, the writer state and the file slot (reads
// of the main file share the last); where one is taken under another the
// order is cache, writer, file. Counters are atomics. Callers still
// serialise tree operations (Store's caller lock).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vmn/store/error.hpp"
#include "vmn/store/journal.hpp"
#include "vmn/store/page_map.hpp"
#include "vmn/store/pos_io.hpp"

namespace vmn::store {

inline constexpr std::uint32_t PAGE_SIZE = 8192;
// Bytes 0..8187 serve the B-tree; 8188..8191 hold the page's CRC-32.
inline constexpr std::size_t USABLE_SIZE = 8188;
inline constexpr std::size_t MAX_INLINE_PAYLOAD = 8157;

// File-header offsets in page 1.
inline constexpr std::size_t HDR_WRITE_VERSION = 18;
inline constexpr std::size_t HDR_PAGE_COUNT = 28;
inline constexpr std::size_t HDR_FREELIST_HEAD = 32;
inline constexpr std::size_t HDR_FREE_COUNT = 36;
// u64 raised by every rollback-journal commit, so that a read-only pager can
// tell that the main file was rewritten in place since its snapshot. Bytes
// no reader of the format looks at (docs/formats.md); 0 in older files.
inline constexpr std::size_t HDR_COMMIT_COUNTER = 40;

using PageData = std::array<std::uint8_t, PAGE_SIZE>;
// An immutable page image handed out by the pager. Holding one never sees
// later writes (a write replaces the cached image), so it behaves as a copy.
using PageRef = std::shared_ptr<const PageData>;

inline std::span<const std::uint8_t> bytes_of(const PageRef& p) { return {p->data(), p->size()}; }

// A new page image for writing, from a small pool of recycled buffers (a
// page is rewritten on nearly every tree change). Contents are unspecified.
std::shared_ptr<PageData> new_page_image();

// Up to `n` buffers for new_page_image, allocated on the thread that makes
// the stock, for a thread about to read about that many pages: while a Use
// of it lives on that thread, its new images come from the stock first.
// The allocator serves each thread from an arena of its own, and memory
// that a thread's arena handed back when a store closed is faulted in
// anew, where the arena of the thread that makes the stock mostly has it
// at hand. The stock frees what is left of it; it must outlive its Use.
class PageImageStock {
 public:
  explicit PageImageStock(std::size_t n);
  ~PageImageStock();
  PageImageStock(const PageImageStock&) = delete;
  PageImageStock& operator=(const PageImageStock&) = delete;

  class Use {
   public:
    explicit Use(PageImageStock& stock);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
  };

 private:
  std::vector<void*> blocks_;
  std::size_t size_ = 0;
};

// Memory the process has written and is done with, to be given to page
// images (give_to_page_images): a mapping of its own, so that it can be
// carved into images and unmapped whole, where the allocator would hand a
// large block straight back to the system.
class PageMemory {
 public:
  PageMemory() = default;
  // At least `length` bytes of new memory; empty if the system refuses.
  static PageMemory map(std::size_t length);
  ~PageMemory();
  PageMemory(PageMemory&& other) noexcept;
  PageMemory& operator=(PageMemory&& other) noexcept;
  PageMemory(const PageMemory&) = delete;
  PageMemory& operator=(const PageMemory&) = delete;

  std::uint8_t* data() const { return static_cast<std::uint8_t*>(base_); }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return base_ != nullptr; }

 private:
  friend void give_to_page_images(PageMemory memory);
  void* base_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t size_ = 0;
};

// Makes `memory` what new images come from once the recycled ones are
// spent, before any fresh memory. A page of fresh memory is faulted in at
// its first write, which costs as much as reading the page from the file's
// cache; memory the process wrote already is faulted in. The part no image
// uses yet is lent back to the system (it may take it under pressure, where
// a write finds a zeroed page). The memory is unmapped by trim_page_memory
// once no image uses it.
void give_to_page_images(PageMemory memory);
// Unmaps the memory given to page images that no image uses now; a store
// that closes calls it, its cache's images gone.
void trim_page_memory();
// How many images the given memory can still make, and how many of its
// images are in use (for tests).
struct GivenPageMemory {
  std::size_t free = 0;
  std::size_t used = 0;
};
GivenPageMemory given_page_memory();

// The CRC-32 of bytes 0..8187 of a page image.
std::uint32_t page_checksum(std::span<const std::uint8_t> image);
// The checksum stored in the trailer.
std::uint32_t stored_checksum(std::span<const std::uint8_t> image);

class Wal;
class ReadOnlyFence;

// What a memo of tree pages keeps to learn later that nothing can have
// changed them: the open write transaction (0: none) and the page-write
// count (Pager::write_mark, Pager::unchanged_since).
struct WriteMark {
  std::uint64_t transaction = 0;
  std::uint64_t page_writes = 0;
};

// How a store reaches its files, and when its log is checkpointed.
struct StoreOptions {
  // The file system of the store file, its journal and its log; nullptr is
  // the real one (a test passes a simulated disk).
  FileSystem* file_system = nullptr;
  // A commit that leaves this many frames or more in the log checkpoints
  // it; 0 is wal::kAutoCheckpointFrames.
  std::uint64_t auto_checkpoint_frames = 0;
};

class Pager {
 public:
  // Opens or creates the store at `path` read-write under an exclusive,
  // non-blocking whole-file lock, playing back a left-over journal.
  static StorageResult<std::unique_ptr<Pager>> open(const std::string& path, const StoreOptions& options = {});
  // Opens an existing store for reading only: no lock, no recovery, nothing
  // written. Reads come from a snapshot (the log's committed images plus the
  // main file) guarded by a fence; see snapshot_fence.hpp.
  static StorageResult<std::unique_ptr<Pager>> open_read_only(const std::string& path,
                                                              const StoreOptions& options = {});
  ~Pager();
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  // Releases the lock and closes the file; pages still cached stay readable.
  StorageStatus close();
  bool is_closed() const;
  const std::string& path() const { return path_; }
  bool is_read_only() const { return read_only_; }

  // ---- pages (page cache and page I/O) ----
  StorageResult<PageRef> read_page(std::uint32_t page_no);            // counted
  StorageResult<PageRef> read_page_uncounted(std::uint32_t page_no);  // scans
  // A page image with the reader's mark on it (below).
  struct MarkedPage {
    PageRef image;
    bool marked = false;
    // For a marked leaf whose records spill: the overflow pages their
    // chains take, which a walk passing over the leaf's cells counts as the
    // reads it spared (mark_page's `chains`).
    std::uint32_t spill_reads = 0;
    // Names the marked image, 0 when unmarked: a new one at each mark and at
    // each write that keeps the mark, never the same for two images in this
    // process, so that what a caller remembers of a marked leaf is known to
    // hold for as long as the serial it saw is still handed out with it.
    std::uint64_t serial = 0;
  };
  // What a walk along a leaf chain keeps of the pages it read ahead: where
  // the pages it asks for follow one another in the file, as the leaves of
  // a table loaded in key order do, the pages after the one asked for are
  // read with it in one system call, a run that grows to kMaxRun pages while
  // the walk stays in file order. One system call for each page of a scan of
  // 43,000 pages cost more than the copying of their bytes. A page is taken
  // from the run only while nothing was written since it was read, and its
  // checksum is tested then; anything else loads it as before, so the
  // bytes, errors and counts are those of a read of it alone.
  struct ReadAhead {
    static constexpr std::uint32_t kMaxRun = 16;
    std::uint32_t first = 0;                       // of `pages`
    std::vector<std::shared_ptr<PageData>> pages;  // a page taken is null
    std::uint32_t last = 0;                        // the page last loaded
    std::uint32_t run = 1;                         // pages the next read takes
    std::uint64_t since = 0;                       // the change record's end when read
  };
  // As read_page (counted) or read_page_uncounted, also telling whether
  // mark_page was called on this very image since it entered the cache.
  // A page the cache does not hold is loaded through `ahead` when given.
  StorageResult<MarkedPage> read_page_marked(std::uint32_t page_no, bool counted, ReadAhead* ahead = nullptr);
  // As read_page_marked(page_no, false), but leaving the cache as it is: a
  // page the cache does not hold is loaded and handed out only, with
  // `loaded` set. keep_peeked later keeps it as that read would have kept
  // it then, so that a reader working ahead of the walk it serves leaves
  // the cache as the walk would have, whether or not the walk gets there.
  struct PeekedPage {
    PageRef image;
    bool marked = false;
    bool loaded = false;
    std::uint64_t since = 0;  // the change record's end before the load
    std::uint32_t spill_reads = 0;  // as MarkedPage's
  };
  StorageResult<PeekedPage> peek_page_marked(std::uint32_t page_no, ReadAhead* ahead = nullptr);
  // Keeps the image of a peek that loaded it, as an uncounted read of it
  // would have: unless the cache holds the page by now or it changed since
  // the load.
  void keep_peeked(std::uint32_t page_no, const PeekedPage& page);
  // What read_page_uncounted(page_no) would hand out now, taken from a
  // peek that loaded the page, and kept as that read would keep it; none
  // when the read would find otherwise (the cache holds the page by now,
  // or it changed since the peek), for the caller to read it then.
  std::optional<PageRef> take_peeked(std::uint32_t page_no, const PeekedPage& page);
  // Does what read_page(page_no) would have done when `page` was peeked:
  // counts the read and keeps the image as the read would have (the
  // cache's own image stays where it holds the page by now). Without a
  // page (the peek failed), the read is only counted, as a failed read is.
  void count_peeked_read(std::uint32_t page_no, const PeekedPage* page);
  // Marks the cached image of `page_no` when it is still `image`. The mark
  // belongs to the image: a write of the page, its eviction or a reload
  // drops it. A scan uses it to remember that it found every record of a
  // leaf sound; a split, that an interior page is laid out packed.
  void mark_page(std::uint32_t page_no, const PageRef& image);
  // An overflow chain of a leaf's record: its first page and how many
  // pages it takes.
  struct Chain {
    std::uint32_t first = 0;
    std::uint32_t pages = 0;
  };
  // mark_page for a leaf whose records spill to overflow pages, read whole
  // along `chains` and found sound: the mark is set only when the cache
  // holds every page of each chain, linked as `chains` says, and names
  // none of them as changed since change mark `since` (taken before the
  // first of them was read), so that the images the records were checked
  // on are those it holds. Those pages are watched from then on: any change
  // of one (a write, a rollback, the cache letting it go, a snapshot
  // refresh) drops the leaf's mark and is noted in the change record as a
  // change of the leaf (kMarkDropped), as a change of the leaf's own image
  // would be, before the change of that page.
  void mark_page(std::uint32_t page_no, const PageRef& image, std::span<const Chain> chains,
                 std::uint64_t since);
  // The serial of the cached image of `page_no` when it is still `image`
  // and marked, else 0.
  std::uint64_t mark_serial(std::uint32_t page_no, const PageRef& image);
  // Counts a read of each page in turn as read_page_marked(page_no, true)
  // would, and of a leaf whose records spill the reads along their chains
  // (MarkedPage::spill_reads), for a caller that holds what it wants of the
  // leaves and their records already: up to the first page the cache does
  // not hold marked with its `serial`, which is counted no more than those
  // after it. How many were counted. No image is handed out, so none of
  // their lines is touched. `ahead` (0: none) is a page the caller expects
  // to ask about in its next call: where the cache would find it is
  // fetched meanwhile, as are the slots of all of `reads` before the first
  // is looked at, so that their misses overlap.
  struct MarkedRead {
    std::uint32_t page_no = 0;
    std::uint64_t serial = 0;
  };
  std::size_t count_marked_reads(std::span<const MarkedRead> reads, std::uint32_t ahead = 0);
  // Where the cache keeps the image of `page_no` now, or null: a hint for
  // prefetching only. Nothing is counted or loaded, and the image may be
  // dropped the moment the call returns, so the bytes must not be read.
  const void* cached_address(std::uint32_t page_no);
  // The cached image of `page_no`, or null: nothing is counted or loaded,
  // and its place in the eviction order stays. For hints that a caller
  // checks against what its counted reads find (btree/leaf_hints.hpp).
  PageRef cached_image(std::uint32_t page_no);
  // Prefetch only, for a walk that knows the pages it reads some steps on:
  // the line of `far`'s cache slot, and the lines where `near`'s cached
  // image and its share count begin. 0 for none. Nothing is counted,
  // loaded or touched. `look`, when given, is handed the cached image of
  // `inside` (a page that was `near` a step before, its first lines in
  // the cache by now) under the cache's lock, to fetch lines within it
  // that only its bytes tell: it may read the image, never keep it.
  void prefetch_pages(std::uint32_t near, std::uint32_t far, std::uint32_t inside = 0,
                      void (*look)(std::span<const std::uint8_t> image) = nullptr);
  // Where the record of changed cache entries stands: changes_since(mark)
  // later lists every page whose cached image was replaced or dropped
  // after it (written, rolled back, evicted), so that a caller holding
  // images of its own learns which of them the cache no longer holds.
  std::uint64_t change_mark();
  // Whether changes_since(mark) would list the changes since `mark`.
  bool change_record_reaches(std::uint64_t mark);
  // False when the record no longer reaches back to `mark` (it keeps the
  // latest few thousand changes), and always on a read-only pager, whose
  // snapshot refresh drops pages unrecorded. Pages may repeat.
  bool changes_since(std::uint64_t mark, std::vector<std::uint32_t>& out);
  // As changes_since, with kept[i] the KeysKept that note_keys_kept noted
  // for the change out[i] (kNotKept for any other).
  bool changes_since(std::uint64_t mark, std::vector<std::uint32_t>& out, std::vector<std::uint8_t>& kept);
  enum KeysKept : std::uint8_t {
    kNotKept = 0,
    // One inline record replaced by an inline one.
    kInlineKept = 1,
    // One record replaced where the old or the new one spills: the old
    // chain was freed and the new one written just before the leaf.
    kChainsMoved = 2,
    // Not a write: a leaf lost its mark as a page of one of its chains
    // changed, noted next; its image is as it was.
    kMarkDropped = 3,
    // A page of an overflow chain, written whole with a record's bytes
    // (overflow::write_chain).
    kChainWritten = 4,
    // One inline record taken out of a leaf, neither its first nor its
    // last: the leaf's other cells, its lowest and highest keys, its
    // overflow chains and its next-leaf pointer as they were.
    kInlineRemoved = 5,
  };
  // The write of `page_no` just made, the last change recorded, replaced
  // one record of a leaf under its key by one the writer vouches for as a
  // leaf's marker would (it passed the whole-record check), every other
  // cell, key, overflow chain and the next-leaf pointer as they were. A
  // memo of a table's leaf chain that finds only such changes of a leaf it
  // knows as sound keeps it as it knew it, without reading it again: an
  // UPDATE by id rewrites a leaf a row. With kChainsMoved the memo must
  // learn the leaf's chain pages anew, from the cache; those of the new
  // chain were noted kChainWritten. With kInlineRemoved the write took a
  // record out instead, as that says: a DELETE by id removes a row from
  // the middle of its leaf as a rule.
  void note_keys_kept(std::uint32_t page_no, KeysKept how = kInlineKept);
  // Counts `n` page reads that a caller answered from images it holds.
  void add_reads(std::uint64_t n) { reads_.fetch_add(n, std::memory_order_relaxed); }
  StorageResult<PageRef> ensure_present(std::uint32_t page_no);       // no bounds check
  StorageStatus write_page(std::uint32_t page_no, std::span<const std::uint8_t> bytes);
  // As write_page, taking a freshly built image without copying it.
  StorageStatus write_page(std::uint32_t page_no, std::shared_ptr<PageData> image);
  // As that write_page, for an image holding the cells of `from` and ones
  // the caller vouches for as the marker would: when the cached image is
  // still `from` and marked, the new image keeps the mark. Every cell of
  // `from` on overflow pages must be carried over with its chain, which the
  // mark still watches and whose reads it still counts.
  StorageStatus write_page_keeping_mark(std::uint32_t page_no, std::shared_ptr<PageData> image,
                                        const PageRef& from);
  // Runs `edit` on the bytes of the cached image of `page_no` itself, under
  // the cache lock, when that image is `mine`, is dirty in the open
  // transaction already (so its old contents are journaled, or live only in
  // this cache) and no holder but the cache and the caller has it. The
  // edit must leave the image a rewrite would have written; the page then
  // counts as written, as by write_page_keeping_mark when `keep_mark` (the
  // caller vouches for the cells it changed), as by write_page otherwise.
  // False, with nothing done, when the image does not qualify: the caller
  // writes a new image instead.
  // With `packed`, the caller vouches that the edit leaves a leaf laid out
  // packed (Entry::packed), for edit_packed_in_place to build on.
  template <class Edit>
  bool edit_in_place(std::uint32_t page_no, const PageRef& mine, bool keep_mark, Edit&& edit,
                     bool packed = false) {
    std::lock_guard lock(cache_mu_);
    std::uint8_t* bytes = editable_locked(page_no, mine, true);
    if (bytes == nullptr) return false;
    edit(bytes);
    note_edit_locked(page_no, keep_mark, packed);
    return true;
  }
  // As edit_in_place, only for an image that the edit before it left packed
  // and that nothing has written since; `edit` may still decline, returning
  // false, and then nothing is done. The image stays packed.
  template <class Edit>
  bool edit_packed_in_place(std::uint32_t page_no, const PageRef& mine, bool keep_mark, Edit&& edit) {
    std::lock_guard lock(cache_mu_);
    std::uint8_t* bytes = editable_locked(page_no, mine, true, true);
    if (bytes == nullptr || !edit(bytes)) return false;
    note_edit_locked(page_no, keep_mark, true);
    return true;
  }
  // As edit_in_place, and for a clean cached image as well (the first write
  // of the page in the open transaction), which no holder but the cache and
  // the caller has: its original is journaled first, as write_page journals
  // it (an error there is returned, nothing edited), and the page becomes
  // dirty as by write_page. A rollback drops a dirty image and reads the
  // page again (or takes the journal's copy), never this one. Rewriting a
  // leaf into a new image on its first write copied the whole page, most
  // of it out of cache, for a change of one cell.
  template <class Edit>
  StorageResult<bool> edit_in_place_first(std::uint32_t page_no, const PageRef& mine, bool keep_mark,
                                          Edit&& edit, bool packed = false) {
    if (edit_in_place(page_no, mine, keep_mark, edit, packed)) return true;
    {
      std::lock_guard lock(cache_mu_);
      if (editable_locked(page_no, mine, false) == nullptr) return false;
    }
    if (auto r = journal_original_page(page_no); !r) return fail(r.error());
    std::lock_guard lock(cache_mu_);
    std::uint8_t* bytes = editable_locked(page_no, mine, false);
    if (bytes == nullptr) return false;
    edit(bytes);
    note_first_edit_locked(page_no, keep_mark, packed);
    return true;
  }
  StorageResult<std::uint32_t> append_page();
  StorageResult<std::uint32_t> header_u32(std::size_t offset);
  StorageStatus write_header_u32(std::size_t offset, std::uint32_t value);
  StorageStatus write_header_u64(std::size_t offset, std::uint64_t value);
  // The sum of the u16 at `count_offset` of every page along the chain
  // that links through the u32 at `next_offset`, from `start`; `each`, when
  // set, sees every page's image in chain order. Images read from the file
  // are not kept.
  StorageResult<std::uint64_t> sum_chain_u16(
      std::uint32_t start, std::size_t count_offset, std::size_t next_offset,
      const std::function<void(std::span<const std::uint8_t>)>& each = {});
  StorageResult<std::uint32_t> file_page_count();
  // The commit counter of the header as this pager sees it.
  StorageResult<std::uint64_t> commit_counter();
  // Sets the cache budget (nullopt = unbounded) and trims the cache to it.
  void set_cache_budget(std::optional<std::uint64_t> pages);
  // Whether a budget is set.
  bool cache_bounded();
  std::size_t cached_pages();
  // The pages whose images the cache holds, those kept by uncounted reads
  // included.
  std::size_t held_pages();
  bool is_cached(std::uint32_t page_no);

  // ---- write transactions ----
  StorageStatus begin_write();
  StorageStatus commit();
  StorageStatus rollback();
  StorageStatus checkpoint();
  StorageStatus enable_wal_mode();
  bool in_transaction();
  // A number naming the open write transaction, never the same for two
  // transactions of this pager; 0 when none is open.
  std::uint64_t transaction_serial();
  WriteMark write_mark() { return WriteMark{transaction_serial(), page_writes()}; }
  // Whether `mark` was taken in the write transaction open now, with no
  // page written since. Only within one transaction: between two of them
  // another writer may have had the file.
  bool unchanged_since(const WriteMark& mark) {
    return mark.transaction != 0 && mark.page_writes == page_writes() && mark.transaction == transaction_serial();
  }
  bool is_wal_mode();
  // Frames in the attached write-ahead log (0 without one).
  std::uint64_t log_frame_count();

  // ---- read-only snapshots (pager_ro.cpp) ----
  // Passes at once for a read-write pager; SnapshotFence when a checkpoint
  // moved the store under the snapshot.
  StorageStatus check_snapshot_fence();
  // Takes a new snapshot in place; true when it moved.
  StorageResult<bool> refresh_ro_snapshot();

  // ---- counters ----
  std::uint64_t read_count() const { return reads_.load(std::memory_order_relaxed); }
  void reset_read_count() { reads_.store(0, std::memory_order_relaxed); }
  std::uint64_t full_scan_count() const { return full_scans_.load(std::memory_order_relaxed); }
  // Pages changed in memory since the pager opened; a caller compares two
  // readings to learn whether something it ran touched any page.
  std::uint64_t page_writes() const { return page_writes_.load(std::memory_order_relaxed); }
  void add_full_scan() { full_scans_.fetch_add(1, std::memory_order_relaxed); }
  void reset_full_scan_count() { full_scans_.store(0, std::memory_order_relaxed); }
  std::uint64_t cells_visited() const { return cells_visited_.load(std::memory_order_relaxed); }
  void add_cells_visited(std::uint64_t n) { cells_visited_.fetch_add(n, std::memory_order_relaxed); }
  void reset_cells_visited() { cells_visited_.store(0, std::memory_order_relaxed); }

 private:
  struct Entry {
    PageRef image;
    std::uint64_t stamp = 0;
    bool dirty = false;
    // A dirty image whose checksum trailer is not stamped yet: a page is
    // often rewritten many times in one transaction, and only the image that
    // is committed needs its checksum (stamp_dirty_locked).
    bool crc_pending = false;
    // mark_page was called on this image; a write of the page clears it
    // (stamping the checksum of a dirty image keeps it: the cells stay).
    bool marked = false;
    // Of a marked image: the pages of its records' overflow chains, all
    // watched (PageCache::watchers); 0 for a leaf whose records lie inline.
    // A writer's vouching keeps it with the mark, for the chains it carried
    // over.
    std::uint32_t spill_reads = 0;
    std::uint64_t serial = 0;  // MarkedPage::serial of a marked image
    // The last change of this image was an edit whose caller vouched that it
    // left a leaf laid out packed: its cells sound and back to back in cell
    // order from the end of the usable area down, the content start at the
    // last of them, and every byte between the cell pointers and that start
    // zero. Any other write, a load or a rollback's drop
    // leaves an entry without it.
    bool packed = false;
    // Of a mark with chains: the id its chain pages list the leaf under
    // (PageCache::watchers); it stays while the mark does. 32 bits, in the
    // entry's padding (a wider entry doubles the map's slots): two ids that
    // meet after the count wraps make at worst a change of a chain page the
    // leaf left drop its mark, as every such change once did.
    std::uint32_t watch = 0;
  };
  // With its page number and the map's tag, an entry fills a 64-byte slot of
  // PageMap; one byte more and every slot takes 128.
  static_assert(sizeof(Entry) <= 48);
  // Guarded by cache_mu_.
  struct PageCache {
    std::optional<std::uint64_t> budget;
    PageMap<Entry> pages;
    std::vector<std::uint32_t> dirty;  // pages with Entry::dirty, in first-write order
    std::uint64_t stamp = 0;
    // The pages whose entry changed, oldest first; changed[0] is change
    // number changed_base. Every replacement or removal of an entry of a
    // read-write pager is noted here (note_change_locked).
    std::vector<std::uint32_t> changed;
    // keys_kept[i]: what note_keys_kept noted for changed[i] (KeysKept).
    std::vector<std::uint8_t> keys_kept;
    std::uint64_t changed_base = 0;
    // Images a read-write pager read uncounted, kept apart from `pages` so
    // that they change no count, budget or eviction order: reading one
    // again costs no I/O. A page is in one of the two maps at most; a
    // write or a counted read moves it out. Held to the budget as well.
    PageMap<Entry> clean;
    // The overflow pages that marked leaves' records lie on, each with
    // those leaves (mark_page with chains); a change of such a page drops
    // their marks (unwatch_locked). A leaf may stay listed after its mark
    // went another way: its listing then names an id its entry no longer
    // carries, and a change of the page leaves the leaf's later mark, on
    // other chains, alone (a chain freed when its record moved is soon
    // written again as another page).
    struct Watch {
      std::uint32_t leaf = 0;
      std::uint32_t id = 0;  // Entry::watch when listed
    };
    PageMap<std::vector<Watch>> watchers;
  };
  // Guarded by writer_mu_.
  struct WriterState {
    std::optional<Journal> journal;
    std::unique_ptr<Wal> wal;
    std::uint32_t start_page_count = 0;
    bool txn_open = false;
    std::uint64_t txn_serial = 0;  // of the open transaction, or the last one
    bool wal_mode = false;
    // Set once a journal-mode commit has begun overwriting the main file;
    // a rollback must then put the journal's images back on disk.
    bool main_file_touched = false;
    // Set once that commit has deleted its journal file.
    bool journal_unlinked = false;
    // The commit counter this transaction writes: one past the value on
    // disk, known once page 1 is journaled.
    std::uint64_t next_counter = 0;
    // The old pages of a rollback that could not yet be put back on disk.
    // While it is pending the hot journal stays, and no new transaction may
    // begin (its journal would overwrite the hot one) until it succeeds.
    struct Restore {
      std::vector<journal::Record> records;
      std::uint32_t start_pages = 0;
      bool journal_hot = true;  // a hot journal with these records is on disk
    };
    std::optional<Restore> restore;
  };

  Pager(std::string path, File file, const StoreOptions& options, bool read_only = false);

  StorageStatus init_new_file();
  StorageStatus recover();
  StorageStatus attach_wal();

  // Cache helpers; cache_mu_ must be held.
  StorageResult<std::uint32_t> page_count_locked();
  StorageResult<PageRef> touch_or_load_locked(std::uint32_t page_no);
  // An uncounted read past the cache: loads the page and keeps the image
  // in cache_.clean, unless the page changed meanwhile. cache_mu_ not held.
  StorageResult<PageRef> load_uncounted(std::uint32_t page_no, ReadAhead* ahead = nullptr);
  // Whether the change record names `page_no` from change `since` on, or
  // no longer reaches back to it; cache_mu_ held.
  bool changed_since_locked(std::uint32_t page_no, std::uint64_t since) const;
  // load_uncounted's keeping of an image loaded after change `since`;
  // cache_mu_ held.
  void keep_uncounted_locked(std::uint32_t page_no, const PageRef& image, std::uint64_t since);
  // `keep_from`: the mark stays when the cached image is this one.
  void put_dirty_locked(std::uint32_t page_no, std::shared_ptr<PageData> image, bool stamp_now = false,
                        const PageData* keep_from = nullptr);
  // Stamps the checksum of every dirty page that still lacks one.
  void stamp_dirty_locked();
  void enforce_budget_locked(std::optional<std::uint32_t> exempt);
  void note_change_locked(std::uint32_t page_no);
  // The marks of the leaves watching `page_no` dropped, each noted as a
  // change of its leaf.
  void unwatch_locked(std::uint32_t page_no);
  // The entry of `page_no` in either map, or null.
  Entry* entry_locked(std::uint32_t page_no);
  // An entry's mark taken away.
  static void unmark(Entry& e) {
    e.marked = false;
    e.spill_reads = 0;
    e.serial = 0;
    e.watch = 0;
  }
  // Drops a kept uncounted image, noting the change.
  void drop_clean_locked(PageMap<Entry>::iterator it);
  // The bytes of `page_no`'s cached image when it is `mine`, no holder but
  // the cache and the caller has it, and it is dirty (edit_in_place) or
  // clean (edit_in_place_first), else null; then each one's bookkeeping
  // after the edit (note_first_edit_locked: put_dirty_locked's, the image
  // staying where it is).
  // With `packed_only`, null too for an image not marked packed.
  std::uint8_t* editable_locked(std::uint32_t page_no, const PageRef& mine, bool dirty,
                                bool packed_only = false);
  void note_edit_locked(std::uint32_t page_no, bool keep_mark, bool packed = false);
  void note_first_edit_locked(std::uint32_t page_no, bool keep_mark, bool packed = false);
  void drop_dirty_locked();

  // Puts in `image` the bytes that stand for the main file's page: a
  // rollback's old image or the log's frame. False when neither holds the
  // page; writer_mu_ held.
  StorageResult<bool> newer_than_file_locked(std::uint32_t page_no, PageData& image);
  // Loads a page from the log or the main file and tests its checksum.
  StorageResult<PageRef> load_page(std::uint32_t page_no);
  // load_page through `ahead` (ReadAhead), the change record's end being
  // `since`; cache_mu_ not held.
  StorageResult<PageRef> load_page_ahead(std::uint32_t page_no, ReadAhead& ahead, std::uint64_t since);
  StorageResult<PageRef> load_page_read_only(std::uint32_t page_no);
  StorageStatus read_file_at(std::span<std::uint8_t> buf, std::uint64_t offset);
  StorageStatus read_file_scattered(std::span<const std::span<std::uint8_t>> bufs, std::uint64_t offset);
  StorageStatus journal_original_page(std::uint32_t page_no);
  // Journals page 1 and changes it by `edit(bytes)`: where it lies when the
  // cache alone holds it dirty, else on a copy put in its place.
  template <class Edit>
  StorageStatus edit_header(Edit&& edit);
  // edit_header's edit of `page1`, the cached header; cache_mu_ held.
  template <class Edit>
  void edit_header_locked(const PageRef& page1, Edit&& edit);
  // Raises the commit counter of a rollback-journal commit that changes pages.
  StorageStatus raise_commit_counter();

  StorageStatus commit_journal(WriterState& ws, const std::vector<std::pair<std::uint32_t, PageRef>>& pages);
  StorageStatus commit_wal(WriterState& ws, const std::vector<std::pair<std::uint32_t, PageRef>>& pages,
                           std::uint32_t page_count);
  StorageStatus restore_main_file(const std::vector<journal::Record>& records, std::uint32_t start_pages,
                                  bool write_images);
  // Finishes writer_.restore; writer_mu_ must be held.
  StorageStatus finish_restore_locked();

  const std::string path_;
  const bool read_only_ = false;
  FileSystem& fs_;  // the file system of file_, also after close()
  const std::uint64_t auto_checkpoint_frames_;
  // Present only in a read-only pager. Replaced only by a refresh, which the
  // caller runs with the pager held exclusively; it locks itself inside.
  std::unique_ptr<ReadOnlyFence> fence_;

  // Shared by reads of the main file at a position (read_file_at), held
  // alone by everything else on file_.
  mutable std::shared_mutex file_mu_;
  File file_;  // guarded by file_mu_; closed after close()

  std::mutex cache_mu_;
  PageCache cache_;

  std::mutex writer_mu_;
  WriterState writer_;

  std::atomic<std::uint64_t> reads_{0};
  std::atomic<std::uint64_t> full_scans_{0};
  std::atomic<std::uint64_t> page_writes_{0};
  std::atomic<std::uint64_t> cells_visited_{0};
};

}  // namespace vmn::store
