// The pieces of IMAP commands: strings in their three forms, sequence
// sets, trailing literals, and the masked trace of LOGIN.
#include "imapd/imapparser.h"

#include <gtest/gtest.h>

#include "imapd/imapinput.h"
#include "imapd/imapsequence.h"

namespace pelmar {
namespace {

// One input for AString with what it must return and what Rest must hold afterwards. Where no
// value comes back, Rest is the whole input: a failed attempt consumes nothing.
struct TAStringCase {
  const char* Text;
  const char* Value;  // null: no astring
  const char* Rest;
};

TEST(ImapParserTest, AStringsInTheirThreeForms) {
  // A literal takes exactly the octets it announces, so {3} leaves the bracket after abc unread.
  // In quotes a backslash may stand only before a quote or another backslash.
  const TAStringCase cases[] = {
      {"alice rest", "alice", " rest"},
      {"\"a \\\"b\\\\\" x", "a \"b\\", " x"},
      {"{3}\r\nabc)", "abc", ")"},
      {"{3+}\r\nabc", "abc", ""},
      {"{0}\r\n", "", ""},
      {"{5}\r\nabc", nullptr, "{5}\r\nabc"},  // fewer octets than announced
      {"\"open", nullptr, "\"open"},
      {"\"bad \\x\"", nullptr, "\"bad \\x\""},
      {"(x", nullptr, "(x"},
      {"INBOX]", "INBOX]", ""},
  };
  for (const TAStringCase& c : cases) {
    TImapParser parser(c.Text);
    std::optional<std::string> value = parser.AString();
    EXPECT_EQ(value.has_value(), c.Value != nullptr) << c.Text;
    if (value && c.Value) {
      EXPECT_EQ(*value, c.Value) << c.Text;
    }
    EXPECT_EQ(parser.Rest(), c.Rest) << c.Text;
  }
}

TEST(ImapParserTest, NestingIsBounded) {
  // Nothing leaves a level here, so the depth only grows until the call after kMaxDepth is
  // refused.
  TImapParser parser("");
  for (int i = 0; i < TImapParser::kMaxDepth; ++i) EXPECT_TRUE(parser.Enter());
  EXPECT_FALSE(parser.Enter());
  EXPECT_EQ(parser.Error(), "Too deeply nested");
}

TEST(ImapParserTest, TrailingLiterals) {
  bool sync = false;
  // The flag tells whether the client waits for the server's go-ahead: it does after {5}, but not
  // after {12+}.
  EXPECT_EQ(TrailingLiteral("a LOGIN {5}", sync), 5u);
  EXPECT_TRUE(sync);
  EXPECT_EQ(TrailingLiteral("a APPEND x {12+}", sync), 12u);
  EXPECT_FALSE(sync);
  EXPECT_FALSE(TrailingLiteral("a LOGIN {x}", sync));
  EXPECT_FALSE(TrailingLiteral("a LOGIN {}", sync));
  // Twenty nines exceed 64 bits; the size must be refused, not wrapped.
  EXPECT_FALSE(TrailingLiteral("a LOGIN {99999999999999999999}", sync));
  EXPECT_FALSE(TrailingLiteral("a NOOP", sync));
}

TEST(ImapParserTest, SequenceSets) {
  const std::vector<uint32_t> uids{2, 4, 5, 9, 12};
  struct TCase {
    const char* Text;
    std::vector<uint32_t> Values;  // within uids, largest 12
  } cases[] = {
      {"1:*", {2, 4, 5, 9, 12}}, {"5:4", {4, 5}}, {"*", {12}}, {"20:*", {12}},
      {"3,9,1:2", {2, 9}},       {"13", {}},
  };
  // The star stands for 12, and a range may run either way: 20:* is 12 to 20 and so still holds
  // 12.
  for (const TCase& c : cases) {
    std::optional<TSequenceSet> set = TSequenceSet::Parse(c.Text);
    ASSERT_TRUE(set) << c.Text;
    EXPECT_EQ(set->Values(12, uids), c.Values) << c.Text;
  }
  // Zero is no message number, and 4294967296 is one more than 32 bits hold.
  for (const char* bad : {"", "0", "1:", ",1", "1,,2", "a", "4294967296"})
    EXPECT_FALSE(TSequenceSet::Parse(bad)) << bad;
  EXPECT_EQ(SequenceText({1, 2, 3, 7, 9, 10}), "1:3,7,9:10");
}

// The UIDs a resynchronising client knows of that are gone (VANISHED).
TEST(ImapParserTest, MissingValuesOfASet) {
  // Overlapping ranges report a number once: 3:7,6:8 covers 3 to 8, and without 4 and 5 leaves
  // 3,6:8.
  const std::vector<uint32_t> present{2, 4, 5, 9, 12};
  struct TCase {
    const char* Text;
    const char* Missing;  // up to 12
  } cases[] = {
      {"1:*", "1,3,6:8,10:11"},  {"4:5", ""},          {"*:10", "10:11"},
      {"3:7,6:8", "3,6:8"},      {"13:20", ""},        {"1", "1"},
      {"12:1", "1,3,6:8,10:11"}, {"4000000000:*", ""},
  };
  for (const TCase& c : cases) {
    std::optional<TSequenceSet> set = TSequenceSet::Parse(c.Text);
    ASSERT_TRUE(set) << c.Text;
    EXPECT_EQ(set->MissingText(12, present), c.Missing) << c.Text;
  }
  // The range ends at the largest 32-bit value, where a counter stepping past it would wrap to 0.
  EXPECT_EQ(TSequenceSet::Parse("1:4294967295")->MissingText(4294967295u, {}), "1:4294967295");
}

TEST(ImapParserTest, TheTraceHidesTheLoginPassword) {
  EXPECT_EQ(MaskImapSecret("a1 LOGIN alice Secr3t"), "a1 LOGIN alice ****");
  // The announcement of a literal password is masked like the password itself.
  EXPECT_EQ(MaskImapSecret("a1 login \"alice\" {6}"), "a1 login \"alice\" ****");
  EXPECT_EQ(MaskImapSecret("a1 SELECT INBOX"), "a1 SELECT INBOX");
  EXPECT_EQ(TagOf("a1 NOOP"), "a1");
  EXPECT_EQ(TagOf("+ x"), "*");
}

}  // namespace
}  // namespace pelmar
