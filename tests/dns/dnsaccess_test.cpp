// Recursion control and the per-source response rate limit.
#include "dns/dnsaccess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace pelmar {
namespace {

using namespace std::chrono_literals;

TAddress Ip(const char* text) { return TAddress::Parse(text).value(); }

TEST(DnsAccess, WhomTheServerResolvesFor) {
  // Without a list of its own: this machine and whom the relay rules trust.
  TDnsAccess relay(
      {}, [](const TAddress& a) { return a == Ip("192.0.2.7"); }, 0);
  EXPECT_TRUE(relay.Recursion(Ip("127.0.0.1")));
  EXPECT_TRUE(relay.Recursion(Ip("192.0.2.7")));
  EXPECT_FALSE(relay.Recursion(Ip("192.0.2.8")));
  EXPECT_FALSE(relay.Recursion(Ip("127.0.0.66")));  // no address of this machine
  // A list of its own replaces both.
  TDnsAccess own(
      {"10.0.0.0/8", "192.0.2.20-192.0.2.29", "2001:db8::/32"},
      [](const TAddress&) { return true; }, 0);
  EXPECT_TRUE(own.Recursion(Ip("10.9.8.7")));
  EXPECT_TRUE(own.Recursion(Ip("192.0.2.25")));
  EXPECT_FALSE(own.Recursion(Ip("192.0.2.30")));
  EXPECT_FALSE(own.Recursion(Ip("127.0.0.1")));
  EXPECT_TRUE(own.Recursion(Ip("2001:db8:7::1")));
  EXPECT_FALSE(own.Recursion(Ip("2001:db9::1")));
}

TEST(DnsAccess, ResponsesPerSecondPerSource) {
  TDnsAccess access({}, {}, 10);
  const auto start = std::chrono::steady_clock::time_point() + 1000h;
  int first = 0;
  for (int i = 0; i < 50; ++i) first += access.Admit(Ip("192.0.2.1"), start);
  EXPECT_EQ(first, 10);  // a burst of one second's worth
  // Another source has its own allowance; this machine has none to run out.
  EXPECT_TRUE(access.Admit(Ip("192.0.2.2"), start));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(access.Admit(Ip("127.0.0.1"), start));
  // Refilled at the rate: 0.5 s gives 5 more.
  int later = 0;
  for (int i = 0; i < 50; ++i) later += access.Admit(Ip("192.0.2.1"), start + 500ms);
  EXPECT_EQ(later, 5);
  // An IPv6 network of /64 is one source, whichever of its addresses asks.
  int network = 0;
  for (int i = 0; i < 50; ++i) {
    const std::string host = "2001:db8:1:2::" + std::to_string(i + 1);
    network += access.Admit(Ip(host.c_str()), start);
  }
  EXPECT_EQ(network, 10);
  EXPECT_TRUE(access.Admit(Ip("2001:db8:1:3::1"), start));
  // With a prefix of 128 each address is a source of its own.
  TDnsAccess each({}, {}, 1, 128);
  EXPECT_TRUE(each.Admit(Ip("2001:db8:1:2::1"), start));
  EXPECT_TRUE(each.Admit(Ip("2001:db8:1:2::2"), start));
  EXPECT_FALSE(each.Admit(Ip("2001:db8:1:2::2"), start));
  // 0 is no limit.
  TDnsAccess open({}, {}, 0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(open.Admit(Ip("192.0.2.1"), start));
}

}  // namespace
}  // namespace pelmar
