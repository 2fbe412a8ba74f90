// Folding of the Received line and the header scan.
#include "mail/stamp.h"

#include <gtest/gtest.h>

#include "foundation/lifetime.h"
#include "foundation/tempdir.h"
#include "store/mailbox.h"

namespace pelmar {
namespace {

// A break comes at a blank, and that blank is kept as the start of the next line, so taking the CR
// LF out again gives back the text. The fourth line has 78 characters before its CR LF: its last
// blank stands after 76 of them, which is too many, so the break falls at the blank after 55. A
// word too long for one line stays whole, as with the 80 x's, which leave "Received:" alone above
// them.
TEST(StampTest, FoldReceived) {
  struct {
    const char* label;
    std::string line;
    std::string folded;
  } cases[] = {
      {"short line stays", "Received: from a by b\r\n", "Received: from a by b\r\n"},
      {"a line without blanks is not broken", "Received:" + std::string(80, 'x') + "\r\n",
       "Received:" + std::string(80, 'x') + "\r\n"},
      {"a long word is moved whole to the next line", "Received: " + std::string(80, 'x') + "\r\n",
       "Received:\r\n " + std::string(80, 'x') + "\r\n"},
      {"broken before the last blank, next line starts with it",
       "Received: " + std::string(45, 'a') + " " + std::string(20, 'b') + " c\r\n",
       "Received: " + std::string(45, 'a') + "\r\n " + std::string(20, 'b') + " c\r\n"},
      {"TAB counts as a blank",
       "Received: " + std::string(45, 'a') + "\t" + std::string(20, 'b') + "\r\n",
       "Received: " + std::string(45, 'a') + "\r\n\t" + std::string(20, 'b') + "\r\n"},
      {"every folded line starts with a blank",
       "Received: " + std::string(39, 'w') + " " + std::string(39, 'w') + " " +
           std::string(39, 'w') + "\r\n",
       "Received: " + std::string(39, 'w') + "\r\n " + std::string(39, 'w') + "\r\n " +
           std::string(39, 'w') + "\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldReceived(c.line), c.folded) << c.label;
}

// The TLS text goes in parentheses before "; $d", or at the end when the template has no such
// part. An empty text leaves the template unchanged. The result is still a template, so a "$" in
// the inserted text is doubled; a later expansion could otherwise take "$B" for a field.
TEST(StampTest, ReceivedNamesTheTlsOfTheConnection) {
  const struct {
    const char* label;
    const char* received;
    const char* tls;
    const char* want;
  } cases[] = {
      {"in clear", "from $h by $s; $d", "", "from $h by $s; $d"},
      {"before the date part", "from $h by $s for <$t>; $d", "TLSv1.3 X (256 bits)",
       "from $h by $s for <$t> (using TLSv1.3 X (256 bits)); $d"},
      {"no date part", "by $s", "TLSv1.2 Y", "by $s (using TLSv1.2 Y)"},
      {"a dollar stays a dollar", "by $s; $d", "A$B", "by $s (using A$$B); $d"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReceivedWithTls(c.received, c.tls), c.want) << c.label;
}

// The S for TLS comes before the A for authentication. Either of them gives the ESMTP form even
// with the extended flag unset, so {false, true, false} is ESMTPS; plain SMTP needs all three to
// be false.
TEST(StampTest, ProtocolWordOfTheSession) {
  const struct {
    bool extended, tls, authenticated;
    const char* want;
  } cases[] = {
      {false, false, false, "SMTP"},  {true, false, false, "ESMTP"}, {true, true, false, "ESMTPS"},
      {true, false, true, "ESMTPA"},  {true, true, true, "ESMTPSA"}, {false, true, false, "ESMTPS"},
      {false, false, true, "ESMTPA"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReceivedWith(c.extended, c.tls, c.authenticated), c.want)
        << c.extended << c.tls << c.authenticated;
}

// The host name wins over the HELO name. The HELO name is the client's own text, so it is used
// only if it can stand as one word in the line: a ";" would look like the start of the date, and
// parentheses like a comment.
TEST(StampTest, FromPartNamesThePeerOrUnknown) {
  const struct {
    const char* host;
    const char* helo;
    const char* want;
  } cases[] = {
      {"mx.example", "other.example", "mx.example"},
      {"", "client.example", "client.example"},
      {"", "[192.0.2.1]", "[192.0.2.1]"},
      {"", "", "unknown"},
      {"", "evil;(x)", "unknown"},
      {"", "a b", "unknown"},
  };
  for (const auto& c : cases) {
    TDf envelope;
    envelope.Host = c.host;
    envelope.Helo = c.helo;
    EXPECT_EQ(ReceivedFrom(envelope), c.want) << c.helo;
  }
}

// Inside "[$a]" an IPv6 peer is an address literal; an IPv4 one stays as stored.
TEST(StampTest, ReceivedAddressOfEitherFamily) {
  // "::1" comes out with three colons in a row, one from the prefix and two from the address. Text
  // without a colon, the empty string included, gets no prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1", "192.0.2.1"}, {"2001:db8::25", "IPv6:2001:db8::25"},
      {"::1", "IPv6:::1"},        {"", ""},
      {"unknown", "unknown"},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(ReceivedAddress(addr), want) << addr;
}

TEST(StampTest, ReturnPathOfTheNullSenderIsAngleBrackets) {
  TDf envelope;
  envelope.Id = "id";
  const THeaderMarks whole{true, true, true, true, true};
  EXPECT_EQ(StampedLines(envelope, whole, true, "r", "l", "s").substr(0, 17),
            "Return-Path: <>\r\n");
  envelope.From = "alice@a.test";
  EXPECT_EQ(StampedLines(envelope, whole, true, "r", "l", "s").substr(0, 27),
            "Return-Path: alice@a.test\r\n");
}

// Names match in any letter case and from the start of the line, so "X-From" and "Reply-To" set
// nothing. Lines after the first empty one are body, and HeaderEnd stays false when the text ends
// before such a line.
TEST(StampTest, ScanHeader) {
  pelmar::testing::TTempDir dir;
  struct {
    std::string text;
    THeaderMarks marks;
  } cases[] = {
      {"message-id: <a>\nFROM: x\r\nto: y\r\nDATE: z\r\n\r\nFrom: body\r\n",
       {true, true, true, true, true}},
      {"Subject: s\r\nTo: y\r\n", {false, false, true, false, false}},
      {"Subject: s\r\n\r\nMessage-ID: in body\r\n", {false, false, false, false, true}},
      {"X-From: not from\r\nReply-To: r\r\n\r\n", {false, false, false, false, true}},
      {"", {}},
  };
  for (const auto& c : cases) {
    pelmar::testing::WriteAll(dir / "m", c.text);
    TLifetime alive;
    THeaderMarks m = ScanHeader(dir / "m", &alive);
    EXPECT_EQ(m.MessageId, c.marks.MessageId) << c.text;
    EXPECT_EQ(m.From, c.marks.From) << c.text;
    EXPECT_EQ(m.To, c.marks.To) << c.text;
    EXPECT_EQ(m.Date, c.marks.Date) << c.text;
    EXPECT_EQ(m.HeaderEnd, c.marks.HeaderEnd) << c.text;
    EXPECT_FALSE(m.Stopped);
  }
  // The file still holds the last case's empty text, so Stopped comes from the ended lifetime
  // alone. It tells a scan that was given up from a header that really lacks the fields.
  TLifetime stopped{false};
  EXPECT_TRUE(ScanHeader(dir / "m", &stopped).Stopped);
}

}  // namespace
}  // namespace pelmar
