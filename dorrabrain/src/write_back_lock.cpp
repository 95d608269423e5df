#include "write_back_lock.hpp"

#include <fcntl.h>

#include <cerrno>

namespace vmn::store {

namespace {

// Byte 2^46 was a gate in front of this one, once; it is no longer used.
constexpr off_t kLockByte = (off_t{1} << 46) + 1;

struct flock byte_lock(short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockByte;
  fl.l_len = 1;
  return fl;
}

int fcntl_lock(int fd, int cmd, struct flock& fl) {
  int rc;
  do {
    rc = ::fcntl(fd, cmd, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

WriteBackLock WriteBackLock::try_acquire(const File& file) {
  struct flock fl = byte_lock(F_WRLCK);
  return WriteBackLock(fcntl_lock(file.fd(), F_OFD_SETLK, fl) == 0 ? file.fd() : -1);
}

bool WriteBackLock::held_elsewhere(const File& file) {
  // Asked as a reader would take it: only an exclusive holder conflicts.
  struct flock fl = byte_lock(F_RDLCK);
  return fcntl_lock(file.fd(), F_OFD_GETLK, fl) == 0 && fl.l_type == F_WRLCK;
}

void WriteBackLock::release() {
  if (fd_ < 0) return;
  struct flock fl = byte_lock(F_UNLCK);
  (void)fcntl_lock(fd_, F_OFD_SETLK, fl);
  fd_ = -1;
}

}  // namespace vmn::store
