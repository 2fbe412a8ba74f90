/*
 * Exercises the lookup of IMAP body sections: a fixture is parsed into a tree of parts, and a
 * section string is resolved against that tree to bytes of the same message. The message text and
 * its parsed root must therefore be passed together. Plain sections are compared with the raw
 * bytes, binary ones with the decoded content. Sections that name nothing must be refused, not
 * answered with empty text.
 */
#include "mime/imapsection.h"

#include <gtest/gtest.h>

#include "testmessage.h"

namespace pelmar {
namespace {

TEST(ImapSection, EverySectionSpec) {
  const std::string m = TestMessage("forwarded.eml");
  TMimePart root = ParseMessage(m);
  // Runs from the carried message's first field up to its first delimiter, so it includes the
  // empty line that ends the header.
  const std::string carriedHeader =
      m.substr(m.find("Date: Wed, 9 Oct 2024 08:00"),
               m.find("--b2\r\n") - m.find("Date: Wed, 9 Oct 2024 08:00"));
  // Field names match in any case, and fields come back in message order: asking for (subject
  // FROM) gives From first. The closing empty line is always added, so a list that matches nothing
  // gives just "\r\n". The line break before a delimiter belongs to the delimiter, so "2.1" ends
  // without one.
  struct {
    const char* section;
    std::string text;
  } cases[] = {
      {"1", "See below.\r\n"},
      {"1.MIME", "Content-Type: text/plain\r\n\r\n"},
      {"2.MIME", "Content-Type: message/rfc822\r\nContent-Disposition: inline\r\n\r\n"},
      {"2.HEADER", carriedHeader},
      {"2.header.fields (subject FROM)",
       "From: Original Sender <orig@example.org>\r\nSubject: Original subject\r\n\r\n"},
      {"2.HEADER.FIELDS.NOT (Date From To Subject Message-ID MIME-Version)",
       "Content-Type: multipart/mixed; boundary=b2\r\n\r\n"},
      {"2.HEADER.FIELDS (\"Subject\")", "Subject: Original subject\r\n\r\n"},
      {"2.HEADER.FIELDS (X-None)", "\r\n"},
      {"2.1", "The original text."},
      {"2.1.MIME", "Content-Type: text/plain; charset=us-ascii\r\n\r\n"},
      {"2.2", "a,b\r\n1,2"},
      {"HEADER.FIELDS (To)", "To: boss@example.com\r\n\r\n"},
      {"", m},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(ImapSection(m, root, c.section, out)) << c.section;
    EXPECT_EQ(out, c.text) << c.section;
  }
  std::string out;
  ASSERT_TRUE(ImapSection(m, root, "TEXT", out));
  EXPECT_EQ(out, m.substr(m.find("--fwd\r\n")));
  ASSERT_TRUE(ImapSection(m, root, "2.TEXT", out));
  // The body runs from the first delimiter through "--b2--" (6 characters) and the line break
  // after it (2).
  EXPECT_EQ(out, m.substr(m.find("--b2\r\n"), m.find("--b2--") + 6 - m.find("--b2\r\n") + 2));
  ASSERT_TRUE(ImapSection(m, root, "2", out));
  EXPECT_EQ(out.substr(0, 30), carriedHeader.substr(0, 30));  // the whole carried message
}

// Parts count from 1, so "0" names none. HEADER and TEXT after a number need a carried message,
// which part 1 is not, and MIME needs a number before it. The twenty nines exceed 64 bits and must
// not wrap round to a real part.
TEST(ImapSection, SectionsThatDontExist) {
  const std::string m = TestMessage("forwarded.eml");
  TMimePart root = ParseMessage(m);
  for (const char* section :
       {"3", "0", "1.1", "1.HEADER", "1.TEXT", "2.3", "2.1.1", "MIME", "1.", ".1", "1..2",
        "HEADER.FIELDS", "HEADER.FIELDS ()", "HEADER.FIELDS (A", "HEADER.FIELDSX (A)", "2.BOGUS",
        "99999999999999999999", "1.2.3.4.5.6.7.8"}) {
    std::string out;
    EXPECT_FALSE(ImapSection(m, root, section, out)) << section;
  }
}

TEST(ImapSection, TheBodyOfASinglePartMessageIsPartOne) {
  const std::string m = TestMessage("japanese.eml");
  TMimePart root = ParseMessage(m);
  std::string one;
  std::string text;
  ASSERT_TRUE(ImapSection(m, root, "1", one));
  ASSERT_TRUE(ImapSection(m, root, "TEXT", text));
  EXPECT_EQ(one, text);
  std::string mime;
  ASSERT_TRUE(ImapSection(m, root, "1.MIME", mime));
  // Such a part has no header of its own, so its MIME section is the message's header.
  EXPECT_EQ(mime, m.substr(0, root.headerLength));
}

TEST(ImapSection, BinaryUndoesTheTransferEncoding) {
  const std::string m = TestMessage("alternative.eml");
  TMimePart root = ParseMessage(m);
  std::string out;
  ASSERT_EQ(ImapBinarySection(m, root, "2", out), TBinaryResult::kOk);
  EXPECT_EQ(out, "%PDF-1.4\n% not really a pdf\n");
  ASSERT_EQ(ImapBinarySection(m, root, "1.1", out), TBinaryResult::kOk);
  // Eight bytes, not characters: ü and ß take two each.
  EXPECT_EQ(out.substr(0, 8),
            "Gr\xC3\xBC\xC3\x9F"
            "e ");
  EXPECT_EQ(ImapBinarySection(m, root, "9", out), TBinaryResult::kNoSuchPart);
  // A binary section is a part number alone; with TEXT added it counts as no such part.
  EXPECT_EQ(ImapBinarySection(m, root, "1.TEXT", out), TBinaryResult::kNoSuchPart);
  const std::string odd = "Content-Transfer-Encoding: x-uuencode\r\n\r\nbegin 644 a\r\n";
  // The part exists but cannot be decoded, which is reported apart from a missing part.
  EXPECT_EQ(ImapBinarySection(odd, ParseMessage(odd), "1", out), TBinaryResult::kUnknownEncoding);
}

}  // namespace
}  // namespace pelmar
