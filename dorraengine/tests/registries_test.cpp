// The process-wide registries on their own: the settings' parser, store path
// keys, the capacity rules, the improvement rule of published models, the
// demand lifetime and the throttle stamps, and an unusable registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "vmn/engine/conn/registries.hpp"

namespace vmn::engine::testing {
namespace {

using namespace std::chrono_literals;
using conn::RegistryClock;
using conn::RegistryId;

std::atomic<int64_t> fake_ms{0};
RegistryClock::time_point fake_now() {
  return RegistryClock::time_point(std::chrono::milliseconds(fake_ms.load()));
}
RegistryClock::time_point at(int64_t ms) { return RegistryClock::time_point(std::chrono::milliseconds(ms)); }

class Registries : public ::testing::Test {
 protected:
  void SetUp() override {
    conn::test_reset_registries();
    conn::test_set_settings(250ms, 900s);
    fake_ms = 1'000'000;
    conn::test_set_clock(fake_now);
  }
  void TearDown() override {
    conn::test_set_clock(nullptr);
    conn::test_set_settings(-1ns, -1ns);
    conn::test_reset_registries();
  }
};

TEST(RegistrySettings, ParsesOnlyAPlainUnsignedDecimal) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"500", 500},
      {"+500", 500},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {" 500", std::nullopt},
      {"500 ", std::nullopt},
      {"5e2", std::nullopt},
      {"++5", std::nullopt},
      {"+-5", std::nullopt},
      {"0x10", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(conn::parse_setting(c.text), c.want) << (c.text ? c.text : "(unset)");
}

TEST(RegistryStorePaths, ComparesComponentsNotTexts) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/tmp/x/records.db", "/tmp//x/records.db", true},
      {"/tmp/x/", "/tmp/x", true},
      {"/tmp/./x", "/tmp/x", true},
      {"dir/records.db", "dir//records.db/", true},
      {"records.db", "/tmp/records.db", false},
      {"./records.db", "records.db", false},
      {"a/../b", "b", false},
      {"/tmp/X", "/tmp/x", false},
      {"a\\b", "a/b", false},  // a backslash is part of a name here
  };
  for (const Case& c : cases)
    EXPECT_EQ(conn::store_path_key(c.a) == conn::store_path_key(c.b), c.same) << c.a << " vs " << c.b;
  EXPECT_EQ(conn::store_path_key("/"), "/");
  EXPECT_EQ(conn::store_path_key("//a//b//"), "/a/b");
}

ReadModel model(bool ids_built, std::optional<uint64_t> count) {
  ReadModel m{ColumnIndex::make({"a"}), IdIndex{}, count, std::nullopt};
  m.columns.built = true;
  m.ids.built = ids_built;
  return m;
}

TEST_F(Registries, ReadModelIsReplacedOnlyWhenImproved) {
  conn::offer_read_model("s", "t", 6, "e", model(false, std::nullopt));
  auto first = conn::find_read_model("s", "t", 6, "e");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->row_count);

  conn::offer_read_model("s", "t", 6, "e", model(false, 10));
  auto counted = conn::find_read_model("s", "t", 6, "e");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->row_count, 10u);

  // Neither a built id index nor a count it lacked: the stored model stays.
  conn::offer_read_model("s", "t", 6, "e", model(false, 11));
  EXPECT_EQ(conn::find_read_model("s", "t", 6, "e")->row_count, 10u);
  conn::offer_read_model("s", "t", 6, "e", model(true, std::nullopt));
  auto with_ids = conn::find_read_model("s", "t", 6, "e");
  EXPECT_TRUE(with_ids->ids.built);
  EXPECT_FALSE(with_ids->row_count);

  // A model of another file under the same key is no improvement to keep.
  ReadModel other = model(false, std::nullopt);
  other.file = StoreFileId{1, 2, 3};
  conn::offer_read_model("s", "t", 6, "e", other);
  EXPECT_EQ(conn::find_read_model("s", "t", 6, "e")->file, other.file);

  EXPECT_FALSE(conn::find_read_model("s", "t", 5, "e"));
  EXPECT_FALSE(conn::find_read_model("other", "t", 6, "e"));
  EXPECT_FALSE(conn::find_read_model("s", "T", 6, "e"));
  // Another history of the store at the same generation, or none named.
  EXPECT_FALSE(conn::find_read_model("s", "t", 6, "f"));
  EXPECT_FALSE(conn::find_read_model("s", "t", 6, ""));
  conn::offer_read_model("s", "u", 6, "", model(true, 1));
  EXPECT_EQ(conn::test_registry_size(RegistryId::ReadModels), 1u);
}

