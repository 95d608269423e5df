// Record codec: varints, serial types, records and every decode error text.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "vmn/store/codec.hpp"

namespace vmn::store {
namespace {

// Each int is cut to its low byte, so the lists below read as literal byte images.
Bytes hex(std::initializer_list<int> b) {
  Bytes out;
  for (int v : b) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Decodes from offset 0 and returns the error text. An unexpected success gives an empty string,
// so the caller's comparison fails as well as this EXPECT.
std::string decode_error(const Bytes& buf) {
  auto r = codec::decode_record(buf, 0);
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error().to_string();
}

// The table pins the length rule: seven value bits per byte for up to eight bytes, so 127 takes 1
// byte, 128 takes 2 and 2^56-1 takes 8. Any value from 2^56 up takes exactly nine bytes.
TEST(Varint, LengthsAndRoundTrip) {
  struct Case {
    std::uint64_t v;
    std::size_t len;
  };
  const Case cases[] = {{0, 1}, {127, 1}, {128, 2}, {(1ull << 14) - 1, 2}, {1ull << 14, 3},
                        {(1ull << 56) - 1, 8}, {1ull << 56, 9}, {~0ull, 9}};
  for (const Case& c : cases) {
    Bytes b = codec::write_varint(c.v);
    EXPECT_EQ(b.size(), c.len) << c.v;
    auto r = codec::read_varint(b, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, c.v);
    EXPECT_EQ(r->length, c.len);
  }
  // 128 is one group of value 1 followed by a group of 0. The first byte carries the continuation
  // bit (0x81), and the last byte does not (0x00).
  EXPECT_EQ(codec::write_varint(128), hex({0x81, 0x00}));
  EXPECT_EQ(codec::write_varint(~0ull), Bytes(9, 0xff));
  // A negative key cast to unsigned has its top bit set, so it always costs the full nine bytes.
  EXPECT_EQ(codec::write_varint(static_cast<std::uint64_t>(std::int64_t{-1})).size(), 9u);
  // The reader does not demand the shortest form. A padded zero decodes to 0 and reports the two
  // bytes it consumed.
  auto padded = codec::read_varint(hex({0x80, 0x00}), 0);  // non-shortest form
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->value, 0u);
  EXPECT_EQ(padded->length, 2u);
}

TEST(Varint, ShortBuffer) {
  // Each buffer ends inside a varint: an empty one, a lone continuation byte, and eight continued
  // bytes whose ninth is missing.
  for (const Bytes& b : {Bytes{}, hex({0x81}), Bytes(8, 0xff)}) {
    auto r = codec::read_varint(b, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "integrity violation: varint: buffer too short");
  }
  // Reading at an offset past the end of the buffer fails too, rather than reading out of bounds.
  EXPECT_FALSE(codec::read_varint(hex({1}), 5));
}

TEST(Codec, SerialTypes) {
  // Integers 0 and 1 get types 8 and 9 with no body. Others take the narrowest width that holds
  // them: 127 fits one byte, while 128 and -129 need type 2. 2^31 needs type 6, but -2^31 still
  // fits type 4.
  EXPECT_EQ(codec::serial_type(Value::integer(0)), 8u);
  EXPECT_EQ(codec::serial_type(Value::integer(1)), 9u);
  EXPECT_EQ(codec::serial_type(Value::integer(127)), 1u);
  EXPECT_EQ(codec::serial_type(Value::integer(128)), 2u);
  EXPECT_EQ(codec::serial_type(Value::integer(-129)), 2u);
  EXPECT_EQ(codec::serial_type(Value::integer(1ll << 31)), 6u);
  EXPECT_EQ(codec::serial_type(Value::integer(-(1ll << 31))), 4u);
  // A text of n bytes has type 12+2n (12+4=16). A blob has type 13+2n (13+6=19).
  EXPECT_EQ(codec::serial_type(Value::text("ab")), 16u);
  EXPECT_EQ(codec::serial_type(Value::blob({1, 2, 3})), 19u);
  EXPECT_EQ(codec::serial_type(Value::real(1.0)), 7u);
  EXPECT_EQ(codec::serial_type(Value()), 0u);
}

TEST(Codec, RecordExampleAndRoundTrip) {
  // The header size 4 counts its own byte plus three one-byte types. The types are int(1),
  // text(0x10, two bytes) and null(0). The body follows: 0x05, 'a', 'b'. An empty record is the
  // header-size byte alone.
  EXPECT_EQ(codec::encode_record({Value::integer(5), Value::text("ab"), Value()}),
            hex({0x04, 0x01, 0x10, 0x00, 0x05, 0x61, 0x62}));
  EXPECT_EQ(codec::encode_record({}), hex({0x01}));
  auto empty = codec::decode_record(hex({0x01}), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->values.empty());
  EXPECT_EQ(empty->consumed, 1u);

  std::vector<Value> values = {Value::integer(std::numeric_limits<std::int64_t>::min()),
                               Value::integer(-1), Value::integer(70000), Value::integer(1ll << 40),
                               Value::real(-2.5), Value::text(std::string(300, 'x')), Value::blob(Bytes(70, 9)),
                               Value(), Value::text("")};
  Bytes rec = codec::encode_record(values);
  // The appended byte lies past the record, so consumed stops one byte short of the buffer.
  rec.push_back(0xee);  // trailing bytes are ignored
  auto back = codec::decode_record(rec, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->values, values);
  EXPECT_EQ(back->consumed, rec.size() - 1);

  // The NaN's payload must survive bit for bit. A decoder that produced a canonical NaN would fail
  // this.
  double nan = std::bit_cast<double>(0x7ff8dead0000beefull);
  auto n = codec::decode_record(codec::encode_record({Value::real(nan)}), 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(n->values[0].as_float()), 0x7ff8dead0000beefull);
}

// The bytes of each kind of value, big-endian at each integer width, next
// to one another in one record: a round trip alone would pass an encoder
// and decoder wrong the same way.
TEST(Codec, RecordBytesOfEveryKind) {
  struct Case {
    Value value;
    std::vector<std::uint8_t> type_and_body;
  };
  // Integers are stored big-endian in two's complement. For example, -2 is the single byte 0xfe,
  // and -0x12345678 gives ed cb a9 88.
  const Case cases[] = {
      {Value(), {0x00}},
      {Value::integer(0), {0x08}},
      {Value::integer(1), {0x09}},
      {Value::integer(-2), {0x01, 0xfe}},
      {Value::integer(0x1234), {0x02, 0x12, 0x34}},
      {Value::integer(-0x12345678), {0x04, 0xed, 0xcb, 0xa9, 0x88}},
      {Value::integer(0x0102030405060708), {0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {Value::real(1.5), {0x07, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}},
      {Value::text("hé"), {0x12, 'h', 0xc3, 0xa9}},
      {Value::text(""), {0x0c}},
      {Value::blob({0xff, 0x00}), {0x11, 0xff, 0x00}},
      {Value::blob({}), {0x0d}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // With one one-byte type, the header is two bytes long, and that length leads the record.
    Bytes want = {0x02};
    want.insert(want.end(), cases[i].type_and_body.begin(), cases[i].type_and_body.end());
    EXPECT_EQ(codec::encode_record({cases[i].value}), want) << "case " << i;
  }
  // All of them in one record: the types in order, then the bodies in order.
  std::vector<Value> all;
  Bytes types, bodies;
  for (const Case& c : cases) {
    all.push_back(c.value);
    types.push_back(c.type_and_body[0]);
    bodies.insert(bodies.end(), c.type_and_body.begin() + 1, c.type_and_body.end());
  }
  // This header size holds only because every type here fits one byte and the 12 types plus one
  // stay below 128.
  Bytes want = {static_cast<std::uint8_t>(types.size() + 1)};
  want.insert(want.end(), types.begin(), types.end());
  want.insert(want.end(), bodies.begin(), bodies.end());
  EXPECT_EQ(codec::encode_record(all), want);
  auto back = codec::decode_record(want, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->values, all);
  EXPECT_EQ(back->consumed, want.size());
}

// A damaged field reports the same error wherever it lies in the row, among
// the first fields or past them (a wide row's serial types are kept apart
// from a narrow one's); a projection that skips it reads the rest.
TEST(Codec, DecodeErrorsAtAnyColumn) {
  struct Field {
    int serial;
    Bytes body;
    const char* text;
  };
  const Field bad[] = {
      {0x10, hex({0xff, 0xfe}), "record: text column is not valid UTF-8"},
      {0x03, {}, "record: unknown serial type 3"},
  };
  // The positions sit around 64 and beyond, where the comment above says wide rows keep their
  // types elsewhere. Every row has two sound fields after the damaged one.
  for (std::size_t at : {0u, 63u, 64u, 65u, 200u}) {
    for (const Field& f : bad) {
      Bytes types, bodies;
      for (std::size_t i = 0; i <= at + 2; ++i) {
        if (i == at) {
          types.push_back(static_cast<std::uint8_t>(f.serial));
          bodies.insert(bodies.end(), f.body.begin(), f.body.end());
        } else {
          types.push_back(0x01);
          bodies.push_back(static_cast<std::uint8_t>(i));
        }
      }
      // The header size counts its own varint. For example, at=200 gives 203 types, 205 fits two
      // bytes, and the header is 205.
      Bytes rec = codec::write_varint(types.size() + codec::varint_length(types.size() + 2));
      rec.insert(rec.end(), types.begin(), types.end());
      rec.insert(rec.end(), bodies.begin(), bodies.end());
      EXPECT_EQ(decode_error(rec), std::string("integrity violation: ") + f.text) << at;
      // Every field is wanted except the damaged one.
      std::vector<bool> wanted(at + 3, true);
      wanted[at] = false;
      auto p = codec::decode_record_projected(rec, 0, wanted);
      // An unknown type has no known body length, so the offsets of the later fields cannot be
      // found.
      if (f.serial == 0x03) {  // the header itself is unreadable
        EXPECT_FALSE(p) << at;
        continue;
      }
      ASSERT_TRUE(p) << at;
      ASSERT_EQ(p->size(), at + 3);
      // A skipped field comes back as null.
      EXPECT_EQ((*p)[at], Value()) << at;
      // Each filler body is the index as one signed byte. For example, at=200 reads field 202 back
      // as -54.
      EXPECT_EQ((*p)[at + 2], Value::integer(static_cast<std::int64_t>(static_cast<std::int8_t>(at + 2)))) << at;
    }
  }
}

TEST(Codec, HeaderSizeGrowsItsOwnVarint) {
  // 127 one-byte serial types push H from 1 byte to 2.
  std::vector<Value> values(127);
  Bytes rec = codec::encode_record(values);
  auto h = codec::read_varint(rec, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->value, 129u);
  EXPECT_EQ(rec.size(), 129u);
}

// Rows of every width, appended after bytes already in the buffer: the
// serial types of a wide row take another buffer than a narrow one's, and
// texts over 57 bytes take two-byte types.
TEST(Codec, RecordsOfEveryWidthAppendAfterWhatIsThere) {
  for (std::size_t width : {0u, 1u, 63u, 64u, 65u, 300u}) {
    std::vector<Value> values;
    for (std::size_t i = 0; i < width; ++i) {
      // Texts are 60 to 259 bytes long, so even the shortest has type 12+120=132 and needs a
      // two-byte varint. Integer shifts reach 49 bits, covering several widths.
      if (i % 3 == 0) values.push_back(Value::text(std::string(60 + i % 200, 'a' + i % 26)));
      if (i % 3 == 1) values.push_back(Value::integer(static_cast<std::int64_t>(i) << (i % 50)));
      if (i % 3 == 2) values.push_back(Value::blob(Bytes(i % 90, 7)));
    }
    const Bytes alone = codec::encode_record(values);
    Bytes out = {0xaa, 0xbb, 0xcc};
    // This overload appends to what the buffer holds and does not clear it. Two calls leave two
    // identical copies after the three marker bytes.
    codec::encode_record(values, out);
    codec::encode_record(values, out);
    ASSERT_EQ(out.size(), 3 + 2 * alone.size()) << width;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{0xaa, 0xbb, 0xcc})) << width;
    EXPECT_EQ(Bytes(out.begin() + 3, out.begin() + 3 + alone.size()), alone) << width;
    EXPECT_EQ(Bytes(out.begin() + 3 + alone.size(), out.end()), alone) << width;
    // Decoding from offset 3 reads the first copy only, and consumed stops at its end.
    auto back = codec::decode_record(out, 3);
    ASSERT_TRUE(back) << width;
    EXPECT_EQ(back->values, values) << width;
    EXPECT_EQ(back->consumed, alone.size()) << width;
  }
}

TEST(Codec, DecodeErrors) {
  struct Case {
    Bytes buf;
    const char* text;
  };
  // Each buffer is damaged in one way. Expected texts carry no prefix, which the loop adds.
  const Case cases[] = {
      {{}, "varint: buffer too short"},
      {hex({0x09, 0x00}), "record: header runs past buffer"},
      {hex({0x02, 0x03}), "record: unknown serial type 3"},
      {hex({0x02, 0x05}), "record: unknown serial type 5"},
      {hex({0x02, 0x0a}), "record: unknown serial type 10"},
      {[] { Bytes b = {0x0a}; for (int i = 0; i < 9; ++i) b.push_back(0xff); return b; }(),
       "record: unknown serial type -1"},
      {Bytes(9, 0xff), "record: negative header size"},
      {Bytes(5, 0xff), "varint: buffer too short"},
      {hex({0x02, 0x07, 1, 2, 3}), "record: float body past end"},
      {hex({0x02, 0x04, 1, 2}), "record: integer body past end"},
      {hex({0x02, 0x11, 'a'}), "record: blob body past end"},
      {hex({0x02, 0x12, 'a'}), "record: text body past end"},
      {hex({0x02, 0x10, 0xff, 0xfe}), "record: text column is not valid UTF-8"},
      {hex({0x02, 0x10, 0xed, 0xa0}), "record: text column is not valid UTF-8"},  // surrogate
      {hex({0x02, 0x81}), "varint: buffer too short"},
      // Past a run of eight ASCII bytes.
      {hex({0x02, 30, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xff}),
       "record: text column is not valid UTF-8"},
      {hex({0x02, 32, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0xc3}),
       "record: text column is not valid UTF-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.buf), std::string("integrity violation: ") + c.text);
}

TEST(Codec, OffsetOverflowsInTheSharedChecks) {
  // Reachable only with offsets near the top of the address space, so the
  // shared helpers are called directly.
  const std::size_t top = std::numeric_limits<std::size_t>::max();
  // read_record_header fails when offset plus size wraps. A size with the top bit set is read as
  // negative. Otherwise it returns the header end, here 2+3=5.
  EXPECT_EQ(codec::read_record_header(top - 1, 5, 10).error().detail(), "record: header end offset overflow");
  EXPECT_EQ(codec::read_record_header(0, 1ull << 63, 10).error().detail(), "record: negative header size");
  EXPECT_EQ(*codec::read_record_header(2, 3, 5), 5u);
  Bytes buf(4);
  // A body end that would pass the top of size_t is an error, for both a float and an 8-byte blob
  // (13+16).
  EXPECT_EQ(codec::decode_value(7, 8, buf, top - 3).error().detail(), "record: body end offset overflow");
  EXPECT_EQ(codec::decode_value(13 + 2 * 8, 8, buf, top - 3).error().detail(), "record: body end offset overflow");
  // Type 9 has length 0, so reading at offset top adds nothing and cannot overflow.
  EXPECT_EQ(codec::decode_value(9, 0, buf, top).value(), Value::integer(1));  // reads nothing
}

TEST(Codec, ProjectedSkipsUnwantedFields) {
  Bytes rec = codec::encode_record({Value::integer(7), Value::text("hello")});
  // Cutting two bytes leaves the 5-byte text short, so a full decode fails.
  rec.resize(rec.size() - 2);  // truncated inside the text
  EXPECT_EQ(decode_error(rec), "integrity violation: record: text body past end");
  // A projection that skips the text never reads its body and succeeds.
  auto p = codec::decode_record_projected(rec, 0, {true, false});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<Value>{Value::integer(7), Value()}));
  // A mask shorter than the row's field count is accepted.
  auto short_mask = codec::decode_record_projected(rec, 0, {true});
  ASSERT_TRUE(short_mask);
}

// check_value makes exactly the checks of decode_value: same verdict and
// same text for every field shape, sound or damaged.
TEST(Codec, CheckValueAgreesWithDecodeValue) {
  struct Field {
    std::int64_t serial;
    Bytes body;
  };
  // The fields cover sound and short bodies for each width, texts with valid, invalid and
  // truncated UTF-8, and blobs.
  const Field fields[] = {
      {0, {}},         {8, {}},           {9, {}},        {1, hex({0x80})},
      {2, hex({1})},   {4, hex({1, 2, 3, 4})},            {6, Bytes(7)},
      {7, Bytes(8)},   {7, Bytes(3)},     {13 + 2 * 3, hex({1, 2, 3})},
      {13 + 2 * 3, hex({1})},             {12 + 2 * 2, hex({'o', 'k'})},
      {12 + 2 * 2, hex({0xc3, 0xa9})},    {12 + 2 * 2, hex({0xff, 'a'})},
      {12 + 2 * 3, hex({'a'})},           {12 + 2 * 1, hex({0xed})},
  };
  for (const Field& f : fields) {
    auto len = codec::serial_body_length(f.serial);
    ASSERT_TRUE(len);
    auto decoded = codec::decode_value(f.serial, *len, f.body, 0);
    auto checked = codec::check_value(f.serial, *len, f.body, 0);
    ASSERT_EQ(decoded.has_value(), checked.has_value()) << f.serial;
    if (!decoded) {
      EXPECT_EQ(decoded.error().detail(), checked.error().detail());
    }
  }
  Bytes buf(4);
  const std::size_t top = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(codec::check_value(7, 8, buf, top - 3).error().detail(), "record: body end offset overflow");
}

TEST(StorageErrorText, Forms) {
  // The checksums are printed as zero-padded eight-digit hex.
  EXPECT_EQ(StorageError::crc_mismatch(12, 0xab, 0x12345678).to_string(),
            "checksum mismatch on page 12 (expected 0x000000ab, got 0x12345678)");
  EXPECT_EQ(StorageError::page_out_of_bounds(12, 9).to_string(), "page 12 out of bounds (db_size=9)");
  EXPECT_EQ(StorageError::integrity("x").to_string(), "integrity violation: x");
  EXPECT_EQ(StorageError::freelist_corruption("y").to_string(), "freelist corruption: y");
  EXPECT_EQ(StorageError::snapshot_fence("read-only snapshot invalidated: z").to_string(),
            "read-only snapshot invalidated: z");
  EXPECT_EQ(StorageError::io(IoKind::NotConnected, "pager file already closed").to_string(),
            "io error: pager file already closed");
  EXPECT_EQ(StorageError::page_out_of_bounds(1, 0).debug(), "PageOutOfBounds { page_no: 1, db_size: 0 }");
  // An integrity error ranks as corruption index 2.
  EXPECT_EQ(StorageError::integrity("x").corruption_index(), 2);
  EXPECT_EQ(Value::text("ab").debug(), "Text(\"ab\")");
  EXPECT_EQ(Value::integer(5).debug(), "Int(5)");
  EXPECT_EQ(Value().debug(), "Null");
}

}  // namespace
}  // namespace vmn::store
