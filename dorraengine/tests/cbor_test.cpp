// The CBOR writer's shortest forms and the reader's refusals, on their own.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vmn/engine/conn/cbor.hpp"

namespace vmn::engine::cbor {
namespace {

// Each byte gives two lowercase digits, high nibble first; for example, 0x1a gives "1a".
std::string hex(const std::vector<uint8_t>& b) {
  std::string out;
  for (uint8_t c : b) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  // Two characters are read at a time with std::stoi in base 16. A trailing odd character is
  // ignored, and the empty string gives no bytes.
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(CborWriter, HeadsTakeTheirShortestForm) {
  const struct {
    int64_t v;
    const char* want;
  } cases[] = {
      {0, "00"},          {23, "17"},           {24, "1818"},         {255, "18ff"},
      {256, "190100"},    {65535, "19ffff"},    {65536, "1a00010000"}, {4294967295, "1affffffff"},
      {4294967296, "1b0000000100000000"},       {-1, "20"},           {-24, "37"},
      {-25, "3818"},      {std::numeric_limits<int64_t>::min(), "3b7fffffffffffffff"},
  };
  // Each value is written alone with sint. The cases sit on both sides of every point where the
  // head widens (23/24, 255/256, 65535/65536, 2^32-1/2^32), plus small negatives and int64 min.
  for (const auto& c : cases) {
    Writer w;
    w.sint(c.v);
    EXPECT_EQ(hex(w.take()), c.want) << c.v;
  }
  Writer w;
  w.unsigned_int32(5);  // the one head kept wide, to be patched in later
  // Four bytes are overwritten from offset 1, just past the head byte, so the 5 becomes 0x01020304
  // while the head byte is unchanged.
  w.patch_be32(1, 0x01020304);
  EXPECT_EQ(hex(w.take()), "1a01020304");
}

TEST(CborWriter, FloatsTakeTheNarrowestExactWidthAndReadBackBitForBit) {
  const struct {
    uint64_t bits;
    const char* want;
  } cases[] = {
      {std::bit_cast<uint64_t>(1.0), "f93c00"},
      {std::bit_cast<uint64_t>(-0.0), "f98000"},
      {std::bit_cast<uint64_t>(65504.0), "f97bff"},                   // the largest half
      {std::bit_cast<uint64_t>(std::ldexp(1.0, -24)), "f90001"},     // the smallest half subnormal
      {std::bit_cast<uint64_t>(std::numeric_limits<double>::infinity()), "f97c00"},
      {0x7FF8000000000000ull, "f97e00"},                              // the quiet NaN
      {0x7FF0000000000001ull, "fb7ff0000000000001"},                  // a payload no narrower form holds
      {0x7FF8000020000000ull, "fa7fc00001"},                          // a payload a single holds
      {std::bit_cast<uint64_t>(65505.0), "fa477fe100"},
      {std::bit_cast<uint64_t>(0.1), "fb3fb999999999999a"},
      {std::bit_cast<uint64_t>(std::ldexp(1.0, -1074)), "fb0000000000000001"},
  };
  // The comparison uses bit patterns, not double equality. -0.0 equals 0.0 and NaN never equals
  // itself, so only the bits show an exact round trip.
  for (const auto& c : cases) {
    Writer w;
    w.real(std::bit_cast<double>(c.bits));
    const std::vector<uint8_t> bytes = w.take();
    EXPECT_EQ(hex(bytes), c.want) << std::hex << c.bits;
    // The second argument is the nesting budget, as the TooDeep cases with a budget of 3 show. "a
    // float" is the label used in an error.
    Reader r(bytes, 8);
    auto back = r.real("a float");
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(std::bit_cast<uint64_t>(*back), c.bits) << c.want;
  }
}

// Each input is refused with its kind, at the offset of the offending item.
TEST(CborReader, RefusesWhatIsNotWellFormed) {
  using K = DecodeError::Kind;
  const struct {
    const char* in;
    K kind;
    size_t at;
    const char* why;
  } cases[] = {
      {"", K::Truncated, 0, "nothing"},
      {"19ff", K::Truncated, 2, "a head cut short"},
      {"64616263", K::Truncated, 4, "a string longer than the input"},
      {"1c", K::Malformed, 0, "reserved additional information"},
      {"1f", K::Malformed, 0, "an indefinite integer"},
      {"df", K::Malformed, 0, "an indefinite tag"},
      {"ff", K::Malformed, 0, "a break outside an indefinite item"},
      {"7f4100ff", K::Malformed, 1, "a byte chunk inside a text"},
      {"7f7f6161ffff", K::Malformed, 1, "an indefinite chunk"},
      {"62c328", K::Malformed, 0, "text that is not UTF-8"},
      {"f81f", K::Malformed, 0, "a two-byte simple value below 32"},
      {"8181818100", K::TooDeep, 3, "nesting past the budget of 3"},
      {"9f01", K::Truncated, 2, "an indefinite array without its break"},
      // The same faults deep inside definite containers, which skip reads
      // past without a call per item until it meets them.
      {"8301a1616162c328", K::Malformed, 5, "text that is not UTF-8, nested"},
      {"82a201021c", K::Malformed, 4, "reserved additional information, nested"},
      {"83a1010203", K::Truncated, 5, "an array cut short after a map"},
      {"a2616101", K::Truncated, 4, "a map cut short"},
      {"9bffffffffffffffff00", K::Truncated, 10, "a count past the input"},
      {"bbffffffffffffffff00", K::Truncated, 10, "a map count past the input"},
      {"82c0f81f", K::Malformed, 2, "a two-byte simple value below 32 after a tag"},
      {"820181818100", K::TooDeep, 4, "nesting past the budget of 3, after an item"},
  };
  // Every input is run through skip with a budget of 3. Both the error kind and the byte offset
  // must match.
  for (const auto& c : cases) {
    const std::vector<uint8_t> in = unhex(c.in);
    Reader r(in, 3);
    auto done = r.skip();
    ASSERT_FALSE(done) << c.why;
    EXPECT_EQ(done.error().kind, c.kind) << c.why;
    EXPECT_EQ(done.error().offset, c.at) << c.why;
  }
}

// skip reads past exactly the item: the one after it reads as written.
TEST(CborReader, SkipEndsWhereTheItemDoes) {
  const char* items[] = {
      "00", "3bffffffffffffffff", "5800", "7903e8" /* a text of 1,000 'a' follows */, "f4", "f820", "f93c00",
      "fb3ff0000000000000", "80", "a0", "83010203", "a2616101616282f5f6", "8381818100a1c16161c2f700",
      "9f01ff", "bf6161ff01ff" /* {"a": break} refused below */, "d8208301820203a16178fa3f800000",
  };
  for (const char* item : items) {
    std::vector<uint8_t> in = unhex(item);
    // The head declares a text of 1,000 bytes, so the test appends exactly that many 'a' bytes.
    if (std::string(item) == "7903e8") in.insert(in.end(), 1000, 'a');
    // The one ill-formed item: skip must refuse it whether or not check is on.
    const bool well_formed = std::string(item) != "bf6161ff01ff";
    // A sentinel byte follows every item. Reading it back as 0x17 proves that skip stopped exactly
    // at the item's end.
    in.push_back(0x17);
    // Both settings of check must find the same end, so the unchecked path is held to the same
    // boundary.
    for (bool check : {true, false}) {
      Reader r(in, 8);
      auto done = r.skip(check);
      ASSERT_EQ(bool(done), well_formed) << item;
      if (!well_formed) continue;
      // 255 is the largest value accepted here.
      auto next = r.unsigned_int("next", 255);
      ASSERT_TRUE(next) << item;
      EXPECT_EQ(*next, 0x17u) << item;
    }
  }
}

TEST(CborReader, ReadsEveryWidthAndChunkingTheWriterNeverProduces) {
  // {"a": -2, "b": [_ "x", h'00'], "c": 24 as a 64-bit head}, indefinite map.
  const std::vector<uint8_t> in = unhex("bf616121616282" "7f6178ff" "4100" "61631b0000000000000018ff");
  Reader r(in, 8);
  std::vector<std::string> order;
  int64_t a = 0;
  uint64_t c = 0;
  // The callback returns a field index, and each index sets its bit in the result. -1 leaves the
  // value to the reader to skip; a and c read their own values.
  auto seen = r.record("not a map", [&](const std::string& name) -> Got<int> {
    order.push_back(name);
    if (name == "a") {
      VMN_LET(v, r.signed_int("a"));
      a = *v;
      return 0;
    }
    if (name == "c") {
      VMN_LET(v, r.unsigned_int("c", 100));
      c = *v;
      return 2;
    }
    return -1;  // "b" is skipped whole
  });
  ASSERT_TRUE(seen);
  // The indices 0 (a) and 2 (c) set bits 0 and 2, which gives 5.
  EXPECT_EQ(*seen, 0b101u);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(a, -2);
  EXPECT_EQ(c, 24u);
  // The whole input is consumed, including the map's closing break.
  EXPECT_EQ(r.pos(), in.size());

  const std::vector<uint8_t> twice = unhex("a2616101616102");
  Reader d(twice, 8);
  // Both fields return index 0, so the second one is refused as a duplicate.
  auto dup = d.record("not a map", [&](const std::string&) -> Got<int> {
    VMN_TRY(d.skip());
    return 0;
  });
  ASSERT_FALSE(dup);
  EXPECT_STREQ(dup.error().message, "a field given twice");
}

// A length the input cannot back reserves nothing it does not back.
TEST(CborReader, ReservesNoMoreThanTheInputHolds) {
  const std::vector<uint8_t> in = unhex("9b7fffffffffffffff0102");
  Reader r(in, 8);
  auto s = r.open(kArray, "not an array");
  ASSERT_TRUE(s);
  // The reservation is capped by what the input can back: a per-item size of 1 allows 2 and a size
  // of 4 allows none.
  EXPECT_EQ(r.reserve_for(*s, 1), 2u);
  EXPECT_EQ(r.reserve_for(*s, 4), 0u);
}

}  // namespace
}  // namespace vmn::engine::cbor
