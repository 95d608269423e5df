// An lstrip that finds its match inside white space an earlier match took
// with its rstrip: what is left of the match is empty or, without an rstrip
// of its own, ends before it starts. Either way it is no token, and the text
// after it is tokenized once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmn/embed/tokenizer.hpp"

namespace vmn::embed {
namespace {

// "a" (id 10) takes the blanks after it; " " (id 11) strips as the case says.
std::string definition(bool lstrip, bool rstrip) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return std::string(R"({"added_tokens": [
      {"id": 10, "content": "a", "single_word": false, "lstrip": false, "rstrip": true,
       "normalized": false, "special": false},
      {"id": 11, "content": " ", "single_word": false, "lstrip": )") +
         flag(lstrip) + R"(, "rstrip": )" + flag(rstrip) + R"(, "normalized": false, "special": false}],
    "pre_tokenizer": {"type": "WhitespaceSplit"},
    "model": {"type": "WordPiece", "vocab": {"[UNK]": 0, "b": 1, "##b": 2}}})";
}

TEST(AddedStrip, MatchInsideTakenWhiteSpaceIsNoToken) {
  struct Case {
    bool lstrip, rstrip;
    std::string text;
    std::vector<uint32_t> want;
  };
  const std::vector<Case> cases = {
      // Each blank is a token of its own when it does not strip on its left.
      {false, false, "a   b", {10, 11, 11, 11, 1}},
      {false, true, "a   b", {10, 11, 11, 11, 1}},
      // Stripping left, every blank lies in what "a" took.
      {true, false, "a   b", {10, 1}},
      {true, false, "a ", {10}},
      {true, true, "a   b", {10, 1}},
      {true, true, "a  ", {10}},
      {true, false, "b a  b  b", {1, 11, 10, 1, 11, 11, 1}},
  };
  for (const Case& c : cases) {
    auto tok = Tokenizer::from_json(definition(c.lstrip, c.rstrip));
    ASSERT_TRUE(tok.has_value()) << tok.error();
    auto enc = tok->encode(c.text);
    ASSERT_TRUE(enc.has_value()) << enc.error();
    EXPECT_EQ(enc->ids, c.want) << c.lstrip << c.rstrip << " \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace vmn::embed
