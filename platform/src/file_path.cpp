// Path checks and non-blocking opens of regular files.
#include "vmn/platform/file_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vmn::platform {

std::string FileError::text() const {
  if (own_text) return own_text;
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

FileResult<void> check_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(FileError{EINVAL, kNulInPath});
  return {};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);  // the descriptor is gone whatever close reports
  fd_ = -1;
}

FileResult<UniqueFd> open_regular(std::string_view path, int flags, unsigned mode) {
  if (auto ok = check_path(path); !ok) return std::unexpected(ok.error());
  const std::string p(path);  // NUL-terminated, and no NUL inside
  int raw;
  do {
    raw = ::open(p.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    const int err = errno;
    // A FIFO with no reader, opened for writing without blocking, and a
    // socket report ENXIO ("No such device or address"); say what they are.
    struct stat st;
    if (err == ENXIO && ::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return std::unexpected(FileError{EINVAL, kNotRegular});
    return std::unexpected(FileError{err});
  }
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileError{errno});
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileError{EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError{EINVAL, kNotRegular});
  // Regular files never block; the flag goes so that the descriptor behaves
  // as an ordinary one wherever it is handed on.
  if ((flags & O_NONBLOCK) == 0) {
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) < 0) return std::unexpected(FileError{errno});
  }
  return fd;
}

FileResult<UniqueFd> open_for_read(std::string_view path) { return open_regular(path, O_RDONLY); }

}  // namespace vmn::platform
