// Checked paths and non-blocking opens, for every file the module touches.
//
// The C library ends a path at its first NUL byte, so "x.db\0" would open
// "x.db", and every name derived from it ("-wal", ".journal") would name the
// store file itself. Each entry that is given a path checks it here before any
// file is touched, and derives other names only from the whole checked path.
//
// A file is opened here without blocking (O_NONBLOCK, then fstat on the
// descriptor): a FIFO with no writer would otherwise hang the open or the
// first read for good. Only a regular file is accepted; a directory, FIFO,
// socket or device is refused and its descriptor closed.
//
// Errors are values. Thread-safe: no shared state.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vmn::platform {

// Why a path was refused or a file could not be opened.
struct FileError {
  int code = 0;  // errno: EINVAL for a NUL byte, EISDIR for a directory, ENOENT, ...
  // The module's own text for a refusal that is not the operating system's
  // report (a NUL byte, a FIFO, socket or device), or nullptr when `code` is
  // what the operating system said.
  const char* own_text = nullptr;

  bool from_os() const { return own_text == nullptr; }
  // `own_text`, or the system's description of `code` followed by
  // " (os error N)".
  std::string text() const;
};

template <class T>
using FileResult = std::expected<T, FileError>;

// The fixed texts of the module's own refusals.
inline constexpr const char* kNulInPath = "path contains a NUL byte";
inline constexpr const char* kNotRegular = "not a regular file";

// Refuses a path that holds a NUL byte (code EINVAL, text kNulInPath).
FileResult<void> check_path(std::string_view path);

// Owns one descriptor; closes it when destroyed. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// open(2) of a checked path with `flags` (O_CLOEXEC and O_NOCTTY added),
// without blocking, then fstat on the descriptor: anything but a regular file
// is refused. The descriptor comes back in blocking mode. EINTR is retried.
// With O_CREAT the file is created with `mode` (less the umask).
FileResult<UniqueFd> open_regular(std::string_view path, int flags, unsigned mode = 0644);

// open_regular for reading only.
FileResult<UniqueFd> open_for_read(std::string_view path);

}  // namespace vmn::platform
