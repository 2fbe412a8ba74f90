// Header rewriting of received mail: regular-expression replace rules and
// fixed addition lines ("replace.dat", "addition.dat").
//
//   HeaderReplace(line, pattern, replacement, out): matches the pattern
//     anchored at the start of the line; 1 with `out` = the expanded
//     replacement (the rest of the line is not carried over), 0 when it does
//     not match (`out` = the line), -1 when the pattern does not compile.
//   ExpandReplacement(replacement, groups): "$1".."$9" give the captured
//     groups (nothing for a group that is missing or took no part), "\$" a
//     '$' after the kept backslash, any other '$' itself.
//   THeaderRewriter: the same rules for one session, with each pattern
//     compiled once and kept by its text, so that a changed rule list takes
//     effect at the next line it is applied to. The caller holds the
//     engine's rule lock while it passes a rule list in.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace pelmar {

class TData;

// The capture groups of one match: index 0 is the whole match; a group that
// took no part is none.
using TCaptures = std::vector<std::optional<std::string_view>>;

std::string ExpandReplacement(std::string_view replacement, const TCaptures& groups);

// One compiled anchored pattern.
class THeaderPattern {
 public:
  // Room for this many capture pairs (the whole match and 32 groups).
  static constexpr int kCapturePairs = 33;

  // None when the pattern does not compile.
  static std::unique_ptr<THeaderPattern> Compile(std::string_view pattern);
  ~THeaderPattern();
  THeaderPattern(const THeaderPattern&) = delete;
  THeaderPattern& operator=(const THeaderPattern&) = delete;

  // 1 matched (out = expansion), 0 no match or an execution error (out = line).
  int Replace(std::string_view line, std::string_view replacement, std::string& out) const;

 private:
  explicit THeaderPattern(pcre2_real_code_8* code);

  pcre2_real_code_8* code_;
  pcre2_real_match_data_8* match_;
};

int HeaderReplace(std::string_view line, std::string_view pattern, std::string_view replacement,
                  std::string& out);

class THeaderRewriter {
 public:
  // Cached patterns are forgotten beyond this many (rule lists are short;
  // only repeated edits of the lists make it grow).
  static constexpr size_t kMaxCached = 256;

  // Applies the first enabled rule of `rules` (pattern, replacement) that
  // matches `line`, replacing it; its pattern goes to `pattern`. False when
  // no rule matched (the line is unchanged).
  bool ReplaceLine(const TData& rules, std::string& line, std::string& pattern);

 private:
  const THeaderPattern* Pattern(const std::string& text);

  // A pattern that does not compile is kept as null: it never matches.
  std::unordered_map<std::string, std::unique_ptr<THeaderPattern>> cache_;
};

}  // namespace pelmar
