#include "foundation/cp932.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(Cp932, ConvertsBothWays) {
  // "設定" in CP932.
  auto sjis = Utf8ToCp932("設定");
  ASSERT_TRUE(sjis);
  EXPECT_EQ(*sjis, "\x90\xdd\x92\xe8");
  EXPECT_EQ(Cp932ToUtf8(*sjis), "設定");
  EXPECT_EQ(Utf8ToCp932("ASCII stays"), "ASCII stays");
  EXPECT_EQ(Utf8ToCp932(""), "");
}

// A text of the system: ASCII, full-width forms and the wave dash that CP932
// maps its own way all come through.
TEST(Cp932, SystemTextsConvert) {
  TSjisText text("MAIL-SERVER ERROR %s　( %s は無効です)");
  EXPECT_TRUE(text.str().starts_with("MAIL-SERVER ERROR %s"));
  EXPECT_EQ(Cp932ToUtf8(text.str()), "MAIL-SERVER ERROR %s　( %s は無効です)");
  EXPECT_TRUE(Utf8ToCp932("デバッグ（詳細）"));
}

TEST(Cp932, UnconvertibleTextIsRefusedNotTruncated) {
  EXPECT_FALSE(Utf8ToCp932("emoji \xF0\x9F\x98\x80"));
  EXPECT_FALSE(Utf8ToCp932("broken \xE3\x81"));  // cut inside a character
  EXPECT_FALSE(Cp932ToUtf8("\x82"));             // lead byte without trail byte
}

// What a person reads: every character that converts, and each byte that
// begins none as \xHH, never a line cut short.
TEST(Cp932, ShownTextKeepsWhatConvertsAndShowsTheRest) {
  const struct {
    std::string Cp932;
    std::string Shown;
  } cases[] = {
      {"\x90\xdd\x92\xe8 ok", "設定 ok"},
      {"a\x82", "a\\x82"},                    // lead byte at the end
      {"\x90\xdd\x80\x92\xe8", "設\\x80定"},  // a byte CP932 does not use
      {"\xff\xb1", "\\xFFｱ"},                 // half-width katakana stays one byte
      {"\x82\x20x", "\\x82 x"},               // a lead byte before no trail byte
  };
  for (const auto& c : cases) EXPECT_EQ(Cp932ToUtf8Shown(c.Cp932), c.Shown) << c.Shown;
}

TEST(Cp932DeathTest, UnconvertibleSystemTextStopsTheProgram) {
  EXPECT_DEATH(TSjisText("\xF0\x9F\x98\x80"), "can't convert");
}

TEST(Cp932, LongTextsConvert) {
  std::string utf8;
  for (int i = 0; i < 20000; ++i) utf8 += "あa";
  auto sjis = Utf8ToCp932(utf8);
  ASSERT_TRUE(sjis);
  EXPECT_EQ(sjis->size(), 60000u);
  EXPECT_EQ(Cp932ToUtf8(*sjis), utf8);
}

}  // namespace
}  // namespace pelmar
