// Test driver: runs resolution, configuration and tokenization in this
// process's environment and prints the outcome, for the Python tests.
//
//   vmn_embed_driver construct <model_id> <revision>
//       each argument a JSON string or null
//       resolve, locate, read config, load tokenizer; prints the three paths
//       and the geometry, or "error: <display text>"
//   vmn_embed_driver tokenize <tokenizer.json> <max_len|-> < texts
//       one JSON string per input line; prints "ids|mask" per line
//   vmn_embed_driver unicode [utf8proc]
//       one line per scalar value: its classes in hex, then its lowercase,
//       NFD, NFC, NFKD and NFKC as hex code points joined by ".", or "-"
//       where the character maps to itself; then NFD of "a" c U+0334 and of
//       "a" U+0345 c (whether it reorders: combining classes 1 and 240 on
//       either side) and NFC of utf8proc's NFD of c (whether it composes
//       back); with "utf8proc", all from utf8proc alone (what the generated
//       reference table is measured against)
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vmn/embed/config.hpp"
#include "vmn/embed/resolve.hpp"
#include "tokenizer/unicode.hpp"

using namespace vmn::embed;

namespace {

std::optional<std::string> arg(int argc, char** argv, int i) {
  if (i >= argc || std::string(argv[i]) == "-") return std::nullopt;
  return std::string(argv[i]);
}

std::optional<std::string> json_arg(int argc, char** argv, int i) {
  if (i >= argc) return std::nullopt;
  auto j = nlohmann::json::parse(argv[i]);
  if (j.is_null()) return std::nullopt;
  return j.get<std::string>();
}

int construct(int argc, char** argv) {
  auto ref = bert::resolve_model(json_arg(argc, argv, 2), json_arg(argc, argv, 3));
  std::cout << "model: " << nlohmann::json(ref.model_id).dump()
            << "\nrevision: " << nlohmann::json(ref.revision).dump() << "\n";
  auto files = bert::locate_model_files(ref);
  if (!files) {
    std::cout << "error: " << files.error().display() << "\n";
    return 0;
  }
  std::cout << "weights: " << files->weights.string() << "\ntokenizer: " << files->tokenizer.string()
            << "\nconfig: " << files->config.string() << "\n";
  auto geom = bert::read_config(ref.model_id, files->config);
  if (!geom) {
    std::cout << "error: " << geom.error().display() << "\n";
    return 0;
  }
  std::cout << "geometry: " << debug_string(*geom) << "\n";
  auto tok = bert::load_tokenizer(files->tokenizer, geom->max_position);
  if (!tok) {
    std::cout << "error: " << tok.error().display() << "\n";
    return 0;
  }
  std::cout << "prefix: " << nlohmann::json(bert::text_prefix_from_env()).dump() << "\nok\n";
  return 0;
}

int tokenize(int argc, char** argv) {
  if (argc < 3) return 2;
  auto tok = Tokenizer::from_file(argv[2]);
  if (!tok) {
    std::cout << "error: " << EmbedError::tokenizer(tok.error()).display() << "\n";
    return 0;
  }
  if (auto max = arg(argc, argv, 3)) {
    if (auto r = tok->set_truncation(std::stoull(*max)); !r) {
      std::cout << "error: " << EmbedError::tokenizer(r.error()).display() << "\n";
      return 0;
    }
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string text = nlohmann::json::parse(line).get<std::string>();
    auto enc = tok->encode(text);
    if (!enc) {
      std::cout << "error: " << EmbedError::tokenizer(enc.error()).display() << "\n";
      continue;
    }
    nlohmann::json out = {enc->ids, enc->attention_mask};
    std::cout << out.dump() << "\n";
  }
  return 0;
}

void put_mapping(std::string& line, char32_t c, const std::u32string& mapped) {
  char buf[16];
  line += ' ';
  if (mapped.size() == 1 && mapped[0] == c) {
    line += '-';
    return;
  }
  for (size_t i = 0; i < mapped.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? ".%X" : "%X", static_cast<unsigned>(mapped[i]));
    line += buf;
  }
}

int unicode(int argc, char** argv) {
  const bool base = argc > 2 && std::string(argv[2]) == "utf8proc";
  using tok::Form;
  std::string line;
  char buf[16];
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(base ? tok::utf8proc_classes(c) : tok::classes(c)));
    line = buf;
    const std::u32string one(1, c);
    put_mapping(line, c, base ? tok::utf8proc_lowercase(c) : tok::lowercase(one));
    auto norm = [&](const std::u32string& s, Form f) {
      return base ? tok::utf8proc_normalize(s, f) : tok::normalize(s, f);
    };
    for (Form f : {Form::NFD, Form::NFC, Form::NFKD, Form::NFKC}) put_mapping(line, c, norm(one, f));
    put_mapping(line, c, norm(U"a" + one + U"\u0334", Form::NFD));
    put_mapping(line, c, norm(U"a\u0345" + one, Form::NFD));
    put_mapping(line, c, norm(tok::utf8proc_normalize(one, Form::NFD), Form::NFC));
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "construct") return construct(argc, argv);
  if (cmd == "tokenize") return tokenize(argc, argv);
  if (cmd == "unicode") return unicode(argc, argv);
  std::fprintf(stderr, "usage: vmn_embed_driver construct|tokenize|unicode ...\n");
  return 2;
}
