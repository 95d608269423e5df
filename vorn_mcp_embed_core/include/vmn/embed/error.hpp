// EmbedError: the one error type of the text embedder.
//
// Four kinds, each shown as a fixed prefix followed by its payload text.
// Tensor: our tensor code or the weight store failed. Tokenizer: a message of
// our tokenizer library. ModelHub: the model-hub client, a file missing in
// offline mode, and every configuration or pooling-argument problem.
// ThreadPool: the embedder's worker pool could not be built.
//
// A plain value type; copies are independent, so it is safe to hand between
// threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vmn::embed {

class EmbedError {
 public:
  enum class Kind : uint8_t { Tensor, Tokenizer, ModelHub, ThreadPool };

  EmbedError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  static EmbedError tensor(std::string msg) { return {Kind::Tensor, std::move(msg)}; }
  static EmbedError tokenizer(std::string msg) { return {Kind::Tokenizer, std::move(msg)}; }
  static EmbedError model_hub(std::string msg) { return {Kind::ModelHub, std::move(msg)}; }
  static EmbedError thread_pool(std::string msg) { return {Kind::ThreadPool, std::move(msg)}; }

  Kind kind() const { return kind_; }
  // The text without the kind's prefix.
  const std::string& payload() const { return payload_; }
  // The fixed prefix of a kind, ending in ": ".
  static std::string_view prefix(Kind kind) {
    switch (kind) {
      case Kind::Tensor: return "vmn-tensor error: ";
      case Kind::Tokenizer: return "tokenizer error: ";
      case Kind::ModelHub: return "vmn-hub error: ";
      case Kind::ThreadPool: return "thread pool error: ";
    }
    return "";
  }
  // What Python sees: prefix + payload.
  std::string display() const {
    std::string out(prefix(kind_));
    out += payload_;
    return out;
  }

 private:
  Kind kind_;
  std::string payload_;
};

template <class T>
using Result = std::expected<T, EmbedError>;

}  // namespace vmn::embed
