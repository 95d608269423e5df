// Encoding one text: added tokens split out, normalisation, pre-tokenisation,
// WordPiece, truncation, special tokens and padding, in that order.
#include "vmn/embed/tokenizer.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "io/read_file.hpp"
#include "tokenizer/model.hpp"
#include "unicode/utf8.hpp"

namespace vmn::embed {

using tok::AddedMatcher;
using tok::AddedToken;
using tok::Model;

namespace {

// A piece of the text: an added token's id, or text still to tokenize.
struct Segment {
  bool is_token = false;
  uint32_t id = 0;
  std::string text;
};

char32_t last_char(std::string_view s) {
  if (s.empty()) return 0;
  size_t k = s.size() - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return utf8::decode(s.substr(k))[0];
}

size_t char_len(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

char32_t first_char(std::string_view s) {
  return s.empty() ? 0 : utf8::decode(s.substr(0, char_len(static_cast<unsigned char>(s[0]))))[0];
}

// Byte offset where the white space that ends `s` begins.
size_t space_start_at_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t k = end - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    if (!tok::is_white_space(utf8::decode(s.substr(k, end - k))[0])) break;
    end = k;
  }
  return end;
}

// Byte length of the white space that starts `s`.
size_t space_len_at_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t len = char_len(static_cast<unsigned char>(s[pos]));
    if (!tok::is_white_space(utf8::decode(s.substr(pos, len))[0])) break;
    pos += len;
  }
  return pos;
}

// Splits `s` around the added tokens found in it, as the reference does: a
// match that breaks single_word is passed over; lstrip and rstrip take the
// white space beside a match into it (never text already taken); matching
// goes on from a match's own end, so a token inside white space that an
// rstrip took is still put out, unless it strips on its left too: that
// white space then belongs to the earlier match, and what is left of the
// later one is empty (a token made only of white space, say "  " in
// "a    b", is one match of all four blanks, not one per pair).
void split_added(const std::string& s, const std::vector<AddedToken>& tokens, const AddedMatcher& matcher,
                 std::vector<Segment>& out) {
  const std::string_view sv(s);
  size_t start_offset = 0;
  // The last white-space run an rstrip measured: [space_from, space_to)
  // ends at a non-space or the end, so a later match ending inside it needs
  // no new scan (a text of spaces and stripping tokens stays linear).
  size_t space_from = 1, space_to = 0;
  for (const AddedMatcher::Match& mt : matcher.find(sv)) {
    const AddedToken& t = tokens[mt.token];
    size_t start = mt.start, stop = mt.end;
    if (t.single_word) {
      bool start_ok = start == 0 || !tok::is_word_char(last_char(sv.substr(0, start)));
      bool stop_ok = stop == s.size() || !tok::is_word_char(first_char(sv.substr(stop)));
      if (!start_ok || !stop_ok) continue;
    }
    if (t.lstrip)
      start = start_offset < start
                  ? start_offset + space_start_at_end(sv.substr(start_offset, start - start_offset))
                  : start_offset;
    if (t.rstrip) {
      if (stop < space_from || stop > space_to) {
        space_from = stop;
        space_to = stop + space_len_at_start(sv.substr(stop));
      }
      stop = space_to;
    }
    // Only an lstrip moves a start past the match's own; the reference gives
    // up the encode when it lands past the end too (a lone " " with lstrip
    // inside what an rstrip took), and nothing is left to put out then either.
    if (start >= stop) continue;
    if (start_offset < start) out.push_back({false, 0, s.substr(start_offset, start - start_offset)});
    out.push_back({true, t.id, {}});
    start_offset = stop;
  }
  if (start_offset < s.size()) out.push_back({false, 0, s.substr(start_offset)});
}

