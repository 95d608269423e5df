// A simulated disk for the power-loss tests: a FileSystem a store is opened
// with (StoreOptions::file_system). While it watches a directory, every
// change the store makes to a file in it still reaches the real file (so
// the store runs unchanged), and is also recorded: per file, the durable
// image as of its last sync and the writes and truncations since; per
// directory, the names as of its last directory sync. The test picks a call
// number k; at the k-th write, truncate, remove, file sync or directory sync
// the power is cut and every later change is refused with an I/O error.
// materialize() then writes out what a disk could hold after that cut: each
// durably named file as its durable image plus a seeded subset of its later
// writes, each kept whole, dropped, or torn (only some of its 512-byte
// sectors kept). Files outside the watched directory, and everything while
// nothing is watched, go to the real file system untouched.
//
// Thread-safety: all members may be called from any thread; one mutex
// guards the state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vmn/store/file_system.hpp"

namespace vmn::store {

class SimDisk final : public FileSystem {
 public:
  // --- Test control ------------------------------------------------------
  // Starts watching `dir` (no trailing slash). The regular files already in
  // it count as durable, contents and names. `cut_at` 0 never cuts.
  void watch(const std::string& dir, std::uint64_t cut_at, std::uint64_t seed);
  // Stops watching and forgets everything.
  void unwatch();
  // Write, truncate, remove and sync calls seen so far (the cut's included).
  std::uint64_t calls();
  bool power_is_cut();
  // Writes the files as after the cut into `to_dir` under their own names.
  // Without a cut, every pending change of every file is kept: the state of
  // a clean shutdown.
  void materialize(const std::string& to_dir);
  // Makes the file sync of every watched file whose name ends with `suffix`
  // a no-op that reports success: the disk's own check that a removed sync
  // is caught. Empty turns it off; it outlives unwatch(). A watch started
  // with DORRA_SIM_DISK_DROP_SYNC=<suffix> in the environment sets it too.
  void drop_syncs_of(const std::string& suffix);

  // --- The file system ---------------------------------------------------
  StorageResult<int> open(const std::string& path, int flags, unsigned mode, bool regular) override;
  void close(int fd) override;
  StorageResult<std::uint64_t> size(int fd) override;
  StorageStatus truncate(int fd, std::uint64_t length) override;
  StorageStatus read_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) override;
  StorageStatus write_at(int fd, std::span<const std::uint8_t> buf, std::uint64_t offset) override;
  StorageStatus write_gathered_at(int fd, std::span<const std::span<const std::uint8_t>> bufs,
                                  std::uint64_t offset) override;
  // A sync of a watched file is done by the simulation alone (the real one
  // would only slow the tests).
  StorageStatus sync(int fd) override;
  StorageStatus sync_directory(const std::string& dir) override;
  StorageStatus remove(const std::string& path) override;

 private:
  using Bytes = std::vector<std::uint8_t>;
  // A change not yet synced: a write, or a truncation when `truncate` is set.
  struct Change {
    bool truncate = false;
    std::uint64_t offset = 0;  // the new length for a truncation
    Bytes data;
  };
  // One file's contents, apart from the names it has.
  struct Node {
    Bytes durable;
    std::vector<Change> pending;
  };

  bool in_dir(const std::string& path) const;
  // Counts one call; true when it is the one the power dies at.
  bool cut_now(const char* what, const std::string& name, std::uint64_t offset = 0, std::uint64_t len = 0);

  std::mutex mu_;
  bool watching_ = false;
  std::string dir_;
  std::uint64_t cut_at_ = 0;
  std::uint64_t seed_ = 0;
  std::uint64_t calls_ = 0;
  bool cut_ = false;
  std::string drop_suffix_;
  std::map<std::string, std::shared_ptr<Node>> names_;          // as the directory lists them now
  std::map<std::string, std::shared_ptr<Node>> durable_names_;  // as of the last directory sync
  std::unordered_map<int, std::shared_ptr<Node>> fds_;
  std::unordered_map<int, std::string> fd_names_;
};

}  // namespace vmn::store
