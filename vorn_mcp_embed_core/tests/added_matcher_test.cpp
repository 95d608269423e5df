#include "tokenizer/added_matcher.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vmn::embed::tok {
namespace {

using Match = AddedMatcher::Match;

// Every content tried at every byte: what the automaton must agree with.
std::vector<Match> naive(const std::vector<std::string>& contents, std::string_view text) {
  std::vector<Match> out;
  for (size_t i = 0; i < text.size();) {
    const std::string* best = nullptr;
    uint32_t best_k = 0;
    for (uint32_t k = 0; k < contents.size(); ++k) {
      const std::string& c = contents[k];
      if (!c.empty() && text.substr(i).starts_with(c) && (best == nullptr || c.size() > best->size())) {
        best = &c;
        best_k = k;
      }
    }
    if (best == nullptr) {
      ++i;
      continue;
    }
    out.push_back({i, i + best->size(), best_k});
    i += best->size();
  }
  return out;
}

std::string show(const std::vector<Match>& ms) {
  std::string s;
  for (const Match& m : ms)
    s += "(" + std::to_string(m.start) + "," + std::to_string(m.end) + ":" + std::to_string(m.token) + ")";
  return s;
}

TEST(AddedMatcher, LeftmostThenLongestThenOnFromTheEnd) {
  struct Case {
    std::vector<std::string> contents;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {{"ab", "abc", "bcd"}, "abcd", "(0,3:1)"},              // leftmost beats the longer bcd
      {{"bcd", "abc", "ab"}, "xabcde", "(1,4:1)"},            // longest at the leftmost start
      {{"aa"}, "aaaaa", "(0,2:0)(2,4:0)"},                    // no overlaps, on from each end
      {{"a", "a", "b"}, "ab", "(0,1:0)(1,2:2)"},              // of equal contents the first
      {{"", "x"}, "xx", "(0,1:1)(1,2:1)"},                    // an empty content never matches
      {{"lo wor", "hello w", "hell"}, "hello world", "(0,7:1)"},
      {{"\xc3\xa9", "e"}, "caf\xc3\xa9 e", "(3,5:0)(6,7:1)"},  // bytes, whole characters
      {{"abc"}, "ab", ""},
  };
  for (const Case& c : cases) {
    auto m = AddedMatcher::build(c.contents);
    EXPECT_EQ(show(m.find(c.text)), c.want) << c.text;
    EXPECT_EQ(show(naive(c.contents, c.text)), c.want) << c.text;
  }
  EXPECT_TRUE(AddedMatcher::build({}).empty());
  EXPECT_TRUE(AddedMatcher::build({""}).find("abc").empty());
}

// Small alphabets make contents that are suffixes and prefixes of each
// other, which is where failure links go wrong.
TEST(AddedMatcher, AgreesWithTryingEveryContentAtEveryByte) {
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    const int letters = 2 + round % 3;
    auto word = [&](size_t max_len) {
      std::string w(1 + rng() % max_len, 'a');
      for (char& ch : w) ch = static_cast<char>('a' + rng() % letters);
      return w;
    };
    std::vector<std::string> contents(1 + rng() % 12);
    for (auto& c : contents) c = word(6);
    const std::string text = word(80);
    auto m = AddedMatcher::build(contents);
    ASSERT_EQ(show(m.find(text)), show(naive(contents, text))) << "round " << round << " text " << text;
  }
}

}  // namespace
}  // namespace vmn::embed::tok
