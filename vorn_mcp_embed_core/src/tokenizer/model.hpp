// The loaded form of a tokenizer definition: the component trees and tables
// that tokenizer.cpp runs. Built once by load.cpp; immutable afterwards, so
// any number of encodes may read it at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tokenizer/added_matcher.hpp"
#include "tokenizer/regex.hpp"
#include "tokenizer/unicode.hpp"

namespace vmn::embed::tok {

using Text = std::u32string;

struct Normalizer {
  enum class Kind { Bert, Form, Lowercase, StripAccents, Replace, Sequence } kind;
  // Bert
  bool clean_text = true, handle_chinese_chars = true, strip_accents = false, lowercase = true;
  Form form = Form::NFC;
  // Replace
  std::optional<Regex> pattern;
  std::string content;
  std::vector<Normalizer> children;
};

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

struct PreTokenizer {
  enum class Kind { Bert, Whitespace, WhitespaceSplit, Punctuation, Split, Sequence } kind;
  SplitBehavior behavior = SplitBehavior::Isolated;
  std::optional<Regex> pattern;  // Split
  bool invert = false;
  std::vector<PreTokenizer> children;
};

struct AddedToken {
  uint32_t id = 0;
  std::string content;  // as matched: normalised already when `normalized`
  bool single_word = false, lstrip = false, rstrip = false, normalized = false;
};

struct Padding {
  std::optional<size_t> fixed;  // none: the encoding's own length
  bool left = false;
  std::optional<size_t> multiple_of;
  uint32_t pad_id = 0;
};

class Model {
 public:
  std::optional<Normalizer> normalizer;
  std::optional<PreTokenizer> pre_tokenizer;

  // WordPiece
  std::unordered_map<std::string, uint32_t> vocab;
  std::string unk_token = "[UNK]";
  std::string subword_prefix = "##";
  size_t max_input_chars_per_word = 100;

  // Matched on the raw text, then (normalized ones) on each normalised piece;
  // each matcher is built over its list's contents, in list order.
  std::vector<AddedToken> raw_tokens, normalized_tokens;
  AddedMatcher raw_matcher, normalized_matcher;

  // The ids the post-processor puts before and after the sequence.
  std::vector<uint32_t> prefix_ids, suffix_ids;

  std::optional<size_t> truncation;  // max length, special tokens included
  bool truncate_left = false;
  std::optional<Padding> padding;

  size_t added_count() const { return prefix_ids.size() + suffix_ids.size(); }
};

// load.cpp
std::expected<std::unique_ptr<Model>, std::string> load_model(std::string_view json);

// The most code points normalisation may make of `input_len`: far past what
// real normalisers do to real text (a compatibility decomposition gives at
// most 18 for one), short of what a definition that multiplies its text
// step after step would take.
inline constexpr size_t kNormalizedGrowth = 64;
inline size_t normalized_limit(size_t input_len) { return kNormalizedGrowth * input_len + 4096; }

// pipeline.cpp
// Fails as soon as the text, after any step, holds more than `max_len` code points.
std::expected<Text, std::string> run(const Normalizer& n, Text s, size_t max_len);
std::expected<std::vector<std::string>, std::string> run(const PreTokenizer& p,
                                                         std::vector<std::string> pieces);

}  // namespace vmn::embed::tok
