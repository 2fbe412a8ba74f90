/*
 * Checks how a recipient domain becomes an ordered list of delivery addresses, and when two
 * domains may share a connection. FakeDns stands in for the resolver: a test fills its tables,
 * hands its callback to LookupMx or to a TDestination, and then looks at the addresses found and
 * sometimes at the questions asked. RouteDomain is tried with smart hosts, address literals,
 * exchangers and silent name servers. The tables must be filled before the call that reads them,
 * and the FakeDns must outlive whatever holds its callback.
 */
#include "queue/destination.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "dns/dns.h"
#include "foundation/lifetime.h"

#include <map>
#include <set>
#include <utility>

namespace pelmar {
namespace {

// Answers for the resolver: MX records as (preference, exchanger), A and
// AAAA records as address texts. Every question asked is recorded.
struct FakeDns {
  // Names are matched exactly as the code under test asks for them. The exchangers here end in a
  // dot, so their address entries need the same dot, while recipient domains and smart hosts are
  // entered without one.
  std::map<std::string, std::vector<std::pair<uint32_t, std::string>>> mx;
  std::map<std::string, std::vector<std::string>> a;
  std::map<std::string, std::vector<std::string>> aaaa;
  std::set<std::string> silent;  // questions ("MX name", "A name") no server answers
  std::vector<std::string> asked;

