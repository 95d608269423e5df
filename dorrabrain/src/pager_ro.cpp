// The read-only pager: opening without a lock, page loads through the
// snapshot and its fence, the fence check and the refresh.
//
// A read-only pager never writes and never recovers; a writer in another
// process may append to the log, checkpoint or rewrite the main file at any
// time. Pages the snapshot holds from the log are served from memory; every
// other page comes from the main file and is verified after the read (see
// snapshot_fence.hpp), so a checkpoint in progress is reported as
// SnapshotFence rather than as a mixed or torn view. A rollback-journal
// writer rewrites pages in place, page 1 with its raised commit counter
// first; each main-file read checks the counter before and after. No lock
// is taken: a reader never makes a writer wait.
#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "vmn/store/pager.hpp"
#include "vmn/store/snapshot_fence.hpp"

namespace vmn::store {

namespace {
StorageError closed_error() { return StorageError::io(IoKind::NotConnected, "pager file already closed"); }
}  // namespace

StorageResult<std::unique_ptr<Pager>> Pager::open_read_only(const std::string& path,
                                                           const StoreOptions& options) {
  FileSystem& fs = options.file_system != nullptr ? *options.file_system : real_file_system();
  auto file = File::open_regular(fs, path, O_RDONLY);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  if (*size == 0) return integrity_fail("open_read_only: store file is empty");
  std::unique_ptr<Pager> pager(new Pager(path, std::move(*file), options, true));
  // A commit between the capture and the first read fences the new
  // snapshot at once; nobody holds it yet, so it is taken again.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    auto fence = ReadOnlyFence::capture(pager->file_, path);
    if (!fence) return fail(fence.error());
    pager->fence_ = std::move(*fence);
    auto page1 = pager->read_page(1);
    if (page1) return pager;
    if (attempt == kAttempts || page1.error().kind() != StorageError::Kind::SnapshotFence) return fail(page1.error());
  }
}

StorageResult<PageRef> Pager::load_page_read_only(std::uint32_t page_no) {
  if (auto img = fence_->log_image(page_no)) {
    std::uint32_t want = stored_checksum(*img), got = page_checksum(*img);
    if (want != got) return fail(StorageError::crc_mismatch(page_no, want, got));
    return PageRef(std::move(img));
  }
  // Filled whole by the read below, or not handed out.
  auto image = new_page_image();
  bool crc_ok = false;
  {
    std::lock_guard lock(file_mu_);
    if (!file_.is_open()) return fail(closed_error());
    // The counter before the read and again after it (verify_main_read): a
    // rollback-journal commit that rewrote the page in between wrote a new
    // counter first.
    if (auto r = fence_->check(file_); !r) return fail(r.error());
    if (auto r = pos_io::read_exact_at(file_, *image, std::uint64_t{page_no - 1} * PAGE_SIZE); !r) {
      // A short read may be a file cut under the reader: the fence decides.
      if (auto f = fence_->check(file_); !f) return fail(f.error());
      return fail(r.error());
    }
    crc_ok = stored_checksum(*image) == page_checksum(*image);
    if (auto v = fence_->verify_main_read(file_, page_no, *image, crc_ok); !v) return fail(v.error());
  }
  if (!crc_ok) return fail(StorageError::crc_mismatch(page_no, stored_checksum(*image), page_checksum(*image)));
  return PageRef(std::move(image));
}

StorageStatus Pager::check_snapshot_fence() {
  if (!fence_) return {};
  std::lock_guard lock(file_mu_);
  if (!file_.is_open()) return fail(closed_error());
  return fence_->check(file_);
}

StorageResult<bool> Pager::refresh_ro_snapshot() {
  if (!read_only_) return integrity_fail("refresh_ro_snapshot: pager is not read-only");
  if (!fence_) return integrity_fail("refresh_ro_snapshot: read-only pager has no snapshot fence");
  ReadOnlyFence::Refresh plan;
  {
    std::lock_guard lock(file_mu_);
    if (!file_.is_open()) return fail(closed_error());
    auto r = fence_->refresh(file_);
    if (!r) return fail(r.error());
    plan = std::move(*r);
  }
  if (!plan.moved) return false;
  std::lock_guard lock(cache_mu_);
  auto drop = [&](std::uint32_t p) {
    unwatch_locked(p);
    cache_.pages.erase(p);
    std::erase(cache_.dirty, p);
  };
  if (plan.drop_all) {
    cache_.pages.clear();
    cache_.dirty.clear();
    cache_.watchers.clear();
  } else {
    for (std::uint32_t p : plan.drop) drop(p);
  }
  return true;
}

}  // namespace vmn::store
