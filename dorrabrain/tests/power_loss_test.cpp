// Power loss at every write and sync call of a small workload. The workload
// runs on the simulated disk (sim_disk.hpp); the power is cut at call k; the
// files a disk could hold after that cut are written out (unsynced writes
// kept, dropped or torn by a seed, names as of the last directory sync) and
// the store is opened from them as after a reboot. Then: it opens, every
// commit acknowledged before the cut is there, the commit in flight is all or
// nothing, and the tree is sound. A second cut lands inside that recovery
// (hot journal playback, log replay) and must end in the same state.
//
// DORRA_POWERLOSS_SEEDS sets the seeds per mode (default 2; the stress script
// runs more). DORRA_POWERLOSS_CASE=<seed>:<call> re-runs one case (add
// DORRA_SIM_DISK_TRACE=1 to list its calls).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_hooks.hpp"
#include "vmn/store/sim_disk.hpp"
#include "vmn/store/store.hpp"

namespace vmn::store {
namespace {

#ifdef VMN_TEST_HOOKS

namespace fs = std::filesystem;
using Model = std::map<std::int64_t, Bytes>;

constexpr std::uint32_t kRoot = 4;
constexpr std::int64_t kCounterKey = -1;  // holds the number of the last batch
constexpr std::uint64_t kBatches = 5;

// One transaction of the workload. Batch 3 grows the store by overflow
// chains, batch 4 deletes most of what came before (pages to the freelist),
// batch 5 reuses them. Everything is a function of b.
std::vector<std::pair<std::int64_t, std::optional<Bytes>>> batch_ops(std::uint64_t b) {
  std::mt19937_64 rng(b * 0x9e3779b97f4a7c15ULL + 5);
  std::vector<std::pair<std::int64_t, std::optional<Bytes>>> ops;
  if (b == 4) {
    for (std::int64_t k = 100; k < 400; ++k)
      if (k % 100 != 0) ops.emplace_back(k, std::nullopt);
  } else {
    int count = b == 1 ? 1 : 6 + static_cast<int>(rng() % 10);
    for (int i = 0; i < count; ++i) {
      std::size_t len = b == 3 && i % 3 == 0 ? 9000 + rng() % 9000 : rng() % 400;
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

int seeds() {
  const char* s = std::getenv("DORRA_POWERLOSS_SEEDS");
  int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 2;
}

struct Mode {
  const char* name;
  bool wal;
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class PowerLossTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    VMN_REQUIRE_TEST_HOOKS();
    char tmpl[] = "/tmp/power_loss_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("DORRA_LEAF_MAX_CELLS", "8", 1);  // splits and deep trees early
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
    sim_disk::unwatch();
    sim_disk::drop_syncs_of("");
    ::unsetenv("DORRA_LEAF_MAX_CELLS");
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path fresh_dir(const char* name) {
    fs::path d = root_ / name;
    fs::remove_all(d);
    fs::create_directory(d);
    return d;
  }

  // Runs the workload on the simulated disk over a copy of the base store;
  // returns the last batch whose commit returned (0 when none).
  std::uint64_t run_workload(const fs::path& dir, std::uint64_t cut_at, std::uint64_t seed) {
    for (const auto& e : fs::directory_iterator(root_ / "base")) fs::copy_file(e.path(), dir / e.path().filename());
    sim_disk::watch(dir.string(), cut_at, seed);
    std::uint64_t acked = 0;
    {
      auto store = Store::open((dir / "store.db").string());
      if (!store) return 0;
      Tree tree = (*store)->tree(kRoot);
      for (std::uint64_t b = 1; b <= kBatches; ++b) {
        if (!(*store)->begin_write()) break;
        bool ok = true;
        for (auto& [k, v] : batch_ops(b)) {
          ok = v ? static_cast<bool>(tree.insert(k, *v)) : static_cast<bool>(tree.remove(k));
          if (!ok) break;
        }
        if (!ok || !(*store)->commit()) break;
        acked = b;
        if (GetParam().wal && b == 3 && !(*store)->checkpoint()) break;
      }
      (void)(*store)->close();
    }
    return acked;
  }

  // Opens the store in `dir` as after a reboot and checks it; "" when sound.
  std::string check(const fs::path& dir, std::uint64_t acked, std::uint64_t* present_out) {
    // Watched without a cut, only so that its syncs skip the real disk.
    sim_disk::watch(dir.string(), 0, 0);
    std::string e = check_watched(dir, acked, present_out);
    sim_disk::unwatch();
    return e;
  }
  std::string check_watched(const fs::path& dir, std::uint64_t acked, std::uint64_t* present_out) {
    auto store = Store::open((dir / "store.db").string());
    if (!store) return "the store does not open: " + store.error().to_string();
    auto scan = (*store)->tree(kRoot).full_scan();
    if (!scan) return "the tree does not scan: " + scan.error().to_string();
    Model contents;
    for (auto& e : *scan) contents[e.key] = std::move(e.value);
    std::uint64_t present = counter_of(contents);
    if (present_out) *present_out = present;
    if (present < acked) return "acknowledged batch " + std::to_string(acked) + " lost (store holds " + std::to_string(present) + ")";
    if (present > acked + 1) return "store holds batch " + std::to_string(present) + " beyond the one in flight";
    Model model;
    for (std::uint64_t b = 1; b <= present; ++b) apply(model, b);
    if (contents != model) return "contents differ from batches 1.." + std::to_string(present) + " (a torn or partial commit)";
    auto problems = (*store)->check_integrity(kRoot);
    if (!problems) return "check_integrity failed: " + problems.error().to_string();
    // Journal playback restores page images but leaves the pages the
    // interrupted transaction appended past the restored page count; they are
    // unreachable and reused by the next append.
    std::erase_if(*problems, [&](const std::string& p) {
      return !GetParam().wal && p.find("trailing pages past the recorded extent") != std::string::npos;
    });
    if (!problems->empty()) return "check_integrity: " + problems->front();
    if ((*store)->pager().is_wal_mode() != GetParam().wal) return "commit mode changed";
    return "";
  }

  // One cut at `call` of the workload, then one inside the recovery.
  std::string run_case(std::uint64_t seed, std::uint64_t call) {
    fs::path work = fresh_dir("work");
    std::uint64_t acked = run_workload(work, call, seed);
    bool cut = sim_disk::power_is_cut();
    fs::path after = fresh_dir("after");
    sim_disk::materialize(after.string());
    sim_disk::unwatch();
    if (!cut) return "the power was never cut at call " + std::to_string(call);
    // Recovery itself on the simulated disk: count its calls, then cut at
    // one of them chosen by the seed.
    fs::path probe = fresh_dir("probe");
    for (const auto& e : fs::directory_iterator(after)) fs::copy_file(e.path(), probe / e.path().filename());
    sim_disk::watch(probe.string(), 0, seed);
    { auto s = Store::open((probe / "store.db").string()); if (s) (void)(*s)->close(); }
    std::uint64_t recovery_calls = sim_disk::calls();
    sim_disk::unwatch();
    std::uint64_t present = 0;
    if (recovery_calls > 0) {
      std::uint64_t second = 1 + (seed * 31 + call) % recovery_calls;
      fs::path again = fresh_dir("again");
      for (const auto& e : fs::directory_iterator(after)) fs::copy_file(e.path(), again / e.path().filename());
      sim_disk::watch(again.string(), second, seed + 1);
      { auto s = Store::open((again / "store.db").string()); if (s) (void)(*s)->close(); }
      fs::path twice = fresh_dir("twice");
      sim_disk::materialize(twice.string());
      sim_disk::unwatch();
      std::uint64_t present2 = 0;
      if (auto e = check(twice, acked, &present2); !e.empty())
        return e + " (after a second cut at recovery call " + std::to_string(second) + ")";
      if (auto e = check(after, acked, &present); !e.empty()) return e;
      if (present2 != present)
        return "a cut during recovery ends at batch " + std::to_string(present2) + ", recovery at " + std::to_string(present);
      return "";
    }
    return check(after, acked, &present);
  }

  std::string rerun(std::uint64_t seed, std::uint64_t call) const {
    std::ostringstream o;
    o << "re-run: DORRA_POWERLOSS_CASE=" << seed << ":" << call
      << " dorrabrain_tests --gtest_filter='Modes/PowerLossTest.*/" << GetParam().name << "'";
    return o.str();
  }

  // Every failing case of every seed, each with its re-run line.
  std::vector<std::string> sweep(int seed_count) {
    std::vector<std::string> failures;
    fs::path dry = fresh_dir("dry");
    run_workload(dry, 0, 0);
    std::uint64_t total = sim_disk::calls();
    sim_disk::unwatch();
    EXPECT_GT(total, 20u) << "the workload made too few calls to be worth cutting";
    std::uint64_t only_seed = 0, only_call = 0;
    if (const char* c = std::getenv("DORRA_POWERLOSS_CASE")) {
      std::sscanf(c, "%lu:%lu", &only_seed, &only_call);
    }
    for (std::uint64_t seed = 1; seed <= static_cast<std::uint64_t>(seed_count); ++seed) {
      for (std::uint64_t call = 1; call <= total; ++call) {
        if (only_call != 0 && (seed != only_seed || call != only_call)) continue;
        std::string e = run_case(seed, call);
        if (!e.empty()) {
          failures.push_back("seed " + std::to_string(seed) + " call " + std::to_string(call) + " of " +
                             std::to_string(total) + ": " + e + "\n    " + rerun(seed, call));
        }
      }
    }
    return failures;
  }

  fs::path root_;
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
  sim_disk::drop_syncs_of(GetParam().wal ? "-wal" : ".journal");
  auto failures = sweep(1);
  ASSERT_FALSE(failures.empty()) << "no cut noticed the missing sync: the simulated disk is not honest";
  std::cout << failures.size() << " cuts caught the dropped sync, the first: " << failures.front() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerLossTest, ::testing::Values(Mode{"Journal", false}, Mode{"Wal", true}),
                         [](const auto& info) { return std::string(info.param.name); });

#else

TEST(PowerLossTest, NeedsTestHooks) { VMN_REQUIRE_TEST_HOOKS(); }

#endif

}  // namespace
}  // namespace vmn::store
