// The rollback journal: the pre-change images of the pages a rollback-mode
// write transaction changes, kept in "<store path>.journal" so that a commit
// interrupted after the journal became hot can be undone at the next open.
// The file layout: docs/formats.md.
//
// Thread-safety: none of its own; the pager calls it under its writer lock,
// and playback runs inside Pager::open before the store is shared.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vmn/store/error.hpp"
#include "vmn/store/pos_io.hpp"

namespace vmn::store {

namespace journal {

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kRecordSize = 4 + 8192;
inline constexpr std::size_t kTrailerSize = 8;

std::string journal_path(const std::string& store_path);

struct Record {
  std::uint32_t page_no;
  std::vector<std::uint8_t> image;  // 8192 bytes
};

// The pair-sum trailer over the records, seeded with their count.
std::array<std::uint8_t, 8> checksum(std::uint32_t seed, const std::vector<Record>& records);

// Whether the journal at `journal_path` is hot (its record count is set).
// An absent or unreadable-as-journal file is not.
StorageResult<bool> is_hot(FileSystem& fs, const std::string& journal_path);

// Plays back a hot journal into `main` (the pager's own descriptor, already
// locked) and cuts `main` back to the page count its restored page 1
// records. No journal file means nothing to do; any other failure to read it
// fails, so that a hot journal is never mistaken for an absent one.
StorageStatus recover(const File& main, const std::string& journal_path);

}  // namespace journal

class Journal {
 public:
  // Creates or truncates the journal, writes its empty header and syncs the
  // directory.
  static StorageResult<Journal> create(FileSystem& fs, const std::string& store_path);

  bool has(std::uint32_t page_no) const { return recorded_.contains(page_no); }
  // Keeps the first image given for each page; later calls do nothing.
  void record_original(std::uint32_t page_no, std::vector<std::uint8_t> image);
  // Writes the records and the trailer at offset 16 in one write.
  StorageStatus write_records();
  // Writes the record count at offset 12 (the commit point once synced).
  StorageStatus write_count();
  StorageStatus sync() { return fsync_file(file_); }

  const std::vector<journal::Record>& records() const { return records_; }
  const std::string& path() const { return path_; }

 private:
  Journal(std::string path, File file) : path_(std::move(path)), file_(std::move(file)) {}

  std::string path_;
  File file_;
  std::vector<journal::Record> records_;
  std::unordered_set<std::uint32_t> recorded_;
};

}  // namespace vmn::store
