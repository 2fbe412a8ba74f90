/*
 * Feeds whole header values to ParseParamValue and checks the value, the parameter list and what
 * FindParam and ParamText make of it. Parsing joins the numbered sections of a parameter and turns
 * percent escapes into bytes; ParamText then turns those bytes into UTF-8 text. The table of
 * extended forms holds both results, which differ for an ISO-2022-JP value and for an encoded
 * word. The last test checks limits and broken input.
 */
#include "mime/mimeparams.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(MimeParams, ReadsValuesAndParameters) {
  TParamValue v = ParseParamValue(
      "text/plain (body) ; charset = \"iso-2022-jp\" ; format=flowed;"
      " name=My Report.pdf; CHARSET=utf-8; empty=\"\"; novalue");
  EXPECT_EQ(v.value, "text/plain");
  // Six pieces follow the value, but the second charset and the piece without "=" drop out; an
  // empty quoted value stays. ASSERT stops here on a wrong count, before the indexes below are
  // used.
  ASSERT_EQ(v.params.size(), 4u);
  EXPECT_EQ(v.params[0].name, "charset");
  EXPECT_EQ(v.params[0].value, "iso-2022-jp");  // the first of a repeated name counts
  EXPECT_EQ(v.params[1].value, "flowed");
  EXPECT_EQ(v.params[2].value, "My Report.pdf");  // unquoted, up to the next ";"
  EXPECT_EQ(v.params[3].name, "empty");
  EXPECT_EQ(v.params[3].value, "");
  // Compared as pointers: FindParam ignores case and returns the element inside v.params, so v has
  // to outlive the result.
  EXPECT_EQ(FindParam(v.params, "FORMAT"), &v.params[1]);
  EXPECT_EQ(FindParam(v.params, "novalue"), nullptr);
}

TEST(MimeParams, JoinsRfc2231Forms) {
  struct {
    const char* header;
    const char* name;
    bool extended;
    const char* value;  // bytes
    const char* text;   // ParamText
  } cases[] = {
      {"a; title*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A", "title", true,
       "This is ***fun***", "This is ***fun***"},
      {"a; url*0=\"ftp://\"; url*1=\"cs.utk.edu/pub\"", "url", false, "ftp://cs.utk.edu/pub",
       "ftp://cs.utk.edu/pub"},
      {"a; t*0*=us-ascii'en'This%20is%20even%20more%20; t*1*=%2A%2A%2Afun%2A%2A%2A%20; "
       "t*2=\"isn't it!\"",
       "t", true, "This is even more ***fun*** isn't it!", "This is even more ***fun*** isn't it!"},
      {"a; f*1=\"b\"; f*0=\"a\"", "f", false, "ab", "ab"},  // sections out of order
      {"a; f*0=\"a\"; f*2=\"c\"", "f", false, "a", "a"},    // a gap ends the value
      {"a; filename*=UTF-8''%E5%A0%B1%E5%91%8A.pdf", "filename", true,
       "\xE5\xA0\xB1\xE5\x91\x8A.pdf", "報告.pdf"},
      {"a; filename*=iso-2022-jp''%1B$B%4A%73%39%70%1B(B", "filename", true, "\x1B$BJs9p\x1B(B",
       "報告"},
      {"a; name=\"=?UTF-8?B?5aCx5ZGK?=\"", "name", false, "=?UTF-8?B?5aCx5ZGK?=", "報告"},
      {"a; f*=no-quotes", "f", false, "no-quotes", "no-quotes"},  // not the charset form
      {"a; f*=utf-8''%ZZ%4", "f", true, "%ZZ%4", "%ZZ%4"},        // bad escapes stay
  };
  for (const auto& c : cases) {
    TParamValue v = ParseParamValue(c.header);
    const TMimeParam* p = FindParam(v.params, c.name);
    ASSERT_NE(p, nullptr) << c.header;
    EXPECT_EQ(p->extended, c.extended) << c.header;
    EXPECT_EQ(p->value, c.value) << c.header;
    EXPECT_EQ(ParamText(*p), c.text) << c.header;
  }
}

TEST(MimeParams, BoundedAndSafeOnHostileInput) {
  std::string many = "a";
  for (int i = 0; i < 5000; ++i) many += "; p" + std::to_string(i) + "=v";
  EXPECT_EQ(ParseParamValue(many).params.size(), kMaxParams);
  std::string sections = "a";
  // The sections run from 5000 down to 1 and there is no section 0 to start from, so either no
  // parameter or a single one is accepted.
  for (int i = 5000; i > 0; --i) sections += "; f*" + std::to_string(i) + "=x";
  EXPECT_LE(ParseParamValue(sections).params.size(), 1u);
  for (const char* bad : {"", ";", ";;=", "a; =b", "a; b=\"unterminated", "a; b=(c", "(((",
                          "a; f*99999999999999999999=x", "a; f*0*='"}) {
    ParseParamValue(bad);  // reads, whatever comes of it
  }
  // A quoted value without its closing quote runs to the end of the input.
  EXPECT_EQ(ParseParamValue("a; b=\"unterminated").params.at(0).value, "unterminated");
}

}  // namespace
}  // namespace pelmar
