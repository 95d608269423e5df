// The sidecar's records over the CBOR writer and reader (cbor.hpp): the
// layout, the store identity and the checksum are described in
// docs/formats.md ("The column-index sidecar"). Records are maps keyed by
// their field names as texts, written in a fixed order and never sorted;
// the reader takes fields in any order and skips unknown ones. Beyond the
// CBOR reader's own checks it refuses a sort class that does not match its
// key's kind, two-item keys or one-entry sort keys with items to spare, a
// checksum in another head than the four-byte one the writer patches in,
// row lists that are empty or not strictly ascending (an index holds each
// list as an ascending set and drops an entry whose last row goes), and
// tables whose indexes no table could have (check_rows).
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <zlib.h>
#ifdef VMN_ENGINE_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "vmn/engine/conn/cbor.hpp"
#include "vmn/engine/conn/sidecar.hpp"
#include "vmn/engine/index/index.hpp"
#include "vmn/platform/aside_thread.hpp"
#include "vmn/platform/try.hpp"

namespace vmn::engine {

std::string SidecarDecodeError::text() const {
  const char* what = "";
  switch (kind) {
    case Kind::Truncated: what = "truncated"; break;
    case Kind::Malformed: what = "malformed"; break;
    case Kind::Invalid: what = "invalid"; break;
    case Kind::TooDeep: what = "too deeply nested"; break;
    case Kind::Checksum: what = "damaged"; break;
  }
  return std::string(what) + " at byte " + std::to_string(offset) + ": " + message;
}

namespace conn {

namespace {

// A decode error keeps the CBOR reader's kind.
constexpr bool same_kind(SidecarDecodeError::Kind a, cbor::DecodeError::Kind b) {
  return static_cast<int>(a) == static_cast<int>(b);
}
static_assert(same_kind(SidecarDecodeError::Kind::Truncated, cbor::DecodeError::Kind::Truncated) &&
              same_kind(SidecarDecodeError::Kind::Malformed, cbor::DecodeError::Kind::Malformed) &&
              same_kind(SidecarDecodeError::Kind::Invalid, cbor::DecodeError::Kind::Invalid) &&
              same_kind(SidecarDecodeError::Kind::TooDeep, cbor::DecodeError::Kind::TooDeep));

using cbor::Writer;

void write_rows(Writer& w, const RowList& rows) {
  w.array(rows.size());
  for (int64_t key : rows) w.sint(key);
}

void write_names(Writer& w, const std::vector<std::string>& names) {
  w.array(names.size());
  for (const auto& n : names) w.text(n);
}

void write_sort_key(Writer& w, const SortKey& key) {
  switch (key.kind()) {
    case Value::Kind::Null:
      w.text("Null");
      return;
    case Value::Kind::Int:
      w.map(1);
      w.text("Int");
      w.sint(key.as_int());
      return;
    case Value::Kind::Float:
      w.map(1);
      w.text("Float");
      w.real(key.as_float());
      return;
    case Value::Kind::Text:
      w.map(1);
      w.text("Text");
      w.text(key.as_text());
      return;
    case Value::Kind::Blob:
      w.map(1);
      w.text("Blob");
      w.array(key.as_blob().size());
      for (uint8_t b : key.as_blob()) w.unsigned_int(b);
      return;
  }
}

void write_column_index(Writer& w, const ColumnIndex& index) {
  w.map(3);
  w.text("columns");
  write_names(w, index.columns);
  w.text("map");
  if (!index.map) {
    w.map(0);
  } else {
    w.map(index.map->size());
    index.map->for_each([&](std::string_view column, std::string_view key, const RowList& rows) {
      w.array(2);
      w.text(column);
      w.text(key);
      write_rows(w, rows);
    });
  }
  w.text("built");
  w.boolean(index.built);
}

void write_id_index(Writer& w, const IdIndex& index) {
  w.map(2);
  w.text("map");
  if (!index.map) {
    w.map(0);
  } else {
    w.map(index.map->size());
    for (const KeyRowTable::Entry& e : *index.map) {
      w.text(e.key());
      w.sint(e.row);
    }
  }
  w.text("built");
  w.boolean(index.built);
}

void write_ordered_index(Writer& w, const OrderedIndex& index) {
  w.map(3);
  w.text("column");
  w.text(index.column);
  w.text("map");
  w.map(index.map->size());
  for (const auto& [key, rows] : *index.map) {
    w.array(2);
    w.unsigned_int(key.sort_class);
    write_sort_key(w, key.key);
    write_rows(w, rows);
  }
  w.text("built");
  w.boolean(index.built);
}

void write_table(Writer& w, const PersistedTableIndex& t) {
  w.map(7);
  w.text("table");
  w.text(t.table);
  w.text("columns");
  write_names(w, t.columns);
  w.text("generation");
  w.sint(t.generation);
  w.text("row_count");
  w.unsigned_int(t.row_count);
  w.text("index");
  write_column_index(w, t.index);
  w.text("id_index");
  write_id_index(w, t.id_index);
  w.text("ordered_index");
  write_ordered_index(w, t.ordered_index);
}

// zlib's crc32_z(crc, data, n): the same value.
uLong crc_on(uLong crc, const uint8_t* data, size_t n) {
#ifdef VMN_ENGINE_HAVE_LIBDEFLATE
  return libdeflate_crc32(static_cast<uint32_t>(crc), data, n);
#else
  return crc32_z(crc, data, n);
#endif
}

// The checksum of `item` whose four checksum bytes start at `at`: the
// CRC-32 with those bytes taken as zero. `crc` is that of the item's bytes
// before `from` (at most `at`), summed already.
uint32_t item_checksum(std::span<const uint8_t> item, size_t at, uLong crc, size_t from) {
  static constexpr uint8_t kZero[4] = {};
  crc = crc_on(crc, item.data() + from, at - from);
  crc = crc_on(crc, kZero, sizeof kZero);
  crc = crc_on(crc, item.data() + at + 4, item.size() - at - 4);
  return static_cast<uint32_t>(crc);
}
uint32_t item_checksum(std::span<const uint8_t> item, size_t at) {
  return item_checksum(item, at, crc32_z(0L, Z_NULL, 0), 0);
}

// ---- Reading ----

// Any fixed seed: hashes that only find a key given twice.
constexpr uint64_t kRepeatSeed = 0x5A17'C0DE'9E37'79B9ull;

// Whether `rows` (reordered here) names no row twice. Row keys mostly lie
// in a range not much wider than their count: one bit each there, where a
// sort of a million of them took a tenth of an open.
// `keep`: given the bits where they were laid out.
bool all_distinct(std::vector<int64_t>& rows, RowBits* keep = nullptr) {
  if (rows.size() < 2) return true;
  const auto [lo, hi] = std::minmax_element(rows.begin(), rows.end());
  const uint64_t span = static_cast<uint64_t>(*hi) - static_cast<uint64_t>(*lo);
  if (span / 16 < rows.size()) {
    std::vector<uint64_t> seen(static_cast<size_t>(span / 64 + 1));
    const int64_t base = *lo;
    for (int64_t r : rows) {
      const uint64_t b = static_cast<uint64_t>(r) - static_cast<uint64_t>(base);
      const uint64_t bit = uint64_t{1} << (b & 63);
      if (seen[b >> 6] & bit) return false;
      seen[b >> 6] |= bit;
    }
    if (keep != nullptr) {
      keep->base = base;
      keep->count = rows.size();
      keep->bits = std::move(seen);
    }
    return true;
  }
  std::sort(rows.begin(), rows.end());
  return std::adjacent_find(rows.begin(), rows.end()) == rows.end();
}

// Whether two of `hashes` (reordered here) are equal. Two equal hashes fall
// in one bucket of their high bits: a pass marks the buckets hit twice,
// with some sixteen buckets per hash few are, and only the hashes in those
// are sorted. Spreading every hash over buckets to sort each one took a
// sixth of decoding a million-key column.
bool has_repeat(std::vector<uint64_t>& hashes) {
  const size_t n = hashes.size();
  if (n < 2) return false;
  const int bits = std::clamp(static_cast<int>(std::bit_width(n)) + 4, 10, 30);
  const int shift = 64 - bits;
  std::vector<uint64_t> once(size_t{1} << (bits - 6)), twice(size_t{1} << (bits - 6));
  for (uint64_t h : hashes) {
    const uint64_t b = h >> shift;
    const uint64_t bit = uint64_t{1} << (b & 63);
    if (once[b >> 6] & bit) {
      twice[b >> 6] |= bit;
    } else {
      once[b >> 6] |= bit;
    }
  }
  size_t m = 0;
  for (uint64_t h : hashes) {
    const uint64_t b = h >> shift;
    if (twice[b >> 6] >> (b & 63) & 1) hashes[m++] = h;
  }
  const auto last = hashes.begin() + static_cast<std::ptrdiff_t>(m);
  std::sort(hashes.begin(), last);
  return std::adjacent_find(hashes.begin(), last) != last;
}

using cbor::Got;
using cbor::Seq;
using cbor::Step;
using cbor::kArray;
using cbor::kMap;
using cbor::kNegative;
using cbor::kText;
using cbor::kUnsigned;

// The records of a sidecar over the CBOR reader.
class Reader : public cbor::Reader {
 public:
  // A table's column-index map is decoded aside (map_aside) in an input of
  // `map_aside_from` bytes or more.
  Reader(std::span<const uint8_t> in, size_t map_aside_from)
      : cbor::Reader(in, kSidecarMaxDepth), map_aside_from_(map_aside_from) {}