// Greedy longest-match-first WordPiece over one word.
std::expected<void, std::string> word_piece(const Model& m, const std::string& word,
                                            std::vector<uint32_t>& ids) {
  auto unk = [&]() -> std::expected<void, std::string> {
    auto it = m.vocab.find(m.unk_token);
    if (it == m.vocab.end()) return std::unexpected("WordPiece error: Missing " + m.unk_token + " token from the vocabulary");
    ids.push_back(it->second);
    return {};
  };
  size_t chars = 0;
  for (unsigned char c : word) chars += (c & 0xC0) != 0x80;
  if (chars > m.max_input_chars_per_word) return unk();
  size_t before = ids.size();
  size_t start = 0;
  std::string sub;
  while (start < word.size()) {
    size_t end = word.size();
    bool found = false;
    while (start < end) {
      sub.clear();
      if (start > 0) sub = m.subword_prefix;
      sub.append(word, start, end - start);
      if (auto it = m.vocab.find(sub); it != m.vocab.end()) {
        ids.push_back(it->second);
        found = true;
        break;
      }
      --end;
      while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
    }
    if (!found) {
      ids.resize(before);
      return unk();
    }
    start = end;
  }
  return {};
}

std::expected<void, std::string> tokenize_text(const Model& m, const std::string& raw,
                                               std::vector<uint32_t>& ids) {
  std::string text = raw;
  if (m.normalizer) {
    auto cps = utf8::decode(raw);
    auto n = tok::run(*m.normalizer, tok::Text(cps.begin(), cps.end()), tok::normalized_limit(cps.size()));
    if (!n) return std::unexpected(n.error());
    text = utf8::encode(*n);
  }
  std::vector<Segment> parts;
  split_added(text, m.normalized_tokens, m.normalized_matcher, parts);
  for (Segment& seg : parts) {
    if (seg.is_token) {
      ids.push_back(seg.id);
      continue;
    }
    if (seg.text.empty()) continue;
    std::vector<std::string> words{std::move(seg.text)};
    if (m.pre_tokenizer) {
      auto w = tok::run(*m.pre_tokenizer, std::move(words));
      if (!w) return std::unexpected(w.error());
      words = std::move(*w);
    }
    for (const std::string& w : words) {
      if (w.empty()) continue;
      if (auto r = word_piece(m, w, ids); !r) return r;
    }
  }
  return {};
}

// Whether a piece of text cut before any of its ASCII spaces tokenizes to
// the ids of its parts, joined in order: every normalisation step maps a
// code point (and NFD's reordering never moves a mark past a space), a
// space stays a space, no added token is matched in the normalised text,
// and the words end at every space. Their errors are then the first failing
// part's. Bert normalisation grows a text at most fourfold, so no part and
// no whole text meets the growth limit. Patterns (Replace, Split) could
// match across a cut and are not cut.
bool cuts_at_spaces(const Model& m) {
  if (m.normalizer && m.normalizer->kind != tok::Normalizer::Kind::Bert) return false;
  if (!m.normalized_tokens.empty() || !m.pre_tokenizer) return false;
  const auto kind = m.pre_tokenizer->kind;
  return kind == tok::PreTokenizer::Kind::Bert || kind == tok::PreTokenizer::Kind::Whitespace ||
         kind == tok::PreTokenizer::Kind::WhitespaceSplit;
}

// Bytes per part at the least: below that a part is not worth a hand-off.
constexpr size_t kPartBytes = 256;

