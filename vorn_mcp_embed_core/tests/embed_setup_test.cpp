// Unit tests of the pieces under construction steps 1-12: number formatting,
// cache-name checks, UTF-8 helpers, the regex wrapper, staging, and
// concurrent encodes on one tokenizer.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hub/cache.hpp"
#include "hub/download.hpp"
#include "tokenizer/regex.hpp"
#include "unicode/utf8.hpp"
#include "vmn/embed/geometry.hpp"
#include "vmn/embed/tokenizer.hpp"

namespace vmn::embed {
namespace {

// Decimal and exponent forms are both expected: 1e-4 prints as 0.0001 but 1e-5 as 1e-5, and
// integral values keep a ".0".
TEST(ShortestDouble, WritesTheShortestRoundTripForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1e-12, "1e-12"}, {1e-5, "1e-5"}, {1.5e-7, "1.5e-7"}, {1e-4, "0.0001"}, {0.001, "0.001"},
      {1.0, "1.0"},     {0.0, "0.0"},   {-0.0, "-0.0"},     {384.0, "384.0"}, {1e16, "1e16"},
      {1.25e17, "1.25e17"}, {9007199254740993.0, "9007199254740992.0"}, {-2.5e-9, "-2.5e-9"},
      {INFINITY, "inf"}, {NAN, "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(shortest_double(c.v), c.text) << c.text;
}

// Fields appear in declaration order, and layer_norm_eps uses the shortest_double form.
TEST(Geometry, DebugFormListsEveryField) {
  EXPECT_EQ(debug_string(kPinnedGeometry),
            "Geometry { vocab_size: 30522, hidden_size: 384, num_hidden_layers: 12, "
            "num_attention_heads: 12, intermediate_size: 1536, max_position: 512, "
            "type_vocab_size: 2, layer_norm_eps: 1e-12 }");
}

TEST(Cache, RefNamesThatStayInsideRefs) {
  // Dots are refused only as a whole ".." component, so "a..b" and "x/..y" pass; empty, absolute,
  // backslash and embedded-NUL names fail.
  for (const char* ok : {"main", "refs/pr/1", "v1.0", "a..b", "x/..y"})
    EXPECT_TRUE(hub::safe_ref_name(ok)) << ok;
  for (std::string bad : {std::string(""), std::string("/etc"), std::string("../x"), std::string("a/../b"),
                          std::string("a/.."), std::string(".."), std::string("a\\b"), std::string("a\0b", 3)})
    EXPECT_FALSE(hub::safe_ref_name(bad)) << bad;
  // The slash in a repo id becomes "--" under a "models--" prefix.
  EXPECT_EQ(hub::repo_folder_name("BAAI/bge-small-en-v1.5"), "models--BAAI--bge-small-en-v1.5");
  EXPECT_TRUE(hub::is_commit_id("5c38ec7c405ec4b44b94cc5a9bb96e735b38267a"));
  // One character short, or one non-hex character, fails the commit-id check.
  EXPECT_FALSE(hub::is_commit_id("5c38ec7c405ec4b44b94cc5a9bb96e735b38267"));
  EXPECT_FALSE(hub::is_commit_id("5c38ec7c405ec4b44b94cc5a9bb96e735b38267g"));
}

TEST(Utf8, TrimAndQuote) {
  EXPECT_EQ(utf8::trim("\u3000\t a b \u00a0\n"), "a b");
  EXPECT_EQ(utf8::trim(" \u2003 "), "");
  EXPECT_EQ(utf8::debug_quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
  EXPECT_FALSE(utf8::valid("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(utf8::valid("\xc0\xaf"));      // overlong
  EXPECT_TRUE(utf8::valid("\xf0\x9f\x91\x8d"));
}

TEST(Regex, EmptyMatchesAndLiterals) {
  auto re = tok::Regex::compile("x*");
  ASSERT_TRUE(re);
  auto m = re->find_all("axxb");
  ASSERT_TRUE(m);
  // An empty match right after a match is skipped; others count.
  std::vector<std::pair<size_t, size_t>> want = {{0, 0}, {1, 3}, {4, 4}};
  EXPECT_EQ(*m, want);
  // literal escapes regex metacharacters, so only the exact text matches, once.
  auto lit = tok::Regex::literal("a.b*(c)");
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->find_all("xa.b*(c)axb")->size(), 1u);
  EXPECT_FALSE(tok::Regex::compile("(").has_value());
}

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed and a unique suffix keep parallel runs from sharing a directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("vmn_embed_staging_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            hub::unique_suffix());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  size_t entries() {
    size_t n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_)) (void)e, ++n;
    return n;
  }
  std::filesystem::path dir_;
};

// A traversal in the commit or the etag, a non-digest etag and a wrong digest must all fail; a
// weak "W/" etag with the right digest succeeds.
TEST_F(StagingTest, RefusesWhatTheServerNamesUnlessItIsAnIdAndADigest) {
  const std::string good_commit(40, 'a');
  // git blob SHA-1 of "hi": blob 2\0hi
  const std::string hi_sha1 = "\"32f95c0d1244a78b2be1bab8de17906fabb2c4a8\"";
  struct Case {
    std::string commit, etag;
    bool ok;
  } cases[] = {
      {"../../x", hi_sha1, false},
      {good_commit, "\"../../../x\"", false},
      {good_commit, "\"abc\"", false},
      {good_commit, "\"" + std::string(40, '0') + "\"", false},  // digest mismatch
      {good_commit, "W/" + hi_sha1, true},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty directory, so the entry count reflects only that case.
    std::filesystem::remove_all(dir_);
    std::expected<std::filesystem::path, std::string> r;
    {
      auto s = hub::Staging::create(dir_ / "blobs");
      ASSERT_TRUE(s);
      ASSERT_TRUE(s->write("hi", 2));
      r = s->commit_into(dir_, "main", "config.json", c.commit, c.etag);
    }
    EXPECT_EQ(r.has_value(), c.ok) << c.commit << " " << c.etag;
    if (!c.ok) {
      // The recursive count sees exactly one entry, the blobs folder that create made.
      EXPECT_EQ(entries(), 1u) << "only the empty blobs/ folder may remain";
    } else {
      EXPECT_EQ(*r, dir_ / "snapshots" / good_commit / "config.json");
    }
  }
}

// Expected ids: CLS 2, "abc" as ab and ##c (4, 5), "AB" normalised to ab (4), the added [SEP] (3),
// "x" unknown (1), then the appended SEP (3).
TEST(TokenizerThreads, ConcurrentEncodesAgree) {
  auto tok = Tokenizer::from_json(R"({
    "normalizer": {"type": "BertNormalizer"}, "pre_tokenizer": {"type": "Split",
      "pattern": {"Regex": "\\s+"}, "behavior": "Removed", "invert": false},
    "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
    "added_tokens": [{"id": 3, "content": "[SEP]", "special": true}],
    "model": {"type": "WordPiece", "vocab": {"[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "ab": 4, "##c": 5}}})");
  ASSERT_TRUE(tok) << tok.error();
  auto want = tok->encode("abc AB[SEP]x");
  ASSERT_TRUE(want) << want.error();
  EXPECT_EQ(want->ids, (std::vector<uint32_t>{2, 4, 5, 4, 3, 1, 3}));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  // Eight threads each encode 200 times through the same const tokenizer; any error or differing
  // ids counts as a mismatch.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto e = tok->encode("abc AB[SEP]x");
        if (!e || e->ids != want->ids) ++mismatches;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace vmn::embed