  // The records. When they carry a checksum (`checksummed`), the caller
  // checks it: checksum_at() is where its four bytes start, checksum() the
  // value read there, end() the end of the item.
  Got<PersistedColIndexes> top();
  size_t checksum_at() const { return checksum_at_; }
  uint32_t checksum() const { return checksum_; }
  size_t end() const { return end_; }

 private:
  // A column of a deferred map: the rows its lists name, and whether none
  // twice.
  struct ColumnRows {
    uint64_t rows = 0;
    bool distinct = false;
  };

  // ---- Lists ----

  Got<std::vector<std::string>> names() {
    VMN_LET(s, open(kArray, "a column list is not an array"));
    std::vector<std::string> out;
    out.reserve(reserve_for(*s, 1));
    for (;;) {
      VMN_LET(again, more(*s));
      if (!*again) break;
      VMN_LET(name, text("a column name is not a text"));
      out.push_back(std::move(*name));
    }
    leave();
    return out;
  }

  Got<RowList> rows() {
    RowList out;
    VMN_TRY(each_row([&out](int64_t key) { out.push_back(key); }));
    return out;
  }

  // A row list as an index holds it: at least one row key, ascending, none
  // repeated. Anything else would answer a lookup with rows out of order or
  // twice, and an empty list at an end of the ordered map would give MIN or
  // MAX a value that no row holds. Each row is handed to `f`.
  template <class F>
  Step each_row(F&& f) {
    const size_t at = pos();
    VMN_LET(s, open(kArray, "a row-key list is not an array"));
    bool any = false;
    int64_t last = 0;
    for (;;) {
      VMN_LET(again, more(*s));
      if (!*again) break;
      const size_t key_at = pos();
      VMN_LET(key, signed_int("a row key is not an integer"));
      if (any && *key <= last) return invalid(key_at, "a row-key list that is not strictly ascending");
      f(*key);
      any = true;
      last = *key;
    }
    if (!any) return invalid(at, "an empty row-key list");
    leave();
    return {};
  }

