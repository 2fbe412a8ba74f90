// Header rewriting: anchored patterns, "$n" replacements, rule order.
#include "smtpd/headerreplace.h"

#include <gtest/gtest.h>

#include "foundation/data.h"

namespace pelmar {
namespace {

TEST(HeaderReplace, AnchoredMatchAndExpansion) {
  const struct {
    const char* line;
    const char* pattern;
    const char* replacement;
    // 1 for a match, 0 for none and -1 for a pattern that does not compile; in the last two cases
    // out receives the line unchanged.
    int result;
    // A group that does not exist or took no part in the match expands to nothing, as $3 in
    // "T:b-a-" and $1 in "[][x]". A "$" without a digit from 1 to 9 after it stays as text, and so
    // does "\$1" together with its backslash.
    const char* out;
  } cases[] = {
      {"Subject: hello", "Subject: (.*)", "Subject: [list] $1", 1, "Subject: [list] hello"},
      {"X-Subject: hello", "Subject: (.*)", "S: $1", 0, "X-Subject: hello"},
      {"Received: from x", "Received:", "", 1, ""},
      // The rest of the line after the match is not carried over.
      {"From: a@b (Name)", "From: ([^ ]*)", "From: <$1>", 1, "From: <a@b>"},
      {"To: a, b", "To: (a), (b)", "T:$2-$1-$3", 1, "T:b-a-"},
      {"A: x", "A: (y)?(x)", "[$1][$2]", 1, "[][x]"},
      {"A: x", "A: (x)", "cost \\$1 $ $x $0 end$", 1, "cost \\$1 $ $x $0 end$"},
      {"A: x", "A: (", "y", -1, "A: x"},
      {"subject: x", "(?i)SUBJECT: (.*)", "Subject: $1", 1, "Subject: x"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(HeaderReplace(c.line, c.pattern, c.replacement, out), c.result) << c.pattern;
    EXPECT_EQ(out, c.out) << c.pattern;
  }
}

TEST(HeaderReplace, GroupsBeyondNineAndManyGroups) {
  std::string pattern;
  // Forty groups of one character each, so group n holds line[n - 1]: $1 is the 'a' at index 0 and
  // $9 the 'i' at index 8.
  for (int i = 0; i < 40; ++i) pattern += "(.)";
  std::string line(40, 'z');
  line[0] = 'a';
  line[8] = 'i';
  std::string out;
  ASSERT_EQ(HeaderReplace(line, pattern, "$1$9$10", out), 1);
  // "$10" is group 1 followed by '0'.
  EXPECT_EQ(out, "aia0");
}

TEST(HeaderRewriter, FirstEnabledMatchingRuleWins) {
  TData rules("", 2);
  // A tab separates pattern and replacement, and the flag enables the rule. This one would match
  // first, so "First hi" below shows that it is passed over.
  rules.AddRecord("Subject: (.*)\tDisabled $1", false);
  rules.AddRecord("Subject: (.*)\tFirst $1", true);
  rules.AddRecord("Subject: (.*)\tSecond $1", true);
  rules.AddRecord("X-Drop:\t", true);
  THeaderRewriter rewriter;
  std::string line = "Subject: hi", pattern;
  ASSERT_TRUE(rewriter.ReplaceLine(rules, line, pattern));
  EXPECT_EQ(line, "First hi");
  EXPECT_EQ(pattern, "Subject: (.*)");

  line = "X-Drop: yes";
  ASSERT_TRUE(rewriter.ReplaceLine(rules, line, pattern));
  // An empty replacement still counts as a match: the call returns true with an empty line, while
  // no match returns false and leaves the line alone.
  EXPECT_EQ(line, "");

  line = "Date: today";
  EXPECT_FALSE(rewriter.ReplaceLine(rules, line, pattern));
  EXPECT_EQ(line, "Date: today");
}

TEST(HeaderRewriter, ChangedListTakesEffectAtTheNextLine) {
  TData rules("", 2);
  rules.AddRecord("Subject: (.*)\tOld $1", true);
  THeaderRewriter rewriter;
  std::string line = "Subject: a", pattern;
  ASSERT_TRUE(rewriter.ReplaceLine(rules, line, pattern));
  EXPECT_EQ(line, "Old a");

  // The same rewriter goes on with the edited list, so whatever it keeps from the earlier rules
  // must not outlive the change.
  rules.ClearRecords();
  rules.AddRecord("Subject: (.*)\tNew $1", true);
  // A pattern that does not compile neither disturbs the rule before it nor matches a line itself.
  rules.AddRecord("Broken: (\tnever", true);
  line = "Subject: b";
  ASSERT_TRUE(rewriter.ReplaceLine(rules, line, pattern));
  EXPECT_EQ(line, "New b");
  line = "Broken: x";
  EXPECT_FALSE(rewriter.ReplaceLine(rules, line, pattern));
}

TEST(HeaderReplace, CatastrophicPatternsStopAtTheLimits) {
  // The final "!" makes "$" fail after the run of 40 letters. A nested (a+)+ can split that run in
  // 2^39 ways, so a backtracking matcher has to be cut off by a limit.
  const std::string evil = "X: " + std::string(40, 'a') + "!";
  // 65009 characters in all, to show that the limits leave simple patterns enough room.
  const std::string longLine = "Subject: " + std::string(65000, 's');
  const struct {
    std::string line;
    const char* pattern;
    int result;
  } cases[] = {
      {evil, "X: (a+)+$", THeaderPattern::kOverLimit},
      {evil, "X: (a|aa)*$", THeaderPattern::kOverLimit},
      {"X: " + std::string(40, 'a'), "X: (a+)+$", THeaderPattern::kMatched},
      // Ordinary rules on the longest line still work.
      {longLine, "Subject: (.*)", THeaderPattern::kMatched},
      {longLine, "(?i)subject: (s*)(s*)$", THeaderPattern::kMatched},
      {longLine, "Subject: (.*)x", THeaderPattern::kNoMatch},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(HeaderReplace(c.line, c.pattern, "$1", out), c.result) << c.pattern;
    // Giving up at a limit acts like no match for the caller's text: out is the original line, and
    // only the result tells the two apart.
    if (c.result != THeaderPattern::kMatched) {
      EXPECT_EQ(out, c.line) << c.pattern;
    }
  }
}

TEST(HeaderRewriter, RuleOverItsLimitIsSkippedForTheRestOfTheMessage) {
  TData rules("", 2);
  rules.AddRecord("X: (a+)+$\tEvil $1", true);
  rules.AddRecord("X: (.*)\tPlain $1", true);
  THeaderRewriter rewriter;
  const std::string evil = "X: " + std::string(40, 'a') + "!";
  std::string line = evil, pattern;
  ASSERT_TRUE(rewriter.ReplaceLine(rules, line, pattern));
  // substr(3) cuts off "X: ", which leaves what (.*) captured.
  EXPECT_EQ(line, "Plain " + evil.substr(3));  // the next rule applies
  // Taking the pattern also clears it, so one overrun is reported once and the second call returns
  // nullopt.
  EXPECT_EQ(rewriter.TakeOverLimit(), "X: (a+)+$");
  EXPECT_EQ(rewriter.TakeOverLimit(), std::nullopt);
  // Skipped on the later lines of this message, even where it would match.
  line = "X: aaa";
  ASSERT_TRUE(rewriter.ReplaceLine(rules, line, pattern));
  EXPECT_EQ(line, "Plain aaa");
  EXPECT_EQ(rewriter.TakeOverLimit(), std::nullopt);
  // A new message lifts the skip: the first rule is tried again and matches "X: aaa", where the
  // line before got "Plain aaa".
  rewriter.StartMessage();
  line = "X: aaa";
  ASSERT_TRUE(rewriter.ReplaceLine(rules, line, pattern));
  EXPECT_EQ(line, "Evil aaa");
  line = evil;
  rewriter.ReplaceLine(rules, line, pattern);
  // The overrun is reported anew, because the skip and its report belong to one message.
  EXPECT_EQ(rewriter.TakeOverLimit(), "X: (a+)+$");
}

}  // namespace
}  // namespace pelmar
