// File handles and positional file I/O for the store, its journal and its
// log. Nothing here keeps a file position: every read and write names its
// offset, so one descriptor may be shared by threads under the caller's lock.
// Every descriptor is opened with O_CLOEXEC.
//
// Thread-safety: File is a move-only owner of one descriptor; the functions
// are safe to call concurrently on distinct files.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "vmn/store/error.hpp"

namespace vmn::store {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  // open(2) with O_CLOEXEC added; failure is Io. A path holding a NUL byte
  // is refused before anything is touched (the C library would cut it short
  // and so name another file).
  static StorageResult<File> open(const std::string& path, int flags, unsigned mode = 0644);
  // The same for the store, journal and log files: opened without blocking
  // and refused unless the path names a regular file (a FIFO with no writer
  // would otherwise hang the open or the first read).
  static StorageResult<File> open_regular(const std::string& path, int flags, unsigned mode = 0644);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

  StorageResult<std::uint64_t> size() const;
  StorageStatus truncate(std::uint64_t length) const;

 private:
  int fd_ = -1;
};

namespace pos_io {

// Fills the whole buffer from `offset`; a read of 0 bytes is Io
// (UnexpectedEof) "failed to fill whole buffer". EINTR and short reads loop.
StorageStatus read_exact_at(const File& file, std::span<std::uint8_t> buf, std::uint64_t offset);
// Writes all bytes at `offset`; a write of 0 bytes is Io (WriteZero)
// "failed to write whole buffer". EINTR and short writes loop.
StorageStatus write_all_at(const File& file, std::span<const std::uint8_t> buf,
                           std::uint64_t offset);

}  // namespace pos_io

// Flushes the file to stable storage. DORRA_FSYNC_MODE is read at every call:
// "fast" selects fdatasync, anything else fsync.
StorageStatus fsync_file(const File& file);
// Flushes the directory that holds `path` ("." for a bare file name).
StorageStatus sync_directory(const std::string& path);
// unlink(2); a missing file is Io with kind NotFound, a path holding a NUL
// byte is refused.
StorageStatus remove_file(const std::string& path);

}  // namespace vmn::store
