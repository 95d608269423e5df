// Write transactions of the pager (rollback-journal side; the write-ahead
// branches call into Wal, see wal.hpp).
//
// Journal-mode commit order, on which crash safety rests:
//   1. journal records + trailer      2. sync journal
//   3. journal record count (commit point)   4. sync journal
//   5. main-file page writes           6. sync main file
//   7. unlink journal                  8. sync directory
// A crash before 4 leaves a journal with count 0 (ignored, main file
// untouched); after 4 the journal is hot and the next open plays it back.
//
// Read-only pagers read the main file without any lock. Every commit that
// changes pages raises the header's commit counter, and step 5 writes the
// pages in ascending order, page 1 first: a reader that compares the
// counter before and after each main-file read sees it move whenever a page
// it read was rewritten (snapshot_fence.hpp). Everything else that rewrites
// the main file in place (the restore after a failed commit, the playback of
// a hot journal) also writes page 1 before any other page, and the journal
// keeps page 1 with the counter one past the new one: whatever plays it back
// restores the old pages under a value that no reader has seen. Steps 3 to
// 7 only set the write-back mark (write_back_lock.hpp), which no writer ever
// waits for.
#include <algorithm>
#include <cstring>

#include "be.hpp"
#include "crash_point.hpp"
#include "vmn/store/pager.hpp"
#include "vmn/store/wal.hpp"
#include "write_back_lock.hpp"

