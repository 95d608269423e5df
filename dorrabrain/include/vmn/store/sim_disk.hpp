// A simulated disk for power-loss tests, compiled only into test builds
// (VMN_TEST_HOOKS). While a test watches a directory, every change the file
// layer makes to a file in it still reaches the real file (so the store runs
// unchanged), and is also recorded: per file, the durable image as of its
// last sync and the writes and truncations since; per directory, the names
// as of its last directory sync. The test picks a call number k; at the
// k-th write, truncate, remove, file sync or directory sync the power is cut
// and every later change is refused with an I/O error. materialize() then
// writes out what a disk could hold after that cut: each durably named file
// as its durable image plus a seeded subset of its later writes, each kept
// whole, dropped, or torn (only some of its 512-byte sectors kept).
//
// Thread-safety: all functions may be called from any thread; one mutex
// guards the state. One watch at a time per process.
#pragma once

#ifdef VMN_TEST_HOOKS

#include <cstdint>
#include <span>
#include <string>

namespace vmn::store::sim_disk {

// --- Test control --------------------------------------------------------
// Starts watching `dir` (no trailing slash). The regular files already in it
// count as durable, contents and names. `cut_at` 0 never cuts.
void watch(const std::string& dir, std::uint64_t cut_at, std::uint64_t seed);
// Stops watching and forgets everything.
void unwatch();
// Write, truncate, remove and sync calls seen so far (the cut's included).
std::uint64_t calls();
bool power_is_cut();
// Writes the files as after the cut into `to_dir` under their own names.
// Without a cut, every pending change of every file is kept: the state of a
// clean shutdown.
void materialize(const std::string& to_dir);
// Makes the file sync of every watched file whose name ends with `suffix`
// a no-op that reports success: the disk's own check that a removed sync is
// caught. Empty turns it off; it outlives unwatch(). A watch started with
// DORRA_SIM_DISK_DROP_SYNC=<suffix> in the environment sets it too.
void drop_syncs_of(const std::string& suffix);

// --- Hooks of the file layer ---------------------------------------------
// Each returns false when the power is cut: the caller reports an I/O error
// and leaves the file alone.
bool before_open(const std::string& path, int flags);
void after_open(const std::string& path, int flags, int fd);
void on_close(int fd);
bool on_write(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);
bool on_truncate(int fd, std::uint64_t length);
// A sync of a watched file is done by the simulation alone (the real one
// would only slow the tests): Simulated tells the caller to skip it.
enum class SyncVerdict { Real, Simulated, PowerCut };
SyncVerdict on_sync(int fd);
bool on_remove(const std::string& path);
SyncVerdict on_sync_directory(const std::string& dir);
// Whether writes to `fd` are recorded (vectored writers must go through
// on_write buffer by buffer when they are).
bool watches(int fd);

}  // namespace vmn::store::sim_disk

#endif
