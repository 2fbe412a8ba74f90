// The resolver over a simulated network of authoritative servers: delegation
// chains, referrals, negative answers, time-outs, aliases, forged records,
// bounds, forwarding and TTL expiry, all in-process and without sleeping.
#include "dns/dnsresolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "../net/nethelpers.h"
#include "dns/dnscache.h"
#include "dns/dnspacket.h"
#include "dns/dnsservertimes.h"
#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "foundation/logscreen.h"
#include "net/address.h"
#include "net/socketthreadbase.h"

namespace pelmar {
namespace {

uint32_t Ip(const char* text) {
  uint32_t a = 0;
  TextToIp(text, a);
  return a;
}
TAddress Addr(const char* text) { return TAddress::Parse(text).value(); }

std::vector<uint8_t> Labels(const std::string& name) {
  std::vector<uint8_t> l;
  NameToLabels(name, l);
  l.pop_back();  // record data holds names without the zero byte
  return l;
}

TRR Rr(const std::string& owner, uint16_t type, std::vector<uint8_t> data, int32_t ttl = 3600) {
  return TRR(0, owner, data.data(), int(data.size()), ttl, kClassIn, type);
}
TRR A(const std::string& owner, const char* address, int32_t ttl = 3600) {
  const uint32_t a = Ip(address);
  std::vector<uint8_t> d(4);
  std::memcpy(d.data(), &a, 4);
  return Rr(owner, kTypeA, d, ttl);
}
TRR Named(const std::string& owner, uint16_t type, const std::string& target) {
  return Rr(owner, type, Labels(target));
}
TRR Ns(const std::string& owner, const std::string& target) {
  return Named(owner, kTypeNs, target);
}
TRR Cname(const std::string& owner, const std::string& target) {
  return Named(owner, kTypeCname, target);
}
TRR Ptr(const std::string& owner, const std::string& target) {
  return Named(owner, kTypePtr, target);
}
TRR Mx(const std::string& owner, uint16_t pref, const std::string& target) {
  std::vector<uint8_t> d{uint8_t(pref >> 8), uint8_t(pref)};
  const auto l = Labels(target);
  d.insert(d.end(), l.begin(), l.end());
  return Rr(owner, kTypeMx, d);
}

bool SameText(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// One authoritative server: the zones it serves, with their records.
// Answers like a real one: the records asked for, a CNAME, a referral to a
// delegated child zone with glue, or an authoritative "no such name".
struct TFakeServer {
  std::vector<std::string> Zones;
  std::vector<TRR> Records;
  bool Silent = false;            // never answers
  int Rcode = 0;                  // given for names outside its zones, else refused
  std::vector<TRR> Extra;         // added to the additional section of every answer
  std::vector<TRR> ExtraAnswers;  // added to the answer section of every answer
  int SoaTtl = -1;                // >= 0: negative answers carry the zone's SOA
  bool Truncates = false;         // over UDP: TC, AA and no records at all
  bool NoTcp = false;             // takes no TCP connection
  bool NoEdns = false;            // a query with the EDNS(0) record is a format error

  std::unique_ptr<TDnsPacket> Answer(const std::string& name, uint16_t type) const {
    auto p = std::make_unique<TDnsPacket>(static_cast<const uint8_t*>(nullptr), 0);
    p->Complete = true;
    p->Qr = 1;
    std::string zone;
    for (const std::string& z : Zones)
      if (InZone(name, z) && z.size() > zone.size()) zone = z;
    if (zone.empty()) {
      p->Rcode = Rcode != 0 ? Rcode : 5;  // refused unless told otherwise
      return Finish(std::move(p));
    }
    // A delegation below the zone on the way to the name.
    for (const TRR& rr : Records)
      if (rr.Type == kTypeNs && !SameText(rr.Name, zone) && InZone(name, rr.Name) &&
          InZone(rr.Name, zone)) {
        for (const TRR& ns : Records)
          if (ns.Type == kTypeNs && SameText(ns.Name, rr.Name)) {
            p->Authority.push_back(ns);
            const std::string target = LabelsToName(ns.Data.data(), ns.DataLength);
            for (const TRR& glue : Records)
              if (glue.Type == kTypeA && SameText(glue.Name, target)) p->Additional.push_back(glue);
          }
        return Finish(std::move(p));
      }
    p->Aa = 1;
    bool exists = false;
    for (const TRR& rr : Records) {
      if (!SameText(rr.Name, name)) continue;
      exists = true;
      if (rr.Type == type || rr.Type == kTypeCname) p->Answer.push_back(rr);
    }
    if (!exists) p->Rcode = 3;
    if (p->Answer.empty() && SoaTtl >= 0) {
      // mname, rname, then serial, refresh, retry, expire and the MINIMUM 300.
      std::vector<uint8_t> soa = Labels("ns." + zone);
      soa.push_back(0);
      soa.push_back(0);
      for (uint32_t field : {1u, 3600u, 600u, 86400u, 300u})
        for (int shift : {24, 16, 8, 0}) soa.push_back(uint8_t(field >> shift));
      p->Authority.push_back(Rr(zone, kTypeSoa, soa, SoaTtl));
    }
    return Finish(std::move(p));
  }

  std::unique_ptr<TDnsPacket> Finish(std::unique_ptr<TDnsPacket> p) const {
    for (const TRR& rr : ExtraAnswers) p->Answer.push_back(rr);
    for (const TRR& rr : Extra) p->Additional.push_back(rr);
    p->AnCount = uint16_t(p->Answer.size());
    p->NsCount = uint16_t(p->Authority.size());
    p->ArCount = uint16_t(p->Additional.size());
    return p;
  }
};

struct TQuestion {
  std::string Server;
  std::string Name;
  uint16_t Type;
  bool Tcp;
  bool Edns;
  std::chrono::milliseconds Limit;
};

using CaptureScreen = testing::TKeptScreen;

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest()
      : logSink(&life, &screen, 1 << 30),
        log(&logSink, "/nonexistent-dir/dns", 4, 0),
        cache(&life, &log, 100000, [this] { return now; }) {}

  // The root hints: "." served by a.root. at 10.0.0.1.
  void Hints() {
    const std::string path =
        ::testing::TempDir() + "dnsresolver_test." + std::to_string(getpid()) + ".named.ca";
    std::ofstream(path) << ".\t3600000\tIN\tNS\ta.root.\na.root.\t3600000\tA\t10.0.0.1\n";
    const bool loaded = cache.LoadHints(1, path, ".");
    std::remove(path.c_str());
    ASSERT_TRUE(loaded);
  }

  // root 10.0.0.1 -> test. 10.0.0.2 -> example.test. 10.0.0.3
  void Chain() {
    Hints();
    auto& root = net["10.0.0.1"];
    root.Zones = {"."};
    root.Records = {Ns("test.", "ns.test."), A("ns.test.", "10.0.0.2")};
    auto& tld = net["10.0.0.2"];
    tld.Zones = {"test."};
    tld.Records = {Ns("test.", "ns.test."), Ns("example.test.", "ns.example.test."),
                   A("ns.example.test.", "10.0.0.3")};
    auto& ex = net["10.0.0.3"];
    ex.Zones = {"example.test."};
    ex.Records = {
        A("www.example.test.", "192.0.2.80"), Mx("example.test.", 20, "mx2.example.test."),
        Mx("example.test.", 10, "mail.example.test."), A("mail.example.test.", "192.0.2.25"),
        Cname("web.example.test.", "www.example.test.")};
  }

  TResolver Make(int clientMode = 0) {
    return TResolver(
        &life, cache, log, clientMode,
        [this](unsigned, const TAddress& server, std::unique_ptr<TDnsPacket>& answer,
               uint16_t qclass, uint16_t type, const std::string& name, bool tcp, bool edns,
               std::chrono::milliseconds limit) {
          EXPECT_EQ(qclass, kClassIn);
          const std::string address = server.Text();
          asked.push_back({address, name, type, tcp, edns, limit});
          auto it = net.find(address);
          if (it == net.end() || it->second.Silent) return false;
          if (tcp && it->second.NoTcp) return false;
          if (edns && it->second.NoEdns) {
            answer = std::make_unique<TDnsPacket>(static_cast<const uint8_t*>(nullptr), 0);
            answer->Complete = true;
            answer->Qr = 1;
            answer->Rcode = 1;
            return true;
          }
          answer = it->second.Answer(name, type);
          if (!tcp && it->second.Truncates) {
            answer = std::make_unique<TDnsPacket>(static_cast<const uint8_t*>(nullptr), 0);
            answer->Complete = true;
            answer->Qr = answer->Aa = answer->Tc = 1;
          }
          return true;
        });
  }

  int Lookup(TResolver& r, const std::string& name, uint16_t type) {
    return r.Lookup(7, name, ttls, values, names, type);
  }

  TLifetime life;
  CaptureScreen screen;
  TLog logSink;
  TOneLog log;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  TDnsCache cache;
  std::map<std::string, TFakeServer> net;
  std::vector<TQuestion> asked;
  std::vector<int32_t> ttls;
  std::vector<uint32_t> values;
  std::vector<std::string> names;
};

TEST_F(ResolverTest, FollowsDelegationsFromTheRootAndAnswersRepeatsFromTheCache) {
  Chain();
  TResolver r = Make();
  ASSERT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
  EXPECT_EQ(IpToText(values[0]), "192.0.2.80");
  EXPECT_EQ(ttls[0], 3600);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].Server, "10.0.0.1");
  EXPECT_EQ(asked[1].Server, "10.0.0.2");
  EXPECT_EQ(asked[2].Server, "10.0.0.3");
  EXPECT_EQ(asked[2].Name, "www.example.test.");
  EXPECT_TRUE(screen.Has("DNS-SERVER Search Target=www.example.test. Type=A Server=10.0.0.1"));
  EXPECT_TRUE(screen.Has("DNS-SERVER Lookup Result www.example.test A -> 192.0.2.80 TTL 3600"));

