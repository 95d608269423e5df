// Reading a "tokenizer.json" definition into a Model. Only the components a
// BERT definition uses are known; anything else is refused by name here, so
// a definition we cannot reproduce never encodes differently in silence.
#include <limits>
#include <nlohmann/json.hpp>

#include "io/json_text.hpp"
#include "tokenizer/model.hpp"
#include "unicode/utf8.hpp"

namespace vmn::embed::tok {

namespace {

using nlohmann::json;

// Every helper below reports a bad definition by throwing this; load_model catches it and returns
// its text, so a helper at any depth can end the whole load.
struct LoadError {
  std::string text;
};

// Never returns, which is why helpers such as pattern_of and behavior_of may end with a call to it
// instead of a return.
[[noreturn]] void fail(std::string text) { throw LoadError{std::move(text)}; }

// Gives null when j is not an object, when the key is absent, or when its value is JSON null, so
// an explicit null is treated exactly like a missing field and callers fall back to their default.
const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return (it == j.end() || it->is_null()) ? nullptr : &*it;
}

// Absent or null gives dflt; any other non-boolean value, such as 0 or "true", fails instead of
// being converted.
bool flag(const json& j, const char* key, bool dflt) {
  const json* v = member(j, key);
  if (v == nullptr) return dflt;
  if (!v->is_boolean()) fail(std::string("field ") + key + " is not a boolean");
  return v->get<bool>();
}

// Accepts only a JSON unsigned integer no larger than max; a negative number, a float or a null
// fails. A caller that passes j.value(key, json()) therefore makes the field required.
uint64_t uint_field(const json& v, const char* what, uint64_t max) {
  if (!v.is_number_unsigned() || v.get<uint64_t>() > max)
    fail(std::string(what) + " is not an integer in range");
  return v.get<uint64_t>();
}

// Absent or null gives dflt; any other non-string value fails.
std::string string_field(const json& j, const char* key, std::string dflt) {
  const json* v = member(j, key);
  if (v == nullptr) return dflt;
  if (!v->is_string()) fail(std::string("field ") + key + " is not a string");
  return v->get<std::string>();
}

// Every component must name its type as a JSON string; without one the load fails.
std::string type_of(const json& j) {
  const json* t = member(j, "type");
  if (t == nullptr || !t->is_string()) fail("component without a type");
  return t->get<std::string>();
}

// A "String" pattern wins when both keys are present; it goes through Regex::literal, so its
// metacharacters match themselves. An object holding neither key as a string fails with its dumped
// JSON.
Regex pattern_of(const json& j) {
  const json* p = member(j, "pattern");
  if (p == nullptr || !p->is_object()) fail("pattern missing");
  if (const json* s = member(*p, "String"); s != nullptr && s->is_string()) {
    auto r = Regex::literal(s->get<std::string>());
    if (!r) fail(r.error());
    return std::move(*r);
  }
  if (const json* s = member(*p, "Regex"); s != nullptr && s->is_string()) {
    auto r = Regex::compile(s->get<std::string>());
    if (!r) fail(r.error());
    return std::move(*r);
  }
  fail("unsupported pattern " + p->dump());
}

// A behavior that is not a string is dumped to its JSON text, which never equals a name, so it
// fails with that text; for example, a behavior of 3 gives "unsupported split behavior 3".
SplitBehavior behavior_of(const json& j, SplitBehavior dflt) {
  const json* b = member(j, "behavior");
  if (b == nullptr) return dflt;
  std::string s = b->is_string() ? b->get<std::string>() : b->dump();
  if (s == "Removed") return SplitBehavior::Removed;
  if (s == "Isolated") return SplitBehavior::Isolated;
  if (s == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (s == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (s == "Contiguous") return SplitBehavior::Contiguous;
  fail("unsupported split behavior " + s);
}

// depth grows by one per nested Sequence, so a definition nested more than 64 levels fails here
// instead of recursing without bound.
Normalizer normalizer_of(const json& j, int depth) {
  if (depth > 64) fail("components nested too deeply");
  std::string t = type_of(j);
  Normalizer n;
  if (t == "BertNormalizer") {
    n.kind = Normalizer::Kind::Bert;
    n.clean_text = flag(j, "clean_text", true);
    n.handle_chinese_chars = flag(j, "handle_chinese_chars", true);
    n.lowercase = flag(j, "lowercase", true);
    // Unset, accents go exactly when the text is lowercased.
    n.strip_accents = flag(j, "strip_accents", n.lowercase);
  } else if (t == "NFC" || t == "NFD" || t == "NFKC" || t == "NFKD") {
    n.kind = Normalizer::Kind::Form;
    // Maps the type name straight onto the Form, so only the four names tested above reach this
    // line.
    n.form = t == "NFC" ? Form::NFC : t == "NFD" ? Form::NFD : t == "NFKC" ? Form::NFKC : Form::NFKD;
  } else if (t == "Lowercase") {
    n.kind = Normalizer::Kind::Lowercase;
  } else if (t == "StripAccents") {
    n.kind = Normalizer::Kind::StripAccents;
  } else if (t == "Replace") {
    n.kind = Normalizer::Kind::Replace;
    // The pattern is required; a missing content gives an empty replacement, which deletes every
    // match.
    n.pattern = pattern_of(j);
    n.content = string_field(j, "content", "");
  } else if (t == "Sequence") {
    n.kind = Normalizer::Kind::Sequence;
    const json* list = member(j, "normalizers");
    if (list == nullptr || !list->is_array()) fail("normalizer sequence without a list");
    // Children keep their list order, which is the order step runs them in; an empty list gives a
    // Sequence that leaves the text as it is.
    for (const json& c : *list) n.children.push_back(normalizer_of(c, depth + 1));
  } else {
    fail("unsupported normalizer " + t);
  }
  return n;
}

PreTokenizer pre_tokenizer_of(const json& j, int depth) {
  // The same nesting guard as for normalizers.
  if (depth > 64) fail("components nested too deeply");
  std::string t = type_of(j);
  PreTokenizer p;
  if (t == "BertPreTokenizer") {
    p.kind = PreTokenizer::Kind::Bert;
  } else if (t == "Whitespace") {
    p.kind = PreTokenizer::Kind::Whitespace;
  } else if (t == "WhitespaceSplit") {
    p.kind = PreTokenizer::Kind::WhitespaceSplit;
  } else if (t == "Punctuation") {
    p.kind = PreTokenizer::Kind::Punctuation;
    // Punctuation defaults to Isolated, while Split below defaults to Removed.
    p.behavior = behavior_of(j, SplitBehavior::Isolated);
  } else if (t == "Split") {
    p.kind = PreTokenizer::Kind::Split;
    p.pattern = pattern_of(j);
    p.behavior = behavior_of(j, SplitBehavior::Removed);
    p.invert = flag(j, "invert", false);
  } else if (t == "Sequence") {
    p.kind = PreTokenizer::Kind::Sequence;
    const json* list = member(j, "pretokenizers");
    if (list == nullptr || !list->is_array()) fail("pre-tokenizer sequence without a list");
    for (const json& c : *list) p.children.push_back(pre_tokenizer_of(c, depth + 1));
  } else {
    fail("unsupported pre-tokenizer " + t);
  }
  return p;
}

void model_of(const json& j, Model& m) {
  // load_model passes j.value("model", json()), so a definition without a model arrives here as
  // null.
  if (j.is_null()) fail("model missing");
  std::string t = type_of(j);
  if (t != "WordPiece") fail("unsupported model " + t);
  m.unk_token = string_field(j, "unk_token", "[UNK]");
  m.subword_prefix = string_field(j, "continuing_subword_prefix", "##");
  // Any unsigned 64-bit value is accepted; when the field is absent, the Model default stays.
  if (const json* v = member(j, "max_input_chars_per_word"))
    m.max_input_chars_per_word = uint_field(*v, "max_input_chars_per_word", std::numeric_limits<uint64_t>::max());
  const json* vocab = member(j, "vocab");
  if (vocab == nullptr || !vocab->is_object()) fail("WordPiece vocab missing");
  m.vocab.reserve(vocab->size());
  // Every vocab id must be an unsigned integer that fits in 32 bits.
  for (auto it = vocab->begin(); it != vocab->end(); ++it)
    m.vocab[it.key()] = static_cast<uint32_t>(uint_field(it.value(), "vocab id", UINT32_MAX));
}

// Looks the name up in the template's special_tokens map. The token must list its ids as an array;
// an empty array is allowed and contributes no ids.
std::vector<uint32_t> special_ids(const json& specials, const std::string& name) {
  const json* s = member(specials, name.c_str());
  if (s == nullptr) fail("missing special token " + name);
  const json* ids = member(*s, "ids");
  if (ids == nullptr || !ids->is_array()) fail("special token " + name + " without ids");
  std::vector<uint32_t> out;
  for (const json& id : *ids) out.push_back(static_cast<uint32_t>(uint_field(id, "special token id", UINT32_MAX)));
  return out;
}

// Only the two post-processor kinds below are read, and both fill only prefix_ids and suffix_ids.
void post_processor_of(const json& j, Model& m) {
  std::string t = type_of(j);
  if (t == "BertProcessing") {
    // Each of cls and sep is a two-element array whose second element is the id; for example,
    // ["[CLS]", 101] gives 101, and the first element is never read.
    auto pair_id = [&](const char* key) {
      const json* v = member(j, key);
      if (v == nullptr || !v->is_array() || v->size() != 2) fail(std::string("BertProcessing without ") + key);
      return static_cast<uint32_t>(uint_field((*v)[1], "special token id", UINT32_MAX));
    };
    m.prefix_ids = {pair_id("cls")};
    m.suffix_ids = {pair_id("sep")};
  } else if (t == "TemplateProcessing") {
    const json* single = member(j, "single");
    const json* specials = member(j, "special_tokens");
    if (single == nullptr || !single->is_array()) fail("TemplateProcessing without a single template");
    bool seen_sequence = false;
    for (const json& piece : *single) {
      if (const json* sp = member(piece, "SpecialToken")) {
        std::string id = string_field(*sp, "id", "");
        // Without special_tokens an empty object is searched, so every SpecialToken piece fails as
        // missing.
        auto ids = special_ids(specials != nullptr ? *specials : json::object(), id);
        auto& dst = seen_sequence ? m.suffix_ids : m.prefix_ids;
        dst.insert(dst.end(), ids.begin(), ids.end());
      } else if (const json* seq = member(piece, "Sequence")) {
        if (string_field(*seq, "id", "") != "A" || seen_sequence)
          fail("unsupported template piece " + piece.dump());
        seen_sequence = true;
      } else {
        fail("unsupported template piece " + piece.dump());
      }
    }
    // A template made only of special tokens is refused.
    if (!seen_sequence) fail("template without its sequence");
  } else {
    fail("unsupported post-processor " + t);
  }
}

void truncation_of(const json& j, Model& m) {
  // max_length is required. The direction is Left only for the exact string "Left"; any other
  // value truncates on the right, whereas padding rejects other directions.
  m.truncation = uint_field(j.value("max_length", json()), "truncation max_length",
                            std::numeric_limits<uint64_t>::max());
  m.truncate_left = string_field(j, "direction", "Right") == "Left";
}

void padding_of(const json& j, Model& m) {
  Padding p;
  const json* strategy = member(j, "strategy");
  // A strategy object must be {"Fixed": n} with n at most 2^24. The string "BatchLongest", or no
  // strategy at all, leaves fixed unset, which pads to the encoding's own length; anything else
  // fails.
  if (strategy != nullptr && strategy->is_object()) {
    const json* fixed = member(*strategy, "Fixed");
    if (fixed == nullptr) fail("unsupported padding strategy " + strategy->dump());
    p.fixed = uint_field(*fixed, "padding length", 1u << 24);
  } else if (strategy != nullptr && !(strategy->is_string() && *strategy == "BatchLongest")) {
    fail("unsupported padding strategy " + strategy->dump());
  }
  std::string dir = string_field(j, "direction", "Right");
  if (dir != "Right" && dir != "Left") fail("unsupported padding direction " + dir);
  p.left = dir == "Left";
  if (const json* v = member(j, "pad_to_multiple_of")) {
    uint64_t k = uint_field(*v, "pad_to_multiple_of", 1u << 24);
    // A pad_to_multiple_of of 0 is read as no multiple at all.
    if (k > 0) p.multiple_of = k;
  }
  if (const json* v = member(j, "pad_id")) p.pad_id = static_cast<uint32_t>(uint_field(*v, "pad_id", UINT32_MAX));
  m.padding = p;
}

// The id is required, and normalized defaults to the opposite of special. Empty contents are
// skipped before and after normalisation, since AddedMatcher could never match them.
void added_tokens_of(const json& list, Model& m) {
  if (!list.is_array()) fail("added_tokens is not a list");
  for (const json& t : list) {
    AddedToken a;
    a.id = static_cast<uint32_t>(uint_field(t.value("id", json()), "added token id", UINT32_MAX));
    a.content = string_field(t, "content", "");
    a.single_word = flag(t, "single_word", false);
    a.lstrip = flag(t, "lstrip", false);
    a.rstrip = flag(t, "rstrip", false);
    bool special = flag(t, "special", false);
    a.normalized = flag(t, "normalized", !special);
    if (a.content.empty()) continue;
    // This depends on load_model having read the normalizer before the added tokens. Without a
    // normalizer, normalized tokens keep their raw content.
    if (a.normalized && m.normalizer) {
      // Matched after normalisation, so matched in normalised form.
      auto cps = utf8::decode(a.content);
      // The same growth limit as for encoded text applies, so a normaliser that grows without
      // bound fails the load here.
      auto n = run(*m.normalizer, Text(cps.begin(), cps.end()), normalized_limit(cps.size()));
      if (!n) fail(n.error());
      a.content = utf8::encode(*n);
      if (a.content.empty()) continue;
    }
    (a.normalized ? m.normalized_tokens : m.raw_tokens).push_back(std::move(a));
  }
  // The contents are built in list order, so Match::token indexes the same list, and of two equal
  // contents the earlier token wins.
  auto matcher_of = [](const std::vector<AddedToken>& tokens) {
    std::vector<std::string> contents;
    contents.reserve(tokens.size());
    for (const AddedToken& t : tokens) contents.push_back(t.content);
    return AddedMatcher::build(contents);
  };
  m.raw_matcher = matcher_of(m.raw_tokens);
  m.normalized_matcher = matcher_of(m.normalized_tokens);
}

}  // namespace

// The order of the steps matters: the normalizer is read before added_tokens, which normalise
// their contents with it. Only the model is required. LoadError texts, nlohmann exceptions and
// allocation failure all come back as error strings instead of escaping.
std::expected<std::unique_ptr<Model>, std::string> load_model(std::string_view text) {
  try {
    // At construction rather than in the first encode.
    load_classes();
    auto parsed = io::parse_json(text);
    // A parse failure caused by memory gets the same message as the bad_alloc handler below; any
    // other failure carries the parser's text.
    if (!parsed)
      return std::unexpected(parsed.error().out_of_memory
                                 ? std::string("out of memory loading the tokenizer definition")
                                 : "invalid tokenizer definition: " + parsed.error().text);
    const json j = std::move(*parsed);
    if (!j.is_object()) fail("the definition is not a JSON object");
    auto m = std::make_unique<Model>();
    if (const json* n = member(j, "normalizer")) m->normalizer = normalizer_of(*n, 0);
    if (const json* p = member(j, "pre_tokenizer")) m->pre_tokenizer = pre_tokenizer_of(*p, 0);
    model_of(j.value("model", json()), *m);
    if (const json* p = member(j, "post_processor")) post_processor_of(*p, *m);
    if (const json* t = member(j, "truncation")) truncation_of(*t, *m);
    if (const json* p = member(j, "padding")) padding_of(*p, *m);
    if (const json* a = member(j, "added_tokens")) added_tokens_of(*a, *m);
    return m;
  } catch (const LoadError& e) {
    return std::unexpected(e.text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("invalid tokenizer definition: ") + e.what());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory loading the tokenizer definition"));
  }
}

}  // namespace vmn::embed::tok
