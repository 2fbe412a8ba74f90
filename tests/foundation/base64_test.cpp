#include "foundation/base64.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

struct TVector {
  const char* plain;
  const char* encoded;
};

// RFC 4648, section 10.
constexpr TVector kRfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesAndDecodesRfc4648Vectors) {
  for (const TVector& v : kRfc4648) {
    EXPECT_EQ(Base64Encode(std::string_view(v.plain)), v.encoded) << v.plain;
    EXPECT_EQ(Base64Decode(v.encoded), v.plain) << v.encoded;
  }
}

TEST(Base64, BinaryBytesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string bytes = Base64DecodeBytes(Base64Encode(all));
  EXPECT_EQ(bytes.substr(0, 256), all);
  EXPECT_EQ(bytes.size(), 258u);  // 86 groups of three, two of them padding
}

TEST(Base64, DecodedCountIsThreeBytesPerGroupWithPaddingAsZeros) {
  EXPECT_EQ(Base64DecodeBytes("YQ=="), std::string("a\0\0", 3));
  EXPECT_EQ(Base64Decode("YQ=="), "a");
  // The text form of SMTP PLAIN-style data ends at the first zero byte.
  EXPECT_EQ(Base64Decode(Base64Encode(std::string("user\0pass", 9))), "user");
}

TEST(Base64, MalformedInputDecodesWithoutOverrun) {
  struct {
    const char* text;
    size_t bytes;
  } cases[] = {
      {"Y", 3},       // truncated group: missing characters count as 0
      {"YWJjZA", 6},  // two groups, the second short
      {"!!!!", 3},    // outside the alphabet
      {"YW Jj", 6},   // a blank inside
      {"====", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64DecodeBytes(c.text).size(), c.bytes) << c.text;
  EXPECT_EQ(Base64Decode("!!!!"), "");
  std::string withNul("YW\0j", 4);
  EXPECT_EQ(Base64DecodeBytes(withNul).size(), 3u);
}

}  // namespace
}  // namespace pelmar
