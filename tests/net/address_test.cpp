// Addresses of both families, the IPv4 texts of stored files, line ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <unordered_set>

#include "net/address.h"
#include "net/socket.h"

namespace pelmar {
namespace {

// EXPECT is used because ASSERT needs a function that returns void. Text that does not parse gives
// an invalid address, and the calling test goes on with the failure recorded.
TAddress Addr(const char* text) {
  std::optional<TAddress> a = TAddress::Parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(TAddress{});
}

// Parse and Text: what reads, and the standard form it is written in.
TEST(TAddress, ParseAndText) {
  // Groups are written in small hex without leading zeros, and "::" replaces the longest run of at
  // least two zero groups. In the last row c000:0207 holds the bytes c0, 00, 02 and 07, which are
  // 192.0.2.7.
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"fe80::", "fe80::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::102:304", "::102:304"},         // no IPv4 tail outside the mapped range
      {"::ffff:192.0.2.7", "192.0.2.7"},  // mapped: the IPv4 address itself
      {"::FFFF:c000:0207", "192.0.2.7"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Addr(in).Text(), want) << in;
  EXPECT_TRUE(Addr("::ffff:192.0.2.7").IsV4());
  EXPECT_EQ(Addr("::ffff:192.0.2.7"), Addr("192.0.2.7"));
}

// The whole text has to be one address: blanks, a zone, brackets, a prefix length or a leading
// zero make Parse fail. It is stricter than TextToIp, which takes "1.2.3.4.5".
TEST(TAddress, ParseRefuses) {
  for (const char* text :
       {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", " ::1", "::1%lo", "1:2:3:4:5:6:7:8:9",
        "1::2::3", "g::1", "[::1]", "host.example.", "01.2.3.4", "::1/128", "12345::"})
    EXPECT_FALSE(TAddress::Parse(text)) << text;
}

TEST(TAddress, Literal) {
  EXPECT_EQ(Addr("192.0.2.1").Literal(), "[192.0.2.1]");
  EXPECT_EQ(Addr("2001:db8::1").Literal(), "[IPv6:2001:db8::1]");
  const std::pair<const char*, const char*> cases[] = {
      {"[192.0.2.1]", "192.0.2.1"}, {"[IPv6:2001:db8::1]", "2001:db8::1"},
      {"[ipv6:::1]", "::1"},        {"[IPv6:::ffff:10.0.0.1]", "10.0.0.1"},
      {"[::1]", nullptr},  // an IPv6 literal needs its tag
      {"[IPv6:10.0.0.1]", nullptr}, {"[1.2.3]", nullptr},
      {"192.0.2.1", nullptr},       {"[]", nullptr},
      {"[IPv6:]", nullptr},
  };
  for (const auto& [in, want] : cases) {
    std::optional<TAddress> a = TAddress::ParseLiteral(in);
    if (want == nullptr) {
      EXPECT_FALSE(a) << in;
      continue;
    }
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(a->Text(), want) << in;
  }
}

TEST(TAddress, Kinds) {
  struct Case {
    const char* text;
    bool loopback, unspecified, linkLocal;
  };
  // Link-local IPv6 is fe80::/10, the first ten bits. Under the mask ffc0, febf becomes fe80 and
  // still belongs, while fec0 stays fec0 and is outside.
  const Case cases[] = {
      {"127.0.0.1", true, false, false},   {"127.255.0.9", true, false, false},
      {"::1", true, false, false},         {"::ffff:127.0.0.1", true, false, false},
      {"0.0.0.0", false, true, false},     {"::", false, true, false},
      {"169.254.3.4", false, false, true}, {"fe80::1", false, false, true},
      {"febf::1", false, false, true},     {"fec0::1", false, false, false},
      {"192.0.2.1", false, false, false},  {"::2", false, false, false},
  };
  for (const Case& c : cases) {
    TAddress a = Addr(c.text);
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.text;
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.text;
    EXPECT_EQ(a.IsLinkLocal(), c.linkLocal) << c.text;
  }
  EXPECT_FALSE(TAddress{}.Valid());
  EXPECT_FALSE(TAddress{}.IsUnspecified());
  EXPECT_EQ(TAddress{}.Text(), "");
}

TEST(TAddress, ValueOrderAndHash) {
  // The family is part of the value, so equal low bits in IPv4 and IPv6 do not make equal
  // addresses.
  EXPECT_NE(Addr("0.0.0.0"), Addr("::"));
  EXPECT_NE(Addr("0.0.0.1"), Addr("::1"));
  EXPECT_NE(TAddress{}, Addr("::"));
  EXPECT_LT(Addr("10.0.0.1"), Addr("10.0.0.2"));
  EXPECT_LT(Addr("9.255.255.255"), Addr("10.0.0.0"));  // ordered as numbers, not as texts
  std::unordered_set<TAddress> set{Addr("10.0.0.1"), Addr("::ffff:10.0.0.1"), Addr("::1"),
                                   Addr("::2"), Addr("::1")};
  EXPECT_EQ(set.size(), 3u);
  // V4 and V4Value use network byte order, as inet_addr does.
  EXPECT_EQ(TAddress::V4(inet_addr("10.1.2.3")), Addr("10.1.2.3"));
  EXPECT_EQ(Addr("10.1.2.3").V4Value(), inet_addr("10.1.2.3"));
  EXPECT_EQ(Addr("::1").V4Value(), 0u);
}

TEST(TAddress, SockaddrRoundTrip) {
  for (const char* text : {"192.0.2.1", "2001:db8::7", "::"}) {
    // Left uncleared on purpose of the check below: ToSockaddr has to write the family itself,
    // since FromSockaddr chooses by it.
    sockaddr_storage ss;
    socklen_t length = Addr(text).ToSockaddr(2525, ss);
    EXPECT_EQ(length, Addr(text).IsV4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) << text;
    EXPECT_EQ(TAddress::FromSockaddr(ss), Addr(text)) << text;
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    // The port is given in host order and stored in network order.
    EXPECT_EQ(ntohs(sa->sin_port), 2525) << text;  // same offset in both families
  }
  // A socket that serves both families reports an IPv4 peer in this mapped form. FromSockaddr
  // turns it into the plain IPv4 address, so it compares equal to one parsed from dotted text.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:198.51.100.4", &mapped.sin6_addr);
  TAddress peer = TAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&mapped));
  EXPECT_TRUE(peer.IsV4());
  EXPECT_EQ(peer.Text(), "198.51.100.4");
  sockaddr_storage none{};
  EXPECT_FALSE(TAddress::FromSockaddr(none).Valid());
  // An invalid address has no socket form, and the length 0 tells the caller so.
  EXPECT_EQ(TAddress{}.ToSockaddr(25, none), 0u);
}

