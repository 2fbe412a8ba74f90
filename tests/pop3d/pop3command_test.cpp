// Command recognition, argument splitting, numbers and the masked trace.
#include "pop3d/pop3command.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace pelmar {
namespace {

// A recognised line gives the lower-case command name whatever case was typed ("QuIt" gives
// "quit"), while an unknown one keeps its first word as typed ("XTND foo bar" gives "XTND").
struct KindCase {
  const char* line;
  TPop3Command kind;
  std::string name;
};

TEST(Pop3KindTest, NamesKnownAndUnknownCommands) {
  const KindCase cases[] = {
      {"USER alice", TPop3Command::kUser, "user"},
      {"pass x", TPop3Command::kPass, "pass"},
      {"QuIt", TPop3Command::kQuit, "quit"},
      {"STAT", TPop3Command::kStat, "stat"},
      {"LIST 1", TPop3Command::kList, "list"},
      {"RETR 1", TPop3Command::kRetr, "retr"},
      {"DELE 1", TPop3Command::kDele, "dele"},
      {"NOOP", TPop3Command::kNoop, "noop"},
      {"TOP 1 0", TPop3Command::kTop, "top"},
      {"TOP", TPop3Command::kTop, "top"},
      {"TOPS", TPop3Command::kTop, "top"},  // three characters decide
      {"UIDL", TPop3Command::kUidl, "uidl"},
      {"RSET", TPop3Command::kRset, "rset"},
      {"APOP a b", TPop3Command::kApop, "apop"},
      {"CHPS new", TPop3Command::kChps, "chps"},
      {"USERS", TPop3Command::kUser, "user"},  // four characters decide
      {"QUI", TPop3Command::kUnknown, "QUI"},
      {"capa", TPop3Command::kCapa, "capa"},
      {"STLS", TPop3Command::kStls, "stls"},
      {"XTND foo bar", TPop3Command::kUnknown, "XTND"},
      {"", TPop3Command::kUnknown, ""},
  };
  for (const KindCase& c : cases) {
    TPop3Kind kind = Pop3Kind(c.line);
    EXPECT_EQ(kind.Kind, c.kind) << c.line;
    EXPECT_EQ(kind.Name, c.name) << c.line;
  }
}

TEST(Pop3KindTest, UnknownNameIsCutTo127Characters) {
  // The word runs well past the limit before its space, so the cut at 127 ends the name here and
  // not the space.
  std::string word(300, 'X');
  EXPECT_EQ(Pop3Kind(word + " arg").Name, std::string(127, 'X'));
}

TEST(Pop3ArgsTest, SplitsAtUnquotedSpaces) {
  // Count is not the number of non-empty arguments. The second space in "LIST  2" closes an empty
  // First, so "2" lands in Second and both are counted, while the lone trailing space of "USER "
  // counts nothing. Quotes stay part of the argument, and a third argument is dropped without
  // being counted.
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

TEST(Pop3ArgsTest, ArgumentsAreCutTo128Characters) {
  // The 872 characters cut from the first argument must vanish: if they spilled over, Second would
  // begin with "p".
  TPop3Args args = Pop3Args("PASS " + std::string(1000, 'p') + " " + std::string(200, 's'));
  EXPECT_EQ(args.First, std::string(128, 'p'));
  EXPECT_EQ(args.Second, std::string(128, 's'));
}

TEST(LeadingNumberTest, ReadsTheLeadingDecimalNumber) {
  // Text without a leading number gives 0, so a caller can't tell "abc" from "0". Values beyond
  // the range of int stop at INT_MAX or INT_MIN and do not wrap round.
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

TEST(MaskSecretTest, HidesPasswordsDigestsAndNewPasswords) {
  // The verb stays as typed. PASS hides all that follows it, spaces included, so "two words"
  // leaves no second word showing; APOP keeps the user name and hides just the digest. A line that
  // has no secret yet, such as "APOP alice", comes back unchanged.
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
