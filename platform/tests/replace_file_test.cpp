// Whole-file replacement: the new bytes arrive whole under the target, and
// a failure at either step is reported as that step, leaves the target as it
// was and removes the temporary file. (What lies at the temporary name
// beforehand is tried through both users, in tests/test_temp_file_states.py.)
#include "vmn/platform/replace_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

namespace vmn::platform {
namespace {

namespace fs = std::filesystem;
using Step = ReplaceError::Step;

class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vmn_replace_file_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::span<const uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  std::string dir_;
};

TEST_F(ReplaceFile, PiecesArriveWholeUnderTheTarget) {
  for (Durability d : {Durability::Synced, Durability::Unsynced}) {
    { std::ofstream(path("t")) << "an old content that is longer than the new one"; }
    { std::ofstream(path("t.tmp")) << "stale junk from an earlier failed write, also long"; }
    auto done = replace_file(path("t"), path("t.tmp"), {bytes("new "), bytes(""), bytes("bytes")}, d);
    ASSERT_TRUE(done) << done.error().error.text();
    EXPECT_EQ(contents(path("t")), "new bytes");
    EXPECT_FALSE(fs::exists(path("t.tmp")));
  }
}

TEST_F(ReplaceFile, AFailedStepLeavesTheTarget) {
  struct Case {
    const char* name;
    void (*arrange)(const std::string& dir);
    const char* target;
    const char* temp;
    Step step;
  };
  const Case cases[] = {
      {"temporary name taken by a directory", [](const std::string& d) { fs::create_directory(d + "/t.tmp"); },
       "t", "t.tmp", Step::Write},
      {"temporary file in a missing directory", [](const std::string&) {}, "t", "gone/t.tmp", Step::Write},
      {"target is a non-empty directory",
       [](const std::string& d) {
         fs::create_directory(d + "/dir");
         std::ofstream(d + "/dir/inside") << "x";
       },
       "dir", "t.tmp", Step::Rename},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    { std::ofstream(path("t")) << "old"; }
    c.arrange(dir_);
    auto done = replace_file(path(c.target), path(c.temp), {bytes("new")}, Durability::Unsynced);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().step, c.step);
    EXPECT_TRUE(done.error().error.from_os());
    EXPECT_EQ(contents(path("t")), "old");
    // A temporary file made by the failed call does not stay behind.
    EXPECT_FALSE(fs::is_regular_file(path(c.temp)));
  }
}

TEST_F(ReplaceFile, RefusesANulInEitherPath) {
  const std::string nul("t\0x", 3);
  for (const auto& [target, temp] : {std::pair{path(nul), path("t.tmp")}, std::pair{path("t"), path(nul)}}) {
    auto done = replace_file(target, temp, {bytes("new")}, Durability::Unsynced);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().step, Step::Write);
    EXPECT_STREQ(done.error().error.own_text, kNulInPath);
  }
  EXPECT_FALSE(fs::exists(path("t")));
  EXPECT_FALSE(fs::exists(path("t.tmp")));
}


// A lock held on the file at the temporary name, by anyone, means the name
// is in use: the replacement neither waits for it nor takes the name, and
// goes through a name of its own, which does not stay behind.
TEST_F(ReplaceFile, ALockAtTheTemporaryNameIsNeverWaitedFor) {
  for (int kind : {LOCK_SH, LOCK_EX}) {
    SCOPED_TRACE(kind == LOCK_SH ? "shared" : "exclusive");
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    { std::ofstream(path("t")) << "old"; }
    { std::ofstream(path("t.tmp")) << "someone else's"; }
    UniqueFd held(::open(path("t.tmp").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(held.get(), 0);
    ASSERT_EQ(::flock(held.get(), kind), 0);
    auto call = std::async(std::launch::async, [&] {
      return replace_file(path("t"), path("t.tmp"), {bytes("new")}, Durability::Synced);
    });
    if (call.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      held.reset();  // lets the call end, so that the test does
      FAIL() << "the replacement waits for the lock";
    }
    auto done = call.get();
    ASSERT_TRUE(done) << done.error().error.text();
    EXPECT_EQ(contents(path("t")), "new");
    EXPECT_EQ(contents(path("t.tmp")), "someone else's");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"t", "t.tmp"}));
  }
}

}  // namespace
}  // namespace vmn::platform
