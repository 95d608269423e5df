// Tokenizer facade: loading and the encode pipeline over tok::Model.
#include "vmn/embed/tokenizer.hpp"

namespace vmn::embed {
namespace tok {
class Model {};
}  // namespace tok

Tokenizer::Tokenizer(std::unique_ptr<tok::Model> model) : model_(std::move(model)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  return std::unexpected(std::string("not available yet"));
}
std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view json) {
  return std::unexpected(std::string("not available yet"));
}
std::expected<void, std::string> Tokenizer::set_truncation(size_t max_length) { return {}; }
std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text) const {
  return std::unexpected(std::string("not available yet"));
}

}  // namespace vmn::embed
