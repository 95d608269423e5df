// POSIX file access for the index file.
//
// Replacing a file: the bytes go to a temporary file in the target's
// directory, which is synced, renamed over the target, and the directory is
// synced after the rename so the new name survives a crash. Targets that
// differ only in their extension share one temporary name; each writer holds
// an exclusive lock on the temporary file from before it truncates it until
// after its rename, and checks after locking that the name still refers to
// the file it locked (a writer that waited may find that the previous one
// already renamed that file onto its own target). So one writer's bytes
// never end up under another writer's target.
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "vmn/platform/file_path.hpp"

namespace vmn::vec::file_io {

namespace {

VecError io(int err) { return {VecError::Kind::Io, os_error_text(err)}; }
VecError file_error(const platform::FileError& e) { return {VecError::Kind::Io, e.text()}; }

using Fd = platform::UniqueFd;

Result<void> write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Opens `temp` and locks it exclusively, retrying when the locked file was
// renamed away while this thread waited for the lock.
Result<int> open_locked(const std::string& temp) {
  for (;;) {
    // Not blocking: a FIFO at the temporary name would wait for a reader.
    auto opened = platform::open_regular(temp, O_WRONLY | O_CREAT, 0666);
    if (!opened) return std::unexpected(file_error(opened.error()));
    int fd = opened->release();
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(io(err));
    }
    struct stat locked, named;
    if (::fstat(fd, &locked) == 0 && ::stat(temp.c_str(), &named) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
      return fd;
    ::close(fd);
  }
}

Result<void> sync_directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io(errno));
  // Some file systems cannot sync a directory; the rename itself is done.
  if (::fsync(fd.get()) < 0 && errno != EINVAL && errno != ENOTSUP) return std::unexpected(io(errno));
  return {};
}

}  // namespace

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Result<std::vector<uint8_t>> read_file(const std::string& path) {
  // Not blocking, and regular files only: a FIFO with no writer would hang
  // the read for good.
  auto opened = platform::open_for_read(path);
  if (!opened) return std::unexpected(file_error(opened.error()));
  Fd fd = std::move(*opened);
  struct stat st;
  if (::fstat(fd.get(), &st) < 0) return std::unexpected(io(errno));
  try {
    // One byte more than the file's size, so that its end is seen without
    // growing the buffer.
    std::vector<uint8_t> out(static_cast<size_t>(st.st_size) + 1);
    size_t used = 0;
    for (;;) {
      if (used == out.size()) out.resize(out.size() * 2);
      ssize_t r = ::read(fd.get(), out.data() + used, out.size() - used);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io(errno));
      }
      if (r == 0) break;
      used += static_cast<size_t>(r);
    }
    out.resize(used);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(VecError{VecError::Kind::NoMemory, "out of memory"});
  } catch (const std::length_error&) {
    return std::unexpected(VecError{VecError::Kind::NoMemory, "out of memory"});
  }
}

Result<void> replace_file(const std::string& target, const std::string& temp,
                          std::span<const uint8_t> bytes) {
  for (const std::string* p : {&target, &temp})
    if (auto ok = platform::check_path(*p); !ok) return std::unexpected(file_error(ok.error()));
  Fd fd(VMN_VEC_TRY(open_locked(temp)));
  if (::ftruncate(fd.get(), 0) < 0) return std::unexpected(io(errno));
  const size_t head = std::min<size_t>(12, bytes.size());
  VMN_VEC_TRY(write_all(fd.get(), bytes.data(), head));
  VMN_VEC_TRY(write_all(fd.get(), bytes.data() + head, bytes.size() - head));
  if (::fsync(fd.get()) < 0) return std::unexpected(io(errno));
  // Renamed while the lock is held: a writer waiting for it must not get
  // this file under the shared temporary name.
  if (::rename(temp.c_str(), target.c_str()) < 0) return std::unexpected(io(errno));
  return sync_directory_of(target);
}

}  // namespace vmn::vec::file_io
