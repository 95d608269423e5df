// Positional file I/O and the sync helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vmn/store/pos_io.hpp"

namespace vmn::store {
namespace {

class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name carries the process id and the test's name so concurrent runs and separate tests
    // never share a directory; remove_all first clears anything a killed earlier run left behind.
    dir_ = std::filesystem::temp_directory_path() /
           ("dorra_io_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(IoTest, ReadsAndWritesAtOffsetsWithoutAFilePosition) {
  auto f = File::open(real_file_system(), (dir_ / "f").string(), O_RDWR | O_CREAT);
  ASSERT_TRUE(f);
  // The descriptor must come back with close-on-exec set.
  EXPECT_NE(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC, 0);
  std::vector<std::uint8_t> data(100000);
  // Each byte is i * 31 truncated to 8 bits, so neighbouring bytes differ and a read at a wrong
  // offset would not compare equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  ASSERT_TRUE(pos_io::write_all_at(*f, data, 5000));
  // The size is the 5000-byte offset plus the 100000 bytes written, with the gap before the offset
  // counted in.
  EXPECT_EQ(*f->size(), 105000u);
  std::vector<std::uint8_t> back(data.size());
  ASSERT_TRUE(pos_io::read_exact_at(*f, back, 5000));
  EXPECT_EQ(back, data);
  // Both calls leave the descriptor's own offset at 0.
  EXPECT_EQ(::lseek(f->fd(), 0, SEEK_CUR), 0);  // no file position kept

  // Empty buffers succeed at once, even past the end.
  EXPECT_TRUE(pos_io::read_exact_at(*f, std::span<std::uint8_t>(), 1 << 30));
  EXPECT_TRUE(pos_io::write_all_at(*f, std::span<const std::uint8_t>(), 0));

  std::vector<std::uint8_t> past(10);
  // This asks for bytes 104995 to 105004, but the file ends at 105000, so the buffer can't be
  // filled and the error kind is UnexpectedEof.
  auto r = pos_io::read_exact_at(*f, past, 104995);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(r.error().to_string(), "io error: failed to fill whole buffer");
}

TEST_F(IoTest, SyncsInEveryModeAndDirectories) {
  auto f = File::open(real_file_system(), (dir_ / "g").string(), O_RDWR | O_CREAT);
  ASSERT_TRUE(f);
  // Upper case, a trailing space and an empty value must all still sync without error.
  for (const char* mode : {"fast", "FAST", "fast ", ""}) {
    ::setenv("DORRA_FSYNC_MODE", mode, 1);
    EXPECT_TRUE(fsync_file(*f)) << mode;
  }
  ::unsetenv("DORRA_FSYNC_MODE");
  EXPECT_TRUE(fsync_file(*f));

  EXPECT_TRUE(sync_directory(real_file_system(), (dir_ / "g").string()));
  EXPECT_TRUE(sync_directory(real_file_system(), "/top-level-name"));  // its parent is "/"
  // A bare file name syncs the current directory.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  EXPECT_TRUE(sync_directory(real_file_system(), "data.db.journal"));
  std::filesystem::current_path(cwd);
  // The parent of the given path does not exist, so the error kind is NotFound.
  auto missing = sync_directory(real_file_system(), (dir_ / "no-such-dir" / "x").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_kind(), IoKind::NotFound);

  auto gone = remove_file(real_file_system(), (dir_ / "never-there").string());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().io_kind(), IoKind::NotFound);
}

}  // namespace
}  // namespace vmn::store
