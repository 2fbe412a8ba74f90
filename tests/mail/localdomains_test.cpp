// Which domains are local: the configured ones and this machine's own names
// and listener addresses, whatever the configuration says.
#include "mail/localdomains.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "foundation/tempdir.h"
#include "mail/mailoption.h"

namespace pelmar {
namespace {

struct TCase {
  const char* domain;
  bool local;
};

// A made-up machine, so that the results do not depend on the one running the tests. It has a
// loopback and one other address in each family, which lets the cases tell a listener on one
// address from a listener on all of them.
TMachine Box() {
  TMachine box{{"box", "box.example.org"}, {}};
  for (const char* a : {"127.0.0.1", "192.0.2.7", "::1", "2001:db8::7"})
    box.Addresses.push_back(*TAddress::Parse(a));
  return box;
}

// EXPECT rather than ASSERT lets the rows after a failed one still run. All failures are reported
// from this one line, so the message has to name the setting and the domain.
void Check(const TLocalDomains& domains, std::initializer_list<TCase> cases, const char* setting) {
  for (const TCase& c : cases)
    EXPECT_EQ(domains.Contains(c.domain), c.local) << setting << ": " << c.domain;
}

TEST(TLocalDomains, OwnNamesAndListenerAddressesOnTheDefaults) {
  TMailOption o("/data");
  Check(TLocalDomains(o, Box()),
        {
            {"localhost", true},
            {"LocalHost.", true},
            {"localhost.localdomain", true},
            {"box", true},
            {"Box.Example.Org", true},
            {"box.example.org.", true},
            {"[127.0.0.1]", true},
            {"[192.0.2.7]", false},  // no listener there
            {"[127.0.0.2]", false},
            {"[127.0.0.1", false},
            {"127.0.0.1", false},
            {"[IPv6:::1]", false},
            {"[]", false},
            {"example.org", false},
            {"sub.localhost", false},
            {"localhostx", false},
            {"box.example", false},
            {"", false},
            {".", false},
        },
        "defaults");
}

// Each Check builds a new TLocalDomains from `o` as it then stands; ServerName and Domain stay set
// throughout.
TEST(TLocalDomains, SettingsAddTheirNames) {
  TMailOption o("/data");
  o.ServerName = "mx.here.test";
  o.Domain = {"here.test", "other.test."};
  o.SmtpBindAddr = {"0.0.0.0"};
  Check(TLocalDomains(o, Box()),
        {
            {"mx.here.test", true},
            {"here.test", true},
            {"HERE.TEST.", true},
            {"other.test", true},
            {"localhost", true},
            {"box", true},
            {"[192.0.2.7]", true},  // a listener on every address
            {"[127.0.0.1]", true},
            {"sub.here.test", false},
            {"here.test.other.test", false},
            {"[198.51.100.1]", false},
        },
        "Domain, ServerName, SmtpBindAddr=0.0.0.0");
  o.SmtpBindAddr = {"192.0.2.7"};
  Check(TLocalDomains(o, Box()), {{"[192.0.2.7]", true}, {"[127.0.0.1]", false}},
        "SmtpBindAddr=192.0.2.7");
  // The IPv4 wildcard takes in the machine's IPv4 addresses but not its IPv6 ones.
  o.SmtpBindAddr = {"0.0.0.0"};
  Check(TLocalDomains(o, Box()), {{"[IPv6:2001:db8::7]", false}}, "SmtpBindAddr=0.0.0.0");
  o.SmtpBindAddr = {"::"};
  Check(TLocalDomains(o, Box()),
        {{"[IPv6:2001:db8::7]", true},
         {"[IPv6:2001:DB8:0::7]", true},
         {"[192.0.2.7]", true},
         {"[IPv6:::ffff:192.0.2.7]", true},
         {"[IPv6:2001:db8::8]", false}},
        "SmtpBindAddr=::");
  o.SmtpBindAddr = {"::1", "192.0.2.7"};
  Check(TLocalDomains(o, Box()),
        {{"[IPv6:::1]", true}, {"[192.0.2.7]", true}, {"[127.0.0.1]", false}},
        "SmtpBindAddr=::1 192.0.2.7");
}

TEST(ThisMachine, HostNameAndItsFullNameFromTheHostsFile) {
  char host[HOST_NAME_MAX + 1] = {};
  // The last byte is kept out of the call and stays zero, so `host` is terminated even when the
  // name fills the rest.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string name = host;
  // Without a dot, find gives npos and substr the whole name; `name` and `shortName` are then
  // equal.
  const std::string shortName = name.substr(0, name.find('.'));
  testing::TTempDir dir;
  testing::WriteAll(dir / "hosts",
                    "127.0.0.1\tlocalhost\n"
                    "# 127.0.1.1 " +
                        shortName +
                        ".commented.test\n"
                        "127.0.1.1\t" +
                        shortName + ".full.test " + shortName +
                        "  # the machine\n"
                        "192.0.2.1\tother.test " +
                        shortName + "x.wrong.test\n");
  TMachine machine = ThisMachine(dir / "hosts");
  auto has = [&](const std::string& n) {
    return std::find(machine.Names.begin(), machine.Names.end(), n) != machine.Names.end();
  };
  EXPECT_TRUE(has(name));
  EXPECT_TRUE(has(shortName));
  EXPECT_TRUE(has(shortName + ".full.test"));
  EXPECT_FALSE(has(shortName + ".commented.test"));
  EXPECT_FALSE(has("other.test"));
  EXPECT_FALSE(has(shortName + "x.wrong.test"));
  EXPECT_NE(std::find(machine.Addresses.begin(), machine.Addresses.end(),
                      TAddress::Loopback(TFamily::kV4)),
            machine.Addresses.end());
}

}  // namespace
}  // namespace pelmar
