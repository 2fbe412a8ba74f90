// Unknown command names, argument splitting, numbers and the masked trace.
#include "pop3d/pop3command.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace pelmar {
namespace {

// The name ends at the first space or at 127 characters, whichever comes first, so 300 X's give
// 127.
TEST(UnknownNameTest, IsTheWordCutTo127Characters) {
  EXPECT_EQ(UnknownName("XTND foo bar"), "XTND");
  EXPECT_EQ(UnknownName(""), "");
  std::string word(300, 'X');
  EXPECT_EQ(UnknownName(word + " arg"), std::string(127, 'X'));
}

// Each single space separates, so the two in "LIST  2" leave an empty first argument and still
// count 2. A trailing space alone adds no argument, quotes stay in the text, and words after the
// second argument are dropped.
TEST(Pop3ArgsTest, SplitsAtUnquotedSpaces) {
  struct Case {
    const char* line;
    const char* first;
    const char* second;
    int count;
  } cases[] = {
      {"STAT", "", "", 0},
      {"USER ", "", "", 0},
      {"USER alice", "alice", "", 1},
      {"TOP 1 10", "1", "10", 2},
      {"TOP 1 10 extra", "1", "10", 2},
      {"APOP \"a b\" digest", "\"a b\"", "digest", 2},
      {"LIST  2", "", "2", 2},
  };
  for (const Case& c : cases) {
    TPop3Args args = Pop3Args(c.line);
    EXPECT_EQ(args.First, c.first) << c.line;
    EXPECT_EQ(args.Second, c.second) << c.line;
    EXPECT_EQ(args.Count, c.count) << c.line;
  }
}

// The cut does not move the split: the second argument starts after all 1000 p's, not after the
// 128 that are kept.
TEST(Pop3ArgsTest, ArgumentsAreCutTo128Characters) {
  TPop3Args args = Pop3Args("PASS " + std::string(1000, 'p') + " " + std::string(200, 's'));
  EXPECT_EQ(args.First, std::string(128, 'p'));
  EXPECT_EQ(args.Second, std::string(128, 's'));
}

// Values out of range stop at INT_MAX or INT_MIN instead of wrapping. Text without a leading
// number gives 0, the same as "0".
TEST(LeadingNumberTest, ReadsTheLeadingDecimalNumber) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"7", 7},
      {"12x", 12},
      {"0", 0},
      {"-3", -3},
      {"+4", 4},
      {"9999", 9999},
      {"99999999999999999999", INT_MAX},
      {"-99999999999999999999", INT_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(LeadingNumber(c.text), c.value) << c.text;
}

// Everything from the secret on is replaced, so "pass two words" shows neither word. The command
// matches in any case and keeps its spelling; without a secret argument the line is unchanged.
TEST(MaskSecretTest, HidesPasswordsDigestsAndNewPasswords) {
  struct Case {
    const char* line;
    const char* shown;
  } cases[] = {
      {"PASS Secr3t!", "PASS ****"},
      {"pass two words", "pass ****"},
      {"APOP alice 0123456789abcdef0123456789abcdef", "APOP alice ****"},
      {"CHPS N3w!pass", "CHPS ****"},
      {"USER alice", "USER alice"},
      {"PASS", "PASS"},
      {"APOP alice", "APOP alice"},
      {"RETR 1", "RETR 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecret(c.line), c.shown) << c.line;
}

}  // namespace
}  // namespace pelmar
