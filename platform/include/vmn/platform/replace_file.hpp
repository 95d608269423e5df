// Replacing a whole file: the new bytes go to a temporary file in the
// target's directory, which is then renamed over the target, so that a
// reader of the target sees the old content or the new, never a mixture,
// and a failure before the rename leaves the old content in place.
//
// Several targets may share one temporary name (targets that differ only in
// their extension; files of several stores in one directory). Each writer
// holds an exclusive lock on the temporary file from before it truncates it
// until after its rename, and checks after locking that the name still
// refers to the file it locked (a writer that waited may find that the
// previous one already renamed that file onto its own target). So one
// writer's bytes never end up under another writer's target.
//
// Thread-safe: no shared state; concurrent replacements are serialised by
// the lock on the temporary file (in this process or another).
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>

#include "vmn/platform/file_path.hpp"

namespace vmn::platform {

// Which step of a replacement failed.
struct ReplaceError {
  enum class Step {
    Write,   // opening, locking, truncating, writing or syncing the temporary file
    Rename,  // the rename, or the sync of the directory after it
  };
  Step step = Step::Write;
  FileError error;
};

enum class Durability {
  // The temporary file is flushed to stable storage before the rename and
  // the directory after it: the new content survives a crash once this
  // returns.
  Synced,
  // No flush: after a crash the target may hold the old content, the new,
  // or (on some file systems) an empty or partly written file. For files
  // that are only a cache of what can be rebuilt.
  Unsynced,
};

// Writes `pieces` one after the other to `temp` (created or truncated), one
// write call per piece, and renames `temp` over `target`. Paths holding a
// NUL byte are refused before anything is touched. On failure the target
// keeps its old content; the temporary file may stay behind.
std::expected<void, ReplaceError> replace_file(std::string_view target, std::string_view temp,
                                               std::initializer_list<std::span<const uint8_t>> pieces,
                                               Durability durability);

}  // namespace vmn::platform
