// A long text tokenized in parts over threads gives the ids and the errors
// of the whole text, for every definition: where the parts cannot be
// tokenized apart, the text is not cut.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vmn/embed/tokenizer.hpp"
#include "vmn/platform/thread_pool.hpp"

namespace vmn::embed {
namespace {

// Single letters with their continuations, a few words, CJK, punctuation.
std::string vocab_json(bool with_unk) {
  std::vector<std::string> v = {"[CLS]", "[SEP]", "the", "quick", "##ing", "ab", "cd", "caf", "##e", "é",
                                "中", "文", "字", ".", ",", "!", "-", "'", "(", ")", "1", "2", "##1", "##2"};
  if (with_unk) v.insert(v.begin(), "[UNK]");
  for (char c = 'a'; c <= 'z'; ++c) {
    v.push_back(std::string(1, c));
    v.push_back("##" + std::string(1, c));
  }
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", \"" : "\"") + v[i] + "\": " + std::to_string(i);
  return out + "}";
}

std::string definition(const std::string& normalizer, const std::string& pre, const std::string& added,
                       bool with_unk = true) {
  std::string d = "{";
  if (!normalizer.empty()) d += "\"normalizer\": " + normalizer + ", ";
  if (!pre.empty()) d += "\"pre_tokenizer\": " + pre + ", ";
  // [CLS] and [SEP] are ids 1 and 2 with [UNK] at 0, else 0 and 1.
  const int cls = with_unk ? 1 : 0;
  d += R"("post_processor": {"type": "BertProcessing", "sep": ["[SEP]", )" + std::to_string(cls + 1) +
       R"(], "cls": ["[CLS]", )" + std::to_string(cls) + "]}, ";
  d += R"("added_tokens": [{"id": )" + std::to_string(cls + 1) + R"(, "content": "[SEP]", "special": true})" +
       added + "], ";
  return d + R"("model": {"type": "WordPiece", "vocab": )" + vocab_json(with_unk) + "}}";
}

// Texts of 200-600 pieces: accents (composed and combining, a mark right
// after a space), CJK, punctuation, controls, every kind of white space, the
// added tokens, unknown words and words past the longest WordPiece takes.
std::vector<std::string> texts() {
  const std::vector<std::string> pieces = {
      "the", "Quick", "THE", "caf\xC3\xA9", "cafe\xCC\x81", "\xCC\x81", "e\xCC\x81\xCC\xA3", "\xC3\x89t\xC3\xA9",
      "\xE4\xB8\xAD\xE6\x96\x87", "\xE5\xAD\x97x", "don't", "(ab)", "cd!", "1,2", "12.21", "-", "...", "\x01",
      "\x7F", "\xC2\x85", "\xE2\x80\x8B", "[SEP]", "ab cd", "ab", "cd", "\xD0\x96", "\xF0\x9F\x91\x8D",
      std::string(120, 'q'), "\xC4\xB0stanbul", "\xEF\xAC\x81ne", "zz", "quicking"};
  const std::vector<std::string> gaps = {" ", " ", " ", "  ", "\t", "\n", "\r\n", "\xC2\xA0", "\xE3\x80\x80", "",
                                         " \xCC\x81", ", "};
  std::mt19937 rng(20261214);
  std::vector<std::string> out = {std::string(700, ' '), std::string(900, 'a'), "ab " + std::string(800, 'b')};
  for (int t = 0; t < 40; ++t) {
    std::string s;
    const int n = 200 + static_cast<int>(rng() % 400);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()] + gaps[rng() % gaps.size()];
    out.push_back(s);
  }
  return out;
}

// Runs the parts one after another, last first: the ids must not depend on
// the order the parts run in.
Tokenizer::Spread backwards(size_t threads) {
  return {threads, [](size_t n, const std::function<void(size_t)>& body) {
            for (size_t i = n; i-- > 0;) body(i);
          }};
}