  // ---- Records ----

  template <size_t N>
  static int field_index(const std::string& name, const char* const (&fields)[N]) {
    for (size_t i = 0; i < N; ++i)
      if (name == fields[i]) return static_cast<int>(i);
    return -1;
  }

  static bool has_all(uint32_t seen, uint32_t required) { return (seen & required) == required; }

  Got<SortKey> sort_key() {
    const size_t at = pos();
    VMN_TRY(enter(at));
    VMN_LET(h, head());
    if (h->major == kText) {
      std::string variant;
      VMN_TRY(string_after(*h, &variant));
      if (variant != "Null") {
        if (variant == "Int" || variant == "Float" || variant == "Text" || variant == "Blob")
          return invalid(at, "a sort key variant with a payload written bare");
        return invalid(at, "no such sort key variant");
      }
      leave();
      return SortKey::null();
    }
    if (h->major != kMap || h->indefinite() || h->arg != 1)
      return invalid(at, "a sort key is neither a text nor a map of one entry");
    std::string scratch;
    VMN_LET(variant, text_view("a sort key variant is not a text", scratch));
    Got<SortKey> out = invalid(at, "no such sort key variant");
    if (*variant == "Int") {
      VMN_LET(v, signed_int("Int payload is not an integer"));
      out = SortKey::integer(*v);
    } else if (*variant == "Float") {
      VMN_LET(v, real("Float payload is not a float"));
      out = SortKey::real(*v);
    } else if (*variant == "Text") {
      VMN_LET(v, text("Text payload is not a text"));
      out = SortKey::text(std::move(*v));
    } else if (*variant == "Blob") {
      VMN_LET(v, blob());
      out = SortKey::blob(std::move(*v));
    } else if (*variant == "Null") {
      out = invalid(at, "a Null sort key with a payload");
    }
    leave();
    return out;
  }

  Got<vmn::store::Bytes> blob() {
    VMN_LET(s, open(kArray, "Blob payload is not an array"));
    vmn::store::Bytes out;
    out.reserve(reserve_for(*s, 1));
    for (;;) {
      VMN_LET(again, more(*s));
      if (!*again) break;
      VMN_LET(b, unsigned_int("a Blob byte is not an integer", 255));
      out.push_back(static_cast<uint8_t>(*b));
    }
    leave();
    return out;
  }

  // Map keys of two items: `first` and `second` read them in turn. A key
  // with fewer items, or (never written) with more, is refused.
  template <class First, class Second>
  Step pair_key(First&& first, Second&& second) {
    const size_t at = pos();
    VMN_LET(s, open(kArray, "a map key is not an array"));
    for (int item = 0; item < 2; ++item) {
      VMN_LET(again, more(*s));
      if (!*again) return invalid(at, "a map key with fewer than two items");
      VMN_TRY(item == 0 ? first() : second());
    }
    VMN_LET(again, more(*s));
    if (*again) return invalid(at, "a map key with more than two items");
    leave();
    return {};
  }

