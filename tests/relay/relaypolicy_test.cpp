// The relay decision: which of host lists, login and POP-before-SMTP opens it.
#include "relay/relaypolicy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "foundation/lifetime.h"
#include "relay/lastlogin.h"

namespace pelmar {
namespace {

TEST(RelayPolicyTest, FirstRuleThatAppliesGrants) {
  char pattern[] = "/tmp/pelmar-relaypolicy-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  TLifetime life;
  TLastLogin logins(dir, 10, &life);
  // No clock is passed to this table, so the entry is stamped and checked with the default one.
  logins.LoginRecord("10.0.0.7");
  const TRelayPolicy withPop({"10.0.0.0/8"}, {"10.1.0.0/16"}, true, &logins);
  const TRelayPolicy withoutPop({"10.0.0.0/8"}, {}, false);
  struct {
    const TRelayPolicy* policy;
    const char* peer;
    bool submission;
    bool loggedIn;
    TRelayGrant grant;
  } cases[] = {
      {&withPop, "10.2.0.1", false, true, TRelayGrant::kTrustedHost},
      {&withPop, "10.2.0.1", true, false, TRelayGrant::kRefused},
      {&withPop, "10.2.0.1", true, true, TRelayGrant::kLogin},
      {&withPop, "10.1.0.1", false, false, TRelayGrant::kRefused},
      {&withPop, "192.0.2.1", false, true, TRelayGrant::kLogin},
      {&withPop, "10.0.0.7", true, false, TRelayGrant::kRefused},
      {&withPop, "192.0.2.1", false, false, TRelayGrant::kRefused},
      {&withoutPop, "192.0.2.1", false, false, TRelayGrant::kRefused},
  };
  for (const auto& c : cases) {
    // The parsed address is dereferenced unchecked, so each peer in the table must be a valid
    // address.
    const TRelaySession session{*TAddress::Parse(c.peer), c.peer, c.submission, c.loggedIn};
    EXPECT_EQ(c.policy->Grant(session), c.grant) << c.peer << c.submission << c.loggedIn;
  }
  // The address POP-before-SMTP recorded, outside the trusted hosts.
  const TRelayPolicy popOnly({}, {}, false, &logins);
  EXPECT_EQ(popOnly.Grant({*TAddress::Parse("10.0.0.7"), "10.0.0.7", false, false}),
            TRelayGrant::kPopBeforeSmtp);
  // Comes after the last Grant, since the login table keeps its file in this directory.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelmar
