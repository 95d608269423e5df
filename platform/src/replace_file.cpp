// Whole-file replacement through a fresh temporary file (see the header).
#include "vmn/platform/replace_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// Takes the file's lock without waiting: false when anyone holds a lock on
// it. A writer holds its temporary file's lock from creation to rename, but
// anyone else may hold one too, for as long as they like, on any file put at
// the temporary name (a hard link to a store its own writer holds locked,
// say): waiting for it could mean waiting forever.
FileResult<bool> try_lock(int fd) {
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc < 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return std::unexpected(FileError{errno});
}

// Whether `path` itself (not a link's target) is the file open as `fd`.
bool names(const std::string& path, int fd) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Clears the temporary name of a regular file: the leftover of a writer that
// died before its rename, or a link to a file elsewhere. Only the name goes;
// no byte of the file is touched. It goes only when nobody holds a lock on
// the file (a live writer holds it until its rename) and only while the
// name still refers to the file locked. Anything else at the name (a
// symbolic link, FIFO, socket, device or directory) was put there by
// someone else and is refused, and left as it is. True: the name is free
// now, or the entry changed meanwhile, and the caller looks again. False:
// someone holds the file's lock, so the name is in use.
FileResult<bool> clear_leftover(const std::string& temp) {
  struct stat st;
  if (::lstat(temp.c_str(), &st) != 0) return errno == ENOENT ? FileResult<bool>(true) : os_error();
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileError{EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError{EINVAL, kNotRegular});
  // Not blocking and not following: the entry may have been swapped for a
  // FIFO or a link since the lstat.
  UniqueFd fd(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return errno == ENOENT || errno == ELOOP ? FileResult<bool>(true) : os_error();
  if (::fstat(fd.get(), &st) != 0) return os_error();
  if (!S_ISREG(st.st_mode)) return true;
  auto locked = try_lock(fd.get());
  if (!locked || !*locked) return locked;
  if (names(temp, fd.get()) && ::unlink(temp.c_str()) != 0 && errno != ENOENT) return os_error();
  return true;
}

// A new regular file at `path`, made by this call and locked by it, or
// nothing when the name is taken (EEXIST) or the new file was locked by
// someone else before this call locked it. Never opens an existing name:
// O_EXCL fails on any entry, a dangling link included, so nothing is written
// through a link or into a file that someone else holds.
FileResult<UniqueFd> create_locked(const std::string& path) {
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
    if (fd.get() < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError{errno});
    }
    auto locked = try_lock(fd.get());
    if (!locked) return std::unexpected(locked.error());
    if (!*locked) return std::unexpected(FileError{EWOULDBLOCK});
    return fd;
  }
}

// The locked temporary file and the name it was made under.
struct Temp {
  UniqueFd fd;
  std::string path;
};

// A name that no one else holds: the shared temporary name with a random
// suffix. Only a writer that dies before its rename leaves such a file.
FileResult<Temp> create_private_temp(const std::string& temp) {
  constexpr int kTries = 8;
  FileError last{EEXIST};
  for (int i = 0; i < kTries; ++i) {
    uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return os_error();
    char suffix[18];
    std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(r));
    std::string path = temp + suffix;
    auto fd = create_locked(path);
    if (fd) return Temp{std::move(*fd), std::move(path)};
    if (fd.error().code != EEXIST && fd.error().code != EWOULDBLOCK) return std::unexpected(fd.error());
    last = fd.error();
  }
  return std::unexpected(last);
}

// A new, empty regular file at `temp`, made by this call and locked by it;
// when the name is in use (someone holds a lock on what lies there, or on
// the file just made before this call could lock it), a file under a
// private name beside it instead. Nothing here waits for a lock: the holder
// may be another writer between its creation and its rename, or anyone at
// all, for as long as they like.
FileResult<Temp> create_temp(const std::string& temp) {
  // A few rounds for a leftover that keeps being replaced under this call.
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    auto fd = create_locked(temp);
    if (fd) {
      // Another writer may have taken the new file for a leftover and
      // removed its name before this one locked it: then start again.
      if (names(temp, fd->get())) return Temp{std::move(*fd), temp};
      continue;
    }
    if (fd.error().code == EWOULDBLOCK) break;
    if (fd.error().code != EEXIST) return std::unexpected(fd.error());
    auto free = clear_leftover(temp);
    if (!free) return std::unexpected(free.error());
    if (!*free) break;
  }
  return create_private_temp(temp);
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
  const std::string target(target_path);
  auto temp = create_temp(std::string(temp_path));
  if (!temp) return failed(Step::Write, temp.error());
  const bool synced = durability == Durability::Synced;
  if (auto done = fill_and_rename(temp->fd.get(), target, temp->path, pieces, synced); !done) {
    // The name is still this writer's: nobody removes a locked file's name.
    ::unlink(temp->path.c_str());
    return done;
  }
  temp->fd.reset();
  if (synced)
    if (auto ok = sync_directory_of(target); !ok) return failed(Step::Rename, ok.error());
  return {};
}

}  // namespace vmn::platform