  // The column index map, its keys deferred: each column's keys are
  // entered at the column's first use (ColumnIndexMap::defer), so a reader
  // of one column pays for hashing that column alone, and each table is
  // sized once for its keys. A map that names a key twice in one column
  // (never written: a later entry replaces an earlier one) is read again
  // through column_map(), as deferred keys would join the two lists.
  Got<ColumnIndexMap> deferred_column_map() {
    const size_t at = pos();
    VMN_LET(s, open(kMap, "a column index map is not a map"));
    // Each column's keys in parts of a bounded size, as enter() takes
    // them: one part grown by doubling copied a million rows' keys over
    // and over, each time into memory touched for the first time.
    constexpr size_t kPartRows = size_t{1} << 16;
    struct Column {
      std::string name;
      ColumnKeyTable hasher;
      std::vector<ColumnKeyBatch> keys;
      std::vector<uint64_t> hashes;  // one per entry
      bool vague = false, floats = false;
    };
    std::vector<Column> columns;
    std::string column_scratch, key_scratch;
    for (;;) {
      VMN_LET(again, more(*s));
      if (!*again) break;
      std::string_view column, key;
      VMN_TRY(pair_key(
          [&]() -> Step {
            VMN_LET(t, text_view("a column key's column is not a text", column_scratch));
            column = *t;
            return {};
          },
          [&]() -> Step {
            VMN_LET(t, text_view("a column key's key text is not a text", key_scratch));
            key = *t;
            return {};
          }));
      Column* c = nullptr;
      for (Column& have : columns)
        if (have.name == column) c = &have;
      if (c == nullptr) {
        c = &columns.emplace_back(Column{std::string(column), ColumnKeyTable(kRepeatSeed), {}, {}});
        c->keys.emplace_back();
      }
      c->hashes.push_back(c->hasher.hash_of(key));
      if (!key.empty()) {
        c->floats = c->floats || key.front() == 'f';
        c->vague = c->vague || exec::key_text_is_vague(key);
      }
      // `key` may view the scratch that a chunked text was put together in:
      // the part takes its own copy of it, once, and its other rows there
      // name it again.
      bool in_part = false;
      VMN_TRY(each_row([&](int64_t row) {
        if (c->keys.back().items.size() == kPartRows) {
          const size_t texts = c->keys.back().texts.size();
          c->keys.emplace_back();
          c->keys.back().items.reserve(kPartRows);
          c->keys.back().texts.reserve(texts);
          in_part = false;
        }
        if (in_part) {
          c->keys.back().add_again(row);
        } else {
          c->keys.back().add(row, key);
          in_part = true;
        }
      }));
    }
    leave();
    bool repeated = false;
    for (Column& c : columns) repeated = repeated || has_repeat(c.hashes);
    if (repeated) {
      rewind(at);
      return column_map();
    }
    ColumnIndexMap out;
    column_rows_.emplace();
    vague_.clear();
    floats_.clear();
    for (Column& c : columns) {
      std::vector<int64_t> rows;
      rows.reserve((c.keys.size() - 1) * kPartRows + c.keys.back().items.size());
      for (const ColumnKeyBatch& part : c.keys)
        for (const auto& item : part.items) rows.push_back(item.row);
      column_rows_->push_back({rows.size(), all_distinct(rows)});
      if (c.vague) vague_.insert(c.name);
      if (c.floats) floats_.insert(c.name);
      out.defer(c.name, std::move(c.keys));
    }
    return out;
  }

  Got<ColumnIndexMap> column_map() {
    VMN_LET(s, open(kMap, "a column index map is not a map"));
    ColumnIndexMap out;
    std::string column, key;
    for (;;) {
      VMN_LET(again, more(*s));
      if (!*again) break;
      VMN_TRY(pair_key(
          [&]() -> Step {
            VMN_LET(t, text("a column key's column is not a text"));
            column = std::move(*t);
            return {};
          },
          [&]() -> Step {
            VMN_LET(t, text("a column key's key text is not a text"));
            key = std::move(*t);
            return {};
          }));
      VMN_LET(list, rows());
      out.assign(column, key, std::move(*list));
    }
    leave();
    return out;
  }

  // The ids go in as they are read, each slot fetched some ids ahead of its
  // entry: entering each as it was read waited on a cache miss for it, and
  // reading them all first held a million (id, row) pairs and their hashes
  // in 32 MB touched for nothing else. The table is sized for the ids the
  // map's head counts, as far as the rest of the input could hold them at
  // 16 bytes each (the writer's ids with their rows take more): a map of
  // shorter ones grows it as it fills, and a head that overstates its count
  // reserves no more than the input's size.
  Got<IdIndexMap> id_map() {
    constexpr size_t kSizedIdBytes = 16;
    VMN_LET(s, open(kMap, "an id index map is not a map"));
    IdIndexMap out(reserve_for(*s, kSizedIdBytes), fresh_hash_seed());
    std::deque<std::string> chunked;  // ids that came in chunks
    std::string scratch;
    struct Pending {
      std::string_view id;
      int64_t row = 0;
      uint64_t hash = 0;
    };
    constexpr size_t kAhead = 8;
    std::array<Pending, kAhead> ahead;
    size_t read = 0;  // ids read; the last kAhead of them wait to go in
    auto enter = [&out](const Pending& p) {
      // An id named again keeps its later row.
      auto [entry, fresh] = out.try_emplace_hashed(p.id, p.hash, p.row);
      if (!fresh) entry->row = p.row;
    };
    for (;;) {
      VMN_LET(again, more(*s));
      if (!*again) break;
      VMN_LET(id, text_view("an id is not a text", scratch));
      std::string_view kept = *id;
      if (kept.data() == scratch.data()) kept = chunked.emplace_back(scratch);
      VMN_LET(row, signed_int("an id's row key is not an integer"));
      Pending& p = ahead[read % kAhead];
      if (read >= kAhead) enter(p);
      p = Pending{kept, *row, out.hash_of(kept)};
      out.prefetch(p.hash);
      ++read;
    }
    leave();
    for (size_t i = read > kAhead ? read - kAhead : 0; i < read; ++i) enter(ahead[i % kAhead]);
    return out;
  }

