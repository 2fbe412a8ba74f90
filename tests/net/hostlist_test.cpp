// Host lists of relay control.
#include "net/hostlist.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace pelmar {
namespace {

uint32_t Ip(const char* text) {
  in_addr a;
  EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}

struct TMatchCase {
  const char* token;
  const char* peer;
  bool match;
};

class AclMatchTest : public ::testing::TestWithParam<TMatchCase> {};

TEST_P(AclMatchTest, TokenMatchesPeer) {
  const TMatchCase& c = GetParam();
  TAcl acl;
  ASSERT_TRUE(acl.AclAdd(c.token));
  EXPECT_EQ(acl.AclMatch(TAddress::Parse(c.peer).value()), c.match) << c.token << " vs " << c.peer;
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, AclMatchTest,
    ::testing::Values(
        // A network by its trailing zero octets.
        TMatchCase{"192.168.1.0", "192.168.1.1", true},
        TMatchCase{"192.168.1.0", "192.168.1.255", true},
        TMatchCase{"192.168.1.0", "192.168.2.1", false}, TMatchCase{"10.0.0.0", "10.200.3.4", true},
        TMatchCase{"10.0.0.0", "11.0.0.1", false},
        // A single address.
        TMatchCase{"192.168.1.5", "192.168.1.5", true},
        TMatchCase{"192.168.1.5", "192.168.1.6", false},
        // Ranges, inclusive; the end address gives the mask.
        TMatchCase{"192.168.0.10-192.168.0.20", "192.168.0.10", true},
        TMatchCase{"192.168.0.10-192.168.0.20", "192.168.0.20", true},
        TMatchCase{"192.168.0.10-192.168.0.20", "192.168.0.21", false},
        TMatchCase{"192.168.0.10-192.168.0.20", "192.168.0.9", false},
        TMatchCase{"172.16.0.0-172.31.0.0", "172.16.0.0", true},
        TMatchCase{"172.16.0.0-172.31.0.0", "172.31.255.255", true},
        TMatchCase{"172.16.0.0-172.31.0.0", "172.32.0.0", false},
        TMatchCase{"172.16.0.0-172.31.0.0", "172.15.255.255", false},
        // Explicit masks, prefix or dotted, cut the address.
        TMatchCase{"192.168.1.77/24", "192.168.1.200", true},
        TMatchCase{"192.168.1.77/24", "192.168.0.77", false},
        TMatchCase{"10.1.2.3/255.255.0.0", "10.1.99.1", true},
        TMatchCase{"10.1.2.3/255.255.0.0", "10.2.2.3", false},
        TMatchCase{"10.0.0.5-10.0.0.9/32", "10.0.0.7", true},
        TMatchCase{"10.0.0.5-10.0.0.9/32", "10.0.0.10", false},
        TMatchCase{"0.0.0.0/0", "203.0.113.9", true},
        // "all" in any case, only its first three letters count.
        TMatchCase{"all", "203.0.113.9", true}, TMatchCase{"ALL", "1.2.3.4", true},
        TMatchCase{"Allow", "1.2.3.4", true}, TMatchCase{"all", "2001:db8::1", true},
        // IPv6: addresses, prefixes and ranges, of their family only.
        TMatchCase{"2001:db8::/32", "2001:db8:ffff::1", true},
        TMatchCase{"2001:db8::/32", "2001:db9::1", false},
        TMatchCase{"2001:db8:0:1::/64", "2001:db8:0:1:ffff::", true},
        TMatchCase{"2001:db8:0:1::/64", "2001:db8:0:2::", false},
        TMatchCase{"2001:DB8::1", "2001:db8::1", true},
        TMatchCase{"2001:db8::1", "2001:db8::2", false}, TMatchCase{"::1", "::1", true},
        TMatchCase{"::1", "127.0.0.1", false}, TMatchCase{"::/0", "fe80::1", true},
        TMatchCase{"::/0", "10.0.0.1", false}, TMatchCase{"0.0.0.0/0", "2001:db8::1", false},
        TMatchCase{"2001:db8::10-2001:db8::20", "2001:db8::1a", true},
        TMatchCase{"2001:db8::10-2001:db8::20", "2001:db8::21", false},
        TMatchCase{"10.0.0.0", "::ffff:10.1.2.3", true}),
    [](const ::testing::TestParamInfo<TMatchCase>& info) {
      std::string name = std::string(info.param.token) + "_" + info.param.peer;
      for (char& c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name + "_" + std::to_string(info.index);
    });

TEST(AclTest, BadTokensAreSkipped) {
  for (const char* token : {"10.1.2.3/33",
                            "300.1.1.1",
                            "10.1.2",
                            "1.2.3.4.5",
                            "host.example",
                            "10.0.0.1/x",
                            "10.0.0.1-",
                            "-10.0.0.1",
                            "",
                            "10.0.0.1/255.255.0.256",
                            "a/b",
                            "1.2.3.4/24/8",
                            "2001:db8::/129",
                            "2001:db8::/x",
                            "2001:db8::1/",
                            "2001:db8::g",
                            "::ffff:10.0.0.0/104",
                            "2001:db8::20-2001:db8::10",
                            "2001:db8::1-10.0.0.1",
                            "[::1]",
                            "::1%lo"}) {
    TAcl acl;
    EXPECT_FALSE(acl.AclAdd(token)) << token;
    EXPECT_TRUE(acl.Entries().empty()) << token;
  }
}

TEST(AclTest, EntriesAreCutToTheirMask) {
  TAcl acl;
  ASSERT_TRUE(acl.AclAdd("192.168.1.77/24"));
  ASSERT_TRUE(acl.AclAdd("10.1.2.3/255.255.0.0"));
  EXPECT_EQ(acl.Entries()[0].Start, Ip("192.168.1.0"));
  EXPECT_EQ(acl.Entries()[0].Mask, Ip("255.255.255.0"));
  EXPECT_EQ(acl.Entries()[1].Start, Ip("10.1.0.0"));
  EXPECT_EQ(acl.Entries()[1].End, 0u);
}

TEST(AclTest, DisplayForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"all", "ALL"},
      {"10.0.0.0", "10.0.0.0/8"},
      {"172.16.0.0", "172.16.0.0/16"},
      {"192.168.1.0", "192.168.1.0/24"},
      {"192.168.1.5", "192.168.1.5"},
      {"10.1.2.3/255.255.0.0", "10.1.0.0/16"},
      {"192.168.0.10-192.168.0.20", "192.168.0.10-192.168.0.20"},
      {"10.0.0.0/255.255.255.128", "10.0.0.0/255.255.255.128"},
      {"10.0.0.0/9", "10.0.0.0/255.128.0.0"},
      {"2001:DB8:0:0::/32", "2001:db8::/32"},
      {"2001:db8::7/48", "2001:db8::/48"},
      {"2001:db8::7", "2001:db8::7"},
      {"::/0", "::/0"},
      {"2001:db8::10-2001:db8::20", "2001:db8::10-2001:db8::20"},
  };
  for (const auto& [token, text] : cases) {
    TAcl acl;
    ASSERT_TRUE(acl.AclAdd(token)) << token;
    EXPECT_EQ(TAcl::AclText(acl.Entries()[0]), text) << token;
  }
}

TEST(AclTest, ListFromTokensMatchesAnyEntryAndEmptyMatchesNothing) {
  TAcl acl;
  acl.SetTokens({"127.0.0.1", "bogus", "10.0.0.0"});
  EXPECT_EQ(acl.Entries().size(), 2u);
  EXPECT_TRUE(acl.AclMatch(Ip("127.0.0.1")));
  EXPECT_TRUE(acl.AclMatch(Ip("10.9.9.9")));
  EXPECT_FALSE(acl.AclMatch(Ip("127.0.0.2")));
  acl.SetTokens({});
  EXPECT_FALSE(acl.AclMatch(Ip("127.0.0.1")));
}

}  // namespace
}  // namespace pelmar