// tokenize_text over parts of `raw` cut before spaces, on the spread's
// threads; a long text took some 250 us on one thread while the others
// waited for its forward pass.
std::expected<void, std::string> tokenize_parts(const Model& m, const std::string& raw, size_t parts,
                                                const Tokenizer::Spread& spread, std::vector<uint32_t>& ids) {
  std::vector<size_t> cuts{0};
  for (size_t i = 1; i < parts; ++i) {
    const size_t at = raw.find(' ', std::max(cuts.back() + 1, raw.size() * i / parts));
    if (at == std::string::npos) break;
    cuts.push_back(at);
  }
  cuts.push_back(raw.size());
  const size_t n = cuts.size() - 1;
  std::vector<std::vector<uint32_t>> got(n);
  std::vector<std::expected<void, std::string>> results(n);
  std::vector<char> out_of_memory(n, 0);
  // Nothing may throw on the spread's threads.
  spread.run(n, [&](size_t i) {
    try {
      results[i] = tokenize_text(m, raw.substr(cuts[i], cuts[i + 1] - cuts[i]), got[i]);
    } catch (const std::bad_alloc&) {
      out_of_memory[i] = 1;
    }
  });
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    if (out_of_memory[i]) throw std::bad_alloc();
    if (!results[i]) return results[i];
    total += got[i].size();
  }
  ids.reserve(ids.size() + total);
  for (const auto& g : got) ids.insert(ids.end(), g.begin(), g.end());
  return {};
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<tok::Model> model) : model_(std::move(model)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view json) {
  auto m = tok::load_model(json);
  if (!m) return std::unexpected(m.error());
  return Tokenizer(std::move(*m));
}

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = io::read_file(path, io::kMaxDefinitionFile);
  if (!text) return std::unexpected("cannot read " + path.string() + ": " + std::strerror(text.error()));
  return from_json(*text);
}

std::expected<void, std::string> Tokenizer::set_truncation(size_t max_length) {
  if (max_length < model_->added_count())
    return std::unexpected("truncation max_length " + std::to_string(max_length) +
                           " cannot hold the " + std::to_string(model_->added_count()) +
                           " special tokens");
  model_->truncation = max_length;
  model_->truncate_left = false;
  return {};
}

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text) const { return encode(text, Spread{}); }

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text, const Spread& spread) const {
  const Model& m = *model_;
  const size_t threads = spread.run && cuts_at_spaces(m) ? spread.threads : 1;
  if (!utf8::valid(text)) return std::unexpected(std::string("the text is not valid UTF-8"));
  try {
    std::vector<uint32_t> body;
    std::vector<Segment> parts;
    split_added(std::string(text), m.raw_tokens, m.raw_matcher, parts);
    for (const Segment& seg : parts) {
      if (seg.is_token) {
        body.push_back(seg.id);
        continue;
      }
      const size_t pieces = std::min(threads, seg.text.size() / kPartBytes);
      auto r = pieces > 1 ? tokenize_parts(m, seg.text, pieces, spread, body) : tokenize_text(m, seg.text, body);
      if (!r) return std::unexpected(r.error());
    }

    if (m.truncation) {
      if (*m.truncation < m.added_count())
        return std::unexpected("truncation max_length " + std::to_string(*m.truncation) +
                               " cannot hold the special tokens");
      size_t keep = *m.truncation - m.added_count();
      if (body.size() > keep) {
        if (m.truncate_left) body.erase(body.begin(), body.end() - static_cast<ptrdiff_t>(keep));
        else body.resize(keep);
      }
    }

    Encoding e;
    e.ids.reserve(body.size() + m.added_count());
    e.ids.insert(e.ids.end(), m.prefix_ids.begin(), m.prefix_ids.end());
    e.ids.insert(e.ids.end(), body.begin(), body.end());
    e.ids.insert(e.ids.end(), m.suffix_ids.begin(), m.suffix_ids.end());
    e.attention_mask.assign(e.ids.size(), 1);

    if (m.padding) {
      const tok::Padding& p = *m.padding;
      size_t target = p.fixed.value_or(e.ids.size());
      if (p.multiple_of && target % *p.multiple_of != 0) target += *p.multiple_of - target % *p.multiple_of;
      if (target > e.ids.size()) {
        size_t n = target - e.ids.size();
        if (p.left) {
          e.ids.insert(e.ids.begin(), n, p.pad_id);
          e.attention_mask.insert(e.attention_mask.begin(), n, 0);
        } else {
          e.ids.insert(e.ids.end(), n, p.pad_id);
          e.attention_mask.insert(e.attention_mask.end(), n, 0);
        }
      }
    }
    return e;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory while encoding"));
  }
}

}  // namespace vmn::embed
