// Text and debug forms of StorageError and IoError.
#include "vmn/store/error.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace vmn::store {

namespace {

// EACCES and EPERM both map to PermissionDenied; any errno value not listed maps to Other.
IoKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoKind::NotFound;
    case EWOULDBLOCK: return IoKind::WouldBlock;
    case ENOTCONN: return IoKind::NotConnected;
    case EINTR: return IoKind::Interrupted;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    default: return IoKind::Other;
  }
}

// debug() uses this name; a kind outside the enum gives "?".
const char* kind_name(StorageError::Kind k) {
  switch (k) {
    case StorageError::Kind::Io: return "Io";
    case StorageError::Kind::CrcMismatch: return "CrcMismatch";
    case StorageError::Kind::FreelistCorruption: return "FreelistCorruption";
    case StorageError::Kind::Integrity: return "Integrity";
    case StorageError::Kind::PageOutOfBounds: return "PageOutOfBounds";
    case StorageError::Kind::SnapshotFence: return "SnapshotFence";
  }
  return "?";
}

// Debug quoting of a text: double quotes with backslash escapes.
std::string quoted(const std::string& s) {
  // Only quotes and backslashes are escaped; other characters, newlines included, pass through
  // unchanged. Example: a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

StorageError::StorageError(const StorageError& other) = default;
StorageError::StorageError(StorageError&& other) noexcept = default;
StorageError& StorageError::operator=(const StorageError& other) = default;
StorageError& StorageError::operator=(StorageError&& other) noexcept = default;
StorageError::~StorageError() = default;

// Keeps the OS code with an empty message, so text() builds the description from strerror_r.
IoError IoError::from_errno(int code) { return IoError{kind_of_errno(code), code, {}}; }

// The code is 0, so text() returns the message.
IoError IoError::with_message(IoKind kind, std::string message) {
  return IoError{kind, 0, std::move(message)};
}

// A non-zero os_code takes precedence over any stored message.
std::string IoError::text() const {
  if (os_code != 0) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* msg = strerror_r(os_code, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(os_code) + ")";
  }
  return message;
}

// Only io_ is set; the other fields keep the values the Kind constructor gives them.
StorageError StorageError::io(IoError err) {
  StorageError e(Kind::Io);
  e.io_ = std::move(err);
  return e;
}

StorageError StorageError::io(IoKind kind, std::string message) {
  return io(IoError::with_message(kind, std::move(message)));
}

StorageError StorageError::from_errno(int code) { return io(IoError::from_errno(code)); }

// Each factory fills only the fields that to_string and debug read for its kind.
StorageError StorageError::crc_mismatch(std::uint32_t page_no, std::uint32_t expected,
                                        std::uint32_t actual) {
  StorageError e(Kind::CrcMismatch);
  e.page_no_ = page_no;
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}

StorageError StorageError::freelist_corruption(std::string detail) {
  StorageError e(Kind::FreelistCorruption);
  e.detail_ = std::move(detail);
  return e;
}

StorageError StorageError::integrity(std::string detail) {
  StorageError e(Kind::Integrity);
  e.detail_ = std::move(detail);
  return e;
}

StorageError StorageError::page_out_of_bounds(std::uint32_t page_no, std::uint32_t db_size) {
  StorageError e(Kind::PageOutOfBounds);
  e.page_no_ = page_no;
  e.db_size_ = db_size;
  return e;
}

StorageError StorageError::snapshot_fence(std::string detail) {
  StorageError e(Kind::SnapshotFence);
  e.detail_ = std::move(detail);
  return e;
}

bool StorageError::is_corruption() const { return corruption_index() >= 0; }

// CrcMismatch, FreelistCorruption, Integrity and PageOutOfBounds give 0 to 3. Io and SnapshotFence
// give -1, so is_corruption is false for them.
int StorageError::corruption_index() const {
  switch (kind_) {
    case Kind::CrcMismatch: return 0;
    case Kind::FreelistCorruption: return 1;
    case Kind::Integrity: return 2;
    case Kind::PageOutOfBounds: return 3;
    default: return -1;
  }
}

// Checksums print in hex, so an expected value of 255 appears as 0x000000ff. Both formatted
// messages fit in 128 bytes even with the largest 32-bit numbers. A SnapshotFence prints its
// detail with no prefix.
std::string StorageError::to_string() const {
  char buf[128];
  switch (kind_) {
    case Kind::Io: return "io error: " + io_.text();
    case Kind::CrcMismatch:
      std::snprintf(buf, sizeof buf, "checksum mismatch on page %" PRIu32 " (expected 0x%08" PRIx32
                    ", got 0x%08" PRIx32 ")", page_no_, expected_, actual_);
      return buf;
    case Kind::FreelistCorruption: return "freelist corruption: " + detail_;
    case Kind::Integrity: return "integrity violation: " + detail_;
    case Kind::PageOutOfBounds:
      std::snprintf(buf, sizeof buf, "page %" PRIu32 " out of bounds (db_size=%" PRIu32 ")",
                    page_no_, db_size_);
      return buf;
    case Kind::SnapshotFence: return detail_;
  }
  return detail_;
}

// Numbers here are decimal, unlike the hex in to_string, so an expected value of 255 shows as
// "expected: 255". Kinds without their own case show their detail quoted.
std::string StorageError::debug() const {
  std::string name = kind_name(kind_);
  switch (kind_) {
    case Kind::Io: return name + "(" + quoted(io_.text()) + ")";
    case Kind::CrcMismatch:
      return name + " { page_no: " + std::to_string(page_no_) + ", expected: " +
             std::to_string(expected_) + ", actual: " + std::to_string(actual_) + " }";
    case Kind::PageOutOfBounds:
      return name + " { page_no: " + std::to_string(page_no_) + ", db_size: " +
             std::to_string(db_size_) + " }";
    default: return name + " { detail: " + quoted(detail_) + " }";
  }
}

}  // namespace vmn::store
