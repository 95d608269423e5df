#include "write_back_lock.hpp"

#include <fcntl.h>

#include <cerrno>

namespace vmn::store {

namespace {

constexpr off_t kGateByte = off_t{1} << 46;
constexpr off_t kLockByte = kGateByte + 1;

int set_lock(int fd, short type, off_t start, off_t len, bool wait) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  // A file system without byte-range locks: the commit counter and the hot
  // journal still fence readers, only the write-back itself goes unguarded.
  if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) return 0;
  return errno;
}

}  // namespace

StorageResult<WriteBackLock> WriteBackLock::acquire(const File& file, Mode mode) {
  const int fd = file.fd();
  if (mode == Mode::Write) {
    // Gate first: new readers stop there; then the lock, once the reads in
    // flight have ended.
    if (int err = set_lock(fd, F_WRLCK, kGateByte, 1, true)) return fail(StorageError::from_errno(err));
    if (int err = set_lock(fd, F_WRLCK, kLockByte, 1, true)) {
      (void)set_lock(fd, F_UNLCK, kGateByte, 1, false);
      return fail(StorageError::from_errno(err));
    }
    return WriteBackLock(fd);
  }
  // Through the gate and onto the lock in one call, then off the gate: a
  // reader holds the gate only for as long as it takes to pass it.
  if (int err = set_lock(fd, F_RDLCK, kGateByte, 2, true)) return fail(StorageError::from_errno(err));
  if (int err = set_lock(fd, F_UNLCK, kGateByte, 1, false)) {
    (void)set_lock(fd, F_UNLCK, kLockByte, 1, false);
    return fail(StorageError::from_errno(err));
  }
  return WriteBackLock(fd);
}

void WriteBackLock::release() {
  if (fd_ < 0) return;
  // Unlocking both bytes covers either mode (a reader no longer holds the
  // gate; unlocking what is not held is not an error).
  (void)set_lock(fd_, F_UNLCK, kGateByte, 2, false);
  fd_ = -1;
}

}  // namespace vmn::store
