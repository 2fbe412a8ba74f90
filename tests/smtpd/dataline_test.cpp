// The end of the DATA stream and the doubling of dots that could end it
// elsewhere.
#include "smtpd/dataline.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(ReadDataLine, OnlyCrLfDotCrLfEndsTheData) {
  const struct {
    const char* raw;
    bool previousCrLf;
    bool end;
    const char* text;
    bool guarded;
  } cases[] = {
      {".\r\n", true, true, "", false},
      {".\n", true, false, "..", true},     // CR LF "." LF
      {".\r\n", false, false, "..", true},  // LF "." CR LF
      {".\n", false, false, "..", true},    // LF "." LF
      {"body\r.\rMAIL FROM:<x@y>\r\n", true, false, "body\r..\rMAIL FROM:<x@y>", true},
      {".\rnext\r\n", true, false, "..\rnext", true},
      {"text\r.\r\n", true, false, "text\r..", true},
      {".", true, false, "..", true},        // cut off at the close
      {"..\r\n", true, false, "..", false},  // a transparency dot stays
      {"a\rb\r\n", true, false, "a\rb", false},
      {"\r\n", true, false, "", false},
      {"\n", false, false, "", false},
      {"Subject: x\r\n", false, false, "Subject: x", false},
  };
  for (const auto& c : cases) {
    TDataLine line = ReadDataLine(c.raw, c.previousCrLf);
    EXPECT_EQ(line.End, c.end) << c.raw;
    EXPECT_EQ(line.Text, c.text) << c.raw;
    EXPECT_EQ(line.Guarded, c.guarded) << c.raw;
  }
}

TEST(ReadDataLine, ReceivedLengthAndLineEnd) {
  TDataLine bare = ReadDataLine("abc\n", true);
  EXPECT_EQ(bare.Received, 3u);
  EXPECT_EQ(bare.LineEnd, TLineEnd::kLf);
  TDataLine crlf = ReadDataLine("abc\r\n", true);
  EXPECT_EQ(crlf.Received, 3u);
  EXPECT_EQ(crlf.LineEnd, TLineEnd::kCrLf);
  TDataLine cr = ReadDataLine("abc\r\r\n", true);
  EXPECT_EQ(cr.Text, "abc\r");
  EXPECT_EQ(cr.LineEnd, TLineEnd::kCrLf);
}

}  // namespace
}  // namespace pelmar
