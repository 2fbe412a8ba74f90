/*
 * Checks a settings store kept as one text file of key=value lines, each ended by CRLF. Every test
 * works in a directory of its own, seeds the file with WriteAll where it needs earlier content,
 * and compares the values read back or the raw bytes. A write goes through a copy, named like the
 * store with .$$$ added, so that name is watched too.
 */
#include "foundation/reg.h"

#include <gtest/gtest.h>

#include "foundation/tempdir.h"

namespace pelmar {
namespace {

using testing::ReadAll;
using testing::TTempDir;
using testing::WriteAll;

TEST(TReg, FirstWriteCreatesTheStoreWithOneLine) {
  TTempDir dir;
  TReg reg(dir / "pelmar.dat");
  EXPECT_TRUE(reg.WriteInt("FontSize", 11));
  EXPECT_EQ(ReadAll(dir / "pelmar.dat"), "FontSize=11\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pelmar.dat.$$$"));
}

TEST(TReg, ReadsValuesAndDefaults) {
  TTempDir dir;
  WriteAll(dir / "pelmar.dat",
           "FontSize=14\r\nFontName=IPA Gothic\r\nFontColor=-16\r\nDispPage=x\r\n"
           "no equals sign\r\nfontsize=99\r\nFontSize=20\r\n");
  TReg reg(dir / "pelmar.dat");
  EXPECT_EQ(reg.ReadInt("FontSize", 11), 14);  // the first line of the key wins
  EXPECT_EQ(reg.ReadInt("FontColor", 0), -16);
  EXPECT_EQ(reg.ReadInt("DispPage", 1), 0);  // no number reads as 0
  // FontStyle is on no line, so the search passes the line without an equals sign and ends at the
  // default.
  EXPECT_EQ(reg.ReadInt("FontStyle", 3), 3);
  EXPECT_EQ(reg.ReadString("FontName", ""), "IPA Gothic");
  EXPECT_EQ(reg.ReadString("Font", "none"), "none");  // keys match whole
  // A store that does not exist reads like one without the key.
  TReg missing(dir / "none.dat");
  EXPECT_EQ(missing.ReadInt("FontSize", 11), 11);
}

TEST(TReg, RewriteReplacesTheKeyAndKeepsEveryOtherLine) {
  TTempDir dir;
  WriteAll(dir / "pelmar.dat", "A=1\r\nhand edited\r\nFontSize=14\r\nB=2\r\n");
  TReg reg(dir / "pelmar.dat");
  EXPECT_TRUE(reg.WriteInt("FontSize", 9));
  // CR and LF are dropped; kept, they would make Sans a line of its own. A new key goes to the
  // end.
  EXPECT_TRUE(reg.WriteString("FontName", "Noto\r\nSans"));  // stays one line
  EXPECT_EQ(ReadAll(dir / "pelmar.dat"),
            "A=1\r\nhand edited\r\nFontSize=9\r\nB=2\r\nFontName=NotoSans\r\n");
  EXPECT_EQ(reg.ReadInt("B", 0), 2);
}

TEST(TReg, LongLinesSurviveARewrite) {
  TTempDir dir;
  // 102400 characters, so a short fixed line buffer would cut or split the value.
  std::string big(100 * 1024, 'v');
  WriteAll(dir / "pelmar.dat", "Big=" + big + "\r\nFontSize=1\r\n");
  TReg reg(dir / "pelmar.dat");
  EXPECT_TRUE(reg.WriteInt("FontSize", 2));
  EXPECT_EQ(reg.ReadString("Big", ""), big);
  EXPECT_EQ(reg.ReadInt("FontSize", 0), 2);
}

TEST(TReg, StoreStaysWhenTheCopyCannotBeWritten) {
  TTempDir dir;
  WriteAll(dir / "pelmar.dat", "FontSize=14\r\n");
  // A directory in the place of the copy: the copy can't be completed.
  std::filesystem::create_directory(dir / "pelmar.dat.$$$");
  TReg reg(dir / "pelmar.dat");
  EXPECT_FALSE(reg.WriteInt("FontSize", 9));
  EXPECT_EQ(ReadAll(dir / "pelmar.dat"), "FontSize=14\r\n");
}

}  // namespace
}  // namespace pelmar
