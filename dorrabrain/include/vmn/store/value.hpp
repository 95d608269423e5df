// Value: one column or literal value of the database (Null, Int, Float,
// Text, Blob, in that order). The record codec (codec.hpp) turns lists of
// values into records and back.
//
// Thread-safety: a plain value type; copies own their text and bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vmn::store {

using Bytes = std::vector<std::uint8_t>;

class Value {
 public:
  // The variant index; the order is part of the type.
  enum class Kind : std::uint8_t { Null = 0, Int = 1, Float = 2, Text = 3, Blob = 4 };

  Value() = default;  // Null
  static Value null() { return Value(); }
  static Value integer(std::int64_t v) { return Value(std::in_place_index<1>, v); }
  static Value real(double v) { return Value(std::in_place_index<2>, v); }
  static Value text(std::string v) { return Value(std::in_place_index<3>, std::move(v)); }
  static Value blob(Bytes v) { return Value(std::in_place_index<4>, std::move(v)); }

  Kind kind() const { return static_cast<Kind>(rep_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_blob() const { return kind() == Kind::Blob; }

  // Accessors; calling one for another variant is a programming error
  // (std::get semantics). Check kind() first.
  std::int64_t as_int() const { return std::get<1>(rep_); }
  double as_float() const { return std::get<2>(rep_); }
  const std::string& as_text() const { return std::get<3>(rep_); }
  const Bytes& as_blob() const { return std::get<4>(rep_); }
  std::string& as_text() { return std::get<3>(rep_); }
  Bytes& as_blob() { return std::get<4>(rep_); }

  // Null, Int(5), Float(1.5), Text("ab"), Blob([97, 98]).
  std::string debug() const;

  // Same variant and same payload (Float compares with ==, so NaN != NaN).
  friend bool operator==(const Value& a, const Value& b) { return a.rep_ == b.rep_; }

 private:
  using Rep = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;
  // Built in place: no temporary variant to move from.
  template <std::size_t I, class T>
  Value(std::in_place_index_t<I> i, T&& v) : rep_(i, std::forward<T>(v)) {}
  Rep rep_;
};

}  // namespace vmn::store
