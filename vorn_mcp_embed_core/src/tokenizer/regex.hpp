// Regex: one compiled Oniguruma pattern (UTF-8, Ruby syntax, the engine the
// definitions' patterns are written for).
//
// Compiled once at load; `find_all` may run on many threads at once (each
// search has its own region and match parameters). Every search carries a
// retry limit so a pathological pattern fails instead of running for ever.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vmn::embed::tok {

class Regex {
 public:
  static std::expected<Regex, std::string> compile(std::string_view pattern);
  // A pattern matching `literal` exactly.
  static std::expected<Regex, std::string> literal(std::string_view literal);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // Byte ranges of the non-overlapping matches, left to right. An empty match
  // is reported and the search moves on by one character.
  std::expected<std::vector<std::pair<size_t, size_t>>, std::string> find_all(std::string_view s) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vmn::embed::tok
