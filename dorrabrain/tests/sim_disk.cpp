// The simulated disk of the power-loss tests; see sim_disk.hpp.
#include "sim_disk.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace vmn::store {

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kSector = 512;

// What every change to a watched file reports once the power is off.
std::unexpected<StorageError> power_cut() {
  return std::unexpected(StorageError::io(IoKind::Other, "simulated power cut"));
}

// Grows the image with zeros when the write ends past it: on a 10-byte image, a 4-byte write at
// offset 20 gives 24 bytes, with 10..19 zero.
void apply_write(Bytes& image, std::uint64_t offset, const std::uint8_t* data, std::uint64_t len) {
  if (image.size() < offset + len) image.resize(offset + len, 0);
  std::copy(data, data + len, image.begin() + static_cast<std::ptrdiff_t>(offset));
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

FileSystem& real() { return real_file_system(); }

}  // namespace

// True only for a direct child of the watched directory, "dir/x" with no further slash, and never
// while nothing is watched.
bool SimDisk::in_dir(const std::string& path) const {
  return watching_ && path.size() > dir_.size() + 1 && path.compare(0, dir_.size(), dir_) == 0 &&
         path[dir_.size()] == '/' && path.find('/', dir_.size() + 1) == std::string::npos;
}

// DORRA_SIM_DISK_TRACE=1 lists every call on stderr, for a re-run case.
bool SimDisk::cut_now(const char* what, const std::string& name, std::uint64_t offset, std::uint64_t len) {
  // Called only while the power is on, since callers test cut_ first, so calls after the cut are
  // not counted. With cut_at_ 0 the cut never comes.
  ++calls_;
  if (std::getenv("DORRA_SIM_DISK_TRACE") != nullptr) {
    std::fprintf(stderr, "sim_disk %s call %llu: %s %s @%llu +%llu%s\n", dir_.c_str(),
                 static_cast<unsigned long long>(calls_), what, name.c_str(),
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(len),
                 cut_at_ == calls_ ? "  <- power cut" : "");
  }
  // Once set, cut_ stays set until watch() or unwatch() clears it.
  if (cut_at_ != 0 && calls_ == cut_at_) cut_ = true;
  return cut_;
}

void SimDisk::watch(const std::string& dir, std::uint64_t cut_at, std::uint64_t seed) {
  std::lock_guard lock(mu_);
  names_.clear();
  durable_names_.clear();
  fds_.clear();
  fd_names_.clear();
  dir_ = dir;
  cut_at_ = cut_at;
  seed_ = seed;
  calls_ = 0;
  cut_ = false;
  // An unset variable leaves the suffix set by drop_syncs_of() in place.
  if (const char* d = std::getenv("DORRA_SIM_DISK_DROP_SYNC")) drop_suffix_ = d;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto node = std::make_shared<Node>();
    node->durable = read_file(e.path());
    names_[e.path().string()] = node;
  }
  // The copy shares the nodes, so a later file sync updates the durable contents seen under both
  // maps.
  durable_names_ = names_;
  watching_ = true;
}

void SimDisk::unwatch() {
  std::lock_guard lock(mu_);
  watching_ = false;
  names_.clear();
  durable_names_.clear();
  fds_.clear();
  fd_names_.clear();
  cut_ = false;
}

std::uint64_t SimDisk::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

bool SimDisk::power_is_cut() {
  std::lock_guard lock(mu_);
  return cut_;
}

void SimDisk::drop_syncs_of(const std::string& suffix) {
  std::lock_guard lock(mu_);
  drop_suffix_ = suffix;
}

