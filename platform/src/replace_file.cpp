// Whole-file replacement through a fresh temporary file (see the header).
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
using Done = std::expected<void, FileError>;

Fail failed(ReplaceError::Step step, FileError e) { return Fail(ReplaceError{step, e}); }

std::unexpected<FileError> os_error() { return std::unexpected(FileError{errno}); }

Done write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Done lock(int fd) {
  int rc;
  do rc = ::flock(fd, LOCK_EX);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return os_error();
  return {};
}

// Whether `path` itself (not a link's target) is the file open as `fd`.
bool names(const std::string& path, int fd) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Clears the temporary name of a regular file: the leftover of a writer that
// died before its rename, or a link to a file elsewhere. Only the name goes;
// no byte of the file is touched. It goes once no writer holds the file's
// lock (a live writer holds it until its rename) and only while the name
// still refers to the file locked. Anything else at the name (a symbolic
// link, FIFO, socket, device or directory) was put there by someone else
// and is refused, and left as it is. Returning without removing anything
// is not a failure: the entry changed meanwhile, and the caller looks again.
Done clear_leftover(const std::string& temp) {
  struct stat st;
  if (::lstat(temp.c_str(), &st) != 0) return errno == ENOENT ? Done{} : os_error();
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileError{EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError{EINVAL, kNotRegular});
  // Not blocking and not following: the entry may have been swapped for a
  // FIFO or a link since the lstat.
  UniqueFd fd(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return errno == ENOENT || errno == ELOOP ? Done{} : os_error();
  if (::fstat(fd.get(), &st) != 0) return os_error();
  if (!S_ISREG(st.st_mode)) return {};
  if (auto ok = lock(fd.get()); !ok) return ok;
  if (names(temp, fd.get()) && ::unlink(temp.c_str()) != 0 && errno != ENOENT) return os_error();
  return {};
}

// A new, empty regular file at `temp`, made by this call and locked by it.
// Never opens an existing name: O_EXCL fails on any entry, a dangling link
// included, so nothing is written through a link or into a file that
// someone else holds.
FileResult<UniqueFd> create_temp(const std::string& temp) {
  for (;;) {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
    if (fd.get() >= 0) {
      if (auto ok = lock(fd.get()); !ok) return std::unexpected(ok.error());
      // Another writer may have taken the new file for a leftover and
      // removed its name before this one locked it: then start again.
      if (names(temp, fd.get())) return fd;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return std::unexpected(FileError{errno});
    if (auto ok = clear_leftover(temp); !ok) return std::unexpected(ok.error());
  }
}

Done sync_directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return os_error();
  // Some file systems cannot sync a directory; the rename itself is done.
  if (::fsync(fd.get()) < 0 && errno != EINVAL && errno != ENOTSUP) return os_error();
  return {};
}

// Writes, syncs and renames the locked temporary file.
std::expected<void, ReplaceError> fill_and_rename(int fd, const std::string& target, const std::string& temp,
                                                  std::initializer_list<std::span<const uint8_t>> pieces,
                                                  bool synced) {
  using Step = ReplaceError::Step;
  for (const auto& piece : pieces)
    if (auto ok = write_all(fd, piece.data(), piece.size()); !ok) return failed(Step::Write, ok.error());
  if (synced && ::fsync(fd) < 0) return failed(Step::Write, FileError{errno});
  // Renamed while the lock is held, so that no other writer takes the file
  // for a leftover.
  if (::rename(temp.c_str(), target.c_str()) < 0) return failed(Step::Rename, FileError{errno});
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
  auto fd = create_temp(temp);
  if (!fd) return failed(Step::Write, fd.error());
  const bool synced = durability == Durability::Synced;
  if (auto done = fill_and_rename(fd->get(), target, temp, pieces, synced); !done) {
    // The name is still this writer's: nobody removes a locked file's name.
    ::unlink(temp.c_str());
    return done;
  }
  fd->reset();
  if (synced)
    if (auto ok = sync_directory_of(target); !ok) return failed(Step::Rename, ok.error());
  return {};
}

}  // namespace vmn::platform