namespace vmn::store {

bool Pager::in_transaction() {
  std::lock_guard lock(writer_mu_);
  return writer_.txn_open;
}

std::uint64_t Pager::transaction_serial() {
  std::lock_guard lock(writer_mu_);
  return writer_.txn_open ? writer_.txn_serial : 0;
}

bool Pager::is_wal_mode() {
  std::lock_guard lock(writer_mu_);
  return writer_.wal_mode;
}

std::uint64_t Pager::log_frame_count() {
  std::lock_guard lock(writer_mu_);
  return writer_.wal ? writer_.wal->frame_count() : 0;
}

StorageStatus Pager::begin_write() {
  if (read_only_) return integrity_fail("begin_write: pager is read-only");
  auto count = header_u32(HDR_PAGE_COUNT);
  if (!count) return fail(count.error());
  std::lock_guard lock(writer_mu_);
  if (writer_.txn_open) return integrity_fail("begin_write: a transaction is already open");
  // A rollback left its old pages off the disk: creating a journal now would
  // overwrite the hot one that still holds them.
  if (writer_.restore) {
    if (auto r = finish_restore_locked(); !r) return r;
  }
  if (!writer_.wal_mode) {
    writer_.journal.reset();
    auto journal = Journal::create(fs_, path_);
    // A failed begin leaves no transaction behind: otherwise later single
    // changes would join it and "commit" without ever writing.
    if (!journal) return fail(journal.error());
    if (fail_point("begin_write.journal")) return fail(StorageError::io(IoKind::Other, "injected failure"));
    writer_.journal.emplace(std::move(*journal));
  }
  writer_.txn_open = true;
  ++writer_.txn_serial;
  writer_.start_page_count = *count;
  writer_.main_file_touched = false;
  writer_.journal_unlinked = false;
  return {};
}

StorageStatus Pager::journal_original_page(std::uint32_t page_no) {
  std::lock_guard lock(writer_mu_);
  if (!writer_.txn_open || writer_.wal_mode || !writer_.journal) return {};
  if (page_no == 0 || page_no > writer_.start_page_count || writer_.journal->has(page_no)) return {};
  std::vector<std::uint8_t> image(PAGE_SIZE);
  if (auto r = read_file_at(image, std::uint64_t{page_no - 1} * PAGE_SIZE); !r) return r;
  if (page_no == 1) {
    std::uint8_t* counter = image.data() + HDR_COMMIT_COUNTER;
    std::uint64_t on_disk = be::get64(counter);
    writer_.next_counter = on_disk + 1;
    // A damaged page 1 keeps its bad checksum: playback must not bless it.
    bool sound = stored_checksum(image) == page_checksum(image);
    be::put64(counter, on_disk + 2);
    if (sound) be::put32(image.data() + USABLE_SIZE, page_checksum(image));
  }
  writer_.journal->record_original(page_no, std::move(image));
  return {};
}

StorageStatus Pager::raise_commit_counter() {
  {
    std::lock_guard lock(cache_mu_);
    if (cache_.dirty.empty()) return {};
  }
  {
    std::lock_guard lock(writer_mu_);
    if (!writer_.txn_open || writer_.wal_mode || !writer_.journal) return {};
  }
  // A file being created has nothing on disk to journal and no reader.
  auto on_disk = file_page_count();
  if (!on_disk) return fail(on_disk.error());
  if (*on_disk == 0) return {};
  if (auto r = journal_original_page(1); !r) return r;
  std::uint64_t next = 0;
  {
    std::lock_guard lock(writer_mu_);
    next = writer_.next_counter;
  }
  return write_header_u64(HDR_COMMIT_COUNTER, next);
}

StorageStatus Pager::commit() {
  if (auto r = raise_commit_counter(); !r) return r;
  std::vector<std::pair<std::uint32_t, PageRef>> pages;
  {
    std::lock_guard lock(cache_mu_);
    stamp_dirty_locked();
    pages.reserve(cache_.dirty.size());
    for (std::uint32_t p : cache_.dirty) pages.emplace_back(p, cache_.pages.at(p).image);
  }
  std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto count = header_u32(HDR_PAGE_COUNT);
  if (!count) return fail(count.error());
  {
    std::lock_guard lock(writer_mu_);
    if (!writer_.txn_open) return integrity_fail("commit: no transaction is open");
    auto r = writer_.wal_mode ? commit_wal(writer_, pages, *count) : commit_journal(writer_, pages);
    if (!r) return r;
    writer_.txn_open = false;
  }
  std::lock_guard lock(cache_mu_);
  for (std::uint32_t p : cache_.dirty) {
    auto it = cache_.pages.find(p);
    if (it != cache_.pages.end()) it->second.dirty = false;
  }
  cache_.dirty.clear();
  enforce_budget_locked(std::nullopt);
  return {};
}

StorageStatus Pager::commit_journal(WriterState& ws,
                                    const std::vector<std::pair<std::uint32_t, PageRef>>& pages) {
  if (ws.journal) {
    if (auto r = ws.journal->write_records(); !r) return r;
    crash_point("commit.after_journal_records");
    if (auto r = ws.journal->sync(); !r) return r;
    crash_point("commit.after_journal_sync");
  }
  // Set before the journal turns hot and cleared once it is gone: a reader
  // that finds a hot journal and no mark knows that no commit is running
  // and that the main file may be torn.
  std::optional<WriteBackLock> write_back;
  {
    std::lock_guard lock(file_mu_);
    if (!file_.is_open()) return fail(StorageError::io(IoKind::NotConnected, "pager file already closed"));
    write_back.emplace(WriteBackLock::try_acquire(file_));
  }
  crash_point("commit.after_write_back_lock");
  if (ws.journal) {
    if (auto r = ws.journal->write_count(); !r) return r;
    crash_point("commit.after_journal_count");
    if (auto r = ws.journal->sync(); !r) return r;
    crash_point("commit.after_count_sync");
  }
  {
    std::lock_guard lock(file_mu_);
    if (!file_.is_open()) return fail(StorageError::io(IoKind::NotConnected, "pager file already closed"));
    ws.main_file_touched = true;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const auto& [p, image] = pages[i];
      if (auto r = pos_io::write_all_at(file_, *image, std::uint64_t{p - 1} * PAGE_SIZE); !r) return r;
      if (i == 0) {
        crash_point("commit.after_first_page");
        if (fail_point("commit.after_first_page")) return fail(StorageError::io(IoKind::Other, "injected failure"));
      }
    }
    crash_point("commit.after_main_writes");
    if (auto r = fsync_file(file_); !r) return r;
  }
  crash_point("commit.after_main_sync");
  // The journal's records stay in memory until the commit has finished: a
  // rollback after any later failure still needs the old pages.
  std::string jpath = journal::journal_path(path_);
  if (auto r = remove_file(fs_, jpath); !r && r.error().io_kind() != IoKind::NotFound) return r;
  ws.journal_unlinked = true;
  write_back.reset();
  crash_point("commit.after_unlink");
  if (fail_point("commit.after_unlink")) return fail(StorageError::io(IoKind::Other, "injected failure"));
  if (auto r = sync_directory(fs_, jpath); !r) return r;
  ws.journal.reset();
  ws.main_file_touched = false;
  ws.journal_unlinked = false;
  return {};
}

