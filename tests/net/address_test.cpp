// IPv4 address texts and line ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "net/socket.h"

namespace pelmar {
namespace {

TEST(IpToText, FirstByteFirst) {
  EXPECT_EQ(IpToText(inet_addr("192.168.10.3")), "192.168.10.3");
  EXPECT_EQ(IpToText(0), "0.0.0.0");
  EXPECT_EQ(IpToText(0xffffffffu), "255.255.255.255");
}

struct TextToIpCase {
  const char* text;
  bool ok;
  unsigned char bytes[4];
};

TEST(TextToIp, Table) {
  const TextToIpCase cases[] = {
      {"10.1.2.3", true, {10, 1, 2, 3}},
      {"10.1.2", false, {0, 0, 0, 0}},
      {"10.1.2.300", false, {0, 0, 0, 0}},
      {"1.2.3.4.5", true, {1, 2, 3, 4}},
      {"255.0.255.0", true, {255, 0, 255, 0}},
      {"a.b.c.d", true, {0, 0, 0, 0}},  // a piece without digits reads 0
      {"10.1.2.", true, {10, 1, 2, 0}},
      {"12x.3.4.5", true, {12, 3, 4, 5}},
      {"1.-2.3.4", false, {0, 0, 0, 0}},
      {"", false, {0, 0, 0, 0}},
      {"99999999999999999999.1.1.1", false, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    uint32_t out = 0x12345678;
    EXPECT_EQ(TextToIp(c.text, out), c.ok) << c.text;
    if (!c.ok) continue;
    uint32_t want;
    std::memcpy(&want, c.bytes, 4);
    EXPECT_EQ(out, want) << c.text;
  }
}

TEST(TextToIp, FewerThanFourPiecesClearsTheResult) {
  uint32_t out = 0x12345678;
  EXPECT_FALSE(TextToIp("10.1.2", out));
  EXPECT_EQ(out, 0u);
}

TEST(IsAddressText, Characters) {
  EXPECT_TRUE(IsAddressText(""));
  EXPECT_TRUE(IsAddressText("127.0.0.1"));
  EXPECT_TRUE(IsAddressText("10.0.0.0/8-1"));
  EXPECT_FALSE(IsAddressText("mx.example."));
  EXPECT_FALSE(IsAddressText("1.2.3.4 "));
}

TEST(ChopLineEnd, AtMostTwo) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc\r\n", "abc"}, {"abc\n", "abc"}, {"abc\r", "abc"}, {"abc\n\n\n", "abc\n"},
      {"\r\n", ""},       {"", ""},         {"a\rb", "a\rb"}, {"abc\n\r", "abc"},
  };
  for (const auto& [in, want] : cases) {
    std::string s = in;
    ChopLineEnd(s);
    EXPECT_EQ(s, want) << in;
    char buf[16];
    std::strcpy(buf, in);
    ChopLineEnd(buf);
    EXPECT_STREQ(buf, want) << in;
  }
}

}  // namespace
}  // namespace pelmar
