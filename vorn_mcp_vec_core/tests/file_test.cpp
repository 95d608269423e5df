// The index file: round trip, refusal of corrupt and hostile files, the
// temporary path, and saves that share one temporary file.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "file_io.hpp"
#include "test_util.hpp"

namespace vmn::vec {
namespace {

namespace fs = std::filesystem;
using testing::make_core;

// Each test gets its own directory, named from the process id and test name, emptied before and
// removed after, so concurrent runs and reruns do not collide.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vmn_vec_file_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// A missing file reads as an empty vector.
std::vector<uint8_t> slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Writes v into the 8 bytes at offset at, in host byte order.
void put_u64(std::vector<uint8_t>& f, size_t at, uint64_t v) { std::memcpy(f.data() + at, &v, 8); }

// The CRC covers bytes 12 to the end and sits at bytes 8 to 11. Body edits are followed by this,
// so the file fails on the edit under test rather than on its checksum.
void fix_crc(std::vector<uint8_t>& f) {
  const uint32_t crc = static_cast<uint32_t>(crc32_z(0, f.data() + 12, f.size() - 12));
  std::memcpy(f.data() + 8, &crc, 4);
}

// Five rows of dim 3 are passed to add_rows with -2. Label 0 is then deleted, and the round-trip
// test finds that deletion in slot 2.
ExactIndexCore sample_core() {
  ExactIndexCore core = make_core(3, 0);
  testing::add_rows(core, testing::random_rows(5, 3, 3), 3, -2);
  EXPECT_TRUE(core.mark_deleted(0));
  return core;
}

// The saved file equals serialize() byte for byte, and no temporary file is left. Loading with
// max_elements 2 gives the slot count 5; 100 gives 100.
TEST_F(FileTest, SaveLoadRoundTripKeepsEverythingButCapacity) {
  ExactIndexCore core = sample_core();
  ASSERT_TRUE(core.save(path("idx.bin")));
  EXPECT_EQ(slurp(path("idx.bin")), *core.serialize());
  EXPECT_FALSE(fs::exists(path("idx.tmp-vecidx")));
  ExactIndexCore back = *ExactIndexCore::load(path("idx.bin"), 2);
  EXPECT_EQ(back.get_max_elements(), 5u);  // the slot count wins over 2
  EXPECT_EQ(*back.get_ids_list(), *core.get_ids_list());
  EXPECT_TRUE(back.is_deleted_slot(2));
  const float q[3] = {1, 2, 3};
  EXPECT_EQ(back.knn(q, 10)->labels, core.knn(q, 10)->labels);
  EXPECT_EQ(back.knn(q, 10)->distances, core.knn(q, 10)->distances);
  EXPECT_EQ(ExactIndexCore::load(path("idx.bin"), 100)->get_max_elements(), 100u);
}

// 28 bytes: an 8-byte tag, the CRC at offset 8, dim at 12 and slot count at 20. One dim-0 item
// adds 9 bytes, an 8-byte label and a 1-byte flag.
TEST_F(FileTest, EmptyAndDimZeroIndexesRoundTrip) {
  ExactIndexCore empty = make_core(7, 3);
  EXPECT_EQ(empty.serialize()->size(), 28u);
  ExactIndexCore dim0 = make_core(0, 0);
  ASSERT_TRUE(dim0.add_item({}, 4));
  ASSERT_TRUE(dim0.save(path("d0")));
  EXPECT_EQ(slurp(path("d0")).size(), 28u + 9u);
  ExactIndexCore back = *ExactIndexCore::load(path("d0"), 0);
  EXPECT_EQ(*back.get_ids_list(), std::vector<int64_t>{4});
}

TEST_F(FileTest, CorruptAndHostileFilesAreRefusedWithTheirMessage) {
  // The length check counts bytes after the CRC: 16 for the sizes, plus 9 per slot, plus 4 * dim
  // per slot, giving 121 here.
  const std::vector<uint8_t> good = *sample_core().serialize();  // n = 5, d = 3, body 16 + 45 + 60
  auto edit = [&](auto f) {
    std::vector<uint8_t> b = good;
    f(b);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::string want;
  };
  // The order of checks is tag, CRC, 16 size bytes, then length. With no body the CRC of nothing
  // is 0, so a stored 0 reaches the header check while 1 fails the CRC. With dim 0 and 2^60 slots,
  // the expected length is 16 + 9 * 2^60 = 10376293541461622800.
  const std::vector<Case> cases = {
      {"short", {'D', 'V', 'E', 'C'}, "not an exact-vec index file"},
      {"bad magic", edit([](auto& b) { b[3] ^= 1; }), "not an exact-vec index file"},
      {"magic, crc 0, no body", {'D', 'V', 'E', 'C', 'I', 'D', 'X', '1', 0, 0, 0, 0}, "exact-vec index truncated header"},
      {"magic, crc 1, no body", {'D', 'V', 'E', 'C', 'I', 'D', 'X', '1', 1, 0, 0, 0}, "exact-vec index CRC mismatch"},
      {"flipped crc", edit([](auto& b) { b[8] ^= 0x80; }), "exact-vec index CRC mismatch"},
      {"flipped row byte", edit([](auto& b) { b.back() ^= 1; }), "exact-vec index CRC mismatch"},
      {"one byte short", edit([](auto& b) { b.pop_back(); fix_crc(b); }),
       "exact-vec index length 120 != expected 121"},
      {"header of 15 bytes", edit([](auto& b) { b.resize(27); fix_crc(b); }), "exact-vec index truncated header"},
      {"huge n, d 0", edit([](auto& b) { put_u64(b, 12, 0); put_u64(b, 20, 1ull << 60); fix_crc(b); }),
       "exact-vec index length 121 != expected 10376293541461622800"},
      {"n*d overflows", edit([](auto& b) { put_u64(b, 12, 1ull << 40); put_u64(b, 20, 1ull << 40); fix_crc(b); }),
       "exact-vec index length 121 != expected"},
      {"sum wraps to the body length",
       // 16 + 9n + 4nd = 121 modulo 2^64 must not be accepted.
       edit([](auto& b) { put_u64(b, 12, (1ull << 62) - 2); put_u64(b, 20, 1); fix_crc(b); }),
       "exact-vec index length 121 != expected"},
  };
  // Only the start of each message is compared, so the overflow cases need not spell out a size.
  for (const Case& c : cases) {
    auto r = ExactIndexCore::deserialize(c.file, 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, VecError::Kind::Format) << c.name;
    EXPECT_EQ(r.error().message.substr(0, c.want.size()), c.want) << c.name << ": " << r.error().message;
  }
}

// Slot s's label sits at 28 + 8 * s and its flag at 28 + 8 * 5 + s. A flag of 2 loads as deleted,
// and slots 1 and 3 sharing label 7 both load.
TEST_F(FileTest, FlagsAndRepeatedLabelsLoadAsWritten) {
  std::vector<uint8_t> f = *sample_core().serialize();
  f[28 + 8 * 5 + 4] = 2;             // slot 4: any non-zero flag is deleted
  put_u64(f, 28 + 8 * 1, 7);         // slots 1 and 3 both labelled 7
  put_u64(f, 28 + 8 * 3, 7);
  fix_crc(f);
  ExactIndexCore core = *ExactIndexCore::deserialize(f, 0);
  EXPECT_TRUE(core.is_deleted_slot(4));
  EXPECT_EQ(core.get_current_count(), 5u);
  // The label names its last slot; mark it and the earlier slot stays live.
  ASSERT_TRUE(core.mark_deleted(7));
  EXPECT_TRUE(core.is_deleted_slot(3));
  EXPECT_FALSE(core.is_deleted_slot(1));
  // Saved again, the flags are written as 0 or 1.
  std::vector<uint8_t> again = *core.serialize();
  // Slot 4's flag, read in as 2, is written back as 1.
  EXPECT_EQ(again[28 + 40 + 4], 1);
}

// Io messages end with the system text and error number. A failed load names the path; a failed
// save does not. A path with an embedded NUL fails as Io.
TEST_F(FileTest, IoErrorsCarryTheSystemText) {
  auto r = ExactIndexCore::load(path("missing"), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, VecError::Kind::Io);
  EXPECT_EQ(r.error().message, "read " + path("missing") + ": No such file or directory (os error 2)");
  auto s = sample_core().save(path("no/such/dir/idx"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "No such file or directory (os error 2)");
  auto z = sample_core().save(path("nul") + std::string(1, '\0') + "x");
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().kind, VecError::Kind::Io);
}

// The stale temporary file is longer than the index, so the save must replace it fully rather than
// leave trailing bytes. The old target is replaced as well.
TEST_F(FileTest, SaveReplacesTargetAndOverwritesAStaleTemporaryFile) {
  { std::ofstream(path("idx.tmp-vecidx")) << "stale junk from an interrupted save, longer than the index"; }
  { std::ofstream(path("idx.bin")) << "old"; }
  ExactIndexCore core = sample_core();
  ASSERT_TRUE(core.save(path("idx.bin")));
  EXPECT_EQ(slurp(path("idx.bin")), *core.serialize());
  EXPECT_FALSE(fs::exists(path("idx.tmp-vecidx")));
}

// Only the last extension of the file name is replaced. A dot in a directory name, or a name's
// leading dot, is no extension. A trailing dot counts as an empty extension.
TEST(TempPath, ReplacesTheLastExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"idx.bin", "idx.tmp-vecidx"},     {"idx", "idx.tmp-vecidx"},
      {"a/b.c/idx", "a/b.c/idx.tmp-vecidx"}, {"a.b.c", "a.b.tmp-vecidx"},
      {".hidden", ".hidden.tmp-vecidx"}, {"d/.hidden", "d/.hidden.tmp-vecidx"},
      {"x.", "x.tmp-vecidx"},            {"/abs/i.dat", "/abs/i.tmp-vecidx"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(temp_path_for(in), want) << in;
}

// idx.bin and idx.dat share idx.tmp-vecidx: concurrent saves must still
// leave each target with its own index.
TEST_F(FileTest, SavesSharingATemporaryFileDoNotSwapContents) {
  // The two indexes differ in size and labels, so swapped or mixed contents show up as a byte
  // mismatch. Each of the 20 rounds saves both at once.
  ExactIndexCore a = make_core(16, 0), b = make_core(16, 0);
  testing::add_rows(a, testing::random_rows(2000, 16, 1), 16, 0);
  testing::add_rows(b, testing::random_rows(3000, 16, 2), 16, 100000);
  const std::vector<uint8_t> want_a = *a.serialize(), want_b = *b.serialize();
  for (int round = 0; round < 20; ++round) {
    std::thread ta([&] { ASSERT_TRUE(a.save(path("idx.bin"))); });
    std::thread tb([&] { ASSERT_TRUE(b.save(path("idx.dat"))); });
    ta.join();
    tb.join();
    ASSERT_EQ(slurp(path("idx.bin")), want_a) << round;
    ASSERT_EQ(slurp(path("idx.dat")), want_b) << round;
  }
}

}  // namespace
}  // namespace vmn::vec
