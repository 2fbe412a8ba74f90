/*
 * Checks how a recipient domain is turned into a smart host. A tab-separated record becomes an
 * entry, a list of entries is searched in order for a pattern that matches the domain, and the hit
 * yields server, numeric port and login. An empty result tells the caller that no entry applies.
 * The last test takes the same path from a list file on disk.
 */
#include "queue/smarthost.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "foundation/data.h"

namespace pelmar {
namespace {

// The rows fit a case-blind comparison that stops where the pattern ends or has a star:
// example.com also takes example.com.au, but not the shorter example.co.
TEST(SmartHostMatch, PatternTable) {
  struct Case {
    const char* pattern;
    const char* domain;
    bool match;
  } cases[] = {
      {"example.com", "example.com", true},
      {"EXAMPLE.COM", "example.com", true},
      {"example.com", "example.com.au", true},
      {"example*", "example.net", true},
      {"*", "anything.org", true},
      {"", "anything.org", true},
      {"example.com", "example.co", false},
      {"example.net", "example.com", false},
      {"mail.example.com", "example.com", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SmartHostMatches(c.pattern, c.domain), c.match) << c.pattern << " ~ " << c.domain;
}

TEST(SmartHostEntry, SplitsFiveColumnsAndIgnoresTheRest) {
  TSmartHostEntry e = SmartHostEntry(true, "ex.com\trelay\t587\tuser\tpa\tss\textra");
  EXPECT_EQ(e.Pattern, "ex.com");
  EXPECT_EQ(e.Server, "relay");
  EXPECT_EQ(e.Port, "587");
  EXPECT_EQ(e.User, "user");
  EXPECT_EQ(e.Password, "pa");
  TSmartHostEntry short_ = SmartHostEntry(false, "ex.com\trelay");
  EXPECT_FALSE(short_.Enabled);
  EXPECT_EQ(short_.Server, "relay");
  EXPECT_EQ(short_.Port, "");
  EXPECT_EQ(short_.Password, "");
}

// The first entry matches but is off, and the second matches but has no server, so the search goes
// on to the third. Ending at the first match would lose the catch-all.
TEST(FindSmartHost, DisabledEntryIsSkippedAndStarCatchesAll) {
  std::vector<TSmartHostEntry> entries = {
      SmartHostEntry(false, "example.com\tdisabled.host\t25\t\t"),
      SmartHostEntry(true, "example.com\t\t25\t\t"),  // no server: does not decide
      SmartHostEntry(true, "*\tcatch.all\t2525\t\t"),
  };
  auto host = FindSmartHost(entries, "example.com");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Server, "catch.all");
  EXPECT_EQ(host->Port, 2525);
  EXPECT_FALSE(host->Auth);
}

// An empty, zero or non-numeric port becomes 25. The user column alone switches authentication on:
// a password without a user is dropped, while a user without a password still sets Auth.
TEST(FindSmartHost, PortAndAuthenticationColumns) {
  struct Case {
    const char* record;
    int port;
    bool auth;
    const char* user;
    const char* password;
  } cases[] = {
      {"d\trelay\t\t\t", 25, false, "", ""},
      {"d\trelay\t0\t\t", 25, false, "", ""},
      {"d\trelay\tabc\t\t", 25, false, "", ""},
      {"d\trelay\t587\tu\t==c2VjcmV0", 587, true, "u", "==c2VjcmV0"},  // taken literally
      {"d\trelay\t25\tu\t", 25, true, "u", ""},                        // empty password
      {"d\trelay\t25\t\tignored", 25, false, "", ""},
  };
  for (const Case& c : cases) {
    auto host = FindSmartHost({SmartHostEntry(true, c.record)}, "d");
    ASSERT_TRUE(host) << c.record;
    EXPECT_EQ(host->Port, c.port) << c.record;
    EXPECT_EQ(host->Auth, c.auth) << c.record;
    EXPECT_EQ(host->User, c.user) << c.record;
    EXPECT_EQ(host->Password, c.password) << c.record;
  }
}

TEST(FindSmartHost, NoMatchLeavesTheDomainToItsExchangers) {
  EXPECT_FALSE(FindSmartHost({SmartHostEntry(true, "other.org\trelay\t25\t\t")}, "example.com"));
  EXPECT_FALSE(FindSmartHost({}, "example.com"));
}

// hosts.conf as the engine reads it: a "#" line alone ends the list, and
// the password column is kept as written.
TEST(SmartHostEntries, ReadFromTheListFile) {
  std::string path = ::testing::TempDir() + "hosts." + std::to_string(getpid()) + ".conf";
  {
    // Binary mode keeps the CRLF endings as written. The # in front of example.com turns that
    // entry off but keeps it in the list, whereas the # alone cuts off other.org, so four lines
    // give two entries.
    std::ofstream out(path, std::ios::binary);
    out << "#example.com\tdisabled\t25\t\t\r\n"
           "*\trelay.example\t587\tuser\t==literal\r\n"
           "#\r\n"
           "other.org\tnever.read\t25\t\t\r\n";
  }
  TData list(path, 5, true, TData::TForm::kHosts);
  auto entries = SmartHostEntries(list);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].Enabled);
  auto host = FindSmartHost(entries, "example.com");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Server, "relay.example");
  EXPECT_EQ(host->Port, 587);
  EXPECT_EQ(host->Password, "==literal");
  unlink(path.c_str());
}

}  // namespace
}  // namespace pelmar
