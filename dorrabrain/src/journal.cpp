// Rollback journal file ("<store path>.journal"), laid out as
// docs/formats.md describes ("The rollback journal").
//
// Commit order (Pager::commit): records + trailer, sync, count, sync, main
// file pages, sync, unlink journal, sync directory. Only a journal whose
// count is non-zero ("hot") is played back: its images are written back,
// the file is cut to the page count the restored page 1 records, and only
// once that is synced does the journal go, so a crash anywhere in playback
// leaves it to be played again.
#include "vmn/store/journal.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "be.hpp"
#include "crash_point.hpp"
#include "vmn/store/pager.hpp"

namespace vmn::store {

namespace journal {

namespace {

constexpr char kMagic2[] = "DORRA-JRN2";
constexpr char kMagic1[] = "DORRA-JRNL";
constexpr std::size_t kPage = 8192;

void mix(std::uint32_t& s1, std::uint32_t& s2, std::uint32_t x0, std::uint32_t x1) {
  s1 = s1 + s2 + x0;
  s2 = s2 + x1 + s1;
}

bool header_is(const std::vector<std::uint8_t>& buf, const char* magic) {
  return std::memcmp(buf.data(), magic, 10) == 0 && buf[10] == 0 && buf[11] == 0;
}

void remove_quietly(FileSystem& fs, const std::string& path) { (void)remove_file(fs, path); }

// Reads the whole journal. An absent file yields nullopt-like empty result
// with `absent` set; every other failure is returned.
StorageResult<std::vector<std::uint8_t>> read_all(FileSystem& fs, const std::string& path, bool& absent) {
  absent = false;
  auto f = File::open_regular(fs, path, O_RDONLY);
  if (!f) {
    if (f.error().io_kind() == IoKind::NotFound) {
      absent = true;
      return std::vector<std::uint8_t>{};
    }
    return fail(f.error());
  }
  auto size = f->size();
  if (!size) return fail(size.error());
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(*size));
  if (auto r = pos_io::read_exact_at(*f, buf, 0); !r) return fail(r.error());
  return buf;
}

// The page count that page 1 as restored records, when the journal holds
// page 1 under a sound page checksum and no record lies past that count
// (the journal holds only pages the transaction found in the file).
std::optional<std::uint64_t> restored_page_count(const std::vector<Record>& records) {
  for (const Record& r : records) {
    if (r.page_no != 1) continue;
    if (stored_checksum(r.image) != page_checksum(r.image)) return std::nullopt;
    const std::uint64_t count = be::get32(r.image.data() + HDR_PAGE_COUNT);
    for (const Record& other : records) {
      if (other.page_no > count) return std::nullopt;
    }
    return count;
  }
  return std::nullopt;
}

}  // namespace

std::string journal_path(const std::string& store_path) { return store_path + ".journal"; }

std::array<std::uint8_t, 8> checksum(std::uint32_t seed, const std::vector<Record>& records) {
  std::uint32_t s1 = seed, s2 = seed;
  for (const Record& r : records) {
    mix(s1, s2, r.page_no, 0);
    const std::uint8_t* p = r.image.data();
    for (std::size_t i = 0; i + 8 <= r.image.size(); i += 8) mix(s1, s2, be::get32(p + i), be::get32(p + i + 4));
  }
  std::array<std::uint8_t, 8> out;
  be::put32(out.data(), s1);
  be::put32(out.data() + 4, s2);
  return out;
}

StorageResult<bool> is_hot(FileSystem& fs, const std::string& path) {
  auto f = File::open_regular(fs, path, O_RDONLY);
  if (!f) {
    if (f.error().io_kind() == IoKind::NotFound) return false;
    return fail(f.error());
  }
  std::vector<std::uint8_t> header(kHeaderSize);
  if (auto r = pos_io::read_exact_at(*f, header, 0); !r) {
    // Shorter than its header: being created, never hot.
    if (r.error().io_kind() == IoKind::UnexpectedEof) return false;
    return fail(r.error());
  }
  bool known = header_is(header, kMagic2) || header_is(header, kMagic1);
  return known && be::get32(header.data() + 12) != 0;
}

StorageStatus recover(const File& main, const std::string& path) {
  bool absent = false;
  FileSystem& fs = main.fs();
  auto data = read_all(fs, path, absent);
  if (!data) return fail(data.error());
  if (absent) return {};
  const std::vector<std::uint8_t>& buf = *data;
  bool v2 = buf.size() >= kHeaderSize && header_is(buf, kMagic2);
  bool v1 = buf.size() >= kHeaderSize && header_is(buf, kMagic1);
  if (!v1 && !v2) {
    remove_quietly(fs, path);
    return {};
  }
  std::uint32_t n = be::get32(buf.data() + 12);
  if (n == 0) {
    remove_quietly(fs, path);
    return {};
  }
  auto main_size = main.size();
  if (!main_size) return fail(main_size.error());
  std::uint64_t db_pages = *main_size / kPage;
  std::uint64_t needed = kHeaderSize + std::uint64_t{n} * kRecordSize + (v2 ? kTrailerSize : 0);
  if (buf.size() < needed) {
    return integrity_fail("journal truncated: have " + std::to_string(buf.size()) + " bytes, need " +
                          std::to_string(needed) + " for " + std::to_string(n) + " pages");
  }
  std::vector<Record> records;
  records.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* rec = buf.data() + kHeaderSize + std::size_t{i} * kRecordSize;
    std::uint32_t page_no = be::get32(rec);
    if (page_no == 0 || page_no > db_pages) {
      return integrity_fail("journal page " + std::to_string(page_no) + " out of bounds (db_pages=" +
                            std::to_string(db_pages) + ")");
    }
    records.push_back(Record{page_no, std::vector<std::uint8_t>(rec + 4, rec + kRecordSize)});
  }
  if (v2) {
    auto want = checksum(n, records);
    const std::uint8_t* have = buf.data() + kHeaderSize + std::size_t{n} * kRecordSize;
    if (std::memcmp(want.data(), have, 8) != 0) return integrity_fail("journal integrity trailer mismatch");
  }
  for (const Record& r : records) {
    auto w = pos_io::write_all_at(main, r.image, std::uint64_t{r.page_no - 1} * kPage);
    if (!w) return w;
  }
  crash_point("journal.recover.after_images");
  // Pages the interrupted transaction appended lie past the restored page
  // count: unreachable, but the checker would report every one of them. The
  // rollback of a live transaction cuts them off the same way.
  if (auto count = restored_page_count(records); count && *main_size > *count * kPage) {
    if (auto t = main.truncate(*count * kPage); !t) return t;
    crash_point("journal.recover.after_truncate");
  }
  if (auto s = fsync_file(main); !s) return s;
  crash_point("journal.recover.after_main_sync");
  if (auto d = remove_file(fs, path); !d && d.error().io_kind() != IoKind::NotFound) return d;
  return sync_directory(fs, path);
}

}  // namespace journal

