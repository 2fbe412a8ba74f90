#include "mime/transfer.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(Transfer, Base64DecodesWhatMailersWrite) {
  struct {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"aGVsbG8=", "hello"},
      {"aGVs\r\nbG8=\r\n", "hello"},  // line breaks
      {"aGVsbG8", "hello"},           // padding left off
      {"YQ==YmM=", "abc"},            // pieces joined after their padding
      {"a G!V*s bG8=", "hello"},      // characters outside the alphabet
      {"Y", ""},                      // a lone character holds no byte
      {"====", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.text), c.bytes) << c.text;
}

TEST(Transfer, QuotedPrintable) {
  struct {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"caf=C3=A9\r\n", "caf\xC3\xA9\r\n"},
      {"caf=c3=a9", "caf\xC3\xA9"},  // small hex digits
      {"soft=\r\nbreak\r\n", "softbreak\r\n"},
      {"soft=\nbreak", "softbreak"},          // bare LF
      {"blanks   \r\nend", "blanks\r\nend"},  // transport padding at the line end
      {"soft=  \r\nx", "softx"},              // padding after the soft break
      {"bad=ZZ=4", "bad=ZZ=4"},               // not an escape: kept as it stands
      {"=", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeQuotedPrintable(c.text), c.bytes) << c.text;
  EXPECT_EQ(DecodeQEncoding("a_b=5Fc=3"), "a b_c=3");
}

TEST(Transfer, EncodingNames) {
  struct {
    const char* value;
    TTransferEncoding encoding;
  } cases[] = {
      {"", TTransferEncoding::kSevenBit},
      {" BASE64 ", TTransferEncoding::kBase64},
      {"Quoted-Printable", TTransferEncoding::kQuotedPrintable},
      {"8bit (raw)", TTransferEncoding::kEightBit},
      {"binary", TTransferEncoding::kBinary},
      {"x-uuencode", TTransferEncoding::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTransferEncoding(c.value), c.encoding) << c.value;
  EXPECT_FALSE(TransferDecode("x", TTransferEncoding::kUnknown));
  EXPECT_EQ(*TransferDecode("aGk=", TTransferEncoding::kBase64), "hi");
}

}  // namespace
}  // namespace pelmar