StorageStatus Pager::commit_wal(WriterState& ws, const std::vector<std::pair<std::uint32_t, PageRef>>& pages,
                                std::uint32_t page_count) {
  if (pages.empty()) return {};
  if (!ws.wal) return integrity_fail("commit: WAL mode without a writer");
  std::vector<std::pair<std::uint32_t, const std::uint8_t*>> frames;
  frames.reserve(pages.size());
  for (const auto& [p, image] : pages) frames.emplace_back(p, image->data());
  if (auto r = ws.wal->append_frames(frames, page_count); !r) {
    ws.wal->reset_uncommitted();
    return r;
  }
  crash_point("commit.after_wal_frames");
  if (ws.wal->frame_count() >= auto_checkpoint_frames_) {
    // The frames are durable: this commit has succeeded whatever the
    // checkpoint does. Failing it here would leave the transaction open and
    // make callers undo counts of rows that are committed. The log stays
    // over the threshold, so the next commit tries the checkpoint again.
    // This commit's images are still at hand and need not be read back.
    std::lock_guard lock(file_mu_);
    if (file_.is_open()) (void)ws.wal->checkpoint(file_, frames);
  }
  return {};
}

// Puts the committed state back on disk after a commit failed past its
// commit point: the journal's images are rewritten and synced and the file
// is cut back to its old length. Without `write_images` only the length is
// restored.
StorageStatus Pager::restore_main_file(const std::vector<journal::Record>& records, std::uint32_t start_pages,
                                       bool write_images) {
  std::lock_guard lock(file_mu_);
  if (!file_.is_open()) return fail(StorageError::io(IoKind::NotConnected, "pager file already closed"));
  std::optional<WriteBackLock> write_back;
  if (write_images) {
    write_back.emplace(WriteBackLock::try_acquire(file_));
    // Page 1 first, with its counter raised past every value a reader has
    // seen: a reader whose snapshot is the failed commit's new state (its
    // journal may have been gone for a while) is fenced before any page of
    // that state is taken back.
    for (bool first : {true, false}) {
      for (const auto& r : records) {
        if ((r.page_no == 1) != first) continue;
        auto w = pos_io::write_all_at(file_, r.image, std::uint64_t{r.page_no - 1} * PAGE_SIZE);
        if (!w) return w;
        if (fail_point("rollback.restore")) return fail(StorageError::io(IoKind::Other, "injected failure"));
      }
    }
  }
  auto size = file_.size();
  if (!size) return fail(size.error());
  std::uint64_t keep = std::uint64_t{start_pages} * PAGE_SIZE;
  if (*size > keep) {
    if (auto t = file_.truncate(keep); !t) return t;
  }
  if (write_images) return fsync_file(file_);
  return {};
}

StorageStatus Pager::rollback() {
  std::unique_lock wlock(writer_mu_);
  if (!writer_.txn_open) return {};
  if (writer_.wal_mode) {
    if (writer_.wal) writer_.wal->reset_uncommitted();
    writer_.txn_open = false;
    wlock.unlock();
    std::lock_guard lock(cache_mu_);
    drop_dirty_locked();
    return {};
  }
  std::uint32_t start_pages = writer_.start_page_count;
  bool touched = writer_.main_file_touched;
  std::vector<journal::Record> records;
  if (writer_.journal) records = writer_.journal->records();
  writer_.journal.reset();
  writer_.txn_open = false;
  if (touched) writer_.restore = WriterState::Restore{records, start_pages, !writer_.journal_unlinked};
  writer_.main_file_touched = false;
  writer_.journal_unlinked = false;
  wlock.unlock();
  {
    std::lock_guard lock(cache_mu_);
    drop_dirty_locked();
    for (const auto& r : records) {
      // Untouched, the file still holds page 1 with the old counter; the
      // journal's copy carries the raised one, meant only for playback.
      if (r.page_no == 1 && !touched) {
        cache_.pages.erase(1);
        continue;
      }
      auto image = std::make_shared<PageData>();
      std::memcpy(image->data(), r.image.data(), PAGE_SIZE);
      cache_.pages[r.page_no] = Entry{std::move(image), ++cache_.stamp, false};
    }
  }
  if (touched) {
    std::lock_guard lock(writer_mu_);
    return finish_restore_locked();
  }
  // The main file was not written: only pages appended by the transaction
  // may have to go.
  if (auto r = restore_main_file(records, start_pages, false); !r) return r;
  (void)remove_file(fs_, journal::journal_path(path_));
  return {};
}

