// Shared pieces of the graph kernels: error texts and CSR validation.
#include <string>

#include "vmn/graph/csr.hpp"
#include "vmn/graph/error.hpp"

namespace vmn::graph {

// Empty and Disconnected build their text from the kind and count, InvalidNode prefixes message,
// and the other kinds return message unchanged, as does any kind value the switch does not name.
std::string GraphError::text() const {
  switch (kind) {
    case Kind::Empty:
      return "graph is empty";
    case Kind::Disconnected:
      return "graph has " + std::to_string(count) + " disconnected components; expected 1";
    case Kind::InvalidNode:
      return "invalid node id: " + message;
    case Kind::TooLarge:
    case Kind::BadArgument:
    case Kind::NoMemory:
      return message;
  }
  return message;
}

// When n_nodes is UINT64_MAX, n_nodes + 1 would wrap to 0, so the decimal of 2^64 is returned as a
// fixed string.
std::string n_plus_one_text(uint64_t n_nodes) {
  if (n_nodes != UINT64_MAX) return std::to_string(n_nodes + 1);
  return "18446744073709551616";  // 2^64
}

// UINT64_MAX is refused first so that the wrapped n_nodes + 1 = 0 cannot match an empty indptr.
bool length_matches(uint64_t len, uint64_t n_nodes) { return n_nodes != UINT64_MAX && len == n_nodes + 1; }

// Example: an indptr of length 3 with n_nodes 3 under Builder gives invalid_node "indptr length 3
// != n_nodes + 1 (4)", while Betweenness reports the same mismatch as bad_argument.
GraphResult<void> check_length(uint64_t indptr_len, uint64_t n_nodes, LengthRule rule) {
  if (length_matches(indptr_len, n_nodes)) return {};
  const std::string len = std::to_string(indptr_len), want = n_plus_one_text(n_nodes);
  switch (rule) {
    case LengthRule::Validate:
      return std::unexpected(GraphError::invalid_node("indptr length " + len + " != n_nodes + 1 = " + want));
    case LengthRule::Builder:
      return std::unexpected(GraphError::invalid_node("indptr length " + len + " != n_nodes + 1 (" + want + ")"));
    case LengthRule::Betweenness:
      break;
  }
  return std::unexpected(GraphError::bad_argument("indptr length " + len + " does not match n_nodes + 1 = " + want));
}

// Node counts up to and including kMaxNodes pass, and larger ones fail as too_large.
GraphResult<void> check_node_range(uint64_t n_nodes) {
  if (n_nodes <= kMaxNodes) return {};
  return std::unexpected(GraphError::too_large("graph too large: n_nodes = " + std::to_string(n_nodes) +
                                               " exceeds the 32-bit node limit " + std::to_string(kMaxNodes)));
}

GraphResult<void> validate_csr(const Csr& g) {
  const uint64_t len = g.indptr.size();
  if (auto r = check_length(len, g.n_nodes, LengthRule::Validate); !r) return r;
  // Starting at 0 makes a negative indptr[0] fail as non-monotonic and keeps every entry
  // non-negative, and the length check above ensures indptr[n_nodes] exists.
  int64_t prev = 0;
  for (uint64_t i = 0; i < len; ++i) {
    if (g.indptr[i] < prev)
      return std::unexpected(GraphError::invalid_node("indptr not monotonic at " + std::to_string(i) + ": " +
                                                      std::to_string(g.indptr[i]) + " < " + std::to_string(prev)));
    prev = g.indptr[i];
  }
  const int64_t tail = g.indptr[g.n_nodes];  // >= 0 after the monotonic check
  if (static_cast<uint64_t>(tail) != g.indices.size())
    return std::unexpected(GraphError::invalid_node("indptr tail " + std::to_string(tail) + " != indices length " +
                                                    std::to_string(g.indices.size())));
  // Reports the first out-of-range entry in storage order, and any indptr fault has already
  // returned before this loop.
  for (uint64_t j = 0; j < g.indices.size(); ++j) {
    const int64_t v = g.indices[j];
    if (v < 0 || static_cast<uint64_t>(v) >= g.n_nodes)
      return std::unexpected(GraphError::invalid_node("indices[" + std::to_string(j) + "] = " + std::to_string(v) +
                                                      " out of range [0, " + std::to_string(g.n_nodes) + ")"));
  }
  return {};
}

}  // namespace vmn::graph
