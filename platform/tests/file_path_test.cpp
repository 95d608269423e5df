/*
 * Tests the path helpers inside a fresh temporary directory for each test. check_path must reject
 * a NUL byte anywhere in a path. open_for_read and open_regular must hand back a descriptor only
 * for regular files, and report every other kind of file by an errno. FileError and UniqueFd must
 * render and own what they carry. Each failure carries a code together with either the OS's text
 * or a fixed text of the helper's own.
 */
#include "vmn/platform/file_path.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vmn::platform {
namespace {

namespace fs = std::filesystem;

class FilePath : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array, and
    // each test gets a directory name no other run uses.
    char tmpl[] = "/tmp/vmn_file_path_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // "plain bytes" is eleven bytes long, so reading five from an opened regular file succeeds
    // below.
    std::ofstream(path("plain")) << "plain bytes";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(FilePath, CheckPathRefusesEveryNul) {
  EXPECT_TRUE(check_path("a/b.db"));
  EXPECT_TRUE(check_path(""));
  // The (pointer, 5) constructor keeps the embedded NUL, which constructing from the bare literal
  // would cut at; the cases put it at the end, the start and the middle.
  for (std::string bad : {std::string("x.db\0", 5), std::string("\0x.db", 5), std::string("x\0.db", 5)}) {
    auto r = check_path(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EINVAL);
    EXPECT_EQ(r.error().text(), "path contains a NUL byte");
  }
}

TEST_F(FilePath, OpenForReadTakesOnlyRegularFiles) {
  ::mkfifo(path("fifo").c_str(), 0644);
  fs::create_directory(path("dir"));
  fs::create_symlink(path("missing/file"), path("dangling"));
  fs::create_symlink(path("plain"), path("link"));
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path("sock").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string path;
    int code;  // 0: opens
    const char* own_text;
  } cases[] = {
      {path("plain"), 0, nullptr},
      {path("link"), 0, nullptr},  // a symlink to a regular file is that file
      {path("plain") + std::string(1, '\0'), EINVAL, kNulInPath},
      {path("dir"), EISDIR, nullptr},
      {path("fifo"), EINVAL, kNotRegular},  // no writer: must not block
      {path("sock"), EINVAL, kNotRegular},
      {"/dev/null", EINVAL, kNotRegular},
      {path("dangling"), ENOENT, nullptr},
      {path("missing"), ENOENT, nullptr},
      {path(std::string(300, 'n')), ENAMETOOLONG, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The timer catches an open that blocks, as opening a FIFO for reading with no writer would;
    // five seconds is far beyond any normal open.
    const auto t0 = std::chrono::steady_clock::now();
    auto fd = open_for_read(c.path);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    if (c.code == 0) {
      ASSERT_TRUE(fd) << fd.error().text();
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);  // handed on in blocking mode
      char buf[5];
      EXPECT_EQ(::read(fd->get(), buf, 5), 5);
      continue;
    }
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().code, c.code);
    // from_os must be true exactly when the case expects no text of the helper's own, so an errno
    // the helper sets itself is told apart from one the OS returned.
    EXPECT_EQ(fd.error().from_os(), c.own_text == nullptr);
    if (c.own_text) {
      EXPECT_EQ(fd.error().text(), c.own_text);
    }
  }
  ::close(sock);
}

TEST_F(FilePath, OpenRegularForWritingRefusesAFifoWithoutAReader) {
  ::mkfifo(path("fifo").c_str(), 0644);
  auto w = open_regular(path("fifo"), O_WRONLY | O_CREAT);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), kNotRegular);
  // With a reader present the open succeeds, and fstat refuses it.
  auto rw = open_regular(path("fifo"), O_RDWR);
  ASSERT_FALSE(rw);
  EXPECT_EQ(rw.error().text(), kNotRegular);
}

TEST_F(FilePath, OpenRegularCreatesWithTheGivenMode) {
  auto fd = open_regular(path("new"), O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(fd) << fd.error().text();
  struct stat st;
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(::write(fd->get(), "ab", 2), 2);
}

TEST_F(FilePath, OsErrorsRenderWithTheirNumber) {
  EXPECT_EQ(FileError{ENOENT}.text(), "No such file or directory (os error 2)");
  UniqueFd a(::open("/dev/null", O_RDONLY));
  const int raw = a.get();
  // The moved-from handle must then report -1 while b holds the same raw descriptor; assigning an
  // empty handle to b closes it, which the failing fcntl confirms.
  UniqueFd b(std::move(a));
  EXPECT_EQ(a.get(), -1);
  EXPECT_EQ(b.get(), raw);
  b = UniqueFd();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed by the move-assignment
}

}  // namespace
}  // namespace vmn::platform
