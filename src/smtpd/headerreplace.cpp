// Header rewriting: anchored PCRE2 patterns and "$n" replacement texts.
#include "smtpd/headerreplace.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "foundation/data.h"

namespace pelmar {

std::string ExpandReplacement(std::string_view replacement, const TCaptures& groups) {
  std::string out;
  for (size_t i = 0; i < replacement.size(); ++i) {
    char c = replacement[i];
    if (c != '$') {
      out += c;
      continue;
    }
    bool escaped = i > 0 && replacement[i - 1] == '\\';
    char next = i + 1 < replacement.size() ? replacement[i + 1] : '\0';
    if (!escaped && next >= '1' && next <= '9') {
      size_t n = static_cast<size_t>(next - '0');
      if (n < groups.size() && groups[n]) out += *groups[n];
      ++i;
      continue;
    }
    out += '$';
  }
  return out;
}

THeaderPattern::THeaderPattern(pcre2_code* code)
    : code_(code), match_(pcre2_match_data_create(kCapturePairs, nullptr)) {}

THeaderPattern::~THeaderPattern() {
  pcre2_match_data_free(match_);
  pcre2_code_free(code_);
}

std::unique_ptr<THeaderPattern> THeaderPattern::Compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_ANCHORED, &error, &offset, nullptr);
  if (code == nullptr) return nullptr;
  std::unique_ptr<THeaderPattern> compiled(new THeaderPattern(code));
  if (compiled->match_ == nullptr) return nullptr;
  return compiled;
}

int THeaderPattern::Replace(std::string_view line, std::string_view replacement,
                            std::string& out) const {
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0,
                       PCRE2_ANCHORED, match_, nullptr);
  if (rc < 0) {
    out.assign(line);
    return 0;
  }
  // rc == 0: more groups than room; the pairs that fit are all set.
  int pairs = rc == 0 ? kCapturePairs : rc;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_);
  TCaptures groups(static_cast<size_t>(pairs));
  for (int i = 0; i < pairs; ++i) {
    PCRE2_SIZE start = ovector[2 * i];
    PCRE2_SIZE end = ovector[2 * i + 1];
    if (start != PCRE2_UNSET && end >= start) groups[i] = line.substr(start, end - start);
  }
  out = ExpandReplacement(replacement, groups);
  return 1;
}

int HeaderReplace(std::string_view line, std::string_view pattern, std::string_view replacement,
                  std::string& out) {
  std::unique_ptr<THeaderPattern> compiled = THeaderPattern::Compile(pattern);
  if (!compiled) {
    out.assign(line);
    return -1;
  }
  return compiled->Replace(line, replacement, out);
}

const THeaderPattern* THeaderRewriter::Pattern(const std::string& text) {
  auto found = cache_.find(text);
  if (found != cache_.end()) return found->second.get();
  if (cache_.size() >= kMaxCached) cache_.clear();
  return cache_.emplace(text, THeaderPattern::Compile(text)).first->second.get();
}

bool THeaderRewriter::ReplaceLine(const TData& rules, std::string& line, std::string& pattern) {
  std::string replaced;
  for (int i = 0; i < rules.RecordCount(); ++i) {
    const TOneData* rule = rules.Record(i);
    if (rule == nullptr || !rule->Enabled) continue;
    const THeaderPattern* compiled = Pattern(rule->Fields[0]);
    if (compiled == nullptr || compiled->Replace(line, rule->Fields[1], replaced) != 1) continue;
    line = std::move(replaced);
    pattern = rule->Fields[0];
    return true;
  }
  return false;
}

}  // namespace pelmar