  // With and without the final dot it is the same lookup, now cached.
  ASSERT_EQ(Lookup(r, "www.example.test.", kTypeA), 1);
  // A sibling name starts at the zone already known.
  ASSERT_EQ(Lookup(r, "mail.example.test", kTypeA), 1);
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[3].Server, "10.0.0.3");
}

TEST_F(ResolverTest, MxLookupGivesPreferencesAndExchangers) {
  Chain();
  TResolver r = Make();
  ASSERT_EQ(Lookup(r, "example.test", kTypeMx), 2);
  std::map<uint32_t, std::string> byPref{{values[0], names[0]}, {values[1], names[1]}};
  EXPECT_EQ(byPref[10], "mail.example.test.");
  EXPECT_EQ(byPref[20], "mx2.example.test.");
  EXPECT_TRUE(
      screen.Has("DNS-SERVER Lookup Result example.test MX -> 10 mail.example.test. TTL 3600"));
}

TEST_F(ResolverTest, AliasGivesTheCanonicalNamesAddresses) {
  Chain();
  TResolver r = Make();
  ASSERT_EQ(Lookup(r, "web.example.test", kTypeA), 1);
  EXPECT_EQ(IpToText(values[0]), "192.0.2.80");
}

TEST_F(ResolverTest, AliasIntoAnotherZoneIsResolvedThere) {
  Chain();
  net["10.0.0.2"].Records.push_back(Ns("other.test.", "ns.other.test."));
  net["10.0.0.2"].Records.push_back(A("ns.other.test.", "10.0.0.4"));
  net["10.0.0.3"].Records.push_back(Cname("alias.example.test.", "host.other.test."));
  // The example.test. server also claims the canonical name's address.
  net["10.0.0.3"].ExtraAnswers = {A("host.other.test.", "6.6.6.6")};
  auto& other = net["10.0.0.4"];
  other.Zones = {"other.test."};
  other.Records = {A("host.other.test.", "192.0.2.44")};
  TResolver r = Make();
  ASSERT_EQ(Lookup(r, "alias.example.test", kTypeA), 1);
  EXPECT_EQ(IpToText(values[0]), "192.0.2.44");
}

