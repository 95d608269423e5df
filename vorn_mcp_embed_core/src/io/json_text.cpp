#include "io/json_text.hpp"

#include <sys/mman.h>

#include <new>

namespace vmn::embed::io {

namespace {

// What a parse of the text may ask of memory at most, per value and per byte
// of text: a value's slot in its container, a map node or heap string, the
// container's doubling, and the stack the values are freed through.
constexpr size_t kBytesPerValue = 256;
constexpr size_t kBytesPerTextByte = 2;

struct Shape {
  size_t depth = 0;   // deepest nesting, counted up to just past the limit
  size_t values = 1;  // an upper bound on the values and keys
};

// JSON's brackets and separators outside its strings. Every value and key
// but the first follows one of "[{,:", which bounds their count. Malformed
// text is the parser's to report, so this only has to be right for
// well-formed text.
Shape shape_of(std::string_view text, size_t depth_limit) {
  Shape s;
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++s.values;
      if (++depth > s.depth && (s.depth = depth) > depth_limit) break;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == ',' || c == ':') {
      ++s.values;
    }
  }
  return s;
}

// Parsed values free their children through a stack they allocate, so a
// parse that runs out of memory midway can end the process while it
// unwinds. Whether the most it could need fits is asked first: address space
// reserved (and counted against the process's limit) but never touched, and
// given back at once.
bool room_for(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, bytes);
  return true;
}

}  // namespace

std::expected<nlohmann::json, JsonFailure> parse_json(std::string_view text) {
  const Shape shape = shape_of(text, kMaxJsonDepth);
  if (shape.depth > kMaxJsonDepth)
    return std::unexpected(
        JsonFailure{false, "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"});
  if (!room_for(shape.values * kBytesPerValue + text.size() * kBytesPerTextByte))
    return std::unexpected(JsonFailure{true, "out of memory"});
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonFailure{false, e.what()});
  } catch (const std::bad_alloc&) {
    return std::unexpected(JsonFailure{true, "out of memory"});
  }
}

}  // namespace vmn::embed::io
