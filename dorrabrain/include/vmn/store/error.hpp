// StorageError: the one error value of the record store. Every fallible
// operation of the store returns std::expected<T, StorageError>; nothing
// throws. The text form (to_string) is what users see, so its wording is
// fixed and callers match on it.
//
// Thread-safety: a plain value type; copies are independent.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vmn::store {

// The kinds of I/O failure the store creates or tests for. `Other` covers
// every operating-system error without a kind of its own.
enum class IoKind : std::uint8_t {
  Other,
  NotFound,
  WouldBlock,
  NotConnected,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  PermissionDenied,
  AlreadyExists,
};

// An operating-system I/O error: a kind plus either an errno value
// (os_code != 0) or a message of the store's own.
struct IoError {
  IoKind kind = IoKind::Other;
  int os_code = 0;
  std::string message;

  // Builds an error from errno; the kind is derived from the code.
  static IoError from_errno(int code);
  static IoError with_message(IoKind kind, std::string message);

  // The OS message for a code, or the message itself.
  std::string text() const;
};

class StorageError {
 public:
  // The variants, in their fixed order.
  enum class Kind : std::uint8_t {
    Io = 0,
    CrcMismatch = 1,
    FreelistCorruption = 2,
    Integrity = 3,
    PageOutOfBounds = 4,
    SnapshotFence = 5,
  };

  static StorageError io(IoError err);
  static StorageError io(IoKind kind, std::string message);
  static StorageError from_errno(int code);
  static StorageError crc_mismatch(std::uint32_t page_no, std::uint32_t expected,
                                   std::uint32_t actual);
  static StorageError freelist_corruption(std::string detail);
  static StorageError integrity(std::string detail);
  static StorageError page_out_of_bounds(std::uint32_t page_no, std::uint32_t db_size);
  static StorageError snapshot_fence(std::string detail);

  // Out of line: an error is copied, moved and let go of on paths that
  // seldom run, and made inline at each of the store's error returns (two
  // strings each), those copies were most of the code of small functions
  // on hot paths, whose code some statements ask for whole at their start.
  StorageError(const StorageError& other);
  StorageError(StorageError&& other) noexcept;
  StorageError& operator=(const StorageError& other);
  StorageError& operator=(StorageError&& other) noexcept;
  ~StorageError();

  Kind kind() const { return kind_; }
  bool is_io() const { return kind_ == Kind::Io; }
  // CrcMismatch, FreelistCorruption, Integrity or PageOutOfBounds.
  bool is_corruption() const;
  // 0..3 for the corruption variants in their order, -1 for the others.
  int corruption_index() const;

  // Field access; each is meaningful only for the variants that carry it.
  const IoError& io_error() const { return io_; }
  IoKind io_kind() const { return io_.kind; }
  std::uint32_t page_no() const { return page_no_; }
  std::uint32_t expected() const { return expected_; }
  std::uint32_t actual() const { return actual_; }
  std::uint32_t db_size() const { return db_size_; }
  // FreelistCorruption, Integrity and SnapshotFence.
  const std::string& detail() const { return detail_; }

  // The user-visible text, e.g. "integrity violation: ...".
  std::string to_string() const;
  // Variant name and fields by name, for diagnostics.
  std::string debug() const;

 private:
  explicit StorageError(Kind kind) : kind_(kind) {}

  Kind kind_;
  IoError io_;
  std::uint32_t page_no_ = 0;
  std::uint32_t expected_ = 0;
  std::uint32_t actual_ = 0;
  std::uint32_t db_size_ = 0;
  std::string detail_;
};

template <class T>
using StorageResult = std::expected<T, StorageError>;
using StorageStatus = std::expected<void, StorageError>;

inline std::unexpected<StorageError> fail(StorageError err) {
  return std::unexpected<StorageError>(std::move(err));
}
inline std::unexpected<StorageError> integrity_fail(std::string detail) {
  return fail(StorageError::integrity(std::move(detail)));
}

}  // namespace vmn::store
