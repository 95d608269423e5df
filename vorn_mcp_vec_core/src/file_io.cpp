// POSIX file access for the index file. Replacing it goes through the shared
// whole-file replacement (vmn/platform/replace_file.hpp), synced: targets
// that differ only in their extension share one temporary name, and the
// lock taken there keeps their writers apart.
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "vmn/platform/file_path.hpp"
#include "vmn/platform/replace_file.hpp"

namespace vmn::vec::file_io {

namespace {

VecError io(int err) { return {VecError::Kind::Io, os_error_text(err)}; }
VecError file_error(const platform::FileError& e) { return {VecError::Kind::Io, e.text()}; }

using Fd = platform::UniqueFd;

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
  // The header and the body in two writes, as the file was always written.
  const size_t head = std::min<size_t>(12, bytes.size());
  auto done = platform::replace_file(target, temp, {bytes.first(head), bytes.subspan(head)},
                                     platform::Durability::Synced);
  if (!done) return std::unexpected(file_error(done.error().error));
  return {};
}

}  // namespace vmn::vec::file_io