TEST_F(Registries, EachRegistryClearsWholeAtItsCapacity) {
  const auto name = [](int i) { return "t" + std::to_string(i); };

  // Read models: a 33rd key clears; updating a held key does not.
  for (int i = 0; i < 32; ++i) conn::offer_read_model("s", name(i), 1, "e", model(false, std::nullopt));
  conn::offer_read_model("s", name(0), 1, "e", model(true, std::nullopt));
  EXPECT_EQ(conn::test_registry_size(RegistryId::ReadModels), 32u);
  conn::offer_read_model("s", name(99), 1, "e", model(false, std::nullopt));
  EXPECT_EQ(conn::test_registry_size(RegistryId::ReadModels), 1u);
  EXPECT_TRUE(conn::find_read_model("s", name(99), 1, "e"));

  // Demand: the 33rd distinct pair leaves only itself.
  for (int i = 0; i < 33; ++i) conn::record_index_demand("s", name(i), fake_now());
  EXPECT_EQ(conn::test_registry_size(RegistryId::Demand), 1u);
  EXPECT_TRUE(conn::index_demanded_recently("s", name(32)));
  EXPECT_FALSE(conn::index_demanded_recently("s", name(0)));

  // Publication stamps: cleared before any insert once above 31, even of a
  // held key; the retry stamps likewise when due.
  for (int i = 0; i < 32; ++i) conn::claim_publish_after_commit("s", name(i), fake_now());
  conn::claim_publish_after_commit("s", name(0), fake_now());
  EXPECT_EQ(conn::test_registry_size(RegistryId::LastPublish), 1u);
  for (int i = 0; i < 33; ++i) conn::claim_retry_publish("s", name(i), fake_now());
  EXPECT_EQ(conn::test_registry_size(RegistryId::LastRetry), 1u);

  // Pending: at 32 pairs the next insert clears.
  for (int i = 0; i < 33; ++i) conn::pending_publish_add("s", name(i));
  EXPECT_EQ(conn::pending_publish_tables("s"), std::vector<std::string>{name(32)});

  // Row counts: 64 held; a held key is replaced, a new one clears.
  for (int i = 0; i < 64; ++i) conn::memoise_row_count("s", "t", i, "e", i);
  conn::memoise_row_count("s", "t", 5, "e", 500);
  EXPECT_EQ(conn::test_registry_size(RegistryId::RowCounts), 64u);
  EXPECT_EQ(conn::memoised_row_count("s", "t", 5, "e"), 500u);
  conn::memoise_row_count("s", "t", 64, "e", 1);
  EXPECT_EQ(conn::test_registry_size(RegistryId::RowCounts), 1u);
  EXPECT_FALSE(conn::memoised_row_count("s", "t", 64, "f"));
  conn::memoise_row_count("s", "t", 64, "", 2);
  EXPECT_EQ(conn::test_registry_size(RegistryId::RowCounts), 1u);

  // Sidecars: a fifth path empties the cache before it is stored.
  for (int i = 0; i < 4; ++i) conn::cache_sidecar(name(i), CachedSidecar{nullptr, {1, 2}});
  conn::cache_sidecar(name(1), CachedSidecar{nullptr, {3, 4}});
  EXPECT_EQ(conn::test_registry_size(RegistryId::Sidecars), 4u);
  EXPECT_EQ(conn::cached_sidecar(name(1))->stamp, (SidecarStamp{3, 4}));
  conn::cache_sidecar(name(4), CachedSidecar{nullptr, {5, 6}});
  EXPECT_EQ(conn::test_registry_size(RegistryId::Sidecars), 1u);
  EXPECT_FALSE(conn::cached_sidecar(name(0)));
}

