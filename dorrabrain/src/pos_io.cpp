// Positional I/O, sync and the file-handle owner.
#include "vmn/store/pos_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vmn/platform/file_path.hpp"
#include "vmn/store/sim_disk.hpp"

namespace vmn::store {

namespace {

StorageError from_file_error(const vmn::platform::FileError& e) {
  if (e.from_os()) return StorageError::from_errno(e.code);
  return StorageError::io(IoKind::Other, e.own_text);
}

#ifdef VMN_TEST_HOOKS
// What every change to a watched file reports once the simulated power is off.
StorageError power_cut() { return StorageError::io(IoKind::Other, "simulated power cut"); }
#define VMN_SIM_DISK(allowed) \
  do {                        \
    if (!(allowed)) return fail(power_cut()); \
  } while (0)
#else
#define VMN_SIM_DISK(allowed) static_cast<void>(0)
#endif

}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) {
#ifdef VMN_TEST_HOOKS
    sim_disk::on_close(fd_);
#endif
    ::close(fd_);  // the descriptor is gone whatever close reports
    fd_ = -1;
  }
}

StorageResult<File> File::open(const std::string& path, int flags, unsigned mode) {
  if (auto ok = vmn::platform::check_path(path); !ok) return fail(from_file_error(ok.error()));
  VMN_SIM_DISK(sim_disk::before_open(path, flags));
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(StorageError::from_errno(errno));
#ifdef VMN_TEST_HOOKS
  sim_disk::after_open(path, flags, fd);
#endif
  return File(fd);
}

StorageResult<File> File::open_regular(const std::string& path, int flags, unsigned mode) {
  VMN_SIM_DISK(sim_disk::before_open(path, flags));
  auto fd = vmn::platform::open_regular(path, flags, mode);
  if (!fd) return fail(from_file_error(fd.error()));
#ifdef VMN_TEST_HOOKS
  sim_disk::after_open(path, flags, fd->get());
#endif
  return File(fd->release());
}

StorageResult<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(StorageError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

StorageStatus File::truncate(std::uint64_t length) const {
  VMN_SIM_DISK(sim_disk::on_truncate(fd_, length));
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(StorageError::from_errno(errno));
  return {};
}

namespace pos_io {

StorageStatus read_exact_at(const File& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(file.fd(), buf.data() + done, buf.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(StorageError::from_errno(errno));
    }
    if (n == 0) return fail(StorageError::io(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

StorageStatus write_all_at(const File& file, std::span<const std::uint8_t> buf,
                           std::uint64_t offset) {
  VMN_SIM_DISK(sim_disk::on_write(file.fd(), buf, offset));
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pwrite(file.fd(), buf.data() + done, buf.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(StorageError::from_errno(errno));
    }
    if (n == 0) return fail(StorageError::io(IoKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace pos_io

StorageStatus fsync_file(const File& file) {
#ifdef VMN_TEST_HOOKS
  switch (sim_disk::on_sync(file.fd())) {
    case sim_disk::SyncVerdict::PowerCut: return fail(power_cut());
    case sim_disk::SyncVerdict::Simulated: return {};
    case sim_disk::SyncVerdict::Real: break;
  }
#endif
  const char* mode = std::getenv("DORRA_FSYNC_MODE");
  bool fast = mode != nullptr && std::strcmp(mode, "fast") == 0;
  int rc;
  do {
    rc = fast ? ::fdatasync(file.fd()) : ::fsync(file.fd());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(StorageError::from_errno(errno));
  return {};
}

StorageStatus sync_directory(const std::string& path) {
  std::string dir = ".";
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
#ifdef VMN_TEST_HOOKS
  switch (sim_disk::on_sync_directory(dir)) {
    case sim_disk::SyncVerdict::PowerCut: return fail(power_cut());
    case sim_disk::SyncVerdict::Simulated: return {};
    case sim_disk::SyncVerdict::Real: break;
  }
#endif
  auto f = File::open(dir, O_RDONLY | O_DIRECTORY);
  if (!f) return fail(f.error());
  return fsync_file(*f);
}

StorageStatus remove_file(const std::string& path) {
  if (auto ok = vmn::platform::check_path(path); !ok) return fail(from_file_error(ok.error()));
  VMN_SIM_DISK(sim_disk::on_remove(path));
  if (::unlink(path.c_str()) != 0) return fail(StorageError::from_errno(errno));
  return {};
}

}  // namespace vmn::store
