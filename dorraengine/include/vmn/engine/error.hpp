// EngineError: the one error value of the SQL engine, a class plus a message.
//
// The class decides which host exception the Python layer raises; the message
// is what the user reads. Storage failures enter the engine only through
// `from_storage` (or are wrapped by their receiver with a fixed prefix).
// Every fallible engine operation returns Result<T>; nothing throws.
//
// Thread-safety: a plain value type.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "vmn/store/error.hpp"
#include "vmn/store/value.hpp"

namespace vmn::engine {

using vmn::store::Value;

// The order is part of the interface.
enum class ErrorClass : uint8_t { Operational, Programming, Storage, StorageIo, SnapshotFence };

class EngineError {
 public:
  static EngineError operational(std::string message) {
    return EngineError(ErrorClass::Operational, std::move(message));
  }
  static EngineError programming(std::string message) {
    return EngineError(ErrorClass::Programming, std::move(message));
  }
  // corruption: 0 checksum mismatch, 1 free-list corruption, 2 integrity
  // violation, 3 page out of bounds.
  static EngineError storage(std::string message, uint8_t corruption) {
    EngineError e(ErrorClass::Storage, std::move(message));
    e.corruption_ = corruption;
    return e;
  }
  static EngineError storage_io(std::string message) {
    return EngineError(ErrorClass::StorageIo, std::move(message));
  }
  static EngineError snapshot_fence(std::string message) {
    return EngineError(ErrorClass::SnapshotFence, std::move(message));
  }
  static EngineError from_storage(vmn::store::StorageError&& err);

  // Out of line, as StorageError's: made inline at each error return, the
  // copies were much of the code of small functions on hot paths.
  EngineError(const EngineError& other);
  EngineError(EngineError&& other) noexcept;
  EngineError& operator=(const EngineError& other);
  EngineError& operator=(EngineError&& other) noexcept;
  ~EngineError();

  ErrorClass error_class() const { return class_; }
  const std::string& message() const { return message_; }
  // Meaningful for ErrorClass::Storage only.
  uint8_t corruption() const { return corruption_; }

  // Appends the display text (the message with its class prefix) to `sink`.
  void fmt(std::string& sink) const;
  std::string to_string() const;

 private:
  EngineError(ErrorClass cls, std::string message) : class_(cls), message_(std::move(message)) {}

  ErrorClass class_;
  std::string message_;
  uint8_t corruption_ = 0;
};

template <class T>
using Result = std::expected<T, EngineError>;
using Status = std::expected<void, EngineError>;

inline std::unexpected<EngineError> op_error(std::string message) {
  return std::unexpected<EngineError>(EngineError::operational(std::move(message)));
}

}  // namespace vmn::engine
