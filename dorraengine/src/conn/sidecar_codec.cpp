// The sidecar's bytes.
//
// The file is one CBOR item (RFC 8949), written in the preferred
// serialization: every head in its shortest form (argument 0..23 in the
// initial byte, then 1, 2, 4 or 8 big-endian bytes), definite lengths only,
// no tags, no simple values but false (F4) and true (F5), and each float in
// the shortest of half, single and double precision that gives back the same
// 64-bit pattern. Records are maps keyed by their field names as texts, keys
// in this order and never sorted:
//
//   top              {"format_version": uint, "tables": [table...],
//                     "store_id": text, "checksum": uint}
//   table            {"table": text, "columns": [text...], "generation": int,
//                     "row_count": uint, "index": column index,
//                     "id_index": id index, "ordered_index": ordered index}
//   column index     {"columns": [text...],
//                     "map": {[column text, key text]: [row int...]},
//                     "built": bool}
//   id index         {"map": {id text: row int}, "built": bool}
//   ordered index    {"column": text,
//                     "map": {[sort class uint, sort key]: [row int...]},
//                     "built": bool}
//   sort key         "Null" | {"Int": int} | {"Float": float}
//                    | {"Text": text} | {"Blob": [byte uint...]}
//
// "store_id" and "checksum" are written only in a file for a store (every
// file that persisting writes); readers that know only the first two keys
// skip them. "checksum" is the CRC-32 (IEEE, zlib's) of the whole item with
// the checksum's own four bytes taken as zero, and is always written with a
// four-byte head (1A), the one head not in its shortest form, so that it can
// be filled in last.
//
// The reader is more lenient than the writer: heads of any width, maps,
// arrays and texts of indefinite length, record fields in any order, and
// unknown record fields skipped with their values. It refuses tags and byte
// strings where it expects something of its own, a sort class that does not
// match its key's kind, two-item keys or one-entry sort keys with items to
// spare, and row lists that are empty or not strictly ascending (the writer
// produces none of these: an index drops an entry whose last row goes, and
// holds each list as an ascending set).
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include <zlib.h>

#include "vmn/platform/try.hpp"
#include "vmn/engine/sidecar.hpp"
#include "vmn/platform/utf8.hpp"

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

// ---- Major types and simple values ----
constexpr uint8_t kUnsigned = 0, kNegative = 1, kBytes = 2, kText = 3, kArray = 4, kMap = 5,
                  kTag = 6, kSimple = 7;
constexpr uint8_t kFalse = 0xF4, kTrue = 0xF5, kBreak = 0xFF;
constexpr uint8_t kIndefinite = 31;

// ---- Floats ----

// The pattern of `bits` (a double) in a narrower IEEE format of `ebits`
// exponent and `mbits` mantissa bits, when that format holds it exactly.
std::optional<uint32_t> narrow_float(uint64_t bits, int ebits, int mbits) {
  const uint32_t sign = static_cast<uint32_t>(bits >> 63) << (ebits + mbits);
  const int e = static_cast<int>((bits >> 52) & 0x7FF);
  const uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  const int shift = 52 - mbits;
  const uint64_t dropped = (uint64_t{1} << shift) - 1;
  const int bias = (1 << (ebits - 1)) - 1;
  if (e == 0x7FF) {  // infinity or NaN: the payload must survive
    if (m & dropped) return std::nullopt;
    return sign | (((uint32_t{1} << ebits) - 1) << mbits) | static_cast<uint32_t>(m >> shift);
  }
  if (e == 0) {  // zero; a double subnormal is far below either range
    if (m != 0) return std::nullopt;
    return sign;
  }
  const int exp = e - 1023;
  if (exp > bias) return std::nullopt;
  if (exp >= 1 - bias) {
    if (m & dropped) return std::nullopt;
    return sign | (static_cast<uint32_t>(exp + bias) << mbits) | static_cast<uint32_t>(m >> shift);
  }
  // A subnormal of the narrow format: the whole significand shifted down.
  const int down = shift + (1 - bias - exp);
  if (down > 53) return std::nullopt;
  const uint64_t full = (uint64_t{1} << 52) | m;
  if (full & ((uint64_t{1} << down) - 1)) return std::nullopt;
  return sign | static_cast<uint32_t>(full >> down);
}

