// The sidecar codec: the writer's exact bytes (a small file byte for byte,
// head widths, float widths, the seal of a file for a store), round trips of
// every kind of content, what the reader accepts beyond what the writer
// writes, and a table of damaged and hostile inputs, each refused with its
// own kind of error and none crashing.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <zlib.h>

#include "vmn/engine/conn/sidecar.hpp"

namespace vmn::engine::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = SidecarDecodeError::Kind;

// ---- Building CBOR by hand ----

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A head in its shortest form.
Bytes hd(uint8_t major, uint64_t arg) {
  // The CBOR major type sits in the top three bits of the initial byte; the low five bits carry
  // the argument or say how many bytes follow it.
  const uint8_t mt = static_cast<uint8_t>(major << 5);
  // Arguments 0 through 23 fit in the initial byte itself, e.g. hd(5, 3) is the single byte 0xA3,
  // a map of three pairs.
  if (arg < 24) return {static_cast<uint8_t>(mt | arg)};
  // Picks the narrowest of 1, 2, 4 or 8 following bytes that holds the argument; e.g. 300 is above
  // 0xFF but not above 0xFFFF, so n is 2.
  int n = arg <= 0xFF ? 1 : arg <= 0xFFFF ? 2 : arg <= 0xFFFFFFFF ? 4 : 8;
  // Additional information 24, 25, 26 and 27 mean one, two, four and eight following bytes; for
  // hd(3, 300) the first byte is 0x60 | 25 = 0x79.
  Bytes out{static_cast<uint8_t>(mt | (n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27))};
  // Writes the argument most significant byte first, as CBOR requires, so 300 follows as 0x01
  // 0x2C.
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(arg >> (8 * i)));
  return out;
}
// A definite-length text string: a major type 3 head carrying the byte length, then the raw bytes,
// so tx("t") is 0x61 0x74 and an empty view gives the single byte 0x60.
Bytes tx(std::string_view s) { return hd(3, s.size()) + Bytes(s.begin(), s.end()); }