TEST(TPrefix, ParseContainsText) {
  struct Case {
    const char* prefix;
    const char* text;  // nullptr: refused
    const char* inside;
    const char* outside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", "10.200.1.1", "11.0.0.1"},
      {"10.9.9.9/8", "10.0.0.0/8", "10.0.0.1", "9.255.255.255"},
      {"192.0.2.7", "192.0.2.7", "192.0.2.7", "192.0.2.8"},
      {"0.0.0.0/0", "0.0.0.0/0", "203.0.113.9", "::1"},
      {"2001:db8::/32", "2001:db8::/32", "2001:db8:ffff::1", "2001:db9::1"},
      {"2001:db8:1:2:3::/64", "2001:db8:1:2::/64", "2001:db8:1:2:ffff::", "2001:db8:1:3::"},
      {"2001:db8::/33", "2001:db8::/33", "2001:db8:7fff::1", "2001:db8:8000::1"},
      {"::1", "::1", "::1", "::2"},
      {"::/0", "::/0", "fe80::1", "10.0.0.1"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", "10.1.1.1", "11.1.1.1"},  // IPv6 text, IPv6 bits
      {"::ffff:10.0.0.0/8", nullptr, "", ""},
      {"10.0.0.0/33", nullptr, "", ""},
      {"2001:db8::/129", nullptr, "", ""},
      {"10.0.0.0/", nullptr, "", ""},
      {"10.0.0.0/8x", nullptr, "", ""},
      {"10.0.0.0/-1", nullptr, "", ""},
      {"/8", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<TPrefix> p = TPrefix::Parse(c.prefix);
    if (c.text == nullptr) {
      EXPECT_FALSE(p) << c.prefix;
      continue;
    }
    ASSERT_TRUE(p) << c.prefix;
    EXPECT_EQ(p->Text(), c.text) << c.prefix;
    EXPECT_TRUE(p->Contains(Addr(c.inside))) << c.prefix << " " << c.inside;
    EXPECT_FALSE(p->Contains(Addr(c.outside))) << c.prefix << " " << c.outside;
  }
  // An invalid address is in no prefix, not even one of length 0.
  EXPECT_FALSE(TPrefix::Parse("::/0")->Contains(TAddress{}));
}

TEST(PeerGroup, IPv6PeersCountPerNetwork) {
  EXPECT_EQ(PeerGroup(Addr("2001:db8:1:2:aaaa::1")), PeerGroup(Addr("2001:db8:1:2:bbbb::9")));
  EXPECT_NE(PeerGroup(Addr("2001:db8:1:2::1")), PeerGroup(Addr("2001:db8:1:3::1")));
  // The group is itself an address, with the bits past the length cleared. The default for IPv6 is
  // 64 bits, and the second argument changes it: 48 drops the fourth group as well.
  EXPECT_EQ(PeerGroup(Addr("2001:db8:1:2::1")).Text(), "2001:db8:1:2::");
  EXPECT_EQ(PeerGroup(Addr("2001:db8:1:2::1"), 128).Text(), "2001:db8:1:2::1");
  EXPECT_EQ(PeerGroup(Addr("2001:db8:1:2::1"), 48).Text(), "2001:db8:1::");
  EXPECT_NE(PeerGroup(Addr("10.0.0.1")), PeerGroup(Addr("10.0.0.2")));  // IPv4 per address
}

TEST(IpToText, FirstByteFirst) {
  EXPECT_EQ(IpToText(inet_addr("192.168.10.3")), "192.168.10.3");
  EXPECT_EQ(IpToText(0), "0.0.0.0");
  EXPECT_EQ(IpToText(0xffffffffu), "255.255.255.255");
}

// The expected bytes stand in the order of the text, which keeps the table independent of the
// machine's byte order.
struct TextToIpCase {
  const char* text;
  bool ok;
  unsigned char bytes[4];
};

TEST(TextToIp, Table) {
  // Reading is lenient within a piece and strict about range. "12x" gives 12, an empty or letter
  // piece gives 0 and a fifth piece is ignored, but 300, -2 and fewer than four pieces fail.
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
    // A preset value shows that a successful call really writes the result.
    uint32_t out = 0x12345678;
    EXPECT_EQ(TextToIp(c.text, out), c.ok) << c.text;
    if (!c.ok) continue;
    uint32_t want;
    // Copying keeps memory order: {10, 1, 2, 3} is 0x0302010a on a little-endian machine.
    std::memcpy(&want, c.bytes, 4);
    EXPECT_EQ(out, want) << c.text;
  }
}

TEST(TextToIp, FewerThanFourPiecesClearsTheResult) {
  uint32_t out = 0x12345678;
  EXPECT_FALSE(TextToIp("10.1.2", out));
  EXPECT_EQ(out, 0u);
}

// Only the characters are checked, not the form: the empty text passes although TAddress::Parse
// refuses it. True therefore does not mean that the text is an address.
TEST(IsAddressText, Characters) {
  EXPECT_TRUE(IsAddressText(""));
  EXPECT_TRUE(IsAddressText("127.0.0.1"));
  EXPECT_TRUE(IsAddressText("10.0.0.0/8-1"));
  EXPECT_FALSE(IsAddressText("mx.example."));
  EXPECT_FALSE(IsAddressText("1.2.3.4 "));
}

// Up to two CR or LF characters are removed in any order, so three line feeds leave one. Both
// overloads, for std::string and for a char buffer, have to agree.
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
