// Tokenizer: a "tokenizer.json" definition, loaded once, encoding one text
// at a time with its special tokens into ids and an attention mask.
//
// Our own implementation of the subset BERT models use (normalizers,
// pre-tokenizers, WordPiece, added tokens, template post-processing,
// truncation and padding); any other component fails at load with
// "unsupported ...". Errors are the library's texts; the embedder wraps
// them as EmbedError::Tokenizer.
//
// Thread-safety: after loading and set_truncation, `encode` is const and may
// run on any number of threads at once. set_truncation is not synchronised:
// call it before sharing the tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vmn::embed {

// One encoded text: ids and attention mask have equal length.
struct Encoding {
  std::vector<uint32_t> ids;
  std::vector<uint32_t> attention_mask;  // 1 for a real token, 0 for padding
};

namespace tok {
class Model;  // defined in the tokenizer sources
}

class Tokenizer {
 public:
  // Reads and parses the definition; the error text says what failed.
  static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);
  static std::expected<Tokenizer, std::string> from_json(std::string_view json);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Replaces any declared truncation: at most `max_length` tokens, special
  // tokens included, cut from the end (longest-first, stride 0). Padding
  // stays as declared. Fails when max_length cannot hold the special tokens.
  std::expected<void, std::string> set_truncation(size_t max_length);

  // Encodes one text with special tokens, truncated and padded as set.
  std::expected<Encoding, std::string> encode(std::string_view text) const;

  // Threads to tokenize a long text's parts on: `run` calls body(i) for
  // every i in [0, n), on up to `threads` threads in any order, and returns
  // when all have run.
  struct Spread {
    size_t threads = 1;
    std::function<void(size_t n, const std::function<void(size_t)>& body)> run;
  };
  // As encode(text), the same ids and errors; where the definition allows
  // it, a long text is tokenized in parts over the spread's threads.
  std::expected<Encoding, std::string> encode(std::string_view text, const Spread& spread) const;

 private:
  explicit Tokenizer(std::unique_ptr<tok::Model> model);
  std::unique_ptr<tok::Model> model_;  // owned; immutable while shared
};

}  // namespace vmn::embed
