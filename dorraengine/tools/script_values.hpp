// Parsing of the driver's parameter lines and statement escapes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vmn/engine/exec/exec.hpp"

namespace vmn::engine::tools {

struct ParamLine {
  std::vector<Value> positional;
  NamedParams named;
};

std::expected<ParamLine, std::string> parse_params(std::string_view line);
std::expected<std::string, std::string> unescape(std::string_view text);

}  // namespace vmn::engine::tools