TEST(TokenizerParts, SameIdsAndErrorsAsTheWholeText) {
  const std::string bert_pre = R"({"type": "BertPreTokenizer"})";
  struct Case {
    const char* name;
    std::string json;
  } cases[] = {
      {"bert", definition(R"({"type": "BertNormalizer"})", bert_pre, "")},
      {"bert keeping accents and case",
       definition(R"({"type": "BertNormalizer", "lowercase": false, "strip_accents": false})", bert_pre, "")},
      {"bert, words by class", definition(R"({"type": "BertNormalizer"})", R"({"type": "Whitespace"})", "")},
      {"no normalizer, split at spaces", definition("", R"({"type": "WhitespaceSplit"})", "")},
      {"no [UNK] in the vocabulary", definition(R"({"type": "BertNormalizer"})", bert_pre, "", false)},
      // Not to be cut: a pattern or a normalised added token across a space.
      {"replace across a space", definition(R"({"type": "Sequence", "normalizers": [{"type": "BertNormalizer"},
           {"type": "Replace", "pattern": {"String": "b c"}, "content": "x"}]})", bert_pre, "")},
      {"split across a space",
       definition(R"({"type": "BertNormalizer"})",
                  R"({"type": "Split", "pattern": {"Regex": "\\s\\S"}, "behavior": "Isolated"})", "")},
      {"normalised added token with a space",
       definition(R"({"type": "BertNormalizer"})", bert_pre, R"(, {"id": 5, "content": "ab cd"})")},
      {"no pre-tokenizer", definition(R"({"type": "BertNormalizer"})", "", "")},
  };
  const std::vector<std::string> all = texts();
  for (const auto& c : cases) {
    auto tok = Tokenizer::from_json(c.json);
    ASSERT_TRUE(tok) << c.name << ": " << tok.error();
    size_t differ = 0, errors = 0;
    std::string first;  // the first text that differs
    for (size_t limit : {size_t{0}, size_t{40}}) {
      if (limit) {
        ASSERT_TRUE(tok->set_truncation(limit));
      }
      for (const std::string& text : all) {
        const auto whole = tok->encode(text);
        errors += !whole;
        for (size_t threads : {2, 3, 4, 7}) {
          const auto parts = tok->encode(text, backwards(threads));
          const bool same = whole ? parts && parts->ids == whole->ids && parts->attention_mask == whole->attention_mask
                                  : !parts && parts.error() == whole.error();
          if (!same && differ++ == 0) first = std::to_string(threads) + " threads: " + text;
        }
      }
    }
    EXPECT_EQ(differ, 0u) << c.name << ", first at " << first;
    // Only the vocabulary without [UNK] fails (on unknown words).
    EXPECT_EQ(errors > 0, std::string(c.name).starts_with("no [UNK]")) << c.name;
  }
}

// On a pool's threads, several callers at once.
TEST(TokenizerThreads, PartsOnAPoolAgree) {
  auto tok = Tokenizer::from_json(definition(R"({"type": "BertNormalizer"})", R"({"type": "BertPreTokenizer"})", ""));
  ASSERT_TRUE(tok) << tok.error();
  ThreadPool pool(4, "tok-parts");
  const Tokenizer::Spread spread{4, [&](size_t n, const std::function<void(size_t)>& body) {
                                   pool.parallel_for(n, 1, [&](size_t b, size_t e) {
                                     for (size_t i = b; i < e; ++i) body(i);
                                   });
                                 }};
  const std::vector<std::string> all = texts();
  std::vector<std::vector<uint32_t>> want;
  for (const std::string& t : all) want.push_back(tok->encode(t).value().ids);
  std::vector<std::thread> callers;
  std::atomic<int> mismatches{0};
  for (int c = 0; c < 3; ++c)
    callers.emplace_back([&, c] {
      for (size_t i = c; i < all.size(); ++i) {
        auto e = tok->encode(all[i], spread);
        if (!e || e->ids != want[i]) ++mismatches;
      }
    });
  for (auto& th : callers) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace vmn::embed
