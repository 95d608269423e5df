/*
 * Converts storage-layer errors into engine errors and renders engine errors as text. from_storage
 * picks the engine error class from the StorageError kind: Io and SnapshotFence get their own
 * classes, and the four corruption kinds share the storage class, told apart by a code from 0 to
 * 3. fmt writes a class label ahead of the message for the two storage classes only, and to_string
 * collects fmt's output in a new string.
 */
#include "vmn/engine/error.hpp"

namespace vmn::engine {

using vmn::store::StorageError;

EngineError::EngineError(const EngineError& other) = default;
EngineError::EngineError(EngineError&& other) noexcept = default;
EngineError& EngineError::operator=(const EngineError& other) = default;
EngineError& EngineError::operator=(EngineError&& other) noexcept = default;
EngineError::~EngineError() = default;

EngineError EngineError::from_storage(StorageError&& err) {
  // The text is taken before the kind is matched, so every branch carries the storage error's own
  // wording.
  std::string text = err.to_string();
  switch (err.kind()) {
    case StorageError::Kind::Io:
      return storage_io(std::move(text));
    case StorageError::Kind::SnapshotFence:
      return snapshot_fence(std::move(text));
    case StorageError::Kind::CrcMismatch:
      return storage(std::move(text), 0);
    case StorageError::Kind::FreelistCorruption:
      return storage(std::move(text), 1);
    case StorageError::Kind::Integrity:
      return storage(std::move(text), 2);
    case StorageError::Kind::PageOutOfBounds:
      return storage(std::move(text), 3);
  }
  // Reached only for a kind outside the listed enumerators, which gets the same code as Integrity.
  return storage(std::move(text), 2);
}

void EngineError::fmt(std::string& sink) const {
  switch (class_) {
    case ErrorClass::Storage:
      sink += "storage corruption: ";
      break;
    case ErrorClass::StorageIo:
      sink += "storage io error: ";
      break;
    default:
      break;
  }
  sink += message_;
}

std::string EngineError::to_string() const {
  std::string s;
  fmt(s);
  return s;
}

}  // namespace vmn::engine
