// Header rewriting: anchored PCRE2 patterns and "$n" replacement texts.
#include "smtpd/headerreplace.h"

// PCRE2 needs the unit width defined before its header is included; 8 maps the generic names to
// the functions for char strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

#include "foundation/data.h"

namespace pelmar {

namespace {

// These codes mean that the match was given up, not that the line does not fit, and Replace
// reports them separately.
bool IsLimit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
         rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

}  // namespace

std::string ExpandReplacement(std::string_view replacement, const TCaptures& groups) {
  std::string out;
  for (size_t i = 0; i < replacement.size(); ++i) {
    char c = replacement[i];
    if (c != '$') {
      out += c;
      continue;
    }
    // The backslash itself was copied in the round before, so "\$1" comes out unchanged.
    bool escaped = i > 0 && replacement[i - 1] == '\\';
    char next = i + 1 < replacement.size() ? replacement[i + 1] : '\0';
    // Only one digit is read: "$10" is group 1 followed by "0", and "$0" stays as it is.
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

// Takes ownership of `code`. The two allocations may fail and leave null, which Compile checks
// before it hands the object out.
THeaderPattern::THeaderPattern(pcre2_code* code)
    : code_(code),
      match_(pcre2_match_data_create(kCapturePairs, nullptr)),
      context_(pcre2_match_context_create(nullptr)) {
  if (context_ != nullptr) {
    pcre2_set_match_limit(context_, kMatchLimit);
    pcre2_set_depth_limit(context_, kDepthLimit);
  }
  // Without machine code (no JIT in the library) the interpreter runs,
  // under the same limits.
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

THeaderPattern::~THeaderPattern() {
  // The PCRE2 free functions accept null, so an object that was only half built can be destroyed
  // too.
  pcre2_match_context_free(context_);
  pcre2_match_data_free(match_);
  pcre2_code_free(code_);
}

std::unique_ptr<THeaderPattern> THeaderPattern::Compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_ANCHORED, &error, &offset, nullptr);
  if (code == nullptr) return nullptr;
  // From here on the object owns the code, so the early return below releases it as well.
  std::unique_ptr<THeaderPattern> compiled(new THeaderPattern(code));
  if (compiled->match_ == nullptr || compiled->context_ == nullptr) return nullptr;
  return compiled;
}

// Although const, each call overwrites match_, so one pattern must not be used by two threads at
// once.
int THeaderPattern::Replace(std::string_view line, std::string_view replacement,
                            std::string& out) const {
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0,
                       PCRE2_ANCHORED, match_, context_);
  if (rc < 0) {
    out.assign(line);
    return IsLimit(rc) ? kOverLimit : kNoMatch;
  }
  // rc == 0: more groups than room; the pairs that fit are all set.
  int pairs = rc == 0 ? kCapturePairs : rc;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_);
  // PCRE2 counts pairs up to the last group that took part, so later groups are absent here and
  // ExpandReplacement gives nothing for them.
  TCaptures groups(static_cast<size_t>(pairs));
  for (int i = 0; i < pairs; ++i) {
    PCRE2_SIZE start = ovector[2 * i];
    PCRE2_SIZE end = ovector[2 * i + 1];
    // An unset group stays none. The order is tested too, since \K inside a lookaround can put the
    // start after the end.
    if (start != PCRE2_UNSET && end >= start) groups[i] = line.substr(start, end - start);
  }
  out = ExpandReplacement(replacement, groups);
  return kMatched;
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
  // Clearing frees every cached pattern, so a pointer from an earlier call is not valid after the
  // next one. It is done before the insertion to keep the new pattern.
  if (cache_.size() >= kMaxCached) cache_.clear();
  return cache_.emplace(text, THeaderPattern::Compile(text)).first->second.get();
}

bool THeaderRewriter::OverLimit(const std::string& pattern) const {
  return std::find(overLimit_.begin(), overLimit_.end(), pattern) != overLimit_.end();
}

std::optional<std::string> THeaderRewriter::TakeOverLimit() {
  // Each call hands out one pattern; a caller that wants them all repeats it until none comes
  // back.
  if (reported_ == overLimit_.size()) return std::nullopt;
  return overLimit_[reported_++];
}

bool THeaderRewriter::ReplaceLine(const TData& rules, std::string& line, std::string& pattern) {
  // The groups are views into `line` while the replacement is built, so the result needs a string
  // of its own.
  std::string replaced;
  for (int i = 0; i < rules.RecordCount(); ++i) {
    const TOneData* rule = rules.Record(i);
    if (rule == nullptr || !rule->Enabled || OverLimit(rule->Fields[0])) continue;
    const THeaderPattern* compiled = Pattern(rule->Fields[0]);
    if (compiled == nullptr) continue;
    int rc = compiled->Replace(line, rule->Fields[1], replaced);
    // OverLimit skips the rule from the next line on, so its pattern is added once per message.
    // The current line goes on to the rules after it.
    if (rc == THeaderPattern::kOverLimit) overLimit_.push_back(rule->Fields[0]);
    if (rc != THeaderPattern::kMatched) continue;
    line = std::move(replaced);
    pattern = rule->Fields[0];
    // The first match ends the search, so a replaced line is not passed through the later rules.
    return true;
  }
  return false;
}

}  // namespace pelmar
