// ASCII letter case: letters change, every other byte stays.
#include "foundation/asciicase.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(AsciiCaseTest, OnlyAsciiLettersHaveACase) {
  // "Mail-From" with a CP932 "あ" and a UTF-8 "É" after it.
  const std::string mixed = "Mail-From \x82\xa0 \xc3\x89 [Z]";
  EXPECT_EQ(AsciiLower(mixed), "mail-from \x82\xa0 \xc3\x89 [z]");
  EXPECT_EQ(AsciiUpper(mixed), "MAIL-FROM \x82\xa0 \xc3\x89 [Z]");
  struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Example.COM", "example.com", true},
      {"INBOX", "inbox", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},
      {"x-Spam", "X-SPAM", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SameAscii(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace pelmar
