// Results held as packed rows: the bytes give back every value as it went
// in, across chunks and after the chunks behind a reader are dropped, and a
// connection that takes packed results gets the rows, columns and errors
// one that does not take them gets.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "script_harness.hpp"
#include "vmn/engine/conn/conn.hpp"
#include "vmn/engine/conn/packed_rows.hpp"

namespace vmn::engine {
namespace {

using testing::TempDir;

// Value's == holds NaN unequal to itself and -0.0 equal to 0.0; rows here
// must come back bit for bit.
std::string bits(const Value& v) {
  if (v.is_float()) return "F" + std::to_string(std::bit_cast<uint64_t>(v.as_float()));
  return v.debug();
}

std::vector<std::string> bits(const std::vector<Value>& row) {
  std::vector<std::string> out;
  for (const Value& v : row) out.push_back(bits(v));
  return out;
}

void add(PackedRows& p, const std::vector<Value>& row) {
  p.add_row(row.size(), [&](size_t i) -> const Value* { return row[i].is_null() && i % 2 ? nullptr : &row[i]; });
}

TEST(PackedRows, EveryValueComesBackAcrossChunks) {
  const std::vector<std::vector<Value>> kinds = {
      {Value::null(), Value::integer(0), Value::real(0.0), Value::text(""), Value::blob({})},
      {Value::integer(std::numeric_limits<int64_t>::min()), Value::integer(std::numeric_limits<int64_t>::max()),
       Value::real(-0.0), Value::text("caf\xc3\xa9"), Value::blob({0, 0xff, 0})},
      {Value::real(std::numeric_limits<double>::quiet_NaN()), Value::real(-std::numeric_limits<double>::infinity()),
       Value::null(), Value::text(std::string("a\0b", 3)), Value::null()},
  };
  // Larger than a chunk: it takes one of its own, twice in a row.
  const std::vector<Value> big = {Value::text(std::string(PackedRows::kChunkBytes + 5, 'x')), Value::integer(-1),
                                  Value::null(), Value::blob(vmn::store::Bytes(PackedRows::kChunkBytes, 7)),
                                  Value::real(1.5)};
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 3000; ++i) {
    std::vector<Value> row = i == 1000 || i == 1001 ? big : kinds[static_cast<size_t>(i) % kinds.size()];
    if (i % 3 == 1) row[3] = Value::text(std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26)));
    rows.push_back(std::move(row));
  }
  PackedRows p;
  for (const auto& row : rows) add(p, row);
  ASSERT_EQ(p.size(), rows.size());
  ASSERT_EQ(p.width(), 5u);

  auto all = p.unpack_all();
  ASSERT_EQ(all.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(bits(all[i]), bits(rows[i])) << "row " << i;

  // Read once more in order, dropping what is behind after every row.
  PackedRows::Place at;
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(bits(p.unpack_row(at)), bits(rows[i])) << "row " << i;
    p.drop_before(at);
  }

  // Shares in the rows outlive the rows themselves, dropped or not.
  auto q = std::make_unique<PackedRows>();
  for (const auto& row : rows) add(*q, row);
  std::vector<std::shared_ptr<const uint8_t>> held;
  PackedRows::Place from;
  for (size_t i = 0; i < rows.size(); ++i) {
    held.push_back(q->next_row_held(from));
    if (i % 500 == 0) q->drop_before(from);
  }
  const size_t width = q->width();
  q.reset();
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(held[i]);
    ASSERT_EQ(bits(PackedRows::unpack(held[i].get(), width)), bits(rows[i]))
        << "row " << i;
  }
}

TEST(PackedRows, RowsWithoutColumnsAndNoRows) {
  PackedRows none;
  EXPECT_EQ(none.size(), 0u);
  EXPECT_TRUE(none.unpack_all().empty());
  PackedRows empty;
  for (int i = 0; i < 3; ++i) empty.add_row(0, [](size_t) -> const Value* { return nullptr; });
  EXPECT_EQ(empty.size(), 3u);
  PackedRows::Place at;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(empty.unpack_row(at).empty());
}

struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> values;
};

// The statement's rows, unpacked where they came packed; whether they did.
Rows rows_of(BackingConnection& c, const std::string& sql, bool& packed) {
  auto r = c.execute(sql);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
  Rows out;
  if (!r) return out;
  out.columns = *r->columns;
  packed = r->packed.has_value();
  if (r->packed) {
    EXPECT_TRUE(r->rows.empty());
    for (auto& row : r->packed->unpack_all()) out.values.push_back(bits(row));
  } else {
    for (auto& row : r->rows) out.values.push_back(bits(row.values));
  }
  return out;
}

