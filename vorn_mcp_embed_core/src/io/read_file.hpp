// Reading a whole small file (a model's JSON files) into memory, with the
// errno of a failure. Thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vmn::embed::io {

std::expected<std::string, int> read_file(const std::filesystem::path& path);

}  // namespace vmn::embed::io
