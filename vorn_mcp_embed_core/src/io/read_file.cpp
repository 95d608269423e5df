// read(2) rather than iostreams: a directory or an I/O error comes back as an
// errno, not as an exception from deep inside the stream buffer.
#include "io/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace vmn::embed::io {

namespace {

std::expected<std::string, int> read_open_file(int fd, size_t max_bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  if (static_cast<uintmax_t>(st.st_size) > max_bytes) return std::unexpected(EFBIG);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // The file may grow while it is read: one byte past the limit tells.
    size_t room = max_bytes - out.size();
    size_t want = room < sizeof buf ? room + 1 : sizeof buf;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return std::unexpected(EFBIG);
  }
}

}  // namespace

std::expected<std::string, int> read_file(const std::filesystem::path& path, size_t max_bytes) {
  // O_NONBLOCK: a FIFO with no writer would otherwise block the open or the
  // first read for good. Only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  std::expected<std::string, int> out;
  try {
    out = read_open_file(fd, max_bytes);
  } catch (const std::bad_alloc&) {
    out = std::unexpected(ENOMEM);
  }
  ::close(fd);
  return out;
}

}  // namespace vmn::embed::io
