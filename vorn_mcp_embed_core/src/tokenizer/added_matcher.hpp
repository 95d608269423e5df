// Finding a definition's added tokens in a text: the leftmost match, the
// longest one there, then on from its end, never overlapping.
//
// One pass over the text whatever the number of tokens: an Aho-Corasick
// automaton over the reversed contents, run from the text's end, names the
// longest token starting at each byte; a forward walk then takes the
// leftmost-longest matches. A definition may carry a hundred thousand added
// tokens, and trying each at every byte would cost that many times the text.
//
// Built once per definition; immutable afterwards, so any number of encodes
// may search at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vmn::embed::tok {

class AddedMatcher {
 public:
  struct Match {
    size_t start, end;  // byte range in the text
    uint32_t token;     // index into the contents given to build()
  };

  // Empty contents never match; of equal contents the first one wins.
  static AddedMatcher build(const std::vector<std::string>& contents);

  bool empty() const { return nodes_.size() <= 1; }
  std::vector<Match> find(std::string_view text) const;

 private:
  static constexpr uint32_t kRoot = 0;
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Node {
    uint32_t edges_begin = 0, edges_end = 0;  // its children in edges_, by byte
    uint32_t fail = kRoot;
    uint32_t out_len = 0;         // longest content ending here, reversed; 0: none
    uint32_t out_token = kNone;   // that content's index
  };
  struct Edge {
    uint8_t byte;
    uint32_t child;
  };

  uint32_t child(uint32_t node, uint8_t byte) const;

  std::vector<Node> nodes_;  // nodes_[kRoot] is the root
  std::vector<Edge> edges_;
};

}  // namespace vmn::embed::tok
