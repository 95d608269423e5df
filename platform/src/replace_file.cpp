// Whole-file replacement through a locked temporary file (see the header).
#include "vmn/platform/replace_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vmn::platform {

namespace {

using Fail = std::unexpected<ReplaceError>;

Fail failed(ReplaceError::Step step, FileError e) { return Fail(ReplaceError{step, e}); }
Fail failed_os(ReplaceError::Step step) { return failed(step, FileError{errno}); }

std::expected<void, FileError> write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError{errno});
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Opens `temp` and locks it exclusively, retrying when the locked file was
// renamed away while this thread waited for the lock.
FileResult<UniqueFd> open_locked(const std::string& temp) {
  for (;;) {
    // Not blocking: a FIFO at the temporary name would wait for a reader.
    auto opened = open_regular(temp, O_WRONLY | O_CREAT, 0666);
    if (!opened) return std::unexpected(opened.error());
    UniqueFd fd = std::move(*opened);
    int rc;
    do rc = ::flock(fd.get(), LOCK_EX);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(FileError{errno});
    struct stat locked, named;
    if (::fstat(fd.get(), &locked) == 0 && ::stat(temp.c_str(), &named) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
      return fd;
  }
}

std::expected<void, FileError> sync_directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(FileError{errno});
  // Some file systems cannot sync a directory; the rename itself is done.
  if (::fsync(fd.get()) < 0 && errno != EINVAL && errno != ENOTSUP) return std::unexpected(FileError{errno});
  return {};
}

}  // namespace

std::expected<void, ReplaceError> replace_file(std::string_view target_path, std::string_view temp_path,
                                               std::initializer_list<std::span<const uint8_t>> pieces,
                                               Durability durability) {
  using Step = ReplaceError::Step;
  for (std::string_view p : {target_path, temp_path})
    if (auto ok = check_path(p); !ok) return failed(Step::Write, ok.error());
  const std::string target(target_path), temp(temp_path);
  auto fd = open_locked(temp);
  if (!fd) return failed(Step::Write, fd.error());
  if (::ftruncate(fd->get(), 0) < 0) return failed_os(Step::Write);
  for (const auto& piece : pieces)
    if (auto ok = write_all(fd->get(), piece.data(), piece.size()); !ok) return failed(Step::Write, ok.error());
  const bool synced = durability == Durability::Synced;
  if (synced && ::fsync(fd->get()) < 0) return failed_os(Step::Write);
  // Renamed while the lock is held: a writer waiting for it must not get
  // this file under the shared temporary name.
  if (::rename(temp.c_str(), target.c_str()) < 0) return failed_os(Step::Rename);
  if (synced)
    if (auto ok = sync_directory_of(target); !ok) return failed(Step::Rename, ok.error());
  return {};
}

}  // namespace vmn::platform
