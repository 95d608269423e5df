// Staging: one download on its way into the cache.
//
// The body goes to blobs/<unique>.incomplete; commit_into checks it against
// the server's ETag digest, renames it to blobs/<etag>, links it from
// snapshots/<commit>/<file> and only then writes refs/<revision>. Until then
// the staging file is removed on destruction, so a failed download leaves
// nothing under snapshots/ or refs/. One staging per transfer; not shared.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vmn::embed::hub {

class Staging {
 public:
  static std::expected<Staging, std::string> create(const std::filesystem::path& blobs_dir);
  Staging(Staging&& o) noexcept;
  Staging& operator=(Staging&&) = delete;
  ~Staging();

  bool write(const char* data, size_t n);
  const std::string& error_text() const { return error_; }

  // Files the finished download; `etag` as the server sent it.
  std::expected<std::filesystem::path, std::string> commit_into(const std::filesystem::path& repo,
                                                                const std::string& revision,
                                                                const std::string& file,
                                                                const std::string& commit,
                                                                const std::string& etag);

 private:
  Staging(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
  bool done_ = false;
  std::string error_;
};

// A name no other thread or process uses: pid, thread, counter and clock.
std::string unique_suffix();

}  // namespace vmn::embed::hub
