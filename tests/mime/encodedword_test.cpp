#include "mime/encodedword.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmar {
namespace {

TEST(EncodedWord, DecodesHeaderText) {
  struct {
    const char* raw;
    const char* text;
  } cases[] = {
      {"=?ISO-2022-JP?B?GyRCMnE1RCROJCpDTiRpJDsbKEI=?=", "会議のお知らせ"},
      {"=?iso-2022-jp?b?GyRCMnE1RA==?= =?iso-2022-jp?b?JE4kKkNOJGkkOxsoQg==?=",
       "会議のお知らせ"},  // a character split between words: their bytes are joined
      {"=?UTF-8?B?5pel5g==?=\r\n =?UTF-8?B?nKzoqp4=?=", "日本語"},  // split UTF-8
      {"=?Shift_JIS?B?jKmQz4+R?=", "見積書"},
      {"=?UTF-8?Q?f=C3=BCr_Q3?=", "für Q3"},
      {"Re: =?utf-8?q?caf=C3=A9?= time", "Re: café time"},  // blanks beside text stay
      {"=?utf-8?q?a?= =?iso-8859-1?q?=E9?=", "aé"},    // two charsets, blank between words dropped
      {"=?utf-8*ja?B?5pel?=", "日"},                   // a language after the charset
      {"\"=?utf-8?B?5pel?=\" <a@b>", "\"日\" <a@b>"},  // inside quotes, as mailers write it
      {"=?utf-8?x?abc?=", "=?utf-8?x?abc?="},          // no such encoding: text
      {"=?utf-8?B?", "=?utf-8?B?"},                    // never ends
      {"=??B?YQ==?=", "=??B?YQ==?="},                  // no charset
      {"Grüße", "Grüße"},                              // raw UTF-8
      {"\x8C\xA9\x90\xCF", "見積"},                    // raw CP932
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHeaderText(c.raw), c.text) << c.raw;
}

TEST(EncodedWord, MalformedTextStaysWhole) {
  // Many starts and no end: every start is tried once, and all stays text.
  std::string raw;
  for (int i = 0; i < 20000; ++i) raw += "=?a?q?x ";
  EXPECT_EQ(DecodeHeaderText(raw), raw);
  std::string unknown = "=?x-unknown?Q?caf=E9?=";
  EXPECT_EQ(DecodeHeaderText(unknown), "café");  // an unknown charset reads as undeclared text
}

}  // namespace
}  // namespace pelmar