TEST_F(ResolverTest, RecordsOutsideTheAskedZoneAreNotCached) {
  Chain();
  // Additional records for names the example.test. servers do not speak for.
  net["10.0.0.3"].Extra = {A("www.bank.test.", "6.6.6.6"), A("a.root.", "6.6.6.7"),
                           A("badexample.test.", "6.6.6.8"), A("in.example.test.", "192.0.2.9")};
  net["10.0.0.3"].ExtraAnswers = {Ns("bank.test.", "ns.evil.")};
  TResolver r = Make();
  ASSERT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
  std::vector<uint32_t> a;
  std::vector<int32_t> t;
  std::vector<std::string> n;
  EXPECT_EQ(cache.FindA("www.bank.test.", a, t), 0);
  EXPECT_EQ(cache.FindA("badexample.test.", a, t), 0);
  EXPECT_EQ(cache.FindNs("bank.test.", n, t), 0);
  ASSERT_EQ(cache.FindA("a.root.", a, t), 1);
  EXPECT_EQ(IpToText(a[0]), "10.0.0.1");
  EXPECT_EQ(cache.FindA("in.example.test.", a, t), 1);  // inside the zone: kept
}

TEST_F(ResolverTest, NoSuchNameEndsAtOnce) {
  Chain();
  // A second example.test. server that must not be asked after the first said no.
  net["10.0.0.2"].Records.push_back(Ns("example.test.", "ns2.example.test."));
  net["10.0.0.2"].Records.push_back(A("ns2.example.test.", "10.0.0.5"));
  net["10.0.0.5"] = net["10.0.0.3"];
  TResolver r = Make();
  EXPECT_EQ(Lookup(r, "nothing.example.test", kTypeA), TResolver::kNoSuchName);
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_TRUE(screen.Has("DNS-SERVER Lookup faild."));
  // NODATA (the name exists without that type) ends the same way.
  asked.clear();
  EXPECT_EQ(Lookup(r, "www.example.test", kTypeMx), 0);
  EXPECT_EQ(asked.size(), 1u);
}

