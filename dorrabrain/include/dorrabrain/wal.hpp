// Write-ahead log ("<store path>-wal"): the interface the pager uses when a
// store runs in write-ahead mode. This build carries no log yet: opening one
// fails with an Integrity error, so a store stays in rollback-journal mode
// and a store file already in write-ahead mode cannot be opened.
//
// Thread-safety: none of its own; the pager calls it under its writer lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dorrabrain/error.hpp"
#include "dorrabrain/pos_io.hpp"

namespace dorrabrain {

class Wal {
 public:
  static StorageResult<std::unique_ptr<Wal>> open(const std::string& store_path);
  virtual ~Wal() = default;

  // Image of the newest committed frame of a page, if the log holds one.
  virtual StorageResult<std::optional<std::vector<std::uint8_t>>> read_frame(std::uint32_t page_no) = 0;
  // Appends one frame per page (the last carrying the page count) and syncs.
  virtual StorageStatus append_frames(const std::vector<std::pair<std::uint32_t, const std::uint8_t*>>& pages,
                                      std::uint32_t page_count) = 0;
  virtual StorageStatus checkpoint(const File& main) = 0;
  virtual std::uint64_t frame_count() const = 0;
  // Drops frames appended since the last commit.
  virtual void reset_uncommitted() = 0;
};

namespace wal {
std::string wal_path(const std::string& store_path);
// Replays a left-over log at open.
StorageStatus recover(const File& main, const std::string& store_path);
}  // namespace wal

}  // namespace dorrabrain
