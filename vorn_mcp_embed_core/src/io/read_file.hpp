// Reading a whole small file (a model's JSON files, a refs file) into
// memory, with the errno of a failure. Thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace vmn::embed::io {

// The most a model's "config.json" or "tokenizer.json" may hold: real ones
// are kilobytes to a few tens of megabytes, and a larger file is damage,
// not a definition worth the memory.
inline constexpr size_t kMaxDefinitionFile = size_t{64} << 20;

// The file's bytes, or EFBIG once it holds more than `max_bytes` (nothing
// past that is read), EISDIR for a folder, EINVAL for anything else that is
// not a regular file (a FIFO is never waited on), ENOMEM when the bytes
// cannot be held.
std::expected<std::string, int> read_file(const std::filesystem::path& path, size_t max_bytes);

}  // namespace vmn::embed::io
