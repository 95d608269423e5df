// Power loss at every write and sync call of a small workload. The workload
// runs on the simulated disk (sim_disk.hpp), the file system its store is
// opened with; the power is cut at call k; the
// files a disk could hold after that cut are written out (unsynced writes
// kept, dropped or torn by a seed, names as of the last directory sync) and
// the store is opened from them as after a reboot. Then: it opens, every
// commit acknowledged before the cut is there, the commit in flight is all or
// nothing, and the tree is sound. A second cut lands inside that recovery
// (hot journal playback, log replay) and must end in the same state; after
// a cut that leaves a hot journal and pages appended past the page count it
// restores, second cuts land at every call of the playback.
//
// The workload commits single changes and multi-page transactions, grows the
// file with overflow chains, frees most pages and reuses them, rolls one
// transaction back, and in write-ahead mode checkpoints on request and by
// the store's own threshold (lowered for the test); one mode starts with a
// rollback journal and switches to write-ahead mode halfway.
//
// DORRA_POWERLOSS_SEEDS sets the seeds per mode (default 2; the stress script
// runs more). DORRA_POWERLOSS_CASE=<seed>:<call> re-runs one case (add
// DORRA_SIM_DISK_TRACE=1 to list its calls). DORRA_POWERLOSS_LONG=<batches>
// runs a longer workload instead and cuts at DORRA_POWERLOSS_SAMPLES
// (default 150) calls per seed drawn from the seed, not at every call.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_disk.hpp"
#include "vmn/store/store.hpp"

