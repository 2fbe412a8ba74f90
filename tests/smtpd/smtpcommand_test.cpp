// Command kinds, argument splitting and address parsing of SMTP lines.
#include "smtpd/smtpcommand.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

// A single space ends an argument, so the two in "HELO  host" give an empty first argument and
// "host" as the second. Words after the second argument are dropped, quotes stay in the result,
// and a tab doesn't separate.
TEST(SplitArgs, SpacesSeparateOutsideQuotes) {
  const struct {
    const char* line;
    const char* first;
    const char* second;
  } cases[] = {
      {"HELO host.example", "host.example", ""},
      {"HELO", "", ""},
      {"HELO  host", "", "host"},
      {"MAIL FROM:<a@b> SIZE=10 X", "FROM:<a@b>", "SIZE=10"},
      {"HELO \"a b\" c", "\"a b\"", "c"},
      {"HELO a\tb", "a\tb", ""},
      {"HELO host\r\n", "host", ""},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that no case starts with the arguments of the one before.
    std::string first, second;
    SplitArgs(c.line, first, second);
    EXPECT_EQ(first, c.first) << c.line;
    EXPECT_EQ(second, c.second) << c.line;
  }
}

// Text before an angle bracket is skipped, and a missing closing bracket is tolerated. A bare
// address ends at a blank or "(", while a quoted blank inside brackets stays. "<>" and empty text
// both give "", so the result alone can't tell them apart.
TEST(ParseAddress, BareAngleAndParameterForms) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"<user@example.com>", "user@example.com"},
      {"  <user@example.com> SIZE=100", "user@example.com"},
      {"<>", ""},
      {"", ""},
      {"user@example.com", "user@example.com"},
      {" \tuser@example.com extra", "user@example.com"},
      {"user(comment)", "user"},
      {"Name <<inner@x>>", "inner@x"},
      {"<\"a b\"@x>", "\"a b\"@x"},
      {"<a@b(comment)>", "a@b"},
      {"<unterminated@x", "unterminated@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAddress(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace pelmar