TEST(PackedResults, SameRowsAsValueRows) {
  TempDir dir;
  BackingConnection c = *BackingConnection::open(dir.file("records.db"));
  ASSERT_TRUE(c.execute("CREATE TABLE t (a, b TEXT, c REAL, vec_label INTEGER)"));
  ASSERT_TRUE(c.execute("CREATE TABLE short (a)"));
  // About 60 KB a chunk: the rows span several.
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 600; ++i) {
    rows.push_back({i % 5 == 0 ? Value::null() : Value::integer(i * 7919 % 1000),
                    Value::text(std::string(static_cast<size_t>(i % 300), 'q')),
                    i % 3 ? Value::real(i / 7.0) : Value::blob({static_cast<uint8_t>(i), 0}),
                    Value::integer(1000 + i)});
  }
  ASSERT_TRUE(c.executemany("INSERT INTO t (a, b, c, vec_label) VALUES (?, ?, ?, ?)", rows));
  // Records written before a column was added lack it: a row that follows
  // one holding it must still read it as Null.
  ASSERT_TRUE(c.execute("INSERT INTO short (a) VALUES (1)"));
  ASSERT_TRUE(c.execute("INSERT INTO short (a) VALUES (2)"));
  ASSERT_TRUE(c.execute("ALTER TABLE short ADD COLUMN z"));
  ASSERT_TRUE(c.execute("UPDATE short SET z = 'zz' WHERE a = 1"));
  // A value of every stored width and kind, for the scans that copy fields
  // out as stored: signs at each integer width's edges, the two constants,
  // floats of every class, empty and multi-byte texts and blobs.
  ASSERT_TRUE(c.execute("CREATE TABLE kinds (i INTEGER, r REAL, t TEXT, b BLOB)"));
  const int64_t edge = std::numeric_limits<int64_t>::max();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<std::vector<Value>> kinds;
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{2}, int64_t{127}, int64_t{-128}, int64_t{128},
                    int64_t{-129}, int64_t{32767}, int64_t{-32768}, int64_t{40000}, int64_t{-40000},
                    int64_t{2147483647}, int64_t{-2147483647} - 1, int64_t{1} << 31, -(int64_t{1} << 40), edge,
                    -edge - 1}) {
    kinds.push_back({Value::integer(v), Value::null(), Value::null(), Value::null()});
  }
  for (double v : {0.0, -0.0, 1.5, -2.25e-300, 1e308, inf, -inf}) {
    kinds.push_back({Value::null(), Value::real(v), Value::null(), Value::null()});
  }
  for (const char* v : {"", "x", "\xc3\xa9\xe2\x98\x83"}) {
    kinds.push_back({Value::null(), Value::null(), Value::text(v), Value::null()});
  }
  for (const vmn::store::Bytes& v : {vmn::store::Bytes{}, vmn::store::Bytes{0, 255, 128}}) {
    kinds.push_back({Value::null(), Value::null(), Value::null(), Value::blob(v)});
  }
  ASSERT_TRUE(c.executemany("INSERT INTO kinds (i, r, t, b) VALUES (?, ?, ?, ?)", kinds));

  struct Case {
    const char* sql;
    bool packed;  // whether a connection that takes packed rows gets them
  };
  const Case cases[] = {
      {"SELECT * FROM t", true},
      {"SELECT c, a FROM t", true},
      {"SELECT rowid, b FROM t", true},
      {"SELECT * FROM t LIMIT 7 OFFSET 590", true},
      {"SELECT a FROM t LIMIT 0", false},
      {"SELECT * FROM t WHERE c > 20.5", true},
      {"SELECT b, c FROM t WHERE a IS NULL", true},
      {"SELECT * FROM short", true},
      {"SELECT z, a FROM short", true},
      {"SELECT * FROM kinds", true},
      {"SELECT b, rowid, i FROM kinds WHERE rowid > 3", true},
      {"SELECT * FROM t ORDER BY a DESC", false},
      {"SELECT a FROM t ORDER BY c LIMIT 3", false},
      {"SELECT COUNT(*) FROM t", false},
      {"SELECT MAX(a) FROM t", false},
  };
  for (const Case& k : cases) {
    bool packed = false;
    c.pack_results = false;
    Rows plain = rows_of(c, k.sql, packed);
    EXPECT_FALSE(packed) << k.sql;
    c.pack_results = true;
    Rows got = rows_of(c, k.sql, packed);
    EXPECT_EQ(packed, k.packed) << k.sql;
    EXPECT_EQ(got.columns, plain.columns) << k.sql;
    EXPECT_EQ(got.values, plain.values) << k.sql;
  }

  c.pack_results = true;
  auto bad = c.execute("SELECT nope FROM t");
  c.pack_results = false;
  auto bad_plain = c.execute("SELECT nope FROM t");
  ASSERT_EQ(bad.has_value(), bad_plain.has_value());
  if (!bad) {
    EXPECT_EQ(bad.error().message(), bad_plain.error().message());
  }
}

}  // namespace
}  // namespace vmn::engine