StorageResult<Journal> Journal::create(FileSystem& fs, const std::string& store_path) {
  std::string path = journal::journal_path(store_path);
  auto f = File::open_regular(fs, path, O_RDWR | O_CREAT | O_TRUNC);
  if (!f) return fail(f.error());
  std::uint8_t header[journal::kHeaderSize] = {};
  std::memcpy(header, journal::kMagic2, 10);
  if (auto w = pos_io::write_all_at(*f, header, 0); !w) return fail(w.error());
  if (auto s = sync_directory(fs, path); !s) return fail(s.error());
  return Journal(std::move(path), std::move(*f));
}

void Journal::record_original(std::uint32_t page_no, std::vector<std::uint8_t> image) {
  if (!recorded_.insert(page_no).second) return;
  records_.push_back(journal::Record{page_no, std::move(image)});
}

StorageStatus Journal::write_records() {
  if (records_.empty()) return {};
  std::vector<std::uint8_t> buf(records_.size() * journal::kRecordSize + journal::kTrailerSize);
  std::uint8_t* p = buf.data();
  for (const auto& r : records_) {
    be::put32(p, r.page_no);
    std::memcpy(p + 4, r.image.data(), r.image.size());
    p += journal::kRecordSize;
  }
  auto sum = journal::checksum(static_cast<std::uint32_t>(records_.size()), records_);
  std::memcpy(p, sum.data(), sum.size());
  return pos_io::write_all_at(file_, buf, journal::kHeaderSize);
}

StorageStatus Journal::write_count() {
  std::uint8_t count[4];
  be::put32(count, static_cast<std::uint32_t>(records_.size()));
  return pos_io::write_all_at(file_, count, 12);
}

}  // namespace vmn::store