// A name that exists without the type is told apart from one that does not
// exist, and both are remembered for as long as the zone's SOA says.
TEST_F(ResolverTest, NoDataAndNoSuchNameAreToldApartAndRemembered) {
  Chain();
  net["10.0.0.3"].SoaTtl = 600;
  TResolver r = Make();
  struct Case {
    const char* name;
    uint16_t type;
    int result;
  } cases[] = {
      {"WWW.Example.TEST", kTypeMx, 0},
      {"www.example.test", kTypeAaaa, 0},
      {"nothing.example.test", kTypeA, TResolver::kNoSuchName},
      {"NOTHING.example.test", kTypeTxt, TResolver::kNoSuchName},
      {"web.example.test", kTypeAaaa, 0},  // an alias of a name without AAAA
  };
  for (const Case& c : cases) {
    asked.clear();
    EXPECT_EQ(Lookup(r, c.name, c.type), c.result) << c.name;
    const size_t first = asked.size();
    asked.clear();
    EXPECT_EQ(Lookup(r, c.name, c.type), c.result) << c.name << " again";
    EXPECT_TRUE(asked.empty()) << c.name << " asked " << first << " then " << asked.size();
  }
  // The lesser of the SOA's TTL (600) and MINIMUM (300) bounds the memory.
  now += std::chrono::seconds(301);
  asked.clear();
  EXPECT_EQ(Lookup(r, "nothing.example.test", kTypeA), TResolver::kNoSuchName);
  EXPECT_EQ(asked.size(), 1u);
  // The other types of a name still resolve after a NODATA.
  EXPECT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
}

// AAAA and TXT come back as the record data; CNAME questions get the target.
TEST_F(ResolverTest, AddressesOfSixteenBytesTextAndAliasTargets) {
  Chain();
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 0x80;
  const std::vector<uint8_t> text = {4, 's', 'o', 'm', 'e', 4, 't', 'e', 'x', 't'};
  net["10.0.0.3"].Records.push_back(Rr("www.example.test.", kTypeAaaa, v6));
  net["10.0.0.3"].Records.push_back(Rr("example.test.", kTypeTxt, text));
  TResolver r = Make();
  std::vector<std::vector<uint8_t>> data;
  const TDnsAnswer answer{ttls, values, names, data};
  ASSERT_EQ(r.Lookup(7, "www.example.test", kTypeAaaa, answer, false), 1);
  EXPECT_EQ(data, std::vector<std::vector<uint8_t>>{v6});
  ASSERT_EQ(r.Lookup(7, "web.example.test", kTypeAaaa, answer, false), 1);  // through the alias
  EXPECT_EQ(data[0], v6);
  ASSERT_EQ(r.Lookup(7, "example.test", kTypeTxt, answer, false), 1);
  EXPECT_EQ(data[0], text);
  ASSERT_EQ(r.Lookup(7, "web.example.test", kTypeCname, answer, false), 1);
  EXPECT_EQ(names[0], "www.example.test.");
  // All of it is in the cache now: a cache-only lookup finds it, and tells
  // what only a server could answer.
  asked.clear();
  EXPECT_EQ(r.Lookup(7, "WWW.EXAMPLE.TEST.", kTypeAaaa, answer, true), 1);
  EXPECT_EQ(r.Lookup(7, "other.example.test.", kTypeA, answer, true), TResolver::kNotCached);
  EXPECT_TRUE(asked.empty());
}

// A truncated answer is asked again over TCP, and is never taken as "none".
TEST_F(ResolverTest, TruncatedAnswersAreAskedAgainOverTcp) {
  Chain();
  net["10.0.0.3"].Truncates = true;
  TResolver r = Make();
  ASSERT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
  EXPECT_EQ(IpToText(values[0]), "192.0.2.80");
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_FALSE(asked[2].Tcp);
  EXPECT_TRUE(asked[3].Tcp);
  EXPECT_EQ(asked[3].Server, "10.0.0.3");
  // Without TCP the lookup fails: mail for the name waits, nothing bounces.
  net["10.0.0.3"].NoTcp = true;
  EXPECT_EQ(Lookup(r, "mail.example.test", kTypeA), TResolver::kLookupFailed);
  EXPECT_EQ(Lookup(r, "example.test", kTypeMx), TResolver::kLookupFailed);
}

