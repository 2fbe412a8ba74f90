#include "mime/imapbody.h"

#include <gtest/gtest.h>

#include "mime/imapstring.h"
#include "testmessage.h"

namespace pelmar {
namespace {

// The structure of the same fixtures is compared with a reference server's
// in the end-to-end test; these are the cases where ours is chosen.

TEST(ImapBody, StringForms) {
  struct {
    std::string text;
    const char* imap;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a \"q\" \\ b", "\"a \\\"q\\\" \\\\ b\""},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "{7}\r\nGr\xC3\xBC\xC3\x9F"
       "e"},  // 8-bit: a literal
      {"two\r\nlines", "{10}\r\ntwo\r\nlines"},
      {std::string("n\0ul", 4), "\"nul\""},  // no IMAP string holds NUL
  };
  for (const auto& c : cases) {
    std::string out;
    AppendImapString(out, c.text);
    EXPECT_EQ(out, c.imap) << c.text;
  }
}

TEST(ImapBody, AnUnsplittableMultipartIsOneVisibleTextPart) {
  // The whole body stays readable as text instead of an empty part.
  const std::string m = TestMessage("no_boundary.eml");
  EXPECT_EQ(
      ImapBodyStructure(ParseMessage(m), true),
      "(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 51 5 NIL NIL NIL NIL)");
}

TEST(ImapBody, EnvelopeOfOddAddresses) {
  struct {
    const char* to;
    const char* list;
  } cases[] = {
      {"nodomain", "((NIL NIL \"nodomain\" \"MISSING_DOMAIN\"))"},  // never a group's NIL host
      {"<>", "((NIL NIL \"MISSING_MAILBOX\" \"MISSING_DOMAIN\"))"},
      {"a@b (Old Style)", "((\"Old Style\" NIL \"a\" \"b\"))"},
      {"Empty:;", "((NIL NIL \"Empty\" NIL)(NIL NIL NIL NIL))"},
      {"", "NIL"},
      {",,,", "NIL"},
      {"@@@ , ;", "NIL"},
  };
  for (const auto& c : cases) {
    std::string m = std::string("From: f@example.com\r\nTo: ") + c.to + "\r\n\r\n";
    std::string e = ImapEnvelope(ParseMessage(m));
    std::string expected = std::string(
                               "(NIL NIL ((NIL NIL \"f\" \"example.com\")) ((NIL NIL \"f\" "
                               "\"example.com\")) ((NIL NIL \"f\" \"example.com\")) ") +
                           c.list + " NIL NIL NIL NIL)";
    EXPECT_EQ(e, expected) << c.to;
  }
}

TEST(ImapBody, EnvelopeFromTheHeaderAlone) {
  const std::string m = TestMessage("alternative.eml");
  EXPECT_EQ(ImapEnvelope(ParseHeader(m, 0, m.size()).fields), ImapEnvelope(ParseMessage(m)));
}

TEST(ImapBody, EightBitHeaderTextIsALiteral) {
  const std::string m = TestMessage("eight_bit_header.eml");
  std::string e = ImapEnvelope(ParseMessage(m));
  EXPECT_EQ(e.substr(0, 34),
            "(NIL {22}\r\nGr\xC3\xBC\xC3\x9F"
            "e ohne Kodierung ");
}

}  // namespace
}  // namespace pelmar
