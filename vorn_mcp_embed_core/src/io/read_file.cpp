// read(2) rather than iostreams: a directory or an I/O error comes back as an
// errno, not as an exception from deep inside the stream buffer.
#include "io/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vmn::embed::io {

std::expected<std::string, int> read_file(const std::filesystem::path& path, size_t max_bytes) {
  // O_NONBLOCK: a FIFO with no writer would otherwise block the open or the
  // first read for good. Only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  struct stat st;
  int refused = 0;
  if (::fstat(fd, &st) != 0) refused = errno;
  else if (S_ISDIR(st.st_mode)) refused = EISDIR;
  else if (!S_ISREG(st.st_mode)) refused = EINVAL;
  else if (static_cast<uintmax_t>(st.st_size) > max_bytes) refused = EFBIG;
  if (refused != 0) {
    ::close(fd);
    return std::unexpected(refused);
  }
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // The file may grow while it is read: one byte past the limit tells.
    size_t room = max_bytes - out.size();
    size_t want = room < sizeof buf ? room + 1 : sizeof buf;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) {
      ::close(fd);
      return std::unexpected(EFBIG);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace vmn::embed::io
