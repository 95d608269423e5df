// Normalizers and pre-tokenizers, each applied as the definition nests them.
#include <algorithm>
#include <functional>

#include "tokenizer/model.hpp"
#include "unicode/utf8.hpp"

namespace vmn::embed::tok {

namespace {

// Runs up to four passes, always in the same order: clean, pad Chinese characters, strip accents,
// lowercase. Cleaning drops NUL, U+FFFD and every "other" character except tab, newline and CR,
// and turns those three and any white space into a plain space; for example, "a\tb" followed by
// NUL becomes "a b".
Text bert_normalize(const Normalizer& n, Text s) {
  if (n.clean_text) {
    Text out;
    out.reserve(s.size());
    for (char32_t c : s) {
      bool ws_control = c == '\t' || c == '\n' || c == '\r';
      if (c == 0 || c == 0xFFFD || (!ws_control && is_other(c))) continue;
      out += (ws_control || is_white_space(c)) ? U' ' : c;
    }
    s = std::move(out);
  }
  if (n.handle_chinese_chars) {
    Text out;
    out.reserve(s.size());
    for (char32_t c : s) {
      // Surrounding each such character with spaces lets a whitespace split isolate it, so two
      // adjacent ones become two separate words.
      if (is_chinese_char(c)) {
        out += U' ';
        out += c;
        out += U' ';
      } else {
        out += c;
      }
    }
    s = std::move(out);
  }
  if (n.strip_accents) {
    Text out;
    // NFD splits a precomposed letter into its base letter plus combining marks, and dropping the
    // nonspacing marks leaves the base: é becomes e. The text stays decomposed for the steps after
    // it.
    for (char32_t c : normalize(s, Form::NFD))
      if (!is_nonspacing_mark(c)) out += c;
    s = std::move(out);
  }
  if (n.lowercase) s = lowercase(s);
  return s;
}

std::unexpected<std::string> too_long() {
  return std::unexpected("the normalized text grew past " + std::to_string(kNormalizedGrowth) +
                         " times its input");
}

// Works on UTF-8 because Regex searches bytes; the matches come back in order and never overlap.
// Overall length is left to the check in run.
std::expected<Text, std::string> replace(const Normalizer& n, const Text& s, size_t max_len) {
  std::string bytes = utf8::encode(s);
  auto matches = n.pattern->find_all(bytes);
  if (!matches) return std::unexpected(matches.error());
  std::string out;
  size_t prev = 0;
  for (auto [a, b] : *matches) {
    out.append(bytes, prev, a - prev);
    out += n.content;
    prev = b;
    // More bytes than four per code point allowed: past the limit already.
    if (out.size() / 4 > max_len) return too_long();
  }
  out.append(bytes, prev, std::string::npos);
  auto cps = utf8::decode(out);
  return Text(cps.begin(), cps.end());
}

// (byte range, is the range a match) covering a whole piece, in order.
using Spans = std::vector<std::pair<std::pair<size_t, size_t>, bool>>;

// Each code point that satisfies pred becomes a one-character match span, and each run between
// them becomes a non-match span. Offsets come from re-encoding every decoded code point; for
// example, "a b" with white space gives [0,1) no, [1,2) yes, [2,3) no.
Spans char_matches(const std::string& s, const std::function<bool(char32_t)>& pred) {
  Spans out;
  size_t last = 0, pos = 0;
  for (char32_t c : utf8::decode(s)) {
    std::string enc;
    utf8::append(enc, c);
    size_t next = pos + enc.size();
    if (pred(c)) {
      if (last < pos) out.push_back({{last, pos}, false});
      out.push_back({{pos, next}, true});
      last = next;
    }
    pos = next;
  }
  if (pos > last) out.push_back({{last, pos}, false});
  return out;
}

// Fills the gaps between the regex matches so that the spans cover s in order; an empty match
// yields an empty match span.
std::expected<Spans, std::string> regex_matches(const Regex& re, const std::string& s) {
  auto found = re.find_all(s);
  if (!found) return std::unexpected(found.error());
  Spans out;
  size_t prev = 0;
  for (auto [a, b] : *found) {
    if (prev != a) out.push_back({{prev, a}, false});
    out.push_back({{a, b}, true});
    prev = b;
  }
  if (prev != s.size()) out.push_back({{prev, s.size()}, false});
  return out;
}

// How a piece splits around its matches; empty pieces are dropped.
void split_by(const std::string& s, Spans spans, SplitBehavior behavior, bool invert,
              std::vector<std::string>& out) {
  // Inverting swaps match and non-match before any behaviour applies, so the text between the
  // matches becomes what is split off.
  if (invert)
    for (auto& sp : spans) sp.second = !sp.second;
  std::vector<std::pair<std::pair<size_t, size_t>, bool>> pieces;  // (range, remove)
  bool prev_match = false;
  switch (behavior) {
    // Every span becomes its own piece and nothing is removed.
    case SplitBehavior::Isolated:
      for (auto& sp : spans) pieces.push_back({sp.first, false});
      break;
    case SplitBehavior::Removed:
      // Copying the spans flags every match for removal and keeps every non-match.
      pieces = spans;
      break;
    case SplitBehavior::Contiguous:
      // Adjacent spans with the same flag merge; as char_matches gives one span per character,
      // "a!!b" under Contiguous becomes "a", "!!", "b".
      for (auto& sp : spans) {
        if (sp.second == prev_match && !pieces.empty()) pieces.back().first.second = sp.first.second;
        else pieces.push_back({sp.first, false});
        prev_match = sp.second;
      }
      break;
    case SplitBehavior::MergedWithPrevious:
      // A match that follows a non-match joins it: "a!b" gives "a!" and "b", and a leading match
      // stays alone.
      for (auto& sp : spans) {
        if (sp.second && !prev_match && !pieces.empty()) pieces.back().first.second = sp.first.second;
        else pieces.push_back({sp.first, false});
        prev_match = sp.second;
      }
      break;
    case SplitBehavior::MergedWithNext:
      // Walks backwards so that a match joins the non-match after it; the reverse restores text
      // order, so "a!b" gives "a" and "!b".
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->second && !prev_match && !pieces.empty()) pieces.back().first.first = it->first.first;
        else pieces.push_back({it->first, false});
        prev_match = it->second;
      }
      std::reverse(pieces.begin(), pieces.end());
      break;
  }
  // Empty ranges are dropped here, so empty regex matches never produce pieces.
  for (auto& [range, remove] : pieces)
    if (!remove && range.second > range.first)
      out.push_back(s.substr(range.first, range.second - range.first));
}

