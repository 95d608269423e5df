// Pager opening, closing and the store file header. The store file's pages,
// their checksum trailer and the header on page 1 are laid out as
// docs/formats.md describes ("The store file").
#include "vmn/store/pager.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include "be.hpp"
#include "crc.hpp"
#include "vmn/store/snapshot_fence.hpp"
#include "vmn/store/wal.hpp"
#include "write_back_lock.hpp"

namespace vmn::store {

namespace {
constexpr char kMagic[16] = "DORRA storage 1";
}

std::uint32_t page_checksum(std::span<const std::uint8_t> image) {
  return crc32_ieee(image.data(), USABLE_SIZE);
}

std::uint32_t stored_checksum(std::span<const std::uint8_t> image) {
  return be::get32(image.data() + USABLE_SIZE);
}

Pager::Pager(std::string path, File file, const StoreOptions& options, bool read_only)
    : path_(std::move(path)),
      read_only_(read_only),
      fs_(file.fs()),
      auto_checkpoint_frames_(options.auto_checkpoint_frames != 0 ? options.auto_checkpoint_frames
                                                                  : wal::kAutoCheckpointFrames),
      file_(std::move(file)) {}

Pager::~Pager() = default;  // closing the descriptor releases the lock

StorageResult<std::unique_ptr<Pager>> Pager::open(const std::string& path, const StoreOptions& options) {
  FileSystem& fs = options.file_system != nullptr ? *options.file_system : real_file_system();
  auto file = File::open_regular(fs, path, O_RDWR | O_CREAT);
  if (!file) return fail(file.error());
  // flock locks belong to the open file description: a second open of the
  // same file conflicts even inside this process, and closing some other
  // descriptor of the file does not drop the lock (unlike fcntl locks).
  if (::flock(file->fd(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    std::string why = err == EWOULDBLOCK ? std::string("try_lock failed because the operation would block")
                                         : IoError::from_errno(err).text();
    return fail(StorageError::io(IoKind::WouldBlock, "store is locked: " + why));
  }
  auto size = file->size();
  if (!size) return fail(size.error());
  std::unique_ptr<Pager> pager(new Pager(path, std::move(*file), options));
  if (*size == 0) {
    if (auto r = pager->init_new_file(); !r) return fail(r.error());
    return pager;
  }
  if (auto r = pager->recover(); !r) return fail(r.error());
  if (auto r = pager->read_page(1); !r) return fail(r.error());
  if (auto r = pager->attach_wal(); !r) return fail(r.error());
  return pager;
}

StorageStatus Pager::init_new_file() {
  PageData page1{};
  std::memcpy(page1.data(), kMagic, sizeof kMagic);
  be::put16(page1.data() + 16, PAGE_SIZE);
  page1[18] = 1;
  page1[19] = 1;
  be::put32(page1.data() + HDR_PAGE_COUNT, 3);
  PageData zero{};
  if (auto r = write_page(1, page1); !r) return r;
  if (auto r = write_page(2, zero); !r) return r;
  if (auto r = write_page(3, zero); !r) return r;
  if (in_transaction()) return {};
  if (auto r = begin_write(); !r) return r;
  return commit();
}

StorageStatus Pager::recover() {
  std::uint8_t version = 0;
  {
    std::lock_guard lock(file_mu_);
    // Playback rewrites the main file in place, as a commit does.
    auto write_back = WriteBackLock::try_acquire(file_);
    if (!pos_io::read_exact_at(file_, {&version, 1}, HDR_WRITE_VERSION)) return {};
    if (version == 2) {
      // A hot journal beside a write-ahead store comes only from a switch to
      // write-ahead mode that was cut short (Pager::enable_wal_mode commits
      // page 1 through the journal): it holds page 1 from before the switch,
      // possibly over a torn image, so it is played back first.
      if (auto r = journal::recover(file_, journal::journal_path(path_)); !r) return r;
      if (!pos_io::read_exact_at(file_, {&version, 1}, HDR_WRITE_VERSION)) return {};
      if (version != 2) return {};
      return wal::recover(file_, path_);
    }
    return journal::recover(file_, journal::journal_path(path_));
  }
}

StorageStatus Pager::attach_wal() {
  std::uint8_t version = 0;
  if (auto r = read_file_at({&version, 1}, HDR_WRITE_VERSION); !r) return r;
  if (version != 2) return {};
  std::lock_guard lock(writer_mu_);
  if (writer_.wal) return {};
  auto wal = Wal::open(fs_, path_);
  if (!wal) return fail(wal.error());
  writer_.wal = std::move(*wal);
  writer_.wal_mode = true;
  return {};
}

StorageStatus Pager::close() {
  {
    // Only what the cache held stays readable: an uncounted read of any
    // other page fails as it did before it was kept.
    std::lock_guard lock(cache_mu_);
    for (const auto& kept : cache_.clean) note_change_locked(kept.first);
    cache_.clean.clear();
  }
  {
    std::lock_guard lock(writer_mu_);
    writer_.wal.reset();
  }
  std::lock_guard lock(file_mu_);
  if (!file_.is_open()) return {};
  if (!read_only_ && ::flock(file_.fd(), LOCK_UN) != 0) return fail(StorageError::from_errno(errno));
  file_.close();
  return {};
}

bool Pager::is_closed() const {
  std::lock_guard lock(file_mu_);
  return !file_.is_open();
}

StorageStatus Pager::read_file_at(std::span<std::uint8_t> buf, std::uint64_t offset) {
  // Shared: reads at a position need no order among themselves, and a leaf
  // walk may read on two threads at once.
  std::shared_lock lock(file_mu_);
  if (!file_.is_open()) return fail(StorageError::io(IoKind::NotConnected, "pager file already closed"));
  return pos_io::read_exact_at(file_, buf, offset);
}

StorageStatus Pager::read_file_scattered(std::span<const std::span<std::uint8_t>> bufs, std::uint64_t offset) {
  std::shared_lock lock(file_mu_);
  if (!file_.is_open()) return fail(StorageError::io(IoKind::NotConnected, "pager file already closed"));
  return pos_io::read_scattered_at(file_, bufs, offset);
}

StorageResult<std::uint32_t> Pager::file_page_count() {
  std::lock_guard lock(file_mu_);
  if (!file_.is_open()) return fail(StorageError::io(IoKind::NotConnected, "pager file already closed"));
  auto size = file_.size();
  if (!size) return fail(size.error());
  std::uint64_t pages = *size / PAGE_SIZE;
  return pages > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(pages);
}

}  // namespace vmn::store