  // The argument of the head at `p` of `in`, when its additional
  // information holds it or gives its length (no indefinite length); `p`
  // then moves past the head.
  static bool plain_arg(std::span<const uint8_t> in, size_t& p, uint64_t& arg) {
    const uint8_t info = in[p] & 31;
    if (info < 24) {
      arg = info;
      ++p;
      return true;
    }
    if (info > 27) return false;
    const size_t n = size_t{1} << (info - 24);
    if (in.size() - p - 1 < n) return false;
    arg = 0;
    for (size_t k = 1; k <= n; ++k) arg = (arg << 8) | in[p + k];
    p += 1 + n;
    return true;
  }

  // An integer in [-2^63, 2^63) at `p`, as signed_int() reads it.
  static bool plain_int(std::span<const uint8_t> in, size_t& p, int64_t& v) {
    if (p >= in.size() || (in[p] >> 5) > kNegative) return false;
    const bool negative = (in[p] >> 5) == kNegative;
    uint64_t arg;
    if (!plain_arg(in, p, arg) || arg > static_cast<uint64_t>(INT64_MAX)) return false;
    v = negative ? -1 - static_cast<int64_t>(arg) : static_cast<int64_t>(arg);
    return true;
  }

  // An entry of the ordered map whose key is an integer of class
  // `int_class` (below 24), read straight off the bytes: nearly every
  // entry of a large map, each of which took a dozen calls read item by
  // item. False, having read nothing, for any other entry and for any
  // fault; the caller then reads it item by item, which says what is wrong.
  bool plain_int_entry(uint8_t int_class, IndexKey& key, RowList& list) {
    const std::span<const uint8_t> in = input();
    // [class, {"Int": key}]: the key's array and its map nest two deep.
    static constexpr uint8_t kHead[] = {0x82, 0, 0xA1, 0x63, 'I', 'n', 't'};
    size_t p = pos();
    if (levels_left() < 2 || in.size() - p < sizeof kHead || in[p] != kHead[0] || in[p + 1] != int_class ||
        std::memcmp(&in[p + 2], &kHead[2], sizeof kHead - 2) != 0)
      return false;
    p += sizeof kHead;
    int64_t k;
    uint64_t n;
    if (!plain_int(in, p, k) || p >= in.size() || (in[p] >> 5) != kArray || !plain_arg(in, p, n) || n == 0)
      return false;
    const size_t listed = ordered_rows_.size();
    int64_t last = 0;
    for (uint64_t i = 0; i < n; ++i) {
      int64_t row;
      if (!plain_int(in, p, row) || (i > 0 && row <= last)) {
        list = RowList();
        ordered_rows_.resize(listed);
        return false;
      }
      list.push_back(row);
      ordered_rows_.push_back(row);
      last = row;
    }
    key.sort_class = int_class;
    key.key = SortKey::integer(k);
    pass_to(p);
    return true;
  }

  // Sets ordered_rows_ to the rows the map lists, in the file's order.
  Got<OrderedIndexMap> ordered_map() {
    ordered_rows_.clear();
    ordered_rows_whole_ = true;
    VMN_LET(s, open(kMap, "an ordered index map is not a map"));
    // A row or more per key, and a key with its list takes five bytes at
    // least.
    ordered_rows_.reserve(reserve_for(*s, 5));
    OrderedIndexMap out;
    const uint8_t int_class = eval::sort_class(SortKey::integer(0));
    for (;;) {
      VMN_LET(again, more(*s));
      if (!*again) break;
      const size_t at = pos();
      IndexKey key;
      RowList list;
      if (int_class < 24 && plain_int_entry(int_class, key, list)) {
        file_ordered(out, std::move(key), std::move(list));
        continue;
      }
      VMN_TRY(pair_key(
          [&]() -> Step {
            VMN_LET(c, unsigned_int("a sort class is not an integer", 255));
            key.sort_class = static_cast<uint8_t>(*c);
            return {};
          },
          [&]() -> Step {
            VMN_LET(k, sort_key());
            key.key = std::move(*k);
            return {};
          }));
      // A key filed under another kind's class would sit among that kind's
      // keys and mislead every ordered read.
      if (key.sort_class != eval::sort_class(key.key))
        return invalid(at, "a sort class that does not match its key");
      VMN_TRY(each_row([&](int64_t row) {
        list.push_back(row);
        ordered_rows_.push_back(row);
      }));
      file_ordered(out, std::move(key), std::move(list));
    }
    leave();
    return out;
  }

  void file_ordered(OrderedIndexMap& out, IndexKey key, RowList list) {
    // A file written from a map lists its keys in the map's order: each
    // goes at the end, where a build puts it, with no search for its place.
    if (out.empty() || exec::IndexKeyLess{}(out.back().first, key)) {
      out.append(std::move(key)) = std::move(list);
    } else {
      // A key that comes again replaces the rows listed before it.
      ordered_rows_whole_ = false;
      out.insert_or_assign(std::move(key), std::move(list));
    }
  }

  Got<ColumnIndex> column_index() {
    static constexpr const char* kFields[] = {"columns", "map", "built"};
    ColumnIndex out;
    const size_t at = pos();
    VMN_LET(seen, record("a column index is not a map", [&](const std::string& name) -> Got<int> {
      const int i = field_index(name, kFields);
      if (i == 0) {
        VMN_LET(v, names());
        out.columns = std::move(*v);
      } else if (i == 1) {
        column_rows_.reset();
        if (aside_ == nullptr && input().size() >= map_aside_from_) {
          VMN_LET(went, map_aside());
          if (*went) return i;
        }
        VMN_LET(v, deferred_column_map());
        out.map = std::make_shared<ColumnIndexMap>(std::move(*v));
        if (column_rows_) {
          // The sets a reader would otherwise work out from every key of
          // every column, entering them all.
          out.vague_columns = vague_;
          out.float_columns = floats_;
          out.vague_of = out.map;
        }
      } else if (i == 2) {
        VMN_LET(v, boolean("built is not a boolean"));
        out.built = *v;
      }
      return i;
    }));
    if (!has_all(*seen, 0b111)) return invalid(at, "a column index lacks a field");
    return out;
  }

