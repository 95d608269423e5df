/*
 * Tests SafetensorsFile, which reads a safetensors image, fetches a tensor by name and exact shape
 * as floats converted from F32, F16 or BF16, and reports every failure as a message string. Most
 * images are built in memory with safetensors_bytes or raw_file and handed to parse; open is used
 * where a real file on disk matters. Fetch errors are checked word for word, while parse errors
 * are matched as a substring of the message.
 */
#include "weights/safetensors.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "st_writer.hpp"

namespace vmn::embed {
namespace {

using test::make_tensor;
using test::raw_file;
using test::safetensors_bytes;

// Turns a brace list into a std::vector<uint64_t>, so each fetch below receives its expected shape
// as a vector.
std::vector<uint64_t> shape(std::initializer_list<uint64_t> s) { return s; }

TEST(Safetensors, ConvertsStoredTypesAndReadsUnalignedData) {
  const std::vector<float> v = {1.0f, -2.5f, 0.1f, 65504.0f, 6.1035156e-05f, -0.75f};
  // Each blank of pad lengthens the JSON by one byte, so the data starts at 8 + JSON length; pads
  // 1 and 3 leave the four-byte floats unaligned.
  for (size_t pad : {0, 1, 3}) {  // the data area at an odd offset too
    // The I64 tensor is 16 zero bytes for shape {1, 2}, and it is never fetched: an unsupported
    // dtype elsewhere in the file must not stop parse or the fetches of other tensors.
    auto bytes = safetensors_bytes({make_tensor("a", {2, 3}, v, "F32"), make_tensor("b", {6}, v, "F16"),
                                    make_tensor("c", {3, 2}, v, "BF16"),
                                    {"position_ids", "I64", {1, 2}, std::vector<uint8_t>(16)}},
                                   pad);
    test::TempDir dir;
    test::write_file(dir.path / "m.safetensors", bytes);
    auto f = SafetensorsFile::open(dir.path / "m.safetensors");
    ASSERT_TRUE(f) << f.error();
    auto a = f->fetch("a", shape({2, 3}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->data, v);
    auto b = f->fetch("b", shape({6}));
    ASSERT_TRUE(b);
    // Half keeps 10 mantissa bits, a relative rounding error of at most 2^-11 (about 4.9e-4), so
    // 1e-3 holds; BF16 keeps 7 bits (up to about 3.9e-3), hence the 1e-2 below.
    for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(b->data[i], v[i], std::fabs(v[i]) * 1e-3) << i;
    // 65504 and 2^-14 are exact in half, so these two must come back unchanged.
    EXPECT_EQ(b->data[3], 65504.0f);           // largest half
    EXPECT_EQ(b->data[4], 6.1035156e-05f);     // smallest normal half
    auto c = f->fetch("c", shape({3, 2}));
    ASSERT_TRUE(c);
    for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(c->data[i], v[i], std::fabs(v[i]) * 1e-2) << i;
  }
}

TEST(Safetensors, HalfSubnormalsInfinitiesAndNaN) {
  // Raw F16 bit patterns: smallest subnormal, largest subnormal, -0, +inf, NaN.
  std::vector<uint8_t> raw = {0x01, 0x00, 0xFF, 0x03, 0x00, 0x80, 0x00, 0x7C, 0x00, 0x7E};
  // The pairs are little-endian: 0x0001 is 2^-24, 0x03FF is 1023 * 2^-24, 0x8000 is -0, 0x7C00 is
  // +inf and 0x7E00 is a NaN.
  auto bytes = safetensors_bytes({{"h", "F16", {5}, raw}});
  auto f = SafetensorsFile::parse(bytes);
  ASSERT_TRUE(f);
  auto h = f->fetch("h", shape({5}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->data[0], std::ldexp(1.0f, -24));
  EXPECT_EQ(h->data[1], std::ldexp(1023.0f, -24));
  EXPECT_TRUE(h->data[2] == 0.0f && std::signbit(h->data[2]));
  EXPECT_EQ(h->data[3], INFINITY);
  EXPECT_TRUE(std::isnan(h->data[4]));
}

// Shapes are compared as exact lists: [2, 4], [8] and [4, 2, 1] hold the same eight values as [4,
// 2] and are still refused; the I64 tensor is refused only when it is fetched.
TEST(Safetensors, FetchErrors) {
  auto bytes = safetensors_bytes({make_tensor("w", {4, 2}, std::vector<float>(8, 1.0f)),
                                  {"ids", "I64", {2}, std::vector<uint8_t>(16)}});
  auto f = SafetensorsFile::parse(bytes);
  ASSERT_TRUE(f);
  struct Case {
    const char* name;
    std::vector<uint64_t> shape;
    const char* error;
  } cases[] = {
      {"missing", {4, 2}, "cannot find tensor missing"},
      {"w", {2, 4}, "shape mismatch for w, expected: [2, 4], got: [4, 2]"},
      {"w", {8}, "shape mismatch for w, expected: [8], got: [4, 2]"},
      {"w", {4, 2, 1}, "shape mismatch for w, expected: [4, 2, 1], got: [4, 2]"},
      {"ids", {2}, "unsupported dtype I64 for tensor ids"},
  };
  for (const auto& c : cases) {
    auto r = f->fetch(c.name, c.shape);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Each image differs from a valid one in a single respect, and raw_file's third argument overrides
// the header length written in the first eight bytes.
TEST(Safetensors, MalformedFilesAreRefused) {
  const std::string good = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* error;  // a part of the message
  } cases[] = {
      {"short", {1, 2, 3}, "file too short"},
      {"header past end", raw_file(good, 8, 1000), "header length past the end"},
      {"huge header length", raw_file(good, 8, UINT64_MAX - 3), "header length past the end"},
      {"bad json", raw_file("{\"a\":", 8), "not valid JSON"},
      {"not an object", raw_file("[1,2]", 8), "not a JSON object"},
      {"entry not an object", raw_file(R"({"a":3})", 8), "tensor a: entry is not an object"},
      {"unknown dtype", raw_file(R"({"a":{"dtype":"F128","shape":[2],"data_offsets":[0,8]}})", 8),
       "unknown dtype F128"},
      {"no dtype", raw_file(R"({"a":{"shape":[2],"data_offsets":[0,8]}})", 8), "missing dtype"},
      {"negative extent", raw_file(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8), "bad shape"},
      {"fractional extent", raw_file(R"({"a":{"dtype":"F32","shape":[2.0],"data_offsets":[0,8]}})", 8),
       "bad shape"},
      {"offsets outside", raw_file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})", 8),
       "data_offsets outside the data"},
      {"offsets reversed", raw_file(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,4]}})", 8),
       "data_offsets outside the data"},
      {"wrong span", raw_file(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8),
       "8 bytes stored for 12 bytes of shape"},
      {"extent overflow",
       raw_file(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", 8),
       "shape too large"},
      {"product wraps to the span",
       raw_file(R"({"a":{"dtype":"F32","shape":[4611686018427387906],"data_offsets":[0,8]}})", 8),
       "shape too large"},
      {"overlap",
       raw_file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
                12),
       "tensor b overlaps a"},
      {"nested overlap",
       raw_file(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]},"c":{"dtype":"F32","shape":[1],"data_offsets":[8,12]}})",
                16),
       "overlaps a"},
      {"deep nesting", raw_file(std::string(100000, '[') + std::string(100000, ']'), 0),
       "nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    auto f = SafetensorsFile::parse(c.bytes);
    ASSERT_FALSE(f) << c.what;
    EXPECT_NE(f.error().find(c.error), std::string::npos) << c.what << ": " << f.error();
  }
  // The unaltered header with its eight data bytes parses, so each refusal above comes from the
  // one change made to it.
  auto ok = SafetensorsFile::parse(raw_file(good, 8));
  EXPECT_TRUE(ok);
}

