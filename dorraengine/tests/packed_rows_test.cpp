// Results held as packed rows: the bytes give back every value as it went
// in, across chunks and after the chunks behind a reader are dropped, and a
// connection that takes packed results gets the rows, columns and errors
// one that does not take them gets.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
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

// Bytes that go in held stay readable for as long as any row of theirs is
// held, by the rows, a copy of them or a share in one row, after every other
// owner let go. The keeper scribbles over its bytes when it goes, so a row
// that outlives it reads the scribble.
TEST(PackedRows, HeldBytesLiveAsLongAsTheirRows) {
  constexpr size_t kPages = 40, kPageBytes = 8192;
  auto scribbled = [](uint8_t* p) {
    std::memset(p, 0xEE, kPageBytes);
    delete[] p;
  };
  std::vector<std::vector<Value>> rows;
  auto q = std::make_unique<PackedRows>();
  for (size_t page = 0; page < kPages; ++page) {
    std::shared_ptr<uint8_t> bytes(new uint8_t[kPageBytes], scribbled);
    for (size_t k = 0; k < kPageBytes; ++k) bytes.get()[k] = static_cast<uint8_t>('a' + (page * 7 + k) % 26);
    const PackedRows::Keeper keeper = bytes;
    // Three rows a page, as a leaf of documents holds; the first of each
    // page copied, the others held, one of them a blob.
    for (size_t r = 0; r < 3; ++r) {
      const size_t off = r * 2048, len = 2000 + r;
      std::vector<PackedRows::Field> fields(3);
      fields[0].kind = Value::Kind::Int;
      fields[0].i = static_cast<int64_t>(page * 3 + r);
      fields[1].kind = r == 2 ? Value::Kind::Blob : Value::Kind::Text;
      fields[1].bytes = bytes.get() + off;
      fields[1].length = len;
      fields[1].held = r > 0;
      fields[2].kind = Value::Kind::Text;
      fields[2].bytes = bytes.get() + off + len;
      fields[2].length = 10;
      q->add_fields(fields, &keeper);
      std::string text(reinterpret_cast<const char*>(bytes.get() + off), len);
      rows.push_back({Value::integer(static_cast<int64_t>(page * 3 + r)),
                      r == 2 ? Value::blob(vmn::store::Bytes(text.begin(), text.end())) : Value::text(text),
                      Value::text(std::string(reinterpret_cast<const char*>(bytes.get() + off + len), 10))});
    }
  }
  const PackedRows copy = *q;
  std::vector<std::shared_ptr<const uint8_t>> shares;
  PackedRows::Place from;
  for (size_t i = 0; i < rows.size(); ++i) shares.push_back(q->next_row_held(from));
  q->drop_before(from);
  q.reset();
  for (size_t i = 0; i < rows.size(); ++i)
    ASSERT_EQ(bits(PackedRows::unpack(shares[i].get(), 3)), bits(rows[i])) << "share, row " << i;
  shares.clear();
  const auto all = copy.unpack_all();
  ASSERT_EQ(all.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(bits(all[i]), bits(rows[i])) << "copy, row " << i;
  // Without a keeper a field marked held is copied like any other.
  PackedRows plain;
  {
    std::shared_ptr<uint8_t> bytes(new uint8_t[kPageBytes], scribbled);
    std::memset(bytes.get(), 'z', kPageBytes);
    PackedRows::Field f;
    f.kind = Value::Kind::Text;
    f.bytes = bytes.get();
    f.length = 3000;
    f.held = true;
    plain.add_fields(std::span<const PackedRows::Field>(&f, 1));
  }
  EXPECT_EQ(bits(plain.unpack_all().at(0)), bits(std::vector<Value>{Value::text(std::string(3000, 'z'))}));
}

// One row kept from a result of many rows held in many pages keeps only a
// few of those pages, and a row of every stretch reads right.
TEST(PackedRows, AKeptRowPinsFewPages) {
  constexpr size_t kPages = 200;
  std::vector<std::weak_ptr<const void>> pages;
  PackedRows p;
  for (size_t page = 0; page < kPages; ++page) {
    auto bytes = std::make_shared<std::string>(2000, static_cast<char>('a' + page % 26));
    const PackedRows::Keeper keeper = bytes;
    pages.push_back(keeper);
    for (size_t r = 0; r < 2; ++r) {
      PackedRows::Field f;
      f.kind = Value::Kind::Text;
      f.bytes = reinterpret_cast<const uint8_t*>(bytes->data());
      f.length = 1500 + r;
      f.held = true;
      p.add_fields(std::span<const PackedRows::Field>(&f, 1), &keeper);
    }
  }
  std::vector<std::shared_ptr<const uint8_t>> kept;
  PackedRows::Place at;
  for (size_t i = 0; i < 2 * kPages; ++i) {
    auto row = p.next_row_held(at);
    if (i % 101 == 0) kept.push_back(row);
  }
  p = PackedRows();
  size_t alive = 0;
  for (const auto& page : pages) alive += page.expired() ? 0 : 1;
  EXPECT_LE(alive, kept.size() * PackedRows::kKeepersPerChunk);
  for (size_t k = 0; k < kept.size(); ++k) {
    const size_t i = k * 101;
    EXPECT_EQ(bits(PackedRows::unpack(kept[k].get(), 1)),
              bits(std::vector<Value>{Value::text(std::string(1500 + i % 2, static_cast<char>('a' + i / 2 % 26)))}))
        << "row " << i;
  }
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
  // Rows found through a column index, packed from their stored fields:
  // texts that lie in their leaf (long ones kept there) and ones that
  // spill to overflow pages,
  // records without the column added after them, and a label "rowid" reads.
  ASSERT_TRUE(c.execute("CREATE TABLE looked (k INTEGER, a, b TEXT, vec_label INTEGER)"));
  ASSERT_TRUE(c.execute("CREATE INDEX looked_k ON looked (k)"));
  std::vector<std::vector<Value>> looked;
  for (int i = 0; i < 300; ++i) {
    const size_t length = i % 7 == 0   ? 9000 + static_cast<size_t>(i)
                          : i % 3 == 0 ? 1000 + static_cast<size_t>(i * 11)
                                       : static_cast<size_t>(i * 13 % 700);
    looked.push_back({Value::integer(i % 5), i % 4 ? Value::integer(i) : Value::real(i / 3.0),
                      Value::text(std::string(length, static_cast<char>('a' + i % 26))), Value::integer(5000 + i)});
  }
  ASSERT_TRUE(c.executemany("INSERT INTO looked (k, a, b, vec_label) VALUES (?, ?, ?, ?)", looked));
  ASSERT_TRUE(c.execute("ALTER TABLE looked ADD COLUMN z"));
  ASSERT_TRUE(c.execute("UPDATE looked SET z = 'zz' WHERE a > 150"));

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
      {"SELECT * FROM looked WHERE k = 3", true},
      {"SELECT * FROM looked WHERE k = 3 LIMIT 4", true},
      {"SELECT b, rowid, k, z FROM looked WHERE k = 2 LIMIT 3 OFFSET 40", true},
      {"SELECT * FROM looked WHERE k = 4 LIMIT 1000 OFFSET 55", true},
      {"SELECT z, a FROM looked WHERE k = 1 AND (b LIKE 'b%' OR a > 200)", true},
      {"SELECT * FROM looked WHERE k = 0 OR k = 1 LIMIT 9 OFFSET 2", true},
      {"SELECT * FROM looked WHERE k = 99", true},
      // Once a scan marked the leaves, their records are not checked again.
      {"SELECT * FROM looked", true},
      {"SELECT * FROM looked WHERE k = 3", true},
      {"SELECT b, rowid, k, z FROM looked WHERE k = 2 LIMIT 3 OFFSET 40", true},
      {"SELECT z, a FROM looked WHERE k = 1 AND (b LIKE 'b%' OR a > 200)", true},
      {"SELECT a FROM looked WHERE k = 2 LIMIT 0", false},
      {"SELECT a, b FROM looked WHERE k = 2 ORDER BY a DESC LIMIT 3", false},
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

// A packed result of long texts and blobs keeps what it read, whatever
// becomes of the table and the store after it: writes that rewrite every
// leaf it read (in place, where the store may), rows that spill to
// overflow pages, a rollback, and the connection's end.
TEST(PackedResults, LongValuesStayAsReadWhateverFollows) {
  // A scan's result, and a lookup's, before any scan and after one (whose
  // result is not kept) marked the leaves: each alone, so that no other
  // result keeps the images it should keep itself.
  struct Case {
    const char* sql;
    bool marked_first;
  };
  const Case cases[] = {
      {"SELECT * FROM docs", false},
      {"SELECT * FROM docs WHERE k = 1", false},
      {"SELECT * FROM docs WHERE k = 2", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    TempDir dir;
    auto c = std::make_unique<BackingConnection>(*BackingConnection::open(dir.file("records.db")));
    ASSERT_TRUE(c->execute("CREATE TABLE docs (id TEXT, body TEXT, raw BLOB, n INTEGER, k INTEGER)"));
    ASSERT_TRUE(c->execute("CREATE INDEX docs_k ON docs (k)"));
    std::vector<std::vector<Value>> rows;
    for (int i = 0; i < 120; ++i) {
      // 1,000 to 8,000 bytes, a few past what a leaf holds inline, and short
      // ones between them; blobs of either length.
      const size_t len = i % 10 == 9 ? 9000 + static_cast<size_t>(i) : static_cast<size_t>(1000 + i * 59 % 7000);
      std::string body(len, static_cast<char>('a' + i % 26));
      body[0] = static_cast<char>('A' + i % 26);
      rows.push_back({Value::text("doc-" + std::to_string(i)), Value::text(i % 7 == 0 ? "short" : body),
                      Value::blob(vmn::store::Bytes(i % 3 == 0 ? 1500 : 20, static_cast<uint8_t>(i))),
                      Value::integer(i), Value::integer(i % 3)});
    }
    ASSERT_TRUE(c->executemany("INSERT INTO docs (id, body, raw, n, k) VALUES (?, ?, ?, ?, ?)", rows));
    if (k.marked_first) {
      ASSERT_TRUE(c->execute("SELECT * FROM docs"));
    }
    bool packed = false;
    const Rows before = rows_of(*c, k.sql, packed);
    ASSERT_FALSE(packed);
    c->pack_results = true;
    auto held = c->execute(k.sql);
    ASSERT_TRUE(held && held->packed);

    // Inside a transaction the store may edit its dirty leaves in place.
    const std::vector<const char*> steps = {
        "BEGIN",
        "UPDATE docs SET n = 1000",
        "UPDATE docs SET body = 'x', raw = NULL WHERE id > 'doc-5'",
        "UPDATE docs SET n = 2000",
        "ROLLBACK",
        "UPDATE docs SET body = 'y', raw = NULL",
        "DELETE FROM docs WHERE n < 40",
        "INSERT INTO docs (id, body) VALUES ('late', 'late')",
    };
    for (const char* step : steps) {
      auto r = c->execute(step);
      ASSERT_TRUE(r) << step << ": " << r.error().message();
    }
    c.reset();

    Rows got;
    got.columns = *held->columns;
    for (auto& row : held->packed->unpack_all()) got.values.push_back(bits(row));
    EXPECT_EQ(got.columns, before.columns);
    ASSERT_EQ(got.values.size(), before.values.size());
    for (size_t i = 0; i < got.values.size(); ++i) EXPECT_EQ(got.values[i], before.values[i]) << "row " << i;
  }
}

}  // namespace
}  // namespace vmn::engine