namespace vmn::store {
namespace {

namespace fs = std::filesystem;
using Model = std::map<std::int64_t, Bytes>;

constexpr std::uint32_t kRoot = 4;
constexpr std::int64_t kCounterKey = -1;  // holds the number of the last batch
constexpr std::uint64_t kShortBatches = 6;
// The switching mode enables write-ahead mode before this batch.
constexpr std::uint64_t kSwitchBefore = 3;
// Keys the rolled-back transaction writes; none may ever be seen.
constexpr std::int64_t kRolledBackKeys = 1'000'000;
// Written by the commit that follows recovery.
constexpr std::int64_t kAfterRecoveryKey = -2;
// Low enough that batch 3 (overflow chains) crosses it.
constexpr std::uint64_t kAutoCheckpointFrames = 12;

// One transaction of the workload, a function of b alone. Batches 3, 8, 13..
// grow the store by overflow chains, batches 4, 9, 14.. delete most of the
// three batches before (pages to the freelist), the next ones reuse them.
std::vector<std::pair<std::int64_t, std::optional<Bytes>>> batch_ops(std::uint64_t b) {
  std::mt19937_64 rng(b * 0x9e3779b97f4a7c15ULL + 5);
  std::vector<std::pair<std::int64_t, std::optional<Bytes>>> ops;
  if (b % 5 == 4) {
    for (auto k = static_cast<std::int64_t>((b - 3) * 100); k < static_cast<std::int64_t>(b * 100); ++k)
      if (k % 100 != 0) ops.emplace_back(k, std::nullopt);
  } else {
    int count = b == 1 ? 1 : 6 + static_cast<int>(rng() % 10);
    for (int i = 0; i < count; ++i) {
      std::size_t len = b % 5 == 3 && i % 3 == 0 ? 9000 + rng() % 9000 : rng() % 400;
      Bytes v(len);
      for (auto& byte : v) byte = static_cast<std::uint8_t>(rng());
      ops.emplace_back(static_cast<std::int64_t>(b * 100 + i), std::move(v));
    }
  }
  Bytes counter(8);
  for (int i = 0; i < 8; ++i) counter[i] = static_cast<std::uint8_t>(b >> (8 * i));
  ops.emplace_back(kCounterKey, counter);
  return ops;
}

void apply(Model& model, std::uint64_t b) {
  for (auto& [k, v] : batch_ops(b)) {
    if (v) {
      model[k] = *v;
    } else {
      model.erase(k);
    }
  }
}

std::uint64_t counter_of(const Model& contents) {
  auto it = contents.find(kCounterKey);
  if (it == contents.end()) return 0;
  std::uint64_t b = 0;
  for (int i = 0; i < 8; ++i) b |= std::uint64_t{it->second[i]} << (8 * i);
  return b;
}

std::uint64_t env_count(const char* name, std::uint64_t fallback) {
  const char* s = std::getenv(name);
  long long n = s ? std::atoll(s) : 0;
  return n > 0 ? static_cast<std::uint64_t>(n) : fallback;
}

int seeds() { return static_cast<int>(env_count("DORRA_POWERLOSS_SEEDS", 2)); }
// 0: the short workload, every call cut.
std::uint64_t long_batches() { return env_count("DORRA_POWERLOSS_LONG", 0); }

struct Mode {
  const char* name;
  bool wal;     // write-ahead mode from the start
  bool switch_to_wal;  // rollback journal until kSwitchBefore
};

// What the workload saw before the cut.
struct Acked {
  std::uint64_t batch = 0;    // the last batch whose commit returned
  bool switch_started = false;
  bool switch_done = false;   // enable_wal_mode returned
  std::uint64_t counter = 0;  // the header's commit counter after that
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class PowerLossTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/power_loss_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("DORRA_LEAF_MAX_CELLS", "8", 1);  // splits and deep trees early
    batches_ = long_batches() != 0 ? long_batches() : kShortBatches;
    fs::create_directory(root_ / "base");
    auto s = Store::open((root_ / "base" / "store.db").string());
    ASSERT_TRUE(s);
    if (GetParam().wal) {
      ASSERT_TRUE((*s)->enable_wal_mode());
    }
    ASSERT_EQ(*(*s)->create_tree(), kRoot);
    ASSERT_TRUE((*s)->close());
  }
  void TearDown() override {
    disk_.unwatch();
    disk_.drop_syncs_of("");
    ::unsetenv("DORRA_LEAF_MAX_CELLS");
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path fresh_dir(const char* name) {
    fs::path d = root_ / name;
    fs::remove_all(d);
    fs::create_directory(d);
    return d;
  }

  static bool write_batch(Tree& tree, const std::vector<std::pair<std::int64_t, std::optional<Bytes>>>& ops) {
    for (auto& [k, v] : ops) {
      if (!(v ? static_cast<bool>(tree.insert(k, *v)) : static_cast<bool>(tree.remove(k)))) return false;
    }
    return true;
  }

  // A transaction that appends overflow pages and is then rolled back.
  static bool rolled_back(Store& store, Tree& tree) {
    if (!store.begin_write()) return false;
    std::vector<std::pair<std::int64_t, std::optional<Bytes>>> ops;
    for (int i = 0; i < 3; ++i) ops.emplace_back(kRolledBackKeys + i, Bytes(12000, static_cast<std::uint8_t>(i)));
    ops.emplace_back(kCounterKey, Bytes(8, 0xee));
    bool ok = write_batch(tree, ops);
    return static_cast<bool>(store.rollback()) && ok;
  }

  // Runs the workload on the simulated disk over a copy of the base store.
  Acked run_workload(const fs::path& dir, std::uint64_t cut_at, std::uint64_t seed) {
    for (const auto& e : fs::directory_iterator(root_ / "base")) fs::copy_file(e.path(), dir / e.path().filename());
    disk_.watch(dir.string(), cut_at, seed);
    Acked acked;
    auto store = Store::open((dir / "store.db").string(), options());
    if (!store) return acked;
    acked.counter = commit_counter_of(**store);
    Tree tree = (*store)->tree(kRoot);
    for (std::uint64_t b = 1; b <= batches_; ++b) {
      if (GetParam().switch_to_wal && b == kSwitchBefore) {
        acked.switch_started = true;
        if (!(*store)->enable_wal_mode()) break;
        acked.switch_done = true;
        acked.counter = commit_counter_of(**store);
      }
      if (!(*store)->begin_write()) break;
      if (!write_batch(tree, batch_ops(b)) || !(*store)->commit()) break;
      acked.batch = b;
      acked.counter = commit_counter_of(**store);
      if (b % 7 == 2 && !rolled_back(**store, tree)) break;
      // Batch 3 crosses the automatic threshold; this one comes two batches
      // later, over a log the automatic one emptied. A no-op while the store
      // is in rollback-journal mode.
      if (b % 5 == 0 && !(*store)->checkpoint()) break;
    }
    (void)(*store)->close();
    return acked;
  }

  // Opens the store in `dir` as after a reboot and checks it; "" when sound.
  // `present_out` gets the batch the store holds and `wal_out` its mode.
  std::string check(const fs::path& dir, const Acked& acked, std::uint64_t* present_out, bool* wal_out) {
    // Watched without a cut, only so that its syncs skip the real disk.
    disk_.watch(dir.string(), 0, 0);
    std::string e = check_watched(dir, acked, present_out, wal_out);
    disk_.unwatch();
    return e;
  }
  std::string check_watched(const fs::path& dir, const Acked& acked, std::uint64_t* present_out, bool* wal_out) {
    auto store = Store::open((dir / "store.db").string(), options());
    if (!store) return "the store does not open: " + store.error().to_string();
    auto scan = (*store)->tree(kRoot).full_scan();
    if (!scan) return "the tree does not scan: " + scan.error().to_string();
    Model contents;
    for (auto& e : *scan) contents[e.key] = std::move(e.value);
    std::uint64_t present = counter_of(contents);
    *present_out = present;
    if (present < acked.batch)
      return "acknowledged batch " + std::to_string(acked.batch) + " lost (store holds " + std::to_string(present) + ")";
    if (present > acked.batch + 1)
      return "store holds batch " + std::to_string(present) + " beyond the one in flight";
    Model model;
    for (std::uint64_t b = 1; b <= present; ++b) apply(model, b);
    if (contents != model) return "contents differ from batches 1.." + std::to_string(present) + " (a torn, partial or rolled-back commit)";
    auto problems = (*store)->check_integrity(kRoot);
    if (!problems) return "check_integrity failed: " + problems.error().to_string();
    if (!problems->empty()) return "check_integrity: " + problems->front();
    bool wal = (*store)->pager().is_wal_mode();
    *wal_out = wal;
    // A switch in flight may land either way; once it returned, or a batch
    // after it is present, write-ahead mode must stay.
    bool must_be_wal = GetParam().wal || acked.switch_done || (GetParam().switch_to_wal && present >= kSwitchBefore);
    if (!wal && must_be_wal) return "write-ahead mode lost";
    if (wal && !must_be_wal && !acked.switch_started) return "in write-ahead mode before the switch";
    if (auto e = counter_problem(**store, acked, present, wal); !e.empty()) return e;
    return takes_a_commit(**store, contents);
  }

  static std::uint64_t commit_counter_of(Store& store) {
    auto c = store.pager().commit_counter();
    return c ? *c : ~std::uint64_t{0};
  }

  // Read-only pagers tell a rollback-journal commit by the header's commit
  // counter: the commit in flight, if it landed, shows the next value; if it
  // was undone from its journal, one no reader can have seen; and never an
  // older one. Write-ahead commits leave it alone.
  static std::string counter_problem(Store& store, const Acked& acked, std::uint64_t present, bool wal) {
    std::uint64_t c = commit_counter_of(store);
    auto said = [&](const char* what) {
      return std::string("commit counter ") + std::to_string(c) + " after " + what + " (acknowledged " +
             std::to_string(acked.counter) + ")";
    };
    if (wal) return c >= acked.counter ? "" : said("recovery into write-ahead mode");
    if (present == acked.batch + 1) return c == acked.counter + 1 ? "" : said("the commit in flight landed");
    if (c != acked.counter && c != acked.counter + 2) return said("the commit in flight was undone");
    return "";
  }

  // A recovered store must also go on: the next transaction appends over
  // whatever an interrupted one left past the page count, and writes a new
  // journal or log beside what recovery removed.
  std::string takes_a_commit(Store& store, Model contents) {
    Tree tree = store.tree(kRoot);
    contents[kAfterRecoveryKey] = Bytes(20000, 0x5a);  // an overflow chain: appended pages
    std::vector<std::pair<std::int64_t, std::optional<Bytes>>> ops{{kAfterRecoveryKey, contents[kAfterRecoveryKey]}};
    for (std::int64_t k = 100; k < 110; ++k) {
      if (contents.erase(k) != 0) ops.emplace_back(k, std::nullopt);
    }
    if (auto r = store.begin_write(); !r) return "the recovered store does not begin a transaction: " + r.error().to_string();
    if (!write_batch(tree, ops)) return "the recovered store does not take a change";
    std::uint64_t counter = commit_counter_of(store);
    if (auto r = store.commit(); !r) return "the recovered store does not commit: " + r.error().to_string();
    if (!store.pager().is_wal_mode() && commit_counter_of(store) != counter + 1)
      return "a commit on the recovered store does not raise the commit counter";
    auto scan = tree.full_scan();
    if (!scan) return "the tree does not scan after a commit on the recovered store: " + scan.error().to_string();
    Model after;
    for (auto& e : *scan) after[e.key] = std::move(e.value);
    if (after != contents) return "a commit on the recovered store reads back wrong";
    auto problems = store.check_integrity(kRoot);
    if (!problems) return "check_integrity failed after a commit on the recovered store: " + problems.error().to_string();
    if (!problems->empty()) return "check_integrity after a commit on the recovered store: " + problems->front();
    return "";
  }

  // Runs the workload with a cut at `call` and writes out the files after it
  // to "after"; false when the power was never cut.
  bool cut_workload(std::uint64_t seed, std::uint64_t call, Acked& acked, fs::path& after) {
    fs::path work = fresh_dir("work");
    acked = run_workload(work, call, seed);
    bool cut = disk_.power_is_cut();
    after = fresh_dir("after");
    disk_.materialize(after.string());
    disk_.unwatch();
    return cut;
  }

  // The write, truncate, remove and sync calls that opening the store in
  // `after` makes (its recovery), on a copy.
  std::uint64_t recovery_calls(const fs::path& after) {
    fs::path probe = fresh_dir("probe");
    for (const auto& e : fs::directory_iterator(after)) fs::copy_file(e.path(), probe / e.path().filename());
    disk_.watch(probe.string(), 0, 0);
    { auto s = Store::open((probe / "store.db").string(), options()); if (s) (void)(*s)->close(); }
    std::uint64_t calls = disk_.calls();
    disk_.unwatch();
    return calls;
  }

  // Opens a copy of `after` with the power cut at call `second` of its
  // recovery, then checks the files left, and another copy recovered whole
  // (checking a store writes to it): the same batch and mode either way. ""
  // when both are sound.
  std::string check_cut_recovery(const fs::path& after, const Acked& acked, std::uint64_t second,
                                 std::uint64_t seed) {
    fs::path again = fresh_dir("again"), whole = fresh_dir("whole");
    for (const auto& e : fs::directory_iterator(after)) {
      fs::copy_file(e.path(), again / e.path().filename());
      fs::copy_file(e.path(), whole / e.path().filename());
    }
    disk_.watch(again.string(), second, seed);
    { auto s = Store::open((again / "store.db").string(), options()); if (s) (void)(*s)->close(); }
    fs::path twice = fresh_dir("twice");
    disk_.materialize(twice.string());
    disk_.unwatch();
    std::uint64_t present = 0, present2 = 0;
    bool wal = false, wal2 = false;
    if (auto e = check(twice, acked, &present2, &wal2); !e.empty())
      return e + " (after a second cut at recovery call " + std::to_string(second) + ")";
    if (auto e = check(whole, acked, &present, &wal); !e.empty()) return e;
    if (present2 != present)
      return "a cut during recovery ends at batch " + std::to_string(present2) + ", recovery at " + std::to_string(present);
    if (wal2 != wal) return "a cut during recovery changes the commit mode";
    return "";
  }

  // One cut at `call` of the workload, then one inside the recovery.
  std::string run_case(std::uint64_t seed, std::uint64_t call) {
    Acked acked;
    fs::path after;
    if (!cut_workload(seed, call, acked, after)) return "the power was never cut at call " + std::to_string(call);
    // Recovery itself on the simulated disk: count its calls, then cut at
    // one of them chosen by the seed.
    if (std::uint64_t calls = recovery_calls(after); calls > 0)
      return check_cut_recovery(after, acked, 1 + (seed * 31 + call) % calls, seed + 1);
    std::uint64_t present = 0;
    bool wal = false;
    return check(after, acked, &present, &wal);
  }

  std::string rerun(std::uint64_t seed, std::uint64_t call) const {
    std::ostringstream o;
    o << "re-run: DORRA_POWERLOSS_CASE=" << seed << ":" << call;
    if (long_batches() != 0) o << " DORRA_POWERLOSS_LONG=" << long_batches();
    o << " dorrabrain_tests --gtest_filter='Modes/PowerLossTest.*/" << GetParam().name << "'";
    return o.str();
  }

  // The calls to cut at under one seed: all of them for the short workload,
  // a sample drawn from the seed for the long one.
  std::vector<std::uint64_t> cut_points(std::uint64_t seed, std::uint64_t total) const {
    std::vector<std::uint64_t> calls;
    if (long_batches() == 0) {
      for (std::uint64_t c = 1; c <= total; ++c) calls.push_back(c);
      return calls;
    }
    std::mt19937_64 rng(seed * 0xd1b54a32d192ed03ULL + 17);
    std::uint64_t want = std::min(total, env_count("DORRA_POWERLOSS_SAMPLES", 150));
    std::set<std::uint64_t> picked;
    while (picked.size() < want) picked.insert(1 + rng() % total);
    return {picked.begin(), picked.end()};
  }

  // Every failing case of every seed, each with its re-run line.
  std::vector<std::string> sweep(int seed_count) {
    std::vector<std::string> failures;
    fs::path dry = fresh_dir("dry");
    run_workload(dry, 0, 0);
    std::uint64_t total = disk_.calls();
    disk_.unwatch();
    EXPECT_GT(total, 20u) << "the workload made too few calls to be worth cutting";
    std::uint64_t only_seed = 0, only_call = 0;
    if (const char* c = std::getenv("DORRA_POWERLOSS_CASE")) {
      std::sscanf(c, "%lu:%lu", &only_seed, &only_call);
    }
    // A re-run case may name any seed of a longer stress run.
    std::uint64_t first = 1, last = static_cast<std::uint64_t>(seed_count);
    if (only_call != 0) first = last = only_seed;
    std::uint64_t tried = 0;
    for (std::uint64_t seed = first; seed <= last; ++seed) {
      std::vector<std::uint64_t> calls = cut_points(seed, total);
      if (only_call != 0) calls = {only_call};
      for (std::uint64_t call : calls) {
        ++tried;
        std::string e = run_case(seed, call);
        if (!e.empty()) {
          failures.push_back("seed " + std::to_string(seed) + " call " + std::to_string(call) + " of " +
                             std::to_string(total) + ": " + e + "\n    " + rerun(seed, call));
        }
      }
    }
    EXPECT_GT(tried, 0u) << "no case was run";
    std::cout << GetParam().name << ": " << tried << " cuts over " << total << " calls, " << failures.size()
              << " failed\n";
    return failures;
  }

  // The store's view of the simulated disk, and the lowered checkpoint
  // threshold.
  StoreOptions options() { return {&disk_, kAutoCheckpointFrames}; }

  SimDisk disk_;
  fs::path root_;
  std::uint64_t batches_ = kShortBatches;
};

TEST_P(PowerLossTest, EveryCutRecoversToAcknowledgedCommits) {
  auto failures = sweep(seeds());
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// The disk's own honesty: with the sync of one file made a silent no-op,
// some cut must find a lost or torn commit. Rollback journal: the journal's
// sync (its records may then be missing when the main file is already
// overwritten). Write-ahead log: the log's sync (a commit acknowledged from
// the page cache only).
TEST_P(PowerLossTest, ADroppedSyncIsCaught) {
  if (std::getenv("DORRA_POWERLOSS_CASE")) GTEST_SKIP() << "a single case is being re-run";
  if (long_batches() != 0) GTEST_SKIP() << "the long workload checks recovery only";
  disk_.drop_syncs_of(GetParam().wal ? "-wal" : ".journal");
  auto failures = sweep(1);
  ASSERT_FALSE(failures.empty()) << "no cut noticed the missing sync: the simulated disk is not honest";
  std::cout << failures.size() << " cuts caught the dropped sync, the first: " << failures.front() << "\n";
}

// The pages a hot journal's commit appended: how far the store file in
// `dir` reaches past the page count of the journal's image of page 1 (0
// without a hot journal holding page 1).
std::uint64_t pages_past_journal(const fs::path& dir) {
  std::ifstream in(dir / "store.db.journal", std::ios::binary);
  const Bytes j((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{j[at]} << 24 | std::uint32_t{j[at + 1]} << 16 | std::uint32_t{j[at + 2]} << 8 | j[at + 3];
  };
  if (j.size() < 16) return 0;
  const std::uint32_t records = be32(12);
  for (std::uint32_t i = 0; i < records && 16 + (i + 1) * std::size_t{4 + PAGE_SIZE} <= j.size(); ++i) {
    const std::size_t at = 16 + i * std::size_t{4 + PAGE_SIZE};
    if (be32(at) != 1) continue;
    const std::uint64_t count = be32(at + 4 + HDR_PAGE_COUNT);
    const std::uint64_t pages = fs::file_size(dir / "store.db") / PAGE_SIZE;
    return pages > count ? pages - count : 0;
  }
  return 0;
}

// A cut inside a rollback-journal commit that appended pages, after they
// reached the file, leaves a hot journal and the file longer than the page
// count it restores. Its playback cuts the file back: the store then checks
// clean, and a second cut at any call of that playback (before the images
// are synced, around the truncation, before the journal goes) recovers the
// same.
// Only the rollback-journal mode plays a journal back.
class JournalPlaybackTest : public PowerLossTest {};

TEST_P(JournalPlaybackTest, EveryCutInThePlaybackOfAnAppendingCommitRecovers) {
  if (std::getenv("DORRA_POWERLOSS_CASE")) GTEST_SKIP() << "a single case is being re-run";
  fs::path dry = fresh_dir("dry");
  run_workload(dry, 0, 0);
  const std::uint64_t total = disk_.calls();
  disk_.unwatch();
  const std::uint64_t seed = 1;
  std::uint64_t found = 0, second_cuts = 0;
  for (std::uint64_t call : cut_points(seed, total)) {
    Acked acked;
    fs::path after;
    ASSERT_TRUE(cut_workload(seed, call, acked, after)) << "call " << call;
    if (pages_past_journal(after) == 0) continue;
    ++found;
    const std::uint64_t calls = recovery_calls(after);
    EXPECT_GT(calls, 2u) << "call " << call;
    for (std::uint64_t second = 1; second <= calls; ++second, ++second_cuts) {
      std::string e = check_cut_recovery(after, acked, second, seed + second);
      EXPECT_EQ(e, "") << "seed " << seed << " call " << call << " of " << total;
    }
  }
  EXPECT_GT(found, 0u) << "no cut left a hot journal with appended pages past its page count";
  std::cout << GetParam().name << ": " << found << " cuts left appended pages past a hot journal's page count; "
            << second_cuts << " second cuts in their playback\n";
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerLossTest,
                         ::testing::Values(Mode{"Journal", false, false}, Mode{"Wal", true, false},
                                           Mode{"JournalToWal", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Modes, JournalPlaybackTest, ::testing::Values(Mode{"Journal", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vmn::store
