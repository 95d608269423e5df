// Cache root, folder names and the refs lookup.
#include "hub/cache.hpp"

#include <pwd.h>
#include <unistd.h>

#include <system_error>

#include "io/read_file.hpp"
#include "unicode/utf8.hpp"

namespace vmn::embed::hub {

std::optional<fs::path> cache_root() {
  if (auto home = utf8::env("HF_HOME")) return fs::path(*home) / "hub";
  std::string dir;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    dir = h;
  } else {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) != 0 || res == nullptr ||
        res->pw_dir == nullptr || *res->pw_dir == '\0')
      return std::nullopt;
    dir = res->pw_dir;
  }
  return fs::path(dir) / ".cache" / "huggingface" / "hub";
}

std::string repo_folder_name(std::string_view model_id) {
  std::string out = "models--";
  for (char c : model_id) {
    if (c == '/') out += "--";
    else out += c;
  }
  return out;
}

bool is_hex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool is_commit_id(std::string_view s) { return s.size() == 40 && is_hex(s); }

bool safe_ref_name(std::string_view r) {
  if (r.empty() || r.front() == '/') return false;
  if (r.find('\\') != std::string_view::npos || r.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= r.size()) {
    size_t end = r.find('/', start);
    if (end == std::string_view::npos) end = r.size();
    if (r.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<fs::path> refs_lookup(const fs::path& root, std::string_view model_id,
                                    std::string_view revision, std::string_view file) {
  if (!safe_ref_name(revision)) return std::nullopt;
  fs::path repo = root / repo_folder_name(model_id);
  // A refs file holds a commit id; anything much longer is not one and is
  // not read further.
  auto commit = io::read_file(repo / "refs" / fs::path(std::string(revision)), 64);
  // Only a commit id names a snapshot folder; anything else ("../..", a
  // path, a second line) would lead out of snapshots/.
  if (!commit || !is_commit_id(*commit)) return std::nullopt;
  fs::path p = repo / "snapshots" / *commit / fs::path(std::string(file));
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::nullopt;
  return p;
}

}  // namespace vmn::embed::hub
