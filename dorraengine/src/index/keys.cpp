// Key texts of the column index and of UNIQUE keys, and the set of key
// texts an `=` lookup must probe.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "vmn/engine/catalog/affinity.hpp"
#include "vmn/engine/index/index.hpp"

namespace vmn::engine::exec {

namespace {

// `tag` and the decimal digits of `n`, made in one string: building the
// digits as a string of their own and then a second one with the tag in
// front cost more than the rest of a key's way into the index.
template <class Int>
std::string tagged_decimal(char tag, Int n) {
  char text[24];
  text[0] = tag;
  const char* end = std::to_chars(text + 1, text + sizeof text, n).ptr;
  return std::string(text, static_cast<size_t>(end - text));
}

std::string float_key(double d) { return tagged_decimal('f', std::bit_cast<uint64_t>(d)); }

// As the tag's letter + text, in one allocation; GCC 12 also took the
// insertion of the letter before the text for an overlapping copy.
std::string tagged_text(char tag, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out.push_back(tag);
  out.append(text);
  return out;
}

// The Int equal to `d` when `d` is integral and within range.
std::optional<int64_t> exact_int(double d) {
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The Float equal to `i`, when one is.
std::optional<double> exact_float(int64_t i) {
  if (i == INT64_MIN) return -9223372036854775808.0;
  double d = static_cast<double>(i);
  if (d >= 9223372036854775808.0) return std::nullopt;
  if (static_cast<int64_t>(d) != i) return std::nullopt;
  return d;
}

void push_float_keys(std::vector<std::string>& out, double d) {
  if (d == 0.0) {
    out.push_back(float_key(0.0));
    out.push_back(float_key(-0.0));
  } else {
    out.push_back(float_key(d));
  }
}

// `floats`: whether the column holds any Float key at all.
void push_number_keys(std::vector<std::string>& out, const Value& v, bool floats) {
  if (v.is_int()) {
    out.push_back(tagged_decimal('i', v.as_int()));
    if (auto d = exact_float(v.as_int()); d && floats) push_float_keys(out, *d);
  } else {
    if (floats) push_float_keys(out, v.as_float());
    if (auto i = exact_int(v.as_float())) out.push_back(tagged_decimal('i', *i));
  }
}

void append_part(std::string& out, std::string_view part) {
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

// A number in one form whatever kind carried it, so that map and scan agree.
std::optional<std::string> canonical_key_text(const Value& v) {
  if (v.is_float()) {
    if (auto i = exact_int(v.as_float())) return tagged_decimal('i', *i);
  }
  return index_key_text(v);
}

// Appends "<length of tag + digits>:<tag><digits>".
template <class Number>
void append_number_part(std::string& out, char tag, Number v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  const auto n = static_cast<size_t>(end - digits);
  char length[8];
  const auto length_end = std::to_chars(length, length + sizeof length, n + 1).ptr;
  out.append(length, length_end);
  out.push_back(':');
  out.push_back(tag);
  out.append(digits, n);
}

// Appends what append_part(out, *canonical_key_text(v)) appends, without
// making the part's text and its length's text as strings of their own
// first (each write statement keys its row two or three times); false, and
// nothing appended, for NULL.
bool append_canonical_part(std::string& out, const Value& v) {
  if (v.is_int()) {
    append_number_part(out, 'i', v.as_int());
  } else if (v.is_float()) {
    if (auto i = exact_int(v.as_float())) {
      append_number_part(out, 'i', *i);
    } else {
      append_number_part(out, 'f', std::bit_cast<uint64_t>(v.as_float()));
    }
  } else if (v.is_text() || v.is_blob()) {
    const bool text = v.is_text();
    const size_t n = text ? v.as_text().size() : 2 * v.as_blob().size();
    char length[24];
    const auto length_end = std::to_chars(length, length + sizeof length, n + 1).ptr;
    out.append(length, length_end);
    out.push_back(':');
    if (text) {
      out.push_back('t');
      out.append(v.as_text());
    } else {
      const auto& b = v.as_blob();
      out.push_back('b');
      out += hex_lower(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> index_key_text(const Value& v) {
  if (v.is_int()) return tagged_decimal('i', v.as_int());
  if (v.is_float()) return float_key(v.as_float());
  if (v.is_text()) return tagged_text('t', v.as_text());
  if (v.is_blob()) {
    const auto& b = v.as_blob();
    return tagged_text('b', hex_lower(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size())));
  }
  return std::nullopt;
}

namespace {

// Decimal digits two at a time from a table, in chunks of eight, for the
// build's number keys: std::to_chars took about 170 instructions for a
// 13-digit integer, more than the rest of the key.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void two_digits(char* p, uint32_t v) { std::memcpy(p, kDigitPairs + 2 * v, 2); }

inline void four_digits(char* p, uint32_t v) {
  two_digits(p, v / 100);
  two_digits(p + 2, v % 100);
}

inline void eight_digits(char* p, uint32_t v) {
  four_digits(p, v / 10000);
  four_digits(p + 4, v % 10000);
}

// 1 to 4 digits of v < 10^4, no leading zero.
inline char* up_to_four_digits(char* p, uint32_t v) {
  if (v < 10) {
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  if (v < 100) {
    two_digits(p, v);
    return p + 2;
  }
  if (v < 1000) {
    *p = static_cast<char>('0' + v / 100);
    two_digits(p + 1, v % 100);
    return p + 3;
  }
  four_digits(p, v);
  return p + 4;
}

// 1 to 8 digits of v < 10^8, no leading zero.
inline char* up_to_eight_digits(char* p, uint32_t v) {
  if (v < 10000) return up_to_four_digits(p, v);
  p = up_to_four_digits(p, v / 10000);
  four_digits(p, v % 10000);
  return p + 4;
}

// The digits of v as std::to_chars writes them (at most 20).
char* decimal_digits(char* p, uint64_t v) {
  constexpr uint64_t k8 = 100000000, k16 = k8 * k8;
  if (v < k8) return up_to_eight_digits(p, static_cast<uint32_t>(v));
  if (v < k16) {
    const uint64_t high = v / k8;
    p = up_to_eight_digits(p, static_cast<uint32_t>(high));
    eight_digits(p, static_cast<uint32_t>(v - high * k8));
    return p + 8;
  }
  const uint64_t high = v / k16, rest = v - high * k16;
  p = up_to_four_digits(p, static_cast<uint32_t>(high));
  eight_digits(p, static_cast<uint32_t>(rest / k8));
  eight_digits(p + 8, static_cast<uint32_t>(rest % k8));
  return p + 16;
}

}  // namespace

bool append_stored_key_text(std::string& out, int64_t serial, std::span<const uint8_t> body) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (serial == 0) return false;
  // Each text is written where `out` ends, room made once for its longest
  // form: a build makes a key per indexed field of every row, and byte by
  // byte appends, each testing the room, cost more than the rest of it.
  // The length each write returns is its own: the size the standard
  // library hands the writer may be the grown capacity instead.
  const size_t at = out.size();
  const size_t n = body.size();
  if (serial >= 12) {
    if ((serial & 1) == 0) {
      out.resize_and_overwrite(at + 1 + n, [&](char* p, size_t) {
        p[at] = 't';
        if (n != 0) std::memcpy(p + at + 1, body.data(), n);
        return at + 1 + n;
      });
    } else {
      out.resize_and_overwrite(at + 1 + 2 * n, [&](char* p, size_t) {
        char* q = p + at;
        *q++ = 'b';
        for (uint8_t b : body) {
          *q++ = kDigits[b >> 4];
          *q++ = kDigits[b & 15];
        }
        return static_cast<size_t>(q - p);
      });
    }
    return true;
  }
  uint64_t raw = 0;
  for (uint8_t b : body) raw = (raw << 8) | b;
  // The kind letter and up to 20 digits (or a sign and 19).
  constexpr size_t kLongest = 21;
  out.resize_and_overwrite(at + kLongest, [&](char* p, size_t) {
    char* text = p + at;
    char* end;
    if (serial == 7) {
      text[0] = 'f';
      end = decimal_digits(text + 1, raw);
    } else {
      text[0] = 'i';
      int64_t v;
      if (serial == 8 || serial == 9) {
        v = serial - 8;
      } else {
        const unsigned shift = static_cast<unsigned>(64 - 8 * n);
        v = static_cast<int64_t>(raw << shift) >> shift;
      }
      char* digits = text + 1;
      if (v < 0) *digits++ = '-';
      // The magnitude as unsigned: -INT64_MIN is not an int64_t.
      end = decimal_digits(digits, v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
    }
    return static_cast<size_t>(end - p);
  });
  return true;
}

bool key_text_reads_as_number(std::string_view text) {
  return catalog::parse_integer_text(text).has_value() || catalog::parse_float_text(text).has_value();
}

bool float_key_is_nan(std::string_view key) {
  uint64_t bits = std::strtoull(std::string(key.substr(1)).c_str(), nullptr, 10);
  return std::isnan(std::bit_cast<double>(bits));
}

std::optional<std::vector<std::string>> equal_key_texts(ColumnIndex& index,
                                                        const std::string& column,
                                                        const Value& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (v.is_blob()) {
    out.push_back(*index_key_text(v));
    return out;
  }
  const bool vague = vague_columns_of(index).contains(column);
  const bool floats = index.float_columns.contains(column);  // current after vague_columns_of
  if (v.is_int() || v.is_float()) {
    if (vague || (v.is_float() && std::isnan(v.as_float()))) return std::nullopt;
    push_number_keys(out, v, floats);
    return out;
  }
  // A text: itself, and the numbers it reads as against stored numbers.
  out.push_back(tagged_text('t', v.as_text()));
  // A probe such as an id is turned away on its first character, before
  // the float parser's upper-cased copy.
  if (!text_may_read_as_number(v.as_text())) return out;
  auto as_int = catalog::parse_integer_text(v.as_text());
  auto as_float = catalog::parse_float_text(v.as_text());
  if (as_int || as_float) {
    if (vague || (as_float && std::isnan(*as_float))) return std::nullopt;
    if (as_int) out.push_back(tagged_decimal('i', *as_int));
    if (as_float && floats) push_float_keys(out, *as_float);
  }
  return out;
}

std::optional<std::string> composite_key_text(const std::vector<std::string>& columns,
                                              const std::map<std::string, Value>& values) {
  std::string out;
  for (const auto& c : columns) {
    auto it = values.find(c);
    if (it == values.end()) return std::nullopt;
    auto part = canonical_key_text(it->second);
    if (!part) return std::nullopt;
    append_part(out, *part);
  }
  finish_composite_key(out, columns.size());
  return out;
}

std::optional<std::string> composite_key_of_values(std::span<const Value* const> values) {
  std::string out;
  for (const Value* v : values) {
    if (!append_canonical_part(out, *v)) return std::nullopt;
  }
  finish_composite_key(out, values.size());
  return out;
}

void finish_composite_key(std::string& key, size_t parts) {
  if (parts == 1) key.erase(0, key.find(':') + 1);
}

StoredKeyPart append_stored_key_part(std::string* to, UniqueKeyMap& kinds, bool present,
                                     int64_t serial, std::span<const uint8_t> body) {
  if (!present || serial == 0) return StoredKeyPart::Null;
  if (serial >= 12) {
    const bool blob = (serial & 1) != 0;
    const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
    if (!blob && !kinds.holds_numeric_text && text_reads_as_number(bytes)) kinds.holds_numeric_text = true;
    if (to == nullptr) return StoredKeyPart::Added;
    const size_t n = blob ? 2 * body.size() : body.size();
    char length[24];
    const auto length_end = std::to_chars(length, length + sizeof length, n + 1).ptr;
    to->append(length, length_end);
    to->push_back(':');
    if (blob) {
      to->push_back('b');
      *to += hex_lower(body);
    } else {
      to->push_back('t');
      to->append(bytes);
    }
    return StoredKeyPart::Added;
  }
  uint64_t raw = 0;
  for (uint8_t b : body) raw = (raw << 8) | b;
  switch (serial) {
    case 8: case 9:
      kinds.holds_number = true;
      if (to != nullptr) append_number_part(*to, 'i', serial - 8);
      return StoredKeyPart::Added;
    case 1: case 2: case 4: case 6: {
      const unsigned shift = static_cast<unsigned>(64 - 8 * body.size());
      kinds.holds_number = true;
      if (to != nullptr) append_number_part(*to, 'i', static_cast<int64_t>(raw << shift) >> shift);
      return StoredKeyPart::Added;
    }
    case 7: {
      const double d = std::bit_cast<double>(raw);
      kinds.holds_number = true;
      if (std::isnan(d)) kinds.holds_nan = true;
      if (to != nullptr) {
        if (auto i = exact_int(d)) {
          append_number_part(*to, 'i', *i);
        } else {
          append_number_part(*to, 'f', raw);
        }
      }
      return StoredKeyPart::Added;
    }
    default:
      return StoredKeyPart::Other;
  }
}

std::optional<std::string> composite_key_of_row(const std::vector<std::string>& columns,
                                                RowView row) {
  std::string out;
  for (const auto& c : columns) {
    const Value* v = row.find(c);
    if (v == nullptr || !append_canonical_part(out, *v)) return std::nullopt;
  }
  finish_composite_key(out, columns.size());
  return out;
}

}  // namespace vmn::engine::exec
