// HdError: the one error of the hyperdimensional codes. Every failure that
// depends on the caller's input is one of these three; the Python layer
// raises each as ValueError with `message()` as its only argument.
// A plain value type; thread-safe as any value.
#pragma once

#include <cstdint>
#include <string>

namespace vmn::hd {

class HdError {
 public:
  enum class Kind { LengthMismatch, OperandLength, NonFinite };

  static HdError length_mismatch(uint64_t expected, uint64_t got) {
    return {Kind::LengthMismatch, expected, got};
  }
  static HdError operand_length(uint64_t left, uint64_t right) {
    return {Kind::OperandLength, left, right};
  }
  static HdError non_finite() { return {Kind::NonFinite, 0, 0}; }

  Kind kind() const { return kind_; }
  // LengthMismatch: expected/got; OperandLength: left/right; NonFinite: 0/0.
  uint64_t first() const { return first_; }
  uint64_t second() const { return second_; }

  std::string message() const {
    switch (kind_) {
      case Kind::LengthMismatch:
        return "length mismatch: expected " + std::to_string(first_) + ", got " +
               std::to_string(second_);
      case Kind::OperandLength:
        return "operands differ in length: " + std::to_string(first_) + " vs " +
               std::to_string(second_);
      case Kind::NonFinite:
        break;
    }
    return "input contains a non-finite value";
  }

  bool operator==(const HdError&) const = default;

 private:
  HdError(Kind k, uint64_t a, uint64_t b) : kind_(k), first_(a), second_(b) {}
  Kind kind_;
  uint64_t first_;
  uint64_t second_;
};

}  // namespace vmn::hd