  Got<IdIndex> id_index() {
    static constexpr const char* kFields[] = {"map", "built"};
    IdIndex out = empty_id_index();
    const size_t at = pos();
    VMN_LET(seen, record("an id index is not a map", [&](const std::string& name) -> Got<int> {
      const int i = field_index(name, kFields);
      if (i == 0) {
        VMN_LET(v, id_map());
        out.map = std::make_shared<IdIndexMap>(std::move(*v));
      } else if (i == 1) {
        VMN_LET(v, boolean("built is not a boolean"));
        out.built = *v;
      }
      return i;
    }));
    if (!has_all(*seen, 0b11)) return invalid(at, "an id index lacks a field");
    return out;
  }

  static IdIndex empty_id_index() {
    IdIndex out;
    out.map = std::make_shared<IdIndexMap>(fresh_hash_seed());
    out.repeated = std::make_shared<IdRepeatSet>(0, SeededHash{fresh_hash_seed()});
    return out;
  }

  Got<OrderedIndex> ordered_index() {
    static constexpr const char* kFields[] = {"column", "map", "built"};
    OrderedIndex out;
    const size_t at = pos();
    VMN_LET(seen, record("an ordered index is not a map", [&](const std::string& name) -> Got<int> {
      const int i = field_index(name, kFields);
      if (i == 0) {
        VMN_LET(v, text("an ordered column is not a text"));
        out.column = std::move(*v);
      } else if (i == 1) {
        VMN_LET(v, ordered_map());
        out.map = std::make_shared<OrderedIndexMap>(std::move(*v));
        ordered_rows_of_ = ordered_rows_whole_ ? out.map.get() : nullptr;
      } else if (i == 2) {
        VMN_LET(v, boolean("built is not a boolean"));
        out.built = *v;
      }
      return i;
    }));
    if (!has_all(*seen, 0b111)) return invalid(at, "an ordered index lacks a field");
    return out;
  }

  Step table_field(int i, PersistedTableIndex& out) {
    switch (i) {
      case 0: {
        VMN_LET(v, text("table is not a text"));
        out.table = std::move(*v);
        return {};
      }
      case 1: {
        VMN_LET(v, names());
        out.columns = std::move(*v);
        return {};
      }
      case 2: {
        VMN_LET(v, signed_int("generation is not an integer"));
        out.generation = *v;
        return {};
      }
      case 3: {
        VMN_LET(v, unsigned_int("row_count is not an integer", std::numeric_limits<uint64_t>::max()));
        out.row_count = *v;
        return {};
      }
      case 4: {
        VMN_LET(v, column_index());
        out.index = std::move(*v);
        return {};
      }
      case 5: {
        VMN_LET(v, id_index());
        out.id_index = std::move(*v);
        return {};
      }
      case 6: {
        VMN_LET(v, ordered_index());
        out.ordered_index = std::move(*v);
        return {};
      }
      default:
        return {};
    }
  }

  Got<PersistedTableIndex> table() {
    static constexpr const char* kFields[] = {"table", "columns", "generation", "row_count",
                                              "index", "id_index", "ordered_index"};
    PersistedTableIndex out;
    out.id_index = empty_id_index();
    column_rows_.reset();
    ordered_rows_of_ = nullptr;
    const size_t at = pos();
    auto seen = record("a table entry is not a map", [&](const std::string& name) -> Got<int> {
      const int i = field_index(name, kFields);
      VMN_TRY(table_field(i, out));
      return i;
    });
    VMN_TRY(take_aside(seen.has_value(), out.index));
    if (!seen) return std::unexpected(std::move(seen).error());
    // "id_index" and "ordered_index" may be absent: they stay empty, unbuilt.
    if (!has_all(*seen, 0b11111)) return invalid(at, "a table entry lacks a required field");
    // The rows the decode of its ordered map listed, where they are what
    // the map holds.
    std::vector<int64_t>* ordered_rows =
        out.ordered_index.map && ordered_rows_of_ == out.ordered_index.map.get() ? &ordered_rows_ : nullptr;
    VMN_TRY(check_rows(out, column_rows_, ordered_rows, at));
    return out;
  }

