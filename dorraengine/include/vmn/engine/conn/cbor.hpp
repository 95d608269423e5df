// CBOR (RFC 8949): a writer of the preferred serialization and a reader
// hardened for input from disk.
//
// Writer: every head in its shortest form (argument 0..23 in the initial
// byte, then 1, 2, 4 or 8 big-endian bytes), definite lengths only, and each
// float in the shortest of half, single and double precision that gives back
// the same 64-bit pattern. unsigned_int32 is the one exception: a four-byte
// head, so that a value can be patched in after the item is written.
//
// Reader: a pull reader over a byte span. It accepts heads of any width and
// indefinite-length strings, arrays and maps; it refuses reserved additional
// information, an indefinite length on an integer or tag, a break outside an
// indefinite item, string chunks of another kind, text that is not UTF-8 and
// two-byte simple values below 32. Each array or map entered takes a level
// of a fixed nesting budget, so a hostile depth ends in an error, not in a
// stack overflow; reserve_for never reserves more than the rest of the input
// could hold. Errors name the offset of the offending item and a fixed text.
//
// Thread-safety: plain values; one Reader or Writer per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vmn/platform/try.hpp"

namespace vmn::engine::cbor {

// Major types, and the initial bytes the reader and writer name.
inline constexpr uint8_t kUnsigned = 0, kNegative = 1, kBytes = 2, kText = 3, kArray = 4, kMap = 5, kTag = 6,
                         kSimple = 7;
inline constexpr uint8_t kFalse = 0xF4, kTrue = 0xF5, kBreak = 0xFF;
inline constexpr uint8_t kIndefinite = 31;

// The pattern of `bits` (a double) in a narrower IEEE format of `ebits`
// exponent and `mbits` mantissa bits, when that format holds it exactly.
std::optional<uint32_t> narrow_float(uint64_t bits, int ebits, int mbits);
// The double whose pattern the narrow `pattern` widens to, bit for bit (a
// NaN keeps its payload, which a conversion through the FPU may quieten).
double widen_float(uint32_t pattern, int ebits, int mbits);

class Writer {
 public:
  std::vector<uint8_t> take() { return std::move(out_); }
  const std::vector<uint8_t>& bytes() const { return out_; }
  size_t size() const { return out_.size(); }

  void head(uint8_t major, uint64_t arg);
  void unsigned_int(uint64_t v) { head(kUnsigned, v); }
  // An unsigned value in a four-byte head, whatever its size.
  void unsigned_int32(uint32_t v);
  // Overwrites the four bytes at `at` with `v`, big-endian.
  void patch_be32(size_t at, uint32_t v);
  void sint(int64_t v);
  void text(std::string_view s);
  void byte_string(std::span<const uint8_t> b);
  void boolean(bool b) { out_.push_back(b ? kTrue : kFalse); }
  void real(double d);
  void array(size_t n) { head(kArray, n); }
  void map(size_t n) { head(kMap, n); }

 private:
  void big_endian(uint64_t v, int n);
  std::vector<uint8_t> out_;
};

struct DecodeError {
  enum class Kind {
    Truncated,  // the input ended inside an item
    Malformed,  // not well-formed CBOR, or a text that is not UTF-8
    Invalid,    // well-formed, but not what the caller reads (kind, range, field)
    TooDeep,    // more levels of nesting than the reader's budget
  };
  Kind kind = Kind::Truncated;
  size_t offset = 0;         // where the offending item began
  const char* message = "";  // a fixed text
};

template <class T>
using Got = std::expected<T, DecodeError>;
using Step = std::expected<void, DecodeError>;

// One item's initial byte and argument.
struct Head {
  size_t at = 0;  // offset of the initial byte
  uint8_t major = 0;
  uint8_t info = 0;  // additional information (low five bits)
  uint64_t arg = 0;  // 0 for an indefinite length
  bool indefinite() const { return info == kIndefinite; }
};

// An array or map being read: a count of items (map entries) left, or
// until the break.
struct Seq {
  bool indefinite = false;
  uint64_t left = 0;
};

class Reader {
 public:
  Reader(std::span<const uint8_t> in, int max_depth) : in_(in), max_depth_(max_depth) {}

  size_t pos() const { return pos_; }
  size_t left() const { return in_.size() - pos_; }
  std::span<const uint8_t> input() const { return in_; }
  // Goes back to `at` (an offset this reader has passed).
  void rewind(size_t at) { pos_ = at; }
  // Goes on from `at`, past bytes the caller read off input() itself.
  void pass_to(size_t at) { pos_ = at; }
  // The levels entered (open, enter) and not left.
  int depth() const { return depth_; }
  // The levels that may still be entered.
  int levels_left() const { return max_depth_ - depth_; }
  // Starts this reader where another stood: at `at`, `depth` levels in, so
  // that it reads an item there as that one would.
  void resume(size_t at, int depth) {
    pos_ = at;
    depth_ = depth;
  }

