// Recipient groups: one per local address, up to 50 per remote domain.
#include "smtpd/rcpt.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

// Decides for the list which addresses are local: those without "@" and those ending in exactly
// "@local.test".
bool LocalExample(std::string_view address) {
  return address.find('@') == std::string_view::npos || address.ends_with("@local.test");
}

// The domain's case alternates, yet all 60 share one domain, so the 51st address opens the second
// group. The joined text keeps each address as given, while RcptDomain is in upper case.
TEST(RcptList, SixtyRemoteRecipientsMakeGroupsOfFiftyAndTen) {
  TRcptList list(LocalExample);
  std::string fifty;
  for (int i = 0; i < 60; ++i) {
    // Long addresses: every one must survive in the joined text.
    std::string address = "recipient-with-a-long-local-part-" + std::to_string(i) +
                          (i % 2 ? "@Remote.Example" : "@remote.example");
    list.AddRcpt(address);
    if (i < 50) fifty += (i ? ";" : "") + address;
  }
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Group(0).RcptCount, 50);
  EXPECT_EQ(list.Group(1).RcptCount, 10);
  EXPECT_EQ(list.RcptText(0), fifty);
  EXPECT_EQ(list.Group(0).RcptDomain, "REMOTE.EXAMPLE");
  // An index past the last group gives an empty text.
  EXPECT_EQ(list.RcptText(2), "");
}

TEST(RcptList, LocalAndDomainlessAddressesGetGroupsOfTheirOwn) {
  TRcptList list(LocalExample);
  list.AddRcpt("a@local.test");
  list.AddRcpt("b@local.test");
  list.AddRcpt("x@one.example");
  list.AddRcpt("user");
  list.AddRcpt("y@two.example");
  list.AddRcpt("z@ONE.example");
  ASSERT_EQ(list.Count(), 5);
  EXPECT_EQ(list.RcptText(0), "a@local.test");
  EXPECT_EQ(list.RcptText(1), "b@local.test");
  EXPECT_EQ(list.RcptText(2), "x@one.example;z@ONE.example");
  EXPECT_EQ(list.RcptText(3), "user");
  EXPECT_FALSE(list.Group(3).RcptDomain.has_value());
  EXPECT_EQ(list.RcptText(4), "y@two.example");
}

TEST(RcptList, DomainIsTheTextAfterTheLastAt) {
  EXPECT_EQ(RcptDomainOf("\"a@b\"@c.example"), "C.EXAMPLE");
  // An empty domain after "@" is a value; only an address without "@" has none.
  EXPECT_EQ(RcptDomainOf("user@"), "");
  EXPECT_FALSE(RcptDomainOf("user").has_value());
}

}  // namespace
}  // namespace pelmar
