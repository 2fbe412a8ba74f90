// Header rewriting of received mail: regular-expression replace rules and
// fixed addition lines ("replace.dat", "addition.dat").
//
//   HeaderReplace(line, pattern, replacement, out): matches the pattern
//     anchored at the start of the line; 1 with `out` = the expanded
//     replacement (the rest of the line is not carried over), 0 when it does
//     not match (`out` = the line), -1 when the pattern does not compile,
//     -2 when the match ran into its limits (`out` = the line).
//   ExpandReplacement(replacement, groups): "$1".."$9" give the captured
//     groups (nothing for a group that is missing or took no part), "\$" a
//     '$' after the kept backslash, any other '$' itself.
//   THeaderRewriter: the same rules for one session, with each pattern
//     compiled once and kept by its text, so that a changed rule list takes
//     effect at the next line it is applied to. The caller holds the
//     engine's rule lock while it passes a rule list in. A rule whose match
//     runs into its limits counts as not matching and is not tried again on
//     the rest of the message (StartMessage begins the next one), so the
//     cost of a message's header is bounded by its rules, not by the number
//     of lines a sender makes the rules work on.
//
// Matching is bounded: at most kMatchLimit steps and a backtracking depth of
// kDepthLimit per line (a rule like "(a+)+$" costs seconds of CPU per line
// without it), compiled to machine code where the library can.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;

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

  // Steps and backtracking depth one match may take; past them the match
  // gives up. Far above what a rule over one header line needs.
  static constexpr uint32_t kMatchLimit = 100000;
  static constexpr uint32_t kDepthLimit = 5000;
  enum : int { kMatched = 1, kNoMatch = 0, kOverLimit = -2 };

  // kMatched (out = expansion), kNoMatch for no match or an execution error,
  // kOverLimit when a limit was reached (out = line either way).
  int Replace(std::string_view line, std::string_view replacement, std::string& out) const;

 private:
  explicit THeaderPattern(pcre2_real_code_8* code);

  pcre2_real_code_8* code_;
  pcre2_real_match_data_8* match_;
  pcre2_real_match_context_8* context_;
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
  // A new message: every rule is tried again.
  void StartMessage() {
    overLimit_.clear();
    reported_ = 0;
  }
  // The pattern of a rule that ran into its limits since the last call
  // (each rule once per message), for the caller's log line.
  std::optional<std::string> TakeOverLimit();

 private:
  const THeaderPattern* Pattern(const std::string& text);
  bool OverLimit(const std::string& pattern) const;

  // A pattern that does not compile is kept as null: it never matches.
  std::unordered_map<std::string, std::unique_ptr<THeaderPattern>> cache_;
  std::vector<std::string> overLimit_;  // patterns given up for this message
  size_t reported_ = 0;                 // entries of overLimit_ handed out
};

}  // namespace pelmar