// The metadata may nest as deep as the bound allows, and no deeper.
TEST(Safetensors, MetadataNestingUpToTheBound) {
  // The top object counts as one level and the metadata's arrays as the rest, so header(256) sits
  // exactly at the bound and header(257) is one level past it.
  auto header = [](size_t levels) {
    // The top object is one level, the metadata's arrays the rest.
    return R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"__metadata__":)" +
           std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(SafetensorsFile::parse(raw_file(header(256), 8)));
  auto deeper = SafetensorsFile::parse(raw_file(header(257), 8));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), "safetensors: header is not valid JSON: nested deeper than 256 levels");
  // Brackets inside strings, after an escaped quote too, are text.
  const std::string text = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"__metadata__":{"k":"\"\\)" +
                           std::string(300, '[') + R"("}})";
  EXPECT_TRUE(SafetensorsFile::parse(raw_file(text, 8)));
}

// A directory must fail to open, though its message is not checked; an empty file is shorter than
// the eight-byte length field.
TEST(Safetensors, OpenErrors) {
  test::TempDir dir;
  auto missing = SafetensorsFile::open(dir.path / "none.safetensors");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot open"), std::string::npos);
  auto folder = SafetensorsFile::open(dir.path);
  ASSERT_FALSE(folder);
  test::write_file(dir.path / "empty", {});
  auto empty = SafetensorsFile::open(dir.path / "empty");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("file too short"), std::string::npos);
}

}  // namespace
}  // namespace vmn::embed
