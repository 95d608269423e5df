// Readers adopting published read models on their own threads while the
// writer keeps committing and publishing: every adopted index must answer
// exactly as a scan of the reader's own snapshot does, and ThreadSanitizer
// must see no race on the shared maps or the registries.
#include <atomic>
#include <thread>

#include "script_harness.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/conn/registries.hpp"

namespace vmn::engine::testing {
namespace {

using namespace std::chrono_literals;

int64_t count_of(BackingConnection& c, const std::string& sql) {
  auto r = c.execute(sql);
  if (!r || r->rows.size() != 1) return -1;
  return r->rows[0].values[0].as_int();
}

TEST(ReadModelThreads, ReadersAdoptWhileTheWriterCommitsAndPublishes) {
  conn::test_reset_registries();
  conn::test_set_settings(0ms, 900s);
  TempDir dir;
  const std::string path = dir.file("records.db");
  auto writer = BackingConnection::open(path);
  ASSERT_TRUE(writer);
  for (const char* sql : {"PRAGMA journal_mode=WAL", "CREATE TABLE t (id TEXT, a INTEGER)",
                          "CREATE INDEX t_a ON t (a)"})
    ASSERT_TRUE(writer->execute(sql));
  ASSERT_TRUE(writer->execute("INSERT INTO t (id, a) VALUES ('seed', 0)"));

  constexpr int kReaders = 3;
  constexpr int kCommits = 60;
  std::atomic<bool> done{false};
  std::atomic<int> adopted{0}, mismatches{0}, opened{0}, compared{0};

  auto reader = [&] {
    while (!done.load()) {
      auto r = BackingConnection::open_read_only(path);
      if (!r) continue;  // a checkpoint may fence a reader mid-open
      opened.fetch_add(1);
      auto it = r->col_indexes.find("t");
      if (it != r->col_indexes.end() && it->second.built) adopted.fetch_add(1);
      for (int a = 0; a < 3; ++a) {
        const std::string k = std::to_string(a);
        // The first reads the index (adopted or built), the second the table.
        int64_t by_index = count_of(*r, "SELECT COUNT(*) FROM t WHERE a = " + k);
        int64_t by_scan =
            count_of(*r, "SELECT COUNT(*) FROM t WHERE a >= " + k + " AND a <= " + k);
        if (by_index < 0 || by_scan < 0) continue;  // fenced
        compared.fetch_add(1);
        if (by_index != by_scan) mismatches.fetch_add(1);
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) readers.emplace_back(reader);

  for (int i = 0; i < kCommits; ++i) {
    ASSERT_TRUE(writer->execute("BEGIN"));
    ASSERT_TRUE(writer->execute("INSERT INTO t (id, a) VALUES (?, ?)",
                                {Value::text("r" + std::to_string(i)), Value::integer(i % 3)}));
    if (i % 7 == 3) {
      ASSERT_TRUE(writer->execute("DELETE FROM t WHERE a = 1"));
    }
    ASSERT_TRUE(writer->execute("COMMIT"));
    if (i % 5 == 0) {
      ASSERT_TRUE(writer->publish_read_models());
    }
    std::this_thread::sleep_for(1ms);
  }
  done = true;
  for (auto& t : readers) t.join();
  conn::test_set_settings(-1ns, -1ns);
  conn::test_reset_registries();

  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(compared.load(), 0);
  // Not asserted above zero: on a loaded machine the readers may all open
  // between publications.
  RecordProperty("adopted", adopted.load());
}

}  // namespace
}  // namespace vmn::engine::testing