// The double whose pattern the narrow `pattern` widens to, bit for bit (a
// NaN keeps its payload, which a conversion through the FPU may quieten).
double widen_float(uint32_t pattern, int ebits, int mbits) {
  const uint64_t sign = static_cast<uint64_t>(pattern >> (ebits + mbits)) << 63;
  const uint32_t e = (pattern >> mbits) & ((uint32_t{1} << ebits) - 1);
  const uint64_t m = pattern & ((uint32_t{1} << mbits) - 1);
  const int bias = (1 << (ebits - 1)) - 1;
  const int shift = 52 - mbits;
  uint64_t bits;
  if (e == (uint32_t{1} << ebits) - 1) {
    bits = sign | (uint64_t{0x7FF} << 52) | (m << shift);
  } else if (e == 0) {
    const double v = std::ldexp(static_cast<double>(m), 1 - bias - mbits);
    bits = sign | std::bit_cast<uint64_t>(v);
  } else {
    bits = sign | (static_cast<uint64_t>(static_cast<int>(e) - bias + 1023) << 52) | (m << shift);
  }
  return std::bit_cast<double>(bits);
}

// ---- Writing ----

class Writer {
 public:
  std::vector<uint8_t> take() { return std::move(out_); }
  const std::vector<uint8_t>& bytes() const { return out_; }
  size_t size() const { return out_.size(); }

