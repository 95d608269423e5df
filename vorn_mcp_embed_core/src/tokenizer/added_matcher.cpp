#include "tokenizer/added_matcher.hpp"

#include <algorithm>
#include <numeric>

namespace vmn::embed::tok {

uint32_t AddedMatcher::child(uint32_t node, uint8_t byte) const {
  const Node& n = nodes_[node];
  auto first = edges_.begin() + n.edges_begin, last = edges_.begin() + n.edges_end;
  auto it = std::lower_bound(first, last, byte, [](const Edge& e, uint8_t b) { return e.byte < b; });
  return it != last && it->byte == byte ? it->child : kNone;
}

AddedMatcher AddedMatcher::build(const std::vector<std::string>& contents) {
  AddedMatcher m;
  m.nodes_.emplace_back();  // the root
  std::vector<std::string> rev(contents.size());
  for (size_t i = 0; i < contents.size(); ++i) rev[i].assign(contents[i].rbegin(), contents[i].rend());
  // Sorted (stably: of equal contents the first given stays first), the
  // reversed contents grow the trie depth first, each node's children in
  // byte order, and a content shares the path it has in common with the one
  // before it.
  std::vector<uint32_t> order(rev.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return rev[a] < rev[b]; });

  std::vector<Edge> made;           // the edge into node k + 1, in creation order
  std::vector<uint32_t> parent_of;  // of node k + 1
  std::vector<uint32_t> path{kRoot};
  const std::string* prev = nullptr;
  for (uint32_t idx : order) {
    const std::string& r = rev[idx];
    if (r.empty()) continue;
    size_t common = 0;
    if (prev != nullptr)
      while (common < prev->size() && common < r.size() && (*prev)[common] == r[common]) ++common;
    path.resize(common + 1);
    for (size_t k = common; k < r.size(); ++k) {
      auto id = static_cast<uint32_t>(m.nodes_.size());
      m.nodes_.emplace_back();
      made.push_back({static_cast<uint8_t>(r[k]), id});
      parent_of.push_back(path.back());
      path.push_back(id);
    }
    Node& end = m.nodes_[path.back()];
    if (end.out_token == kNone) {
      end.out_token = idx;
      end.out_len = static_cast<uint32_t>(r.size());
    }
    prev = &r;
  }

  // Each node's edges side by side, in the order they were made.
  for (uint32_t p : parent_of) ++m.nodes_[p].edges_end;
  uint32_t at = 0;
  for (Node& n : m.nodes_) {
    n.edges_begin = at;
    at += n.edges_end;
    n.edges_end = n.edges_begin;
  }
  m.edges_.resize(made.size());
  for (size_t k = 0; k < made.size(); ++k) m.edges_[m.nodes_[parent_of[k]].edges_end++] = made[k];

  // Failure links breadth first, so a node's link (shallower) is done
  // before it; a node without a content of its own reports its link's.
  std::vector<uint32_t> queue{kRoot};
  for (size_t q = 0; q < queue.size(); ++q) {
    uint32_t u = queue[q];
    for (uint32_t e = m.nodes_[u].edges_begin; e < m.nodes_[u].edges_end; ++e) {
      auto [byte, v] = m.edges_[e];
      uint32_t fail = kRoot;
      if (u != kRoot) {
        for (uint32_t f = m.nodes_[u].fail;; f = m.nodes_[f].fail) {
          if (uint32_t c = m.child(f, byte); c != kNone) {
            fail = c;
            break;
          }
          if (f == kRoot) break;
        }
      }
      Node& n = m.nodes_[v];
      n.fail = fail;
      if (n.out_token == kNone) {
        n.out_token = m.nodes_[fail].out_token;
        n.out_len = m.nodes_[fail].out_len;
      }
      queue.push_back(v);
    }
  }
  return m;
}

std::vector<AddedMatcher::Match> AddedMatcher::find(std::string_view text) const {
  std::vector<Match> out;
  if (empty()) return out;
  // From the end: the automaton's state after reading text[j..] backwards
  // names the longest content that starts at j.
  std::vector<std::pair<size_t, uint32_t>> starts;  // (j, node), j falling
  uint32_t s = kRoot;
  for (size_t j = text.size(); j-- > 0;) {
    auto b = static_cast<uint8_t>(text[j]);
    for (;;) {
      if (uint32_t c = child(s, b); c != kNone) {
        s = c;
        break;
      }
      if (s == kRoot) break;
      s = nodes_[s].fail;
    }
    if (nodes_[s].out_len != 0) starts.emplace_back(j, s);
  }
  size_t next = 0;
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    if (it->first < next) continue;
    const Node& n = nodes_[it->second];
    out.push_back({it->first, it->first + n.out_len, n.out_token});
    next = it->first + n.out_len;
  }
  return out;
}

}  // namespace vmn::embed::tok
