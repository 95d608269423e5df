// The model-hub client: environment, request loop with our own redirect
// handling (so the token never follows a redirect to another origin), and
// the checked filing of a download into the cache.
#include "hub/client.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "hub/cache.hpp"
#include "hub/download.hpp"
#include "io/read_file.hpp"
#include "unicode/utf8.hpp"

namespace vmn::embed::hub {

namespace {

constexpr const char* kDefaultEndpoint = "https://huggingface.co";
constexpr int kMaxRedirects = 10;
// The slowest average a transfer may keep up over the download timeout: far
// below any link that could fetch a model, far above a server that drips
// one byte now and then to stay clear of the stall check.
constexpr long kMinBytesPerSecond = 1024;
// The slowest average a whole file may arrive at, beyond the connect and
// download timeouts: about 70 minutes for the default model's 133 MB. Without it a
// server could send just over the rate above for as long as it liked (a
// 100 MB file at 2 KiB/s would take 14 hours).
constexpr curl_off_t kMinFileBytesPerSecond = 32 << 10;
// The most a file may hold when neither the hub nor the answer says how
// much it holds, and the most any file may hold: no BERT of hidden size 384
// comes near it, and the staging file never grows past it.
constexpr curl_off_t kMaxFileBytes = curl_off_t{4} << 30;
// What is read of a redirect's or an error's body, which is never used: a
// short one is read to its end so the connection can serve the next
// request; a longer one ends the exchange.
constexpr curl_off_t kMaxAsideBody = 64 << 10;
// An access token is a few dozen characters; a larger token file is ignored.
constexpr size_t kMaxTokenFile = 64 << 10;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin o;
  auto part = [&](CURLUPart p, unsigned flags, std::string& out) {
    char* s = nullptr;
    if (curl_url_get(u.get(), p, &s, flags) != CURLUE_OK) return false;
    out = s;
    curl_free(s);
    return true;
  };
  if (!part(CURLUPART_SCHEME, 0, o.scheme) || !part(CURLUPART_HOST, 0, o.host) ||
      !part(CURLUPART_PORT, CURLU_DEFAULT_PORT, o.port))
    return std::nullopt;
  for (char& c : o.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : o.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// `ref` (a Location header) resolved against `base`, as a browser would.
std::optional<std::string> resolve_reference(const std::string& base, const std::string& ref) {
  if (ref.empty()) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  char* out = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK)
    return std::nullopt;
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A header's size: plain decimal digits, else -1.
curl_off_t decimal_size(std::string_view v) {
  if (v.empty() || v.size() > 18) return -1;
  curl_off_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

long timeout_env(const char* name) {
  auto v = utf8::env(name);
  if (!v) return 10;
  char* end = nullptr;
  double d = std::strtod(v->c_str(), &end);
  if (end == v->c_str() || *end != '\0' || !(d > 0) || d > 86400) return 10;
  long s = static_cast<long>(d);
  return s < d ? s + 1 : s;
}

std::string read_token() {
  std::string tok;
  if (auto t = utf8::env("HF_TOKEN")) {
    tok = *t;
  } else {
    std::filesystem::path file;
    if (auto home = utf8::env("HF_HOME")) {
      file = std::filesystem::path(*home) / "token";
    } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
      file = std::filesystem::path(h) / ".cache" / "huggingface" / "token";
    }
    if (!file.empty()) {
      if (auto t = io::read_file(file, kMaxTokenFile); t && utf8::valid(*t)) tok = std::move(*t);
    }
  }
  return std::string(utf8::trim(tok));
}

// The requests for one file: headers of the current response (names
// lowercased; a new status line starts afresh), and what bounds the whole.
struct Exchange {
  using Clock = std::chrono::steady_clock;
  CURL* handle = nullptr;
  long stall_s = 10;
  Clock::time_point last_progress;
  curl_off_t last_bytes = -1;
  bool stalled = false;
  std::map<std::string, std::string> headers;
  Staging* staging = nullptr;  // not owned; receives a 200 body
  long status = 0;
  bool write_failed = false;

  // The file's own bounds, over every hop: its time, counted from the first
  // request, and its size as the hub announced it (X-Linked-Size), else as
  // the answer that carries it says (Content-Length).
  Clock::time_point started;
  long base_s = 20;  // connect and download timeouts
  curl_off_t announced = -1;
  bool late = false;
  curl_off_t body_bytes = 0;
  curl_off_t too_large = -1;  // the bound a body went past
  curl_off_t aside_bytes = 0;
  bool aside_cut = false;

  curl_off_t content_length() const {
    curl_off_t n = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n);
    return n;
  }
  // The size the file is known to have, or -1.
  curl_off_t known_size() const {
    if (announced >= 0) return announced;
    return status == 200 ? content_length() : -1;
  }
  curl_off_t size_bound() const { return announced >= 0 ? std::min(announced, kMaxFileBytes) : kMaxFileBytes; }
  // Seconds the whole file may take.
  double budget_s() const {
    const curl_off_t size = std::min(known_size(), kMaxFileBytes);
    return static_cast<double>(base_s) +
           (size > 0 ? static_cast<double>(size) / static_cast<double>(kMinFileBytesPerSecond) : 0.0);
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // Every header comes before the first body byte, so the status decides
    // where the body goes.
    ex->headers.clear();
    size_t sp = line.find(' ');
    ex->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  if (name == "x-linked-size" && ex->announced < 0) ex->announced = decimal_size(value);
  ex->headers[name] = std::string(value);
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const curl_off_t len = static_cast<curl_off_t>(size * n);
  if (ex->status != 200) {
    ex->aside_bytes += len;
    ex->aside_cut = ex->aside_bytes > kMaxAsideBody;
    return ex->aside_cut ? 0 : size * n;
  }
  // A stated length past the bound fails before anything is written.
  const curl_off_t bound = ex->size_bound();
  if (ex->content_length() > bound || ex->body_bytes + len > bound) {
    ex->too_large = bound;
    return 0;
  }
  if (!ex->staging->write(data, size * n)) {
    ex->write_failed = true;
    return 0;
  }
  ex->body_bytes += len;
  return size * n;
}

// A transfer that receives nothing for the stall timeout, once connected,
// ends. (curl's own low-speed check averages over several seconds, so a
// stall right after a burst would go unnoticed for longer than asked.)
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  auto now = std::chrono::steady_clock::now();
  if (now - ex->started >= std::chrono::duration<double>(ex->budget_s())) {
    ex->late = true;
    return 1;
  }
  curl_off_t connected = 0;
  curl_easy_getinfo(ex->handle, CURLINFO_APPCONNECT_TIME_T, &connected);
  if (connected == 0 || dlnow != ex->last_bytes) {
    ex->last_bytes = dlnow;
    ex->last_progress = now;
    return 0;
  }
  if (now - ex->last_progress >= std::chrono::seconds(ex->stall_s)) {
    ex->stalled = true;
    return 1;
  }
  return 0;
}

// The request path: each id segment and the whole revision percent-encoded.
std::expected<std::string, std::string> id_path_of(const std::string& model_id) {
  std::string out;
  for (size_t start = 0; start <= model_id.size();) {
    size_t end = model_id.find('/', start);
    if (end == std::string::npos) end = model_id.size();
    std::string_view seg(model_id.data() + start, end - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos ||
        seg.find('\\') != std::string_view::npos)
      return std::unexpected("invalid model id " + utf8::debug_quote(model_id));
    if (!out.empty()) out += '/';
    out += percent_encode(seg);
    start = end + 1;
  }
  return out;
}

}  // namespace

std::expected<HubClient, std::string> HubClient::from_env() {
  HubClient c;
  c.endpoint_ = utf8::env("HF_ENDPOINT").value_or(kDefaultEndpoint);
  while (!c.endpoint_.empty() && c.endpoint_.back() == '/') c.endpoint_.pop_back();
  auto origin = origin_of(c.endpoint_);
  if (!origin) return std::unexpected("HF_ENDPOINT is not a URL: " + c.endpoint_);
  if (origin->scheme != "https")
    return std::unexpected("HF_ENDPOINT must be an https URL: " + c.endpoint_);
  c.token_ = read_token();
  for (char ch : c.token_)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
      return std::unexpected(std::string("the access token holds a control character"));
  if (auto ca = utf8::env("SSL_CERT_FILE"); ca && !ca->empty()) {
    // The TLS library opens it blocking, so a FIFO would hold construction
    // for good; only a regular file is handed over.
    struct stat st;
    if (::stat(ca->c_str(), &st) != 0)
      return std::unexpected("SSL_CERT_FILE " + *ca + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected("SSL_CERT_FILE is not a regular file: " + *ca);
    c.ca_file_ = *ca;
  }
  c.connect_timeout_s_ = timeout_env("HF_HUB_ETAG_TIMEOUT");
  c.stall_timeout_s_ = timeout_env("HF_HUB_DOWNLOAD_TIMEOUT");
  auto root = cache_root();
  if (!root) return std::unexpected(std::string("Cache directory cannot be found"));
  c.root_ = *root;
  return c;
}

std::expected<std::filesystem::path, std::string> HubClient::get(const std::string& model_id,
                                                                 const std::string& revision,
                                                                 const std::string& file) const {
  // Every part of the request becomes a path in the cache too: refuse what
  // could climb out of it before anything is asked or written.
  auto id_path = id_path_of(model_id);
  if (!id_path) return std::unexpected(id_path.error());
  if (!safe_ref_name(revision))
    return std::unexpected("invalid revision " + utf8::debug_quote(revision));

  if (auto cached = refs_lookup(root_, model_id, revision, file)) return *cached;
  fs::path repo = root_ / repo_folder_name(model_id);
  if (is_commit_id(revision)) {
    std::error_code ec;
    fs::path p = repo / "snapshots" / revision / file;
    if (fs::exists(p, ec)) return p;
  }

  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("cannot start an HTTP transfer"));

  auto staging = Staging::create(repo / "blobs");
  if (!staging) return std::unexpected(staging.error());

  const auto home = origin_of(endpoint_);
  std::string url = endpoint_ + "/" + *id_path + "/resolve/" + percent_encode(revision) + "/" +
                    percent_encode(file);
  std::string commit, linked_etag, final_etag;
  char errbuf[CURL_ERROR_SIZE];
  Exchange ex;
  ex.staging = &*staging;
  ex.started = std::chrono::steady_clock::now();
  ex.base_s = connect_timeout_s_ + stall_timeout_s_;
  for (int hop = 0;; ++hop) {
    if (hop > kMaxRedirects) return std::unexpected("too many redirects for " + url);
    auto origin = origin_of(url);
    if (!origin || origin->scheme != "https")
      return std::unexpected("refusing a non-HTTPS URL: " + url);

    CURL* h = curl.get();
    curl_easy_reset(h);
    errbuf[0] = '\0';
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_timeout_s_);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kMinBytesPerSecond);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_timeout_s_);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "vorn-mcp-native");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

    // The token goes to the endpoint's own origin only (scheme, host, port),
    // never to where a redirect leads elsewhere.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdrs(nullptr, curl_slist_free_all);
    if (!token_.empty() && home && *origin == *home) {
      std::string auth = "Authorization: Bearer " + token_;
      hdrs.reset(curl_slist_append(nullptr, auth.c_str()));
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs.get());
    }

    ex.status = 0;
    ex.headers.clear();
    ex.aside_bytes = 0;
    ex.aside_cut = false;
    ex.handle = h;
    ex.stall_s = stall_timeout_s_;
    ex.last_bytes = -1;
    ex.last_progress = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(h);
    if (ex.write_failed)
      return std::unexpected("writing the download failed: " + staging->error_text());
    if (ex.too_large >= 0)
      return std::unexpected("the download of " + file + " exceeds " + std::to_string(ex.too_large) +
                             (ex.announced >= 0 && ex.too_large == ex.announced
                                  ? " bytes, the size the hub announced"
                                  : " bytes, the most a model file may hold"));
    if (ex.late)
      return std::unexpected("request for " + url + " failed: " + file + " not complete within " +
                             std::to_string(static_cast<long>(std::ceil(ex.budget_s()))) + " s");
    if (ex.stalled)
      return std::unexpected("request for " + url + " failed: no data for " +
                             std::to_string(stall_timeout_s_) + " s");
    // A redirect's or an error's body cut short still answered in full.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.aside_cut)) {
      std::string why = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
      return std::unexpected("request for " + url + " failed: " + why);
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    auto header = [&](const char* name) -> std::string {
      auto it = ex.headers.find(name);
      return it == ex.headers.end() ? std::string() : it->second;
    };
    if (commit.empty()) commit = header("x-repo-commit");
    if (linked_etag.empty()) linked_etag = header("x-linked-etag");
    if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
      // Resolved here rather than asked of curl, which works it out only
      // once the body has been read to its end.
      auto next = resolve_reference(url, header("location"));
      if (!next) return std::unexpected("redirect without a location from " + url);
      url = std::move(*next);
      continue;
    }
    if (code != 200)
      return std::unexpected("request for " + url + " failed: HTTP status " + std::to_string(code));
    final_etag = header("etag");
    break;
  }

  return staging->commit_into(repo, revision, file, commit,
                              linked_etag.empty() ? final_etag : linked_etag);
}

}  // namespace vmn::embed::hub
