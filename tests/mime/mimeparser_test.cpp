/*
 * Parses whole messages into a tree of TMimePart and checks the tree against the bytes it came
 * from. A part gives its body as an offset and a length in the message text, and Body cuts those
 * bytes out. The parts of a multipart are its children, and a message/rfc822 part has the carried
 * message as its first child. Depth and Count walk the tree to check the limits on nesting and
 * size.
 */
#include "mime/mimeparser.h"

#include <gtest/gtest.h>

#include "testmessage.h"

namespace pelmar {
namespace {

// Offsets count from the start of the whole message at any depth, so m is the full text, not the
// enclosing part. The result is a view into m and is valid only while m lives.
std::string_view Body(std::string_view m, const TMimePart& p) {
  return m.substr(p.bodyOffset, p.bodyLength);
}

// Levels below p: 0 for a part without children, 1 for a multipart with only plain parts.
int Depth(const TMimePart& p) {
  int deepest = 0;
  for (const TMimePart& c : p.children) deepest = std::max(deepest, Depth(c));
  return deepest + (p.children.empty() ? 0 : 1);
}

size_t Count(const TMimePart& p) {
  size_t n = 1;
  for (const TMimePart& c : p.children) n += Count(c);
  return n;
}

TEST(MimeParser, NestedMultipartsAndCarriedMessages) {
  const std::string m = TestMessage("forwarded.eml");
  TMimePart root = ParseMessage(m);
  ASSERT_TRUE(root.IsMultipart());
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(Body(m, root.children[0]), "See below.\r\n");  // the line end before "--fwd" is its
  const TMimePart& forwarded = root.children[1];
  ASSERT_TRUE(forwarded.IsMessage());
  EXPECT_EQ(*forwarded.disposition, "inline");
  const TMimePart& carried = forwarded.children[0];
  // The body of a message/rfc822 part is the carried message itself, so its header begins where
  // that body begins.
  EXPECT_EQ(carried.headerOffset, forwarded.bodyOffset);
  EXPECT_EQ(carried.Field("subject")->value, "Original subject");
  ASSERT_EQ(carried.children.size(), 2u);
  EXPECT_EQ(Body(m, carried.children[0]), "The original text.");
  EXPECT_EQ(carried.children[1].subtype, "csv");
  EXPECT_EQ(Body(m, carried.children[1]), "a,b\r\n1,2");
  // Line ends are counted: "a,b\r\n1,2" has one, and the unfinished last line adds nothing.
  EXPECT_EQ(carried.children[1].bodyLines, 1u);
}

// In a multipart/digest, a part without a Content-Type is message/rfc822 by the MIME standard, not
// text/plain.
TEST(MimeParser, DigestPartsAreMessagesByDefault) {
  const std::string m = TestMessage("digest.eml");
  TMimePart root = ParseMessage(m);
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_TRUE(root.children[0].IsMessage());
  EXPECT_EQ(root.children[0].children[0].Field("subject")->value, "one");
  EXPECT_TRUE(root.children[1].IsText());
}

TEST(MimeParser, WhatCantBeSplitIsOneTextPart) {
  for (const char* name : {"no_boundary.eml", "boundary_missing.eml", "no_mime.eml"}) {
    const std::string m = TestMessage(name);
    TMimePart root = ParseMessage(m);
    EXPECT_TRUE(root.IsText()) << name;
    EXPECT_EQ(root.subtype, "plain") << name;
    EXPECT_TRUE(root.children.empty()) << name;
    // The fallback part runs to the last byte of the message, so no text is lost.
    EXPECT_EQ(root.bodyOffset + root.bodyLength, m.size()) << name;
  }
  const std::string m = TestMessage("unclosed.eml");
  TMimePart root = ParseMessage(m);
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(Body(m, root.children[1]), "<p>two</p>\r\n");  // the last part runs to the end
}

// The line end before a delimiter belongs to the delimiter, so "one\r\n--b" gives "one". In the
// case with empty parts, the blank line that ends the header stands directly before the next
// delimiter; the body is then empty and has no line end to give up.
TEST(MimeParser, DelimiterLines) {
  struct {
    const char* body;
    std::vector<std::string> parts;
  } cases[] = {
      {"--b\r\n\r\none\r\n--b--\r\n", {"one"}},
      {"--b  \r\n\r\none\r\n--b\t\r\n\r\ntwo\r\n--b--", {"one", "two"}},  // padding
      {"--b\r\n\r\n--bc\r\n--b x\r\n--b--\r\n", {"--bc\r\n--b x"}},       // not delimiters
      {"pre\r\n--b\r\n\r\none\r\n\r\n--b--junk\r\nepilogue", {"one\r\n"}},
      {"--b\n\nlf\n--b--\n", {"lf"}},
      {"--b\r\n\r\n--b\r\n\r\n--b--", {"", ""}},  // empty parts
  };
  for (const auto& c : cases) {
    std::string m = std::string("Content-Type: multipart/mixed; boundary=b\r\n\r\n") + c.body;
    TMimePart root = ParseMessage(m);
    ASSERT_EQ(root.children.size(), c.parts.size()) << c.body;
    for (size_t i = 0; i < c.parts.size(); ++i)
      EXPECT_EQ(Body(m, root.children[i]), c.parts[i]) << c.body;
  }
}

TEST(MimeParser, NestingAndPartsAreBounded) {
  std::string deep;
  // Each round opens a multipart inside the part begun by the round before, 500 levels in all.
  for (int i = 0; i < 500; ++i)
    deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
            std::to_string(i) + "\r\n";
  deep += "\r\ninnermost\r\n";
  TMimePart root = ParseMessage(deep);
  EXPECT_EQ(Depth(root), kMaxDepth);

  std::string carried;
  for (int i = 0; i < 500; ++i) carried += "Content-Type: message/rfc822\r\n\r\n";
  EXPECT_EQ(Depth(ParseMessage(carried)), kMaxDepth);

  std::string wide = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (int i = 0; i < 20000; ++i)
    wide += "--b\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\nx\r\n";
  TMimePart many = ParseMessage(wide);
  // Count includes the root, which the limit on parts leaves out.
  EXPECT_EQ(Count(many), kMaxParts + 1);
  // The limit on fields is for the whole message: the root's fields and those of its parts add up
  // to it.
  size_t fields = many.fields.size();
  for (const TMimePart& p : many.children) fields += p.fields.size();
  EXPECT_EQ(fields, kMaxFields);
}

TEST(MimeParser, ContentFields) {
  const std::string m = TestMessage("alternative.eml");
  TMimePart root = ParseMessage(m);
  ASSERT_EQ(root.children.size(), 3u);
  const TMimePart& pdf = root.children[1];
  EXPECT_EQ(pdf.type, "application");
  EXPECT_EQ(pdf.encoding, TTransferEncoding::kBase64);
  EXPECT_EQ(*pdf.id, "<part1.abc@example.de>");
  // The digest stays the base64 text of the header field; it is not decoded to bytes.
  EXPECT_EQ(*pdf.md5, "Q2hlY2sgSW50ZWdyaXR5IQ==");
  EXPECT_EQ(pdf.languages, (std::vector<std::string>{"de", "en"}));
  // The parameters of Content-Disposition and of Content-Type are separate lists; both name the
  // file here.
  EXPECT_EQ(ParamText(*FindParam(pdf.dispositionParams, "filename")), "報告書.pdf");
  EXPECT_EQ(ParamText(*pdf.Param("name")), "報告書.pdf");
  EXPECT_EQ(root.children[0].children[0].Charset(), "utf-8");
  EXPECT_EQ(pdf.Charset(), "us-ascii");
}

}  // namespace
}  // namespace pelmar