  // A column-index map of a large file is most of its decode: it is decoded
  // on a thread of its own, by a reader standing where this one stands,
  // while this one reads past it (as well formed) and goes on with the rest
  // of the table. False when no thread starts: the caller decodes it.
  Got<bool> map_aside() {
    auto job = std::make_unique<AsideMap>();
    AsideMap* j = job.get();
    const std::span<const uint8_t> in = input();
    const size_t at = pos();
    const int levels = depth();
    const bool started = j->thread.start([j, in, at, levels] {
      Reader sub(in, SIZE_MAX);
      sub.resume(at, levels);
      j->map = sub.deferred_column_map();
      j->column_rows = std::move(sub.column_rows_);
      j->vague = std::move(sub.vague_);
      j->floats = std::move(sub.floats_);
    });
    if (!started) return false;
    aside_ = std::move(job);
    // Only where the map ends is wanted here: its texts are checked by its
    // own decode.
    if (auto past = skip(false); !past) {
      // The map is not well formed, so its decode fails as well, where the
      // reading in order would have failed first.
      aside_->thread.join();
      aside_->thread.rethrow_failure();
      const Got<ColumnIndexMap> map = std::move(*aside_->map);
      aside_.reset();
      if (!map) return std::unexpected(map.error());
      return std::unexpected(std::move(past).error());
    }
    return true;
  }

  // The map decoded aside for the table just read (`read`: whether the rest
  // of it was), put where decoding it in order would have put it: into
  // `index`, and the columns' rows for check_rows. Its failure comes first,
  // as its bytes come before anything the rest of the table failed on.
  Step take_aside(bool read, ColumnIndex& index) {
    if (aside_ == nullptr) return {};
    std::unique_ptr<AsideMap> job = std::move(aside_);
    job->thread.join();
    job->thread.rethrow_failure();
    Got<ColumnIndexMap>& map = *job->map;
    if (!map) return std::unexpected(map.error());
    if (!read) return {};
    index.map = std::make_shared<ColumnIndexMap>(std::move(*map));
    column_rows_ = std::move(job->column_rows);
    if (column_rows_) {
      index.vague_columns = std::move(job->vague);
      index.float_columns = std::move(job->floats);
      index.vague_of = index.map;
    }
    return {};
  }

  // What the format implies of one table's indexes beyond each list on its
  // own. A row holds one value in each column, one id and one ordered value,
  // so it sits in at most one of a column's lists, once among the ids and
  // once in the ordered index; none of them names more rows than the table
  // holds; and a built ordered index holds every row, NULLs too. The
  // checksum stops no deliberate edit: a file edited and sealed again that
  // breaks one of these would answer reads with rows twice, or leave rows
  // out, and is refused instead.
  // `column_rows`: each column's rows as a deferred map was read with
  // (deferred keys are not looked at here, which would enter them).
  // `ordered_rows`: the rows the ordered map holds, where the decode
  // listed them (reordered here), else null.
  static Step check_rows(PersistedTableIndex& e, const std::optional<std::vector<ColumnRows>>& column_rows,
                         std::vector<int64_t>* ordered_rows, size_t at) {
    if (column_rows) {
      for (const ColumnRows& c : *column_rows)
        if (c.rows > e.row_count || !c.distinct)
          return invalid(at, "a column's lists name a row twice or too many rows");
    } else if (e.index.map) {
      std::map<std::string_view, std::vector<int64_t>> by_column;
      e.index.map->for_each([&](std::string_view column, std::string_view, const RowList& rows) {
        std::vector<int64_t>& all = by_column[column];
        all.insert(all.end(), rows.begin(), rows.end());
      });
      for (auto& [column, rows] : by_column)
        if (!at_most_once(rows, e.row_count)) return invalid(at, "a column's lists name a row twice or too many rows");
    }
    if (e.id_index.map) {
      std::vector<int64_t> rows;
      rows.reserve(e.id_index.map->size());
      for (const KeyRowTable::Entry& id : *e.id_index.map) rows.push_back(id.row);
      if (!at_most_once(rows, e.row_count)) return invalid(at, "the ids name a row twice or too many rows");
    }
    std::vector<int64_t> listed;
    if (ordered_rows == nullptr) {
      for (const auto& [key, rows] : *e.ordered_index.map) listed.insert(listed.end(), rows.begin(), rows.end());
      ordered_rows = &listed;
    }
    std::vector<int64_t>& ordered = *ordered_rows;
    auto bits = std::make_shared<RowBits>();
    if (ordered.size() > e.row_count || !all_distinct(ordered, bits.get()))
      return invalid(at, "the ordered index names a row twice or too many rows");
    if (!bits->bits.empty()) e.ordered_row_bits = std::move(bits);
    if (e.ordered_index.built && ordered.size() != e.row_count)
      return invalid(at, "a built ordered index without every row");
    return {};
  }

  // Whether `rows` (reordered here) names no row twice and at most `limit`.
  static bool at_most_once(std::vector<int64_t>& rows, uint64_t limit) {
    return rows.size() <= limit && all_distinct(rows);
  }

  // Set by deferred_column_map() for the table being read, with the
  // columns holding vague and float keys.
  std::optional<std::vector<ColumnRows>> column_rows_;
  // The rows of the last ordered map decoded, and that map where no key of
  // it came twice (else null).
  std::vector<int64_t> ordered_rows_;
  bool ordered_rows_whole_ = true;
  const OrderedIndexMap* ordered_rows_of_ = nullptr;
  std::unordered_set<std::string> vague_, floats_;

  size_t map_aside_from_;
  // A map being decoded aside, with what its reader leaves.
  struct AsideMap {
    std::optional<Got<ColumnIndexMap>> map;
    std::optional<std::vector<ColumnRows>> column_rows;
    std::unordered_set<std::string> vague, floats;
    vmn::AsideThread thread;  // last: joined before the rest goes
  };
  std::unique_ptr<AsideMap> aside_;

