/*
 * Checks how configuration lines are split into values and how three record forms are read and
 * written: user with password, name with value, and five TAB-separated fields. Tables of literal
 * lines run through each parser. A record parser returns an empty optional for a comment or an
 * incomplete line, while a '#' directly before the name gives a disabled record. User and
 * five-field lines are also formatted and parsed again, so both directions have to change
 * together.
 */
#include "foundation/conf.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

using TValues = std::vector<std::string>;

// Blanks and TABs separate values, and runs of them count once. A quote opens a value only at its
// beginning, and the closing quote ends it even without a blank behind: "x"y gives x and y.
TEST(SplitValues, Table) {
  struct {
    const char* line;
    TValues values;
  } cases[] = {
      {"Key=", {}},
      {"Key", {}},
      {"Key=   \t ", {}},
      {"Domain=a.example b.example", {"a.example", "b.example"}},
      {"Domain=\ta.example\t\tb.example ", {"a.example", "b.example"}},
      {"Received=\"from $h by $s\"", {"from $h by $s"}},
      {"Greeting=\"  padded  \"", {"padded  "}},  // leading blanks go, trailing stay
      {"K=\"\" next", {"next"}},                  // empty quotes give no value
      {"K=\"unterminated value", {"unterminated value"}},
      {"K=a\"b c", {"a\"b", "c"}},  // a quote inside a word is kept
      {"K=\"x\"y", {"x", "y"}},
      {"K=a=b", {"a=b"}},  // only the first '=' separates
      {"K==x", {"=x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitValues(c.line), c.values) << c.line;
}

// The line offers 0 to 39; the first thirty are kept, so the last value is 29.
TEST(SplitValues, KeepsAtMostThirtyValues) {
  std::string line = "AllowHosts=";
  for (int i = 0; i < 40; ++i) line += std::to_string(i) + " ";
  TValues values = SplitValues(line);
  ASSERT_EQ(values.size(), static_cast<size_t>(kMaxValues));
  EXPECT_EQ(values.back(), "29");
}

// Only the key's length is compared, so Domain also matches DomainX=a; among keys that begin
// alike, the longer has to be tested first.
TEST(IsKey, ComparesTheBeginningWithoutCase) {
  EXPECT_TRUE(IsKey("LOGLEVEL=3", "LogLevel"));
  EXPECT_TRUE(IsKey("DomainX=a", "Domain"));
  EXPECT_FALSE(IsKey("Dom", "Domain"));
  EXPECT_FALSE(IsKey(std::string_view("Dom\0ain", 7), "Domain"));
}

// The first TAB separates name and password; later ones belong to the password. A value after ==
// is decoded from Base64, so ==cGFzcw== gives pass. An empty password is accepted.
TEST(ParseUserLine, Table) {
  struct {
    const char* line;
    bool parsed;
    bool enabled = false;
    const char* name = "";
    const char* password = "";
  } cases[] = {
      {"taro\tsecret\r\n", true, true, "taro", "secret"},
      {"taro\t==c2VjcmV0\n", true, true, "taro", "secret"},
      {"#hanako\t==cGFzcw==", true, false, "hanako", "pass"},
      {"taro\t", true, true, "taro", ""},
      {"taro\tpw\twith tab", true, true, "taro", "pw\twith tab"},
      {"# taro\tsecret", false},  // comments
      {"##taro\tsecret", false},
      {"taro secret", false},  // no TAB
      {"", false},
      {"#", false},
  };
  for (const auto& c : cases) {
    auto entry = ParseUserLine(c.line);
    ASSERT_EQ(entry.has_value(), c.parsed) << c.line;
    if (!entry) continue;
    EXPECT_EQ(entry->enabled, c.enabled) << c.line;
    EXPECT_EQ(entry->name, c.name) << c.line;
    EXPECT_EQ(entry->password, c.password) << c.line;
  }
}

TEST(FormatUserLine, StoresThePasswordInBase64AndReadsBack) {
  EXPECT_EQ(FormatUserLine(true, "taro", "secret"), "taro\t==c2VjcmV0\n");
  // The leading == marks Base64, the trailing one is padding: a encodes to YQ==.
  EXPECT_EQ(FormatUserLine(false, "taro", "a"), "#taro\t==YQ==\n");
  auto entry = ParseUserLine(FormatUserLine(false, "jiro", "p@ss w0rd"));
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->enabled);
  EXPECT_EQ(entry->password, "p@ss w0rd");
}

// A password with a control byte marks the line unclean (readers refuse
// it); one with a NUL inside its Base64 form comes out whole, so that a
// rewrite of the line keeps it.
TEST(ParseUserLine, ControlBytesMarkTheLineUnclean) {
  // The password is a std::string because a const char* would end a, NUL, b, c after the a. The
  // literal with \x7f is split since the c of cret would otherwise count as another hex digit.
  struct {
    std::string line;
    bool clean;
    std::string password;
  } cases[] = {
      {"taro\t==c2VjcmV0\r\n", true, "secret"},
      {"taro\tpass\tword\r\n", true, "pass\tword"},  // TAB is text in a value
      {"taro\t==YWI=\r\n", true, "ab"},              // padding is no NUL
      {"ta\x01ro\tsecret\r\n", false, "secret"},
      {"taro\tse\x7f"
       "cret\r\n",
       false,
       "se\x7f"
       "cret"},
      {"taro\t==YQBiYw==\r\n", false, std::string("a\0bc", 4)},
  };
  for (const auto& c : cases) {
    auto entry = ParseUserLine(c.line);
    // An unclean line still gives an entry, so a reader has to look at clean itself.
    ASSERT_TRUE(entry) << c.line;
    EXPECT_EQ(entry->clean, c.clean) << c.line;
    EXPECT_EQ(entry->password, c.password) << c.line;
  }
  EXPECT_EQ(FormatUserLine(true, "taro", ParseUserLine("taro\t==YQBiYw==")->password),
            "taro\t==YQBiYw==\n");
}

// The first colon separates, so info:a:b has the value a:b. Blanks and TABs around the commas go,
// and an empty value is refused, unlike an empty password.
TEST(ParseNameValueLine, Table) {
  struct {
    const char* line;
    bool parsed;
    bool enabled = false;
    const char* name = "";
    const char* value = "";
  } cases[] = {
      {"staff:taro , hanako,\tjiro\r\n", true, true, "staff", "taro,hanako,jiro"},
      {"#old:taro", true, false, "old", "taro"},
      {"info:a:b", true, true, "info", "a:b"},
      {"empty:", false},
      {"nocolon", false},
      {"## comment:x", false},
  };
  for (const auto& c : cases) {
    auto entry = ParseNameValueLine(c.line);
    ASSERT_EQ(entry.has_value(), c.parsed) << c.line;
    if (!entry) continue;
    EXPECT_EQ(entry->enabled, c.enabled) << c.line;
    EXPECT_EQ(entry->name, c.name) << c.line;
    EXPECT_EQ(entry->value, c.value) << c.line;
  }
  EXPECT_EQ(FormatNameValueLine(false, "staff", "taro,hanako"), "#staff:taro,hanako\n");
}

// Domain and host are enough: port 25 and an empty user and password are filled in. Once a second
// TAB follows, the line must be complete, so a, b, c without a third TAB is refused. The fifth
// field takes the rest, TABs included.
TEST(ParseFiveFieldLine, Table) {
  using TFields = std::array<std::string, 5>;
  struct {
    const char* line;
    bool parsed;
    bool enabled = false;
    TFields fields = {};
  } cases[] = {
      {"example.com\tsmtp.example.com\t587\tuser\tpass\n",
       true,
       true,
       {"example.com", "smtp.example.com", "587", "user", "pass"}},
      {"example.com\tsmtp.example.com",
       true,
       true,
       {"example.com", "smtp.example.com", "25", "", ""}},
      {"#example.com\tsmtp\t25\t\t", true, false, {"example.com", "smtp", "25", "", ""}},
      {"example.com\tsmtp\t25\tuser\tpass\twith tab",
       true,
       true,
       {"example.com", "smtp", "25", "user", "pass\twith tab"}},
      {"example.com", false},
      {"example.com\t", false},
      {"a\tb\t", false},
      {"a\tb\tc", false},  // no third TAB
      {"a\tb\tc\t", false},
      {"a\tb\tc\td", false},  // no fourth TAB
      {"a\tb\tc\td\t", false},
      {"# a\tb", false},
  };
  for (const auto& c : cases) {
    auto entry = ParseFiveFieldLine(c.line);
    ASSERT_EQ(entry.has_value(), c.parsed) << c.line;
    if (!entry) continue;
    EXPECT_EQ(entry->enabled, c.enabled) << c.line;
    EXPECT_EQ(entry->fields, c.fields) << c.line;
  }
  EXPECT_EQ(FormatFiveFieldLine(false, {"d", "h", "25", "", ""}), "#d\th\t25\t\t\n");
  // The parentheses around the expected value keep the macro from splitting it at the commas
  // inside the braces.
  EXPECT_EQ(ParseFiveFieldLine(FormatFiveFieldLine(true, {"d", "h", "2525", "u", "p"}))->fields,
            (TFields{"d", "h", "2525", "u", "p"}));
}

}  // namespace
}  // namespace pelmar