TEST_F(Registries, DemandLivesStrictlyLessThanItsLifetime) {
  conn::record_index_demand("s", "t", fake_now());
  fake_ms += 899'999;
  EXPECT_TRUE(conn::index_demanded_recently("s", "t"));
  fake_ms += 1;
  EXPECT_FALSE(conn::index_demanded_recently("s", "t"));
  EXPECT_FALSE(conn::index_demanded_recently("s", "u"));

  conn::test_set_settings(250ms, 0s);
  conn::record_index_demand("s", "t", fake_now());
  EXPECT_FALSE(conn::index_demanded_recently("s", "t"));
}

TEST_F(Registries, PublicationStampsMoveOnEveryAttemptRetryStampsOnlyWhenDue) {
  // After a commit: every attempt moves the stamp, so attempts closer than
  // the interval keep failing.
  EXPECT_TRUE(conn::claim_publish_after_commit("s", "t", at(0)));
  EXPECT_FALSE(conn::claim_publish_after_commit("s", "t", at(100)));
  EXPECT_FALSE(conn::claim_publish_after_commit("s", "t", at(300)));
  EXPECT_TRUE(conn::claim_publish_after_commit("s", "t", at(550)));
  EXPECT_TRUE(conn::claim_publish_after_commit("s", "u", at(550)));

  // Retries: a refused attempt leaves the stamp, so the next due time holds.
  EXPECT_TRUE(conn::claim_retry_publish("s", "t", at(0)));
  EXPECT_FALSE(conn::claim_retry_publish("s", "t", at(100)));
  EXPECT_FALSE(conn::claim_retry_publish("s", "t", at(249)));
  EXPECT_TRUE(conn::claim_retry_publish("s", "t", at(250)));

  conn::test_set_settings(0ms, 900s);
  EXPECT_TRUE(conn::claim_publish_after_commit("s", "t", at(550)));
  EXPECT_TRUE(conn::claim_retry_publish("s", "t", at(250)));
}

TEST_F(Registries, PendingPairsBelongToTheirStore) {
  conn::pending_publish_add("/a/records.db", "t");
  conn::pending_publish_add("/b/records.db", "t");
  conn::pending_publish_add("/a/records.db", "u");
  auto a = conn::pending_publish_tables("/a/records.db");
  std::sort(a.begin(), a.end());
  EXPECT_EQ(a, (std::vector<std::string>{"t", "u"}));
  conn::pending_publish_remove("/a/records.db", "t");
  conn::pending_publish_remove("/a/records.db", "absent");
  EXPECT_EQ(conn::pending_publish_tables("/a/records.db"), std::vector<std::string>{"u"});
  EXPECT_EQ(conn::pending_publish_tables("/b/records.db"), std::vector<std::string>{"t"});
}

TEST_F(Registries, AnUnusableRegistryIsSkipped) {
  conn::offer_read_model("s", "t", 1, "e", model(true, 3));
  conn::record_index_demand("s", "t", fake_now());
  conn::pending_publish_add("s", "t");
  for (RegistryId id : {RegistryId::ReadModels, RegistryId::Demand, RegistryId::LastPublish,
                        RegistryId::LastRetry, RegistryId::Pending, RegistryId::RowCounts,
                        RegistryId::Sidecars})
    conn::test_poison_registry(id);

  EXPECT_FALSE(conn::find_read_model("s", "t", 1, "e"));
  EXPECT_FALSE(conn::index_demanded_recently("s", "t"));
  EXPECT_TRUE(conn::pending_publish_tables("s").empty());
  // A due attempt whose stamp cannot be kept counts as not due.
  EXPECT_FALSE(conn::claim_publish_after_commit("s", "t", fake_now()));
  EXPECT_FALSE(conn::claim_retry_publish("s", "t", fake_now()));
  conn::memoise_row_count("s", "t", 1, "e", 5);
  EXPECT_FALSE(conn::memoised_row_count("s", "t", 1, "e"));
  conn::cache_sidecar("p", CachedSidecar{});
  EXPECT_FALSE(conn::cached_sidecar("p"));
}

}  // namespace
}  // namespace vmn::engine::testing