// Runs of word characters, runs of other non-space characters; spaces go.
void whitespace_split_words(const std::string& s, std::vector<std::string>& out) {
  std::string cur;
  int cur_kind = 0;  // 0 none, 1 word, 2 other
  // A change of kind ends the current run; white space is never appended, so it only separates
  // runs. For example, "ab, c" gives "ab", ",", "c".
  for (char32_t c : utf8::decode(s)) {
    int kind = is_word_char(c) ? 1 : is_white_space(c) ? 0 : 2;
    if (kind != cur_kind && !cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
    cur_kind = kind;
    if (kind != 0) utf8::append(cur, c);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
}

}  // namespace

namespace {

// Sequence children go through run, not step, so the length limit is checked after every nested
// step as well as after the whole Sequence.
std::expected<Text, std::string> step(const Normalizer& n, Text s, size_t max_len) {
  switch (n.kind) {
    case Normalizer::Kind::Bert:
      return bert_normalize(n, std::move(s));
    case Normalizer::Kind::Form:
      return normalize(s, n.form);
    case Normalizer::Kind::Lowercase:
      return lowercase(s);
    case Normalizer::Kind::StripAccents: {
      // Drops mark code points as they stand, without decomposing first, so it removes only the
      // marks that are already separate code points.
      Text out;
      for (char32_t c : s)
        if (!is_mark(c)) out += c;
      return out;
    }
    case Normalizer::Kind::Replace:
      return replace(n, s, max_len);
    case Normalizer::Kind::Sequence:
      for (const Normalizer& c : n.children) {
        auto r = run(c, std::move(s), max_len);
        if (!r) return r;
        s = std::move(*r);
      }
      return s;
  }
  return s;
}

}  // namespace

// The limit is checked after every step, including those that cannot fail themselves; a failing
// step's error passes through unchanged.
std::expected<Text, std::string> run(const Normalizer& n, Text s, size_t max_len) {
  auto r = step(n, std::move(s), max_len);
  if (r && r->size() > max_len) return too_long();
  return r;
}

// Each kind turns every input piece into zero or more pieces, appended in input order; Sequence
// feeds each child's output into the next child.
std::expected<std::vector<std::string>, std::string> run(const PreTokenizer& p,
                                                         std::vector<std::string> pieces) {
  std::vector<std::string> out;
  switch (p.kind) {
    case PreTokenizer::Kind::Sequence:
      for (const PreTokenizer& c : p.children) {
        auto r = run(c, std::move(pieces));
        if (!r) return r;
        pieces = std::move(*r);
      }
      return pieces;
    case PreTokenizer::Kind::Bert:
      // White space is removed first, then punctuation is isolated within each word: "hi, you"
      // gives "hi", ",", "you".
      for (const auto& s : pieces) {
        std::vector<std::string> words;
        split_by(s, char_matches(s, is_white_space), SplitBehavior::Removed, false, words);
        for (const auto& w : words)
          split_by(w, char_matches(w, is_bert_punctuation), SplitBehavior::Isolated, false, out);
      }
      return out;
    case PreTokenizer::Kind::WhitespaceSplit:
      for (const auto& s : pieces)
        split_by(s, char_matches(s, is_white_space), SplitBehavior::Removed, false, out);
      return out;
    case PreTokenizer::Kind::Whitespace:
      for (const auto& s : pieces) whitespace_split_words(s, out);
      return out;
    case PreTokenizer::Kind::Punctuation:
      // Punctuation uses the behaviour read from the definition, where BertPreTokenizer always
      // isolates.
      for (const auto& s : pieces)
        split_by(s, char_matches(s, is_bert_punctuation), p.behavior, false, out);
      return out;
    case PreTokenizer::Kind::Split:
      for (const auto& s : pieces) {
        // A search error, such as the retry limit being hit, ends the whole pre-tokenizer run with
        // that error.
        auto spans = regex_matches(*p.pattern, s);
        if (!spans) return std::unexpected(spans.error());
        split_by(s, std::move(*spans), p.behavior, p.invert, out);
      }
      return out;
  }
  return out;
}

}  // namespace vmn::embed::tok