// The main file was partly or wholly overwritten by a commit that then
// failed, and the journal holds the only copy of the old pages: they are
// written back, the file is cut to its old length and synced, and only then
// is the journal deleted. On failure the journal stays for the next open
// (or the next begin_write) to finish the job.
StorageStatus Pager::finish_restore_locked() {
  WriterState::Restore& r = *writer_.restore;
  std::string jpath = journal::journal_path(path_);
  if (!r.journal_hot) {
    // The commit got as far as deleting its journal, so the main file holds
    // the whole new state: a hot journal is written again first, so that a
    // crash during the restore is still undone at the next open.
    auto j = Journal::create(fs_, path_);
    if (!j) return fail(j.error());
    // Page 1 first, so that a playback of this journal, like the restore
    // below, fences the readers of the new state before it writes any other
    // page.
    for (bool first : {true, false}) {
      for (const auto& rec : r.records)
        if ((rec.page_no == 1) == first) j->record_original(rec.page_no, rec.image);
    }
    if (auto w = j->write_records(); !w) return w;
    if (auto s = j->sync(); !s) return s;
    if (auto w = j->write_count(); !w) return w;
    if (auto s = j->sync(); !s) return s;
    r.journal_hot = true;
  }
  if (auto s = restore_main_file(r.records, r.start_pages, true); !s) return s;
  writer_.restore.reset();
  (void)remove_file(fs_, jpath);
  return {};
}

StorageStatus Pager::checkpoint() {
  std::lock_guard lock(writer_mu_);
  if (!writer_.wal) return {};
  std::lock_guard flock(file_mu_);
  return writer_.wal->checkpoint(file_);
}

StorageStatus Pager::enable_wal_mode() {
  if (read_only_) return integrity_fail("enable_wal_mode: pager is read-only");
  {
    std::lock_guard lock(cache_mu_);
    std::lock_guard wlock(writer_mu_);
    if (writer_.wal_mode) return {};
    // The switch commits page 1 on its own; inside a transaction that would
    // put uncommitted changes on disk with it.
    if (writer_.txn_open) return integrity_fail("enable_wal_mode: a write transaction is open");
    if (!cache_.dirty.empty()) return integrity_fail("enable_wal_mode: uncommitted page changes are pending");
  }
  // The log exists before page 1 names it, so a store in write-ahead mode
  // never lacks one.
  auto wal = Wal::open(fs_, path_);
  if (!wal) return fail(wal.error());
  auto cur = ensure_present(1);
  if (!cur) return fail(cur.error());
  auto image = new_page_image();
  *image = **cur;
  (*image)[18] = 2;
  (*image)[19] = 2;
  // Page 1 holds the whole file's header: rewriting it in place unguarded,
  // a torn write would leave a store that no longer opens. It goes through
  // an ordinary journal commit instead; recovery plays a journal left by an
  // interrupted switch before looking at the log (Pager::recover).
  if (auto r = begin_write(); !r) return r;
  auto r = write_page(1, std::move(image));
  if (r) r = commit();
  if (!r) {
    (void)rollback();
    return r;
  }
  std::lock_guard lock(writer_mu_);
  writer_.wal = std::move(*wal);
  writer_.wal_mode = true;
  return {};
}

}  // namespace vmn::store
