// The CBOR writer and reader; see cbor.hpp.
#include "vmn/engine/conn/cbor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "vmn/platform/utf8.hpp"

namespace vmn::engine::cbor {

// The pattern of `bits` (a double) in a narrower IEEE format of `ebits`
// exponent and `mbits` mantissa bits, when that format holds it exactly.
std::optional<uint32_t> narrow_float(uint64_t bits, int ebits, int mbits) {
  // The sign moves from bit 63 to the top bit of the narrow pattern: bit 15 for half (5, 10) and
  // bit 31 for single (8, 23).
  const uint32_t sign = static_cast<uint32_t>(bits >> 63) << (ebits + mbits);
  const int e = static_cast<int>((bits >> 52) & 0x7FF);
  const uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  // shift is how many low mantissa bits the narrow format lacks: 42 for half and 29 for single. If
  // any of them is set, the value would round, so it is refused.
  const int shift = 52 - mbits;
  const uint64_t dropped = (uint64_t{1} << shift) - 1;
  const int bias = (1 << (ebits - 1)) - 1;
  if (e == 0x7FF) {  // infinity or NaN: the payload must survive
    if (m & dropped) return std::nullopt;
    return sign | (((uint32_t{1} << ebits) - 1) << mbits) | static_cast<uint32_t>(m >> shift);
  }
  // Returning only the sign keeps -0.0 negative in the narrow format.
  if (e == 0) {  // zero; a double subnormal is far below either range
    if (m != 0) return std::nullopt;
    return sign;
  }
  // Worked case: 1.5 has e = 1023, exp = 0 and only mantissa bit 51 set. For half, exp + bias = 15
  // and m >> 42 = 0x200, giving 0x3E00.
  const int exp = e - 1023;
  if (exp > bias) return std::nullopt;
  if (exp >= 1 - bias) {
    if (m & dropped) return std::nullopt;
    return sign | (static_cast<uint32_t>(exp + bias) << mbits) | static_cast<uint32_t>(m >> shift);
  }
  // A subnormal of the narrow format: the whole significand shifted down.
  const int down = shift + (1 - bias - exp);
  // down is how many bits the 53-bit significand, with its implicit leading one, must lose. For
  // half's smallest subnormal, 2^-24, exp = -24 and down = 42 + 10 = 52, leaving 1. Beyond 53 the
  // shift mask would not fit the type. At 53, the set bit 52 already fails the exactness test.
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
  // An all-ones exponent is infinity or NaN. Its payload bits move back up by shift, undoing
  // narrow_float.
  if (e == (uint32_t{1} << ebits) - 1) {
    bits = sign | (uint64_t{0x7FF} << 52) | (m << shift);
  } else if (e == 0) {
    // A narrow subnormal is m times 2^(1 - bias - mbits), which ldexp gives exactly. The result is
    // never negative, so the sign is ORed in afterwards.
    const double v = std::ldexp(static_cast<double>(m), 1 - bias - mbits);
    bits = sign | std::bit_cast<uint64_t>(v);
  } else {
    // Normal values are rebiased. Half 0x3E00 has e = 15, so the double's exponent field is 15 -
    // 15 + 1023 = 1023, and m = 0x200 moves up 42 bits, giving 1.5 back.
    bits = sign | (static_cast<uint64_t>(static_cast<int>(e) - bias + 1023) << 52) | (m << shift);
  }
  return std::bit_cast<double>(bits);
}

// ---- Writer ----

void Writer::big_endian(uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes the initial byte, with the major type in its top three bits, and the shortest argument.
// Below 24 it goes inline; otherwise additional information 24 to 27 is followed by 1, 2, 4 or 8
// big-endian bytes, so unsigned 500 becomes 0x19 0x01 0xF4.
void Writer::head(uint8_t major, uint64_t arg) {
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

// Always the five-byte form, whatever v is, so its four argument bytes sit at a known offset that
// patch_be32 can overwrite in place.
void Writer::unsigned_int32(uint32_t v) {
  out_.push_back(static_cast<uint8_t>(kUnsigned << 5) | 26);
  big_endian(v, 4);
}

// Overwrites four bytes already in out_, most significant first. No check is made, so at + 4 must
// not pass the end.
void Writer::patch_be32(size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

// A negative integer carries -1 - v: -1 is written as 0, -500 as 499, and INT64_MIN as 2^63 - 1,
// which still fits the argument.
void Writer::sint(int64_t v) {
  if (v >= 0) head(kUnsigned, static_cast<uint64_t>(v));
  else head(kNegative, ~static_cast<uint64_t>(v));  // -1 - v without overflow
}

void Writer::text(std::string_view s) {
  head(kText, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::byte_string(std::span<const uint8_t> b) {
  head(kBytes, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

// Picks the narrowest of half, single and double that holds d bit for bit, NaN payloads included.
// 0xF9, 0xFA and 0xFB are major type 7 with additional information 25, 26 and 27.
void Writer::real(double d) {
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

// ---- Reader ----

using Kind = DecodeError::Kind;

// Parses one initial byte and its argument, keeping the item's start in h.at for error messages.
// Additional information 31 passes only on byte strings, texts, arrays and maps, where it marks an
// indefinite length.
Got<Head> Reader::long_head() {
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

// A reserve hint: nothing for an indefinite sequence, otherwise the smallest of the count left,
// the bytes left divided by min_bytes, and 2^20. A claimed count of a billion with 100 bytes left
// and min_bytes 2 reserves 50.
size_t Reader::reserve_for(const Seq& s, size_t min_bytes) const {
  if (s.indefinite) return 0;
  const uint64_t fits = left() / min_bytes;
  return static_cast<size_t>(std::min<uint64_t>(s.left, std::min<uint64_t>(fits, 1u << 20)));
}

// The view points into the input without a copy. The length is checked against the bytes left
// before the position moves.
Got<std::string_view> Reader::string_body(const Head& h) {
  if (h.arg > left()) return truncated();
  std::string_view s(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<size_t>(h.arg));
  pos_ += static_cast<size_t>(h.arg);
  return s;
}

// A text is checked for UTF-8 chunk by chunk.
Step Reader::string_after(const Head& h, std::string* out, bool check_text) {
  // A definite string is its own single chunk. An indefinite one is a run of definite chunks of
  // the same major type, ended by a break byte. A character split across two chunks fails the
  // UTF-8 check.
  if (!h.indefinite()) return chunk(h, h, out, check_text);
  for (;;) {
    VMN_LET(b, peek());
    if (*b == kBreak) {
      ++pos_;
      return {};
    }
    VMN_LET(c, head());
    if (c->major != h.major || c->indefinite()) return fail(Kind::Malformed, c->at, "a string chunk of another kind");
    VMN_TRY(chunk(h, *c, out, check_text));
  }
}

// string is the outer head, whose major type decides whether UTF-8 is checked, and h is the chunk
// being read. A null out skips the bytes without copying them.
Step Reader::chunk(const Head& string, const Head& h, std::string* out, bool check_text) {
  VMN_LET(body, string_body(h));
  if (check_text && string.major == kText && !platform::utf8::valid(body->data(), body->size()))
    return fail(Kind::Malformed, h.at, "text is not valid UTF-8");
  if (out) out->append(*body);
  return {};
}

Got<std::string> Reader::text(const char* what) {
  VMN_LET(h, head());
  if (h->major != kText) return invalid(h->at, what);
  std::string out;
  VMN_TRY(string_after(*h, &out));
  return out;
}

// A definite text comes back as a view into the input. An indefinite one is joined in scratch, so
// that view lasts only until scratch next changes.
Got<std::string_view> Reader::long_text_view(const char* what, std::string& scratch) {
  VMN_LET(h, head());
  if (h->major != kText) return invalid(h->at, what);
  if (h->indefinite()) {
    scratch.clear();
    VMN_TRY(string_after(*h, &scratch));
    return std::string_view(scratch);
  }
  VMN_LET(body, string_body(*h));
  if (!platform::utf8::valid(body->data(), body->size()))
    return fail(Kind::Malformed, h->at, "text is not valid UTF-8");
  return *body;
}

// A negative integer gets its own message, and max is inclusive.
Got<uint64_t> Reader::unsigned_int(const char* what, uint64_t max) {
  VMN_LET(h, head());
  if (h->major == kNegative) return invalid(h->at, "negative value for an unsigned field");
  if (h->major != kUnsigned) return invalid(h->at, what);
  if (h->arg > max) return invalid(h->at, "integer out of range");
  return h->arg;
}

Got<bool> Reader::boolean(const char* what) {
  VMN_LET(b, peek());
  // The error reports pos_, which has not yet moved past the peeked byte.
  if (*b != kFalse && *b != kTrue) return invalid(pos_, what);
  ++pos_;
  return *b == kTrue;
}

Got<double> Reader::real(const char* what) {
  VMN_LET(h, head());
  // Only float encodings are accepted, so an integer-valued field fails here even where its value
  // would fit.
  if (h->major != kSimple || h->info < 25 || h->info > 27) return invalid(h->at, what);
  if (h->info == 25) return widen_float(static_cast<uint32_t>(h->arg), 5, 10);
  if (h->info == 26) return widen_float(static_cast<uint32_t>(h->arg), 8, 23);
  // A double's eight argument bytes are its bit pattern.
  return std::bit_cast<double>(h->arg);
}

// Reading past a large map item by item, a call and a head each, took
// most of what reading past a sidecar's column index costs: a loop over
// the bytes with a count of items left per open container does the same.
bool Reader::skip_plain(bool check_texts) {
  // Handles only definite items without tags. On anything else it restores pos_ and returns false,
  // and skip_item re-reads from the same start to report the fault. Trace for A1 01 02: the map
  // byte empties left[0] and opens left[1] = 2, the two integers empty that, both levels close,
  // and pos_ ends 3 bytes on.
  constexpr int kLevels = 64;
  uint64_t left[kLevels];  // items still to read in each open container
  int open = 0;            // containers entered; left[0] counts the item itself
  left[0] = 1;
  const size_t start = pos_;
  const size_t size = in_.size();
  auto refuse = [&] {
    pos_ = start;
    return false;
  };
  for (;;) {
    while (left[open] == 0) {
      if (open == 0) return true;
      --open;
    }
    --left[open];
    if (pos_ >= size) return refuse();
    const uint8_t b = in_[pos_];
    const uint8_t major = b >> 5;
    const uint8_t info = b & 31;
    uint64_t arg = info;
    size_t n = 0;
    if (info >= 24) {
      if (info > 27) return refuse();  // reserved, indefinite or a break
      n = size_t{1} << (info - 24);
      // pos_ < size here, so size - pos_ - 1 cannot wrap.
      if (size - pos_ - 1 < n) return refuse();
      arg = 0;
      for (size_t k = 0; k < n; ++k) arg = (arg << 8) | in_[pos_ + 1 + k];
    }
    const size_t after = pos_ + 1 + n;
    switch (major) {
      case kUnsigned:
      case kNegative:
        pos_ = after;
        break;
      case kBytes:
      case kText:
        if (arg > size - after) return refuse();
        if (major == kText && check_texts &&
            !platform::utf8::valid(reinterpret_cast<const char*>(in_.data() + after), static_cast<size_t>(arg)))
          return refuse();
        pos_ = after + static_cast<size_t>(arg);
        break;
      case kArray:
      case kMap: {
        // Every item takes a byte at least: a count past the input's end is
        // cut short, and skip_item says where.
        if (arg > size - after || (major == kMap && arg > (size - after) / 2)) return refuse();
        // Nesting is bounded both by the reader's depth limit, counting the levels already
        // entered, and by the fixed left array.
        if (depth_ + open >= max_depth_ || open + 1 == kLevels) return refuse();
        // A map of n pairs holds 2n items.
        left[++open] = major == kMap ? 2 * arg : arg;
        pos_ = after;
        break;
      }
      case kSimple:
        // A two-byte simple value below 32 is refused here, and skip_item then reports it.
        if (info == 24 && arg < 32) return refuse();
        pos_ = after;
        break;
      default:  // tags
        return refuse();
    }
  }
}

// The fast loop runs first. A refusal leaves pos_ at the start, so skip_item begins on the same
// item.
Step Reader::skip(bool check_texts) {
  if (skip_plain(check_texts)) return {};
  return skip_item(check_texts);
}

Step Reader::skip_item(bool check_texts) {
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
      return string_after(*h, nullptr, check_texts);
    case kArray:
    case kMap: {
      VMN_TRY(enter(h->at));
      Seq s = seq_of(*h);
      for (;;) {
        VMN_LET(again, more(s));
        if (!*again) break;
        VMN_TRY(skip_item(check_texts));
        // Each map entry is a key and a value, so each turn of the loop skips two items.
        if (h->major == kMap) VMN_TRY(skip_item(check_texts));
      }
      leave();
      return {};
    }
    default:  // simple values and floats
      if (h->info == 24 && h->arg < 32) return fail(Kind::Malformed, h->at, "a two-byte simple value below 32");
      return {};
  }
}

}  // namespace vmn::engine::cbor
