// Whole-file reads and crash-safe whole-file replacement for the index file.
//
// Errors carry the operating system's text as "<description> (os error N)".
// Thread-safe: no shared state; concurrent replacements that share one
// temporary path (in this process or another) are serialised by an
// exclusive lock on the temporary file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vmn/vec/exact_index.hpp"

namespace vmn::vec::file_io {

// The whole file at `path`. Io errors carry only the OS text (no path).
Result<std::vector<uint8_t>> read_file(const std::string& path);

// Writes `bytes` to a new file at `temp` (never through an entry already
// there), syncs it, renames it over `target` and syncs the directory. On
// failure the target keeps its old content and the temporary file is gone.
Result<void> replace_file(const std::string& target, const std::string& temp,
                          std::span<const uint8_t> bytes);

// "<strerror(err)> (os error <err>)".
std::string os_error_text(int err);

}  // namespace vmn::vec::file_io
