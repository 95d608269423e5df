// Replacing a whole file: the new bytes go to a temporary file in the
// target's directory, which is then renamed over the target, so that a
// reader of the target sees the old content or the new, never a mixture,
// and a failure before the rename leaves the old content in place.
//
// The temporary file is always a new file: it is created with O_EXCL and
// O_NOFOLLOW, so no existing entry at its name is ever opened for writing,
// and nothing is written through a symbolic or hard link put there, nor into
// a file that another writer holds. A regular file found at the name (the
// leftover of a writer that died, or a hard link to a file elsewhere) loses
// that name, and only its name; anything else found there (a symbolic link,
// FIFO, socket, device or directory) is refused and left in place.
//
// Several targets may share one temporary name (targets that differ only in
// their extension; files of several stores in one directory). Each writer
// holds an exclusive lock on its temporary file from its creation until
// after its rename, and a leftover is removed only by a writer that holds its
// lock and finds the name still referring to it. So a live writer's file is
// never taken away, and one writer's bytes never end up under another
// writer's target.
//
// No lock is ever waited for. A lock held on the file at the temporary name
// means the name is in use (by another writer until its rename, or by anyone
// at all for as long as they like, a hard link to a locked store included);
// the writer then makes its file under a name that no one else holds
// instead: the temporary name with a random suffix (".0123456789abcdef"),
// which only a writer that dies before its rename leaves behind.
//
// Thread-safe: no shared state; concurrent replacements meet only at the
// lock on the temporary file (in this process or another).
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
    Write,   // creating, locking, writing or syncing the temporary file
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

// Writes `pieces` one after the other to a new file at `temp` (each piece
// whole, short writes continued), and renames `temp` over `target`. Paths
// holding a NUL byte are refused before anything is touched. On failure the
// target keeps its old content and the temporary file is removed (a refused
// entry at its name stays as it was).
std::expected<void, ReplaceError> replace_file(std::string_view target, std::string_view temp,
                                               std::initializer_list<std::span<const uint8_t>> pieces,
                                               Durability durability);

}  // namespace vmn::platform