// A server that takes no EDNS(0) record is asked again without it, also
// over TCP; one that refuses the plain question too is passed over.
TEST_F(ResolverTest, ServerThatRefusesEdnsIsAskedWithoutIt) {
  Chain();
  net["10.0.0.3"].NoEdns = true;
  net["10.0.0.3"].Truncates = true;
  TResolver r = Make();
  ASSERT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
  EXPECT_EQ(IpToText(values[0]), "192.0.2.80");
  ASSERT_EQ(asked.size(), 5u);
  const std::vector<std::pair<bool, bool>> tcpEdns = {{false, true}, {false, false}, {true, false}};
  for (size_t i = 0; i < tcpEdns.size(); ++i) {
    EXPECT_EQ(asked[2 + i].Server, "10.0.0.3");
    EXPECT_EQ(asked[2 + i].Tcp, tcpEdns[i].first) << i;
    EXPECT_EQ(asked[2 + i].Edns, tcpEdns[i].second) << i;
  }
  // Every question a format error: no verdict, the lookup fails.
  net["10.0.0.3"].Rcode = 1;
  net["10.0.0.3"].Zones.clear();
  net["10.0.0.3"].NoEdns = false;
  EXPECT_EQ(Lookup(r, "mail.example.test", kTypeA), TResolver::kLookupFailed);
}

TEST_F(ResolverTest, SilentServerIsSkippedForTheNextOne) {
  Chain();
  net["10.0.0.2"].Records.insert(
      net["10.0.0.2"].Records.begin() + 1,
      {Ns("example.test.", "dead.example.test."), A("dead.example.test.", "10.0.0.9")});
  net["10.0.0.9"].Silent = true;
  TResolver r = Make();
  ASSERT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[2].Server, "10.0.0.9");
  EXPECT_EQ(asked[3].Server, "10.0.0.3");
}

// No answer from any server is no "no such name": the caller may try again.
TEST_F(ResolverTest, ServersThatGiveNoAnswerFailTheLookup) {
  struct Case {
    const char* what;
    std::function<void(std::map<std::string, TFakeServer>&)> breakNet;
    const char* name;
    uint16_t type;
    int result;
  } cases[] = {
      {"zone server silent", [](auto& n) { n["10.0.0.3"].Silent = true; }, "www.example.test",
       kTypeMx, TResolver::kLookupFailed},
      {"every server silent", [](auto& n) { n["10.0.0.1"].Silent = true; }, "www.example.test",
       kTypeA, TResolver::kLookupFailed},
      {"server failure",
       [](auto& n) {
         n["10.0.0.3"].Zones.clear();
         n["10.0.0.3"].Rcode = 2;
       },
       "www.example.test", kTypeA, TResolver::kLookupFailed},
      {"alias into a silent zone",
       [](auto& n) {
         n["10.0.0.3"].Records.push_back(Cname("far.example.test.", "www.dead.test."));
         n["10.0.0.2"].Records.push_back(Ns("dead.test.", "ns.dead.test."));
         n["10.0.0.2"].Records.push_back(A("ns.dead.test.", "10.0.0.9"));
         n["10.0.0.9"].Silent = true;
       },
       "far.example.test", kTypeA, TResolver::kLookupFailed},
      {"no such name", [](auto&) {}, "nothing.example.test", kTypeMx, TResolver::kNoSuchName},
      {"no records of the type", [](auto&) {}, "www.example.test", kTypeMx, 0},
  };
  for (const Case& c : cases) {
    now += std::chrono::hours(2);  // whatever the last case cached has expired
    net.clear();
    Chain();
    c.breakNet(net);
    TResolver r = Make();
    EXPECT_EQ(Lookup(r, c.name, c.type), c.result) << c.what;
    EXPECT_TRUE(values.empty() && names.empty()) << c.what;
  }
  // The failure is not cached as a negative answer: once the server is
  // back, the name resolves.
  now += std::chrono::hours(2);
  net.clear();
  Chain();
  net["10.0.0.3"].Silent = true;
  TResolver r = Make();
  ASSERT_EQ(Lookup(r, "www.example.test", kTypeA), TResolver::kLookupFailed);
  net["10.0.0.3"].Silent = false;
  EXPECT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
}