void SimDisk::materialize(const std::string& to_dir) {
  std::lock_guard lock(mu_);
  // Seeded from both the seed and the cut point, so the same pair always gives the same disk
  // image.
  std::mt19937_64 rng(seed_ * 0x9e3779b97f4a7c15ULL + cut_at_);
  // After a cut only the names of the last directory sync survive: files created since vanish and
  // files removed since come back.
  const auto& names = cut_ ? durable_names_ : names_;
  auto apply = [](Bytes& image, const Change& c) {
    if (c.truncate) image.resize(c.offset, 0);
    else apply_write(image, c.offset, c.data.data(), c.data.size());
  };
  // A node under two names (never made by the store) is decided once.
  std::map<const Node*, Bytes> images;
  for (const auto& [name, node] : names) {
    if (images.contains(node.get())) continue;
    Bytes image = node->durable;
    for (const Change& c : node->pending) {
      if (!cut_) {
        apply(image, c);
        continue;
      }
      // Each change, in order, is kept, dropped or torn with equal odds. A later change applies on
      // top of what the earlier ones left.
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
            // Ends at the next sector boundary, or at the end of the write if that comes first.
            std::uint64_t end = std::min<std::uint64_t>((at / kSector + 1) * kSector, c.offset + c.data.size());
            if (rng() % 2 == 0) apply_write(image, at, c.data.data() + (at - c.offset), end - at);
            at = end;
          }
      }
    }
    // Keyed by node, so every name of one node gets the same bytes.
    images[node.get()] = std::move(image);
  }
  for (const auto& [name, node] : names) {
    const Bytes& image = images[node.get()];
    std::ofstream out(fs::path(to_dir) / fs::path(name).filename(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
}

StorageResult<int> SimDisk::open(const std::string& path, int flags, unsigned mode, bool regular) {
  {
    std::lock_guard lock(mu_);
    // After the cut, an open that would create or truncate a watched file is refused before it
    // reaches the disk. Plain opens still pass.
    if (in_dir(path) && cut_ && (flags & (O_CREAT | O_TRUNC)) != 0) return power_cut();
  }
  auto fd = real().open(path, flags, mode, regular);
  if (!fd) return fd;
  std::lock_guard lock(mu_);
  if (in_dir(path)) {
    // A name not seen before is a new file. O_TRUNC is recorded as a pending truncation to length
    // 0.
    auto& node = names_[path];
    if (!node) node = std::make_shared<Node>();
    if ((flags & O_TRUNC) != 0) node->pending.push_back(Change{true, 0, {}});
    // Writes on this descriptor follow the node, even after its name is removed.
    fds_[*fd] = node;
    fd_names_[*fd] = path;
  }
  return fd;
}

void SimDisk::close(int fd) {
  {
    std::lock_guard lock(mu_);
    fds_.erase(fd);
    fd_names_.erase(fd);
  }
  real().close(fd);
}

// Reads and sizes come from the real file, which has every change, so the store always reads its
// own writes.
StorageResult<std::uint64_t> SimDisk::size(int fd) { return real().size(fd); }

StorageStatus SimDisk::read_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  return real().read_at(fd, buf, offset);
}

StorageStatus SimDisk::truncate(int fd, std::uint64_t length) {
  {
    std::lock_guard lock(mu_);
    auto it = fds_.find(fd);
    if (watching_ && it != fds_.end()) {
      // The truncate the power dies at is neither recorded nor made.
      if (cut_ || cut_now("truncate", fd_names_[fd], length)) return power_cut();
      it->second->pending.push_back(Change{true, length, {}});
    }
  }
  return real().truncate(fd, length);
}

StorageStatus SimDisk::write_at(int fd, std::span<const std::uint8_t> buf, std::uint64_t offset) {
  {
    std::lock_guard lock(mu_);
    auto it = fds_.find(fd);
    if (watching_ && it != fds_.end()) {
      if (cut_) return power_cut();
      // The write that the power dies in may land in part: it is pending too.
      it->second->pending.push_back(Change{false, offset, Bytes(buf.begin(), buf.end())});
      // Unlike a truncate, the cut write is recorded first, so materialize() can keep it whole,
      // drop it or tear it.
      if (cut_now("write", fd_names_[fd], offset, buf.size())) return power_cut();
    }
  }
  return real().write_at(fd, buf, offset);
}

// Recorded buffer by buffer, each one a call the power may die at.
StorageStatus SimDisk::write_gathered_at(int fd, std::span<const std::span<const std::uint8_t>> bufs,
                                         std::uint64_t offset) {
  bool watched;
  {
    std::lock_guard lock(mu_);
    watched = watching_ && fds_.contains(fd);
  }
  // A watched file takes the base class path, so each buffer comes back through write_at as its
  // own call.
  if (watched) return FileSystem::write_gathered_at(fd, bufs, offset);
  return real().write_gathered_at(fd, bufs, offset);
}

StorageStatus SimDisk::sync(int fd) {
  {
    std::lock_guard lock(mu_);
    auto it = fds_.find(fd);
    if (watching_ && it != fds_.end()) {
      const std::string& name = fd_names_[fd];
      if (cut_ || cut_now("sync", name)) return power_cut();
      // A dropped sync still counts as a call, but its writes stay pending and a later cut can
      // lose them.
      if (!drop_suffix_.empty() && name.ends_with(drop_suffix_)) return {};
      Node& n = *it->second;
      // Pending changes fold into the durable image in order. For example, truncate to 0 and then
      // write 8 bytes at 0 leaves an 8-byte image.
      for (const Change& c : n.pending) {
        if (c.truncate) n.durable.resize(c.offset, 0);
        else apply_write(n.durable, c.offset, c.data.data(), c.data.size());
      }
      n.pending.clear();
      return {};
    }
  }
  return real().sync(fd);
}

StorageStatus SimDisk::sync_directory(const std::string& dir) {
  {
    std::lock_guard lock(mu_);
    if (watching_ && dir == dir_) {
      if (cut_ || cut_now("sync-directory", dir)) return power_cut();
      // From here the names created since the last directory sync outlive a cut, and the names
      // removed since stay gone.
      durable_names_ = names_;
      return {};
    }
  }
  return real().sync_directory(dir);
}

StorageStatus SimDisk::remove(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (in_dir(path)) {
      if (cut_ || cut_now("remove", path)) return power_cut();
      // The name leaves only the current listing. Until a directory sync, a cut restores the file.
      names_.erase(path);
    }
  }
  return real().remove(path);
}

}  // namespace vmn::store
