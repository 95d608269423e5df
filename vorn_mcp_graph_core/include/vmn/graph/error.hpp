// GraphError: the one error of the graph kernels. The Python binding maps it
// onto exceptions (RuntimeError, ValueError, MemoryError); the kernels never
// touch Python.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vmn::graph {

struct GraphError {
  enum class Kind {
    Empty,         // "graph is empty"                       -> RuntimeError
    Disconnected,  // "graph has N disconnected components"  -> RuntimeError
    InvalidNode,   // "invalid node id: " + message          -> ValueError
    TooLarge,      // beyond the 32-bit node/edge range      -> ValueError
    BadArgument,   // message as is                          -> ValueError
    NoMemory,      // working storage could not be had       -> MemoryError
  };
  Kind kind;
  std::string message;  // InvalidNode, TooLarge, BadArgument, NoMemory
  uint64_t count = 0;   // Disconnected

  static GraphError empty() { return {Kind::Empty, {}}; }
  static GraphError disconnected(uint64_t n) { return {Kind::Disconnected, {}, n}; }
  static GraphError invalid_node(std::string m) { return {Kind::InvalidNode, std::move(m)}; }
  static GraphError too_large(std::string m) { return {Kind::TooLarge, std::move(m)}; }
  static GraphError bad_argument(std::string m) { return {Kind::BadArgument, std::move(m)}; }
  static GraphError no_memory(std::string m) { return {Kind::NoMemory, std::move(m)}; }

  // The text the Python exception carries.
  std::string text() const;
};

template <class T>
using GraphResult = std::expected<T, GraphError>;

}  // namespace vmn::graph
