// Oniguruma behind Regex.
#include "tokenizer/regex.hpp"

#include <oniguruma.h>

#include <mutex>

namespace vmn::embed::tok {

namespace {
// Backtracking steps one search may take; far beyond what any sane split
// pattern needs on a text of a few thousand characters.
constexpr unsigned long kRetryLimit = 10'000'000;

// Oniguruma is initialised once per process with UTF-8 as its only encoding; call_once makes
// concurrent first compiles initialise it only once.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding enc[] = {ONIG_ENCODING_UTF8};
    onig_initialize(enc, 1);
  });
}

std::string onig_text(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  // With error info, the message can include details of the bad pattern; a non-positive length
  // gives an empty string.
  int n = info != nullptr ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
}

// The sequence length read from a lead byte; any byte matching none of the first three forms
// counts as four.
size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}
}  // namespace

// Owns the compiled regex and frees it on destruction, which is why a failed compile must null it
// first.
struct Regex::Impl {
  OnigRegex re = nullptr;
  ~Impl() {
    if (re != nullptr) onig_free(re);
  }
};

// Regex is move-only; the special members are defaulted here because Impl is complete only in this
// file.
Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// Compiles with Ruby syntax, the UTF-8 encoding and no options.
std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  init_once();
  auto impl = std::make_unique<Impl>();
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&impl->re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_RUBY, &info);
  if (rc != ONIG_NORMAL) {
    // Nulled so that ~Impl does not free a regex that was never made.
    impl->re = nullptr;
    return std::unexpected("invalid regex pattern: " + onig_text(rc, &info));
  }
  return Regex(std::move(impl));
}

// Letters, digits, space, underscore and bytes from 0x80 up pass through, so multi-byte UTF-8
// stays intact. Other printable ASCII gets a backslash and every other byte a \xHH escape; for
// example, "a.b" becomes a\.b and a tab becomes \x09.
std::expected<Regex, std::string> Regex::literal(std::string_view literal) {
  std::string pat;
  for (unsigned char c : literal) {
    bool plain = c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                 (c >= 'A' && c <= 'Z') || c == ' ' || c == '_';
    if (!plain && c >= 0x20 && c < 0x7F) {
      pat += '\\';
      pat += static_cast<char>(c);
    } else if (!plain) {
      static constexpr char kHex[] = "0123456789abcdef";
      pat += "\\x";
      pat += kHex[c >> 4];
      pat += kHex[c & 15];
    } else {
      pat += static_cast<char>(c);
    }
  }
  return compile(pat);
}

// Returns the byte ranges of the non-overlapping matches in order. The deleters free the region
// and match parameters on every return, and the retry limits bound backtracking for each match
// attempt and for each search.
std::expected<std::vector<std::pair<size_t, size_t>>, std::string> Regex::find_all(
    std::string_view s) const {
  std::vector<std::pair<size_t, size_t>> out;
  std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(onig_region_new(),
                                                            [](OnigRegion* r) { onig_region_free(r, 1); });
  std::unique_ptr<OnigMatchParam, void (*)(OnigMatchParam*)> mp(onig_new_match_param(),
                                                                onig_free_match_param);
  if (!region || !mp) return std::unexpected(std::string("out of memory in regex search"));
  onig_initialize_match_param(mp.get());
  onig_set_retry_limit_in_match_of_match_param(mp.get(), kRetryLimit);
  onig_set_retry_limit_in_search_of_match_param(mp.get(), kRetryLimit);
  const auto* begin = reinterpret_cast<const OnigUChar*>(s.data());
  const auto* end = begin + s.size();
  // An empty match right where the previous match ended is skipped by one
  // character; any other empty match counts.
  size_t pos = 0;
  bool have_last = false;
  size_t last_match_end = 0;
  // Searching with pos equal to the size lets an empty match at the very end be found.
  while (pos <= s.size()) {
    int r = onig_search_with_param(impl_->re, begin, end, begin + pos, end, region.get(),
                                   ONIG_OPTION_NONE, mp.get());
    if (r == ONIG_MISMATCH) break;
    if (r < 0) return std::unexpected("regex search failed: " + onig_text(r, nullptr));
    size_t a = static_cast<size_t>(region->beg[0]);
    size_t b = static_cast<size_t>(region->end[0]);
    // For example, a* on "ab" finds [0,1), then an empty match at 1 that is skipped to pos 2, then
    // [2,2), which counts because the last match ended at 1; the next search finds [2,2) again and
    // stops.
    if (a == b && have_last && last_match_end == b) {
      if (pos >= s.size()) break;
      pos += utf8_len(static_cast<unsigned char>(s[pos]));
      continue;
    }
    out.emplace_back(a, b);
    // A non-empty match moves the search to its end; after an empty one, the next search finds it
    // again and the skip above takes over.
    pos = b;
    have_last = true;
    last_match_end = b;
  }
  return out;
}

}  // namespace vmn::embed::tok
