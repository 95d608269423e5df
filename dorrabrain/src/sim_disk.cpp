// The simulated disk of the power-loss tests; see sim_disk.hpp.
#ifdef VMN_TEST_HOOKS

#include "vmn/store/sim_disk.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

namespace vmn::store::sim_disk {

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Torn writes are split at multiples of this size, so each 512-byte sector a write covers lands or
// is lost on its own.
constexpr std::uint64_t kSector = 512;

// A change not yet synced: a write, or a truncation when `truncate` is set.
struct Change {
  bool truncate = false;
  // For a write this is where the data starts; for a truncation it is the length the file is cut
  // to.
  std::uint64_t offset = 0;  // the new length for a truncation
  Bytes data;
};

// One file's contents, apart from the names it has.
struct Node {
  // durable is what survives a power cut. pending holds the changes since the last sync, in the
  // order they were made, and is replayed over durable.
  Bytes durable;
  std::vector<Change> pending;
};

// Grows the image first, filling any gap with zeros: writing 4 bytes at offset 20 into a 10-byte
// image gives 24 bytes, with bytes 10 to 19 zero.
void apply_write(Bytes& image, std::uint64_t offset, const std::uint8_t* data, std::uint64_t len) {
  if (image.size() < offset + len) image.resize(offset + len, 0);
  std::copy(data, data + len, image.begin() + static_cast<std::ptrdiff_t>(offset));
}

void apply(Bytes& image, const Change& c) {
  if (c.truncate) {
    image.resize(c.offset, 0);
  } else {
    apply_write(image, c.offset, c.data.data(), c.data.size());
  }
}

// Shared by every hook and guarded by mu. fds points at the same Node objects as names, so writes
// through an open fd still reach a file whose name was removed.
struct State {
  std::mutex mu;
  bool watching = false;
  std::string dir;
  std::uint64_t cut_at = 0;
  std::uint64_t seed = 0;
  std::uint64_t calls = 0;
  bool cut = false;
  std::string drop_suffix;
  std::map<std::string, std::shared_ptr<Node>> names;          // as the directory lists them now
  std::map<std::string, std::shared_ptr<Node>> durable_names;  // as of the last directory sync
  std::unordered_map<int, std::shared_ptr<Node>> fds;
  std::unordered_map<int, std::string> fd_names;
};

// A single process-wide state: only one directory is watched at a time.
State& state() {
  static State s;
  return s;
}

// True only for direct children of dir. With dir "/t", "/t/a" matches, but "/t/a/b" and "/tx/a" do
// not.
bool in_dir(const State& s, const std::string& path) {
  return s.watching && path.size() > s.dir.size() + 1 && path.compare(0, s.dir.size(), s.dir) == 0 &&
         path[s.dir.size()] == '/' && path.find('/', s.dir.size() + 1) == std::string::npos;
}

// Counts one call; true when it is the one the power dies at.
// DORRA_SIM_DISK_TRACE=1 lists every call on stderr, for a re-run case.
bool cut_now(State& s, const char* what, const std::string& name, std::uint64_t offset = 0,
             std::uint64_t len = 0) {
  // cut_at 0 never cuts. Once cut is set it stays set until the next watch or unwatch, and the
  // hooks check it before counting again. So with cut_at 3, the third counted call is the last.
  ++s.calls;
  if (std::getenv("DORRA_SIM_DISK_TRACE") != nullptr) {
    std::fprintf(stderr, "sim_disk %s call %llu: %s %s @%llu +%llu%s\n", s.dir.c_str(),
                 static_cast<unsigned long long>(s.calls), what, name.c_str(),
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(len),
                 s.cut_at == s.calls ? "  <- power cut" : "");
  }
  if (s.cut_at != 0 && s.calls == s.cut_at) s.cut = true;
  return s.cut;
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Restarts the count and takes the regular files in dir as the durable starting point. The suffix
// from the environment replaces the current one only when the variable is set.
void watch(const std::string& dir, std::uint64_t cut_at, std::uint64_t seed) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.names.clear();
  s.durable_names.clear();
  s.fds.clear();
  s.fd_names.clear();
  s.dir = dir;
  s.cut_at = cut_at;
  s.seed = seed;
  s.calls = 0;
  s.cut = false;
  if (const char* d = std::getenv("DORRA_SIM_DISK_DROP_SYNC")) s.drop_suffix = d;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto node = std::make_shared<Node>();
    node->durable = read_file(e.path());
    // Keys are full path strings, so the hooks must pass paths spelled the same way as dir plus
    // the file name.
    s.names[e.path().string()] = node;
  }
  s.durable_names = s.names;
  s.watching = true;
}

// calls is kept, so calls() still reports the count after the run.
void unwatch() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.watching = false;
  s.names.clear();
  s.durable_names.clear();
  s.fds.clear();
  s.fd_names.clear();
  s.cut = false;
}

std::uint64_t calls() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.calls;
}

bool power_is_cut() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.cut;
}

void drop_syncs_of(const std::string& suffix) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.drop_suffix = suffix;
}