// Turns a spaced hex listing into bytes by pairing nibbles in order. Only digits and uppercase A
// to F count; every other character, spaces and lowercase letters alike, is skipped, and a lone
// nibble left at the end is dropped.
Bytes hex(std::string_view text) {
  Bytes out;
  // -1 means no high nibble is waiting for its partner.
  int nibble = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// A column index map of three pairs: an empty columns array (0x80), an empty map (0xA0) and built
// set to false (0xF4).
const Bytes kEmptyColumnIndex = Bytes{0xA3} + tx("columns") + Bytes{0x80} + tx("map") + Bytes{0xA0} +
                                tx("built") + Bytes{0xF4};
// Each of these constants holds one key followed by its value, ready to paste into an entry;
// generation 2 and row_count 1 match small_file().
const Bytes kTableField = tx("table") + tx("t");
const Bytes kColumnsField = tx("columns") + Bytes{0x80};
const Bytes kGenerationField = tx("generation") + Bytes{0x02};
const Bytes kRowCountField = tx("row_count") + Bytes{0x01};
const Bytes kIndexField = tx("index") + kEmptyColumnIndex;

// A table entry of the given fields (one Bytes per key and value).
Bytes entry(std::initializer_list<Bytes> fields) {
  // The map head counts pairs, so each element of fields must hold one whole key and its value;
  // passing a key and its value as two elements would give a head twice too large.
  Bytes out = hd(5, fields.size());
  for (const auto& f : fields) out = out + f;
  return out;
}
// The five required fields, then `more`.
Bytes minimal_entry(std::initializer_list<Bytes> more = {}) {
  // The head counts the five fixed pairs plus one per extra field, so a field in more that repeats
  // one of the five, such as kTableField, yields a map naming that key twice.
  Bytes out = hd(5, 5 + more.size()) + kTableField + kColumnsField + kGenerationField + kRowCountField +
              kIndexField;
  for (const auto& f : more) out = out + f;
  return out;
}
Bytes top_with(const Bytes& tables_array) {
  // A top map of two pairs: format_version 3, then the given tables array, which the caller passes
  // complete with its own array head.
  return Bytes{0xA2} + tx("format_version") + Bytes{0x03} + tx("tables") + tables_array;
}
// 0x81 is an array of one item, so the file holds exactly the one table entry e.
Bytes one_table(const Bytes& e) { return top_with(Bytes{0x81} + e); }

// An ordered index field holding one entry with the given key bytes.
Bytes ordered_field(const Bytes& key) {
  // The map holds one entry, the given key bytes mapped to the row list [1] (0x81 0x01), with
  // built true (0xF5); the key is the only thing callers vary.
  return tx("ordered_index") + Bytes{0xA3} + tx("column") + tx("c") + tx("map") + Bytes{0xA1} + key +
         Bytes{0x81, 0x01} + tx("built") + Bytes{0xF5};
}
// An ordered index field holding one entry of the given key and row list.
Bytes ordered_entry_field(const Bytes& key, const Bytes& list) {
  // Unlike ordered_field, built is false (0xF4), so a table of more rows than the entry lists
  // stays consistent and the given key and row list are all that is under test.
  return tx("ordered_index") + Bytes{0xA3} + tx("column") + tx("c") + tx("map") + Bytes{0xA1} + key + list +
         tx("built") + Bytes{0xF4};
}
// A column index field holding one entry with the given key bytes.
Bytes column_field(const Bytes& key) {
  // Column "c" is listed, and the single entry maps the given key to rows [1] with the index
  // built; callers pass keys of the wrong shape.
  return tx("index") + Bytes{0xA3} + tx("columns") + Bytes{0x81} + tx("c") + tx("map") + Bytes{0xA1} +
         key + Bytes{0x81, 0x01} + tx("built") + Bytes{0xF5};
}
// A column index field whose one entry, [c, i5], holds the given row list.
Bytes row_list_field(const Bytes& list) {
  // The index is built and the table around it, from entry_with_index, holds one row, so an
  // ordinary list here would be [1].
  return tx("index") + Bytes{0xA3} + tx("columns") + Bytes{0x81} + tx("c") + tx("map") + Bytes{0xA1} +
         hex("82 61 63 62 69 35") + list + tx("built") + Bytes{0xF5};
}
// The same five required fields as minimal_entry, with index_field in place of the empty column
// index, so a head of 5 plus the extras still counts the pairs right.
Bytes entry_with_index(const Bytes& index_field, std::initializer_list<Bytes> more = {}) {
  Bytes out = hd(5, 5 + more.size()) + kTableField + kColumnsField + kGenerationField + kRowCountField +
              index_field;
  for (const auto& f : more) out = out + f;
  return out;
}

// ---- Looking at decoded records ----

using ColumnEntries = std::vector<std::tuple<std::string, std::string, std::vector<int64_t>>>;
// Flattens the column index through for_each into (column, key, rows) triples and sorts them, so
// two indexes compare equal whatever their maps' iteration order; a null map gives an empty list.
ColumnEntries column_entries(const ColumnIndex& index) {
  ColumnEntries out;
  if (index.map)
    index.map->for_each([&](std::string_view column, std::string_view key, const RowList& rows) {
      out.emplace_back(std::string(column), std::string(key), rows.to_vector());
    });
  std::sort(out.begin(), out.end());
  return out;
}

// The same flattening for the id index, as sorted (id, row) pairs; a null map gives no pairs.
std::vector<std::pair<std::string, int64_t>> id_entries(const IdIndex& index) {
  std::vector<std::pair<std::string, int64_t>> out;
  if (index.map) {
    for (const KeyRowTable::Entry& e : *index.map) out.emplace_back(e.key(), e.row);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Floats by their bit pattern, so that NaN and minus zero compare.
bool same_key(const SortKey& a, const SortKey& b) {
  // Keys of different kinds never match; only once the kinds agree are the values compared.
  if (a.kind() != b.kind()) return false;
  if (a.is_float()) return std::bit_cast<uint64_t>(a.as_float()) == std::bit_cast<uint64_t>(b.as_float());
  return a == b;
}

// Compares column and built, then walks both maps side by side, so equal entries must also come in
// the same order; the size assertion comes first so the walk never runs past the end of got's map.
void expect_same_ordered(const OrderedIndex& got, const OrderedIndex& want) {
  EXPECT_EQ(got.column, want.column);
  EXPECT_EQ(got.built, want.built);
  ASSERT_EQ(got.map->size(), want.map->size());
  auto g = got.map->begin();
  for (auto w = want.map->begin(); w != want.map->end(); ++w, ++g) {
    EXPECT_EQ(g->first.sort_class, w->first.sort_class);
    EXPECT_TRUE(same_key(g->first.key, w->first.key)) << g->first.key.debug() << " vs " << w->first.key.debug();
    EXPECT_EQ(g->second.to_vector(), w->second.to_vector());
  }
}

// Tables are matched by position, not by name; within a table the column and id indexes go through
// the sorted flatteners and the ordered index through expect_same_ordered.
void expect_same(const PersistedColIndexes& got, const PersistedColIndexes& want) {
  EXPECT_EQ(got.format_version, want.format_version);
  ASSERT_EQ(got.tables.size(), want.tables.size());
  for (size_t i = 0; i < want.tables.size(); ++i) {
    // Labels any failure below with the table's name.
    SCOPED_TRACE("table " + want.tables[i].table);
    const auto& g = got.tables[i];
    const auto& w = want.tables[i];
    EXPECT_EQ(g.table, w.table);
    EXPECT_EQ(g.columns, w.columns);
    EXPECT_EQ(g.generation, w.generation);
    EXPECT_EQ(g.row_count, w.row_count);
    EXPECT_EQ(g.index.columns, w.index.columns);
    EXPECT_EQ(g.index.built, w.index.built);
    EXPECT_EQ(column_entries(g.index), column_entries(w.index));
    EXPECT_EQ(g.id_index.built, w.id_index.built);
    EXPECT_EQ(id_entries(g.id_index), id_entries(w.id_index));
    expect_same_ordered(g.ordered_index, w.ordered_index);
  }
}

// The id index holds `size` ids, among them each of `want` under its row.
void expect_ids(const IdIndex& ids, size_t size, const std::vector<std::pair<std::string, int64_t>>& want) {
  // Checks the total first, then each wanted id; the ASSERT on lookup keeps a missing id from
  // being dereferenced on the next line.
  ASSERT_EQ(ids.map->size(), size);
  for (const auto& [id, row] : want) {
    ASSERT_NE(ids.map->lookup(id), nullptr) << id;
    EXPECT_EQ(ids.map->lookup(id)->row, row) << id;
  }
}

// On failure this records a test failure carrying the error's text and returns an empty record, so
// the caller's own checks run on without touching a missing value.
PersistedColIndexes decode_ok(const Bytes& bytes) {
  auto got = conn::decode_sidecar(bytes);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().text());
  return got ? std::move(*got) : PersistedColIndexes{};
}

// ---- Fixtures ----

void add_ordered(OrderedIndex& index, const SortKey& key, std::initializer_list<int64_t> rows) {
  // Files the rows under the ordered-map key that exec::sort_key_of builds from the sort key.
  index.make_private().emplace(exec::sort_key_of(key), RowList(rows));
}

// The file of one table t whose only indexed column c holds Int 5 in row 1.
PersistedColIndexes small_file() {
  // format_version 3, generation 2 and row_count 1 must stay in step with kSmallFile and with the
  // field constants above.
  PersistedColIndexes file;
  file.format_version = 3;
  PersistedTableIndex t;
  t.table = "t";
  t.columns = {"c"};
  t.generation = 2;
  t.row_count = 1;
  t.index = ColumnIndex::make({"c"});
  // Column c's value Int 5 is stored under the key text "i5" with the single row 1.
  t.index.map->assign("c", "i5", RowList{1});
  t.index.built = true;
  // The id index is left at its default, so this table has no built id index.
  t.ordered_index.column = "c";
  add_ordered(t.ordered_index, SortKey::integer(5), {1});
  t.ordered_index.built = true;
  file.tables.push_back(std::move(t));
  return file;
}

// The exact 174 bytes the writer must give for small_file(); SmallFileIsByteExact compares them
// byte for byte and decodes them back.
const Bytes kSmallFile = hex(
    "A2 6E 66 6F 72 6D 61 74 5F 76 65 72 73 69 6F 6E 03 66 74 61 62 6C 65 73 81 A7"
    "65 74 61 62 6C 65 61 74 67 63 6F 6C 75 6D 6E 73 81 61 63"
    "6A 67 65 6E 65 72 61 74 69 6F 6E 02 69 72 6F 77 5F 63 6F 75 6E 74 01"
    "65 69 6E 64 65 78 A3 67 63 6F 6C 75 6D 6E 73 81 61 63 63 6D 61 70 A1"
    "82 61 63 62 69 35 81 01 65 62 75 69 6C 74 F5"
    "68 69 64 5F 69 6E 64 65 78 A2 63 6D 61 70 A0 65 62 75 69 6C 74 F4"
    "6D 6F 72 64 65 72 65 64 5F 69 6E 64 65 78 A3 66 63 6F 6C 75 6D 6E 61 63"
    "63 6D 61 70 A1 82 01 A1 63 49 6E 74 05 81 01 65 62 75 69 6C 74 F5");

// Each is 32 characters long, so tx gives each a two-byte head, 0x78 then 32.
const std::string kStoreId = "0123456789abcdef0123456789abcdef";
const std::string kEpoch = "fedcba9876543210fedcba9876543210";
// The small file's top map made a map of five, for the fields that seal it.
const Bytes kSmallFileTop5 = Bytes{0xA5} + Bytes(kSmallFile.begin() + 1, kSmallFile.end());
Bytes seal_fields(const Bytes& checksum) {
  // The checksum pair comes last; its value is whatever the caller passes, the zeroed form when
  // summing or the real sum when comparing.
  return tx("store_id") + tx(kStoreId) + tx("epoch") + tx(kEpoch) + tx("checksum") + checksum;
}

// Every kind of content: several tables, long texts and lists (past the
// one-byte lengths and the flat row lists), every sort key variant with
// awkward floats, negative and extreme row keys, an unbuilt index.
PersistedColIndexes rich_file() {
  PersistedColIndexes file;
  file.format_version = 3;

  PersistedTableIndex a;
  a.table = "docs";
  a.columns = {"kind", "tag"};
  // A negative generation exercises the negative-integer heads.
  a.generation = -5;
  // Enough for the longest column's lists; the ordered index holds them all.
  a.row_count = 1000;
  a.index = ColumnIndex::make({"tag", "kind"});
  auto& m = *a.index.map;
  RowList many;
  // 700 rows, 3 through 2100 in steps of 3; a count above 255 needs a two-byte array head.
  for (int64_t k = 1; k <= 700; ++k) many.push_back(k * 3);
  m.assign("kind", "tnote", many);
  // Built from a pointer and a length because a plain literal would stop at the embedded NUL; the
  // rows, ascending, include the smallest int64.
  m.assign("kind", std::string("t\0x", 3), RowList{std::numeric_limits<int64_t>::min(), -1, 0});
  // A 301-byte key, past the one-byte length heads, holding the largest int64 as its row.
  m.assign("tag", "t" + std::string(300, 'z'), RowList{std::numeric_limits<int64_t>::max()});
  // A key with two-byte UTF-8 characters, which the decode must accept as valid text.
  m.assign("tag", "t\xC3\xA9t\xC3\xA9", RowList{7});
  m.assign("tag", "f4609434218613702656", RowList{8, 9});
  a.index.built = true;
  a.id_index.map = std::make_shared<IdIndexMap>();
  (*a.id_index.map)["alpha"] = 1;
  (*a.id_index.map)[""] = -9;
  (*a.id_index.map)[std::string(70000, 'q')] = int64_t{1} << 40;
  a.id_index.built = true;
  a.ordered_index.column = "tag";
  // Each float takes as its row the map's size before it is added, so the eleven floats get rows 0
  // through 10; the list covers minus zero, both infinities, the smallest half and double
  // subnormals, and the largest half and single values.
  for (double d : {-0.0, 1.5, 100000.0, 0.1, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), 5.960464477539063e-08, 1e-300,
                   std::numeric_limits<double>::denorm_min(), 65504.0, 3.4028234663852886e38})
    add_ordered(a.ordered_index, SortKey::real(d), {static_cast<int64_t>(a.ordered_index.map->size())});
  // A quiet NaN given by its bit pattern, filed under row 90, which the null list below skips.
  add_ordered(a.ordered_index, SortKey::real(std::bit_cast<double>(uint64_t{0x7FF8000000000000})), {90});
  add_ordered(a.ordered_index, SortKey::integer(-25), {14});
  add_ordered(a.ordered_index, SortKey::integer(std::numeric_limits<int64_t>::min()), {15});
  add_ordered(a.ordered_index, SortKey::text(""), {16});
  add_ordered(a.ordered_index, SortKey::text("abc"), {17});
  add_ordered(a.ordered_index, SortKey::blob({}), {18});
  add_ordered(a.ordered_index, SortKey::blob({0x00, 0xFF, 0x17, 0x18}), {19});
  // The eleven floats, the NaN, two Ints, two texts and two blobs take 18 rows, so the loop stops
  // when nulls holds 982 and the ordered index holds 1000 rows, equal to row_count; the nulls run
  // from 20 through 1002, without 90.
  RowList nulls;  // the rest of the rows
  for (int64_t k = 20; nulls.size() + 18 < a.row_count; ++k)
    if (k != 90) nulls.push_back(k);
  // The 982-row list is moved into place rather than copied.
  a.ordered_index.make_private().emplace(exec::sort_key_of(SortKey::null()), std::move(nulls));
  a.ordered_index.built = true;
  file.tables.push_back(std::move(a));

  // Only a column index with its column list and no entries; generation, row_count and every other
  // index keep their defaults.
  PersistedTableIndex b;  // nothing built
  b.table = "empty";
  b.columns = {"embedding_pending"};
  b.index = ColumnIndex::make({"embedding_pending"});
  file.tables.push_back(std::move(b));
  return file;
}

// ---- The writer ----

TEST(SidecarEncode, SmallFileIsByteExact) {
  const Bytes got = conn::encode_sidecar(small_file());
  // The size check comes first, so a length mismatch is reported on its own before the byte
  // comparison.
  ASSERT_EQ(got.size(), 174u);
  EXPECT_EQ(got, kSmallFile);
  expect_same(decode_ok(kSmallFile), small_file());
}

TEST(SidecarEncode, EmptyTableListIsAMapOfTwo) {
  PersistedColIndexes file;
  file.format_version = 3;
  // With no tables the whole file is the two-pair top map whose tables value is the empty array
  // 0x80.
  EXPECT_EQ(conn::encode_sidecar(file), top_with(Bytes{0x80}));
}

// Integers and floats take their shortest heads; the surrounding bytes are
// those of the small file with one value changed.
TEST(SidecarEncode, ShortestHeads) {
  struct Case {
    const char* name;
    void (*change)(PersistedTableIndex&);
    Bytes want;  // must appear in the output
  };
  // A negative n is written as major type 1 with argument -1 - n, so -1 is 0x20, -24 is 0x37
  // (argument 23 in the initial byte), -25 needs 0x38 0x18, and the int64 minimum has argument
  // 2^63 - 1 in eight bytes. The row_count cases also unbuild the ordered index, since a built one
  // must hold every row and small_file's holds only row 1.
  const Case cases[] = {
      {"generation -1", [](PersistedTableIndex& t) { t.generation = -1; }, tx("generation") + Bytes{0x20}},
      {"generation -24", [](PersistedTableIndex& t) { t.generation = -24; }, tx("generation") + Bytes{0x37}},
      {"generation -25", [](PersistedTableIndex& t) { t.generation = -25; },
       tx("generation") + Bytes{0x38, 0x18}},
      {"generation min", [](PersistedTableIndex& t) { t.generation = std::numeric_limits<int64_t>::min(); },
       tx("generation") + hex("3B 7F FF FF FF FF FF FF FF")},
      {"row_count 23", [](PersistedTableIndex& t) { t.row_count = 23, t.ordered_index.built = false; }, tx("row_count") + Bytes{0x17}},
      {"row_count 24", [](PersistedTableIndex& t) { t.row_count = 24, t.ordered_index.built = false; }, tx("row_count") + Bytes{0x18, 0x18}},
      {"row_count 256", [](PersistedTableIndex& t) { t.row_count = 256, t.ordered_index.built = false; }, tx("row_count") + hex("19 01 00")},
      {"row_count 65536", [](PersistedTableIndex& t) { t.row_count = 65536, t.ordered_index.built = false; },
       tx("row_count") + hex("1A 00 01 00 00")},
      {"row_count max", [](PersistedTableIndex& t) { t.row_count = UINT64_MAX, t.ordered_index.built = false; },
       tx("row_count") + hex("1B FF FF FF FF FF FF FF FF")},
      {"row key 2^32",
       [](PersistedTableIndex& t) { t.index.map->assign("c", "i5", RowList{int64_t{1} << 32}); },
       tx("i5") + hex("81 1B 00 00 00 01 00 00 00 00")},
      {"table name of 24 bytes", [](PersistedTableIndex& t) { t.table = std::string(24, 'n'); },
       tx("table") + Bytes{0x78, 24} + Bytes(24, 'n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PersistedColIndexes file = small_file();
    // Only the one table is changed, so everything else in the file is small_file's.
    c.change(file.tables[0]);
    const Bytes got = conn::encode_sidecar(file);
    // The wanted bytes may sit anywhere in the output; only their presence is checked, and then
    // the changed file must decode back to itself.
    EXPECT_NE(std::search(got.begin(), got.end(), c.want.begin(), c.want.end()), got.end());
    expect_same(decode_ok(got), file);
  }
}

TEST(SidecarEncode, FloatsTakeTheShortestExactWidth) {
  struct Case {
    uint64_t bits;
    const char* want;  // the Float payload's bytes
  };
  // Each case pairs a value with the payload the writer must produce: half (F9), single (FA) or
  // double (FB) by CBOR's float heads, the narrowest that keeps every bit; 65520, just past the
  // largest half, needs a single, and a NaN whose payload only a double holds stays a double.
  const Case cases[] = {
      {std::bit_cast<uint64_t>(1.5), "F9 3E 00"},
      {std::bit_cast<uint64_t>(1.0), "F9 3C 00"},
      {std::bit_cast<uint64_t>(100000.0), "FA 47 C3 50 00"},
      {std::bit_cast<uint64_t>(0.1), "FB 3F B9 99 99 99 99 99 9A"},
      {std::bit_cast<uint64_t>(-0.0), "F9 80 00"},
      {std::bit_cast<uint64_t>(std::numeric_limits<double>::infinity()), "F9 7C 00"},
      {0x7FF8000000000000, "F9 7E 00"},
      {std::bit_cast<uint64_t>(65504.0), "F9 7B FF"},          // largest half
      {std::bit_cast<uint64_t>(65520.0), "FA 47 7F F0 00"},    // just past it
      {std::bit_cast<uint64_t>(5.960464477539063e-08), "F9 00 01"},  // smallest half subnormal
      {std::bit_cast<uint64_t>(6.103515625e-05), "F9 04 00"},  // smallest half normal
      {std::bit_cast<uint64_t>(1.401298464324817e-45), "FA 00 00 00 01"},  // smallest single subnormal
      {0x7FF0000000000001, "FB 7F F0 00 00 00 00 00 01"},     // a NaN payload only a double holds
      {0x7FF0000020000000, "FA 7F 80 00 01"},                 // a signalling NaN a single holds
      {std::bit_cast<uint64_t>(std::numeric_limits<double>::denorm_min()), "FB 00 00 00 00 00 00 00 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    PersistedColIndexes file = small_file();
    auto& ordered = file.tables[0].ordered_index;
    // A fresh map replaces the small file's, so the only ordered entry is this float, under sort
    // class 1 with row 1.
    ordered.map = std::make_shared<OrderedIndexMap>();
    ordered.map->emplace(IndexKey{1, SortKey::real(std::bit_cast<double>(c.bits))}, RowList{1});
    const Bytes got = conn::encode_sidecar(file);
    // The wanted run is the whole ordered entry: the two-item key with sort class 1 and the Float
    // payload, then the row list [1].
    const Bytes want = hex("82 01 A1 65 46 6C 6F 61 74") + hex(c.want) + Bytes{0x81, 0x01};
    EXPECT_NE(std::search(got.begin(), got.end(), want.begin(), want.end()), got.end());
    auto back = decode_ok(got);
    ASSERT_EQ(back.tables.size(), 1u);
    ASSERT_EQ(back.tables[0].ordered_index.map->size(), 1u);
    const SortKey& key = back.tables[0].ordered_index.map->begin()->first.key;
    ASSERT_TRUE(key.is_float());
    // Comparing bit patterns means NaN payloads and the sign of zero must survive the round trip,
    // not just the numeric value.
    EXPECT_EQ(std::bit_cast<uint64_t>(key.as_float()), c.bits);
  }
}

TEST(SidecarEncode, RoundTripsEveryKindOfContent) {
  const PersistedColIndexes file = rich_file();
  const Bytes bytes = conn::encode_sidecar(file);
  const PersistedColIndexes back = decode_ok(bytes);
  expect_same(back, file);
  // Decoded maps are new maps, not the writer's.
  EXPECT_NE(back.tables[0].index.map, file.tables[0].index.map);
  // Table "empty" had no id index built; decoding still gives it non-null map and repeated
  // members, which the next two lines require.
  EXPECT_FALSE(back.tables[1].id_index.built);
  ASSERT_NE(back.tables[1].id_index.map, nullptr);
  ASSERT_NE(back.tables[1].id_index.repeated, nullptr);
  // A decoded file encodes again to the same length (map order may differ).
  EXPECT_EQ(conn::encode_sidecar(back).size(), bytes.size());
}

// A column's keys are read in parts of a bounded number of rows: rows on
// either side of each cut, and a key whose rows straddle cuts, come back
// as written.
TEST(SidecarEncode, ColumnsOfManyRowsRoundTrip) {
  PersistedColIndexes file;
  file.format_version = 3;
  PersistedTableIndex t;
  t.table = "docs";
  t.columns = {"id", "kind"};
  // 150000 ids, each with a one-row list, so the id column's map is far larger than one bounded
  // part of the decode.
  t.row_count = 150'000;
  t.index = ColumnIndex::make({"id", "kind"});
  RowList kinds[3];
  for (int64_t row = 1; row <= static_cast<int64_t>(t.row_count); ++row) {
    t.index.map->assign("id", "doc-" + std::to_string(row), RowList::one(row));
    // Rows are split into three lists by row modulo 3, so each kind's list holds 50000 rows and
    // spans every cut.
    kinds[row % 3].push_back(row);
  }
  for (int k = 0; k < 3; ++k) t.index.map->assign("kind", "kind" + std::to_string(k), kinds[k]);
  t.index.built = true;
  // An empty but non-null id map, matching what the decode gives for an unbuilt id index.
  t.id_index.map = std::make_shared<IdIndexMap>();
  file.tables.push_back(std::move(t));
  const Bytes bytes = conn::encode_sidecar(file);
  const PersistedColIndexes back = decode_ok(bytes);
  expect_same(back, file);

  // The same map naming one key twice among its many, as no writer does:
  // the later entry stands, as it does in a small map.
  Bytes twice = bytes;
  // Both texts are ten bytes long, so writing one over the other keeps every length and head
  // intact; only the key repeats.
  const Bytes five = tx("doc-149995"), seven = tx("doc-149997");
  const auto at_five = std::search(twice.begin(), twice.end(), five.begin(), five.end());
  const auto at_seven = std::search(twice.begin(), twice.end(), seven.begin(), seven.end());
  ASSERT_NE(at_seven, twice.end());
  // Overwrites the first occurrence of doc-149997, leaving its row list [149997] in place under
  // the name doc-149995.
  std::copy(five.begin(), five.end(), at_seven);
  const RowList* rows = nullptr;
  const PersistedColIndexes again = decode_ok(twice);
  ASSERT_EQ(again.tables.size(), 1u);
  rows = again.tables[0].index.map->find("id", "doc-149995");
  ASSERT_NE(rows, nullptr);
  // Whichever occurrence comes later in the bytes wins: if the original doc-149995 comes first,
  // the renamed entry's row 149997 stands, otherwise the original's 149995.
  EXPECT_EQ(rows->to_vector(), std::vector<int64_t>{at_five < at_seven ? 149997 : 149995});
  // The renamed key no longer exists under its old name.
  EXPECT_EQ(again.tables[0].index.map->find("id", "doc-149997"), nullptr);
}

// ---- The seal: the store's identity and the checksum ----

TEST(SidecarSeal, AFileForAStoreNamesItAndCarriesTheChecksumOfItsBytes) {
  PersistedColIndexes file = small_file();
  file.store_id = kStoreId;
  file.epoch = kEpoch;
  const Bytes got = conn::encode_sidecar(file);
  // The checksum is that of the item with its own four bytes zero.
  const Bytes zeroed = kSmallFileTop5 + seal_fields(hex("1A 00 00 00 00"));
  // crc32_z(0, Z_NULL, 0) yields zlib's initial CRC value, from which the zeroed bytes are summed.
  const auto crc = static_cast<uint32_t>(crc32_z(crc32_z(0, Z_NULL, 0), zeroed.data(), zeroed.size()));
  // The real checksum goes into the same four-byte head, most significant byte first, so filling
  // it in does not change the item's length.
  const Bytes crc_bytes = {0x1A, static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                           static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  EXPECT_EQ(got, kSmallFileTop5 + seal_fields(crc_bytes));
  const auto back = decode_ok(got);
  EXPECT_EQ(back.store_id, kStoreId);
  EXPECT_EQ(back.epoch, kEpoch);
  EXPECT_TRUE(back.checksummed);
  expect_same(back, file);
  // Bytes after the item are neither covered nor looked at.
  EXPECT_TRUE(decode_ok(got + hex("00 FF")).checksummed);
  // A file naming no store is neither named nor sealed.
  const auto plain = decode_ok(kSmallFile);
  EXPECT_EQ(plain.store_id, "");
  EXPECT_EQ(plain.epoch, "");
  EXPECT_FALSE(plain.checksummed);
}

// Each single bit of a sealed file flipped: the decode is refused, or (the
// flip hit the checksum's key) says the file is not sealed. Never a sealed
// record with other content.
TEST(SidecarSeal, NoSingleBitFlipPassesForTheSealedFile) {
  PersistedColIndexes file = small_file();
  file.store_id = kStoreId;
  file.epoch = kEpoch;
  // Three more rows under i6 in both indexes, with row_count 4 to match, give a larger sealed
  // file, every bit of which is flipped below.
  file.tables[0].row_count = 4;
  file.tables[0].index.map->assign("c", "i6", RowList{2, 3, 40});
  add_ordered(file.tables[0].ordered_index, SortKey::integer(6), {2, 3, 40});
  const Bytes whole = conn::encode_sidecar(file);
  size_t caught_by_checksum = 0;
  for (size_t i = 0; i < whole.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = whole;
      bad[i] ^= static_cast<uint8_t>(1 << bit);
      auto got = conn::decode_sidecar(bad);
      if (got) {
        // A flip may still decode only if it left the file unsealed, for instance by spoiling the
        // checksum's key so that the pair is skipped as unknown.
        EXPECT_FALSE(got->checksummed) << "byte " << i << " bit " << bit;
      } else if (got.error().kind == Kind::Checksum) {
        ++caught_by_checksum;
      }
    }
  }
  // There are eight flips per byte, so this requires that more than one flip in eight be caught by
  // the checksum itself.
  EXPECT_GT(caught_by_checksum, whole.size());
}

// ---- What the reader accepts ----

TEST(SidecarDecode, AcceptsWhatTheWriterNeverWrites) {
  struct Case {
    const char* name;
    Bytes bytes;
    void (*check)(const PersistedColIndexes&);
  };
  const Case cases[] = {
      {"id_index and ordered_index absent take empty unbuilt defaults", one_table(minimal_entry()),
       [](const PersistedColIndexes& f) {
         // With neither field present, the id index is unbuilt with an empty, non-null map, and
         // the ordered index is unbuilt, empty and names no column.
         const auto& t = f.tables.at(0);
         EXPECT_EQ(t.table, "t");
         EXPECT_FALSE(t.id_index.built);
         ASSERT_NE(t.id_index.map, nullptr);
         EXPECT_TRUE(t.id_index.map->empty());
         EXPECT_FALSE(t.ordered_index.built);
         EXPECT_EQ(t.ordered_index.column, "");
         EXPECT_TRUE(t.ordered_index.map->empty());
       }},
      {"an unknown key holding nested maps and arrays is skipped",
       one_table(minimal_entry({tx("extra") + hex("A2 61 61 82 80 A1 01 9F 02 FF 62 62 62 C1 BF F6 F6 FF")})),
       [](const PersistedColIndexes& f) { EXPECT_EQ(f.tables.at(0).row_count, 1u); }},
      {"unknown keys of every kind, non-text keys too",
       Bytes{0xA5} + tx("format_version") + Bytes{0x03} + hex("01 02") + tx("zz") + hex("FB 3F F0 00 00 00 00 00 00") +
           hex("5F 41 00 FF") + hex("7F 61 61 FF") + tx("tables") + Bytes{0x80},
       [](const PersistedColIndexes& f) { EXPECT_TRUE(f.tables.empty()); }},
      {"record maps of indefinite length",
       Bytes{0xBF} + tx("tables") + Bytes{0x9F} +
           (Bytes{0xBF} + kTableField + kColumnsField + kGenerationField + kRowCountField + kIndexField +
            Bytes{0xFF}) +
           Bytes{0xFF} + tx("format_version") + Bytes{0x03} + Bytes{0xFF},
       [](const PersistedColIndexes& f) {
         // The fields come in another order than the writer's, format_version last, and the record
         // is still complete.
         EXPECT_EQ(f.format_version, 3u);
         ASSERT_EQ(f.tables.size(), 1u);
         EXPECT_EQ(f.tables[0].generation, 2);
       }},
      {"chunked texts and wide heads",
       top_with(Bytes{0x81} + entry({hex("7F 62 74 61 63 62 6C 65 FF") + hex("7F 60 61 74 FF"), kColumnsField,
                                     tx("generation") + hex("3B 00 00 00 00 00 00 00 04"),
                                     tx("row_count") + hex("1A 00 00 00 09"), kIndexField})),
       [](const PersistedColIndexes& f) {
         // The generation's eight-byte negative head carries argument 4, so the value is -1 - 4 =
         // -5; the row_count's four-byte head carries 9.
         EXPECT_EQ(f.tables.at(0).table, "t");
         EXPECT_EQ(f.tables.at(0).generation, -5);
         EXPECT_EQ(f.tables.at(0).row_count, 9u);
       }},
      {"format_version 4 decodes", Bytes{0xA2} + tx("format_version") + Bytes{0x04} + tx("tables") + Bytes{0x80},
       [](const PersistedColIndexes& f) { EXPECT_EQ(f.format_version, 4u); }},
      {"format_version at its top", Bytes{0xA2} + tx("format_version") + hex("1A FF FF FF FF") + tx("tables") +
                                        Bytes{0x80},
       [](const PersistedColIndexes& f) { EXPECT_EQ(f.format_version, 0xFFFFFFFFu); }},
      {"an id named twice keeps the later row",
       one_table(minimal_entry({tx("id_index") + Bytes{0xA2} + tx("map") + Bytes{0xA2} + tx("x") + Bytes{0x01} +
                                tx("x") + Bytes{0x07} + tx("built") + Bytes{0xF5}})),
       [](const PersistedColIndexes& f) {
         // Two values for x in one map: the later, 7, replaces the earlier, 1, and only one id
         // remains.
         const auto& ids = f.tables.at(0).id_index;
         EXPECT_TRUE(ids.built);
         ASSERT_EQ(ids.map->size(), 1u);
         ASSERT_NE(ids.map->lookup("x"), nullptr);
         EXPECT_EQ(ids.map->lookup("x")->row, 7);
       }},
      // Far apart, as the decode enters each id some ids after reading it.
      {"an id named again many ids later keeps the later row",
       [] {
         // 0xB4 heads a map of 20 pairs: x with 1, then k0 to k15 with rows 2 to 17, then x again
         // with 99 (0x18 0x63) and y twice, with 64 and then 65.
         Bytes ids = Bytes{0xB4} + tx("x") + Bytes{0x01};
         for (uint8_t i = 0; i < 16; ++i) ids = ids + tx("k" + std::to_string(i)) + Bytes{static_cast<uint8_t>(i + 2)};
         ids = ids + tx("x") + hex("18 63") + tx("y") + hex("18 40") + tx("y") + hex("18 41");
         return one_table(entry({kTableField, kColumnsField, kGenerationField, tx("row_count") + hex("18 64"),
                                 kIndexField, tx("id_index") + Bytes{0xA2} + tx("map") + ids + tx("built") +
                                                  Bytes{0xF5}}));
       }(),
       [](const PersistedColIndexes& f) { expect_ids(f.tables.at(0).id_index, 18, {{"x", 99}, {"y", 65}, {"k0", 2}}); }},
      {"ids in chunks keep each its own text",
       one_table(entry({kTableField, kColumnsField, kGenerationField, tx("row_count") + Bytes{0x03}, kIndexField,
                        tx("id_index") + Bytes{0xA2} + tx("map") + Bytes{0xBF} + hex("7F 61 61 61 62 FF") +
                            Bytes{0x01} + hex("7F 61 63 61 64 FF") + Bytes{0x02} + tx("x") + Bytes{0x03} +
                            Bytes{0xFF} + tx("built") + Bytes{0xF5}})),
       [](const PersistedColIndexes& f) { expect_ids(f.tables.at(0).id_index, 3, {{"ab", 1}, {"cd", 2}, {"x", 3}}); }},
      {"a column key named twice keeps the later rows",
       one_table(entry({kTableField, kColumnsField, kGenerationField, tx("row_count") + Bytes{0x03},
                        tx("index") + Bytes{0xA3} + tx("map") + Bytes{0xBF} + hex("82 61 63 62 69 35") +
                                  hex("81 01") + hex("82 61 63 62 69 35") + hex("83 03 05 09") + Bytes{0xFF} +
                            tx("built") + Bytes{0xF5} + tx("columns") + Bytes{0x81} + tx("c")})),
       [](const PersistedColIndexes& f) {
         // The index map is indefinite, built comes before columns, and the second [c, i5] entry's
         // rows 3, 5, 9 replace the first entry's row 1.
         const auto& idx = f.tables.at(0).index;
         EXPECT_TRUE(idx.built);
         EXPECT_EQ(idx.columns, std::vector<std::string>{"c"});
         EXPECT_EQ(column_entries(idx), (ColumnEntries{{"c", "i5", {3, 5, 9}}}));
       }},
      {"an ordered key equal to an earlier one replaces its rows",
       one_table(minimal_entry({tx("ordered_index") + Bytes{0xA3} + tx("column") + tx("c") + tx("map") +
                                Bytes{0xA2} + hex("82 01 A1 63 49 6E 74 01") + hex("81 01") +
                                hex("82 01 A1 65 46 6C 6F 61 74 F9 3C 00") + hex("81 02") + tx("built") +
                                Bytes{0xF5}})),
       [](const PersistedColIndexes& f) {
         // Int 1 and Float 1.0 count as the same ordered key here, so the map keeps one entry
         // holding the later rows [2].
         const auto& ord = f.tables.at(0).ordered_index;
         ASSERT_EQ(ord.map->size(), 1u);
         EXPECT_EQ(ord.map->begin()->second.to_vector(), std::vector<int64_t>{2});
       }},
      {"a Float 1.0 in single width",
       one_table(minimal_entry({ordered_field(hex("82 01 A1 65 46 6C 6F 61 74 FA 3F 80 00 00"))})),
       [](const PersistedColIndexes& f) {
         // A single-width 1.0 decodes to the same bits as a double 1.0, though the writer itself
         // would use the half form.
         EXPECT_TRUE(same_key(f.tables.at(0).ordered_index.map->begin()->first.key, SortKey::real(1.0)));
       }},
      {"a Float 1.0 in double width",
       one_table(minimal_entry({ordered_field(hex("82 01 A1 65 46 6C 6F 61 74 FB 3F F0 00 00 00 00 00 00"))})),
       [](const PersistedColIndexes& f) {
         EXPECT_TRUE(same_key(f.tables.at(0).ordered_index.map->begin()->first.key, SortKey::real(1.0)));
       }},
      {"bytes after the top map are ignored", kSmallFile + hex("FF FF 00 1C"),
       [](const PersistedColIndexes& f) { EXPECT_EQ(f.tables.size(), 1u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = conn::decode_sidecar(c.bytes);
    // The streamed message is built only when the assertion fails, so error() is read only after a
    // failed decode; ASSERT stops the loop at the first failure.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    c.check(*got);
  }
}

// ---- What the reader refuses ----

// What the format implies of a table's indexes taken together: a file that
// breaks it (edited by hand and sealed again: the checksum stops no
// deliberate edit) is refused whole, like an undecodable one. The small
// file's table holds one row (row 1, c = 5).
TEST(SidecarDecode, RefusesIndexesNoTableCouldHold) {
  // Replaces the table's id index with a new, built one holding exactly the given ids.
  auto ids = [](PersistedTableIndex& t, std::initializer_list<std::pair<const char*, int64_t>> entries) {
    t.id_index.map = std::make_shared<IdIndexMap>();
    for (const auto& [id, row] : entries) (*t.id_index.map)[id] = row;
    t.id_index.built = true;
  };
  // The table holds `n` rows; the ordered index, which holds one, unbuilt.
  auto more_rows = [](PersistedColIndexes& f, uint64_t n) {
    f.tables[0].row_count = n;
    f.tables[0].ordered_index.built = false;
  };
  struct Case {
    const char* name;
    std::function<void(PersistedColIndexes&)> change;
    bool refused;
  };
  const Case cases[] = {
      {"as written", [](PersistedColIndexes&) {}, false},
      {"one row in each of two columns", [](auto& f) { f.tables[0].index.map->assign("d", "i1", RowList{1}); },
       false},
      {"an unbuilt ordered index of fewer rows",
       [](auto& f) {
         // Two rows with an unbuilt ordered index of one row: an unbuilt index may leave rows out.
         f.tables[0].row_count = 2;
         f.tables[0].ordered_index.built = false;
       },
       false},
      {"an id for the row", [&](auto& f) { ids(f.tables[0], {{"x", 1}}); }, false},
      {"two entries for one table", [](auto& f) { f.tables.push_back(f.tables[0]); }, true},
      {"a row in two lists of one column", [](auto& f) { f.tables[0].index.map->assign("c", "i6", RowList{1}); },
       true},
      {"a column naming more rows than the table holds",
       [](auto& f) { f.tables[0].index.map->assign("c", "i6", RowList{2}); }, true},
      {"a row under two ids", [&](auto& f) { ids(f.tables[0], {{"x", 1}, {"y", 1}}); }, true},
      // Rows within the table's count, so that only a repeat refuses them:
      // rows close together, and rows far apart.
      {"a row in two lists of a column, within the count",
       [&](auto& f) {
         more_rows(f, 2);
         // Row 1 now sits under both i5 and i6 of column c, though the count of 2 would allow two
         // rows.
         f.tables[0].index.map->assign("c", "i6", RowList{1});
       },
       true},
      {"a row in two lists of a column, rows far apart",
       [&](auto& f) {
         more_rows(f, 3);
         // The column holds three rows, within the count of 3, yet row 1 repeats i5's row, with
         // the other row far off at 2^40.
         f.tables[0].index.map->assign("c", "i6", RowList{1, int64_t{1} << 40});
       },
       true},
      {"rows far apart, each once",
       [&](auto& f) {
         more_rows(f, 3);
         // Accepted although neither value lies within 1 to 3: three rows in all, within the
         // count, and none repeats, so only a repeat or an excess count is refused here.
         f.tables[0].index.map->assign("c", "i6", RowList{-(int64_t{1} << 40), int64_t{1} << 40});
       },
       false},
      {"a row under two ids, within the count",
       [&](auto& f) {
         more_rows(f, 2);
         // Two ids on one row, in a table with room for two rows, are refused for the repeat
         // alone.
         ids(f.tables[0], {{"x", 1}, {"y", 1}});
       },
       true},
      {"a row twice in an unbuilt ordered index, within the count",
       [&](auto& f) {
         more_rows(f, 2);
         // Int 6 also lists row 1, so row 1 appears twice in the ordered index although that index
         // is unbuilt.
         add_ordered(f.tables[0].ordered_index, SortKey::integer(6), {1});
       },
       true},
      {"more ids than rows", [&](auto& f) { ids(f.tables[0], {{"x", 1}, {"y", 2}}); }, true},
      {"a row twice in the ordered index",
       [](auto& f) { add_ordered(f.tables[0].ordered_index, SortKey::integer(6), {1}); }, true},
      {"a built ordered index without every row", [](auto& f) { f.tables[0].row_count = 2; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the sealed small file and the writer seals whatever the change
    // produces, so the checksum matches and only the consistency checks can refuse the file.
    PersistedColIndexes file = small_file();
    file.store_id = kStoreId;
    file.epoch = kEpoch;
    c.change(file);
    // The writer encodes without these checks, which is how the inconsistent files are made here.
    auto got = conn::decode_sidecar(conn::encode_sidecar(file));
    if (c.refused) {
      EXPECT_FALSE(got.has_value());
      // Reads the error only after a failed decode, since EXPECT_FALSE above does not stop the
      // case.
      if (!got) {
        EXPECT_EQ(got.error().kind, Kind::Invalid);
      }
    } else {
      // The message, and so error(), is evaluated only when the decode failed.
      EXPECT_TRUE(got.has_value()) << got.error().text();
    }
  }
}

TEST(SidecarDecode, RefusesDamagedAndHostileInput) {
  // A table of ten rows whose unbuilt ordered index has one entry.
  auto ten_rows = [](const Bytes& key, const Bytes& list) {
    // A count of ten rows with an unbuilt ordered index of one entry keeps the file consistent, so
    // a refusal can come only from the key or row list under test.
    return one_table(entry({kTableField, kColumnsField, kGenerationField, tx("row_count") + Bytes{0x0A},
                            kIndexField, ordered_entry_field(key, list)}));
  };
  struct Case {
    const char* name;
    Bytes bytes;
    Kind kind;
  };
  // Truncated means the input ends inside an item, and a length or count larger than the bytes
  // left is reported the same way; Malformed covers bytes that are not well-formed CBOR, such as
  // reserved additional information 28 to 30, a stray break, an indefinite integer, bad UTF-8 or a
  // two-byte simple value below 32; Invalid covers well-formed CBOR of the wrong shape, type or
  // range.
  const Case cases[] = {
      {"empty input", {}, Kind::Truncated},
      {"a text longer than the input", top_with(hex("81 A1 65 74 61 62 6C 65 7B 7F FF FF FF FF FF FF FF")),
       Kind::Truncated},
      {"an array claiming 2^64-1 items", top_with(hex("9B FF FF FF FF FF FF FF FF")), Kind::Truncated},
      {"a map claiming 2^32 entries in a skipped value",
       Bytes{0xA2} + tx("x") + hex("BB 00 00 00 01 00 00 00 00") , Kind::Truncated},
      {"a head cut short", hex("A2 6E 66 6F 72 6D 61 74 5F 76 65 72 73 69 6F 6E 1B 00 00"), Kind::Truncated},
      {"an indefinite map never ended", hex("BF"), Kind::Truncated},
      {"reserved additional information 28", Bytes{0xA2} + tx("format_version") + Bytes{0x1C}, Kind::Malformed},
      {"reserved additional information 30 in a skipped value", Bytes{0xA1} + tx("x") + Bytes{0xDE},
       Kind::Malformed},
      {"a break outside an indefinite item", Bytes{0xA1} + tx("x") + Bytes{0xFF}, Kind::Malformed},
      {"an indefinite integer", Bytes{0xA1} + tx("x") + Bytes{0x1F}, Kind::Malformed},
      {"a key that is not UTF-8", hex("A1 62 C3 28 00"), Kind::Malformed},
      {"a table name that is not UTF-8", one_table(entry({tx("table") + hex("61 FF")})), Kind::Malformed},
      {"a skipped text that is not UTF-8 (surrogate)", Bytes{0xA1} + tx("x") + hex("63 ED A0 80"),
       Kind::Malformed},
      {"a chunk of another kind in a chunked text", one_table(entry({tx("table") + hex("7F 41 61 FF")})),
       Kind::Malformed},
      {"a two-byte simple value below 32", Bytes{0xA1} + tx("x") + hex("F8 10"), Kind::Malformed},
      {"the top item an array", hex("82 03 80"), Kind::Invalid},
      {"format_version absent", Bytes{0xA1} + tx("tables") + Bytes{0x80}, Kind::Invalid},
      {"tables absent", Bytes{0xA1} + tx("format_version") + Bytes{0x03}, Kind::Invalid},
      {"format_version 2^32", Bytes{0xA2} + tx("format_version") + hex("1B 00 00 00 01 00 00 00 00") +
                                  tx("tables") + Bytes{0x80},
       Kind::Invalid},
      {"format_version negative", Bytes{0xA2} + tx("format_version") + Bytes{0x20} + tx("tables") + Bytes{0x80},
       Kind::Invalid},
      {"format_version a text", Bytes{0xA2} + tx("format_version") + tx("3") + tx("tables") + Bytes{0x80},
       Kind::Invalid},
      {"a table entry that is an array", top_with(hex("81 80")), Kind::Invalid},
      {"index absent", one_table(entry({kTableField, kColumnsField, kGenerationField, kRowCountField})),
       Kind::Invalid},
      {"table given twice", one_table(minimal_entry({kTableField})), Kind::Invalid},
      {"generation past 2^63-1", one_table(entry({kTableField, kColumnsField, kRowCountField, kIndexField,
                                                  tx("generation") + hex("1B 80 00 00 00 00 00 00 00")})),
       Kind::Invalid},
      {"generation below -2^63", one_table(entry({kTableField, kColumnsField, kRowCountField, kIndexField,
                                                  tx("generation") + hex("3B 80 00 00 00 00 00 00 00")})),
       Kind::Invalid},
      {"row_count negative", one_table(entry({kTableField, kColumnsField, kGenerationField, kIndexField,
                                              tx("row_count") + Bytes{0x20}})),
       Kind::Invalid},
      {"row_count a float", one_table(entry({kTableField, kColumnsField, kGenerationField, kIndexField,
                                             tx("row_count") + hex("F9 3C 00")})),
       Kind::Invalid},
      {"a tagged row_count", one_table(entry({kTableField, kColumnsField, kGenerationField, kIndexField,
                                              tx("row_count") + hex("C2 41 01")})),
       Kind::Invalid},
      {"a column name that is a byte string", one_table(entry({kTableField, tx("columns") + hex("81 41 63")})),
       Kind::Invalid},
      {"built that is null", one_table(entry_with_index(tx("index") + Bytes{0xA3} + tx("columns") + Bytes{0x80} +
                                                        tx("map") + Bytes{0xA0} + tx("built") + Bytes{0xF6})),
       Kind::Invalid},
      {"built that is 1", one_table(entry_with_index(tx("index") + Bytes{0xA3} + tx("columns") + Bytes{0x80} +
                                                     tx("map") + Bytes{0xA0} + tx("built") + Bytes{0x01})),
       Kind::Invalid},
      {"a column index without built", one_table(entry_with_index(tx("index") + Bytes{0xA2} + tx("columns") +
                                                                  Bytes{0x80} + tx("map") + Bytes{0xA0})),
       Kind::Invalid},
      {"an id index without map", one_table(minimal_entry({tx("id_index") + Bytes{0xA1} + tx("built") +
                                                           Bytes{0xF5}})),
       Kind::Invalid},
      {"a two-item key with one item", one_table(entry_with_index(column_field(hex("81 61 63")))), Kind::Invalid},
      {"a two-item key with no item", one_table(entry_with_index(column_field(hex("9F FF")))), Kind::Invalid},
      {"a two-item key with three items", one_table(entry_with_index(column_field(hex("83 61 63 62 69 35 00")))),
       Kind::Invalid},
      {"a column key that is a text", one_table(entry_with_index(column_field(tx("ci5")))), Kind::Invalid},
      {"a row key that is a text", one_table(entry_with_index(tx("index") + Bytes{0xA3} + tx("columns") +
                                                              Bytes{0x80} + tx("map") + Bytes{0xA1} +
                                                              hex("82 61 63 62 69 35") + hex("81 61 31") +
                                                              tx("built") + Bytes{0xF5})),
       Kind::Invalid},
      {"a sort class of 256", one_table(minimal_entry({ordered_field(hex("82 19 01 00 A1 63 49 6E 74 05"))})),
       Kind::Invalid},
      {"a sort class not its key's", one_table(minimal_entry({ordered_field(hex("82 02 A1 63 49 6E 74 05"))})),
       Kind::Invalid},
      {"an unknown sort key variant", one_table(minimal_entry({ordered_field(hex("82 01 A1 63 69 6E 74 05"))})),
       Kind::Invalid},
      {"an unknown bare sort key", one_table(minimal_entry({ordered_field(hex("82 00 64 6E 75 6C 6C"))})),
       Kind::Invalid},
      {"a bare sort key that needs a payload",
       one_table(minimal_entry({ordered_field(hex("82 01 63 49 6E 74"))})), Kind::Invalid},
      {"a sort key map of two entries",
       one_table(minimal_entry({ordered_field(hex("82 01 A2 63 49 6E 74 05 63 49 6E 74 06"))})), Kind::Invalid},
      {"a sort key map of indefinite length",
       one_table(minimal_entry({ordered_field(hex("82 01 BF 63 49 6E 74 05 FF"))})), Kind::Invalid},
      {"a Null sort key with a payload",
       one_table(minimal_entry({ordered_field(hex("82 00 A1 64 4E 75 6C 6C F6"))})), Kind::Invalid},
      {"a Float payload that is the integer 1",
       one_table(minimal_entry({ordered_field(hex("82 01 A1 65 46 6C 6F 61 74 01"))})), Kind::Invalid},
      {"a Blob byte of 256",
       one_table(minimal_entry({ordered_field(hex("82 03 A1 64 42 6C 6F 62 81 19 01 00"))})), Kind::Invalid},
      {"a Blob payload that is a byte string",
       one_table(minimal_entry({ordered_field(hex("82 03 A1 64 42 6C 6F 62 41 00"))})), Kind::Invalid},
      {"a sort key that is a number", one_table(minimal_entry({ordered_field(hex("82 01 05"))})), Kind::Invalid},
      // Row lists as no index holds them.
      {"an empty row list", one_table(entry_with_index(row_list_field(Bytes{0x80}))), Kind::Invalid},
      {"rows out of order", one_table(entry_with_index(row_list_field(hex("84 09 03 09 05")))), Kind::Invalid},
      {"a row named twice", one_table(entry_with_index(row_list_field(hex("82 01 01")))), Kind::Invalid},
      {"an indefinite empty row list", one_table(entry_with_index(row_list_field(hex("9F FF")))), Kind::Invalid},
      {"an empty row list in the ordered index",
       one_table(minimal_entry({tx("ordered_index") + Bytes{0xA3} + tx("column") + tx("c") + tx("map") +
                                Bytes{0xA1} + hex("82 01 A1 63 49 6E 74 05") + Bytes{0x80} + tx("built") +
                                Bytes{0xF5}})),
       Kind::Invalid},
      // An ordered entry whose key is an integer, as nearly every entry of
      // a large map is, with a fault in its key or rows; in a table of ten
      // rows, so that only the fault refuses it.
      {"ordered rows out of order", ten_rows(hex("82 01 A1 63 49 6E 74 05"), hex("82 02 01")), Kind::Invalid},
      {"an ordered row named twice", ten_rows(hex("82 01 A1 63 49 6E 74 05"), hex("82 01 01")), Kind::Invalid},
      {"an empty ordered row list", ten_rows(hex("82 01 A1 63 49 6E 74 05"), hex("80")), Kind::Invalid},
      {"an ordered row past 2^63-1",
       ten_rows(hex("82 01 A1 63 49 6E 74 05"), hex("81 1B 80 00 00 00 00 00 00 00")), Kind::Invalid},
      {"an Int key past 2^63-1", ten_rows(hex("82 01 A1 63 49 6E 74 1B 80 00 00 00 00 00 00 00"), hex("81 01")),
       Kind::Invalid},
      {"an Int key below -2^63", ten_rows(hex("82 01 A1 63 49 6E 74 3B 80 00 00 00 00 00 00 00"), hex("81 01")),
       Kind::Invalid},
      {"an ordered row list of more rows than follow", ten_rows(hex("82 01 A1 63 49 6E 74 05"), hex("83 01 02")),
       Kind::Invalid},
      {"an ordered row that is a float", ten_rows(hex("82 01 A1 63 49 6E 74 05"), hex("81 F9 3C 00")),
       Kind::Invalid},
      {"an Int key cut short",
       [&] {
         // A well-formed file whose Int key has an eight-byte head holding 2^32.
         const Bytes whole = ten_rows(hex("82 01 A1 63 49 6E 74 1B 00 00 00 01 00 00 00 00"), hex("81 01"));
         // The key's variant text, the eight-byte head byte and the first two of its eight
         // argument bytes.
         const Bytes key = hex("49 6E 74 1B 00 00");
         // Cuts the file just after those bytes, so the input ends inside the Int key's head.
         return Bytes(whole.begin(), std::search(whole.begin(), whole.end(), key.begin(), key.end()) + key.size());
       }(),
       Kind::Truncated},
      {"a checksum in a one-byte head", kSmallFileTop5 + seal_fields(hex("18 07")), Kind::Invalid},
      {"a checksum as a text", kSmallFileTop5 + seal_fields(tx("00000000")), Kind::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = conn::decode_sidecar(c.bytes);
    // ASSERT, so that error() is never read from a successful decode.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind) << got.error().text();
  }
}

TEST(SidecarDecode, NestingBudgetCountsTheTopMap) {
  // The top map takes one level, so 255 nested arrays under it decode and 256 are refused as
  // TooDeep; 100000 checks that nesting far past the limit still ends in that error.
  for (int arrays : {254, 255, 256, 100000}) {
    SCOPED_TRACE(arrays);
    // Each 0x81 opens an array of one item, and the final 0x00, the integer 0, fills the
    // innermost.
    Bytes nested = Bytes(static_cast<size_t>(arrays), 0x81) + Bytes{0x00};
    // A map of three whose first value is the nested junk, skipped as an unknown key, followed by
    // the two required fields.
    Bytes bytes = Bytes{0xA3} + tx("junk") + nested + tx("format_version") + Bytes{0x03} + tx("tables") +
                  Bytes{0x80};
    auto got = conn::decode_sidecar(bytes);
    if (arrays <= 255) {
      EXPECT_TRUE(got.has_value()) << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, Kind::TooDeep);
    }
  }
  // Tags take no level, and a long run of them is read without recursing.
  Bytes tags = Bytes{0xA3} + tx("junk") + Bytes(200000, 0xC6) + Bytes{0x00} + tx("format_version") + Bytes{0x03} +
               tx("tables") + Bytes{0x80};
  EXPECT_TRUE(conn::decode_sidecar(tags).has_value());
}

TEST(SidecarDecode, EveryProperPrefixIsTruncated) {
  // The rich file's long texts and lists give prefixes cut inside heads, texts and long row lists.
  const Bytes whole = conn::encode_sidecar(rich_file());
  // Every length below 400, then every 97th, so the long remainder is sampled; n of 0 is the empty
  // input.
  for (size_t n = 0; n < whole.size(); n += (n < 400 ? 1 : 97)) {
    // Each prefix is a span over whole, so no bytes are copied.
    auto got = conn::decode_sidecar(std::span(whole).first(n));
    ASSERT_FALSE(got.has_value()) << n;
    EXPECT_EQ(got.error().kind, Kind::Truncated) << n << ": " << got.error().text();
  }
}

// Every byte of a file replaced by a handful of values: whatever the
// result, the reader neither crashes nor reads out of bounds (run under
// the sanitizers), and a success still holds a well-formed record.
TEST(SidecarDecode, SurvivesEverySingleByteCorruption) {
  PersistedColIndexes file = rich_file();
  // Dropping the 70000-byte id makes the file that much shorter for the seven decodes per byte
  // below.
  auto& ids = *file.tables[0].id_index.map;
  ids.erase(ids.find(std::string(70000, 'q')));
  const Bytes whole = conn::encode_sidecar(file);
  size_t refused = 0;
  for (size_t i = 0; i < whole.size(); ++i) {
    // The replacements: 0x00, 0x1B (a head with an eight-byte argument), 0x5F (an indefinite byte
    // string), 0x9B (an array with an eight-byte count), 0xBF (an indefinite map), 0xFF (a break)
    // and the original byte with its low bit flipped.
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0x1B}, uint8_t{0x5F}, uint8_t{0x9B}, uint8_t{0xBF},
                      uint8_t{0xFF}, static_cast<uint8_t>(whole[i] ^ 0x01)}) {
      Bytes bad = whole;
      bad[i] = v;
      auto got = conn::decode_sidecar(bad);
      if (!got) {
        ++refused;
        // Any error's offset must lie within the input, its end included.
        EXPECT_LE(got.error().offset, bad.size());
      }
    }
  }
  // At least one of the replacements must be refused.
  EXPECT_GT(refused, 0u);
}

// A table's column-index map decoded on a thread of its own while the rest
// of the file is read, and the checksum summed on another, must give what
// the decode in order gives: the same records for a sound file (each
// table's map, two tables in turn), and for a truncated or damaged one the
// same error, the map's own first wherever the rest of its table would
// fail as well.
TEST(SidecarDecode, AMapDecodedOnAThreadOfItsOwnReadsAsInOrder) {
  PersistedColIndexes file = rich_file();
  auto& ids = *file.tables[0].id_index.map;
  ids.erase(ids.find(std::string(70000, 'q')));
  // Gives the second table a two-row column entry and a row_count of 9, so both tables have a
  // non-empty column-index map.
  file.tables[1].index.map->assign("embedding_pending", "i1", RowList{4, 5});
  file.tables[1].row_count = 9;
  // Sealed: the checksum is summed aside as well.
  file.store_id = "store-1";
  file.epoch = "epoch-1";
  const Bytes whole = conn::encode_sidecar(file);
  auto compare = [](std::span<const uint8_t> bytes, const std::string& what) {
    // Decodes the same bytes with SIZE_MAX and with 0 as the second argument; the two results must
    // agree on success, and on failure in both error text and kind.
    auto in_order = conn::decode_sidecar(bytes, SIZE_MAX);
    auto aside = conn::decode_sidecar(bytes, 0);
    ASSERT_EQ(aside.has_value(), in_order.has_value()) << what;
    if (!in_order) {
      EXPECT_EQ(aside.error().text(), in_order.error().text()) << what;
      EXPECT_EQ(aside.error().kind, in_order.error().kind) << what;
      return;
    }
    // Records are compared by encoding them again, which covers every field the writer writes.
    EXPECT_EQ(conn::encode_sidecar(*aside), conn::encode_sidecar(*in_order)) << what;
    ASSERT_EQ(aside->tables.size(), in_order->tables.size()) << what;
    for (size_t t = 0; t < aside->tables.size(); ++t) {
      // vague_columns, float_columns and whether vague_of points at the table's own map are not
      // among the written fields, so they are compared directly.
      EXPECT_EQ(aside->tables[t].index.vague_columns, in_order->tables[t].index.vague_columns) << what;
      EXPECT_EQ(aside->tables[t].index.float_columns, in_order->tables[t].index.float_columns) << what;
      EXPECT_EQ(aside->tables[t].index.vague_of.lock() == aside->tables[t].index.map,
                in_order->tables[t].index.vague_of.lock() == in_order->tables[t].index.map)
          << what;
    }
  };
  compare(whole, "the whole file");
  auto sound = conn::decode_sidecar(whole, 0);
  ASSERT_TRUE(sound) << sound.error().text();
  // The whole file decoded with 0 must encode back to exactly the same bytes.
  EXPECT_EQ(conn::encode_sidecar(*sound), whole);
  // Every fifth prefix, starting from the empty input.
  for (size_t n = 0; n < whole.size(); n += 5) compare(std::span(whole).first(n), "the first " + std::to_string(n));
  // Every byte about the first map's ends and the second table, and every
  // seventh of the long row lists between them.
  const Bytes after_map = tx("id_index");
  // Offset of the first id_index key text, taken as the point where the first table's column-index
  // map ends.
  const size_t map_end = static_cast<size_t>(
      std::search(whole.begin(), whole.end(), after_map.begin(), after_map.end()) - whole.begin());
  ASSERT_LT(map_end, whole.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    // Every byte in the first 300, within 64 of map_end, or in the last 300 is tried; elsewhere
    // only every seventh byte.
    const bool near_an_end = i < 300 || (i + 64 >= map_end && i < map_end + 64) || i + 300 >= whole.size();
    if (!near_an_end && i % 7 != 0) continue;
    // Three replacements per tried byte: zero, 0xFF and the original with its low bit flipped.
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(whole[i] ^ 0x01)}) {
      Bytes bad = whole;
      bad[i] = v;
      compare(bad, "byte " + std::to_string(i) + " set to " + std::to_string(v));
    }
  }
}

// ---- File names ----

TEST(SidecarPaths, BesideTheStoreFile) {
  struct Case {
    const char* store;
    const char* sidecar;
  };
  // The sidecar is records.colindex in the store file's directory; a bare file name gets ./ and a
  // file in the root keeps its leading slash.
  const Case cases[] = {
      {"x.db", "./records.colindex"},
      {"dir/x.db", "dir/records.colindex"},
      {"/abs/dir/x.db", "/abs/dir/records.colindex"},
      {"/x.db", "/records.colindex"},
      {"./x.db", "./records.colindex"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conn::sidecar_path(c.store), c.sidecar) << c.store;
    // The temporary path is the sidecar path with .tmp appended.
    EXPECT_EQ(conn::sidecar_temp_path(c.store), std::string(c.sidecar) + ".tmp") << c.store;
  }
}

}  // namespace
}  // namespace vmn::engine::testing
