/*
 * Checks the conversion of mail text to UTF-8 by declared charset, strict and lossy. The strict
 * form returns nothing when any byte fails to convert or the charset is unknown; the lossy form
 * always yields text, with a replacement character for what does not convert. Both must agree on
 * input that converts, so one table drives both. A missing charset, and in the lossy form an
 * unknown one, makes the bytes themselves decide how they are read.
 */
#include "mime/charset.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

// The strings are plain C strings, so a case cannot hold a NUL byte.
struct TCase {
  const char* charset;
  const char* bytes;
  const char* utf8;
  const char* why;
};

// Some literals are split because a hex escape takes every hex digit that follows: "\x83e" would
// be one escape, while "\x83" "e" is the two bytes of テ.
constexpr TCase kConverted[] = {
    {"utf-8", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "日本語", "valid UTF-8"},
    {"ISO-2022-JP", "\x1B$B2q5D$N$*CN$i$;\x1B(B", "会議のお知らせ", "JIS X 0208"},
    {"iso-2022-jp", "\x1B$B-!\x1B(B", "①", "NEC row 13, outside the strict table"},
    {"ISO-2022-JP", "\x1B(I12\x1B(B", "ｱｲ", "half-width katakana by escape"},
    {"csISO2022JP",
     "a\x0E"
     "1\x0F"
     "b",
     "aｱb", "half-width katakana by SO/SI"},
    {"Shift_JIS", "\x87@\x81`\xEE\xE0", "①～髙", "Windows' extensions"},
    {"x-sjis",
     "\x83"
     "e\x83X\x83g",
     "テスト", "alias"},
    {"EUC-JP", "\xC6\xFC\xCB\xDC", "日本", "EUC-JP"},
    {"euc-jp", "\xAD\xA1", "①", "Windows' EUC-JP rows"},
    {"iso-8859-1", "caf\xE9", "café", "Latin-1"},
    {"ISO-8859-1", "\x80 5", "€ 5", "read as Windows-1252"},
    {"iso-8859-15", "\xA4", "€", "any iconv table"},
    {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет", "Cyrillic"},
    {"gb2312", "\xD6\xD0\xCE\xC4", "中文", "read as GB18030"},
    {"ks_c_5601-1987", "\xC7\xD1\xB1\xB9", "한국", "read as CP949"},
    {"us-ascii", "plain", "plain", "ASCII"},
    {"us-ascii",
     "Gr\xC3\xBC\xC3\x9F"
     "e",
     "Grüße", "undeclared UTF-8"},
    {"",
     "\x83"
     "e\x83X\x83g",
     "テスト", "undeclared CP932"},
};

TEST(Charset, ConvertsTheCharsetsOfMail) {
  for (const TCase& c : kConverted) {
    auto out = ToUtf8(c.bytes, c.charset);
    // Stops before the empty optional would be dereferenced.
    ASSERT_TRUE(out) << c.why;
    EXPECT_EQ(*out, c.utf8) << c.why;
    EXPECT_EQ(ToUtf8Lossy(c.bytes, c.charset), c.utf8) << c.why;
  }
}

TEST(Charset, RefusesWhatDoesNotConvert) {
  struct {
    const char* charset;
    const char* bytes;
  } cases[] = {
      {"utf-8", "a\xFF"},
      {"utf-8", "\xC0\xAF"},                     // overlong "/"
      {"utf-8", "\xED\xA0\x80"},                 // a surrogate
      {"shift_jis", "\x82"},                     // a lead byte cut off
      {"iso-2022-jp", "\x1B$(D\x21\x21\x1B(B"},  // JIS X 0212, not in CP932
      {"x-no-such-charset", "abc"},
      {"UTF-8//TRANSLIT", "abc"},  // iconv options never reach iconv
      {"../../tmp/x", "abc"},
  };
  for (const auto& c : cases) EXPECT_FALSE(ToUtf8(c.bytes, c.charset)) << c.charset;
}

TEST(Charset, LossyReplacesOnlyWhatDoesNotConvert) {
  EXPECT_EQ(ToUtf8Lossy("a\xFF"
                        "b",
                        "utf-8"),
            "a\xEF\xBF\xBD"
            "b");
  // 82 A0 is a whole character; the last 82 is a lead byte without its second byte and becomes one
  // U+FFFD (EF BF BD).
  EXPECT_EQ(ToUtf8Lossy("\x82\xA0\x82", "shift_jis"), "あ\xEF\xBF\xBD");
  // An unknown charset is read as undeclared text.
  EXPECT_EQ(ToUtf8Lossy("\x83"
                        "e\x83X\x83g",
                        "x-no-such-charset"),
            "テスト");
  // E9 at the end is neither valid UTF-8 nor a complete CP932 character, so the text is read as
  // Latin-1.
  EXPECT_EQ(ToUtf8Lossy("caf\xE9", "x-no-such-charset"), "café");
}

TEST(Charset, Utf8Validation) {
  EXPECT_TRUE(IsUtf8(""));
  EXPECT_TRUE(IsUtf8("日本語 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsUtf8("\xE6\x97"));          // cut off
  // These bytes decode to U+110000, the first value past the limit.
  EXPECT_FALSE(IsUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(IsUtf8("\x80"));
}

}  // namespace
}  // namespace pelmar