// With no cut, every pending change is applied in order. After a cut, only the names from the last
// directory sync exist, and each pending change is applied, lost or torn at random.
void materialize(const std::string& to_dir) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // The generator is seeded from seed and cut_at only, so re-running the same case produces the
  // same outcome for the same sequence of changes.
  std::mt19937_64 rng(s.seed * 0x9e3779b97f4a7c15ULL + s.cut_at);
  const auto& names = s.cut ? s.durable_names : s.names;
  // A node under two names (never made by the store) is decided once.
  std::map<const Node*, Bytes> images;
  for (const auto& [name, node] : names) {
    if (images.contains(node.get())) continue;
    Bytes image = node->durable;
    for (const Change& c : node->pending) {
      if (!s.cut) {
        apply(image, c);
        continue;
      }
      // Each outcome has a one-in-three chance per change. Case 1 drops the change.
      switch (rng() % 3) {
        case 0:
          apply(image, c);
          break;
        case 1:
          break;
        default:
          if (c.truncate) {
            apply(image, c);
            break;
          }
          // Torn: the sectors the write touches land or not one by one.
          for (std::uint64_t at = c.offset; at < c.offset + c.data.size();) {
            // A write at offset 500 of 30 bytes splits into [500,512) and [512,530). Each piece
            // lands with probability one half.
            std::uint64_t end = std::min<std::uint64_t>((at / kSector + 1) * kSector, c.offset + c.data.size());
            if (rng() % 2 == 0) apply_write(image, at, c.data.data() + (at - c.offset), end - at);
            at = end;
          }
      }
    }
    images[node.get()] = std::move(image);
  }
  for (const auto& [name, node] : names) {
    const Bytes& image = images[node.get()];
    // Each file is written under its bare file name inside to_dir.
    std::ofstream out(fs::path(to_dir) / fs::path(name).filename(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
}

// After the cut, an open that would create or truncate a file is refused. Plain opens still
// succeed.
bool before_open(const std::string& path, int flags) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!in_dir(s, path) || !s.cut) return true;
  return (flags & (O_CREAT | O_TRUNC)) == 0;
}

void after_open(const std::string& path, int flags, int fd) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!in_dir(s, path)) return;
  auto& node = s.names[path];
  if (!node) node = std::make_shared<Node>();
  // The truncation is only pending, so the old contents stay durable until a sync.
  if ((flags & O_TRUNC) != 0) node->pending.push_back(Change{true, 0, {}});
  s.fds[fd] = node;
  s.fd_names[fd] = path;
}

// Only the fd is forgotten; its node's pending changes stay.
void on_close(int fd) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.fds.erase(fd);
  s.fd_names.erase(fd);
}

bool watches(int fd) {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.watching && s.fds.contains(fd);
}

// A false return means the write must fail.
bool on_write(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.fds.find(fd);
  if (!s.watching || it == s.fds.end()) return true;
  if (s.cut) return false;
  // The write that the power dies in may land in part: it is pending too.
  it->second->pending.push_back(Change{false, offset, Bytes(data.begin(), data.end())});
  return !cut_now(s, "write", s.fd_names[fd], offset, data.size());
}

bool on_truncate(int fd, std::uint64_t length) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.fds.find(fd);
  if (!s.watching || it == s.fds.end()) return true;
  // Unlike a write, a truncation the power dies in is never recorded.
  if (s.cut || cut_now(s, "truncate", s.fd_names[fd], length)) return false;
  it->second->pending.push_back(Change{true, length, {}});
  return true;
}

SyncVerdict on_sync(int fd) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.fds.find(fd);
  // Only Real lets the real sync run; the other verdicts stand in for it.
  if (!s.watching || it == s.fds.end()) return SyncVerdict::Real;
  const std::string& name = s.fd_names[fd];
  if (s.cut || cut_now(s, "sync", name)) return SyncVerdict::PowerCut;
  // A file matching the drop suffix has its sync reported as done, but its changes stay pending
  // and can still be lost.
  if (!s.drop_suffix.empty() && name.ends_with(s.drop_suffix)) return SyncVerdict::Simulated;
  Node& n = *it->second;
  for (const Change& c : n.pending) apply(n.durable, c);
  n.pending.clear();
  return SyncVerdict::Simulated;
}

bool on_remove(const std::string& path) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!in_dir(s, path)) return true;
  if (s.cut || cut_now(s, "remove", path)) return false;
  // Only the current listing changes: the name stays in durable_names until a directory sync.
  s.names.erase(path);
  return true;
}

SyncVerdict on_sync_directory(const std::string& dir) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // The directory must match the watched path string exactly.
  if (!s.watching || dir != s.dir) return SyncVerdict::Real;
  if (s.cut || cut_now(s, "sync-directory", dir)) return SyncVerdict::PowerCut;
  // The current listing, including creations and removals, now survives a cut.
  s.durable_names = s.names;
  return SyncVerdict::Simulated;
}

}  // namespace vmn::store::sim_disk

#endif