  static std::unexpected<DecodeError> fail(DecodeError::Kind kind, size_t at, const char* message) {
    return std::unexpected(DecodeError{kind, at, message});
  }
  static std::unexpected<DecodeError> invalid(size_t at, const char* message) {
    return fail(DecodeError::Kind::Invalid, at, message);
  }

  // ---- Heads ----
  // The one-byte heads (arguments below 24: every key, small integer and
  // short length) and definite sequences are read inline: a sidecar is
  // millions of them.
  Got<uint8_t> peek() const {
    if (pos_ >= in_.size()) return truncated();
    return in_[pos_];
  }
  Got<Head> head() {
    if (pos_ < in_.size() && (in_[pos_] & 31) < 24) {
      const uint8_t b = in_[pos_];
      Head h;
      h.at = pos_++;
      h.major = b >> 5;
      h.info = b & 31;
      h.arg = h.info;
      return h;
    }
    return long_head();
  }
  static Seq seq_of(const Head& h) { return Seq{h.indefinite(), h.indefinite() ? 0 : h.arg}; }
  // Whether another item (map entry) follows in `s`; consumes the break.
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
  // long: never more than the rest of the input could hold.
  size_t reserve_for(const Seq& s, size_t min_bytes) const;

  // ---- Nesting: each array or map entered takes a level ----
  Step enter(size_t at) {
    if (depth_ >= max_depth_) return fail(DecodeError::Kind::TooDeep, at, "nesting budget exceeded");
    ++depth_;
    return {};
  }
  void leave() { --depth_; }
  // The head of an array or map of `major` (else Invalid `what`), entered.
  Got<Seq> open(uint8_t major, const char* what) {
    VMN_LET(h, head());
    if (h->major != major) return invalid(h->at, what);
    VMN_TRY(enter(h->at));
    return seq_of(*h);
  }

  // ---- Scalars and strings; a wrong kind is Invalid `what` ----
  // A string's contents after its head, definite or chunked; `out` may be
  // null (the string is only read past). A text is checked as UTF-8 unless
  // `check_text` is false.
  Step string_after(const Head& h, std::string* out, bool check_text = true);
  Got<std::string> text(const char* what);
  // The same text without a copy: a view of the input, or of `scratch`
  // where the text came in chunks. Holds until the next call with `scratch`.
  Got<std::string_view> text_view(const char* what, std::string& scratch) {
    // Inline for a short text all in ASCII, which is UTF-8 as it stands.
    if (pos_ < in_.size()) {
      const uint8_t b = in_[pos_];
      const size_t n = b & 31;
      if ((b >> 5) == kText && n < 24 && n < left()) {
        const auto* p = reinterpret_cast<const char*>(in_.data() + pos_ + 1);
        uint8_t high = 0;
        for (size_t i = 0; i < n; ++i) high |= static_cast<uint8_t>(p[i]);
        if (high < 0x80) {
          pos_ += 1 + n;
          return std::string_view(p, n);
        }
      }
    }
    return long_text_view(what, scratch);
  }
  // An integer in [-2^63, 2^63).
  Got<int64_t> signed_int(const char* what) {
    VMN_LET(h, head());
    if (h->major != kUnsigned && h->major != kNegative) return invalid(h->at, what);
    if (h->arg > static_cast<uint64_t>(INT64_MAX)) return invalid(h->at, "integer out of range");
    const int64_t v = static_cast<int64_t>(h->arg);
    return h->major == kUnsigned ? v : -1 - v;
  }
  // An unsigned integer of at most `max`.
  Got<uint64_t> unsigned_int(const char* what, uint64_t max);
  Got<bool> boolean(const char* what);
  // A half, single or double float.
  Got<double> real(const char* what);

  // Any well-formed item, read past and dropped. With `check_texts` false a
  // text's bytes are not checked as UTF-8, for a caller that only needs to
  // know where the item ends (another reader decodes it).
  Step skip(bool check_texts = true);

  // Reads a map of records keyed by text (an object): each key is handed to
  // `field`, which reads the value of a key it knows and returns the key's
  // index below 32, or -1 for a key it does not know (the value is then
  // skipped, as is the entry of a key that is not a text). A key given twice
  // is Invalid. Returns one bit per index seen.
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

 private:
  // head() past the one-byte heads.
  Got<Head> long_head();
  // skip() of a well-formed item without a tag or an indefinite length
  // anywhere in it, nested within the depth budget; false, reading
  // nothing, for any other (skip_item reads it and reports what is wrong).
  bool skip_plain(bool check_texts);
  // skip() item by item.
  Step skip_item(bool check_texts);
  // text_view() past the short ASCII texts.
  Got<std::string_view> long_text_view(const char* what, std::string& scratch);
  std::unexpected<DecodeError> truncated() const {
    return fail(DecodeError::Kind::Truncated, in_.size(), "the input ended inside an item");
  }
  Got<std::string_view> string_body(const Head& h);
  Step chunk(const Head& string, const Head& h, std::string* out, bool check_text);

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  int depth_ = 0;
  int max_depth_;
};

}  // namespace vmn::engine::cbor
