// Checked filing of a download into the cache.
#include "hub/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "hub/cache.hpp"

namespace vmn::embed::hub {

namespace {

std::string errno_text(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// Returns true whenever `dir` ends up as a directory, even if create_directories reported an
// error. `err` is written only on failure, and then carries that error's message.
bool make_dirs(const fs::path& dir, std::string& err) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Another process may have made it between the check and the mkdir.
  if (fs::is_directory(dir)) return true;
  err = "cannot create " + dir.string() + ": " + ec.message();
  return false;
}

// The ETag names the content: "W/" and quotes are dressing; the digest is
// the hex inside (SHA-256 for stored large files, git's blob SHA-1 for the rest).
std::string bare_etag(std::string e) {
  if (e.starts_with("W/")) e.erase(0, 2);
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// With `git_blob`, this hashes git's blob form: SHA-1 over "blob <size>" and a NUL, then the
// bytes. Otherwise it is plain SHA-256 over the bytes. The result is lowercase hex, so it compares
// directly with bare_etag's output.
std::expected<std::string, std::string> digest_of(const fs::path& path, bool git_blob) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("cannot read the download", errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), git_blob ? EVP_sha1() : EVP_sha256(), nullptr) == 1;
  if (ok && git_blob) {
    struct stat st;
    ok = ::fstat(fd, &st) == 0;
    std::string head = "blob " + std::to_string(st.st_size);
    // The +1 takes in the NUL that c_str() ends with. For a 5-byte file, "blob 5" plus NUL makes 7
    // header bytes.
    ok = ok && EVP_DigestUpdate(ctx.get(), head.c_str(), head.size() + 1) == 1;
  }
  std::vector<char> buf(1 << 20);
  while (ok) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // read returning 0 means end of file and success; a negative result other than EINTR ends the
    // hash as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
    return std::unexpected(std::string("cannot hash the download"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Puts a symlink or a small file at `target` by renaming a fresh temporary
// over it, so a reader sees the old entry or the new one, never a half.
bool place_link(const fs::path& target, const std::string& link_text, std::string& err) {
  // The temporary sits in the target's own directory, so the rename stays on one filesystem and
  // replaces the target in one step. The leading dot keeps it out of plain listings.
  fs::path tmp = target.parent_path() / ("." + target.filename().string() + "." + unique_suffix());
  if (::symlink(link_text.c_str(), tmp.c_str()) != 0) {
    err = errno_text("cannot link " + target.string(), errno);
    return false;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno_text("cannot link " + target.string(), errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool place_file(const fs::path& target, const std::string& content, std::string& err) {
  fs::path tmp = target.parent_path() / ("." + target.filename().string() + "." + unique_suffix());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && ::write(fd, content.data(), content.size()) ==
                           static_cast<ssize_t>(content.size());
  // Keeps the errno from open or write before close can change it; a failed rename reports its own
  // errno instead.
  int saved = errno;
  if (fd >= 0) ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmp.c_str(), target.c_str()) == 0) return true;
  err = errno_text("cannot write " + target.string(), ok ? errno : saved);
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace

// The pid separates processes; the thread hash, masked to 24 bits, separates threads. The counter
// separates calls within one tick, and the low 32 bits of the clock separate runs.
std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::to_string(::getpid()) + "-" +
         std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0xffffff) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(now & 0xffffffff);
}

std::expected<Staging, std::string> Staging::create(const fs::path& blobs_dir) {
  std::string err;
  if (!make_dirs(blobs_dir, err)) return std::unexpected(err);
  // Staged inside blobs/ so the later rename to blobs/<etag> never crosses filesystems.
  fs::path p = blobs_dir / (unique_suffix() + ".incomplete");
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text("cannot create " + p.string(), errno));
  return Staging(std::move(p), fd);
}

// The moved-from object gets fd -1 and done true, so its destructor neither closes nor unlinks the
// file it handed over.
Staging::Staging(Staging&& o) noexcept
    : path_(std::move(o.path_)), fd_(o.fd_), done_(o.done_), error_(std::move(o.error_)) {
  o.fd_ = -1;
  o.done_ = true;
}

Staging::~Staging() {
  if (fd_ >= 0) ::close(fd_);
  // Until commit_into sets `done_`, destruction deletes the partial download.
  if (!done_) ::unlink(path_.c_str());
}

bool Staging::write(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes would loop forever, so it is reported as EIO.
    if (w <= 0) {
      error_ = std::strerror(w < 0 ? errno : EIO);
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::expected<fs::path, std::string> Staging::commit_into(const fs::path& repo,
                                                          const std::string& revision,
                                                          const std::string& file,
                                                          const std::string& commit,
                                                          const std::string& etag) {
  // What the server names becomes a path and is served from then on: only a
  // commit id and a digest are taken, and the content must match the digest.
  if (!is_commit_id(commit))
    return std::unexpected("the server gave no commit id for " + file);
  std::string tag = bare_etag(etag);
  // 40 hex digits select git's SHA-1 blob id, 64 select SHA-256; any other length is refused
  // before anything is renamed.
  if (!is_hex(tag) || (tag.size() != 40 && tag.size() != 64))
    return std::unexpected("the server gave no content digest (ETag) for " + file);
  std::string commit_dir = commit;
  for (char& c : commit_dir) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // The data is flushed to disk before it is hashed and filed, so the links never point at
  // unwritten bytes. `fd_` is cleared on both paths so the destructor does not close it twice.
  if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
    fd_ = -1;
    return std::unexpected(errno_text("cannot write the download", errno));
  }
  fd_ = -1;
  auto digest = digest_of(path_, tag.size() == 40);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != tag) return std::unexpected("the download of " + file + " does not match its ETag");

  // Two clients staging the same file rename identical content onto the same blob name, and both
  // renames succeed.
  fs::path blob = repo / "blobs" / tag;
  if (::rename(path_.c_str(), blob.c_str()) != 0)
    return std::unexpected(errno_text("cannot file the download", errno));
  // From here the staging name is gone, so a later failure leaves the verified blob in place.
  done_ = true;

  std::string err;
  fs::path snap_dir = repo / "snapshots" / commit_dir;
  fs::path target = snap_dir / file;
  if (!make_dirs(target.parent_path(), err)) return std::unexpected(err);
  // The link is relative: one "../" per directory level. For "onnx/model.onnx" it becomes
  // "../../../blobs/<tag>", climbing from snapshots/<commit>/onnx/ to the repository root.
  std::string up = "../../";
  for (char c : file)
    if (c == '/') up += "../";
  if (!place_link(target, up + "blobs/" + tag, err)) return std::unexpected(err);

  // A branch name such as "main" gets refs/main holding the lowercase commit id. A revision equal
  // to that commit id needs no ref.
  if (revision != commit_dir) {
    fs::path ref = repo / "refs" / revision;
    if (!make_dirs(ref.parent_path(), err) || !place_file(ref, commit_dir, err))
      return std::unexpected(err);
  }
  return target;
}

}  // namespace vmn::embed::hub
