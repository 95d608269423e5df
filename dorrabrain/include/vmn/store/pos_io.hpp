// File handles and positional file I/O for the store, its journal and its
// log, over the store's FileSystem (file_system.hpp). Nothing here keeps a
// file position: every read and write names its offset, so one descriptor
// may be shared by threads under the caller's lock. Every descriptor is
// opened with O_CLOEXEC.
//
// Thread-safety: File is a move-only owner of one descriptor; the functions
// are safe to call concurrently on distinct files.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "vmn/store/error.hpp"
#include "vmn/store/file_system.hpp"

namespace vmn::store {

class File {
 public:
  File() = default;
  File(FileSystem& fs, int fd) : fs_(&fs), fd_(fd) {}
  File(File&& o) noexcept : fs_(o.fs_), fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  // FileSystem::open, without and with `regular`: the store, journal and log
  // files are opened with it, so that only a regular file is ever read.
  static StorageResult<File> open(FileSystem& fs, const std::string& path, int flags, unsigned mode = 0644);
  static StorageResult<File> open_regular(FileSystem& fs, const std::string& path, int flags,
                                          unsigned mode = 0644);

  FileSystem& fs() const { return *fs_; }
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

  StorageResult<std::uint64_t> size() const { return fs_->size(fd_); }
  StorageStatus truncate(std::uint64_t length) const { return fs_->truncate(fd_, length); }

 private:
  FileSystem* fs_ = nullptr;  // set whenever fd_ is
  int fd_ = -1;
};

namespace pos_io {

inline StorageStatus read_exact_at(const File& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
  return file.fs().read_at(file.fd(), buf, offset);
}
// Fills the buffers back to back from `offset`, in as few reads as the file
// system allows.
inline StorageStatus read_scattered_at(const File& file, std::span<const std::span<std::uint8_t>> bufs,
                                       std::uint64_t offset) {
  return file.fs().read_scattered_at(file.fd(), bufs, offset);
}
inline StorageStatus write_all_at(const File& file, std::span<const std::uint8_t> buf, std::uint64_t offset) {
  return file.fs().write_at(file.fd(), buf, offset);
}
// Writes the buffers back to back from `offset`, in as few writes as the
// file system allows.
inline StorageStatus write_gathered_at(const File& file, std::span<const std::span<const std::uint8_t>> bufs,
                                       std::uint64_t offset) {
  return file.fs().write_gathered_at(file.fd(), bufs, offset);
}

}  // namespace pos_io

inline StorageStatus fsync_file(const File& file) { return file.fs().sync(file.fd()); }
// FileSystem::start_writeback: a hint, never a sync.
inline void start_writeback(const File& file, std::uint64_t offset, std::uint64_t length) {
  file.fs().start_writeback(file.fd(), offset, length);
}
// Flushes the directory that holds `path` ("." for a bare file name).
StorageStatus sync_directory(FileSystem& fs, const std::string& path);
inline StorageStatus remove_file(FileSystem& fs, const std::string& path) { return fs.remove(path); }

}  // namespace vmn::store
