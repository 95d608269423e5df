// The real file system, the file-handle owner and directory sync.
#include "vmn/store/pos_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vmn/platform/file_path.hpp"

namespace vmn::store {

namespace {

// OS-reported failures keep their errno through from_errno; any other platform failure becomes
// IoKind::Other with the error's own text.
StorageError from_file_error(const vmn::platform::FileError& e) {
  if (e.from_os()) return StorageError::from_errno(e.code);
  return StorageError::io(IoKind::Other, e.own_text);
}

// Moves all of the buffers' bytes at `offset` by `op` (preadv or pwritev),
// call after call, however few bytes each moves; a call that moves none is
// the error `none`. EINTR repeats the call.
template <class Op>
StorageStatus vectored_at(std::vector<iovec>& iov, std::uint64_t offset, Op&& op, IoKind none,
                          const char* none_text) {
  // Leading zero-length buffers are skipped first, so a list with no bytes to move returns success
  // without a single system call.
  std::size_t first = 0;
  while (first < iov.size() && iov[first].iov_len == 0) ++first;
  while (first < iov.size()) {
    // At most IOV_MAX buffers go into one call; the rest wait for later rounds.
    int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = op(iov.data() + first, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(StorageError::from_errno(errno));
    }
    // A call that moves no bytes while bytes remain means end of file on a read or no progress on
    // a write; without this check the loop would retry forever.
    if (n == 0) return fail(StorageError::io(none, none_text));
    offset += static_cast<std::uint64_t>(n);
    // Consumes `n` bytes across the buffers in order, shrinking a partly done buffer in place.
    // Example: buffers of 4096 and 4096 and a call that moves 5000 leave the first empty (`first`
    // becomes 1) and the second at its base plus 904 with 3192 left, while `offset` has grown by
    // 5000.
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      std::size_t take = std::min(left, iov[first].iov_len);
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + take;
      iov[first].iov_len -= take;
      left -= take;
      if (iov[first].iov_len == 0) ++first;
    }
    while (first < iov.size() && iov[first].iov_len == 0) ++first;
  }
  return {};
}

class RealFileSystem final : public FileSystem {
 public:
  // With `regular`, the platform helper opens the file and ownership of its descriptor passes to
  // the caller through release(). Otherwise the path is checked and ::open is retried on EINTR,
  // always with O_CLOEXEC added.
  StorageResult<int> open(const std::string& path, int flags, unsigned mode, bool regular) override {
    if (regular) {
      auto fd = vmn::platform::open_regular(path, flags, mode);
      if (!fd) return fail(from_file_error(fd.error()));
      return fd->release();
    }
    if (auto ok = vmn::platform::check_path(path); !ok) return fail(from_file_error(ok.error()));
    int fd;
    do {
      fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(StorageError::from_errno(errno));
    return fd;
  }

  // The result of ::close is ignored: there is nothing to return it through.
  void close(int fd) override { ::close(fd); }

  StorageResult<std::uint64_t> size(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(StorageError::from_errno(errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  StorageStatus truncate(int fd, std::uint64_t length) override {
    int rc;
    do {
      rc = ::ftruncate(fd, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(StorageError::from_errno(errno));
    return {};
  }

  // pread may return fewer bytes than asked; the loop keeps going from `offset + done` until the
  // buffer is full. Zero bytes before that means the file ends inside the range, reported as
  // UnexpectedEof.
  StorageStatus read_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(StorageError::from_errno(errno));
      }
      if (n == 0) return fail(StorageError::io(IoKind::UnexpectedEof, "failed to fill whole buffer"));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // preadv, however much of the buffers each call fills.
  StorageStatus read_scattered_at(int fd, std::span<const std::span<std::uint8_t>> bufs,
                                  std::uint64_t offset) override {
    std::vector<iovec> iov;
    iov.reserve(bufs.size());
    for (auto b : bufs) iov.push_back({b.data(), b.size()});
    return vectored_at(iov, offset, [fd](const iovec* v, int n, off_t at) { return ::preadv(fd, v, n, at); },
                       IoKind::UnexpectedEof, "failed to fill whole buffer");
  }

  // Same loop as read_at, for writes; a pwrite that writes nothing is reported as WriteZero rather
  // than retried forever.
  StorageStatus write_at(int fd, std::span<const std::uint8_t> buf, std::uint64_t offset) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pwrite(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(StorageError::from_errno(errno));
      }
      if (n == 0) return fail(StorageError::io(IoKind::WriteZero, "failed to write whole buffer"));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // pwritev, however the kernel splits the write.
  StorageStatus write_gathered_at(int fd, std::span<const std::span<const std::uint8_t>> bufs,
                                  std::uint64_t offset) override {
    std::vector<iovec> iov;
    iov.reserve(bufs.size());
    for (auto b : bufs) iov.push_back({const_cast<std::uint8_t*>(b.data()), b.size()});
    return vectored_at(iov, offset, [fd](const iovec* v, int n, off_t at) { return ::pwritev(fd, v, n, at); },
                       IoKind::WriteZero, "failed to write whole buffer");
  }

  // The variable is read on every call. Only the exact value "fast" selects fdatasync, which may
  // skip metadata not needed to read the data back; unset or any other value uses fsync. Directory
  // syncs go through here as well.
  StorageStatus sync(int fd) override {
    const char* mode = std::getenv("DORRA_FSYNC_MODE");
    bool fast = mode != nullptr && std::strcmp(mode, "fast") == 0;
    int rc;
    do {
      rc = fast ? ::fdatasync(fd) : ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(StorageError::from_errno(errno));
    return {};
  }

  // Queues the range's dirty pages for writing without waiting for them.
  void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) override {
#ifdef __linux__
    if (length == 0) return;  // 0 would mean "to the end of the file"
    (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd, (void)offset, (void)length;
#endif
  }

  // The directory is opened through the non-regular path with O_DIRECTORY. It is closed whether or
  // not the sync succeeded, and the sync's result is returned.
  StorageStatus sync_directory(const std::string& dir) override {
    auto fd = open(dir, O_RDONLY | O_DIRECTORY, 0, false);
    if (!fd) return fail(fd.error());
    StorageStatus synced = sync(*fd);
    close(*fd);
    return synced;
  }

  // The path is checked before ::unlink; errno is mapped as for every other call.
  StorageStatus remove(const std::string& path) override {
    if (auto ok = vmn::platform::check_path(path); !ok) return fail(from_file_error(ok.error()));
    if (::unlink(path.c_str()) != 0) return fail(StorageError::from_errno(errno));
    return {};
  }
};

}  // namespace

// Fallback for file systems without a vectored read: one read_at per buffer at consecutive
// offsets. Example: buffers of 10 and 20 bytes at offset 100 are read at 100 and at 110.
StorageStatus FileSystem::read_scattered_at(int fd, std::span<const std::span<std::uint8_t>> bufs,
                                            std::uint64_t offset) {
  for (auto b : bufs) {
    if (auto r = read_at(fd, b, offset); !r) return r;
    offset += b.size();
  }
  return {};
}

// Fallback for file systems without a vectored write: one write_at per buffer, each at the offset
// just past the previous one.
StorageStatus FileSystem::write_gathered_at(int fd, std::span<const std::span<const std::uint8_t>> bufs,
                                            std::uint64_t offset) {
  for (auto b : bufs) {
    if (auto r = write_at(fd, b, offset); !r) return r;
    offset += b.size();
  }
  return {};
}

// By default no write-back is started; the call is only a hint.
void FileSystem::start_writeback(int, std::uint64_t, std::uint64_t) {}

// A single function-local instance, built on the first call, serves every caller.
FileSystem& real_file_system() {
  static RealFileSystem fs;
  return fs;
}

// The descriptor held before is closed first. The source is then left at -1, so only one File ever
// closes the descriptor. Self-assignment leaves everything untouched.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    fs_ = o.fs_;
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Setting -1 makes a second close, or the destructor after a close, do nothing.
void File::close() {
  if (fd_ >= 0) {
    fs_->close(fd_);
    fd_ = -1;
  }
}

// The same as open_regular except for the `regular` flag passed to the file system.
StorageResult<File> File::open(FileSystem& fs, const std::string& path, int flags, unsigned mode) {
  auto fd = fs.open(path, flags, mode, false);
  if (!fd) return fail(fd.error());
  return File(fs, *fd);
}

StorageResult<File> File::open_regular(FileSystem& fs, const std::string& path, int flags, unsigned mode) {
  auto fd = fs.open(path, flags, mode, true);
  if (!fd) return fail(fd.error());
  return File(fs, *fd);
}

// The directory is everything before the last slash. Example: "db/store" gives "db", "/store"
// gives "/", and "store" gives ".".
StorageStatus sync_directory(FileSystem& fs, const std::string& path) {
  std::string dir = ".";
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  return fs.sync_directory(dir);
}

}  // namespace vmn::store
