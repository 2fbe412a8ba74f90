#include "mime/headerfield.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(HeaderField, FieldsKeepTheirExactBytes) {
  const std::string m =
      "DKIM-Signature: v=1; a=rsa-sha256;\r\n\tb=abc\r\n"
      "Subject:  folded\r\n  twice \r\n"
      "Bad line without colon\r\n"
      "X-Empty:\r\n"
      "From : old@example.com\r\n"
      "\r\n"
      "Body: not a field\r\n";
  THeader h = ParseHeader(m, 0, m.size());
  ASSERT_EQ(h.fields.size(), 4u);
  EXPECT_EQ(h.fields[0].Raw(m), "DKIM-Signature: v=1; a=rsa-sha256;\r\n\tb=abc\r\n");
  EXPECT_EQ(h.fields[0].value, "v=1; a=rsa-sha256; b=abc");  // the folding tab reads as a blank
  EXPECT_EQ(h.fields[1].value, "folded  twice ");
  EXPECT_EQ(h.fields[2].name, "X-Empty");
  EXPECT_EQ(h.fields[2].value, "");
  EXPECT_EQ(h.fields[3].name, "From");  // a blank before the colon, as old mailers wrote
  EXPECT_EQ(h.fields[3].offset, m.find("From :"));
  EXPECT_EQ(h.BodyOffset(), m.find("Body:"));
  EXPECT_EQ(HeaderFields(m).size(), 4u);
  EXPECT_EQ(FindField(h.fields, "subject"), &h.fields[1]);
}

TEST(HeaderField, HeaderEnds) {
  struct {
    const char* text;
    size_t fields;
    size_t length;  // of the header with its empty line
  } cases[] = {
      {"A: 1\n\nbody", 1, 6},   // bare LF
      {"A: 1\r\nB: 2", 2, 10},  // no empty line: all is header
      {"\r\nbody", 0, 2},       // no header at all
      {"", 0, 0},
      {" leading continuation\r\nA: 1\r\n\r\n", 1, 31},
      {"A: 1\r\n\r", 1, 7},  // a lone CR ends nothing
  };
  for (const auto& c : cases) {
    THeader h = ParseHeader(c.text, 0, std::string_view(c.text).size());
    EXPECT_EQ(h.fields.size(), c.fields) << c.text;
    EXPECT_EQ(h.length, c.length) << c.text;
  }
}

TEST(HeaderField, KeepsAtMostTheBoundOfFields) {
  std::string m;
  for (int i = 0; i < 3000; ++i) m += "X: y\r\n";
  m += "\r\nbody";
  THeader h = ParseHeader(m, 0, m.size());
  EXPECT_EQ(h.fields.size(), kMaxHeaderFields);
  EXPECT_TRUE(h.truncated);
  EXPECT_EQ(h.BodyOffset(), m.size() - 4);  // the bytes still count as header
}

}  // namespace
}  // namespace pelmar
