// The file system as a store sees it: opening its files, positional reads
// and writes, size and truncation, sync, removal and directory sync. A store
// takes one at open (StoreOptions); the real one by default, the simulated
// disk of the power-loss tests (dorrabrain/tests/sim_disk.hpp) there. Every
// change a store makes to its files goes through it, so a test can watch,
// reorder or cut them without any test branch in the I/O path.
//
// Descriptors are the operating system's own (the store locks its file with
// flock on the descriptor); an implementation may watch them but must hand
// the real ones out.
//
// Thread-safety: an implementation must allow concurrent calls on distinct
// descriptors, and on one descriptor for reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "vmn/store/error.hpp"

namespace vmn::store {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2) with O_CLOEXEC added; failure is Io. A path holding a NUL byte is
  // refused before anything is touched. With `regular`, the open never
  // blocks and anything but a regular file is refused (a FIFO with no writer
  // would otherwise hang the open or the first read).
  virtual StorageResult<int> open(const std::string& path, int flags, unsigned mode, bool regular) = 0;
  // Closes the descriptor; it is gone whatever close(2) reports.
  virtual void close(int fd) = 0;

  virtual StorageResult<std::uint64_t> size(int fd) = 0;
  virtual StorageStatus truncate(int fd, std::uint64_t length) = 0;
  // Fills the whole buffer from `offset`; reaching the end first is Io
  // (UnexpectedEof) "failed to fill whole buffer". EINTR and short reads loop.
  virtual StorageStatus read_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) = 0;
  // Fills the buffers back to back from `offset`, as read_at fills one. The
  // default fills them one by one through read_at.
  virtual StorageStatus read_scattered_at(int fd, std::span<const std::span<std::uint8_t>> bufs,
                                          std::uint64_t offset);
  // Writes all bytes at `offset`; a write of 0 bytes is Io (WriteZero)
  // "failed to write whole buffer". EINTR and short writes loop.
  virtual StorageStatus write_at(int fd, std::span<const std::uint8_t> buf, std::uint64_t offset) = 0;
  // Writes the buffers back to back from `offset`. The default writes them
  // one by one through write_at.
  virtual StorageStatus write_gathered_at(int fd, std::span<const std::span<const std::uint8_t>> bufs,
                                          std::uint64_t offset);
  // Flushes the file to stable storage. DORRA_FSYNC_MODE is read at every
  // call: "fast" selects fdatasync, anything else fsync.
  virtual StorageStatus sync(int fd) = 0;
  // A hint that the `length` bytes written at `offset` will be synced soon:
  // the disk may start on them while the writer goes on with the rest, so
  // that the sync later waits only for what is left. It makes nothing
  // durable and never stands in for a sync; an error here would come back
  // from that sync, so none is reported. The default does nothing.
  virtual void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);
  // Flushes the directory `dir` itself (its list of names).
  virtual StorageStatus sync_directory(const std::string& dir) = 0;
  // unlink(2); a missing file is Io with kind NotFound, a path holding a NUL
  // byte is refused.
  virtual StorageStatus remove(const std::string& path) = 0;
};

// The operating system's file system; one object serves every store.
FileSystem& real_file_system();

}  // namespace vmn::store
