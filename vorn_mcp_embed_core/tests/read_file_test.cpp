// The bounded whole-file reader: a file of exactly the cap is read, one byte
// more is refused, whether the size is told by the file's length or by the
// bytes a read returns; what is not a regular file is refused by kind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "io/read_file.hpp"
#include "st_writer.hpp"

namespace vmn::embed {
namespace {

TEST(ReadFile, AFileOfTheCapIsReadAndOneByteMoreIsRefused) {
  test::TempDir dir;
  // Caps below and above the reader's 64 KiB buffer, and none at all.
  for (size_t cap : {size_t{0}, size_t{1}, size_t{100}, size_t{65535}, size_t{65536}, size_t{70000}}) {
    for (size_t size : {cap - 1, cap, cap + 1}) {
      if (size == SIZE_MAX) continue;  // cap 0 has no size below it
      SCOPED_TRACE("cap " + std::to_string(cap) + ", size " + std::to_string(size));
      const auto path = dir.path / ("f" + std::to_string(cap) + "_" + std::to_string(size));
      std::string bytes(size, 'x');
      for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
      std::ofstream(path, std::ios::binary) << bytes;
      auto got = io::read_file(path, cap);
      if (size <= cap) {
        EXPECT_EQ(got ? 0 : got.error(), 0);
        if (got) {
          EXPECT_EQ(*got, bytes);
        }
      } else {
        EXPECT_EQ(got ? 0 : got.error(), EFBIG);
      }
    }
  }
}

// A file whose length says 0 and whose reads return more (as a kernel's
// files do, or one that grows after the reader looked): only the bytes read
// tell the cap, and the read past it must not stop short at the cap.
TEST(ReadFile, TheBytesReadAreHeldToTheCap) {
  const std::filesystem::path path = "/proc/sys/kernel/ostype";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size != 0) GTEST_SKIP() << path << " is not a zero-length file here";
  const std::string text = "Linux\n";
  for (size_t cap : {text.size() - 1, text.size(), text.size() + 1}) {
    auto got = io::read_file(path, cap);
    if (cap < text.size()) {
      EXPECT_EQ(got ? 0 : got.error(), EFBIG) << "cap " << cap;
    } else {
      EXPECT_EQ(got.value_or("error " + std::to_string(got ? 0 : got.error())), text) << "cap " << cap;
    }
  }
}

TEST(ReadFile, RefusesWhatIsNotARegularFile) {
  test::TempDir dir;
  const auto fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    int error;
  };
  const Case cases[] = {{dir.path, EISDIR}, {fifo, EINVAL}, {dir.path / "missing", ENOENT}};
  for (const Case& c : cases) {
    auto got = io::read_file(c.path, 100);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error(), c.error) << c.path;
  }
}

}  // namespace
}  // namespace vmn::embed