  // The callback holds a pointer to this object and reads the tables when it is called, so records
  // added after a TDestination was built still count.
  TLookup Lookup() {
    return [this](const std::string& name, uint16_t type, std::vector<uint32_t>& values,
                  std::vector<std::string>& names) {
      const std::string question = (type == 15 ? "MX " : type == 28 ? "AAAA " : "A ") + name;
      asked.push_back(question);
      // Both outputs are emptied before the silence check, so a failed question can't leave the
      // answers of an earlier one behind.
      values.clear();
      names.clear();
      // A silent question returns the failure code, while an unknown name returns 0 records. The
      // tests of Unresolved depend on that difference.
      if (silent.count(question)) return TDns::kLookupFailed;
      if (type == 15) {
        // Indexing the map creates an empty entry for an unknown name, which then counts as an
        // answer with no records.
        for (auto& [preference, exchanger] : mx[name]) {
          values.push_back(preference);
          names.push_back(exchanger);
        }
      } else if (type == 1) {
        // An IPv4 address travels as a 32-bit number in network byte order, as inet_addr gives it.
        // IPv6 addresses go out as text in names instead.
        for (const std::string& text : a[name]) values.push_back(inet_addr(text.c_str()));
      } else if (type == 28) {
        names = aaaa[name];
        // Counted from names, because values stays empty for AAAA and the common return below
        // would report 0.
        return static_cast<int>(names.size());
      }
      return static_cast<int>(values.size());
    };
  }
};

std::vector<std::string> Addresses(const std::vector<TMxCandidate>& candidates) {
  std::vector<std::string> out;
  for (const TMxCandidate& candidate : candidates) out.push_back(candidate.Address);
  return out;
}

std::vector<std::string> Exchangers(const std::vector<TMxCandidate>& candidates) {
  std::vector<std::string> out;
  for (const TMxCandidate& candidate : candidates) out.push_back(candidate.Exchanger);
  return out;
}

TEST(OrderMxCandidates, PreferenceThenFoundOrderEachAddressOnce) {
  auto order = Addresses(OrderMxCandidates({{"127.0.0.4", 20, ""},
                                            {"127.0.0.2", 10, ""},
                                            {"127.0.0.3", 10, ""},
                                            {"127.0.0.2", 10, ""},
                                            {"127.0.0.3", 20, ""},
                                            {"127.0.0.9", 9999, ""}}));
  EXPECT_EQ(order, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
}

TEST(OrderMxCandidates, ManyCandidatesAreCutAtTheLimit) {
  std::vector<TMxCandidate> many;
  for (int i = 0; i < 300; ++i)
    many.push_back({"10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), i % 7, ""});
  EXPECT_EQ(OrderMxCandidates(many).size(), 99u);
}

TEST(LookupMx, ExchangersInPreferenceOrderWithSharedAddressOnce) {
  FakeDns dns;
  // Listed out of order on purpose: the exchanger with preference 20 comes first here and must
  // come last in the result.
  dns.mx["example.test"] = {
      {20, "mx3.example.test."}, {10, "mx1.example.test."}, {10, "mx2.example.test."}};
  dns.a["mx1.example.test."] = {"127.0.0.2"};
  dns.a["mx2.example.test."] = {"127.0.0.3", "127.0.0.2"};
  dns.a["mx3.example.test."] = {"127.0.0.4"};
  auto found = LookupMx(dns.Lookup(), nullptr, "example.test", false);
  EXPECT_EQ(Addresses(found), (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
  // A shared address belongs to the first exchanger that gave it.
  EXPECT_EQ(Exchangers(found), (std::vector<std::string>{"mx1.example.test.", "mx2.example.test.",
                                                         "mx3.example.test."}));
}

// Both families of each exchanger, taking turns, so that one whose
// connections fail costs a single try; preferences still come first.
TEST(LookupMx, AaaaAndAOfEachExchanger) {
  FakeDns dns;
  dns.mx["example.test"] = {{10, "mx1.example.test."}, {20, "mx2.example.test."}};
  dns.a["mx1.example.test."] = {"127.0.0.2", "127.0.0.3"};
  dns.aaaa["mx1.example.test."] = {"::1", "2001:db8::25"};
  dns.aaaa["mx2.example.test."] = {"2001:db8::26"};
  auto order = Addresses(LookupMx(dns.Lookup(), nullptr, "example.test", false));
  ASSERT_EQ(order.size(), 5u);
  // Compared as a set, because the test doesn't fix which family begins or which address of a
  // family leads. Only the four of the preferred exchanger may stand here.
  const std::set<std::string> first(order.begin(), order.begin() + 4);
  EXPECT_EQ(first, (std::set<std::string>{"127.0.0.2", "127.0.0.3", "::1", "2001:db8::25"}));
  for (size_t i = 0; i + 1 < 4; ++i)
    EXPECT_NE(order[i].find(':'), order[i + 1].find(':')) << "the families take turns";
  // The second exchanger has preference 20, so its one address follows all four of the first, even
  // though it is IPv6.
  EXPECT_EQ(order[4], "2001:db8::26");
  // Question 0 is the MX lookup, so index 1 shows that AAAA is the first address question for an
  // exchanger.
  EXPECT_EQ(dns.asked[1], "AAAA mx1.example.test.");
}

TEST(RouteDomain, AddressLiteralsOfBothFamilies) {
  FakeDns dns;
  const std::pair<const char*, const char*> cases[] = {
      {"[192.0.2.10]", "192.0.2.10"},
      {"[IPv6:2001:db8::10]", "2001:db8::10"},
      {"[ipv6:2001:DB8::10]", "2001:db8::10"},
  };
  // The brackets and the IPv6 tag are stripped, the tag is accepted in either case, and the
  // address comes out in lower case: "[ipv6:2001:DB8::10]" gives "2001:db8::10".
  for (const auto& [domain, address] : cases) {
    TDestination dest(nullptr, dns.Lookup());
    RouteDomain(domain, {}, false, dest);
    ASSERT_EQ(dest.Count(), 1) << domain;
    EXPECT_EQ(dest.Address[0], address) << domain;
    EXPECT_EQ(dest.Port, 25) << domain;
  }
  // An address literal must be routed without asking the name servers anything, not even for an MX
  // record.
  EXPECT_TRUE(dns.asked.empty());
}

TEST(LookupMx, AddressTextExchangerNeedsNoLookup) {
  FakeDns dns;
  dns.mx["lit.test"] = {{5, "127.0.0.5."}};
  auto found = LookupMx(dns.Lookup(), nullptr, "lit.test", false);
  // The trailing dot of the MX name is gone from the address. The exchanger stays empty, since
  // there is no host name to go with it, and the MX question is the only one asked.
  EXPECT_EQ(Addresses(found), (std::vector<std::string>{"127.0.0.5"}));
  EXPECT_EQ(Exchangers(found), (std::vector<std::string>{""}));
  EXPECT_EQ(dns.asked, (std::vector<std::string>{"MX lit.test"}));
}

// With no MX record the domain acts as its own exchanger and its name is reported as such. The
// last argument, true in the second call, forbids this fallback, so the same domain then gives
// nothing.
TEST(LookupMx, DomainWithoutMxFallsBackToItsAddressUnlessMxOnly) {
  FakeDns dns;
  dns.a["plain.test"] = {"127.0.0.6"};
  auto found = LookupMx(dns.Lookup(), nullptr, "plain.test", false);
  EXPECT_EQ(Addresses(found), (std::vector<std::string>{"127.0.0.6"}));
  EXPECT_EQ(Exchangers(found), (std::vector<std::string>{"plain.test"}));
  EXPECT_TRUE(LookupMx(dns.Lookup(), nullptr, "plain.test", true).empty());
}

TEST(LookupMx, StoppedServerGivesNothing) {
  FakeDns dns;
  dns.mx["example.test"] = {{10, "127.0.0.2"}};
  // The exchanger is an address text that would need no further lookup, so the empty result comes
  // from the lifetime having ended and not from missing records.
  TLifetime alive{false};
  EXPECT_TRUE(LookupMx(dns.Lookup(), nullptr, "example.test", false, &alive).empty());
}

TEST(TDestination, AddressLimits) {
  FakeDns dns;
  TDestination dest(nullptr, dns.Lookup());
  // AddAddress keeps 99 of the 120, which makes 98 the last valid index. GetAddress refuses 99 and
  // -1 by returning false.
  for (int i = 0; i < 120; ++i) dest.AddAddress("127.0.1." + std::to_string(i));
  EXPECT_EQ(dest.Count(), 99);
  std::string address;
  int port = 0;
  ASSERT_TRUE(dest.GetAddress(98, address, port));
  EXPECT_EQ(port, 25);
  EXPECT_FALSE(dest.GetAddress(99, address, port));
  EXPECT_FALSE(dest.GetAddress(-1, address, port));

  for (int i = 0; i < 120; ++i) dns.a["big.test"].push_back("127.0.2." + std::to_string(i));
  // SetHost ends at 100 addresses, one more than AddAddress allowed, and the port given here
  // applies from index 0 on.
  dest.SetHost("big.test", 2525);
  EXPECT_EQ(dest.Count(), 100);
  ASSERT_TRUE(dest.GetAddress(0, address, port));
  EXPECT_EQ(port, 2525);
}

struct RouteCase {
  const char* what;
  // Records as written in the hosts file, split by tabs: domain pattern, host, port, user,
  // password. The last two may be empty, which means no login.
  std::vector<const char*> hosts;
  const char* domain;
  std::vector<std::string> addresses;
  int port;
  bool auth;
};

TEST(RouteDomain, Table) {
  FakeDns dns;
  dns.a["relay.test"] = {"127.0.0.7"};
  dns.mx["example.test"] = {{10, "mx1.example.test."}};
  dns.a["mx1.example.test."] = {"127.0.0.2"};
  dns.a["10.0.0.1"] = {"127.0.0.8"};  // must never be asked: literals are not looked up
  RouteCase cases[] = {
      {"smart host with auth",
       {"example*\trelay.test\t587\tuser\tpw"},
       "example.test",
       {"127.0.0.7"},
       587,
       true},
      {"smart host address text",
       {"*\t127.0.0.9\t2525\t\t"},
       "example.test",
       {"127.0.0.9"},
       2525,
       false},
      {"smart host without address: exchangers on 25, no auth",
       {"*\tnowhere.test\t587\tuser\tpw"},
       "example.test",
       {"127.0.0.2"},
       25,
       false},
      {"address literal", {}, "[127.0.0.10]", {"127.0.0.10"}, 25, false},
      {"nine characters are no literal", {}, "[1.2.3.4]", {}, 0, false},
      {"exchangers", {}, "example.test", {"127.0.0.2"}, 25, false},
      {"nothing at all", {}, "missing.test", {}, 0, false},
  };
  for (const RouteCase& c : cases) {
    std::vector<TSmartHostEntry> hosts;
    for (const char* record : c.hosts) hosts.push_back(SmartHostEntry(true, record));
    TDestination dest(nullptr, dns.Lookup());
    TRouteAuth auth = RouteDomain(c.domain, hosts, false, dest);
    EXPECT_EQ(dest.Address, c.addresses) << c.what;
    // Rows that expect no address have 0 in the port column only to fill it; the port is not
    // compared for them.
    if (!c.addresses.empty()) {
      EXPECT_EQ(dest.Port, c.port) << c.what;
    }
    // When the smart host has no address and the mail goes to the exchangers, Auth must be false
    // although the record has a user and password. The relay's credentials belong to the relay and
    // must not be offered to another server.
    EXPECT_EQ(auth.Auth, c.auth) << c.what;
    if (c.auth) {
      EXPECT_EQ(auth.User, "user") << c.what;
      EXPECT_EQ(auth.Password, "pw") << c.what;
    }
  }
}

// A domain is unresolved only when nothing was found and a lookup on the
// way got no answer; an authoritative "nothing" is no failure.
TEST(RouteDomain, UnresolvedOnlyWhenNoServerAnswered) {
  struct Case {
    const char* what;
    std::set<std::string> silent;
    // When true, the domain's own address may not replace its exchangers. That is why a silent MX
    // lookup ends with no address in the second row, although example.test has 127.0.0.5.
    bool mxOnly;
    std::vector<std::string> addresses;
    bool unresolved;
  } cases[] = {
      {"every server answers", {}, false, {"127.0.0.2", "127.0.0.3"}, false},
      {"MX silent, no address of the domain", {"MX example.test"}, true, {}, true},
      {"MX silent, the domain's address is used", {"MX example.test"}, false, {"127.0.0.5"}, false},
      {"MX and A of the domain silent", {"MX example.test", "A example.test"}, false, {}, true},
      {"every exchanger address silent",
       {"A mx1.example.test.", "A mx2.example.test."},
       true,
       {},
       true},
      {"one exchanger silent, the other found",
       {"A mx1.example.test."},
       false,
       {"127.0.0.3"},
       false},
  };
  for (const Case& c : cases) {
    FakeDns dns;
    dns.mx["example.test"] = {{10, "mx1.example.test."}, {20, "mx2.example.test."}};
    dns.a["mx1.example.test."] = {"127.0.0.2"};
    dns.a["mx2.example.test."] = {"127.0.0.3"};
    dns.a["example.test"] = {"127.0.0.5"};
    // Only the questions named are silenced. AAAA questions are still answered with zero records,
    // so in the row where both exchangers' A lookups fail, one unanswered family is enough to make
    // the domain unresolved.
    dns.silent = c.silent;
    TDestination dest(nullptr, dns.Lookup());
    RouteDomain("example.test", {}, c.mxOnly, dest);
    EXPECT_EQ(dest.Address, c.addresses) << c.what;
    EXPECT_EQ(dest.Unresolved, c.unresolved) << c.what;
  }
  // A domain the servers know nothing about is not unresolved: it is unknown.
  FakeDns dns;
  TDestination dest(nullptr, dns.Lookup());
  RouteDomain("missing.test", {}, false, dest);
  EXPECT_TRUE(dest.Address.empty());
  EXPECT_FALSE(dest.Unresolved);
}

// Messages share a connection when one smart host with the same
// credentials takes them, or when they go to the same domain.
TEST(RouteKey, SmartHostOrDomain) {
  std::vector<TSmartHostEntry> hosts = {
      SmartHostEntry(true, "a.test\trelay.test\t587\tuser\tpw1"),
      SmartHostEntry(true, "b.test\trelay.test\t587\tuser\tpw1"),
      SmartHostEntry(true, "c.test\trelay.test\t587\tuser\tpw2"),
  };
  EXPECT_EQ(RouteKey("a.test", hosts), RouteKey("b.test", hosts));
  // Host, port and user are the same for both and only the password differs, so the password must
  // take part in the key. Otherwise mail for c.test could go out over a session logged in with the
  // wrong one.
  EXPECT_NE(RouteKey("a.test", hosts), RouteKey("c.test", hosts));
  // Neither domain matches a smart host here, so the key comes from the domain, and its letter
  // case must not split one destination into two.
  EXPECT_EQ(RouteKey("Other.Test", hosts), RouteKey("other.test", hosts));
  EXPECT_NE(RouteKey("other.test", hosts), RouteKey("another.test", hosts));
  // A smart host that gave no address: the domain's own route.
  EXPECT_EQ(RouteKey("a.test", hosts, false), RouteKey("a.test", {}));
  EXPECT_NE(RouteKey("a.test", hosts, false), RouteKey("a.test", hosts));
}

}  // namespace
}  // namespace pelmar