  size_t checksum_at_ = 0;
  uint32_t checksum_ = 0;
  size_t end_ = 0;
};

Got<PersistedColIndexes> Reader::top() {
  static constexpr const char* kFields[] = {"format_version", "tables", "store_id", "checksum", "epoch"};
  PersistedColIndexes out;
  VMN_LET(seen, record("the top item is not a map", [&](const std::string& name) -> Got<int> {
    const int i = field_index(name, kFields);
    if (i == 0) {
      VMN_LET(v, unsigned_int("format_version is not an integer", 0xFFFFFFFF));
      out.format_version = static_cast<uint32_t>(*v);
    } else if (i == 2) {
      VMN_LET(v, text("store_id is not a text"));
      out.store_id = std::move(*v);
    } else if (i == 4) {
      VMN_LET(v, text("epoch is not a text"));
      out.epoch = std::move(*v);
    } else if (i == 3) {
      VMN_LET(h, head());
      if (h->major != kUnsigned || h->info != 26)
        return invalid(h->at, "checksum is not an unsigned integer in a four-byte head");
      checksum_at_ = pos() - 4;
      checksum_ = static_cast<uint32_t>(h->arg);
    } else if (i == 1) {
      VMN_LET(s, open(kArray, "tables is not an array"));
      out.tables.clear();
      for (;;) {
        VMN_LET(again, more(*s));
        if (!*again) break;
        VMN_LET(t, table());
        out.tables.push_back(std::move(*t));
      }
      leave();
    }
    return i;
  }));
  if (!has_all(*seen, 0b11)) return invalid(0, "the top record lacks a field");
  // One entry per table: a second would stand for the same rows.
  std::vector<std::string_view> names;
  names.reserve(out.tables.size());
  for (const PersistedTableIndex& t : out.tables) names.push_back(t.table);
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return invalid(0, "two entries for one table");
  out.checksummed = (*seen & 0b1000) != 0;
  end_ = pos();
  return out;
}

}  // namespace

std::string sidecar_path(std::string_view store_path) {
  const size_t slash = store_path.rfind('/');
  if (slash == std::string_view::npos) return "./" + std::string(kSidecarFileName);
  return std::string(store_path.substr(0, slash + 1)) + std::string(kSidecarFileName);
}

std::string sidecar_temp_path(std::string_view store_path) {
  // "records.colindex" with its extension "colindex" replaced by "colindex.tmp".
  return sidecar_path(store_path) + ".tmp";
}

std::vector<uint8_t> encode_sidecar(const PersistedColIndexes& records) {
  const bool sealed = !records.store_id.empty();
  Writer w;
  w.map(sealed ? 5 : 2);
  w.text("format_version");
  w.unsigned_int(records.format_version);
  w.text("tables");
  w.array(records.tables.size());
  for (const auto& t : records.tables) write_table(w, t);
  if (sealed) {
    w.text("store_id");
    w.text(records.store_id);
    w.text("epoch");
    w.text(records.epoch);
    w.text("checksum");
    w.unsigned_int32(0);
    const size_t at = w.size() - 4;
    w.patch_be32(at, item_checksum(w.bytes(), at));
  }
  return w.take();
}

std::expected<PersistedColIndexes, SidecarDecodeError> decode_sidecar(std::span<const uint8_t> bytes,
                                                                     size_t map_aside_from) {
  using Kind = SidecarDecodeError::Kind;
  try {
    // A large file's checksum reads all of it once more: its bytes up to
    // near the end (where the writer puts the checksum) are summed on a
    // thread of their own while the records are read. A checksum found
    // before them is summed here, from the start.
    constexpr size_t kTail = size_t{4} << 10;
    vmn::AsideThread summing;
    uLong summed = crc32_z(0L, Z_NULL, 0);
    size_t summed_to = 0;
    if (bytes.size() >= map_aside_from && bytes.size() > kTail) {
      const size_t upto = bytes.size() - kTail;
      if (summing.start([&summed, bytes, upto] { summed = crc_on(summed, bytes.data(), upto); })) summed_to = upto;
    }
    Reader reader(bytes, map_aside_from);
    auto records = reader.top();
    summing.join();
    summing.rethrow_failure();
    if (!records) {
      const cbor::DecodeError& e = records.error();
      return std::unexpected(SidecarDecodeError{static_cast<Kind>(e.kind), e.offset, e.message});
    }
    if (records->checksummed) {
      const std::span<const uint8_t> item = bytes.first(reader.end());
      const size_t at = reader.checksum_at();
      const uint32_t sum = at >= summed_to && item.size() >= summed_to ? item_checksum(item, at, summed, summed_to)
                                                                      : item_checksum(item, at);
      if (sum != reader.checksum())
        return std::unexpected(
            SidecarDecodeError{Kind::Checksum, at - 1, "the checksum does not match the content"});
    }
    return std::move(*records);
  } catch (const std::bad_alloc&) {
    return std::unexpected(SidecarDecodeError{Kind::Invalid, 0, "out of memory"});
  } catch (const std::length_error&) {
    return std::unexpected(SidecarDecodeError{Kind::Invalid, 0, "out of memory"});
  }
}

}  // namespace conn
}  // namespace vmn::engine