  // An unsigned value in a four-byte head, whatever its size.
  void unsigned_int32(uint32_t v) {
    out_.push_back(static_cast<uint8_t>(kUnsigned << 5) | 26);
    big_endian(v, 4);
  }
  void patch_be32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (3 - i)));
  }

  void head(uint8_t major, uint64_t arg) {
    const uint8_t mt = static_cast<uint8_t>(major << 5);
    if (arg < 24) {
      out_.push_back(mt | static_cast<uint8_t>(arg));
    } else if (arg <= 0xFF) {
      out_.push_back(mt | 24);
      big_endian(arg, 1);
    } else if (arg <= 0xFFFF) {
      out_.push_back(mt | 25);
      big_endian(arg, 2);
    } else if (arg <= 0xFFFFFFFF) {
      out_.push_back(mt | 26);
      big_endian(arg, 4);
    } else {
      out_.push_back(mt | 27);
      big_endian(arg, 8);
    }
  }
  void unsigned_int(uint64_t v) { head(kUnsigned, v); }
  void sint(int64_t v) {
    if (v >= 0) head(kUnsigned, static_cast<uint64_t>(v));
    else head(kNegative, ~static_cast<uint64_t>(v));  // -1 - v without overflow
  }
  void text(std::string_view s) {
    head(kText, s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void boolean(bool b) { out_.push_back(b ? kTrue : kFalse); }
  void real(double d) {
    const uint64_t bits = std::bit_cast<uint64_t>(d);
    if (auto half = narrow_float(bits, 5, 10)) {
      out_.push_back(0xF9);
      big_endian(*half, 2);
    } else if (auto single = narrow_float(bits, 8, 23)) {
      out_.push_back(0xFA);
      big_endian(*single, 4);
    } else {
      out_.push_back(0xFB);
      big_endian(bits, 8);
    }
  }
  void array(size_t n) { head(kArray, n); }
  void map(size_t n) { head(kMap, n); }

 private:
  void big_endian(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> out_;
};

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
    for (const auto& [key, rows] : *index.map) {
      w.array(2);
      w.text(key.column);
      w.text(key.key);
      write_rows(w, rows);
    }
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
    for (const auto& [id, row] : *index.map) {
      w.text(id);
      w.sint(row);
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
  w.map(index.map.size());
  for (const auto& [key, rows] : index.map) {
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

// The checksum of `item` whose four checksum bytes start at `at`: the
// CRC-32 with those bytes taken as zero.
uint32_t item_checksum(std::span<const uint8_t> item, size_t at) {
  static constexpr uint8_t kZero[4] = {};
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, item.data(), at);
  crc = crc32_z(crc, kZero, sizeof kZero);
  crc = crc32_z(crc, item.data() + at + 4, item.size() - at - 4);
  return static_cast<uint32_t>(crc);
}

// ---- Reading ----

using Kind = SidecarDecodeError::Kind;
using Fail = std::unexpected<SidecarDecodeError>;
template <class T>
using Got = std::expected<T, SidecarDecodeError>;

// One item's initial byte and argument.
struct Head {
  size_t at = 0;  // offset of the initial byte
  uint8_t major = 0;
  uint8_t info = 0;  // additional information (low five bits)
  uint64_t arg = 0;  // 0 for an indefinite length
  bool indefinite() const { return info == kIndefinite; }
};

// A list or map being read: a count of items left, or until the break.
struct Seq {
  bool indefinite = false;
  uint64_t left = 0;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  Got<PersistedColIndexes> top();

 private:
  using Step = std::expected<void, SidecarDecodeError>;

  // ---- Errors ----
  static Fail fail(Kind kind, size_t at, const char* message) {
    return Fail(SidecarDecodeError{kind, at, message});
  }
  Fail truncated() const { return fail(Kind::Truncated, in_.size(), "the input ended inside an item"); }
  static Fail invalid(size_t at, const char* message) { return fail(Kind::Invalid, at, message); }

  // ---- Heads ----
  size_t left() const { return in_.size() - pos_; }

  Got<uint8_t> peek() const {
    if (pos_ >= in_.size()) return truncated();
    return in_[pos_];
  }

  Got<Head> head() {
    Head h;
    h.at = pos_;
    VMN_LET(b, peek());
    ++pos_;
    h.major = *b >> 5;
    h.info = *b & 31;
    if (h.info < 24) {
      h.arg = h.info;
    } else if (h.info <= 27) {
      const size_t n = size_t{1} << (h.info - 24);
      if (left() < n) return truncated();
      for (size_t i = 0; i < n; ++i) h.arg = (h.arg << 8) | in_[pos_ + i];
      pos_ += n;
    } else if (h.info < kIndefinite) {
      return fail(Kind::Malformed, h.at, "reserved additional information");
    } else if (h.major == kUnsigned || h.major == kNegative || h.major == kTag) {
      return fail(Kind::Malformed, h.at, "indefinite length on an item that has none");
    } else if (h.major == kSimple) {
      return fail(Kind::Malformed, h.at, "break outside an indefinite-length item");
    }
    return h;
  }

  static Seq seq_of(const Head& h) { return Seq{h.indefinite(), h.indefinite() ? 0 : h.arg}; }

  // Whether another item (or map entry) follows in `s`; consumes the break.
  Got<bool> more(Seq& s) {
    if (!s.indefinite) {
      if (s.left == 0) return false;
      --s.left;
      return true;
    }
    VMN_LET(b, peek());
    if (*b == kBreak) {
      ++pos_;
      return false;
    }
    return true;
  }

  // Room to reserve ahead for the items of `s`, each at least `min_bytes`
  // long: never more than the rest of the input could hold, so a damaged
  // length reserves nothing the input does not back.
  size_t reserve_for(const Seq& s, size_t min_bytes) const {
    if (s.indefinite) return 0;
    const uint64_t fits = left() / min_bytes;
    return static_cast<size_t>(std::min<uint64_t>(s.left, std::min<uint64_t>(fits, 1u << 20)));
  }

  // ---- Nesting ----
  Step enter(size_t at) {
    if (depth_ >= kSidecarMaxDepth) return fail(Kind::TooDeep, at, "nesting budget exceeded");
    ++depth_;
    return {};
  }
  void leave() { --depth_; }

  // ---- Scalars and strings ----

  // The bytes of the definite-length string whose head is `h`.
  Got<std::string_view> string_body(const Head& h) {
    if (h.arg > left()) return truncated();
    std::string_view s(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<size_t>(h.arg));
    pos_ += static_cast<size_t>(h.arg);
    return s;
  }

  // A string's contents, definite or chunked; a text is checked for UTF-8
  // chunk by chunk. `out` may be null (the string is only read past).
  Step string_after(const Head& h, std::string* out) {
    if (!h.indefinite()) return chunk(h, h, out);
    for (;;) {
      VMN_LET(b, peek());
      if (*b == kBreak) {
        ++pos_;
        return {};
      }
      VMN_LET(c, head());
      if (c->major != h.major || c->indefinite())
        return fail(Kind::Malformed, c->at, "a string chunk of another kind");
      VMN_TRY(chunk(h, *c, out));
    }
  }
  Step chunk(const Head& string, const Head& h, std::string* out) {
    VMN_LET(body, string_body(h));
    if (string.major == kText && !platform::utf8::valid(body->data(), body->size()))
      return fail(Kind::Malformed, h.at, "text is not valid UTF-8");
    if (out) out->append(*body);
    return {};
  }

  Got<std::string> text(const char* what) {
    VMN_LET(h, head());
    if (h->major != kText) return invalid(h->at, what);
    std::string out;
    VMN_TRY(string_after(*h, &out));
    return out;
  }

  // An integer in [-2^63, 2^63).
  Got<int64_t> signed_int(const char* what) {
    VMN_LET(h, head());
    if (h->major != kUnsigned && h->major != kNegative) return invalid(h->at, what);
    if (h->arg > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return invalid(h->at, "integer out of range");
    const int64_t v = static_cast<int64_t>(h->arg);
    return h->major == kUnsigned ? v : -1 - v;
  }

  // An unsigned integer of at most `max`.
  Got<uint64_t> unsigned_int(const char* what, uint64_t max) {
    VMN_LET(h, head());
    if (h->major == kNegative) return invalid(h->at, "negative value for an unsigned field");
    if (h->major != kUnsigned) return invalid(h->at, what);
    if (h->arg > max) return invalid(h->at, "integer out of range");
    return h->arg;
  }

  Got<bool> boolean() {
    VMN_LET(b, peek());
    if (*b != kFalse && *b != kTrue) return invalid(pos_, "built is not a boolean");
    ++pos_;
    return *b == kTrue;
  }

  Got<double> real() {
    VMN_LET(h, head());
    if (h->major != kSimple || h->info < 25 || h->info > 27)
      return invalid(h->at, "Float payload is not a float");
    if (h->info == 25) return widen_float(static_cast<uint32_t>(h->arg), 5, 10);
    if (h->info == 26) return widen_float(static_cast<uint32_t>(h->arg), 8, 23);
    return std::bit_cast<double>(h->arg);
  }

  // ---- Lists and maps (each entered takes a level) ----

  Got<Seq> open(uint8_t major, const char* what) {
    VMN_LET(h, head());
    if (h->major != major) return invalid(h->at, what);
    VMN_TRY(enter(h->at));
    return seq_of(*h);
  }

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

  // A row list as an index holds it: at least one row key, ascending, none
  // repeated. Anything else would answer a lookup with rows out of order or
  // twice, and an empty list at an end of the ordered map would give MIN or
  // MAX a value that no row holds.
  Got<RowList> rows() {
    const size_t at = pos_;
    VMN_LET(s, open(kArray, "a row-key list is not an array"));
    RowList out;
    int64_t last = 0;
    for (;;) {
      VMN_LET(again, more(*s));
      if (!*again) break;
      const size_t key_at = pos_;
      VMN_LET(key, signed_int("a row key is not an integer"));
      if (!out.empty() && *key <= last) return invalid(key_at, "a row-key list that is not strictly ascending");
      out.push_back(*key);
      last = *key;
    }
    if (out.empty()) return invalid(at, "an empty row-key list");
    leave();
    return out;
  }

  // Any well-formed item, read past and dropped.
  Step skip() {
    VMN_LET(h, head());
    while (h->major == kTag) {  // tags take no level
      h = head();
      if (!h) return std::unexpected(std::move(h).error());
    }
    switch (h->major) {
      case kUnsigned:
      case kNegative:
        return {};
      case kBytes:
      case kText:
        return string_after(*h, nullptr);
      case kArray:
      case kMap: {
        VMN_TRY(enter(h->at));
        Seq s = seq_of(*h);
        for (;;) {
          VMN_LET(again, more(s));
          if (!*again) break;
          VMN_TRY(skip());
          if (h->major == kMap) VMN_TRY(skip());
        }
        leave();
        return {};
      }
      default:  // simple values and floats
        if (h->info == 24 && h->arg < 32)
          return fail(Kind::Malformed, h->at, "a two-byte simple value below 32");
        return {};
    }
  }

  // ---- Records ----

  // Reads a record map, handing each field's name to `field`, which reads
  // the value of a field it knows and returns the field's index (or -1 for
  // a name it does not know: the value is then skipped, as is the value of
  // a key that is not a text). Returns one bit per field index seen.
  template <class Field>
  Got<uint32_t> record(const char* what, Field&& field) {
    VMN_LET(s, open(kMap, what));
    uint32_t seen = 0;
    for (;;) {
      VMN_LET(again, more(*s));
      if (!*again) break;
      const size_t at = pos_;
      VMN_LET(k, head());
      if (k->major != kText) {
        pos_ = at;
        VMN_TRY(skip());
        VMN_TRY(skip());
        continue;
      }
      std::string name;
      VMN_TRY(string_after(*k, &name));
      VMN_LET(index, field(name));
      if (*index < 0) {
        VMN_TRY(skip());
        continue;
      }
      if (seen & (uint32_t{1} << *index)) return invalid(at, "a field given twice");
      seen |= uint32_t{1} << *index;
    }
    leave();
    return seen;
  }

  template <size_t N>
  static int field_index(const std::string& name, const char* const (&fields)[N]) {
    for (size_t i = 0; i < N; ++i)
      if (name == fields[i]) return static_cast<int>(i);
    return -1;
  }

  static bool has_all(uint32_t seen, uint32_t required) { return (seen & required) == required; }

  Got<SortKey> sort_key() {
    const size_t at = pos_;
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
    VMN_LET(variant, text("a sort key variant is not a text"));
    Got<SortKey> out = invalid(at, "no such sort key variant");
    if (*variant == "Int") {
      VMN_LET(v, signed_int("Int payload is not an integer"));
      out = SortKey::integer(*v);
    } else if (*variant == "Float") {
      VMN_LET(v, real());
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
    const size_t at = pos_;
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

  Got<ColumnIndexMap> column_map() {
    VMN_LET(s, open(kMap, "a column index map is not a map"));
    ColumnIndexMap out(reserve_for(*s, 2), ColumnKeyHash{fresh_hash_seed()});
    for (;;) {
      VMN_LET(again, more(*s));
      if (!*again) break;
      ColumnKey key;
      VMN_TRY(pair_key(
          [&]() -> Step {
            VMN_LET(t, text("a column key's column is not a text"));
            key.column = std::move(*t);
            return {};
          },
          [&]() -> Step {
            VMN_LET(t, text("a column key's key text is not a text"));
            key.key = std::move(*t);
            return {};
          }));
      VMN_LET(list, rows());
      out.insert_or_assign(std::move(key), std::move(*list));
    }
    leave();
    return out;
  }

  Got<IdIndexMap> id_map() {
    VMN_LET(s, open(kMap, "an id index map is not a map"));
    IdIndexMap out(reserve_for(*s, 2), SeededHash{fresh_hash_seed()});
    for (;;) {
      VMN_LET(again, more(*s));
      if (!*again) break;
      VMN_LET(id, text("an id is not a text"));
      VMN_LET(row, signed_int("an id's row key is not an integer"));
      out.insert_or_assign(std::move(*id), *row);
    }
    leave();
    return out;
  }

  Got<OrderedIndexMap> ordered_map() {
    VMN_LET(s, open(kMap, "an ordered index map is not a map"));
    OrderedIndexMap out;
    for (;;) {
      VMN_LET(again, more(*s));
      if (!*again) break;
      const size_t at = pos_;
      IndexKey key;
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
      VMN_LET(list, rows());
      out.insert_or_assign(std::move(key), std::move(*list));
    }
    leave();
    return out;
  }

  Got<ColumnIndex> column_index() {
    static constexpr const char* kFields[] = {"columns", "map", "built"};
    ColumnIndex out;
    const size_t at = pos_;
    VMN_LET(seen, record("a column index is not a map", [&](const std::string& name) -> Got<int> {
      const int i = field_index(name, kFields);
      if (i == 0) {
        VMN_LET(v, names());
        out.columns = std::move(*v);
      } else if (i == 1) {
        VMN_LET(v, column_map());
        out.map = std::make_shared<ColumnIndexMap>(std::move(*v));
      } else if (i == 2) {
        VMN_LET(v, boolean());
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
    const size_t at = pos_;
    VMN_LET(seen, record("an id index is not a map", [&](const std::string& name) -> Got<int> {
      const int i = field_index(name, kFields);
      if (i == 0) {
        VMN_LET(v, id_map());
        out.map = std::make_shared<IdIndexMap>(std::move(*v));
      } else if (i == 1) {
        VMN_LET(v, boolean());
        out.built = *v;
      }
      return i;
    }));
    if (!has_all(*seen, 0b11)) return invalid(at, "an id index lacks a field");
    return out;
  }

  static IdIndex empty_id_index() {
    IdIndex out;
    out.map = std::make_shared<IdIndexMap>(0, SeededHash{fresh_hash_seed()});
    out.repeated = std::make_shared<IdRepeatSet>(0, SeededHash{fresh_hash_seed()});
    return out;
  }

  Got<OrderedIndex> ordered_index() {
    static constexpr const char* kFields[] = {"column", "map", "built"};
    OrderedIndex out;
    const size_t at = pos_;
    VMN_LET(seen, record("an ordered index is not a map", [&](const std::string& name) -> Got<int> {
      const int i = field_index(name, kFields);
      if (i == 0) {
        VMN_LET(v, text("an ordered column is not a text"));
        out.column = std::move(*v);
      } else if (i == 1) {
        VMN_LET(v, ordered_map());
        out.map = std::move(*v);
      } else if (i == 2) {
        VMN_LET(v, boolean());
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
    const size_t at = pos_;
    VMN_LET(seen, record("a table entry is not a map", [&](const std::string& name) -> Got<int> {
      const int i = field_index(name, kFields);
      VMN_TRY(table_field(i, out));
      return i;
    }));
    // "id_index" and "ordered_index" may be absent: they stay empty, unbuilt.
    if (!has_all(*seen, 0b11111)) return invalid(at, "a table entry lacks a required field");
    return out;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  int depth_ = 0;
};

Got<PersistedColIndexes> Reader::top() {
  static constexpr const char* kFields[] = {"format_version", "tables", "store_id", "checksum"};
  PersistedColIndexes out;
  size_t checksum_at = 0;
  uint32_t checksum = 0;
  VMN_LET(seen, record("the top item is not a map", [&](const std::string& name) -> Got<int> {
    const int i = field_index(name, kFields);
    if (i == 0) {
      VMN_LET(v, unsigned_int("format_version is not an integer", 0xFFFFFFFF));
      out.format_version = static_cast<uint32_t>(*v);
    } else if (i == 2) {
      VMN_LET(v, text("store_id is not a text"));
      out.store_id = std::move(*v);
    } else if (i == 3) {
      VMN_LET(h, head());
      if (h->major != kUnsigned || h->info != 26)
        return invalid(h->at, "checksum is not an unsigned integer in a four-byte head");
      checksum_at = pos_ - 4;
      checksum = static_cast<uint32_t>(h->arg);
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
  if (*seen & 0b1000) {
    if (item_checksum(in_.first(pos_), checksum_at) != checksum)
      return fail(Kind::Checksum, checksum_at - 1, "the checksum does not match the content");
    out.checksummed = true;
  }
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
  w.map(sealed ? 4 : 2);
  w.text("format_version");
  w.unsigned_int(records.format_version);
  w.text("tables");
  w.array(records.tables.size());
  for (const auto& t : records.tables) write_table(w, t);
  if (sealed) {
    w.text("store_id");
    w.text(records.store_id);
    w.text("checksum");
    w.unsigned_int32(0);
    const size_t at = w.size() - 4;
    w.patch_be32(at, item_checksum(w.bytes(), at));
  }
  return w.take();
}

std::expected<PersistedColIndexes, SidecarDecodeError> decode_sidecar(std::span<const uint8_t> bytes) {
  try {
    return Reader(bytes).top();
  } catch (const std::bad_alloc&) {
    return std::unexpected(SidecarDecodeError{Kind::Invalid, 0, "out of memory"});
  } catch (const std::length_error&) {
    return std::unexpected(SidecarDecodeError{Kind::Invalid, 0, "out of memory"});
  }
}

}  // namespace conn
}  // namespace vmn::engine