TEST_F(ResolverTest, ServerNamesOutsideTheZoneAreLookedUpFirst) {
  Chain();
  // example.test. is served by ns.example.org.; the test. server offers an
  // address for it that it does not speak for.
  auto& tld = net["10.0.0.2"];
  tld.Records = {Ns("test.", "ns.test."), Ns("example.test.", "ns.example.org."),
                 A("ns.example.org.", "6.6.6.6")};
  net["10.0.0.1"].Records.push_back(Ns("org.", "ns.org."));
  net["10.0.0.1"].Records.push_back(A("ns.org.", "10.0.0.6"));
  auto& org = net["10.0.0.6"];
  org.Zones = {"org."};
  org.Records = {A("ns.example.org.", "10.0.0.3")};
  TResolver r = Make();
  ASSERT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
  EXPECT_EQ(IpToText(values[0]), "192.0.2.80");
  std::vector<std::string> servers;
  for (const auto& q : asked) servers.push_back(q.Server);
  EXPECT_EQ(servers,
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.6", "10.0.0.3"}));
}

TEST_F(ResolverTest, ReverseLookups) {
  Hints();
  auto& root = net["10.0.0.1"];
  root.Zones = {"."};
  root.Records = {Ptr("3.2.1.10.in-addr.arpa.", "host.example.test.")};
  TResolver r = Make();
  ASSERT_EQ(Lookup(r, "10.1.2.3", kTypePtr), 1);
  EXPECT_EQ(names[0], "host.example.test.");
  EXPECT_EQ(asked[0].Name, "3.2.1.10.in-addr.arpa.");
  ASSERT_EQ(Lookup(r, "3.2.1.10.in-addr.arpa.", kTypePtr), 1);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(Lookup(r, "10.1.2", kTypePtr), 0);
  EXPECT_EQ(asked.size(), 1u);

  std::string name, text;
  r.PeerName(1, Addr("10.1.2.3"), name, text);
  EXPECT_EQ(name, "host.example.test.");
  EXPECT_EQ(text, "10.1.2.3");
  r.PeerName(0, Addr("10.1.2.3"), name, text);
  EXPECT_EQ(name, "");
  r.PeerName(1, Addr("127.0.0.1"), name, text);
  EXPECT_EQ(name, "localhost");
  EXPECT_EQ(asked.size(), 1u);
}

// The peer's name goes into replies, log lines and the Received line of
// every message it sends, and the owner of its address writes it: one that
// holds a line end or a blank is no host name and is not used.
TEST_F(ResolverTest, PeerNameThatIsNoHostNameIsNotUsed) {
  Hints();
  auto& root = net["10.0.0.1"];
  root.Zones = {"."};
  root.Records = {Ptr("4.2.1.10.in-addr.arpa.", "evil\r\nX-Injected: yes.example.test."),
                  Ptr("5.2.1.10.in-addr.arpa.", "tab\there.example.test."),
                  Ptr("6.2.1.10.in-addr.arpa.", "mail-6_x.example.test.")};
  TResolver r = Make();
  std::string name = "stale", text;
  r.PeerName(1, Addr("10.1.2.4"), name, text);
  EXPECT_EQ(name, "");
  EXPECT_EQ(text, "10.1.2.4");
  r.PeerName(1, Addr("10.1.2.5"), name, text);
  EXPECT_EQ(name, "");
  r.PeerName(1, Addr("10.1.2.6"), name, text);
  EXPECT_EQ(name, "mail-6_x.example.test.");
}

TEST(ReverseName, Table) {
  struct {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"10.1.2.3", true, "3.2.1.10.in-addr.arpa."},
      {"192.168.0.1.", true, "1.0.168.192.in-addr.arpa."},
      {"3.2.1.10.in-addr.arpa.", true, "3.2.1.10.in-addr.arpa."},
      {"3.2.1.10.IN-ADDR.Arpa.", true, "3.2.1.10.IN-ADDR.Arpa."},
      {"10.1.2", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(TResolver::ReverseName(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST_F(ResolverTest, UnhandledTypesAndNoRootServersAskNobody) {
  TResolver r = Make();
  EXPECT_EQ(Lookup(r, "www.example.test", kTypeA), 0);  // no hints
  Hints();
  EXPECT_EQ(Lookup(r, "www.example.test", kTypeSoa), 0);
  EXPECT_EQ(Lookup(r, "www.example.test", 99), 0);
  EXPECT_TRUE(asked.empty());

  TResolver offline(&life, cache, log, 0, {});
  EXPECT_EQ(offline.Lookup(1, "www.example.test", ttls, values, names, kTypeA), 0);
  cache.Add(A("www.example.test.", "192.0.2.80"));
  EXPECT_EQ(offline.Lookup(1, "www.example.test", ttls, values, names, kTypeA), 1);
}

TEST_F(ResolverTest, ReferralsUpwardsOrSidewaysAreNotFollowed) {
  Chain();
  // The example.test. server sends everything back to the root and to a
  // zone that does not hold the name.
  auto& ex = net["10.0.0.3"];
  ex.Zones = {"."};
  ex.Records = {Ns("test.", "ns.test."), Ns("elsewhere.", "ns.test.")};
  TResolver r = Make();
  EXPECT_EQ(Lookup(r, "www.example.test", kTypeA), 0);
  EXPECT_EQ(asked.size(), 3u);
}

TEST_F(ResolverTest, AliasLoopEndsWithoutQuestions) {
  Hints();
  cache.Add(Cname("a.example.test.", "b.example.test."));
  cache.Add(Cname("b.example.test.", "a.example.test."));
  net["10.0.0.1"].Zones = {"."};
  net["10.0.0.1"].Records = {Cname("a.example.test.", "b.example.test."),
                             Cname("b.example.test.", "a.example.test.")};
  TResolver r = Make();
  EXPECT_EQ(Lookup(r, "a.example.test", kTypeA), TResolver::kLookupFailed);
  EXPECT_TRUE(asked.empty());
}

TEST_F(ResolverTest, DelegationLoopWithoutGlueIsBounded) {
  Hints();
  // a.test. is served by ns.b.test. and b.test. by ns.a.test., no glue.
  auto& root = net["10.0.0.1"];
  root.Zones = {"."};
  root.Records = {Ns("a.test.", "ns.b.test."), Ns("b.test.", "ns.a.test.")};
  TResolver r = Make();
  EXPECT_EQ(Lookup(r, "www.a.test", kTypeA), TResolver::kLookupFailed);
  EXPECT_LE(asked.size(), size_t(TResolver::kMaxDepth + 2));
  // Many server names per zone: the nested lookups stay bounded too.
  asked.clear();
  for (int i = 0; i < 12; ++i) {
    root.Records.push_back(Ns("c.test.", "ns" + std::to_string(i) + ".d.test."));
    root.Records.push_back(Ns("d.test.", "ns" + std::to_string(i) + ".c.test."));
  }
  EXPECT_EQ(Lookup(r, "www.c.test", kTypeA), TResolver::kLookupFailed);
  EXPECT_LE(asked.size(), size_t(TResolver::kMaxQueries));
}

TEST_F(ResolverTest, QueriesPerLookupAreBounded) {
  Hints();
  auto& root = net["10.0.0.1"];
  root.Zones = {"."};
  root.Records.clear();
  for (int i = 0; i < 250; ++i) {
    const std::string ns = "ns" + std::to_string(i) + ".test.";
    const std::string address =
        "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    root.Records.push_back(Ns("test.", ns));
    root.Records.push_back(A(ns, address.c_str()));
  }
  TResolver r = Make();
  EXPECT_EQ(Lookup(r, "www.test", kTypeA),
            TResolver::kLookupFailed);  // every test. server is silent
  EXPECT_EQ(asked.size(), size_t(TResolver::kMaxQueries));
}

TEST_F(ResolverTest, ForwardingAsksOnlyTheServersOfTheRoot) {
  cache.Add(Ns(".", "fwd."));
  cache.Add(A("fwd.", "10.0.0.53"));
  auto& fwd = net["10.0.0.53"];
  fwd.Zones = {"."};
  fwd.Records = {A("www.example.test.", "192.0.2.80")};
  TResolver r = Make(1);
  ASSERT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Server, "10.0.0.53");

  TDnsCache empty(&life, &log);
  TResolver none(&life, empty, log, 1, {});
  EXPECT_EQ(none.Lookup(1, "www.example.test", ttls, values, names, kTypeA), 0);
  EXPECT_TRUE(screen.Has("DNS-SERVER ERROR GetA() NS Server not found (Target=www.example.test.)"));
}

TEST_F(ResolverTest, ExpiredRecordsAreAskedForAgainWhileHintsStay) {
  Chain();
  TResolver r = Make();
  ASSERT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
  ASSERT_EQ(asked.size(), 3u);
  now += std::chrono::seconds(3599);
  ASSERT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
  EXPECT_EQ(asked.size(), 3u);
  now += std::chrono::seconds(2);
  ASSERT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
  EXPECT_EQ(asked.size(), 6u);  // from the root again: every delegation expired too
  EXPECT_EQ(asked[3].Server, "10.0.0.1");
}

// A server that does not answer is asked a second time with the whole time
// limit; once it timed out twice, lookups pass it over until its probe.
TEST_F(ResolverTest, ServerTimesRetryOnceAndPassOverADeadServer) {
  Chain();
  net["10.0.0.3"].Silent = true;
  TServerTimes times([this] { return now; });
  TResolver r = Make();
  r.Servers = &times;
  EXPECT_EQ(Lookup(r, "www.example.test", kTypeA), TResolver::kLookupFailed);
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[2].Server, "10.0.0.3");
  EXPECT_LT(asked[2].Limit, TResolver::kFullLimit);
  EXPECT_EQ(asked[3].Server, "10.0.0.3");
  EXPECT_EQ(asked[3].Limit, TResolver::kFullLimit);
  // Down: nobody is asked, and the lookup fails at once.
  EXPECT_EQ(Lookup(r, "mail.example.test", kTypeA), TResolver::kLookupFailed);
  EXPECT_EQ(asked.size(), 4u);
  now += TServerTimes::kRecheck;
  net["10.0.0.3"].Silent = false;
  ASSERT_EQ(Lookup(r, "mail.example.test", kTypeA), 1);
  EXPECT_EQ(asked.size(), 5u);
}

// RFC 8767: while the servers are out of reach, what the cache held is
// answered for StaleFor past its end, with a short TTL; never beyond that,
// never for a name it did not hold, never without the setting.
TEST_F(ResolverTest, StaleRecordsAnswerWhileTheirServersAreUnreachable) {
  Chain();
  TResolver r = Make();
  r.StaleFor = std::chrono::hours(24);
  ASSERT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
  for (const char* server : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) net[server].Silent = true;
  now += std::chrono::seconds(3601);  // the records and the delegations have run out
  ASSERT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
  EXPECT_EQ(IpToText(values[0]), "192.0.2.80");
  EXPECT_EQ(ttls[0], TResolver::kStaleTtl);
  EXPECT_TRUE(screen.Has("DNS-SERVER Stale answer for www.example.test. A"));
  EXPECT_EQ(Lookup(r, "mail.example.test", kTypeA), TResolver::kLookupFailed);
  r.StaleFor = std::chrono::seconds(0);
  EXPECT_EQ(Lookup(r, "www.example.test", kTypeA), TResolver::kLookupFailed);
  r.StaleFor = std::chrono::hours(24);
  now += std::chrono::hours(24);
  EXPECT_EQ(Lookup(r, "www.example.test", kTypeA), TResolver::kLookupFailed);
}

// A server that answers gets no stale answer in its place.
TEST_F(ResolverTest, StaleRecordsAreNotAnsweredWhenTheServersSayOtherwise) {
  Chain();
  TResolver r = Make();
  r.StaleFor = std::chrono::hours(24);
  ASSERT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
  net["10.0.0.3"].Records.erase(net["10.0.0.3"].Records.begin());
  now += std::chrono::seconds(3601);
  EXPECT_EQ(Lookup(r, "www.example.test", kTypeA), TResolver::kNoSuchName);
}

TEST_F(ResolverTest, AnswersNearTheirEndAreRenewedBeforeTheyRunOut) {
  Chain();
  TResolver r = Make();
  std::vector<std::string> due;
  r.Prefetch = [&](const std::string& name, uint16_t type) {
    due.push_back(name + " " + TypeName(type));
  };
  ASSERT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
  now += std::chrono::seconds(3000);  // a sixth of its TTL left
  ASSERT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
  EXPECT_TRUE(due.empty());
  now += std::chrono::seconds(300);  // a twelfth
  ASSERT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
  ASSERT_EQ(due, std::vector<std::string>{"www.example.test. A"});
  const size_t before = asked.size();
  ASSERT_EQ(r.Renew(1, "www.example.test.", kTypeA), 1);
  ASSERT_EQ(asked.size(), before + 1);
  EXPECT_EQ(asked.back().Server, "10.0.0.3");
  // Past its first end the renewed record still answers.
  now += std::chrono::seconds(3000);
  ASSERT_EQ(Lookup(r, "www.example.test", kTypeA), 1);
  EXPECT_EQ(asked.size(), before + 1);
  EXPECT_EQ(due.size(), 1u);
}

TEST_F(ResolverTest, StoppedServerEndsTheLookup) {
  Chain();
  TResolver r(&life, cache, log, 0,
              [this](unsigned, const TAddress&, std::unique_ptr<TDnsPacket>&, uint16_t, uint16_t,
                     const std::string&, bool, bool, std::chrono::milliseconds) {
                life.Stop();  // the server stops while the question is out
                return false;
              });
  EXPECT_EQ(Lookup(r, "www.example.test", kTypeA), TResolver::kLookupFailed);
}

}  // namespace
}  // namespace pelmar
