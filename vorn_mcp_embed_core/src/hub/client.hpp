// HubClient: gets one file of a model repository at a revision, from the
// cache when refs already name it, else over HTTPS into the cache.
//
// HTTPS only (redirects too), peer and host always verified (CA file from
// SSL_CERT_FILE, which must be a regular file, else the system store), the
// access token sent only to the endpoint's own origin, no retries, nothing
// printed. A transfer fails when no byte arrives for the download timeout,
// and when it averages under 1 KiB/s over that long, so a server that drips
// holds a construction no longer than one that stalls. Each file must also
// be complete within the connect and download timeouts plus a second per
// 32 KiB of its size (as the hub announces it, else as the answer states
// it), and is never taken past that size or 4 GiB; the body of a redirect or
// an error is read to 64 KiB at most. Downloads are staged
// under unique names, checked against the server's ETag digest and renamed
// into place, so concurrent clients fetching one file both succeed and a
// failed download leaves nothing under snapshots/ or refs/.
//
// Built from the environment; immutable afterwards, so `get` may run on
// several threads at once.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vmn::embed::hub {

class HubClient {
 public:
  // HF_ENDPOINT (default https://huggingface.co), HF_TOKEN or $HF_HOME/token,
  // HF_HUB_ETAG_TIMEOUT, HF_HUB_DOWNLOAD_TIMEOUT, SSL_CERT_FILE, cache root.
  static std::expected<HubClient, std::string> from_env();

  // Local path of `file` of `model_id` at `revision`. Error texts never hold
  // the token.
  std::expected<std::filesystem::path, std::string> get(const std::string& model_id,
                                                        const std::string& revision,
                                                        const std::string& file) const;

 private:
  std::string endpoint_;  // no trailing "/"
  std::string token_;     // empty: none
  std::string ca_file_;   // empty: the system store
  long connect_timeout_s_ = 10;
  long stall_timeout_s_ = 10;
  std::filesystem::path root_;
};

}  // namespace vmn::embed::hub
