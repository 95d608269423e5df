// libFuzzer target for the CBOR reader and writer on their own (cbor.hpp):
//  - the reader ends every input in an item or an error, within its nesting
//    budget and the input's bounds;
//  - an item it reads, written out again, is in the writer's form (every
//    head shortest, definite lengths), and that form is a fixed point: read
//    and written again it gives the same bytes;
//  - skip() passes exactly the bytes that reading the item took, on the
//    input and on the rewritten item.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vmn/engine/conn/cbor.hpp"

using namespace vmn::engine::cbor;

namespace {

constexpr int kDepth = 64;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "cbor fuzz: %s\n", what);
  std::abort();
}

// One item as read: its tags, kind, argument or float, string and items.
struct Node {
  std::vector<uint64_t> tags;
  uint8_t major = 0;
  uint64_t arg = 0;
  bool is_float = false;
  double real = 0;
  std::string string;
  std::vector<Node> items;  // a map's keys and values alternate
};

Got<Node> read(Reader& r) {
  Node n;
  VMN_LET(h, r.head());
  while (h->major == kTag) {  // tags take no level: a loop, not a recursion
    n.tags.push_back(h->arg);
    h = r.head();
    if (!h) return std::unexpected(h.error());
  }
  n.major = h->major;
  n.arg = h->arg;
  switch (h->major) {
    case kBytes:
    case kText:
      VMN_TRY(r.string_after(*h, &n.string));
      break;
    case kArray:
    case kMap: {
      VMN_TRY(r.enter(h->at));
      Seq seq = Reader::seq_of(*h);
      for (;;) {
        VMN_LET(again, r.more(seq));
        if (!*again) break;
        for (int part = 0; part < (h->major == kMap ? 2 : 1); ++part) {
          VMN_LET(item, read(r));
          n.items.push_back(std::move(*item));
        }
      }
      r.leave();
      break;
    }
    case kSimple:
      if (h->info >= 25 && h->info <= 27) {
        r.rewind(h->at);
        VMN_LET(d, r.real("a float"));
        n.is_float = true;
        n.real = *d;
      } else if (h->info == 24 && h->arg < 32) {
        return Reader::fail(DecodeError::Kind::Malformed, h->at, "a two-byte simple value below 32");
      }
      break;
    default:
      break;
  }
  return n;
}

void write(const Node& n, Writer& w) {
  for (uint64_t t : n.tags) w.head(kTag, t);
  switch (n.major) {
    case kText:
      w.text(n.string);
      return;
    case kBytes:
      w.byte_string({reinterpret_cast<const uint8_t*>(n.string.data()), n.string.size()});
      return;
    case kArray:
    case kMap:
      w.head(n.major, n.major == kMap ? n.items.size() / 2 : n.items.size());
      for (const Node& item : n.items) write(item, w);
      return;
    case kSimple:
      if (n.is_float) w.real(n.real);
      else w.head(kSimple, n.arg);
      return;
    default:
      w.head(n.major, n.arg);
  }
}

// The bytes skip() passes from the start of `in`, or -1 on an error.
long long skipped(std::span<const uint8_t> in) {
  Reader r(in, kDepth);
  if (!r.skip()) return -1;
  return static_cast<long long>(r.pos());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  Reader r(input, kDepth);
  auto item = read(r);
  const long long skip_input = skipped(input);
  if (!item) {
    if (skip_input >= 0) fail("skip() passed an item that reading refused");
    if (item.error().offset > size) fail("an error offset past the input");
    return 0;
  }
  if (r.pos() > size) fail("read past the input");
  if (skip_input != static_cast<long long>(r.pos())) fail("skip() and reading disagree on the item's length");

  Writer w;
  write(*item, w);
  const std::vector<uint8_t> once = w.take();
  Reader again(once, kDepth);
  auto reread = read(again);
  if (!reread) fail("the writer's form does not read back");
  if (again.pos() != once.size()) fail("the writer's form reads back shorter");
  if (skipped(once) != static_cast<long long>(once.size())) fail("skip() over the writer's form");
  Writer w2;
  write(*reread, w2);
  if (w2.bytes() != once) fail("the writer's form is not a fixed point");
  return 0;
}
