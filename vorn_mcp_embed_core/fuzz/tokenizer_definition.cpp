// libFuzzer target: arbitrary bytes as a tokenizer definition; whatever
// loads must then encode a few texts without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vmn/embed/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tok = vmn::embed::Tokenizer::from_json(text);
  if (!tok) return 0;
  for (std::string_view s : {"", "Hello, world! [SEP] caf\xc3\xa9", "\xe4\xb8\xad x  y\t\xf0\x9f\x91\x8d"}) {
    (void)tok->encode(s);
  }
  (void)tok->set_truncation(3);
  (void)tok->encode("a b c d e f");
  return 0;
}
